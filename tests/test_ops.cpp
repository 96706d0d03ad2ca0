// The host operations end to end: through the handler record with a scripted
// host transport, and through the exported wrappers with the fake transport.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

// One scripted reply. When rc is nonzero the request fails and get ignores code and body.
struct Answer {
    int rc;
    long code;
    std::string body;
};

// A host transport scripted per URL; counts calls and releases.
struct HostIO {
    // A URL with no entry here is refused just like one scripted with fail, so an unexpected
    // request shows up as a network error.
    std::map<std::string, Answer> routes;
    std::map<std::string, int> calls;
    // Both count heap blocks: handed goes up once per call of get, released once per call of
    // release. Equal totals at the end of a test mean that the code under test gave back what it
    // received.
    int released = 0, handed = 0;
    // The transport carries this object's own address as its context, so a HostIO must stay where
    // it was built. That is why the helpers below take it by reference or pointer and not by
    // value.
    telvane_io io{this, &HostIO::get, nullptr, &HostIO::release};
    HostIO() { ovpod_cache_clear(); } // each scenario starts from the network

    void set(const std::string &u, long code, const std::string &body) {
        routes[u] = {0, code, body};
    }
    void fail(const std::string &u) { routes[u] = {-1, 0, ""}; }

    // The fetch callback. The call is counted before the route is looked up, so failed requests
    // count too. A failure sets only *err and a success only *body and *code, which makes one
    // strdup block per call on either path.
    static int get(void *c, const char *url, char **body, long *code, char **err) {
        auto *h = static_cast<HostIO *>(c);
        h->calls[url]++;
        auto it = h->routes.find(url);
        if (it == h->routes.end() || it->second.rc != 0) {
            *err = strdup("connection refused");
            h->handed++;
            return -1;
        }
        *body = strdup(it->second.body.c_str());
        *code = it->second.code;
        h->handed++;
        return 0;
    }
    // The blocks come from strdup, so free is the matching release. The context is the HostIO that
    // io was built with.
    static void release(void *c, void *p) {
        static_cast<HostIO *>(c)->released++;
        free(p);
    }
};

// Builds one feed item. An empty title, guid, url or date leaves its element out instead of
// writing an empty one. Texts go in unescaped, so a test can pass character references such as
// "&#13;" and have the feed parser decode them.
std::string item(const std::string &title, const std::string &guid, const std::string &url,
                 const std::string &date = "", const std::string &extra = "") {
    std::string s = "<item>";
    if (!title.empty()) s += "<title>" + title + "</title>";
    if (!guid.empty()) s += "<guid>" + guid + "</guid>";
    if (!url.empty()) s += "<enclosure url=\"" + url + "\" type=\"audio/mpeg\" length=\"1000\"/>";
    if (!date.empty()) s += "<pubDate>" + date + "</pubDate>";
    return s + extra + "</item>";
}

// Builds a whole feed. The title element is written even when the title is empty. The XML
// declaration at the front is exactly 21 bytes long, and tests that need another encoding cut it
// off with substr(21) and put their own declaration there. Changing the declaration means changing
// those calls.
std::string rss(const std::string &title, const std::string &items,
                const std::string &channel_extra = "") {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title + "</title>" +
           channel_extra + items + "</channel></rss>";
}

// Builds the settings text. Several addresses are joined by line feeds, which become the two
// characters \n because a raw line feed is not allowed inside a JSON string. Nothing else is
// escaped, so the addresses must hold no quotes or backslashes. A non-empty extra has to start
// with its own comma.
std::string settings(const std::string &urls, const std::string &extra = "") {
    std::string esc;
    for (char c : urls) {
        if (c == '\n')
            esc += "\\n";
        else
            esc += c;
    }
    return "{\"URL\":\"" + esc + "\"" + extra + "}";
}

struct Res {
    int rc;
    std::string out;
};

// Runs the listing through the handler record. The buffer starts out zeroed, so out reads as an
// empty string if the call writes nothing. The default capacity is 1 MiB, and tests with larger
// answers pass their own.
Res list(HostIO &h, const std::string &st, const char *folder, size_t cap = 1 << 20) {
    std::vector<char> out(cap);
    int rc = ovrch_get()->list(&h.io, st.c_str(), folder, out.data(), (int)out.size());
    return {rc, out.data()};
}

Res validate(HostIO &h, const std::string &st) {
    std::vector<char> out(1 << 16);
    int rc = ovrch_get()->validate(&h.io, st.c_str(), out.data(), (int)out.size());
    return {rc, out.data()};
}

// Takes a pointer, unlike list and validate, so that tests can ask for a stream address with no
// transport at all.
Res stream(HostIO *h, const char *st, const char *entry) {
    std::vector<char> out(1 << 16);
    int rc = ovrch_get()->stream_url(h ? &h->io : nullptr, st, entry, out.data(), (int)out.size());
    return {rc, out.data()};
}

// The message is inserted as it stands, so expected messages must not contain characters that JSON
// would escape.
std::string err_json(const std::string &m) {
    return "{\"error\":\"" + m + "\"}";
}

const char *kFeed = "https://pod.example/feed.xml";
const char *kPage = "https://blog.example/show/index.html";

std::string page_html() {
    return "<html><head><title>Blog</title>"
           "<link rel=\"alternate\" type=\"application/rss+xml\" title=\"Audio\" "
           "href=\"/audio.xml\">"
           "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"video.atom\">"
           "</head><body>hi</body></html>";
}

} // namespace

// A feed address gives one folder and a page gives one folder for each feed it links to, in the
// order of the settings and of the links: 1 + 2 = 3.
TEST(List, FeedAndPageWithTwoFeedsAreThreeFolders) {
    HostIO h;
    h.set(kFeed, 200,
          rss("Talk/Show", item("One", "g1", "https://cdn.example/1.mp3"),
              "<image><url>https://pod.example/art.jpg</url></image>"));
    h.set(kPage, 200, page_html());
    auto r = list(h, settings(std::string(kFeed) + "\n" + kPage), "");
    ASSERT_EQ(r.rc, 0) << r.out;
    // Comparing the whole text pins down member order and spacing as well as values. In names a
    // slash is replaced by U+2215 (bytes E2 88 95), while path and id keep real slashes. The
    // untitled link is named by its address, and image appears only on the folder whose feed
    // supplies one.
    EXPECT_EQ(r.out,
              "[{\"name\":\"Talk\xE2\x88\x95Show\",\"path\":\"https://pod.example/feed.xml\","
              "\"id\":\"https://pod.example/feed.xml\",\"folder\":true,\"size\":-1,"
              "\"image\":\"https://pod.example/art.jpg\"},"
              "{\"name\":\"Audio\",\"path\":\"https://blog.example/audio.xml\","
              "\"id\":\"https://blog.example/audio.xml\",\"folder\":true,\"size\":-1},"
              "{\"name\":\"https:\xE2\x88\x95\xE2\x88\x95"
              "blog.example\xE2\x88\x95show\xE2\x88\x95video.atom\","
              "\"path\":\"https://blog.example/show/video.atom\","
              "\"id\":\"https://blog.example/show/video.atom\",\"folder\":true,\"size\":-1}]");
    // Discovered feeds are not fetched by the root listing.
    EXPECT_EQ(h.calls.count("https://blog.example/audio.xml"), 0u);
    EXPECT_EQ(h.released, h.handed);
    // Null folder is the root listing as well; the second call is served by the cache.
    auto r2 = list(h, settings(std::string(kFeed) + "\n" + kPage), nullptr);
    EXPECT_EQ(r2.out, r.out);
    // Still one request after two listings, which shows that the second was answered without the
    // network.
    EXPECT_EQ(h.calls[kFeed], 1);
}

// Entries are sorted newest first and undated ones come last. Equal dates and missing dates keep
// feed order: C (2 January), then A and D (both 1 January), then B, the item named by its id, and
// the fallback item.
TEST(List, FolderOrderNamingAndPaths) {
    HostIO h;
    // Eight items go in and six come out: the second item with id "a" and the one without an
    // enclosure are dropped. The date of C is 978393600 seconds after the Unix epoch, and the
    // listing reports it in milliseconds.
    std::string items = item("A", "a", "https://c.example/a.mp3", "Mon, 01 Jan 2001 00:00:00 GMT") +
                        item("B", "b", "https://c.example/b.mp3") +
                        item("C", "c", "https://c.example/c.mp3", "Tue, 02 Jan 2001 00:00:00 GMT") +
                        item("D", "d", "https://c.example/d.mp3", "Mon, 01 Jan 2001 00:00:00 GMT") +
                        item("", "a b/c", "https://c.example/e.mp3") +  // named by id
                        item("", "", "https://c.example/f.mp3") +       // fallback id
                        item("dup", "a", "https://c.example/dup.mp3") + // same id
                        item("no enclosure", "z", "");
    h.set(kFeed, 200, rss("Show", items));
    ovpod_stats *st = ovpod_stats_get();
    // The counters keep running from test to test, so only the difference from these starting
    // values means anything.
    unsigned long kept0 = st->items_kept.load(), fb0 = st->items_fallback.load();
    auto r = list(h, settings(kFeed), kFeed);
    ASSERT_EQ(r.rc, 0) << r.out;
    jdoc *d = nullptr;
    ASSERT_EQ(jdoc_parse(r.out.c_str(), r.out.size(), &d), JSON_OK);
    const jval *arr = jdoc_root(d);
    std::vector<std::string> names;
    for (size_t i = 0; i < jv_count(arr); i++)
        names.push_back(jv_str(jv_get(jv_at(arr, i), "name")));
    // The item with neither title nor guid is called "episode 6". It is the sixth item in the feed
    // and also the sixth in the answer.
    EXPECT_EQ(names, (std::vector<std::string>{"C", "A", "D", "B",
                                               "a b\xE2\x88\x95"
                                               "c",
                                               "episode 6"}));
    const jval *e = jv_at(arr, 4);
    // An entry's path is the feed address, a slash and the percent-encoded id. Encoding the slash
    // inside "a b/c" as %2F keeps the id a single path segment, while the id member stays
    // unencoded.
    EXPECT_STREQ(jv_str(jv_get(e, "path")), "https://pod.example/feed.xml/a%20b%2Fc");
    EXPECT_STREQ(jv_str(jv_get(e, "id")), "a b/c");
    // The name was filled in from the id, but no title member is made up for an item that had
    // none.
    EXPECT_EQ(jv_get(e, "title"), nullptr);
    const jval *fb = jv_at(arr, 5);
    // An id derived from the enclosure address is marked by the prefix "enc:".
    // LocatorsResolvedAgainstTheFeed checks the hash behind it.
    EXPECT_EQ(std::string(jv_str(jv_get(fb, "id"))).rfind("enc:", 0), 0u);
    jdoc_free(d);
    // Exact member order of one entry.
    EXPECT_NE(
        r.out.find("{\"name\":\"C\",\"path\":\"https://pod.example/feed.xml/c\",\"folder\":false,"
                   "\"size\":1000,\"mtime_ms\":978393600000,\"id\":\"c\","
                   "\"locator\":\"https://c.example/c.mp3\",\"duration_s\":-1,"
                   "\"guid_fallback\":false,\"title\":\"C\",\"enclosure_type\":\"audio/mpeg\"}"),
        std::string::npos)
        << r.out;
    // The repeated id and the item without an enclosure do not count as kept. The fallback item
    // counts in both totals.
    EXPECT_EQ(st->items_kept.load() - kept0, 6u);
    EXPECT_EQ(st->items_fallback.load() - fb0, 1u);
}

TEST(List, EmptyTitleKeepsTitleMember) {
    HostIO h;
    // The enclosure has only an address, so this also shows that an item is listed without type
    // and length.
    h.set(kFeed, 200,
          rss("S", "<item><title> </title><guid>x</guid>"
                   "<enclosure url=\"https://c.example/x\"/></item>"));
    auto r = list(h, settings(kFeed), kFeed);
    ASSERT_EQ(r.rc, 0);
    // A whitespace title maps to nothing, so the id names the entry.
    EXPECT_NE(r.out.find("\"name\":\"x\""), std::string::npos) << r.out;
}

TEST(List, DiscoveredFolderIsFetchedWhenListed) {
    HostIO h;
    h.set(kPage, 200, page_html());
    h.set("https://blog.example/audio.xml", 200,
          rss("Audio", item("Ep", "e1", "https://c.example/e1.mp3")));
    // The folder is not in the settings itself. It becomes valid because the listing loads the
    // page from the settings, finds the link there and then fetches the linked feed.
    auto r = list(h, settings(kPage), "https://blog.example/audio.xml");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("\"id\":\"e1\""), std::string::npos);
    // Naming the page itself reloads it; a page has no items.
    auto p = list(h, settings(kPage), kPage);
    // A page that has feed links is a successful load with zero items, so the result is an empty
    // array and not an error.
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.out, "[]");
}

// Covers which error wins when nothing could be listed, and how strictly a folder name has to
// match.
TEST(List, Failures) {
    HostIO h;
    h.set("https://a.example/404", 404, "nope");
    h.fail("https://a.example/down");
    h.set("https://a.example/204", 204, "");
    h.set(kFeed, 200, rss("S", item("t", "g", "https://c.example/1")));
    // If no source in the root listing works, the last failure is the one reported, as the first
    // two rows show by swapping the order. An empty 204 answer is an error for the root but an
    // empty list when named as a folder. A folder must match an address exactly, so an added slash
    // or query is not found, and the query is masked in the message to keep tokens out of it.
    struct Case {
        std::string urls;
        const char *folder;
        int rc;
        std::string out;
    } cases[] = {
        {"https://a.example/down\nhttps://a.example/404", "", OVRCH_E_NOTFOUND,
         err_json("HTTP 404 from https://a.example/404")},
        {"https://a.example/404\nhttps://a.example/down", "", OVRCH_E_NETWORK,
         err_json("transport failure for https://a.example/down: connection refused")},
        {"https://a.example/204", "", OVRCH_E_PROTOCOL, err_json("no feeds found")},
        {"https://a.example/204", "https://a.example/204", 0, "[]"},
        {"https://a.example/404", "https://a.example/404", OVRCH_E_NOTFOUND,
         err_json("HTTP 404 from https://a.example/404")},
        {"https://a.example/down", "https://a.example/down", OVRCH_E_NETWORK,
         err_json("transport failure for https://a.example/down: connection refused")},
        {kFeed, "https://pod.example/feed.xml/", OVRCH_E_NOTFOUND,
         err_json("folder not found: https://pod.example/feed.xml/")},
        {kFeed, "https://pod.example/feed.xml?token=s3cret", OVRCH_E_NOTFOUND,
         err_json("folder not found: https://pod.example/feed.xml?<redacted>")},
    };
    // The rows share one HostIO, so the cache is not cleared between them. Each expected answer
    // must hold whatever the earlier rows left there.
    for (const auto &c : cases) {
        auto r = list(h, settings(c.urls), c.folder);
        EXPECT_EQ(r.rc, c.rc) << c.urls << " / " << c.folder;
        EXPECT_EQ(r.out, c.out) << c.urls << " / " << c.folder;
    }
    EXPECT_EQ(h.released, h.handed);
}

// A body that looks like a feed and is refused says why; a plain page
// without feed links does not.
TEST(List, RefusedFeedTellsTheCause) {
    // The first part reports that the body gave no feeds. The second is added when the body looked
    // like a feed, and carries the parser's reason.
    const std::string not_feed = "no feeds found at page; not a feed: ";
    // A body looks like a feed if it starts with an XML declaration, or if its first element is a
    // feed root in any of the spellings tried here. A byte order mark, white space or a comment
    // may come first. An <rss> deeper inside an HTML page does not count. The two oversized bodies
    // pass the limit by just their opening text, 26 and 6 bytes.
    struct Case {
        const char *what;
        std::string body;
        std::string msg;
    } cases[] = {
        {"unknown encoding",
         "<?xml version=\"1.0\" encoding=\"iso-8859-2\"?>" + rss("Caf\xE9", "").substr(21),
         not_feed + "unsupported encoding: iso-8859-2"},
        {"rss root without declaration", "<rss version=\"2.0\"><channel><title>\xFF</title>",
         not_feed + "invalid UTF-8 byte (UTF-8 only, SPEC D10)"},
        {"mark, white space, declaration, other root",
         "\xEF\xBB\xBF \n<?xml version=\"1.0\"?><html></html>",
         not_feed + "root element is not <rss>, <rdf:RDF> or <feed> (SPEC D11)"},
        {"feed root after a comment", "<!-- made by hand --><Feed><title>x",
         not_feed + "unclosed element"},
        {"feed too large", "<?xml version=\"1.0\"?><rss>" + std::string(kFeedMaxBytes, ' '),
         not_feed + "feed larger than 16 MB (SPEC D10)"},
        {"page too large", "<html>" + std::string(kFeedMaxBytes, ' '), "page larger than 16 MB"},
        {"plain page", "<!DOCTYPE html><html><body><rss>hi</rss></body></html>",
         "no feeds found at page"},
        {"text", "just text", "no feeds found at page"},
    };
    // A new HostIO for each row clears the cache. Every row uses the same address, so without this
    // a body from an earlier row could be served again.
    for (const auto &c : cases) {
        HostIO h;
        h.set(kFeed, 200, c.body);
        auto root = list(h, settings(kFeed), "");
        EXPECT_EQ(root.rc, OVRCH_E_PROTOCOL) << c.what;
        EXPECT_EQ(root.out, err_json(c.msg)) << c.what;
        // Naming the address as a folder has to give the same code and message as the root
        // listing.
        auto folder = list(h, settings(kFeed), kFeed);
        EXPECT_EQ(folder.rc, OVRCH_E_PROTOCOL) << c.what;
        EXPECT_EQ(folder.out, err_json(c.msg)) << c.what;
    }
}

// A body refused as a feed counts as rejected unless it is a page with feed
// links; a Latin-1 feed is a parsed one.
TEST(List, FeedsRejectedCounter) {
    // Five sources cover the outcomes: two feeds that parse, one cut-off feed, one page with links
    // and one page without.
    HostIO h;
    const char *kRefused = "https://a.example/refused.xml";
    const char *kPlain = "https://a.example/plain.html";
    const char *kLatin = "https://a.example/latin1.xml";
    h.set(kFeed, 200, rss("S", item("t", "g", "https://c.example/1")));
    h.set(kRefused, 200, "<?xml version=\"1.0\"?><rss><channel>");
    h.set(kPage, 200, page_html());
    h.set(kPlain, 200, "<html><body>no links</body></html>");
    // The declaration says ISO-8859-1, where C9 and E9 are single-byte letters. As UTF-8 these
    // bytes would be ill-formed, so the feed can only be read if the declared encoding is applied.
    h.set(kLatin, 200,
          "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
              rss("\xC9t\xE9", item("\xC9pisode", "g", "https://c.example/1")).substr(21));
    ovpod_stats *st = ovpod_stats_get();
    unsigned long parsed = st->feeds_parsed, rejected = st->feeds_rejected;
    // One feed parses, one is refused and the page counts as neither, because it supplied links.
    // The refused source does not make the listing fail, since others worked.
    auto r = list(h, settings(std::string(kFeed) + "\n" + kRefused + "\n" + kPage), "");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(st->feeds_parsed - parsed, 1u);
    EXPECT_EQ(st->feeds_rejected - rejected, 1u);
    std::string stats = ovpod_stats_json();
    // The closing brace in the search text fixes "rejected" as the last member of its object, and
    // also stops a longer number with the same leading digits from matching.
    EXPECT_NE(stats.find("\"rejected\":" + std::to_string(st->feeds_rejected.load()) + "}"),
              std::string::npos)
        << stats;

    // New starting values, so that the second half is measured by itself.
    parsed = st->feeds_parsed;
    rejected = st->feeds_rejected;
    r = list(h, settings(std::string(kPlain) + "\n" + kLatin), "");
    ASSERT_EQ(r.rc, 0) << r.out;
    // C9 and E9 come out as the UTF-8 pairs C3 89 and C3 A9.
    EXPECT_NE(r.out.find("\xC3\x89t\xC3\xA9"), std::string::npos) << r.out;
    EXPECT_EQ(st->feeds_parsed - parsed, 1u);
    EXPECT_EQ(st->feeds_rejected - rejected, 1u);
    // The conversion has to reach item titles too, not just the channel title seen in the root
    // listing.
    r = list(h, settings(kLatin), kLatin);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("\xC3\x89pisode"), std::string::npos) << r.out;
}

TEST(List, NoTransportAndBadSettings) {
    char out[256];
    const ovrch_handler *rec = ovrch_get();
    EXPECT_EQ(rec->list(nullptr, settings(kFeed).c_str(), "", out, sizeof out), OVRCH_E_CONFIG);
    EXPECT_EQ(std::string(out), err_json("no telvane_io backend"));
    // A transport record whose fetch function is null is refused with the same code as no record
    // at all.
    telvane_io no_get{nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(rec->list(&no_get, settings(kFeed).c_str(), "", out, sizeof out), OVRCH_E_CONFIG);
    // Settings are read first.
    EXPECT_EQ(rec->list(nullptr, "[]", "", out, sizeof out), OVRCH_E_CONFIG);
    EXPECT_EQ(std::string(out), err_json("settings_json is not a JSON object"));
}

// Fixes the contract for the output buffer: a full answer or an error, never a shortened answer.
TEST(List, BufferRulesThroughTheRecord) {
    HostIO h;
    h.set(kFeed, 200, rss("S", item("t", "g", "https://c.example/1")));
    std::string st = settings(kFeed);
    char big[4096];
    ASSERT_EQ(ovrch_get()->list(&h.io, st.c_str(), "", big, sizeof big), 0);
    std::string full = big;
    // The capacity has to include the terminating NUL, so the smallest buffer that works is the
    // text length plus one.
    int need = (int)full.size() + 1;
    char exact[4096];
    EXPECT_EQ(ovrch_get()->list(&h.io, st.c_str(), "", exact, need), 0);
    EXPECT_EQ(full, exact);
    // One byte too few is enough to fail. The buffer then holds an empty string, the last error
    // tells the size needed, and the complete result can still be read through ovpod_result_json,
    // so a caller can recover without running the operation again.
    EXPECT_EQ(ovrch_get()->list(&h.io, st.c_str(), "", exact, need - 1), OVRCH_E_BUFFER);
    EXPECT_STREQ(exact, "");
    EXPECT_EQ(ovpod_last_error(),
              "output buffer too small: need " + std::to_string(need) + " bytes");
    EXPECT_EQ(full, ovpod_result_json());
    // With a capacity of 1 there is room for the terminator and nothing else. With 0 or a negative
    // capacity the buffer must not be touched, so the 'x' has to survive.
    for (int cap : {0, 1, -1}) {
        char one[1] = {'x'};
        EXPECT_EQ(ovrch_get()->list(&h.io, st.c_str(), "", one, cap), OVRCH_E_BUFFER);
        EXPECT_EQ(one[0], cap == 1 ? 0 : 'x');
    }
}

TEST(List, InvalidUtf8TitleIsRepaired) {
    HostIO h;
    // An encoded surrogate passes the parser's byte check; the answer repairs it.
    h.set(kFeed, 200,
          rss("Bad &#xD800; title", item("x\xED\xA0\x80y", "g", "https://c.example/1")));
    // The reference &#xD800; becomes the three bytes ED A0 80. None of them belongs to a valid
    // character, so each is replaced by U+FFFD, giving three marks.
    auto r = list(h, settings(kFeed), "");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_NE(r.out.find("Bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD title"), std::string::npos)
        << r.out;
    // The item title holds the same three bytes in raw form. Parsing the answer shows that they
    // were repaired here too, because the reader refuses ill-formed UTF-8.
    auto e = list(h, settings(kFeed), kFeed);
    ASSERT_EQ(e.rc, 0) << e.out;
    jdoc *d = nullptr;
    EXPECT_EQ(jdoc_parse(e.out.c_str(), e.out.size(), &d), JSON_OK);
    jdoc_free(d);
}

// The limit of 256 bytes applies to the input, before slashes are replaced, and a character is
// never split.
TEST(SegName, Table) {
    std::string ascii300(300, 'a');
    // 255 letters and the slash fill the 256 input bytes, so "tail" is cut off. The slash then
    // grows to three bytes and the result is 258 bytes long.
    std::string slash258 = std::string(255, 'b') + "/tail";
    std::string euro;
    for (int i = 0; i < 100; i++)
        euro += "\xE2\x82\xAC"; // 300 bytes
    // Tab, line feed and DEL each become a space. With three-byte characters the cut depends on
    // what precedes them: alone, 85 fit (255 bytes); after "x", 85 still fit (1 + 255 = 256);
    // after "xy", just 84 (2 + 252 = 254), since one more would reach 257.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Talk/Show", "Talk\xE2\x88\x95Show"},
        {"a\tb\nc\x7F"
         "d",
         "a b c d"},
        {ascii300, std::string(256, 'a')},
        {slash258, std::string(255, 'b') + "\xE2\x88\x95"},
        {euro, euro.substr(0, 255)}, // 85 whole characters, not 85 and a third
        {"x" + euro, "x" + euro.substr(0, 255)},
        {"xy" + euro, "xy" + euro.substr(0, 252)},
    };
    for (const auto &c : cases) {
        // The start value 99 matches no expected length, so a call that failed to set the length
        // would be noticed, even for the empty name.
        size_t n = 99;
        char *s = seg_name(c.in.c_str(), &n);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s, n), c.out) << c.in.size();
        // The reported length and the terminator must agree, which also rules out a NUL inside the
        // name.
        EXPECT_EQ(strlen(s), n);
        // The caller owns the returned string and releases it with free.
        free(s);
    }
}

TEST(PctEncode, Table) {
    // Letters, digits and "-._~" pass through and every other byte tried here becomes % with
    // upper-case hex digits. A two-byte character gives two groups, and a % in the input is itself
    // encoded, so text that is already encoded would be encoded again.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"a b/c", "a%20b%2Fc"}, {"AZaz09-._~", "AZaz09-._~"}, {"%\xC3\xA9", "%25%C3%A9"}, {"", ""}};
    for (const auto &c : cases) {
        char *s = pct_encode(c.in);
        EXPECT_STREQ(s, c.out);
        free(s);
    }
}

// Joins the member names in document order, each followed by a comma, with repeated names
// repeated. Text that does not parse gives a marker that equals no expected order, so the test
// fails with a readable value.
static std::string member_order(const std::string &json) {
    jdoc *d = nullptr;
    if (jdoc_parse(json.c_str(), json.size(), &d) != JSON_OK) return "<not json>";
    std::string keys;
    const jval *o = jdoc_root(d);
    for (size_t i = 0; i < jv_count(o); i++)
        keys += std::string(jv_key(o, i)) + ",";
    jdoc_free(d);
    return keys;
}

static bool is_uuid4(const std::string &u) {
    // The length is checked first, so the fixed positions after it are in range. Position 14 holds
    // the version digit and position 19 the variant, which is limited to 8, 9, a or b.
    if (u.size() != 36 || u[14] != '4' || !strchr("89ab", u[19])) return false;
    for (size_t i = 0; i < u.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Works in both directions: a dash is required at 8, 13, 18 and 23 and refused elsewhere.
        if (dash != (u[i] == '-')) return false;
        // Lower-case digits only, so an identifier in upper case fails.
        if (!dash && !strchr("0123456789abcdef", u[i])) return false;
    }
    return true;
}

static std::string member(const std::string &json, const char *k) {
    jdoc *d = nullptr;
    if (jdoc_parse(json.c_str(), json.size(), &d) != JSON_OK) return "<not json>";
    const char *v = jv_str(jv_get(jdoc_root(d), k));
    std::string s = v ? v : "<none>";
    jdoc_free(d);
    return s;
}

// The members given come first, followed by RuntimeType, Title and ID.
TEST(Validate, AnswerCompletesTheSettings) {
    HostIO h;
    h.set(kFeed, 200, rss("My Show", item("t", "g", "https://c.example/1")));
    auto r = validate(h, settings(kFeed));
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(member_order(r.out), "URL,RuntimeType,Title,ID,");
    EXPECT_EQ(member(r.out, "RuntimeType"), "PODCASTS");
    EXPECT_EQ(member(r.out, "Title"), "My Show");
    EXPECT_TRUE(is_uuid4(member(r.out, "ID"))) << r.out;
    // The settings carry no ID, so each validation makes a new one. A caller has to store the
    // answer to keep its identifier.
    auto r2 = validate(h, settings(kFeed));
    EXPECT_NE(member(r.out, "ID"), member(r2.out, "ID"));
}

// The feed has an empty title on purpose, so any Title in the answer can only come from the
// settings.
TEST(Validate, MembersCopiedReplacedAndDropped) {
    HostIO h;
    h.set(kFeed, 200, rss("", item("t", "g", "https://c.example/1")));
    // Members holding a string or null are copied in place, even when a name is repeated. Numbers,
    // booleans, arrays and objects are dropped. RuntimeType is taken out and written again after
    // the copied members, so 7 does not survive. An ID that is empty or not a string is replaced
    // by a new one at the end, while a usable ID keeps its place.
    struct Case {
        std::string extra, order;
    } cases[] = {
        {",\"ID\":\"mine\",\"Title\":\"kept\",\"RuntimeType\":7,\"n\":1,\"b\":true,\"a\":[],\"o\":{"
         "},\"z\":null",
         "URL,ID,Title,z,RuntimeType,"},
        {",\"ID\":\"\"", "URL,RuntimeType,ID,"},
        {",\"ID\":5", "URL,RuntimeType,ID,"},
        {",\"ID\":null,\"ID\":\"x\"", "URL,RuntimeType,ID,"}, // first ID counts: null -> new id
        {",\"k\":\"1\",\"k\":\"2\"", "URL,k,k,RuntimeType,ID,"},
    };
    for (const auto &c : cases) {
        auto r = validate(h, settings(kFeed, c.extra));
        ASSERT_EQ(r.rc, 0) << r.out;
        EXPECT_EQ(member_order(r.out), c.order) << c.extra << " -> " << r.out;
    }
    auto kept = validate(h, settings(kFeed, ",\"ID\":\"mine\",\"Title\":\"kept\""));
    EXPECT_EQ(member(kept.out, "ID"), "mine");
    EXPECT_EQ(member(kept.out, "Title"), "kept"); // the feed has no title
}

// With several feeds the title of the last one decides, and an untitled last feed leaves the title
// from the settings alone.
TEST(Validate, TitleComesFromTheLastCountingFeed) {
    HostIO h;
    h.set("https://a.example/A", 200, rss("A", item("t", "g", "https://c.example/1")));
    h.set("https://a.example/B", 200, rss("B", item("t", "g", "https://c.example/1")));
    h.set("https://a.example/untitled", 200, rss("", item("t", "g", "https://c.example/1")));
    h.set("https://a.example/A", 200, rss("A", item("t", "g", "https://c.example/1")));
    EXPECT_EQ(
        member(validate(h, settings("https://a.example/A\nhttps://a.example/B")).out, "Title"),
        "B");
    // The first feed does have a title, "A", but it is not used as a substitute. The last feed is
    // untitled, so "old" stays.
    auto r = validate(
        h, settings("https://a.example/A\nhttps://a.example/untitled", ",\"Title\":\"old\""));
    EXPECT_EQ(member(r.out, "Title"), "old");
}

TEST(Validate, PagesAndFailures) {
    HostIO h;
    h.set(kPage, 200, page_html());
    h.set("https://a.example/empty", 200, rss("Empty", ""));
    h.set("https://a.example/404", 404, "");
    h.set(kFeed, 200, rss("S", item("t", "g", "https://c.example/1")));
    // A page passes because it links to feeds, and the links are not followed to check them. The
    // page's own <title> is not taken over, so the answer has no Title member.
    auto page = validate(h, settings(kPage));
    EXPECT_EQ(page.rc, 0) << page.out;
    EXPECT_EQ(member_order(page.out), "URL,RuntimeType,ID,");
    EXPECT_EQ(h.calls.count("https://blog.example/audio.xml"), 0u);

    // A feed that parses but has no items is not enough for validation. One working feed is
    // enough, even when another source fails.
    struct Case {
        std::string urls;
        int rc;
        std::string out;
    } cases[] = {
        {"https://a.example/empty", OVRCH_E_PROTOCOL,
         err_json("no episodes and no discovered feeds")},
        {"https://a.example/404", OVRCH_E_NOTFOUND,
         err_json("HTTP 404 from https://a.example/404")},
        {"https://a.example/404\n" + std::string(kFeed), 0, ""},
    };
    for (const auto &c : cases) {
        auto r = validate(h, settings(c.urls));
        EXPECT_EQ(r.rc, c.rc) << c.urls;
        // A successful answer contains a newly made ID and cannot be compared as fixed text, so
        // the third row leaves out empty and only its code is checked.
        if (c.rc) {
            EXPECT_EQ(r.out, c.out);
        }
    }
    char out[256];
    EXPECT_EQ(ovrch_get()->validate(nullptr, settings(kFeed).c_str(), out, sizeof out),
              OVRCH_E_CONFIG);
    EXPECT_EQ(std::string(out), err_json("no telvane_io backend"));
}

// Member names come back repaired like values: each maximal ill-formed
// subpart as U+FFFD, so a lone low surrogate escape (which the reader lets
// through as ED B0 80) is three. Lone high surrogates and raw ill-formed
// bytes are no JSON text at all.
TEST(Validate, NamesAreRepairedLikeValues) {
    HostIO h;
    h.set(kFeed, 200, rss("S", item("t", "g", "https://c.example/1")));
    // The fixed ID keeps validation from making a random one, so the entire answer is known in
    // advance: the given members in order, then RuntimeType and Title.
    const std::string head = std::string("{\"URL\":\"") + kFeed + "\",\"ID\":\"x\",";
    const std::string tail = ",\"RuntimeType\":\"PODCASTS\",\"Title\":\"S\"}";
    const std::string r3 = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    struct Case {
        const char *name;
        std::string member; // as written in the settings
        std::string want;   // as the answer writes it
    } cases[] = {
        {"lone low surrogate", "\"\\udc00\":\"v\"", "\"" + r3 + "\":\"v\""},
        {"low surrogate inside", "\"a\\udfffb\":null", "\"a" + r3 + "b\":null"},
        {"two low surrogates", "\"\\udc00\\udc01\":\"v\"", "\"" + r3 + r3 + "\":\"v\""},
        {"valid pair kept", "\"\\ud83d\\ude00\":\"v\"", "\"\xF0\x9F\x98\x80\":\"v\""},
        {"surrogate in the value too", "\"\\udfff\":\"\\udc80\"", "\"" + r3 + "\":\"" + r3 + "\""},
        {"escaped NUL and control", "\"a\\u0000\\u001f\":\"v\"", "\"a\\u0000\\u001F\":\"v\""},
    };
    for (const Case &c : cases) {
        auto r = validate(h, head + c.member + "}");
        ASSERT_EQ(r.rc, 0) << c.name << ": " << r.out;
        EXPECT_EQ(r.out, head + c.want + tail) << c.name;
        // The valid prefix has to cover the whole answer, so no ill-formed byte is left anywhere
        // in it.
        EXPECT_EQ(utf8_valid_prefix(r.out.data(), r.out.size()), r.out.size()) << c.name;
    }
    for (const char *bad : {"\"a\\ud800b\":\"v\"", "\"k\\udbff\":null", "\"\\udc00\\ud800\":\"v\"",
                            "\"\xED\xB0\x80\":\"v\"", "\"\x80\":\"v\"", "\"\xC0\xAF\":\"v\"",
                            "\"\xF4\x90\x80\x80\":\"v\"", "\"\xE2\x82\":\"v\""}) {
        auto r = validate(h, head + bad + "}");
        EXPECT_EQ(r.rc, OVRCH_E_CONFIG) << bad;
        EXPECT_EQ(r.out, err_json("settings_json is not a JSON object")) << bad;
    }
}

// The path does not exist, so the identifiers have to come from the fallback. Two calls in direct
// succession must still differ, so the fallback cannot rest on a coarse clock alone.
TEST(Validate, IdentifiersWithoutUrandom) {
    char a[40], b[40];
    make_uuid4(a, "/nonexistent/urandom");
    make_uuid4(b, "/nonexistent/urandom");
    EXPECT_TRUE(is_uuid4(a)) << a;
    EXPECT_TRUE(is_uuid4(b)) << b;
    EXPECT_STRNE(a, b);
}

// A usable address in the entry is answered at once, without reading settings or asking for a
// transport.
TEST(StreamUrl, DirectAddressNeedsNothingElse) {
    auto r = stream(nullptr, nullptr, "{\"stream_url\":\"https://c.example/a.mp3\"}");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "{\"url\":\"https://c.example/a.mp3\",\"headers\":{}}");
}

// Entry texts share the settings' depth limit of 512 levels.
TEST(StreamUrl, EntryDepthLimit) {
    // The object is the first level, so depth - 1 arrays are nested inside it: entry(512) is one
    // object around 511 arrays and sits exactly on the limit.
    auto entry = [](size_t depth) {
        std::string d = std::string(depth - 1, '[') + std::string(depth - 1, ']');
        return "{\"stream_url\":\"https://c.example/a.mp3\",\"x\":" + d + "}";
    };
    // The last two rows are far deeper, 16777216 and 1000000 levels, and never closed. They have
    // to come back as an ordinary error and not exhaust the stack.
    struct Case {
        std::string entry;
        int rc;
    } cases[] = {
        {entry(512), 0},
        {entry(513), OVRCH_E_CONFIG},
        {std::string(16u << 20, '['), OVRCH_E_CONFIG},
        {std::string(1000000, '{'), OVRCH_E_CONFIG},
    };
    for (const Case &c : cases) {
        auto r = stream(nullptr, nullptr, c.entry.c_str());
        EXPECT_EQ(r.rc, c.rc) << c.entry.size();
        if (c.rc) {
            EXPECT_EQ(r.out, err_json("entry_json is not a JSON object"));
        }
    }
}

// An entry's own address is tried first, in the order stream_url, locator, url. After that the id
// is looked up in the feed that path names.
TEST(StreamUrl, PrecedenceAndLookup) {
    HostIO h;
    h.set(kFeed, 200,
          rss("S", item("t", "ep1", "https://c.example/1.mp3") +
                       item("t2", "ep1", "https://c.example/dup.mp3") + item("nourl", "ep2", "")));
    h.set(kPage, 200, page_html());
    h.set("https://blog.example/audio.xml", 200,
          rss("Audio", item("x", "d1", "https://c.example/d1.mp3")));
    h.set("https://a.example/404", 404, "");
    h.fail("https://a.example/down");
    // Two of the four sources fail, which must not disturb lookups in the other two.
    std::string st = settings(std::string(kFeed) + "\n" + kPage +
                              "\nhttps://a.example/404\nhttps://a.example/down");
    // The first of the three address members that is a string is taken, even if it is empty, so an
    // empty stream_url hides a good url, while the number 5 is passed over. A relative address
    // falls through to the id. Without a path the id is not found, although the feed contains it.
    // An unreachable feed gives the same message as an unknown id, and only the code tells them
    // apart.
    struct Case {
        std::string entry;
        int rc;
        std::string out;
    } cases[] = {
        {"{\"stream_url\":\"\",\"url\":\"https://c.example/u\"}", OVRCH_E_CONFIG,
         err_json("entry_json has neither id nor a stream_url")},
        {"{\"stream_url\":5,\"locator\":\"https://c.example/loc\",\"url\":\"https://c.example/u\"}",
         0, "{\"url\":\"https://c.example/loc\",\"headers\":{}}"},
        {"{\"url\":\"http://c.example/u\"}", 0, "{\"url\":\"http://c.example/u\",\"headers\":{}}"},
        {"{\"id\":\"ep1\",\"path\":\"https://pod.example/feed.xml\"}", 0,
         "{\"url\":\"https://c.example/1.mp3\",\"headers\":{}}"},
        {"{\"stream_url\":\"relative.mp3\",\"id\":\"ep1\",\"path\":\"https://pod.example/"
         "feed.xml\"}",
         0, "{\"url\":\"https://c.example/1.mp3\",\"headers\":{}}"},
        {"{\"id\":\"d1\",\"path\":\"https://blog.example/audio.xml\"}", 0,
         "{\"url\":\"https://c.example/d1.mp3\",\"headers\":{}}"},
        {"{\"id\":\"ep1\"}", OVRCH_E_NOTFOUND, err_json("entry id not found in feed")},
        {"{\"id\":\"ep2\",\"path\":\"https://pod.example/feed.xml\"}", OVRCH_E_NOTFOUND,
         err_json("entry id not found in feed")},
        {"{\"id\":\"nope\",\"path\":\"https://pod.example/feed.xml\"}", OVRCH_E_NOTFOUND,
         err_json("entry id not found in feed")},
        {"{\"id\":\"x\",\"path\":\"https://a.example/404\"}", OVRCH_E_NOTFOUND,
         err_json("entry id not found in feed")},
        {"{\"id\":\"x\",\"path\":\"https://a.example/down\"}", OVRCH_E_NETWORK,
         err_json("entry id not found in feed")},
        {"[]", OVRCH_E_CONFIG, err_json("entry_json is not a JSON object")},
        {"not json", OVRCH_E_CONFIG, err_json("entry_json is not a JSON object")},
        {"{\"id\":7}", OVRCH_E_CONFIG, err_json("entry_json has neither id nor a stream_url")},
    };
    for (const auto &c : cases) {
        auto r = stream(&h, st.c_str(), c.entry.c_str());
        EXPECT_EQ(r.rc, c.rc) << c.entry;
        EXPECT_EQ(r.out, c.out) << c.entry;
    }
    EXPECT_EQ(stream(&h, nullptr, nullptr).out, err_json("entry_json is not a JSON object"));
    // A lookup needs settings and a transport.
    EXPECT_EQ(stream(&h, "{}", "{\"id\":\"ep1\"}").out, err_json("settings need a non-empty URL"));
    // With good settings the missing transport is the next thing to be reported.
    EXPECT_EQ(stream(nullptr, st.c_str(), "{\"id\":\"ep1\"}").out,
              err_json("no telvane_io backend"));
}

// Addresses a feed writes that no player can stream: the lookup treats the
// item as one without an address.
const char *const kHostile[] = {
    "https://cdn.example/a.mp3&#13;&#10;X-Injected: 1",
    "https://cdn.example/a.mp3&#10;",
    "https://cdn.example/a&#127;.mp3",
    "javascript:alert(1)",
    "JavaScript:alert(1)//.mp3",
    "file:///etc/passwd",
    "data:audio/mpeg;base64,AAAA",
    "ftp://cdn.example/a.mp3",
    "http:/a.mp3",
    "//",
    "java&#9;script:alert(1)", // no scheme: relative, and a control byte once resolved
    "&#1;/a.mp3",
    "/a.mp3&#13;&#10;X: 1",
};

TEST(StreamUrl, HostileAddressesAreNotAnswered) {
    HostIO h;
    std::string items;
    // Each item's id is "h" and its index in kHostile, so the loop below can ask for exactly the
    // address it names.
    for (size_t i = 0; i < sizeof kHostile / sizeof *kHostile; i++)
        items += item("t", "h" + std::to_string(i), kHostile[i]);
    // 2 MB long, and still not an address to stream.
    items += item("long", "big", "data:audio/mpeg;base64," + std::string(2 << 20, 'A'));
    // Relative addresses are legitimate and must not be caught by the same test. They are judged
    // after being resolved against the feed address.
    items += item("rel", "r1", "/media/ep1.mp3") + item("rel2", "r2", "../x/ep2.mp3") +
             item("proto", "r3", "//cdn.example/ep3.mp3");
    h.set(kFeed, 200, rss("S", items));
    std::string st = settings(kFeed);
    for (size_t i = 0; i < sizeof kHostile / sizeof *kHostile; i++) {
        std::string entry = "{\"id\":\"h" + std::to_string(i) + "\",\"path\":\"" + kFeed + "\"}";
        auto r = stream(&h, st.c_str(), entry.c_str());
        // A refused address looks just like an unknown id to the caller, and the address itself
        // does not appear in the answer.
        EXPECT_EQ(r.rc, OVRCH_E_NOTFOUND) << kHostile[i] << " " << r.out;
        EXPECT_EQ(r.out, err_json("entry id not found in feed")) << kHostile[i];
    }
    auto big = stream(&h, st.c_str(), "{\"id\":\"big\",\"path\":\"https://pod.example/feed.xml\"}");
    EXPECT_EQ(big.out, err_json("entry id not found in feed"));
    // The feed lies at the top of its host, so "../x/ep2.mp3" cannot climb higher and becomes
    // /x/ep2.mp3. The address starting with "//" takes just the scheme from the feed.
    const struct {
        const char *id, *url;
    } resolved[] = {{"r1", "https://pod.example/media/ep1.mp3"},
                    {"r2", "https://pod.example/x/ep2.mp3"},
                    {"r3", "https://cdn.example/ep3.mp3"}};
    for (const auto &c : resolved) {
        std::string entry = std::string("{\"id\":\"") + c.id + "\",\"path\":\"" + kFeed + "\"}";
        auto r = stream(&h, st.c_str(), entry.c_str());
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_EQ(r.out, std::string("{\"url\":\"") + c.url + "\",\"headers\":{}}");
    }
    // A direct address is held to the same test; without an id it finds nothing.
    const char *direct[] = {"{\"stream_url\":\"https://c.example/a.mp3\\r\\nX-Injected: 1\"}",
                            "{\"locator\":\"javascript:alert(1)\"}",
                            "{\"url\":\"data:audio/mpeg;base64,AAAA\"}",
                            "{\"stream_url\":\"https://c.example/\\u0000x\"}"};
    // The JSON escapes have become a real CR, LF and NUL by the time the address is tested. The
    // code is OVRCH_E_NOTFOUND, not the OVRCH_E_CONFIG given for an empty stream_url without an
    // id, because here an address was supplied and refused.
    for (const char *e : direct) {
        auto r = stream(&h, st.c_str(), e);
        EXPECT_EQ(r.rc, OVRCH_E_NOTFOUND) << e;
        EXPECT_EQ(r.out, err_json("entry id not found in feed")) << e;
    }
}

TEST(List, LocatorsResolvedAgainstTheFeed) {
    HostIO h;
    // Length alone is no reason to drop an address: this one has about 2 MB and must be listed
    // unchanged.
    const std::string huge = "https://cdn.example/" + std::string(2 << 20, 'a') + ".mp3";
    std::string items = item("abs", "a", "https://cdn.example/a.mp3") +
                        item("root", "b", "/media/b.mp3") + item("dir", "c", "c.mp3?x=1") +
                        item("proto", "d", "//cdn.example/d.mp3") + item("up", "e", "../e.mp3") +
                        item("noguid", "", "/media/f.mp3") + item("huge", "g", huge);
    // None of these may appear in the listing. They share one name, so a single one getting
    // through would add a "hostile" key to the map compared at the end.
    for (size_t i = 0; i < sizeof kHostile / sizeof *kHostile; i++)
        items += item("hostile", "h" + std::to_string(i), kHostile[i]);
    // The image address is relative and has to be resolved like an enclosure address.
    h.set(kFeed, 200, rss("S", items, "<image><url>/art.jpg</url></image>"));
    const char *other = "https://other.example/feed.xml";
    h.set(other, 200,
          rss("O", item("x", "x", "https://cdn.example/x.mp3"),
              "<itunes:image href='javascript:alert(1)'/>"));
    // The second feed supplies a script address as its image. The root listing must leave it out
    // and still list the folder.
    std::string st = settings(std::string(kFeed) + "\n" + other);
    auto root = list(h, st, "");
    ASSERT_EQ(root.rc, 0) << root.out;
    EXPECT_NE(root.out.find("\"image\":\"https://pod.example/art.jpg\""), std::string::npos);
    EXPECT_EQ(root.out.find("javascript"), std::string::npos) << root.out;

    // The 2 MB locator does not fit the default buffer of 1 MiB, so this call asks for 4 MiB.
    auto r = list(h, st, kFeed, 4 << 20);
    ASSERT_EQ(r.rc, 0) << r.out.substr(0, 300);
    jdoc *d = nullptr;
    ASSERT_EQ(jdoc_parse(r.out.c_str(), r.out.size(), &d), JSON_OK);
    const jval *arr = jdoc_root(d);
    std::map<std::string, std::string> loc;
    for (size_t i = 0; i < jv_count(arr); i++) {
        const jval *e = jv_at(arr, i);
        loc[jv_str(jv_get(e, "name"))] = jv_str(jv_get(e, "locator"));
        if (std::string(jv_str(jv_get(e, "name"))) == "noguid") {
            // The fallback id still comes from the address as written.
            char want[32];
            // The id is "enc:" and the FNV-1a hash of the 12 bytes of "/media/f.mp3" as 16 hex
            // digits. Hashing the text before it is resolved makes the id independent of the
            // feed's own address. Hashing the resolved address instead would change existing ids.
            snprintf(want, sizeof want, "enc:%016llx",
                     static_cast<unsigned long long>(ovpod_fnv1a("/media/f.mp3", 12, kFnvOffset)));
            EXPECT_STREQ(jv_str(jv_get(e, "id")), want);
        }
        if (std::string(jv_str(jv_get(e, "name"))) == "root") {
            // An entry's path is built from the feed address and the id and has nothing to do with
            // where the audio lies.
            EXPECT_STREQ(jv_str(jv_get(e, "path")), "https://pod.example/feed.xml/b");
        }
    }
    jdoc_free(d);
    // "c.mp3?x=1" replaces the last segment of the feed address and keeps its own query.
    // "../e.mp3" stops at the top of the host and gives /e.mp3.
    EXPECT_EQ(loc, (std::map<std::string, std::string>{
                       {"abs", "https://cdn.example/a.mp3"},
                       {"root", "https://pod.example/media/b.mp3"},
                       {"dir", "https://pod.example/c.mp3?x=1"},
                       {"proto", "https://cdn.example/d.mp3"},
                       {"up", "https://pod.example/e.mp3"},
                       {"noguid", "https://pod.example/media/f.mp3"},
                       {"huge", huge},
                   }));
}

// Checks that listing and lookup agree: whatever the listing shows has to play, both from the
// complete entry and from its id and path.
TEST(StreamUrl, ListingEntriesPlayBack) {
    HostIO h;
    h.set(kFeed, 200,
          rss("S", item("A", "a b/c", "/media/a.mp3") +
                       item("B", "b", "https://cdn.example/b.mp3") + item("C", "", "c.mp3")));
    std::string st = settings(kFeed);
    auto r = list(h, st, kFeed);
    ASSERT_EQ(r.rc, 0) << r.out;
    ASSERT_GT(r.out.size(), 2u);
    // Entries hold no nested objects, so the array splits at "},{".
    std::vector<std::string> entries;
    // Removes the brackets of the array and leaves the objects with commas between them.
    std::string body = r.out.substr(1, r.out.size() - 2);
    for (size_t at = 0;;) {
        size_t next = body.find("},{", at);
        // The piece ends with its closing brace, hence next + 1. The next piece starts two
        // characters after that brace's position, past "},". The last piece has no separator and
        // runs to the end.
        entries.push_back(body.substr(at, next == std::string::npos ? next : next + 1 - at));
        if (next == std::string::npos) break;
        at = next + 2;
    }
    ASSERT_EQ(entries.size(), 3u);
    for (const std::string &e : entries) {
        jdoc *d = nullptr;
        ASSERT_EQ(jdoc_parse(e.c_str(), e.size(), &d), JSON_OK) << e;
        std::string locator = jv_str(jv_get(jdoc_root(d), "locator"));
        std::string id = jv_str(jv_get(jdoc_root(d), "id"));
        std::string path = jv_str(jv_get(jdoc_root(d), "path"));
        jdoc_free(d);
        std::string want = "{\"url\":\"" + locator + "\",\"headers\":{}}";
        // The entry as listed, and only its id and own path.
        auto whole = stream(&h, st.c_str(), e.c_str());
        EXPECT_EQ(whole.rc, 0) << e;
        EXPECT_EQ(whole.out, want);
        std::string by_id = "{\"id\":\"" + id + "\",\"path\":\"" + path + "\"}";
        auto looked = stream(&h, st.c_str(), by_id.c_str());
        EXPECT_EQ(looked.rc, 0) << by_id << " " << looked.out;
        EXPECT_EQ(looked.out, want) << by_id;
    }
    // Of two items with one id, the listing shows the first playable one;
    // the lookup by id finds that one too.
    h.set("https://pod.example/two.xml", 200,
          rss("T", item("bad", "same", "javascript:alert(1)") + item("none", "same", "") +
                       item("good", "same", "/good.mp3")));
    // Two of the three items with id "same" cannot be played. Dropping duplicates before testing
    // addresses would keep a useless one and lose the good item, so the order of those two steps
    // matters.
    std::string st2 = settings("https://pod.example/two.xml");
    auto two = list(h, st2, "https://pod.example/two.xml");
    EXPECT_NE(two.out.find("\"locator\":\"https://pod.example/good.mp3\""), std::string::npos);
    auto same =
        stream(&h, st2.c_str(), "{\"id\":\"same\",\"path\":\"https://pod.example/two.xml/same\"}");
    EXPECT_EQ(same.out, "{\"url\":\"https://pod.example/good.mp3\",\"headers\":{}}");
    // A path that is a folder, '/', and another id names no folder.
    auto wrong =
        stream(&h, st.c_str(), "{\"id\":\"b\",\"path\":\"https://pod.example/feed.xml/x\"}");
    // The id "b" exists in the feed, but the path ends in "x", so the two do not belong together
    // and nothing is found.
    EXPECT_EQ(wrong.rc, OVRCH_E_NOTFOUND);
}

// The exported wrappers take no transport argument and use the one installed for the process, so
// this test has to set up and clear shared state itself.
TEST(Wrappers, FakeTransportEndToEnd) {
    ovpod_fake_reset();
    // The call count at the end holds only if nothing about this feed is cached from an earlier
    // test.
    ovpod_cache_clear();
    ovpod_use_fake();
    ASSERT_EQ(
        ovpod_fake_set(kFeed, 200, rss("Fake", item("E", "e", "https://c.example/e.mp3")).c_str()),
        0);
    std::string st = settings(kFeed);
    char out[4096];
    ASSERT_EQ(ovpod_validate(st.c_str(), out, sizeof out), 0) << out;
    EXPECT_EQ(member(out, "Title"), "Fake");
    ASSERT_EQ(ovpod_list(st.c_str(), "", out, sizeof out), 0) << out;
    EXPECT_NE(std::string(out).find("\"name\":\"Fake\""), std::string::npos);
    ASSERT_EQ(ovpod_list(st.c_str(), kFeed, out, sizeof out), 0) << out;
    // The path is the plain folder address here. A lookup accepts it as well as the longer path of
    // an entry.
    ASSERT_EQ(ovpod_stream_url(st.c_str(),
                               "{\"id\":\"e\",\"path\":\"https://pod.example/feed.xml\"}", out,
                               sizeof out),
              0);
    EXPECT_STREQ(out, "{\"url\":\"https://c.example/e.mp3\",\"headers\":{}}");
    EXPECT_EQ(ovpod_fake_calls(kFeed), 1); // the rest came from the cache
    // Takes the fake out again so that later tests do not run with it still installed.
    ovpod_set_io(nullptr);
    ovpod_fake_reset();
}

// Broken, very deep and very large input must end in an error code through the normal return path.
TEST(BadInput, NeverCrashes) {
    HostIO h;
    h.set(kFeed, 200, rss("S", item("t", "g", "https://c.example/1")));
    std::string deep(100000, '[');
    std::string huge = "{\"id\":\"" + std::string(1 << 20, 'x') + "\",\"path\":\"" + kFeed + "\"}";
    const char *bad_settings[] = {"",    "{", "{\"URL\":\"\xFF\"}", deep.c_str(), "{\"URL\":[1]}",
                                  "null"};
    // Settings are checked before anything is fetched, so both operations give the same code for
    // each of these.
    for (const char *s : bad_settings) {
        EXPECT_EQ(validate(h, s).rc, OVRCH_E_CONFIG);
        EXPECT_EQ(list(h, s, "").rc, OVRCH_E_CONFIG);
    }
    const char *bad_entries[] = {
        "", "{", deep.c_str(), "{\"id\":\"\xC3\"}", "{\"path\":{}}", huge.c_str(), "\"x\""};
    // The reasons differ from row to row, from text that does not parse to an unknown id of 1 MB,
    // so just the sign is checked. Error codes are negative.
    for (const char *e : bad_entries) {
        auto r = stream(&h, settings(kFeed).c_str(), e);
        EXPECT_LT(r.rc, 0);
    }
    // Only the entry with the huge id is well formed enough to start a lookup, so no more than the
    // one feed address can have been requested.
    EXPECT_TRUE(h.calls.size() <= 1u);
    // Folder identifiers of any shape.
    std::string long_folder(1 << 20, 'f');
    // A folder is compared as plain bytes with the known addresses, so neither its length nor
    // ill-formed UTF-8 leads to anything but not found.
    EXPECT_EQ(list(h, settings(kFeed), long_folder.c_str()).rc, OVRCH_E_NOTFOUND);
    EXPECT_EQ(list(h, settings(kFeed), "\xFF\xFE").rc, OVRCH_E_NOTFOUND);
}
