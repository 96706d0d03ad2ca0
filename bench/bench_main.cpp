// Feed parsing and operation benchmarks, side by side with expat and
// pugixml on the same generated feeds. After the table it prints the ratios
// the parser and the warm listings are held to, the requests of a whole
// browse, and the peak heap of one large parse and of hostile operations.
// Two rows never call the library, so that its own progress cannot move
// them: RapidXML's parse<0> of the feed, and simdjson's minify of the
// library's own answer for it (the export is held to that one).
// The baseline rows run the reference parser (tests/reference) in the same
// rounds; stage1-avx2 is the floor of a structural first stage (UTF-8 check
// and AVX2 masks of '<', '>', '&' and quotes), memcpy the memory's.
//
// Own options (before the benchmark ones):
//   --dump-feeds=DIR   write the generated feeds into DIR and exit
//   --no-check         skip the field cross-check between the parsers
//   --rounds=N         interleaved rounds for the paired ratios (default 15, 0: none)
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "feedgen.h"
#include "heap_hook.h"
#include "ovpod_charset.h"
#include "ovpod_internal.h"
#include "ovpod_xml_ref.h"
#include "peers.h"

namespace {

// One generated feed and the library's JSON for it. Registered benchmarks hold pointers to these
// elements and answer_of recognises a feed by the address of its body, so an element has to stay
// where it is once make_feeds has returned.
struct feed_case {
    const char *name;
    feedgen::params p;
    std::string body;
    std::string answer; // ovpod_parse_feed's JSON for body, for the minify row
};

// Filled once by make_feeds and not resized afterwards: growing it would move the elements and
// leave the pointers passed to RegisterBenchmark dangling. Element 0 has to stay rss_2MB, because
// the operation rows reuse its body and print_ratios looks up its parse time for the folder
// listing ratio.
std::vector<feed_case> g_feeds;

void make_feeds() {
    const size_t k16 = 16u << 20;
    feed_case cases[] = {
        {"rss_2MB", {feedgen::kind::rss, 500, feedgen::notes::typical, 1, 2000000}, {}, {}},
        {"atom_2MB", {feedgen::kind::atom, 500, feedgen::notes::typical, 2, 2000000}, {}, {}},
        {"rss_16MB", {feedgen::kind::rss, 3000, feedgen::notes::heavy_tailed, 3, k16 - 65536}, {}, {}},
        {"atom_16MB",
         {feedgen::kind::atom, 3000, feedgen::notes::heavy_tailed, 4, k16 - 65536},
         {},
         {}},
        {"rss_100KB", {feedgen::kind::rss, 50, feedgen::notes::typical, 5, 100000}, {}, {}},
        // One item: what a document costs before its bytes do.
        {"rss_1item", {feedgen::kind::rss, 1, feedgen::notes::typical, 6, 3000}, {}, {}},
    };
    for (feed_case &c : cases) {
        c.body = feedgen::make(c.p);
        // Null to begin with, so the free below does nothing if the call fails without producing
        // an answer. In that case the answer stays empty, answer_of returns null, and the minify
        // row reports an error for this feed.
        char *json = nullptr;
        char err[160];
        if (ovpod_parse_feed(c.body.data(), static_cast<int64_t>(c.body.size()), &json, err,
                             sizeof err) == 0)
            c.answer = json;
        free(json);
        g_feeds.push_back(std::move(c));
    }
}

// ---------------------------------------------------------------------------
// Parse rows

// baseline*: the parser before the first stage of masks (tests/reference).
enum class who {
    // The enumerator values double as indexes: paired::sec is filled by position in kAll and read
    // by static_cast<int>(who). A new contender therefore goes at the same position here and in
    // kAll, with kWho raised to match and cases added to who_name and run_once.
    feed_parse,
    parse_feed_json,
    baseline,
    baseline_json,
    expat,
    pugixml,
    floor,
    stage1,
    memcpy_,
    rapidxml,
    minify
};
// Number of enumerators in who. It sizes kAll, paired::sec and the per-round arrays, and is the
// modulus of the rotation in paired_rounds.
constexpr int kWho = 11;

// These strings are the second half of the benchmark names, as in "rss_2MB/expat", and
// print_ratios builds its lookup keys from them too, so a name changed here changes on both sides
// at once.
const char *who_name(who w) {
    switch (w) {
    case who::feed_parse:
        return "ovpod_feed_parse";
    case who::parse_feed_json:
        return "ovpod_parse_feed";
    case who::expat:
        return "expat";
    case who::pugixml:
        return "pugixml";
    case who::baseline:
        return "baseline_feed_parse";
    case who::baseline_json:
        return "baseline_parse_feed";
    case who::floor:
        return "floor";
    case who::stage1:
        return "stage1-avx2";
    case who::memcpy_:
        return "memcpy";
    case who::rapidxml:
        return "rapidxml";
    case who::minify:
        return "json_minify";
    }
    return "?";
}

// Compares addresses, not contents. A copy of a feed, such as g_ops.bodies[0], gets null although
// its bytes equal those of rss_2MB. An empty answer also gives null, so callers have one case to
// test for a missing answer.
const std::string *answer_of(const std::string &body) {
    for (const feed_case &fc : g_feeds)
        if (&fc.body == &body) return fc.answer.empty() ? nullptr : &fc.answer;
    return nullptr;
}

// One parse; 0 on success, else -1 with a message in err.
int run_once(who w, const std::string &b, char *err, int n) {
    // Each case includes the release of what the contender built, so times and heap figures cover
    // parse plus free. DoNotOptimize keeps the compiler from dropping work whose result nobody
    // reads.
    switch (w) {
    case who::rapidxml: {
        long c = peers::rapidxml_parse(b.data(), b.size());
        benchmark::DoNotOptimize(c);
        if (c < 0) snprintf(err, static_cast<size_t>(n), "%s", "parse failed");
        return c < 0 ? -1 : 0;
    }
    case who::minify: {
        // The answer's own size is the room minify asks for.
        static std::vector<char> to;
        const std::string *a = answer_of(b);
        if (!a) {
            snprintf(err, static_cast<size_t>(n), "%s", "no answer for this feed");
            return -1;
        }
        // The static buffer grows to the largest answer seen and is then reused, so its allocation
        // and zero fill fall in the first call for a given size and the later ones time the
        // minifier alone.
        if (to.size() < a->size()) to.resize(a->size());
        long c = peers::json_minify(a->data(), a->size(), to.data());
        benchmark::DoNotOptimize(c);
        benchmark::ClobberMemory();
        if (c < 0) snprintf(err, static_cast<size_t>(n), "%s", "minify failed");
        return c < 0 ? -1 : 0;
    }
    case who::feed_parse: {
        feed_t f;
        int rc = ovpod_feed_parse(b.data(), b.size(), &f, err, n);
        // The item count is read and the feed released whatever rc is, so this row relies on the
        // parser leaving f in a releasable state on failure as well.
        benchmark::DoNotOptimize(f.nitems);
        ovpod_feed_free(&f);
        return rc;
    }
    case who::parse_feed_json:
    // Both variants hand back a malloc'd answer that the caller frees. Sharing one case keeps the
    // work around the two calls the same, so json/base compares the parsers alone.
    case who::baseline_json: {
        char *out = nullptr;
        int rc = w == who::parse_feed_json
                     ? ovpod_parse_feed(b.data(), static_cast<int64_t>(b.size()), &out, err, n)
                     : ovpod_parse_feed_ref(b.data(), static_cast<int64_t>(b.size()), &out, err, n);
        benchmark::DoNotOptimize(out);
        free(out);
        return rc;
    }
    case who::baseline: {
        feed_t f;
        int rc = ovpod_feed_parse_ref(b.data(), b.size(), &f, err, n);
        benchmark::DoNotOptimize(f.nitems);
        ovpod_feed_free_ref(&f);
        return rc;
    }
    case who::stage1: {
        long c = peers::stage1_floor(b.data(), b.size());
        benchmark::DoNotOptimize(c);
        // -1 stands for malformed input and any other negative value for a CPU without AVX2. In
        // paired_rounds such a failure takes stage1 out of the remaining rounds, and its columns
        // then show a dash instead of a ratio.
        if (c < 0)
            snprintf(err, static_cast<size_t>(n), "%s", c == -1 ? "invalid UTF-8" : "no AVX2");
        return c < 0 ? -1 : 0;
    }
    case who::memcpy_: {
        static std::vector<char> to;
        if (to.size() < b.size()) to.resize(b.size());
        memcpy(to.data(), b.data(), b.size());
        benchmark::DoNotOptimize(to.data());
        // Nothing reads the copied bytes, so without this barrier the compiler could treat the
        // memcpy as dead and time an empty loop.
        benchmark::ClobberMemory();
        return 0;
    }
    case who::expat:
    case who::pugixml: {
        feed_t f;
        // The two peers return a code without a message, so a fixed text is stored for
        // SkipWithError to show.
        int rc = w == who::expat ? peers::expat_parse(b.data(), b.size(), &f)
                                 : peers::pugixml_parse(b.data(), b.size(), &f);
        if (rc) snprintf(err, static_cast<size_t>(n), "%s", "parse failed");
        benchmark::DoNotOptimize(f.nitems);
        peers::feed_release(&f);
        return rc;
    }
    case who::floor: {
        long c = peers::floor_scan(b.data(), b.size());
        benchmark::DoNotOptimize(c);
        if (c < 0) snprintf(err, static_cast<size_t>(n), "%s", "invalid UTF-8");
        return c < 0 ? -1 : 0;
    }
    }
    return -1;
}

// Times run_once on one feed. The error text is cleared first because not every failing path is
// sure to write one, and the fallback "failed" then stands in for an empty message.
void bm_parse(benchmark::State &st, const feed_case *fc, who w) {
    char err[160];
    err[0] = 0;
    for (auto _ : st) {
        if (run_once(w, fc->body, err, sizeof err)) {
            st.SkipWithError(err[0] ? err : "failed");
            // SkipWithError does not leave the loop by itself, so the break is needed to stop
            // running the failed contender.
            break;
        }
    }
    // The minify row reads the answer, not the feed.
    const std::string *a = w == who::minify ? answer_of(fc->body) : nullptr;
    // Bytes per second are counted over what the contender read: the answer for minify, the feed
    // for the others. Without an answer the feed's size is used, but that row has been marked as
    // an error by then.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(a ? a->size() : fc->body.size()));
}

// ---------------------------------------------------------------------------
// Operations through the fake transport

constexpr int kRoots = 64;

// Inputs of the operation rows, built on first use and kept for the process. urls[i] serves
// bodies[i], settings_all names all kRoots addresses and settings_one the first alone, and total
// is the sum of the body sizes, used for the throughput of a root listing.
struct ops_world {
    bool ready = false;
    std::vector<std::string> urls;
    std::vector<std::string> bodies;
    std::string settings_all;
    std::string settings_one;
    int64_t total = 0;
};

ops_world g_ops;

// Joins the first n addresses into one JSON string. The separator is a backslash followed by n,
// the JSON escape, because a raw line break is not allowed inside a JSON string. The addresses are
// inserted unescaped, so they must hold no quote or backslash, and n must not exceed urls.size().
std::string settings_json(const std::vector<std::string> &urls, size_t n) {
    std::string s = "{\"URL\":\"";
    for (size_t i = 0; i < n; i++) {
        if (i) s += "\\n";
        s += urls[i];
    }
    s += "\",\"ID\":\"bench-source\"}";
    return s;
}

// 64 distinct feeds of about 2 MB; the first is the rss_2MB feed itself.
void ops_prepare() {
    if (g_ops.ready) return;
    // One scale per kind, handed by address to each make call of that kind, so the RSS and Atom
    // feeds do not share a value.
    double scale_rss = 0, scale_atom = 0;
    for (int i = 0; i < kRoots; i++) {
        char url[128];
        snprintf(url, sizeof url, "https://feeds.example-podcasts.net/show-%02d/%s.xml", i,
                 i % 2 ? "atom" : "rss");
        g_ops.urls.push_back(url);
        if (i == 0) {
            // Reusing the rss_2MB body lets the listing of urls[0] be set against the
            // ovpod_parse_feed row of g_feeds[0]: both work on the same bytes.
            g_ops.bodies.push_back(g_feeds[0].body);
        } else {
            // Odd indexes are Atom and even ones RSS, matching the file names in the addresses.
            // The fourth parameter differs per feed, 1001 for i = 1 up to 1063 for i = 63, so no
            // two of them are generated from the same parameters.
            feedgen::params p{i % 2 ? feedgen::kind::atom : feedgen::kind::rss, 500,
                              feedgen::notes::typical, 1000u + static_cast<uint64_t>(i), 2000000};
            g_ops.bodies.push_back(feedgen::make(p, i % 2 ? &scale_atom : &scale_rss));
        }
        g_ops.total += static_cast<int64_t>(g_ops.bodies.back().size());
    }
    g_ops.settings_all = settings_json(g_ops.urls, kRoots);
    g_ops.settings_one = settings_json(g_ops.urls, 1);
    g_ops.ready = true;
}

// Routes, a clean cache and one warming call; empty on success.
std::string ops_reset() {
    // The bodies are built before any route is set, and later calls find them ready. The rest is
    // redone each time because measure_browse, measure_op_heap and earlier rows leave other routes
    // and cache contents behind.
    ops_prepare();
    ovpod_use_fake();
    ovpod_fake_reset();
    // The cache is empty when this function returns. bm_op and paired_rounds fill it themselves
    // with a root listing before they start their clocks.
    ovpod_cache_clear();
    ovpod_cache_set_max_age(21600);
    for (int i = 0; i < kRoots; i++)
        if (ovpod_fake_set(g_ops.urls[static_cast<size_t>(i)].c_str(), 200,
                           g_ops.bodies[static_cast<size_t>(i)].c_str()) != OVRCH_OK)
            return "ovpod_fake_set failed";
    return {};
}

// Output buffer shared by all listings and allocated before main, so that no timed call pays for
// it. Each call overwrites the previous answer, which is fine as long as the rows run on a single
// thread.
std::vector<char> g_out(16u << 20);

enum class op { list_root, list_folder, list_folder_of_64, validate };

// Runs one operation and returns the library's code. A null folder asks for the root. The two
// folder operations list the same feed and differ in the settings, one address against 64, which
// shows what the number of configured feeds costs.
int run_op(op o) {
    int cap = static_cast<int>(g_out.size());
    switch (o) {
    case op::list_root:
        return ovpod_list(g_ops.settings_all.c_str(), nullptr, g_out.data(), cap);
    case op::list_folder:
        return ovpod_list(g_ops.settings_one.c_str(), g_ops.urls[0].c_str(), g_out.data(), cap);
    case op::list_folder_of_64:
        return ovpod_list(g_ops.settings_all.c_str(), g_ops.urls[0].c_str(), g_out.data(), cap);
    case op::validate:
        return ovpod_validate(g_ops.settings_one.c_str(), g_out.data(), cap);
    }
    return -1;
}

void bm_op(benchmark::State &st, op o) {
    std::string e = ops_reset();
    if (e.empty()) {
        // Warm the cache (every root for a root listing) outside the timing.
        int rc = run_op(op::list_root);
        // The root listing has loaded the 64 bodies, among them the one the other operations use.
        // Running the operation itself once more keeps its own first-call work out of the timing
        // as well.
        if (rc == OVRCH_OK && o != op::list_root) rc = run_op(o);
        if (rc != OVRCH_OK) e = std::string("rc ") + std::to_string(rc) + ": " + ovpod_last_error();
    }
    if (!e.empty()) {
        st.SkipWithError(e.c_str());
        return;
    }
    // The transport's request count is read after the warming calls. If it is unchanged when the
    // loop ends, the timed calls were answered without a single fetch.
    int calls_before = ovpod_fake_calls(nullptr);
    for (auto _ : st) {
        int rc = run_op(o);
        if (rc != OVRCH_OK) {
            std::string m = std::string("rc ") + std::to_string(rc) + ": " + ovpod_last_error();
            st.SkipWithError(m.c_str());
            break;
        }
    }
    // A fetch during the loop turns the row into an error, so that find returns null for it and
    // the time of a cold call is not printed as a warm ratio.
    if (ovpod_fake_calls(nullptr) != calls_before) st.SkipWithError("cache was not warm");
    // A root listing is credited with all 64 bodies and the other operations with the first one,
    // although a warm call need not read them. The throughput is thus a rate of feed covered, not
    // of memory touched.
    int64_t bytes = o == op::list_root ? g_ops.total : static_cast<int64_t>(g_ops.bodies[0].size());
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * bytes);
}

// Parses the 64 bodies in turn, without transport or cache. Its time is the denominator of the
// warm root listing's 0.05x target, so the set of bodies must be the same as the one behind
// settings_all.
void bm_parse64(benchmark::State &st) {
    ops_prepare();
    char err[160];
    for (auto _ : st) {
        for (const std::string &b : g_ops.bodies) {
            feed_t f;
            if (ovpod_feed_parse(b.data(), b.size(), &f, err, sizeof err)) {
                st.SkipWithError(err);
                return;
            }
            benchmark::DoNotOptimize(f.nitems);
            ovpod_feed_free(&f);
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * g_ops.total);
}

// ---------------------------------------------------------------------------
// Reporting

struct result {
    double seconds = 0; // median real time per iteration (or the only run's)
    bool median = false;
    bool failed = false;
    std::string error;
};

// Keyed by the name given to RegisterBenchmark. UseRealTime adds a suffix to the printed name but
// not to function_name, which is why lookups such as "ops/validate" work.
std::map<std::string, result> g_results;

// Prints the usual console table and also stores one time per benchmark in g_results, which the
// ratio tables and paired_rounds read after the run.
class recording_reporter : public benchmark::ConsoleReporter {
  public:
    explicit recording_reporter(OutputOptions o) : ConsoleReporter(o) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            result &x = g_results[r.run_name.function_name];
            if (r.error_occurred) {
                // The failure flag is not cleared by later runs of the same name: one failed
                // repetition makes find treat the whole benchmark as unavailable.
                x.failed = true;
                x.error = r.error_message;
                continue;
            }
            // The adjusted time is per iteration and in the row's own unit, and the multiplier is
            // units per second: 2 ms divided by 1000 gives 0.002 s. The tables can then mix rows
            // of different units.
            double s = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            // With repetitions the library also reports aggregates such as mean and stddev; the
            // median is the one kept. Once it is stored, the flag stops a plain run from
            // overwriting it. Without repetitions the last plain run stands.
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") {
                    x.seconds = s;
                    x.median = true;
                }
            } else if (!x.median) {
                x.seconds = s; // without repetitions: the single run
            }
        }
    }
};

// Returns null for a benchmark that was filtered out, failed or has no positive time, so callers
// may divide by seconds without a further check. The pointer stays valid while g_results grows,
// because map nodes do not move.
const result *find(const std::string &name) {
    auto it = g_results.find(name);
    if (it == g_results.end() || it->second.failed || it->second.seconds <= 0) return nullptr;
    return &it->second;
}

// NAN stands for a missing result and fmt_rate turns it into a dash. For example, 2097152 bytes in
// 0.002 s are 2 MiB / 0.002 s = 1000 MiB/s.
double mibps(const feed_case &fc, const result *r) {
    return r ? static_cast<double>(fc.body.size()) / r->seconds / 1048576.0 : NAN;
}

std::string fmt_rate(double v) {
    char b[32];
    if (std::isnan(v))
        snprintf(b, sizeof b, "%9s", "-");
    else
        snprintf(b, sizeof b, "%9.1f", v);
    return b;
}

const char *mark(bool ok) {
    return ok ? "ok" : "MISSED";
}

// Formats a ratio with its verdict; at_least says whether higher or lower is better. The test uses
// the unrounded value, so 3.999 against a target of 4.0 prints as 4.00x MISSED. NAN gives a dash
// and no verdict.
std::string fmt_ratio(double v, double target, bool at_least) {
    if (std::isnan(v)) return "     -       ";
    char b[64];
    bool ok = at_least ? v >= target : v <= target;
    snprintf(b, sizeof b, "%6.2fx %-6s", v, mark(ok));
    return b;
}

void print_ratios() {
    cpu_set_t cs;
    // Counts the CPUs this process may run on, which under taskset or in a container can be fewer
    // than the machine has. 0 means the call failed.
    int cores = sched_getaffinity(0, sizeof cs, &cs) == 0 ? CPU_COUNT(&cs) : 0;
    printf("\nRatios (median real time; %d cores; throughput in MiB/s of input)\n", cores);
    printf("%-10s %9s | %9s %9s %9s %9s %9s | %-13s %-13s %-13s\n", "feed", "bytes", "feed_parse",
           "parse_feed", "expat", "pugixml", "floor", "lib/expat>=4", "lib/pugi>=1.2",
           "lib/floor>=.5");
    for (const feed_case &fc : g_feeds) {
        std::string base = std::string(fc.name) + "/";
        const result *lib = find(base + who_name(who::feed_parse));
        const result *json = find(base + who_name(who::parse_feed_json));
        const result *ex = find(base + who_name(who::expat));
        const result *pg = find(base + who_name(who::pugixml));
        const result *fl = find(base + who_name(who::floor));
        // A benchmark filter can leave a feed without any of these rows; it then gets no line
        // instead of a line of dashes.
        if (!lib && !json && !ex && !pg && !fl) continue;
        // The second time over the first, so a larger value means that a is faster. With the
        // library at 2 ms and expat at 9 ms the ratio is 4.50x, which meets the target of 4. A
        // missing side gives NAN.
        auto ratio = [](const result *a, const result *b) {
            return a && b ? b->seconds / a->seconds : NAN;
        };
        // Two lines per feed: the first holds the throughputs and the ratios of ovpod_feed_parse,
        // the second the same ratios with ovpod_parse_feed in its place, which also has to write
        // the JSON.
        for (int row = 0; row < 2; row++) {
            const result *l = row == 0 ? lib : json;
            const char *label = row == 0 ? "ovpod_feed_parse" : "ovpod_parse_feed";
            if (row == 0)
                printf("%-10s %9zu | %s %s %s %s %s |", fc.name, fc.body.size(),
                       fmt_rate(mibps(fc, lib)).c_str(), fmt_rate(mibps(fc, json)).c_str(),
                       fmt_rate(mibps(fc, ex)).c_str(), fmt_rate(mibps(fc, pg)).c_str(),
                       fmt_rate(mibps(fc, fl)).c_str());
            else
                printf("%-10s %9s | %49s |", "", "", "");
            printf(" %s %s %s  (%s)\n", fmt_ratio(ratio(l, ex), 4.0, true).c_str(),
                   fmt_ratio(ratio(l, pg), 1.2, true).c_str(),
                   fmt_ratio(ratio(l, fl), 0.5, true).c_str(), label);
        }
    }
    const result *lr = find("ops/list_root_64x2MB");
    const result *p64 = find("ops/parse_64x2MB");
    if (lr && p64)
        printf("\nwarm root listing of 64 cached feeds / parsing them: %.3f ms / %.3f ms = %.3fx "
               "(target <= 0.05x: %s)\n",
               lr->seconds * 1e3, p64->seconds * 1e3, lr->seconds / p64->seconds,
               mark(lr->seconds <= 0.05 * p64->seconds));
    else
        printf("\nwarm root listing of 64 cached feeds / parsing them: not available (%s)\n",
               g_results.count("ops/list_root_64x2MB")
                   ? g_results["ops/list_root_64x2MB"].error.c_str()
                   : "not run");
    const result *lf = find("ops/list_folder_500");
    const result *lf64 = find("ops/list_folder_500_of_64");
    // This is the right denominator because ops_prepare serves the body of g_feeds[0] at urls[0],
    // the folder being listed.
    const result *pj = find(std::string(g_feeds[0].name) + "/" + who_name(who::parse_feed_json));
    const result *va = find("ops/validate");
    if (lf)
        printf("folder listing of a 500-item feed (1 configured): %.3f ms\n", lf->seconds * 1e3);
    if (lf64 && pj)
        printf(
            "warm folder listing of a 500-item feed among 64 / ovpod_parse_feed on it: %.3f ms / "
            "%.3f ms = %.3fx (target <= 0.5x: %s)\n",
            lf64->seconds * 1e3, pj->seconds * 1e3, lf64->seconds / pj->seconds,
            mark(lf64->seconds <= 0.5 * pj->seconds));
    if (va) printf("validate of one 2 MB feed: %.3f ms\n", va->seconds * 1e3);
}

// ---------------------------------------------------------------------------
// Paired ratios: the contenders take turns, one run each per round, so that
// load from elsewhere on the machine hits them alike; medians per contender.

constexpr who kAll[kWho] = {who::feed_parse, who::parse_feed_json, who::baseline,
                            who::baseline_json, who::expat, who::pugixml,
                            who::floor, who::stage1, who::memcpy_,
                            who::rapidxml, who::minify};

// Median seconds per contender for one feed, indexed by who. Entries start as NAN, and a contender
// that failed keeps it. NAN carries through the divisions in the tables, so fmt_ratio prints a
// dash there.
struct paired {
    paired() { std::fill(sec, sec + kWho, NAN); }
    double sec[kWho];
    // Median over the rounds of ovpod_parse_feed less ovpod_feed_parse in
    // the same round: the export's time.
    double export_sec = NAN;
};

std::map<std::string, paired> g_paired;
// Medians in seconds for the warm listings and the parses they are compared with. paired_rounds
// sets all four together at its end, so a NAN in one of them means that the series was not run or
// was cut short.
double g_paired_list = NAN, g_paired_parse64 = NAN, g_paired_folder = NAN, g_paired_parse1 = NAN;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the vector by value because it sorts it, and paired_rounds still needs the original round
// order for the export times. {3, 1, 2} gives 2, {4, 1, 2, 3} gives (2 + 3) / 2 = 2.5, and an
// empty vector gives NAN.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Tells whether any benchmark with this prefix was reported, failed ones included. It makes the
// paired rounds follow the benchmark filter given on the command line.
bool ran(const std::string &prefix) {
    for (const auto &r : g_results)
        if (r.first.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Needs g_results, so it has to come after RunSpecifiedBenchmarks. It first times the parsers on
// each feed that was run, then the warm listings next to parsing, and leaves its medians in
// g_paired and the g_paired_ globals.
void paired_rounds(int rounds) {
    char err[160];
    for (const feed_case &fc : g_feeds) {
        if (!ran(std::string(fc.name) + "/")) continue;
        std::vector<double> t[kWho];
        bool ok[kWho];
        std::fill(ok, ok + kWho, true);
        for (int r = 0; r < rounds; r++) {
            // Each round starts with another contender: the one run right
            // after another over the same bytes finds them warmer.
            for (int kk = 0; kk < kWho; kk++) {
                // Rotates the order by one place per round: round 3 starts with contender 3 and
                // ends with (10 + 3) % 11 = 2. The neighbours stay the same, but the place within
                // the round changes.
                int k = (kk + r) % kWho;
                // A contender that has failed once is left out of the remaining rounds. The time
                // of its failing run is still pushed, but no median is taken for it because ok[k]
                // is false.
                if (!ok[k]) continue;
                double a = now_s();
                ok[k] = run_once(kAll[k], fc.body, err, sizeof err) == 0;
                t[k].push_back(now_s() - a);
            }
        }
        paired &p = g_paired[fc.name];
        for (int k = 0; k < kWho; k++)
            if (ok[k]) p.sec[k] = median(t[k]);
        const int fp = static_cast<int>(who::feed_parse), pj = static_cast<int>(who::parse_feed_json);
        if (ok[fp] && ok[pj]) {
            std::vector<double> d;
            // Entry r of both vectors comes from round r, since neither contender missed one. The
            // median is taken over the differences: times 10, 20, 11 and 13, 24, 13 give 3, 4, 2
            // and so 3, where the difference of the medians would be 13 - 11 = 2. Load that slows
            // a whole round largely cancels this way.
            for (size_t r = 0; r < t[fp].size() && r < t[pj].size(); r++)
                d.push_back(t[pj][r] - t[fp][r]);
            p.export_sec = median(d);
        }
    }
    // The order of the tests matters. Without an ops row the 64 feeds are not built at all;
    // otherwise the routes are reset and one root listing fills the cache, so the first timed
    // listing below is a warm one.
    if (!ran("ops/") || !ops_reset().empty() || run_op(op::list_root) != OVRCH_OK) return;
    // Warm listings against parsing, each pair run back to back per round.
    std::vector<double> tl, tp, tf, tj;
    // Half the rounds, rounded up, because each one parses 64 feeds of about 2 MB: 15 rounds
    // become 8, and 1 stays 1.
    for (int r = 0; r < (rounds + 1) / 2; r++) {
        double a = now_s();
        // A failure in either series leaves the function before the medians are stored, so
        // print_paired omits both listing lines instead of showing figures from part of the
        // rounds.
        if (run_op(op::list_root) != OVRCH_OK) return;
        double b = now_s();
        for (const std::string &body : g_ops.bodies) {
            feed_t f;
            if (ovpod_feed_parse(body.data(), body.size(), &f, err, sizeof err)) return;
            ovpod_feed_free(&f);
        }
        double c = now_s();
        tl.push_back(b - a);
        tp.push_back(c - b);
    }
    for (int r = 0; r < rounds; r++) {
        double a = now_s();
        if (run_op(op::list_folder_of_64) != OVRCH_OK) return;
        double b = now_s();
        if (run_once(who::parse_feed_json, g_ops.bodies[0], err, sizeof err)) return;
        double c = now_s();
        tf.push_back(b - a);
        tj.push_back(c - b);
    }
    g_paired_list = median(tl);
    g_paired_parse64 = median(tp);
    g_paired_folder = median(tf);
    g_paired_parse1 = median(tj);
}

void print_paired(int rounds) {
    if (g_paired.empty() && std::isnan(g_paired_list)) return;
    printf("\nPaired ratios (%d interleaved rounds, one run of each per round, medians)\n", rounds);
    if (!g_paired.empty())
        printf("%-10s | %-13s %-13s %-13s | %-13s %-13s %-13s | %-13s %-13s\n", "feed",
               "lib/expat>=4", "lib/pugi>=1.2", "lib/floor>=.5", "json/expat", "json/pugi",
               "json/floor", "json/s1>=.75", "json/base>=2");
    for (const feed_case &fc : g_feeds) {
        auto it = g_paired.find(fc.name);
        if (it == g_paired.end()) continue;
        const double *s = it->second.sec;
        // Reads a median by contender instead of by number. Every ratio below divides the other
        // parser's time by the library's, so higher is better throughout.
        auto at = [&](who w) { return s[static_cast<int>(w)]; };
        double lib = at(who::feed_parse), json = at(who::parse_feed_json);
        printf("%-10s | %s %s %s | %s %s %s | %s %s\n", fc.name,
               fmt_ratio(at(who::expat) / lib, 4.0, true).c_str(),
               fmt_ratio(at(who::pugixml) / lib, 1.2, true).c_str(),
               fmt_ratio(at(who::floor) / lib, 0.5, true).c_str(),
               fmt_ratio(at(who::expat) / json, 4.0, true).c_str(),
               fmt_ratio(at(who::pugixml) / json, 1.2, true).c_str(),
               fmt_ratio(at(who::floor) / json, 0.5, true).c_str(),
               fmt_ratio(at(who::stage1) / json, 0.75, true).c_str(),
               fmt_ratio(at(who::baseline_json) / json, 2.0, true).c_str());
    }
    if (!g_paired.empty()) {
        printf("\nPaired medians in MiB/s of input (json_minify: of the answer)\n%-10s", "feed");
        for (who w : kAll)
            printf(" %19s", who_name(w));
        printf("\n");
        for (const feed_case &fc : g_feeds) {
            auto it = g_paired.find(fc.name);
            if (it == g_paired.end()) continue;
            printf("%-10s", fc.name);
            // Minify reads the answer and not the feed, so its rate is taken over the answer's
            // size. If there was no answer, its median is NAN and so is the rate.
            for (int k = 0; k < kWho; k++)
                printf(" %19.1f",
                       static_cast<double>(kAll[k] == who::minify ? fc.answer.size()
                                                                  : fc.body.size()) /
                           it->second.sec[k] / 1048576.0);
            printf("\n");
        }
        printf("(feed_parse / baseline_feed_parse: ");
        for (const feed_case &fc : g_feeds) {
            auto it = g_paired.find(fc.name);
            if (it == g_paired.end()) continue;
            const double *s = it->second.sec;
            printf("%s %.2fx  ", fc.name,
                   s[static_cast<int>(who::baseline)] / s[static_cast<int>(who::feed_parse)]);
        }
        printf(")\n");
    }
    for (const feed_case &fc : g_feeds) {
        auto it = g_paired.find(fc.name);
        // The stricter floor targets are for the smaller feeds; the 16 MB ones are above 4 MiB and
        // are skipped. Feeds under 1000000 bytes, here rss_100KB and rss_1item, must reach 0.5 of
        // the floor's speed and the 2 MB ones 0.9, since fixed costs weigh more on a short
        // document.
        if (it == g_paired.end() || fc.body.size() > (4u << 20)) continue;
        double want = fc.body.size() < 1000000 ? 0.5 : 0.9;
        printf("ovpod_parse_feed on %-9s against the floor: %s (target >= %.1fx)\n", fc.name,
               fmt_ratio(it->second.sec[static_cast<int>(who::floor)] /
                             it->second.sec[static_cast<int>(who::parse_feed_json)],
                         want, true)
                   .c_str(),
               want);
    }
    if (!std::isnan(g_paired_list))
        printf("warm root listing of 64 / parsing 64: %.3f ms / %.3f ms = %.3fx (target <= 0.05x: "
               "%s)\n",
               g_paired_list * 1e3, g_paired_parse64 * 1e3, g_paired_list / g_paired_parse64,
               mark(g_paired_list <= 0.05 * g_paired_parse64));
    if (!std::isnan(g_paired_folder))
        printf("warm folder listing of 500 items among 64 / ovpod_parse_feed on it: %.3f ms / %.3f "
               "ms = %.3fx (target <= 0.5x: %s)\n",
               g_paired_folder * 1e3, g_paired_parse1 * 1e3, g_paired_folder / g_paired_parse1,
               mark(g_paired_folder <= 0.5 * g_paired_parse1));
}

// ---------------------------------------------------------------------------
// Declared Latin-1: the conversion alone, and the whole parse of a 16 MB feed
// that declares ISO-8859-1, next to the same feed in UTF-8.

struct latin1_world {
    bool ready = false;
    std::string utf8;   // a generated feed, a little smaller than rss_16MB
    std::string latin1; // the same feed in ISO-8859-1 (other characters as references)
    std::string dense;  // 16 MB of bytes 0x80-0xFF after a declaration (no feed)
    size_t high = 0;    // bytes of latin1 at or above 0x80
    heap::stats heap{};
    bool heap_ok = false;
};

latin1_world g_latin1;

// Decodes UTF-8 by hand, keeps code points below 0x100 as one byte and writes the rest as decimal
// character references. The input is taken to be valid UTF-8, as the generator's feeds are meant
// to be.
std::string to_latin1(const std::string &u) {
    std::string o;
    o.reserve(u.size());
    for (size_t i = 0; i < u.size();) {
        unsigned char c = static_cast<unsigned char>(u[i]);
        size_t k = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. C3 A9 becomes 3 << 6 | 0x29 = 0xE9 and stays a single byte; E2 80 94
        // becomes 8212 and is written as &#8212;, seven bytes in place of three.
        uint32_t cp = k == 1 ? c : c & (0x7F >> k);
        for (size_t j = 1; j < k && i + j < u.size(); j++)
            cp = cp << 6 | (static_cast<unsigned char>(u[i + j]) & 0x3F);
        if (cp < 0x100)
            o += static_cast<char>(cp);
        else
            o += "&#" + std::to_string(cp) + ";";
        i += k;
    }
    return o;
}

void latin1_prepare() {
    if (g_latin1.ready) return;
    const size_t k16 = 16u << 20;
    // References make the Latin-1 text longer than its UTF-8 original.
    feedgen::params p{feedgen::kind::rss, 3000, feedgen::notes::heavy_tailed, 3, k16 - (1u << 20)};
    g_latin1.utf8 = feedgen::make(p);
    const std::string from = "encoding=\"UTF-8\"", to = "encoding=\"ISO-8859-1\"";
    std::string l = to_latin1(g_latin1.utf8);
    size_t at = l.find(from);
    // The position limit confines the change to the XML declaration at the start, so the same
    // words further down in an episode's notes are left alone.
    if (at != std::string::npos && at < 100) l.replace(at, from.size(), to);
    g_latin1.latin1 = std::move(l);
    for (char c : g_latin1.latin1)
        g_latin1.high += static_cast<unsigned char>(c) >= 0x80;
    g_latin1.dense = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>";
    // The appended byte follows the current length, so the text cycles through the 128 values 0x80
    // to 0xFF. After the declaration there is no ASCII byte left that a fast path could copy,
    // which makes this the conversion's dense case.
    while (g_latin1.dense.size() < k16)
        g_latin1.dense += static_cast<char>(0x80 + g_latin1.dense.size() % 128);
    g_latin1.ready = true;
}

void bm_convert(benchmark::State &st, const std::string *body) {
    latin1_prepare();
    const ov_charset *cs;
    // Both texts are decoded as windows-1252, including the one whose declaration says ISO-8859-1.
    // 12 is the length of the name. The lookup is done once, outside the timed loop.
    ovpod_charset_find("windows-1252", 12, &cs);
    for (auto _ : st) {
        size_t n;
        char *out = ovpod_charset_decode(cs, body->data(), body->size(), &n);
        if (!out) {
            st.SkipWithError("out of memory");
            break;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(body->size()));
}

void bm_parse_body(benchmark::State &st, const std::string *body) {
    latin1_prepare();
    char err[160];
    for (auto _ : st) {
        feed_t f;
        if (ovpod_feed_parse(body->data(), body->size(), &f, err, sizeof err)) {
            st.SkipWithError(err);
            break;
        }
        benchmark::DoNotOptimize(f.nitems);
        ovpod_feed_free(&f);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(body->size()));
}

void register_latin1() {
    // The texts have to exist before the benchmarks run, and building them here keeps the
    // generation out of every timing. The rows receive the addresses of the strings, which is fine
    // because g_latin1 is a global and is not rebuilt.
    latin1_prepare();
    benchmark::RegisterBenchmark("latin1_16MB/convert", bm_convert, &g_latin1.latin1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("latin1_16MB/convert_dense", bm_convert, &g_latin1.dense)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("latin1_16MB/ovpod_feed_parse", bm_parse_body, &g_latin1.latin1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("latin1_16MB/utf8_twin", bm_parse_body, &g_latin1.utf8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

void measure_latin1_heap() {
    if (!heap::available()) return;
    latin1_prepare();
    char err[160];
    feed_t f;
    // Counting starts after the texts are in place, so neither their generation nor the input
    // itself is included. Freeing the feed before the stop does not lower the peak, which is a
    // high-water mark.
    heap::start();
    int rc = ovpod_feed_parse(g_latin1.latin1.data(), g_latin1.latin1.size(), &f, err, sizeof err);
    if (rc == 0) ovpod_feed_free(&f);
    g_latin1.heap = heap::stop();
    g_latin1.heap_ok = rc == 0;
}

void print_latin1() {
    const result *cv = find("latin1_16MB/convert");
    const result *dn = find("latin1_16MB/convert_dense");
    const result *lp = find("latin1_16MB/ovpod_feed_parse");
    const result *tw = find("latin1_16MB/utf8_twin");
    if (!cv && !dn && !lp && !tw) return;
    const latin1_world &w = g_latin1;
    auto rate = [](size_t bytes, const result *r) {
        return fmt_rate(r ? static_cast<double>(bytes) / r->seconds / 1048576.0 : NAN);
    };
    double share = 100.0 * static_cast<double>(w.high) / static_cast<double>(w.latin1.size());
    printf("\nDeclared ISO-8859-1: %zu bytes, %.2f%% of them 0x80-0xFF (UTF-8 twin %zu bytes)\n",
           w.latin1.size(), share, w.utf8.size());
    printf("  conversion to UTF-8:            %s MiB/s of input\n",
           rate(w.latin1.size(), cv).c_str());
    printf("  conversion, 16 MB of 0x80-0xFF: %s MiB/s of input\n",
           rate(w.dense.size(), dn).c_str());
    printf("  parse of the Latin-1 body:      %s MiB/s", rate(w.latin1.size(), lp).c_str());
    // The percentage is the extra time over the UTF-8 twin: 33 ms against 30 ms prints as +10.0%.
    // The two bodies differ slightly in length because of the references, and that is part of the
    // difference.
    if (lp && tw)
        printf(" (%.3f ms; UTF-8 twin %.3f ms, %+.1f%%)", lp->seconds * 1e3, tw->seconds * 1e3,
               100.0 * (lp->seconds / tw->seconds - 1.0));
    printf("\n");
    if (heap::available())
        printf("  peak heap of that parse:        %.3f MiB above the input%s\n",
               static_cast<double>(w.heap.peak) / 1048576.0, w.heap_ok ? "" : " [parse failed]");
}

// ---------------------------------------------------------------------------
// Peak heap

struct heap_row {
    std::string feed;
    who w;
    size_t input;
    heap::stats s;
    bool ok;
};

std::vector<heap_row> g_heap;

// The small feeds' heap: what a document allocates however short it is.
std::vector<heap_row> g_small_heap;

// Sorts the feeds by size: up to 200000 bytes into g_small_heap, from 8 MiB on into g_heap. The 2
// MB feeds fall in neither group. The inputs are already in memory, and run_once frees its result
// inside the measured span.
void measure_heap() {
    if (!heap::available()) return;
    for (const feed_case &fc : g_feeds) {
        if (fc.body.size() > 200000) continue;
        for (who w : {who::feed_parse, who::parse_feed_json}) {
            char err[160];
            run_once(w, fc.body, err, sizeof err); // not the process's first
            heap::start();
            int rc = run_once(w, fc.body, err, sizeof err);
            heap::stats s = heap::stop();
            g_small_heap.push_back({fc.name, w, fc.body.size(), s, rc == 0});
        }
    }
    for (const feed_case &fc : g_feeds) {
        if (fc.body.size() < (8u << 20)) continue;
        for (who w : {who::feed_parse, who::parse_feed_json, who::baseline, who::baseline_json,
                      who::expat, who::pugixml}) {
            char err[160];
            heap::start();
            int rc = run_once(w, fc.body, err, sizeof err);
            heap::stats s = heap::stop();
            g_heap.push_back({fc.name, w, fc.body.size(), s, rc == 0});
        }
    }
}

// The targets against rows that do not move, from the paired medians: the
// peers' time over ovpod_parse_feed's (higher is better) and the export's
// time over minify's (lower is better).
void print_targets(int rounds) {
    if (g_paired.empty()) return;
    printf("\nTargets against rows that do not move (%d paired rounds, medians; "
           "peer/json = peer's time / ovpod_parse_feed's)\n",
           rounds);
    printf("%-10s %9s %9s | %-14s | %9s %9s %6s %-15s | %-13s %-13s\n", "feed", "json",
           "rapidxml", "rapidxml/json", "export", "minify", "share", "export/minify",
           "pugi/json", "expat/json");
    printf("%-10s %9s %9s | %-14s | %9s %9s %6s %-15s | %-13s %-13s\n", "", "us", "us", ">= 1.5",
           "us", "us", "", "<= 2", ">= 3", ">= 7");
    for (const feed_case &fc : g_feeds) {
        auto it = g_paired.find(fc.name);
        if (it == g_paired.end()) continue;
        const paired &p = it->second;
        auto at = [&](who w) { return p.sec[static_cast<int>(w)]; };
        // The export time is the median of per-round differences from paired_rounds, not json
        // minus the parse median, so it need not equal the difference of the two printed medians.
        double json = at(who::parse_feed_json), ex = p.export_sec, mn = at(who::minify);
        printf("%-10s %9.1f %9.1f | %s  | %9.1f %9.1f %5.1f%% %s   | %s %s\n", fc.name,
               json * 1e6, at(who::rapidxml) * 1e6,
               fmt_ratio(at(who::rapidxml) / json, 1.5, true).c_str(), ex * 1e6, mn * 1e6,
               100.0 * ex / json, fmt_ratio(ex / mn, 2.0, false).c_str(),
               fmt_ratio(at(who::pugixml) / json, 3.0, true).c_str(),
               fmt_ratio(at(who::expat) / json, 7.0, true).c_str());
    }
    for (const heap_row &h : g_heap)
        if (h.w == who::feed_parse || h.w == who::parse_feed_json)
            printf("peak heap, %-9s %-16s %8.3f MiB above the input%s\n", h.feed.c_str(),
                   who_name(h.w), static_cast<double>(h.s.peak) / 1048576.0,
                   h.w == who::feed_parse ? (h.s.peak <= (2 << 20) ? " (<= 2 MiB: ok)"
                                                                   : " (<= 2 MiB: MISSED)")
                                          : " (the answer included)");
    printf("first call after dlopen / second call: ovpod_first_call (scripts/bench.sh runs it "
           "next)\n");

    // A line through the two small feeds: its value at zero bytes is what
    // a document costs whatever its length.
    auto it1 = g_paired.find("rss_1item"), it2 = g_paired.find("rss_100KB");
    // Both feeds are found by name, and the function ends here if one is missing or was filtered
    // out, since a line needs two points.
    const feed_case *f1 = nullptr, *f2 = nullptr;
    for (const feed_case &fc : g_feeds) {
        if (!strcmp(fc.name, "rss_1item")) f1 = &fc;
        if (!strcmp(fc.name, "rss_100KB")) f2 = &fc;
    }
    if (it1 == g_paired.end() || it2 == g_paired.end() || !f1 || !f2) return;
    printf("\nFixed cost of a document (paired medians of the 1-item feed, %zu bytes, and the "
           "100 KB feed; heap of a call after the first)\n",
           f1->body.size());
    for (who w : {who::feed_parse, who::parse_feed_json, who::rapidxml, who::pugixml}) {
        double t1 = it1->second.sec[static_cast<int>(w)], t2 = it2->second.sec[static_cast<int>(w)];
        double s1 = static_cast<double>(f1->body.size()), s2 = static_cast<double>(f2->body.size());
        // Slope and intercept of the line through the two points. With 3000 bytes in 5 us and
        // 100000 bytes in 102 us the slope is 97 us / 97000 = 1 ns a byte, and the fixed part is 5
        // - 3 = 2 us. Times 1e9, seconds a byte become microseconds per 1000 bytes.
        double per_byte = (t2 - t1) / (s2 - s1), fixed = t1 - per_byte * s1;
        printf("  %-17s 1 item %7.2f us, 100 KB %7.2f us: %6.2f us a document + %5.3f us a KB",
               who_name(w), t1 * 1e6, t2 * 1e6, fixed * 1e6, per_byte * 1e9);
        // measure_heap records small feeds for the two library calls alone, so the rapidxml and
        // pugixml lines end without allocation figures.
        for (const heap_row &h : g_small_heap)
            if (h.w == w && h.feed == "rss_1item")
                printf("; 1 item: %lld allocations, peak %.1f KiB", h.s.allocs,
                       static_cast<double>(h.s.peak) / 1024.0);
        printf("\n");
    }
}

void print_heap() {
    if (!heap::available()) {
        printf("\npeak heap: not measured (built without the allocator hook)\n");
        return;
    }
    printf("\nPeak heap while parsing (input already in memory, not counted; target for the "
           "library: <= 2 MiB above the input)\n");
    // Lists every contender, but the verdict is given for ovpod_feed_parse alone: the peak of
    // ovpod_parse_feed also holds the answer, so the 2 MiB bound does not apply to it.
    for (const heap_row &h : g_heap) {
        double mib = static_cast<double>(h.s.peak) / 1048576.0;
        printf("  %-10s %-19s input %6.2f MiB, peak %8.3f MiB above it (%lld allocations)%s%s\n",
               h.feed.c_str(), who_name(h.w), static_cast<double>(h.input) / 1048576.0, mib,
               h.s.allocs, h.ok ? "" : " [parse failed]",
               h.w == who::feed_parse && h.ok ? (h.s.peak <= (2 << 20) ? "  ok" : "  MISSED") : "");
    }
}

// ---------------------------------------------------------------------------
// Traffic of a browse: 63 feeds and a page advertising 17 more, the root and
// every folder listed twice from a clean cache, as a new user does.

int g_browse_requests = -1;

void measure_browse() {
    ovpod_use_fake();
    ovpod_fake_reset();
    ovpod_cache_clear();
    ovpod_cache_set_max_age(21600);
    std::vector<std::string> feeds, urls;
    double scale = 0;
    std::string page = "<html><head><title>Network</title>";
    for (int i = 0; i < 80; i++) {
        char url[128];
        snprintf(url, sizeof url, "https://%s.example-podcasts.net/%d.xml", i < 63 ? "own" : "net",
                 i);
        feedgen::params p{feedgen::kind::rss, 50, feedgen::notes::typical,
                          5000u + static_cast<uint64_t>(i), 100000};
        std::string body = feedgen::make(p, &scale);
        if (ovpod_fake_set(url, 200, body.c_str()) != OVRCH_OK) return;
        feeds.push_back(url);
        // The first 63 feeds are named in the settings. The other 17 appear there only through the
        // links of the page, so the library has to read the page to find them.
        if (i < 63)
            urls.push_back(url);
        else
            page += std::string("<link rel=\"alternate\" type=\"application/rss+xml\" href=\"") +
                    url + "\">";
    }
    const char *page_url = "https://net.example-podcasts.net/";
    if (ovpod_fake_set(page_url, 200, (page + "</head></html>").c_str()) != OVRCH_OK) return;
    urls.push_back(page_url);
    std::string st = settings_json(urls, urls.size());
    int before = ovpod_fake_calls(nullptr);
    // The target of 81 requests is 80 feeds plus the page, each fetched once. The folder listings
    // and the whole second pass must therefore be served from what the first root listing cached;
    // one refetched feed already shows as 82.
    for (int pass = 0; pass < 2; pass++) {
        if (ovpod_list(st.c_str(), nullptr, g_out.data(), static_cast<int>(g_out.size())) != 0)
            return;
        for (const std::string &f : feeds)
            if (ovpod_list(st.c_str(), f.c_str(), g_out.data(), static_cast<int>(g_out.size())) !=
                0)
                return;
    }
    // The count is taken as a difference and before the transport is reset below. The cache and
    // the routes are then emptied so that the benchmarks do not start from this browse's data.
    g_browse_requests = ovpod_fake_calls(nullptr) - before;
    ovpod_cache_clear();
    ovpod_fake_reset();
}

// ---------------------------------------------------------------------------
// Peak heap of operations on hostile input: 16 MB of '[' as settings, and a
// folder listing of a 16 MB feed whose guid is control bytes.

struct op_heap {
    long long deep_peak = -1;
    size_t deep_len = 0;
    long long cold_peak = -1, warm_peak = -1, parse_live = -1;
    size_t answer = 0, body = 0;
};

op_heap g_op_heap;

void measure_op_heap() {
    if (!heap::available()) return;
    std::string deep(16u << 20, '[');
    // Deliberately too small for the listing's answer. The two ovpod_list calls below are expected
    // to return OVRCH_E_BUFFER, and the full answer is then read through ovpod_result_json.
    char small[64];
    heap::start();
    int rc = ovpod_validate(deep.c_str(), small, sizeof small);
    heap::stats hs = heap::stop();
    // The peak counts only if the text was turned down as a configuration error; for another
    // outcome the figure would describe different work.
    if (rc == OVRCH_E_CONFIG) {
        g_op_heap.deep_peak = hs.peak;
        g_op_heap.deep_len = deep.size();
    }

    std::string body = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>c</title>"
                       "<item><title></title><guid>";
    const std::string tail = "</guid><enclosure url=\"https://cdn.example/a.mp3\"/></item>"
                             "</channel></rss>";
    body.append(kFeedMaxBytes - body.size() - tail.size(), '\x01');
    body += tail;
    const char *url = "https://ctl.example/feed.xml";
    ovpod_use_fake();
    ovpod_fake_reset();
    ovpod_cache_clear();
    if (ovpod_fake_set(url, 200, body.c_str()) != OVRCH_OK) return;
    std::string st = std::string("{\"URL\":\"") + url + "\"}";
    {
        feed_t f;
        char err[160];
        heap::start();
        rc = ovpod_feed_parse(body.data(), body.size(), &f, err, sizeof err);
        // Stopped before the free on purpose: live is then the memory the parsed feed holds, one
        // of the terms of the bound for the cold listing.
        g_op_heap.parse_live = heap::stop().live;
        ovpod_feed_free(&f);
        if (rc) return;
    }
    g_op_heap.body = body.size();
    heap::start();
    rc = ovpod_list(st.c_str(), url, small, sizeof small);
    hs = heap::stop();
    // Any other code means the listing did not get as far as a complete answer, so cold_peak stays
    // -1 and the whole block is left out of the report.
    if (rc != OVRCH_E_BUFFER) return;
    g_op_heap.cold_peak = hs.peak;
    g_op_heap.answer = strlen(ovpod_result_json());
    // The same listing again, now with the feed in the cache. Counting restarts here, so what the
    // cache already holds is not part of this peak, whereas the cold figure includes the body
    // being stored.
    heap::start();
    rc = ovpod_list(st.c_str(), url, small, sizeof small);
    hs = heap::stop();
    if (rc == OVRCH_E_BUFFER) g_op_heap.warm_peak = hs.peak;
    ovpod_cache_clear();
    ovpod_fake_reset();
}

void print_op_figures() {
    if (g_browse_requests >= 0)
        printf("\nbrowse of 81 addresses (63 feeds, a page advertising 17), twice: %d requests "
               "(target 81: %s)\n",
               g_browse_requests, mark(g_browse_requests == 81));
    if (!heap::available()) return;
    const double M = 1048576.0;
    if (g_op_heap.deep_peak >= 0)
        printf("settings of 16 MB of '[': peak %.2f MiB for a %.2f MiB text (target < 2x the text: "
               "%s)\n",
               g_op_heap.deep_peak / M, g_op_heap.deep_len / M,
               mark(g_op_heap.deep_peak < 2 * static_cast<long long>(g_op_heap.deep_len)));
    if (g_op_heap.cold_peak >= 0) {
        // Allows for the answer, the parsed feed and 4 MiB of slack. The cold peak is compared
        // after the cached body is taken off; the warm one must do without the parse term. With an
        // answer of 90 MiB and a parse of 16 MiB the limits are 110 and 94 MiB.
        long long bound =
            static_cast<long long>(g_op_heap.answer) + g_op_heap.parse_live + (4 << 20);
        printf("folder listing of a 16 MB feed with a control-byte guid: answer %.2f MiB, parse "
               "%.2f MiB, cached body %.2f MiB\n",
               g_op_heap.answer / M, g_op_heap.parse_live / M, g_op_heap.body / M);
        printf("  cold: peak %.2f MiB, %.2f MiB without the cached body (target <= answer + parse "
               "+ 4 MiB = %.2f MiB: %s)\n",
               g_op_heap.cold_peak / M,
               (g_op_heap.cold_peak - static_cast<long long>(g_op_heap.body)) / M, bound / M,
               mark(g_op_heap.cold_peak - static_cast<long long>(g_op_heap.body) <= bound));
        if (g_op_heap.warm_peak >= 0)
            printf("  warm: peak %.2f MiB above the cache's holding (target <= answer + 4 MiB = "
                   "%.2f MiB: %s)\n",
                   g_op_heap.warm_peak / M, (bound - g_op_heap.parse_live) / M,
                   mark(g_op_heap.warm_peak <= bound - g_op_heap.parse_live));
    }
}

// ---------------------------------------------------------------------------
// Cross-check: the peers must extract what the library extracts.

struct fields {
    int nitems = 0, title = 0, id = 0, fallback = 0, url = 0, type = 0, size = 0, mtime = 0,
        dur = 0;
    // episode details: notes, link, image, season, episode, type, explicit,
    // chapters, Podlove chapters, transcripts; and the feed's facts
    int notes = 0, link = 0, image = 0, season = 0, episode = 0, etype = 0, expl = 0, chap = 0,
        psc = 0, tr = 0, facts = 0;
    bool ftitle = false, fimage = false;
    uint64_t hash = kFnvOffset; // over ids, urls, sizes, times, durations
};

// Reduces any parser's feed_t to comparable numbers. Missing values are recognised by the struct's
// conventions: null for texts, a negative number for size, time and duration, and 0 for season,
// episode, type and explicit flag.
fields summarize(const feed_t &f) {
    fields s;
    s.nitems = f.nitems;
    s.ftitle = f.title != nullptr;
    s.fimage = f.image != nullptr;
    for (int i = 0; i < f.nitems; i++) {
        const feed_item &it = f.items[i];
        s.title += it.title != nullptr;
        s.id += it.id != nullptr;
        s.fallback += it.id_fallback;
        s.url += it.url != nullptr;
        s.type += it.enclosure_type != nullptr;
        s.size += it.size >= 0;
        s.mtime += it.mtime >= 0;
        s.dur += it.dur >= 0;
        s.notes += it.description != nullptr;
        s.link += it.link != nullptr;
        s.image += it.image != nullptr;
        s.season += it.season != 0;
        s.episode += it.episode != 0;
        s.etype += it.episode_type != 0;
        s.expl += it.explicit_flag != 0;
        s.chap += it.chapters_url != nullptr;
        // Podlove chapters and transcripts are added up over the items, unlike the fields above,
        // which count an item once.
        s.psc += it.npsc;
        s.tr += it.ntranscripts;
        // The hash of one value seeds the next, so the order of items matters as well as their
        // contents. A missing id or url adds nothing to the hash and shows up in the counts
        // instead.
        if (it.id) s.hash = ovpod_fnv1a(it.id, strlen(it.id), s.hash);
        if (it.url) s.hash = ovpod_fnv1a(it.url, strlen(it.url), s.hash);
        s.hash = ovpod_fnv1a(&it.size, sizeof it.size, s.hash);
        s.hash = ovpod_fnv1a(&it.mtime, sizeof it.mtime, s.hash);
        s.hash = ovpod_fnv1a(&it.dur, sizeof it.dur, s.hash);
    }
    const char *facts[] = {f.author,       f.description,  f.link,     f.language,
                           f.new_feed_url, f.podcast_guid, f.next_page};
    for (const char *x : facts)
        s.facts += x != nullptr;
    // Locked and the iTunes type add one each when set, while every funding entry counts, so the
    // total can exceed the number of different facts.
    s.facts += (f.locked != 0) + (f.itunes_type != 0) + f.nfunding;
    return s;
}

// Prints the summaries of the library, expat and pugixml one below the other for each feed. It
// compares nothing itself and does not stop the run: the three hashes of a feed are there to be
// read against each other.
void cross_check() {
    printf("Fields extracted (items / with title, id, fallback id, url, type, size, date, "
           "duration; feed title, image; hash of ids+urls+numbers)\n"
           "  and details (items with notes, link, image, season, episode, type, explicit, "
           "chapters; Podlove chapters, transcripts; feed facts given)\n");
    for (const feed_case &fc : g_feeds) {
        for (int k = 0; k < 3; k++) {
            feed_t f;
            char err[160] = "";
            int rc = k == 0 ? ovpod_feed_parse(fc.body.data(), fc.body.size(), &f, err, sizeof err)
                     : k == 1 ? peers::expat_parse(fc.body.data(), fc.body.size(), &f)
                              : peers::pugixml_parse(fc.body.data(), fc.body.size(), &f);
            const char *who = k == 0 ? "library" : k == 1 ? "expat" : "pugixml";
            if (rc) {
                printf("  %-10s %-8s failed: %s\n", fc.name, who, err[0] ? err : "parse error");
                continue;
            }
            fields s = summarize(f);
            printf("  %-10s %-8s %3d / %3d %3d %3d %3d %3d %3d %3d %3d; %s %s; %016llx\n", fc.name,
                   who, s.nitems, s.title, s.id, s.fallback, s.url, s.type, s.size, s.mtime, s.dur,
                   s.ftitle ? "title" : "-", s.fimage ? "image" : "-",
                   static_cast<unsigned long long>(s.hash));
            printf("  %-10s %-8s details %3d %3d %3d %3d %3d %3d %3d %3d %3d %3d; facts %d\n", "",
                   "", s.notes, s.link, s.image, s.season, s.episode, s.etype, s.expl, s.chap,
                   s.psc, s.tr, s.facts);
            // Each feed goes back to the side that built it, because the library and the peers
            // have their own release functions.
            if (k == 0)
                ovpod_feed_free(&f);
            else
                peers::feed_release(&f);
        }
    }
    printf("\n");
}

// Returns the exit code of main and stops at the first file that cannot be opened or written in
// full. An existing file of the same name is overwritten.
int dump(const char *dir) {
    for (const feed_case &fc : g_feeds) {
        std::string path = std::string(dir) + "/" + fc.name + ".xml";
        FILE *f = fopen(path.c_str(), "wb");
        if (!f || fwrite(fc.body.data(), 1, fc.body.size(), f) != fc.body.size()) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            if (f) fclose(f);
            return 1;
        }
        fclose(f);
        printf("%s (%zu bytes)\n", path.c_str(), fc.body.size());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const char *dump_dir = nullptr;
    bool check = true;
    int rounds = 15;
    // Starts at 1 to keep the program name. Options of this program are taken out and the others
    // moved up: "--rounds=5 --benchmark_filter=x" leaves the filter in argv[1] and argc at 2. Left
    // in place, they would be rejected as unrecognized further down.
    int keep = 1;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--dump-feeds=", 13) == 0)
            dump_dir = argv[i] + 13;
        else if (strcmp(argv[i], "--no-check") == 0)
            check = false;
        else if (strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = atoi(argv[i] + 9);
        else
            argv[keep++] = argv[i];
    }
    argc = keep;

    // Has to come before the registration, which takes the address of each feed, and before the
    // dump, which writes the same bodies the benchmarks use.
    make_feeds();
    if (dump_dir) return dump(dump_dir);

    for (const feed_case &fc : g_feeds)
        for (who w : kAll)
            benchmark::RegisterBenchmark((std::string(fc.name) + "/" + who_name(w)).c_str(),
                                         bm_parse, &fc, w)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    benchmark::RegisterBenchmark("ops/list_root_64x2MB", bm_op, op::list_root)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ops/parse_64x2MB", bm_parse64)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ops/list_folder_500", bm_op, op::list_folder)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ops/list_folder_500_of_64", bm_op, op::list_folder_of_64)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ops/validate", bm_op, op::validate)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    register_latin1();

    // Removes the options the benchmark library knows from argv. Whatever remains is a mistyped
    // option and ends the program with 1, before any of the long measurements start.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    if (check) cross_check();
    // The heap and browse figures are taken before the timed rows. They clear the cache and the
    // routes of the fake transport, which does no harm here because each operation row sets its
    // own up through ops_reset.
    measure_heap();
    measure_latin1_heap();
    measure_op_heap();
    measure_browse();

    recording_reporter rep(isatty(1) ? benchmark::ConsoleReporter::OO_ColorTabular
                                     : benchmark::ConsoleReporter::OO_Tabular);
    // Fills g_results through the reporter. The tables and the paired rounds below depend on it,
    // so they cannot be moved above this call.
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_ratios();
    print_latin1();
    // 0, a negative number or a text that atoi reads as 0 turns the paired part off. print_targets
    // draws on the same medians and is skipped with it.
    if (rounds > 0) {
        paired_rounds(rounds);
        print_paired(rounds);
    }
    print_heap();
    if (rounds > 0) print_targets(rounds);
    print_op_figures();
    benchmark::Shutdown();
    return 0;
}
