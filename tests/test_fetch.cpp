// The fetch cache in front of a scripted host transport, and the statistics.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovpod_internal.h"

namespace {

// A host transport answering from a script, checking what the library
// passes in and that everything it hands out is released via free_buf.
struct answer {
    int rc = 0;
    long code = 200;
    const char *body = nullptr;
    const char *err = nullptr;
};

struct host {
    std::mutex mu;
    std::map<std::string, answer> script;
    std::map<std::string, int> calls;
    std::set<void *> live; // handed out, not yet released
    int bad_presets = 0;
    std::function<void()> during_call;

    static char *dup(const char *s) {
        if (!s) return nullptr;
        char *p = static_cast<char *>(malloc(strlen(s) + 1));
        strcpy(p, s);
        return p;
    }

    static int get(void *ctx, const char *url, char **body, long *code, char **err) {
        host *h = static_cast<host *>(ctx);
        std::function<void()> during;
        {
            std::lock_guard<std::mutex> g(h->mu);
            if (*body || *code || *err) h->bad_presets++;
            h->calls[url]++;
            during = h->during_call;
        }
        if (during) during();
        std::lock_guard<std::mutex> g(h->mu);
        auto it = h->script.find(url);
        answer a = it == h->script.end() ? answer{-1, 0, nullptr, "no script"} : it->second;
        *body = dup(a.body);
        *code = a.code;
        *err = dup(a.err);
        if (*body) h->live.insert(*body);
        if (*err) h->live.insert(*err);
        return a.rc;
    }

    static void release(void *ctx, void *p) {
        host *h = static_cast<host *>(ctx);
        std::lock_guard<std::mutex> g(h->mu);
        EXPECT_EQ(h->live.erase(p), 1u) << "released twice or not ours";
        free(p);
    }

    telvane_io io() { return {this, get, nullptr, release}; }
    void set(const std::string &url, answer a) {
        std::lock_guard<std::mutex> g(mu);
        script[url] = a;
    }
    int n(const std::string &url) {
        std::lock_guard<std::mutex> g(mu);
        return calls[url];
    }
};

using counters = std::array<unsigned long, 10>;

counters snap() {
    ovpod_stats *s = ovpod_stats_get();
    return {s->http_gets.load(),     s->http_304.load(),       s->http_err.load(),
            s->cache_hits.load(),    s->cache_misses.load(),   s->cache_entries.load(),
            s->feeds_parsed.load(),  s->feeds_rejected.load(), s->items_kept.load(),
            s->items_fallback.load()};
}

// Change of the counters since `before`: gets, 304, err, hits, misses.
struct delta {
    unsigned long gets, n304, err, hits, misses;
    bool operator==(const delta &) const = default;
};

std::ostream &operator<<(std::ostream &o, const delta &d) {
    return o << "{gets " << d.gets << ", 304 " << d.n304 << ", err " << d.err << ", hits " << d.hits
             << ", misses " << d.misses << "}";
}

delta since(const counters &b) {
    counters a = snap();
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3], a[4] - b[4]};
}

struct got {
    int rc;
    std::string body;
    bool body_null;
    long code;
    std::string msg;
};

got get(const telvane_io *io, const char *url) {
    char *body = reinterpret_cast<char *>(1);
    long code = -7;
    char msg[300];
    strcpy(msg, "untouched");
    got g;
    g.rc = ovpod_get(io, url, &body, &code, msg, sizeof msg);
    g.body_null = body == nullptr;
    g.body = body ? body : "";
    g.code = code;
    g.msg = msg;
    ovpod_body_release(body);
    if (g.rc != OVRCH_OK) {
        EXPECT_TRUE(g.body_null);
        EXPECT_EQ(code, 0);
    } else {
        EXPECT_EQ(g.msg, "");
    }
    return g;
}

class Fetch : public ::testing::Test {
  protected:
    void SetUp() override {
        ovpod_cache_clear();
        ovpod_cache_set_max_age(21600);
        io = h.io();
    }
    void TearDown() override {
        ovpod_cache_clear();
        ovpod_cache_set_max_age(21600);
        EXPECT_TRUE(h.live.empty()) << "transport texts not released";
        EXPECT_EQ(h.bad_presets, 0);
    }
    host h;
    telvane_io io;
};

TEST(Stats, FreshLibraryReportsZeros) {
    // Re-executed in a process of its own, so earlier tests cannot count.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const char *want = "{\"http\":{\"gets\":0,\"304\":0,\"errors\":0},\"cache\":{"
                               "\"entries\":0,\"hits\":0,\"misses\":0},\"feeds\":{\"parsed\":0,"
                               "\"rejected\":0},\"items\":{\"kept\":0,\"guid_fallback\":0}}";
            const char *got = ovpod_stats_json();
            fprintf(stderr, "%s", got);
            _exit(strcmp(got, want) == 0 && ovpod_cache_max_age() == 21600 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Fetch, SecondGetWithinTheLimitIsAHit) {
    h.set("http://a.example/feed", {0, 203, "<rss/>", nullptr});
    counters b = snap();
    got g1 = get(&io, "http://a.example/feed");
    got g2 = get(&io, "http://a.example/feed");
    EXPECT_EQ(g1.rc, 0);
    EXPECT_EQ(g1.body, "<rss/>");
    EXPECT_EQ(g1.code, 203); // any 2xx is handed out as received
    EXPECT_EQ(g2.rc, 0);
    EXPECT_EQ(g2.body, "<rss/>");
    EXPECT_EQ(g2.code, 203);
    EXPECT_EQ(h.n("http://a.example/feed"), 1);
    EXPECT_EQ(since(b), (delta{1, 0, 0, 1, 1}));
    EXPECT_EQ(ovpod_cache_entry_count(), 1);

    // Exact bytes: a different case is a different entry.
    h.set("http://a.example/Feed", {0, 200, "other", nullptr});
    EXPECT_EQ(get(&io, "http://a.example/Feed").body, "other");
    EXPECT_EQ(ovpod_cache_entry_count(), 2);
}

TEST_F(Fetch, MaxAgeZeroAlwaysFetchesButStillServes304) {
    ovpod_cache_set_max_age(0);
    const char *u = "http://a.example/x";
    h.set(u, {0, 200, "v1", nullptr});
    get(&io, u);
    h.set(u, {0, 200, "v2", nullptr});
    EXPECT_EQ(get(&io, u).body, "v2");
    EXPECT_EQ(h.n(u), 2);

    h.set(u, {0, 304, nullptr, nullptr});
    counters b = snap();
    got g = get(&io, u);
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.body, "v2");
    EXPECT_EQ(g.code, 200);
    EXPECT_EQ(since(b), (delta{0, 1, 0, 0, 1}));
}

TEST_F(Fetch, StaleEntryIsRefetchedAndStillServes304) {
    ovpod_cache_set_max_age(1);
    const char *u = "https://a.example/slow";
    h.set(u, {0, 200, "old", nullptr});
    get(&io, u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // A 304 with a body and an error text: both are released, the stored
    // body is served.
    h.set(u, {0, 304, "ignored", "note"});
    got g = get(&io, u);
    EXPECT_EQ(h.n(u), 2);
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.body, "old");
    EXPECT_EQ(g.code, 200);
}

TEST_F(Fetch, NotModifiedWithoutStoredBody) {
    h.set("http://a.example/never", {0, 304, nullptr, nullptr});
    counters b = snap();
    got g = get(&io, "http://a.example/never");
    EXPECT_EQ(g.rc, OVRCH_E_PROTOCOL);
    EXPECT_EQ(g.msg, "304 without a cached body");
    EXPECT_EQ(since(b), (delta{0, 0, 1, 0, 1}));
    EXPECT_EQ(ovpod_cache_entry_count(), 0);
}

TEST_F(Fetch, StatusMapping) {
    struct {
        long code;
        int rc;
    } table[] = {{401, OVRCH_E_AUTH},     {403, OVRCH_E_AUTH},     {404, OVRCH_E_NOTFOUND},
                 {410, OVRCH_E_NOTFOUND}, {429, OVRCH_E_RATE},     {500, OVRCH_E_NETWORK},
                 {503, OVRCH_E_NETWORK},  {599, OVRCH_E_NETWORK},  {302, OVRCH_E_PROTOCOL},
                 {400, OVRCH_E_PROTOCOL}, {0, OVRCH_E_PROTOCOL},   {100, OVRCH_E_PROTOCOL},
                 {199, OVRCH_E_PROTOCOL}, {300, OVRCH_E_PROTOCOL}, {-1, OVRCH_E_PROTOCOL}};
    // Credentials and query never reach the message.
    const char *u = "https://user:secret@h.example:8443/feed.xml?token=abc#x";
    for (auto &t : table) {
        SCOPED_TRACE(t.code);
        h.set(u, {0, t.code, "error page", nullptr});
        counters b = snap();
        got g = get(&io, u);
        EXPECT_EQ(g.rc, t.rc);
        EXPECT_EQ(g.msg, "HTTP " + std::to_string(t.code) +
                             " from https://h.example:8443/feed.xml?<redacted>");
        EXPECT_EQ(since(b), (delta{1, 0, 0, 0, 1}));
    }
    EXPECT_EQ(ovpod_cache_entry_count(), 0);
}

TEST_F(Fetch, RefusedAnswerKeepsTheOlderBody) {
    ovpod_cache_set_max_age(0);
    const char *u = "http://a.example/f";
    h.set(u, {0, 200, "good", nullptr});
    get(&io, u);
    h.set(u, {0, 500, "oops", nullptr});
    EXPECT_EQ(get(&io, u).rc, OVRCH_E_NETWORK);
    h.set(u, {0, 304, nullptr, nullptr});
    EXPECT_EQ(get(&io, u).body, "good");
}

TEST_F(Fetch, TransportFailure) {
    const char *u = "http://u:p@a.example/f?q=1";
    h.set(u, {-1, 0, nullptr, "connection refused"});
    counters b = snap();
    got g = get(&io, u);
    EXPECT_EQ(g.rc, OVRCH_E_NETWORK);
    EXPECT_EQ(g.msg, "transport failure for http://a.example/f?<redacted>: connection refused");
    EXPECT_EQ(since(b), (delta{1, 0, 1, 0, 1}));

    h.set(u, {7, 200, nullptr, nullptr}); // any non-zero result fails
    g = get(&io, u);
    EXPECT_EQ(g.rc, OVRCH_E_NETWORK);
    EXPECT_EQ(g.msg, "transport failure for http://a.example/f?<redacted>: (no message)");
    EXPECT_EQ(ovpod_cache_entry_count(), 0);
}

TEST_F(Fetch, SuccessWithoutBodyServesTheStoredOne) {
    ovpod_cache_set_max_age(0);
    const char *u = "http://a.example/nobody";
    h.set(u, {0, 200, nullptr, "warning text"});
    counters b = snap();
    got g = get(&io, u);
    EXPECT_EQ(g.rc, OVRCH_E_PROTOCOL);
    EXPECT_EQ(g.msg, "cache write failure");
    EXPECT_EQ(since(b), (delta{1, 0, 1, 0, 1}));
    EXPECT_EQ(ovpod_cache_entry_count(), 0);

    h.set(u, {0, 200, "", nullptr}); // an empty body is a body
    EXPECT_EQ(get(&io, u).rc, OVRCH_OK);
    h.set(u, {0, 204, nullptr, nullptr});
    g = get(&io, u);
    EXPECT_EQ(g.rc, OVRCH_OK);
    EXPECT_EQ(g.body, "");
    EXPECT_FALSE(g.body_null);
    EXPECT_EQ(g.code, 204);
}

TEST_F(Fetch, SlotsEvictTheLeastRecentlyUsed) {
    auto url = [](int i) { return "http://h.example/" + std::to_string(i); };
    for (int i = 0; i < 257; i++)
        h.set(url(i), {0, 200, "b", nullptr});
    for (int i = 0; i < 256; i++)
        get(&io, url(i).c_str());
    EXPECT_EQ(ovpod_cache_entry_count(), 256);
    counters b = snap();
    get(&io, url(0).c_str()); // a hit makes it the most recently used
    EXPECT_EQ(since(b), (delta{0, 0, 0, 1, 0}));

    get(&io, url(256).c_str()); // evicts 1, the least recently used
    EXPECT_EQ(ovpod_cache_entry_count(), 256);
    get(&io, url(0).c_str());
    EXPECT_EQ(h.n(url(0)), 1);
    get(&io, url(1).c_str());
    EXPECT_EQ(h.n(url(1)), 2);
    get(&io, url(3).c_str());
    EXPECT_EQ(h.n(url(3)), 1);
}

// Bodies of 30 MiB: four fit the 128 MiB budget, a fifth evicts the least
// recently used; a body larger than the whole budget is served unstored and
// evicts nothing.
TEST_F(Fetch, ByteBudgetEvictsTheLeastRecentlyUsed) {
    ASSERT_EQ(kCacheBudget, size_t{128} << 20);
    std::vector<std::string> bodies;
    for (char c : std::string("ABCDE"))
        bodies.push_back(std::string(30u << 20, c));
    std::string huge(kCacheBudget + 1, 'H');
    auto url = [](int i) { return "http://big.example/" + std::to_string(i); };
    for (int i = 0; i < 5; i++)
        h.set(url(i), {0, 200, bodies[static_cast<size_t>(i)].c_str(), nullptr});
    h.set(url(9), {0, 200, huge.c_str(), nullptr});

    for (int i = 0; i < 4; i++)
        EXPECT_EQ(get(&io, url(i).c_str()).body.size(), 30u << 20);
    EXPECT_EQ(ovpod_cache_entry_count(), 4);
    get(&io, url(0).c_str()); // 0 is now younger than 1
    EXPECT_EQ(h.n(url(0)), 1);

    got g = get(&io, url(4).c_str());
    EXPECT_EQ(g.rc, OVRCH_OK);
    EXPECT_EQ(g.body, bodies[4]);
    EXPECT_EQ(ovpod_cache_entry_count(), 4);
    for (int i : {0, 2, 3, 4})
        get(&io, url(i).c_str());
    for (int i : {0, 2, 3, 4})
        EXPECT_EQ(h.n(url(i)), 1) << i;
    get(&io, url(1).c_str()); // 1 was the one to leave; storing it evicts 0
    EXPECT_EQ(h.n(url(1)), 2);

    g = get(&io, url(9).c_str());
    EXPECT_EQ(g.rc, OVRCH_OK);
    EXPECT_EQ(g.body.size(), huge.size());
    EXPECT_EQ(ovpod_cache_entry_count(), 4);
    get(&io, url(9).c_str());
    EXPECT_EQ(h.n(url(9)), 2); // never stored
    for (int i : {1, 2, 3, 4})
        get(&io, url(i).c_str());
    for (int i : {2, 3, 4})
        EXPECT_EQ(h.n(url(i)), 1) << i;
}

TEST_F(Fetch, MissingTransport) {
    telvane_io no_get = {nullptr, nullptr, nullptr, nullptr};
    counters b = snap();
    for (const telvane_io *t :
         {static_cast<const telvane_io *>(nullptr), static_cast<const telvane_io *>(&no_get)}) {
        got g = get(t, "http://a.example/");
        EXPECT_EQ(g.rc, OVRCH_E_CONFIG);
        EXPECT_EQ(g.msg, "no telvane_io transport");
    }
    got g = get(&io, nullptr);
    EXPECT_EQ(g.rc, OVRCH_E_CONFIG);
    EXPECT_EQ(g.msg, "no telvane_io transport");
    EXPECT_EQ(since(b), (delta{0, 0, 0, 0, 0}));
}

TEST_F(Fetch, CacheIsUsableFromInsideTheTransport) {
    // A host that looks at the library from its callback must not deadlock:
    // the cache lock is not held while the transport runs.
    int seen = -1;
    h.during_call = [&] {
        seen = ovpod_cache_entry_count();
        ovpod_stats_json();
    };
    h.set("http://a.example/1", {0, 200, "x", nullptr});
    h.set("http://a.example/2", {0, 304, nullptr, nullptr});
    get(&io, "http://a.example/1");
    EXPECT_EQ(seen, 0);
    get(&io, "http://a.example/2");
    EXPECT_EQ(seen, 1);
    h.during_call = [] { ovpod_cache_clear(); };
    ovpod_cache_set_max_age(0);
    h.set("http://a.example/1", {0, 304, nullptr, nullptr});
    EXPECT_EQ(get(&io, "http://a.example/1").msg, "304 without a cached body");
}

TEST_F(Fetch, WithoutFreeBufTextsAreFreed) {
    // Released with free(); the sanitizer build reports a leak otherwise.
    telvane_io plain = io;
    plain.free_buf = nullptr;
    h.set("http://a.example/p", {0, 200, "body", "err"});
    EXPECT_EQ(get(&plain, "http://a.example/p").body, "body");
    h.set("http://a.example/q", {-1, 0, nullptr, "down"});
    EXPECT_EQ(get(&plain, "http://a.example/q").rc, OVRCH_E_NETWORK);
    h.live.clear(); // freed behind the host's back, as intended
}

TEST_F(Fetch, MessageBuffers) {
    h.set("http://a.example/m", {0, 404, nullptr, nullptr});
    char *body;
    long code;
    char msg[8];
    EXPECT_EQ(ovpod_get(&io, "http://a.example/m", &body, &code, msg, sizeof msg),
              OVRCH_E_NOTFOUND);
    EXPECT_STREQ(msg, "HTTP 40");
    EXPECT_EQ(ovpod_get(&io, "http://a.example/m", &body, &code, nullptr, 100), OVRCH_E_NOTFOUND);
    msg[0] = 'z';
    EXPECT_EQ(ovpod_get(&io, "http://a.example/m", &body, &code, msg, 0), OVRCH_E_NOTFOUND);
    EXPECT_EQ(msg[0], 'z');
}

TEST_F(Fetch, AllocationFailureNeverCrashesOrLeaks) {
    const char *u = "http://a.example/alloc";
    for (int phase = 0; phase < 3; phase++) {
        bool done = false;
        for (long n = 1; n < 100 && !done; n++) {
            ovpod_cache_clear();
            ovpod_cache_set_max_age(phase == 1 ? 0 : 21600);
            h.set(u, {0, 200, "body", nullptr});
            if (phase > 0) get(&io, u); // stored first
            if (phase == 1) h.set(u, {0, 304, nullptr, nullptr});
            ov_alloc_fail_at(n);
            char *body = nullptr;
            long code = 0;
            char msg[100];
            int rc = ovpod_get(&io, u, &body, &code, msg, sizeof msg);
            ov_alloc_fail_at(0);
            SCOPED_TRACE(testing::Message() << "phase " << phase << " n " << n);
            if (rc == OVRCH_OK) {
                EXPECT_STREQ(body, "body");
                done = true;
            } else {
                EXPECT_EQ(rc, OVRCH_E_PROTOCOL);
                EXPECT_TRUE(!strcmp(msg, "cache write failure") ||
                            !strcmp(msg, "cache read failure") ||
                            !strcmp(msg, "304 without a cached body"))
                    << msg;
                EXPECT_EQ(body, nullptr);
            }
            ovpod_body_release(body);
        }
        EXPECT_TRUE(done);
    }
}

TEST(Stats, MaxAgeIsClamped) {
    struct {
        int in, stored;
    } table[] = {{-5, 0},
                 {0, 0},
                 {1, 1},
                 {21600, 21600},
                 {2592000, 2592000},
                 {2592001, 2592000},
                 {INT32_MAX, 2592000},
                 {INT32_MIN, 0}};
    for (auto &t : table) {
        EXPECT_EQ(ovpod_cache_set_max_age(t.in), OVRCH_OK);
        EXPECT_EQ(ovpod_cache_max_age(), t.stored) << t.in;
    }
    ovpod_cache_set_max_age(21600);
}

std::string with_entries(std::string json, int n) {
    size_t at = json.find("\"entries\":");
    size_t end = json.find(',', at);
    return json.replace(at, end - at, "\"entries\":" + std::to_string(n));
}

TEST(Stats, ClearResetsOnlyTheEntryCount) {
    ovpod_cache_clear();
    ovpod_fake_reset();
    ovpod_fake_set("http://f.example/1", 200, "a");
    ovpod_fake_set("http://f.example/2", 200, "b");
    ovpod_fake_set("http://f.example/3", 200, "c");
    for (const char *u : {"http://f.example/1", "http://f.example/2", "http://f.example/3"})
        get(ovpod_io_fake(), u);
    std::string before = ovpod_stats_json();
    EXPECT_NE(before.find("\"entries\":3,"), std::string::npos) << before;
    ovpod_stats_get()->cache_entries = 5;
    ovpod_cache_clear();
    EXPECT_EQ(ovpod_stats_json(), with_entries(before, 0));
    EXPECT_EQ(ovpod_stats_get()->cache_entries.load(), 0u);
    ovpod_fake_reset();
}

TEST(Stats, JsonCarriesEveryCounterInItsPlace) {
    counters b = snap();
    ovpod_stats *s = ovpod_stats_get();
    // Distinct increments, so a swapped field shows.
    unsigned long add[10] = {11, 12, 13, 14, 15, 0, 17, 18, 19, 20};
    std::atomic<unsigned long> *f[10] = {&s->http_gets,     &s->http_304,       &s->http_err,
                                         &s->cache_hits,    &s->cache_misses,   &s->cache_entries,
                                         &s->feeds_parsed,  &s->feeds_rejected, &s->items_kept,
                                         &s->items_fallback};
    for (int i = 0; i < 10; i++)
        stat_add(*f[i], add[i]);
    counters a = snap();
    char want[512];
    snprintf(want, sizeof want,
             "{\"http\":{\"gets\":%lu,\"304\":%lu,\"errors\":%lu},\"cache\":{\"entries\":%d,"
             "\"hits\":%lu,\"misses\":%lu},\"feeds\":{\"parsed\":%lu,\"rejected\":%lu},"
             "\"items\":{\"kept\":%lu,\"guid_fallback\":%lu}}",
             a[0], a[1], a[2], ovpod_cache_entry_count(), a[3], a[4], a[6], a[7], a[8], a[9]);
    EXPECT_STREQ(ovpod_stats_json(), want);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(a[i] - b[i], add[i]) << i;
}

TEST(Stats, ConcurrentCallersCountExactly) {
    ovpod_cache_clear();
    ovpod_fake_reset();
    const int kThreads = 8, kGets = 300;
    for (int i = 0; i < 100; i++)
        ovpod_fake_set(("http://c.example/" + std::to_string(i)).c_str(), 200, "x");
    counters b = snap();
    std::atomic<int> ok{0}, arrived{0};
    std::vector<const char *> texts(kThreads);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kGets; i++) {
                std::string u = "http://c.example/" + std::to_string((i * 7 + t) % 100);
                char *body = nullptr;
                long code = 0;
                if (ovpod_get(ovpod_io_fake(), u.c_str(), &body, &code, nullptr, 0) == 0 && body &&
                    !strcmp(body, "x"))
                    ok++;
                ovpod_body_release(body);
            }
            texts[t] = ovpod_stats_json();
            // Stay alive until all have their text, so no buffer is reused.
            arrived++;
            while (arrived.load() < kThreads)
                std::this_thread::yield();
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(ok.load(), kThreads * kGets);
    delta d = since(b);
    EXPECT_EQ(d.hits + d.misses, static_cast<unsigned long>(kThreads * kGets));
    EXPECT_EQ(d.gets, d.misses);
    EXPECT_EQ(d.misses, static_cast<unsigned long>(ovpod_fake_calls(nullptr)));
    EXPECT_EQ(d.err, 0u);
    EXPECT_EQ(ovpod_cache_entry_count(), 100);
    for (int t = 1; t < kThreads; t++)
        EXPECT_NE(texts[t], texts[0]); // one buffer per thread
    ovpod_cache_clear();
    ovpod_fake_reset();
}

} // namespace
