// Allocation failure, one allocation at a time: for n = 1, 2, ... the n-th
// allocation of the call fails, until the call runs through without reaching
// n. Every failing run must end with "out of memory" (or a documented partial
// answer), the same call right after must give the full answer, and nothing
// may leak (the sanitizer build checks that at exit).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

// A host transport: its own memory is the host's, not the library's, so
// only the library's allocations are failed.
struct HostIO {
    std::map<std::string, std::string> routes;
    telvane_io io{this, &HostIO::get, nullptr, &HostIO::release};

    static int get(void *c, const char *url, char **body, long *code, char **err) {
        auto *h = static_cast<HostIO *>(c);
        auto it = h->routes.find(url);
        if (it == h->routes.end()) {
            *err = strdup("no such host");
            return -1;
        }
        *body = strdup(it->second.c_str());
        *code = 200;
        return 0;
    }
    static void release(void *, void *p) { free(p); }
};

const char *kFeed = "https://pod.example/feed.xml";
const char *kPage = "https://blog.example/show/index.html";
const char *kAudio = "https://blog.example/audio.xml";
const char *kVideo = "https://cdn.example/v/video.atom";

// Items already newest first, so a listing whose sort had to be skipped for
// want of memory reads the same.
std::string feed_xml() {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Talk/Show &amp; "
           "more</title><itunes:image href=\"https://pod.example/art.jpg\"/>"
           "<itunes:author>Host &amp; co</itunes:author><description>&lt;p&gt;About "
           "&amp;amp; more&lt;/p&gt;</description><link>https://pod.example/</link>"
           "<language>en</language><podcast:guid>pg</podcast:guid>"
           "<podcast:funding url=\"https://pod.example/give\">Give</podcast:funding>"
           "<atom:link rel=\"next\" href=\"https://pod.example/feed.xml?p=2\"/>"
           "<podcast:medium>music</podcast:medium><itunes:category text=\"Arts\">"
           "<itunes:category text=\"Books\"/></itunes:category>"
           "<podcast:trailer url=\"/t.mp3\" pubdate=\"Mon, 02 Jan 2006 15:04:05 GMT\">T"
           "</podcast:trailer><podcast:person role=\"host\">Ann</podcast:person>"
           "<podcast:liveItem status=\"pending\" start=\"2006-01-05T00:00:00Z\"><title>Live"
           "</title><guid>lv</guid><enclosure url=\"https://cdn.example/live.mp3\"/>"
           "<podcast:person>Bo</podcast:person></podcast:liveItem>"
           "<item><title>Three</title><guid>g3</guid>"
           "<podcast:season name=\"S\">2</podcast:season>"
           "<podcast:person role=\"Guest\" img=\"/p.jpg\">Cy</podcast:person>"
           "<podcast:alternateEnclosure type=\"audio/opus\" bitrate=\"64000.4\">"
           "<podcast:source uri=\"ipfs://x\"/><podcast:source uri=\"/alt/3.opus\"/>"
           "<podcast:integrity type=\"sri\" value=\"v\"/></podcast:alternateEnclosure>"
           "<podcast:soundbite startTime=\"0\" duration=\"5\">Hook</podcast:soundbite>"
           "<description>Short</description><content:encoded><![CDATA[<p>Long &eacute; "
           "notes</p>]]></content:encoded><link>https://pod.example/3</link>"
           "<itunes:image href=\"/art/3.jpg\"/><itunes:season>2</itunes:season>"
           "<itunes:episode>3</itunes:episode><itunes:episodeType>full</itunes:episodeType>"
           "<itunes:explicit>no</itunes:explicit>"
           "<podcast:chapters url=\"/ch/3.json\" type=\"application/json+chapters\"/>"
           "<psc:chapter start=\"0\" title=\"Intro\"/>"
           "<psc:chapter start=\"1:00\" title=\"Main\" href=\"/m\"/>"
           "<podcast:transcript url=\"/tx/3.vtt\" type=\"text/vtt\" language=\"en\"/>"
           "<enclosure url=\"https://cdn.example/3.mp3\" length=\"3000\" type=\"audio/mpeg\"/>"
           "<pubDate>Wed, 04 Jan 2006 15:04:05 GMT</pubDate>"
           "<itunes:duration>1:02:03</itunes:duration></item>"
           "<item><title><![CDATA[Two <b>]]></title><guid>a b/c</guid>"
           "<enclosure url=\"https://cdn.example/2.mp3?x=1&amp;y=2\"/>"
           "<pubDate>Tue, 03 Jan 2006 15:04:05 GMT</pubDate></item>"
           "<item><enclosure url=\"https://cdn.example/1.mp3\" type=\"audio/ogg\"/>"
           "<pubDate>2006-01-02T15:04:05Z</pubDate></item>"
           "<item><title>no media</title><guid>g0</guid></item>"
           "</channel></rss>";
}

std::string atom_xml() {
    return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Video</title>"
           "<entry><title>V1</title><id>urn:v1</id><updated>2006-01-02T15:04:05Z</updated>"
           "<link rel=\"enclosure\" href=\"https://cdn.example/v1.mp4\"/></entry></feed>";
}

// A base element, two feed links, one that is not a feed and a duplicate.
std::string page_html() {
    return "<html><head><title>Blog</title><base href=\"https://cdn.example/v/\">"
           "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Audio &amp; co\" "
           "href=\"https://blog.example/audio.xml\">"
           "<link rel=\"stylesheet\" href=\"s.css\">"
           "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"video.atom\">"
           "<link rel=\"alternate\" type=\"application/rss+xml\" "
           "href=\"https://blog.example/audio.xml\" title=\"again\"></head></html>";
}

HostIO make_host() {
    HostIO h;
    h.routes[kFeed] = feed_xml();
    h.routes[kPage] = page_html();
    h.routes[kAudio] = feed_xml();
    h.routes[kVideo] = atom_xml();
    return h;
}

std::string settings_text(bool with_id) {
    return std::string("{\"URL\":\"") + kFeed + "\\n" + kPage + "\",\"Note\":\"n\"" +
           (with_id ? ",\"ID\":\"my-id\"" : "") + "}";
}

struct Outcome {
    int rc;
    std::string out;  // the answer, or the error answer
    std::string err;  // ovpod_last_error() of the call
    long allocations; // attempted by the call
};

// Runs call with the n-th allocation failing (0: none).
Outcome run_failing(long n, const std::function<int(char *, int)> &call) {
    std::vector<char> buf(1 << 16);
    ov_alloc_fail_at(n);
    int rc = call(buf.data(), static_cast<int>(buf.size()));
    long made = ov_alloc_count();
    ov_alloc_fail_at(0);
    return {rc, buf.data(), ovpod_last_error(), made};
}

using Element = std::vector<std::pair<std::string, std::string>>;

std::vector<Element> elements(const std::string &json) {
    std::vector<Element> r;
    jdoc *d = nullptr;
    if (jdoc_parse(json.data(), json.size(), &d) != JSON_OK) return {{{"<not JSON>", json}}};
    const jval *root = jdoc_root(d);
    for (size_t i = 0; i < jv_count(root); i++) {
        const jval *e = jv_at(root, i);
        Element el;
        for (size_t k = 0; k < jv_count(e); k++) {
            const char *v = jv_str(jv_member(e, k));
            el.emplace_back(jv_key(e, k), v ? v : "<not a string>");
        }
        r.push_back(el);
    }
    jdoc_free(d);
    return r;
}

// A display name is built in a buffer that may fail to grow; the entry then
// carries what was written before (possibly nothing).
bool same_entry(const Element &got, const Element &want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i].first != want[i].first) return false;
        if (got[i].first == "name" ? want[i].second.rfind(got[i].second, 0) != 0
                                   : got[i].second != want[i].second)
            return false;
    }
    return true;
}

// True when every entry of part is an entry of full, in the same order.
bool is_subsequence(const std::vector<Element> &part, const std::vector<Element> &full) {
    size_t j = 0;
    for (const Element &e : part) {
        while (j < full.size() && !same_entry(e, full[j]))
            j++;
        if (j == full.size()) return false;
        j++;
    }
    return true;
}

bool same_entries(const std::vector<Element> &got, const std::vector<Element> &want) {
    return got.size() == want.size() && is_subsequence(got, want);
}

// What a listing may lose to a failed allocation, besides answering "out
// of memory": nothing, a cut display name, or also whole episode entries.
enum class Partial { none, names, entries };

// The failure loop for one operation. fresh() runs before every attempt
// (cache state). Returns the number of runs that had an allocation failed.
long fail_each(const std::function<void()> &fresh, const std::function<int(char *, int)> &call,
               Partial partial, const std::function<std::string(const std::string &)> &norm) {
    fresh();
    Outcome want = run_failing(0, call);
    EXPECT_EQ(want.rc, OVRCH_OK) << want.out;
    const std::string ref = norm(want.out);
    long n = 1;
    for (;; n++) {
        fresh();
        Outcome o = run_failing(n, call);
        if (o.allocations < n) {
            // Nothing failed: the full answer.
            EXPECT_EQ(o.rc, OVRCH_OK) << "n=" << n;
            EXPECT_EQ(norm(o.out), ref) << "n=" << n;
            break;
        }
        if (o.rc == OVRCH_OK) {
            std::string got = norm(o.out);
            if (got != ref) {
                bool fine =
                    (partial == Partial::names && same_entries(elements(got), elements(ref))) ||
                    (partial == Partial::entries && is_subsequence(elements(got), elements(ref)));
                EXPECT_TRUE(fine) << "n=" << n << ": wrong answer " << got;
            }
        } else {
            EXPECT_EQ(o.rc, OVRCH_E_PROTOCOL) << "n=" << n << " " << o.err;
            EXPECT_EQ(o.err, "out of memory") << "n=" << n;
            EXPECT_EQ(o.out, "{\"error\":\"out of memory\"}") << "n=" << n;
        }
        // The same call right after, with memory and whatever the failure left
        // in the cache, answers in full.
        Outcome again = run_failing(0, call);
        EXPECT_EQ(again.rc, OVRCH_OK) << "n=" << n << " " << again.err;
        EXPECT_EQ(norm(again.out), ref) << "n=" << n;
        if (::testing::Test::HasFailure()) break;
    }
    return n - 1;
}

std::string same(const std::string &s) {
    return s;
}

// Validate without an ID makes a new one each time; compare without it.
std::string without_uuid(const std::string &s) {
    size_t k = s.find(",\"ID\":\"");
    if (k == std::string::npos || s.size() < k + 7 + 36 + 2) return s;
    return s.substr(0, k) + ",\"ID\":\"<uuid>\"}";
}

// The number of failing runs, for the test log.
void report(const std::string &what, long runs) {
    ::testing::Test::RecordProperty(what, static_cast<int>(runs));
    printf("[ alloc    ] %s: %ld failing runs\n", what.c_str(), runs);
}

const ovrch_handler *H() {
    return ovrch_get();
}

struct CacheMode {
    const char *name;
    bool warm;
    size_t budget; // the cache's byte budget, 0: the real one
    bool listed;   // the folders listed once too, so that their listings are kept
};

// Printed by name: the padding of the record is no value to show.
void PrintTo(const CacheMode &m, std::ostream *os) {
    *os << m.name;
}

class AllocFail : public ::testing::TestWithParam<CacheMode> {
  protected:
    HostIO host = make_host();
    std::function<void()> fresh() {
        bool warm = GetParam().warm, listed = GetParam().listed;
        size_t budget = GetParam().budget;
        return [this, warm, listed, budget] {
            ovpod_cache_clear();
            ovpod_cache_budget_for_tests(budget);
            char buf[1 << 15];
            if (warm) {
                // Every address the operations fetch, so all of them hit.
                std::string st = std::string("{\"URL\":\"") + kFeed + "\\n" + kPage + "\\n" +
                                 kAudio + "\\n" + kVideo + "\"}";
                H()->validate(&host.io, st.c_str(), buf, sizeof buf);
            }
            std::string st = settings_text(true);
            for (const char *folder : {kFeed, kVideo})
                if (listed) H()->list(&host.io, st.c_str(), folder, buf, sizeof buf);
        };
    }
    void TearDown() override {
        ovpod_cache_clear();
        ovpod_cache_budget_for_tests(0);
    }
};

} // namespace

// The feed model leaves out a text whose copy fails (and a date or duration
// whose text could not be copied reads as absent). True when got is ref
// with such fields left out: texts "", numbers -1, and an item whose guid
// was dropped may carry the fallback id of its address instead.
bool fields_left_out_only(const std::string &got, const std::string &ref) {
    jdoc *g = nullptr, *r = nullptr;
    bool ok = jdoc_parse(got.data(), got.size(), &g) == JSON_OK &&
              jdoc_parse(ref.data(), ref.size(), &r) == JSON_OK;
    auto same_or = [](const jval *a, const jval *b, const char *k) {
        const jval *x = jv_get(a, k), *y = jv_get(b, k);
        if (jv_is_string(x)) return !strcmp(jv_str(x), jv_str(y)) || !*jv_str(x);
        return true; // numbers and booleans: see below
    };
    // A member that may be absent: when got has it, ref has it too, and a
    // text is the same.
    auto extras_left_out = [](const jval *a, const jval *b, size_t fixed) {
        for (size_t i = fixed; i < jv_count(a); i++) {
            const jval *y = jv_get(b, jv_key(a, i));
            if (!y) return false;
            const jval *x = jv_member(a, i);
            if (jv_is_string(x) && strcmp(jv_str(x), jv_str(y)) != 0) return false;
        }
        return true;
    };
    if (ok) {
        const jval *gr = jdoc_root(g), *rr = jdoc_root(r);
        ok = extras_left_out(gr, rr, 4);
        ok = ok && same_or(gr, rr, "title") && same_or(gr, rr, "image") &&
             !strcmp(jv_str(jv_get(gr, "format")), jv_str(jv_get(rr, "format")));
        const jval *gi = jv_get(gr, "items"), *ri = jv_get(rr, "items");
        ok = ok && jv_count(gi) == jv_count(ri);
        for (size_t i = 0; ok && i < jv_count(gi); i++) {
            const jval *a = jv_at(gi, i), *b = jv_at(ri, i);
            for (const char *k : {"title", "url", "enclosure_type"})
                ok = ok && same_or(a, b, k);
            ok = ok && extras_left_out(a, b, 8);
            std::string id = jv_str(jv_get(a, "id")), rid = jv_str(jv_get(b, "id"));
            ok = ok && (id == rid || id.empty() || id.rfind("enc:", 0) == 0);
        }
    }
    jdoc_free(g);
    jdoc_free(r);
    return ok;
}

// The same feed declared as Latin-1, with a byte that needs converting.
std::string latin1_feed_xml() {
    std::string x = feed_xml();
    x.replace(0, strlen("<?xml version=\"1.0\"?>"),
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>");
    return x.replace(x.find("Talk"), 4, "T\xE0lk");
}

// Enough items that the item array grows twice on the way.
std::string long_feed_xml() {
    std::string x = "<rss version=\"2.0\"><channel><title>Long</title>";
    for (int i = 0; i < 130; i++)
        x += "<item><title>E" + std::to_string(i) +
             "</title><enclosure url=\"https://pod.example/" + std::to_string(i) +
             ".mp3\" type=\"audio/mpeg\"/></item>";
    return x + "</channel></rss>";
}

enum class parse_case { utf8, latin1, long_feed };

class AllocFailParse : public ::testing::TestWithParam<parse_case> {};

TEST_P(AllocFailParse, ParseFeed) {
    // What each allocation failure may cost the export: the whole answer
    // ("out of memory"), or text fields of the feed model left out.
    const parse_case pc = GetParam();
    std::string xml = pc == parse_case::latin1      ? latin1_feed_xml()
                      : pc == parse_case::long_feed ? long_feed_xml()
                                                    : feed_xml();
    auto parse = [&](long n, std::string *out, std::string *err) {
        char *o = nullptr;
        char e[160];
        ov_alloc_fail_at(n);
        int rc = ovpod_parse_feed(xml.data(), static_cast<int64_t>(xml.size()), &o, e, sizeof e);
        long made = ov_alloc_count();
        ov_alloc_fail_at(0);
        *out = o ? o : "";
        *err = e;
        free(o);
        EXPECT_TRUE(rc == 0 || o == nullptr);
        return std::make_pair(rc, made);
    };
    std::string ref, err;
    ASSERT_EQ(parse(0, &ref, &err).first, 0) << err;
    long n = 1;
    for (;; n++) {
        std::string out;
        auto [rc, made] = parse(n, &out, &err);
        if (made < n) {
            EXPECT_EQ(out, ref);
            break;
        }
        if (rc == 0) {
            EXPECT_TRUE(out == ref || fields_left_out_only(out, ref)) << "n=" << n << ": " << out;
        } else {
            EXPECT_EQ(err, "out of memory") << "n=" << n;
        }
        std::string again;
        EXPECT_EQ(parse(0, &again, &err).first, 0);
        EXPECT_EQ(again, ref);
        if (HasFailure()) break;
    }
    report(pc == parse_case::latin1      ? "parse_feed_latin1"
           : pc == parse_case::long_feed ? "parse_feed_long"
                                         : "parse_feed",
           n - 1);
    EXPECT_GT(n, 5);
}

INSTANTIATE_TEST_SUITE_P(Toolbox, AllocFailParse,
                         ::testing::Values(parse_case::utf8, parse_case::latin1,
                                           parse_case::long_feed),
                         [](const ::testing::TestParamInfo<parse_case> &i) {
                             return i.param == parse_case::latin1      ? "Latin1"
                                    : i.param == parse_case::long_feed ? "LongFeed"
                                                                       : "Utf8";
                         });

TEST(AllocFailToolbox, DiscoverFeeds) {
    std::string html = page_html();
    auto disc = [&](long n, std::string *out, std::string *err) {
        char *o = nullptr;
        char e[160];
        ov_alloc_fail_at(n);
        int rc = ovpod_discover_feeds(html.data(), static_cast<int64_t>(html.size()), kPage, &o, e,
                                      sizeof e);
        long made = ov_alloc_count();
        ov_alloc_fail_at(0);
        *out = o ? o : "";
        *err = e;
        free(o);
        return std::make_pair(rc, made);
    };
    std::string ref, err;
    ASSERT_EQ(disc(0, &ref, &err).first, 0) << err;
    ASSERT_EQ(ref, "[{\"url\":\"https://blog.example/audio.xml\",\"title\":\"Audio & co\"},"
                   "{\"url\":\"https://cdn.example/v/video.atom\",\"title\":\"\"}]");
    // When the list of addresses seen cannot grow, a later duplicate passes.
    std::string with_dup = ref.substr(0, ref.size() - 1) +
                           ",{\"url\":\"https://blog.example/audio.xml\",\"title\":\"again\"}]";
    long n = 1;
    for (;; n++) {
        std::string out;
        auto [rc, made] = disc(n, &out, &err);
        if (made < n) {
            EXPECT_EQ(out, ref);
            break;
        }
        if (rc == 0)
            EXPECT_TRUE(out == ref || out == with_dup) << "n=" << n << ": " << out;
        else
            EXPECT_EQ(err, "out of memory") << "n=" << n;
        std::string again;
        EXPECT_EQ(disc(0, &again, &err).first, 0);
        EXPECT_EQ(again, ref);
        if (HasFailure()) break;
    }
    report("discover_feeds", n - 1);
    EXPECT_GT(n, 3);
}

TEST_P(AllocFail, Validate) {
    for (bool with_id : {true, false}) {
        std::string st = settings_text(with_id);
        long n = fail_each(
            fresh(),
            [&](char *out, int cap) { return H()->validate(&host.io, st.c_str(), out, cap); },
            Partial::none, with_id ? same : without_uuid);
        EXPECT_GT(n, 10);
        report(std::string("validate ") + (with_id ? "with ID, " : "new ID, ") + GetParam().name,
               n);
    }
}

TEST_P(AllocFail, RootListing) {
    std::string st = settings_text(true);
    long n = fail_each(
        fresh(), [&](char *out, int cap) { return H()->list(&host.io, st.c_str(), "", out, cap); },
        Partial::names, same);
    EXPECT_GT(n, 10);
    report(std::string("root listing, ") + GetParam().name, n);
}

TEST_P(AllocFail, FolderListing) {
    std::string st = settings_text(true);
    // A configured feed, and a feed that is only discovered in the page.
    for (const char *folder : {kFeed, kVideo}) {
        long n = fail_each(
            fresh(),
            [&](char *out, int cap) { return H()->list(&host.io, st.c_str(), folder, out, cap); },
            Partial::entries, same);
        EXPECT_GT(n, 10);
        report(std::string("folder listing ") + folder + ", " + GetParam().name, n);
    }
}

TEST_P(AllocFail, StreamUrlLookup) {
    std::string st = settings_text(true);
    for (const char *entry : {"{\"id\":\"a b/c\",\"path\":\"https://pod.example/feed.xml\"}",
                              "{\"id\":\"urn:v1\",\"path\":\"https://cdn.example/v/video.atom\"}",
                              "{\"stream_url\":\"https://cdn.example/3.mp3\"}"}) {
        long n = fail_each(
            fresh(),
            [&](char *out, int cap) {
                return H()->stream_url(&host.io, st.c_str(), entry, out, cap);
            },
            Partial::none, same);
        EXPECT_GT(n, 2);
        report(std::string("stream URL ") + entry + ", " + GetParam().name, n);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cache, AllocFail,
    // warm: the parsed feeds are shared from the cache;
    // listed: so are the folder listings; evicting: a
    // budget under which bodies and feeds evict each
    // other; tiny: one where the feeds cannot stay at
    // all (the page can).
    ::testing::Values(CacheMode{"cold", false, 0, false}, CacheMode{"warm", true, 0, false},
                      CacheMode{"listed", true, 0, true}, CacheMode{"evicting", true, 1800, false},
                      CacheMode{"tiny", true, 600, false}),
    [](const ::testing::TestParamInfo<CacheMode> &i) { return std::string(i.param.name); });
