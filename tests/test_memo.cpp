// Warm operations: feeds parsed once per cached body and shared, and the
// traffic of a whole browse.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ovpod_internal.h"

namespace {

// A host transport answering from a map and counting requests per address.
struct HostIO {
    std::map<std::string, std::string> routes;
    std::map<std::string, int> calls;
    telvane_io io{this, &HostIO::get, nullptr, &HostIO::release};

    static int get(void *c, const char *url, char **body, long *code, char **err) {
        auto *h = static_cast<HostIO *>(c);
        h->calls[url]++;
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
    int total() const {
        int n = 0;
        for (const auto &c : calls)
            n += c.second;
        return n;
    }
};

std::string feed(const std::string &title, int items, const std::string &salt = "") {
    std::string s = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
                    "</title><itunes:image href=\"https://img.example/" + title + ".jpg\"/>";
    for (int i = 0; i < items; i++) {
        std::string n = std::to_string(i);
        s += "<item><title>" + title + " episode " + n + salt + "</title><guid>" + title + "-" + n +
             "</guid><enclosure url=\"https://cdn.example/" + title + "/" + n + ".mp3\" length=\"" +
             n + "000\" type=\"audio/mpeg\"/><pubDate>Mon, 0" + std::to_string(1 + i % 9) +
             " Jan 2024 10:00:00 GMT</pubDate></item>";
    }
    return s + "</channel></rss>";
}

std::string page(const std::vector<std::string> &links) {
    std::string s = "<html><head><title>Network</title>";
    for (const std::string &l : links)
        s += "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"" + l + "\">";
    return s + "</head></html>";
}

std::string settings(const std::vector<std::string> &urls) {
    std::string s = "{\"URL\":\"";
    for (size_t i = 0; i < urls.size(); i++)
        s += (i ? "\\n" : "") + urls[i];
    return s + "\",\"ID\":\"memo\"}";
}

struct Res {
    int rc;
    std::string out;
};

Res list(HostIO &h, const std::string &st, const char *folder) {
    std::vector<char> out(1 << 20);
    int rc = ovrch_get()->list(&h.io, st.c_str(), folder, out.data(), (int)out.size());
    return {rc, out.data()};
}

Res validate(HostIO &h, const std::string &st) {
    std::vector<char> out(1 << 16);
    int rc = ovrch_get()->validate(&h.io, st.c_str(), out.data(), (int)out.size());
    return {rc, out.data()};
}

Res stream(HostIO &h, const std::string &st, const std::string &entry) {
    std::vector<char> out(1 << 16);
    int rc = ovrch_get()->stream_url(&h.io, st.c_str(), entry.c_str(), out.data(), (int)out.size());
    return {rc, out.data()};
}

// The feed shared with the cached body of url (NULL: none), held so that
// its address cannot be reused while the test compares it.
struct held {
    feed_memo *m = nullptr;
    held() = default;
    held(const held &) = delete;
    held &operator=(const held &) = delete;
    ~held() { ovpod_memo_release(m); }
};

const feed_memo *memo_of(HostIO &h, const std::string &url, std::deque<held> &keep) {
    char *body = nullptr;
    long code = 0;
    if (ovpod_get(&h.io, url.c_str(), &body, &code, nullptr, 0) != OVRCH_OK) return nullptr;
    feed_memo *m = ovpod_memo_get(body);
    ovpod_body_release(body);
    keep.emplace_back().m = m;
    return m;
}

unsigned long parsed() {
    return ovpod_stats_get()->feeds_parsed.load();
}

// The statistics a folder listing adds to.
std::pair<unsigned long, unsigned long> items() {
    return {ovpod_stats_get()->items_kept.load(), ovpod_stats_get()->items_fallback.load()};
}

class Memo : public ::testing::Test {
  protected:
    HostIO h;
    std::vector<std::string> urls;
    void SetUp() override {
        ovpod_cache_clear();
        ovpod_cache_set_max_age(21600);
        for (int i = 0; i < 3; i++) {
            urls.push_back("https://f" + std::to_string(i) + ".example/rss");
            h.routes[urls.back()] = feed("show" + std::to_string(i), 4 + i);
        }
    }
    void TearDown() override {
        ovpod_cache_budget_for_tests(0);
        ovpod_cache_clear();
        ovpod_cache_set_max_age(21600);
    }
    // Every operation's whole answer, in one fixed order.
    std::vector<Res> round() {
        std::string st = settings(urls);
        std::vector<Res> r = {list(h, st, nullptr), validate(h, st)};
        for (const std::string &u : urls)
            r.push_back(list(h, st, u.c_str()));
        r.push_back(stream(h, st, "{\"id\":\"show1-2\",\"path\":\"" + urls[1] + "\"}"));
        return r;
    }
};

void expect_same(const std::vector<Res> &a, const std::vector<Res> &b, const char *what) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].rc, b[i].rc) << what << " answer " << i;
        // Validate makes no new ID here (the settings carry one).
        EXPECT_EQ(a[i].out, b[i].out) << what << " answer " << i;
    }
}

} // namespace

TEST_F(Memo, WarmAnswersAreTheColdOnesAndCountTheSameFeeds) {
    // An item without a guid, so that the fallback ids count too.
    std::string &f2 = h.routes[urls[2]];
    f2.insert(f2.rfind("</channel>"), "<item><title>bare</title><enclosure "
                                      "url=\"https://cdn.example/bare.mp3\"/></item>");
    unsigned long p0 = parsed();
    auto i0 = items();
    std::vector<Res> cold = round();
    unsigned long p1 = parsed();
    auto i1 = items();
    EXPECT_GT(i1.second, i0.second);
    for (const Res &r : cold)
        ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(h.total(), 3);
    std::deque<held> keep;
    const feed_memo *m = memo_of(h, urls[1], keep);
    ASSERT_NE(m, nullptr);
    std::vector<Res> warm = round();
    EXPECT_EQ(memo_of(h, urls[1], keep), m); // shared, not parsed again
    expect_same(warm, cold, "warm");
    EXPECT_EQ(h.total(), 3);
    // Each feed an operation loads counts, parsed again or not, and each
    // listed episode, its listing written again or not.
    EXPECT_EQ(parsed() - p1, p1 - p0);
    auto i2 = items();
    EXPECT_EQ(i2.first - i1.first, i1.first - i0.first);
    EXPECT_EQ(i2.second - i1.second, i1.second - i0.second);
    // The warm folder listing is the kept text itself, not a copy.
    std::string st = settings(urls);
    std::vector<char> out(1 << 20);
    ASSERT_EQ(ovrch_get()->list(&h.io, st.c_str(), urls[2].c_str(), out.data(), 8), OVRCH_E_BUFFER);
    const char *kept = ovpod_result_json();
    EXPECT_EQ(kept, warm[4].out);
    EXPECT_EQ(ovrch_get()->list(&h.io, st.c_str(), urls[2].c_str(), out.data(), 1 << 20), OVRCH_OK);
    EXPECT_EQ(ovpod_result_json(), kept);
    EXPECT_NE(cold[0].out.find("\"show2\""), std::string::npos) << cold[0].out;
}

TEST_F(Memo, ChangedBodyIsParsedAgain) {
    std::vector<Res> cold = round();
    std::deque<held> keep;
    const feed_memo *m1 = memo_of(h, urls[1], keep);
    ovpod_cache_set_max_age(0); // every load asks the transport again
    h.routes[urls[1]] = feed("show1", 5, " (new)");
    std::vector<Res> changed = round();
    EXPECT_NE(memo_of(h, urls[1], keep), m1);
    EXPECT_EQ(changed[0].out, cold[0].out); // titles of the folders are unchanged
    EXPECT_NE(changed[3].out, cold[3].out); // not the listing kept from the old body
    EXPECT_NE(changed[3].out.find("show1 episode 2 (new)"), std::string::npos) << changed[3].out;
    EXPECT_EQ(changed[3].out.find("show1 episode 2\""), std::string::npos) << changed[3].out;
    EXPECT_EQ(changed[2].out, cold[2].out);

    // Back to the first body: the answers are the first ones again.
    h.routes[urls[1]] = feed("show1", 5);
    expect_same(round(), cold, "restored");

    // A change of the feed's title shows in the root listing at once.
    h.routes[urls[0]] = feed("renamed", 4);
    Res root = list(h, settings(urls), nullptr);
    EXPECT_NE(root.out.find("\"renamed\""), std::string::npos) << root.out;
}

TEST_F(Memo, ClearedCacheIsFetchedAndParsedAgain) {
    std::vector<Res> cold = round();
    int calls = h.total();
    ovpod_cache_clear();
    EXPECT_EQ(ovpod_cache_entry_count(), 0);
    expect_same(round(), cold, "after clear");
    EXPECT_EQ(h.total(), 2 * calls);

    // The cache cleared while a listing holds its feeds: the listing still
    // answers from what it loaded.
    ovpod_cache_clear();
    h.routes[urls[2]] = feed("show2", 6, " (later)");
    expect_same(round(), round(), "twice");
}

// The kept folder listing counts against the budget like the feed it was
// written from: it makes the least recently used entries leave, and one
// larger than an eighth of the budget is not kept. The answers stay the
// same either way.
TEST_F(Memo, KeptListingCountsAgainstTheBudget) {
    const std::string filler = "https://filler.example/";
    h.routes[filler] = "<html>" + std::string(64 << 10, 'x') + "</html>"; // stays a body
    const std::string st = settings({urls[0], filler});
    const char *folder = urls[0].c_str();
    validate(h, st);
    const size_t b0 = ovpod_cache_bytes();
    Res want = list(h, st, folder);
    ASSERT_EQ(want.rc, 0) << want.out;
    const size_t kept = ovpod_cache_bytes() - b0;
    EXPECT_GE(kept, want.out.size());
    EXPECT_LE(kept, want.out.size() + 256);

    // One byte short of both entries with the listing: the filler leaves.
    ovpod_cache_clear();
    ovpod_cache_budget_for_tests(b0 + kept - 1);
    validate(h, st);
    EXPECT_EQ(ovpod_cache_entry_count(), 2);
    EXPECT_EQ(list(h, st, folder).out, want.out);
    EXPECT_EQ(ovpod_cache_entry_count(), 1);
    EXPECT_LT(ovpod_cache_bytes(), b0 + kept - h.routes[filler].size());
    int calls = h.calls[filler];
    EXPECT_EQ(list(h, st, folder).out, want.out);
    EXPECT_EQ(h.calls[filler], calls + 1);

    // A budget that holds the feed but of which the listing would be more
    // than an eighth: nothing is kept, nothing leaves.
    ovpod_cache_clear();
    ovpod_cache_budget_for_tests(8 * kept - 1);
    const std::string one = settings({urls[0]});
    validate(h, one);
    const size_t b1 = ovpod_cache_bytes();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(list(h, one, folder).out, want.out);
        EXPECT_EQ(ovpod_cache_bytes(), b1);
        EXPECT_EQ(ovpod_cache_entry_count(), 1);
    }
}

// 63 feeds and a page that advertises 17 more: 81 addresses. Browsing the
// root and every folder twice, as a new user does, asks for each once.
TEST(Browse, EveryAddressIsRequestedOnce) {
    ovpod_cache_clear();
    ovpod_cache_set_max_age(21600);
    HostIO h;
    std::vector<std::string> urls, advertised;
    for (int i = 0; i < 63; i++) {
        urls.push_back("https://f" + std::to_string(i) + ".example/feed.xml");
        h.routes[urls.back()] = feed("f" + std::to_string(i), 3);
    }
    for (int i = 0; i < 17; i++) {
        advertised.push_back("https://net.example/p" + std::to_string(i) + ".xml");
        h.routes[advertised.back()] = feed("p" + std::to_string(i), 2);
    }
    urls.push_back("https://net.example/");
    h.routes[urls.back()] = page(advertised);
    std::string st = settings(urls);

    for (int pass = 0; pass < 2; pass++) {
        Res root = list(h, st, nullptr);
        ASSERT_EQ(root.rc, 0) << root.out;
        for (const auto &u : {urls, advertised})
            for (const std::string &f : u) {
                if (f == "https://net.example/") continue;
                Res r = list(h, st, f.c_str());
                EXPECT_EQ(r.rc, 0) << f << ": " << r.out;
            }
    }
    EXPECT_EQ(h.calls.size(), 81u);
    for (const auto &c : h.calls)
        EXPECT_EQ(c.second, 1) << c.first;
    EXPECT_EQ(ovpod_cache_entry_count(), 81);
    ovpod_cache_clear();
}
