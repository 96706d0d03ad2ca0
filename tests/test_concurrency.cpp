// Many threads at once: the toolbox functions keep no shared state, and the
// operations share only the cache, the statistics and the fake transport,
// each thread reading its own answers from its own result channel. Meant to
// run under ThreadSanitizer as well (scripts/test-extra.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

constexpr int kThreads = 12;

// The same k gives the same bytes. Items whose index is a multiple of 3 carry no guid, so
// feed_doc(4) has g1 and g2 but neither g0 nor g3.
std::string feed_doc(int k) {
    std::string items;
    for (int i = 0; i < k; i++) {
        std::string n = std::to_string(i);
        // The day is a 0 followed by 1 + i % 9, so it stays within 01 to 09 however many items
        // there are.
        items += "<item><title>Ep " + n + " &amp; <![CDATA[<more>]]></title>" +
                 (i % 3 ? "<guid>g" + n + "</guid>" : "") + "<enclosure url=\"https://c.example/" +
                 std::to_string(k) + "/" + n + ".mp3\" length=\"" + std::to_string(100 + i) +
                 "\" type=\"audio/mpeg\"/><pubDate>Mon, 0" + std::to_string(1 + i % 9) +
                 " Jan 2006 15:04:05 GMT</pubDate><itunes:duration>" + std::to_string(i) +
                 ":30</itunes:duration></item>";
    }
    // For k = 3, 7, 11 and so on the items are dropped and a one-entry Atom feed is returned. Of
    // the sizes 0, 3, 6 up to 45 used by the parse test, 3, 15, 27 and 39 come this way, so both
    // formats are parsed side by side.
    if (k % 4 == 3)
        return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom " + std::to_string(k) +
               "</title><entry><id>urn:" + std::to_string(k) +
               "</id><link href=\"https://c.example/a.mp4\"/><updated>2006-01-02T15:04:05Z" +
               "</updated></entry></feed>";
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Show " + std::to_string(k) +
           "</title>" + items + "</channel></rss>";
}

std::string page_doc(int k) {
    std::string s = "<html><head><base href=\"https://b" + std::to_string(k) + ".example/d/\">";
    for (int i = 0; i <= k % 5; i++)
        s += "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"F" + std::to_string(i) +
             "\" href=\"f" + std::to_string(i) + ".xml\">";
    return s + "</head><body><!-- <link rel=\"alternate\"> --></body></html>";
}

std::string parse(const std::string &xml) {
    char *out = nullptr;
    char err[160];
    int rc = ovpod_parse_feed(xml.data(), static_cast<int64_t>(xml.size()), &out, err, sizeof err);
    std::string r = rc == 0 ? std::string(out) : "error: " + std::string(err);
    // out starts as null and freeing null does nothing, so this serves the failure path too; r
    // already holds its own copy.
    free(out);
    return r;
}

std::string discover(const std::string &html, const char *page) {
    char *out = nullptr;
    char err[160];
    int rc = ovpod_discover_feeds(html.data(), static_cast<int64_t>(html.size()), page, &out, err,
                                  sizeof err);
    std::string r = rc == 0 ? std::string(out) : "error: " + std::string(err);
    free(out);
    return r;
}

// Runs body(t) on kThreads threads at once and returns the number of wrong
// answers they saw.
int on_threads(const std::function<int(int)> &body) {
    std::atomic<int> wrong{0};
    // Holds the early threads back until the last one is started; otherwise the first could be
    // done before the others exist, and little would overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which stays valid because the joins come before the return.
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            wrong += body(t);
        });
    go = true;
    for (auto &th : ts)
        th.join();
    return wrong.load();
}

} // namespace

// The expected texts come from this one thread before the others start, so the test shows that
// running in parallel changes nothing, not that the parse itself is right.
TEST(Concurrency, ParseFeedOnManyThreads) {
    std::vector<std::string> docs, want;
    for (int k = 0; k < 16; k++) {
        docs.push_back(feed_doc(k * 3));
        want.push_back(parse(docs.back()));
    }
    docs.push_back("<rss><channel><title>broken</channel></rss>");
    want.push_back(parse(docs.back()));
    ASSERT_EQ(want.back().rfind("error: ", 0), 0u);
    int wrong = on_threads([&](int t) {
        int bad = 0;
        for (int round = 0; round < 20; round++)
            for (size_t i = 0; i < docs.size(); i++) {
                // Each thread starts at a different document: with 17 of them, thread 5 begins at
                // docs[5] and wraps to docs[0] after docs[16]. Different inputs are thus in work
                // at once, which would expose a buffer shared between calls.
                size_t k = (i + static_cast<size_t>(t)) % docs.size();
                bad += parse(docs[k]) != want[k];
            }
        return bad;
    });
    EXPECT_EQ(wrong, 0);
}

TEST(Concurrency, DiscoverFeedsOnManyThreads) {
    std::vector<std::string> pages, want;
    for (int k = 0; k < 10; k++) {
        pages.push_back(page_doc(k));
        want.push_back(discover(pages.back(), "https://site.example/x/index.html"));
        ASSERT_EQ(want.back().rfind("[{\"url\":\"https://b", 0), 0u) << want.back();
    }
    int wrong = on_threads([&](int t) {
        int bad = 0;
        for (int round = 0; round < 40; round++)
            for (size_t i = 0; i < pages.size(); i++) {
                size_t k = (i + static_cast<size_t>(t)) % pages.size();
                bad += discover(pages[k], "https://site.example/x/index.html") != want[k];
                bad += ovpod_parse_duration("1:02:03") != 3723;
                bad += ovpod_parse_date("Mon, 02 Jan 2006 15:04:05 GMT") != 1136214245000LL;
            }
        return bad;
    });
    EXPECT_EQ(wrong, 0);
}

namespace {

// One thread's view of an operation's answer.
struct Answer {
    int rc;
    std::string out;
    bool operator==(const Answer &o) const { return rc == o.rc && out == o.out; }
};

// A thread-safe host transport over a fixed table, for the handler record.
struct HostIO {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> routes;
    // The record carries this object's own address as the context that get casts back, so the
    // object must stay in place while io is in use; the mutex member already rules out copying it.
    telvane_io io{this, &HostIO::get, nullptr, &HostIO::release};
    static int get(void *c, const char *url, char **body, long *code, char **err) {
        auto *h = static_cast<HostIO *>(c);
        std::lock_guard<std::mutex> g(h->m);
        for (auto &r : h->routes)
            if (r.first == url) {
                *body = strdup(r.second.c_str());
                *code = 200;
                return 0;
            }
        *err = strdup("unreachable");
        return -1;
    }
    static void release(void *, void *p) { free(p); }
};

const char *kFeeds[] = {"https://a.example/feed.xml", "https://b.example/feed.xml",
                        "https://c.example/feed.rss"};
const char *kPage = "https://site.example/x/index.html";

struct Scenario {
    std::string settings;
    std::string folder;
    std::string entry;
    bool host; // through the handler record with HostIO, else the wrappers
};

// The five calls of one round, each checked against the channel: a success
// is also the thread's kept result and leaves the last-error text empty; a
// failure leaves the previous kept result alone.
std::vector<Answer> round_of(const Scenario &s, HostIO &h, int *channel_faults) {
    std::vector<Answer> r;
    // New and zero-filled for each round: out is recorded after failures too, and text left from
    // an earlier round could make equal answers look different.
    std::vector<char> buf(1 << 16);
    char *out = buf.data();
    int cap = static_cast<int>(buf.size());
    const ovrch_handler *H = ovrch_get();
    // Must run straight after the call it judges and on the same thread, because it reads the
    // result and error text which that call left behind.
    auto note = [&](int rc) {
        r.push_back({rc, out});
        if (rc == OVRCH_OK)
            *channel_faults += strcmp(ovpod_result_json(), out) != 0 || *ovpod_last_error();
        else
            *channel_faults += strcmp(ovpod_last_error(), "") == 0;
    };
    const char *st = s.settings.c_str();
    note(s.host ? H->validate(&h.io, st, out, cap) : ovpod_validate(st, out, cap));
    note(s.host ? H->list(&h.io, st, "", out, cap) : ovpod_list(st, "", out, cap));
    // Copied before the failing call, so that the later comparison is with the old text and not
    // with the same storage read twice.
    std::string kept = ovpod_result_json();
    note(s.host ? H->list(&h.io, st, "https://nope.example/", out, cap)
                : ovpod_list(st, "https://nope.example/", out, cap));
    *channel_faults += kept != ovpod_result_json();
    note(s.host ? H->list(&h.io, st, s.folder.c_str(), out, cap)
                : ovpod_list(st, s.folder.c_str(), out, cap));
    note(s.host ? H->stream_url(&h.io, st, s.entry.c_str(), out, cap)
                : ovpod_stream_url(st, s.entry.c_str(), out, cap));
    return r;
}

} // namespace

TEST(Concurrency, OperationsShareCacheAndFakeTransport) {
    HostIO host;
    ovpod_fake_reset();
    ovpod_use_fake();
    ovpod_cache_clear();
    std::vector<std::pair<std::string, std::string>> routes;
    for (int i = 0; i < 3; i++)
        routes.emplace_back(kFeeds[i], feed_doc(4 + i * 5));
    routes.emplace_back(kPage, page_doc(2));
    for (int i = 0; i < 3; i++)
        routes.emplace_back("https://b2.example/d/f" + std::to_string(i) + ".xml", feed_doc(5 + i));
    for (auto &r : routes)
        ASSERT_EQ(ovpod_fake_set(r.first.c_str(), 200, r.second.c_str()), 0);
    host.routes = routes;

    std::vector<Scenario> sc;
    for (int t = 0; t < kThreads; t++) {
        std::string feed = kFeeds[t % 3];
        // The doubled backslash puts a JSON newline escape into the settings text, so odd threads
        // configure two addresses in one URL value, the feed and the page.
        std::string urls = feed + (t % 2 ? std::string("\\n") + kPage : "");
        // For t = 1, 5 and 9 the folder is a feed the settings do not name; it is linked from
        // kPage, which these threads, being odd, do configure.
        std::string folder = t % 4 == 1 ? "https://b2.example/d/f1.xml" : feed;
        // g1 and g2 exist in each feed used here, as the smallest has four items. Thread 5, for
        // example, asks for g1 in f1.xml through the handler record.
        std::string id = folder == feed ? "g" + std::to_string(1 + t % 2) : "g1";
        sc.push_back({"{\"URL\":\"" + urls + "\",\"ID\":\"t" + std::to_string(t) + "\"}", folder,
                      "{\"id\":\"" + id + "\",\"path\":\"" + folder + "\"}", t % 3 == 2});
    }
    std::vector<std::vector<Answer>> want;
    int faults = 0;
    for (const Scenario &s : sc)
        want.push_back(round_of(s, host, &faults));
    ASSERT_EQ(faults, 0);
    // The indices follow the calls in round_of: 0 validate, 2 the unknown address, 3 the folder, 4
    // the stream address. Without these checks a setup in which everything fails would still
    // compare equal later.
    for (const auto &w : want) {
        ASSERT_EQ(w[0].rc, 0) << w[0].out;
        ASSERT_EQ(w[3].rc, 0) << w[3].out;
        ASSERT_EQ(w[4].rc, 0) << w[4].out;
        ASSERT_EQ(w[2].rc, OVRCH_E_NOTFOUND);
    }

    std::atomic<bool> stop{false};
    // Meanwhile: the cache is cleared and re-aged, the routes are set again
    // with the same answers, and the statistics are read.
    std::thread meddler([&] {
        int i = 0;
        while (!stop.load()) {
            if (i % 3 == 0) ovpod_cache_clear();
            ovpod_cache_set_max_age(i % 2 ? 0 : 21600);
            auto &r = routes[static_cast<size_t>(i) % routes.size()];
            ovpod_fake_set(r.first.c_str(), 200, r.second.c_str());
            jdoc *d = nullptr;
            const char *stats = ovpod_stats_json();
            if (jdoc_parse(stats, strlen(stats), &d) == JSON_OK) jdoc_free(d);
            (void)ovpod_fake_calls(nullptr);
            i++;
            std::this_thread::yield();
        }
    });
    int channel_faults_total = 0;
    std::mutex fm;
    int wrong = on_threads([&](int t) {
        int bad = 0, cf = 0;
        for (int round = 0; round < 15; round++) {
            auto got = round_of(sc[static_cast<size_t>(t)], host, &cf);
            bad += !(got == want[static_cast<size_t>(t)]);
        }
        // Each thread counts in its own cf without a lock; just the final sum is shared and needs
        // one.
        std::lock_guard<std::mutex> g(fm);
        channel_faults_total += cf;
        return bad;
    });
    // The meddler must have ended before the reset below, or it could set a route again
    // afterwards. It also uses locals of this test by reference.
    stop = true;
    meddler.join();
    ovpod_cache_set_max_age(21600);
    ovpod_cache_clear();
    ovpod_fake_reset();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(channel_faults_total, 0);
}

// A body that changes between operations while others list it, under a
// budget small enough that entries come and go: every answer is the one of
// the old body or of the new one (never a feed parsed from a body the cache
// no longer holds for that address), in each listing as a whole.
TEST(Concurrency, ChangingBodiesNeverServeAnOlderParse) {
    ovpod_fake_reset();
    ovpod_use_fake();
    ovpod_cache_clear();
    const std::string url = "https://flip.example/feed.xml", other = "https://other.example/f.xml";
    const std::string bodies[2] = {feed_doc(4), feed_doc(9)};
    const std::string st = "{\"URL\":\"" + url + "\\n" + other + "\"}";
    std::string want[2];
    char out[1 << 16];
    ASSERT_EQ(ovpod_fake_set(other.c_str(), 200, feed_doc(6).c_str()), 0);
    for (int v = 0; v < 2; v++) {
        // Drops what was loaded for the previous body, which could otherwise be served again for
        // the same address.
        ovpod_cache_clear();
        ASSERT_EQ(ovpod_fake_set(url.c_str(), 200, bodies[v].c_str()), 0);
        ASSERT_EQ(ovpod_list(st.c_str(), url.c_str(), out, sizeof out), 0) << out;
        want[v] = out;
    }
    ASSERT_NE(want[0], want[1]);

    std::atomic<bool> stop{false};
    // Starts at 1 because the loop above set bodies[1] last.
    std::atomic<int> version{1};
    std::thread flipper([&] {
        int i = 0;
        while (!stop.load()) {
            int v = i % 2;
            ovpod_fake_set(url.c_str(), 200, bodies[v].c_str());
            version = v;
            ovpod_cache_set_max_age(i % 3 ? 0 : 21600);
            if (i % 5 == 0) ovpod_cache_clear();
            // The periods 2, 3, 5 and 7 share no factor, so the combinations of body, age limit,
            // clearing and budget repeat only after 210 steps.
            ovpod_cache_budget_for_tests(i % 7 ? 0 : 4096);
            i++;
            std::this_thread::yield();
        }
    });
    int wrong = on_threads([&](int) {
        int bad = 0;
        char o[1 << 16];
        for (int round = 0; round < 200; round++) {
            int rc = ovpod_list(st.c_str(), url.c_str(), o, sizeof o);
            // Comparing the whole text with both versions also catches a mixture of the two. An
            // error counts as wrong as well, since one of the bodies is set at any moment.
            bad += rc != 0 || (want[0] != o && want[1] != o);
        }
        return bad;
    });
    // The flipper is joined before version is read below, so version then names the body that was
    // really set last.
    stop = true;
    flipper.join();
    ovpod_cache_budget_for_tests(0);
    ovpod_cache_set_max_age(21600);
    // Once the changes stop, the next load serves the body set last.
    ovpod_cache_set_max_age(0);
    ASSERT_EQ(ovpod_list(st.c_str(), url.c_str(), out, sizeof out), 0);
    EXPECT_EQ(out, want[version.load()]);
    ovpod_cache_set_max_age(21600);
    ovpod_cache_clear();
    ovpod_fake_reset();
    EXPECT_EQ(wrong, 0);
}
