// Podcasting 2.0 and Apple's channel tags: the caps of every list, hostile
// addresses in what the listings offer, the readings, where the elements may
// stand, and what they cost (allocations past a cap, the cache's bytes).
// The two fixtures compared in full are in test_details.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovpod_feed_map.h"
#include "ovpod_internal.h"
#include "ovpod_json.h"
#include "ovpod_podcast_ns.h"

#include "test_files.h"

namespace {

// Measures one parse by the growth of the library's running allocation counter, so the result
// means something only as a difference. The document is built by the caller before the counter is
// read, and the error buffer is on the stack, so neither is part of the count.
long parse_allocations(const std::string &doc) {
    feed_t f;
    char err[160];
    long before = ov_alloc_count();
    EXPECT_EQ(ovpod_feed_parse(doc.data(), doc.size(), &f, err, sizeof err), 0) << err;
    // Taken before the feed is freed, so that the figure covers the parse and nothing else.
    long n = ov_alloc_count() - before;
    ovpod_feed_free(&f);
    return n;
}

// Parses the document and asks the feed how many bytes it holds. The question has to come while
// the feed is still alive, before the free. Costs compares two such results, one with and one
// without a long text.
size_t feed_bytes(const std::string &doc) {
    feed_t f;
    char err[160];
    EXPECT_EQ(ovpod_feed_parse(doc.data(), doc.size(), &f, err, sizeof err), 0) << err;
    size_t n = ovpod_feed_bytes(&f);
    ovpod_feed_free(&f);
    return n;
}

const char *kUrl = "https://ns.example/feed.xml";

// One feed served at kUrl.
struct OneFeed {
    // Copied out with strdup on each request, so a fixture must not contain a NUL byte: the body
    // would end there.
    std::string body;
    // The transport carries the address of this object. A copy of the object would still be
    // answered by the first one, so instances are built in place and not copied.
    telvane_io io{this, &OneFeed::get, nullptr, nullptr};
    // Every instance serves the same address and the cache is shared by the whole process. Without
    // the clearing, a body cached by an earlier test or loop pass could answer instead of the new
    // one. It happens once, here, and not at each listing.
    explicit OneFeed(std::string b) : body(std::move(b)) { ovpod_cache_clear(); }
    // Follows the transport contract: 0 with a body and an HTTP status, or -1 with an error text.
    // Both texts are allocated with strdup.
    static int get(void *c, const char *u, char **body, long *code, char **err) {
        auto *h = static_cast<OneFeed *>(c);
        // Only the feed itself can be fetched. A request for any other address, say that of an
        // image or a source, fails instead of reaching a network.
        if (strcmp(u, kUrl) != 0) {
            *err = strdup("not found");
            return -1;
        }
        *body = strdup(h->body.c_str());
        *code = 200;
        return 0;
    }
    // With kUrl as the folder it lists the episodes, with "" the root. A failure becomes text such
    // as "rc -1" followed by the message, which is not JSON, so the Json built from it reports the
    // reason in the test's output.
    std::string list(const char *folder) {
        std::string st = std::string("{\"URL\":\"") + kUrl + "\"}";
        // Large enough for every listing made here. An answer that does not fit comes back as an
        // error code and not as a shortened text.
        std::vector<char> out(1 << 20);
        int rc = ovrch_get()->list(&io, st.c_str(), folder, out.data(), (int)out.size());
        return rc == 0 ? std::string(out.data()) : "rc " + std::to_string(rc) + out.data();
    }
    // Asks for the playable address of an entry given as JSON. On failure it answers "rc " and the
    // code, a prefix that no JSON answer has, so callers can test for it.
    std::string stream(const std::string &entry) {
        std::string st = std::string("{\"URL\":\"") + kUrl + "\"}";
        std::vector<char> out(1 << 16);
        int rc = ovrch_get()->stream_url(&io, st.c_str(), entry.c_str(), out.data(),
                                         (int)out.size());
        return rc == 0 ? std::string(out.data()) : "rc " + std::to_string(rc);
    }
};

// The fragment goes after the channel's title and before the items, so a test can vary one part
// while the rest of the feed stays the same.
std::string channel(const std::string &in, const std::string &items) {
    return "<rss><channel><title>T</title>" + in + items + "</channel></rss>";
}
// A complete, playable episode with the fragment as its last children. The fixed title "A" matters
// to the itunes:title readings, and the fixed guid "g" is the id by which the alternate is played.
std::string item(const std::string &in, const std::string &guid = "g") {
    return "<item><title>A</title><guid>" + guid +
           "</guid><enclosure url=\"https://c.example/a.mp3\" type=\"audio/mpeg\"/>" + in +
           "</item>";
}

// The JSON value at a path of members and indexes ("items.0.persons").
struct Json {
    // Owned by this object and freed with it. Values and strings returned through at() point into
    // the document, so they must not be used after the Json has gone.
    jdoc *d = nullptr;
    explicit Json(const std::string &s) { EXPECT_EQ(jdoc_parse(s.data(), s.size(), &d), JSON_OK) << s; }
    ~Json() { jdoc_free(d); }
    // Walks one part at a time: "items.0.persons" takes the member items, its element 0, then the
    // member persons. An empty path gives the root. The loop stops as soon as a step finds
    // nothing, so a missing member anywhere on the way gives null, which the tests use to show
    // absence.
    const jval *at(const std::string &path) const {
        const jval *v = jdoc_root(d);
        size_t i = 0;
        while (v && i < path.size()) {
            size_t j = path.find('.', i);
            std::string part = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
            // A part that begins with a digit is an index, anything else a member name, so a
            // member whose name starts with a digit cannot be reached. The cast is needed because
            // isdigit is undefined for negative char values.
            v = isdigit(static_cast<unsigned char>(part[0])) ? jv_at(v, std::stoul(part))
                                                              : jv_get(v, part.c_str());
            // Steps over the dot; after the last part it moves to the end of the path, which ends
            // the loop.
            i = j == std::string::npos ? path.size() : j + 1;
        }
        return v;
    }
};

// Writes the pattern n times, with each "%d" replaced by the running number from 0: "k%d," three
// times gives "k0,k1,k2,". A pattern without "%d" is repeated unchanged, as the one for values is.
std::string repeat(const std::string &fmt, int n) {
    std::string s;
    for (int i = 0; i < n; i++) {
        std::string x = fmt;
        // Searches from the start again after each replacement. This ends because the digits put
        // in can never form a new "%d".
        for (size_t p; (p = x.find("%d")) != std::string::npos;)
            x.replace(p, 2, std::to_string(i));
        s += x;
    }
    return s;
}

} // namespace

// Every list stops at its cap; what lies beyond allocates nothing.
TEST(PodcastNs, Caps) {
    // One row for each capped list: how to write many of its entries, where the export shows them,
    // and how many may remain. In the rows for keywords and srcset the entries share one text or
    // attribute, so more of them make a longer string and not more elements; those rows do not ask
    // for a fixed cost.
    struct Case {
        const char *what;
        bool in_item;     // the fragment stands in an item (else in the channel)
        std::string wrap; // around the repeated part: "(" before ")" after, "" none
        std::string part;
        const char *path;
        int cap;
        bool fixed_cost; // past the cap, not one allocation more
    } kCases[] = {
        {"item persons", true, "", "<podcast:person>P%d</podcast:person>", "items.0.persons", 32, true},
        {"feed persons", false, "", "<podcast:person>P%d</podcast:person>", "persons", 32, true},
        {"alternates", true, "",
         "<podcast:alternateEnclosure type=\"audio/mpeg\"><podcast:source uri=\"/%d.mp3\"/>"
         "</podcast:alternateEnclosure>",
         "items.0.alternates", 16, true},
        {"sources", true, "<podcast:alternateEnclosure type=\"audio/mpeg\">(</podcast:alternateEnclosure>",
         "<podcast:source uri=\"/%d.mp3\"/>", "items.0.alternates.0.sources", 8, true},
        {"soundbites", true, "", "<podcast:soundbite startTime=\"%d\" duration=\"1\"/>",
         "items.0.soundbites", 32, true},
        {"keywords", true, "<itunes:keywords>(</itunes:keywords>", "k%d,", "items.0.keywords", 32,
         false},
        {"values", true, "", "<podcast:value type=\"lightning\"/>", "items.0.value", 4, true},
        {"recipients", false, "<podcast:value type=\"lightning\">(</podcast:value>",
         "<podcast:valueRecipient name=\"r%d\" split=\"1\"/>", "value.0.recipients", 32, true},
        {"time splits", true, "<podcast:value type=\"lightning\">(</podcast:value>",
         "<podcast:valueTimeSplit startTime=\"%d\" duration=\"1\"/>", "items.0.value.0.time_splits",
         32, true},
        {"images", true, "", "<podcast:image href=\"/%d.jpg\"/>", "items.0.images", 16, true},
        {"srcset images", false, "<podcast:images srcset=\"(\"/>", "/%d.jpg 100w,", "images", 16,
         false},
        {"locations", false, "", "<podcast:location>L%d</podcast:location>", "locations", 4, true},
        {"social", true, "", "<podcast:socialInteract uri=\"/%d\" protocol=\"x\"/>",
         "items.0.social_interact", 16, true},
        {"chat", true, "", "<podcast:chat server=\"s%d\"/>", "items.0.chat", 4, true},
        {"txt", false, "", "<podcast:txt>t%d</podcast:txt>", "txt", 16, true},
        {"category paths", false, "", "<itunes:category text=\"C%d\"/>", "categories", 16, false},
        {"trailers", false, "", "<podcast:trailer url=\"/t%d.mp3\"/>", "trailers", 16, true},
        {"remote items", false, "", "<podcast:remoteItem feedGuid=\"f%d\"/>", "remote_items", 64,
         true},
        {"podroll", false, "<podcast:podroll>(</podcast:podroll>",
         "<podcast:remoteItem feedGuid=\"f%d\"/>", "podroll", 64, true},
        {"blocks", false, "", "<podcast:block id=\"b%d\">yes</podcast:block>", "block.podcast", 8,
         true},
        {"live items", false, "",
         "<podcast:liveItem status=\"live\"><guid>l%d</guid>"
         "<enclosure url=\"https://c.example/l.mp3\"/></podcast:liveItem>",
         "live_items", 8, true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // Builds a feed with n entries. The "(" in wrap marks where they go and is itself dropped:
        // for keywords and n = 2 the result is "<itunes:keywords>k0,k1,</itunes:keywords>". A
        // channel fragment is still followed by one plain item, so both kinds of feed have exactly
        // one.
        auto doc = [&](int n) {
            std::string frag = repeat(c.part, n);
            if (!c.wrap.empty()) {
                size_t p = c.wrap.find('(');
                frag = c.wrap.substr(0, p) + frag + c.wrap.substr(p + 1);
            }
            return c.in_item ? channel("", item(frag)) : channel(frag, item(""));
        };
        // One below the cap, the cap itself, one above and far above: for a cap of 4 these are 3,
        // 4, 5 and 44 entries, and 3, 4, 4 and 4 must remain. The first shows that nothing is cut
        // too early.
        for (int n : {c.cap - 1, c.cap, c.cap + 1, c.cap + 40}) {
            Json j(export_of(doc(n)));
            EXPECT_EQ(jv_count(j.at(c.path)), static_cast<size_t>(n < c.cap ? n : c.cap)) << n;
        }
        // Both feeds are already past the cap, so equal counts mean that the 39 further entries
        // cost no allocation at all. Starting from cap + 1 leaves out whatever the first entry too
        // many may cost.
        if (c.fixed_cost) {
            EXPECT_EQ(parse_allocations(doc(c.cap + 1)), parse_allocations(doc(c.cap + 40)));
        }
    }
    // The listings offer fewer.
    std::string alts = repeat("<podcast:alternateEnclosure type=\"audio/mpeg\"><podcast:source "
                              "uri=\"/%d.mp3\"/></podcast:alternateEnclosure>",
                              12);
    // Seven persons, like the twelve alternates above, lie within what the parser keeps (32 and
    // 16). Whatever is missing below was therefore cut by the listing and not by the parser.
    std::string people = repeat("<podcast:person img=\"/%d.jpg\">P%d</podcast:person>", 7);
    OneFeed h(channel("", item(alts + people)));
    Json l(h.list(kUrl));
    EXPECT_EQ(jv_count(l.at("0.alternates")), 8u);
    EXPECT_EQ(jv_count(l.at("0.persons")), 4u);
    // The last person that fits still has an image, resolved against the feed's address.
    EXPECT_STREQ(jv_str(l.at("0.persons.3.img")), "https://ns.example/3.jpg");
}

// An address no player can stream is never offered: the alternate, the
// trailer and the live item are left out, a person keeps no image.
TEST(PodcastNs, HostileAddresses) {
    // Each string is pasted into XML attributes as it stands, so a new one must be valid there: no
    // double quote and no bare ampersand. The "&#9;" turns into a tab only when the parser decodes
    // it.
    const char *kHostile[] = {
        "javascript:alert(1)",
        "data:audio/mpeg;base64,AAAA",
        "file:///etc/passwd",
        "ftp://files.example/a.mp3",
        "https://a.example/a&#9;b.mp3", // a control byte
        "ipfs://QmHash",
        "magnet:?xt=urn:btih:abc",
        "rtmp://live.example/x",
    };
    for (const char *bad : kHostile) {
        SCOPED_TRACE(bad);
        std::string b = bad;
        // The bad address is the alternate's only source, so nothing is left to play and the whole
        // alternate has to go. The person has a name besides the image and can stay.
        std::string items =
            item("<podcast:alternateEnclosure type=\"audio/mpeg\"><podcast:source uri=\"" + b +
                 "\"/></podcast:alternateEnclosure><podcast:person img=\"" + b +
                 "\">Pat</podcast:person>");
        std::string live = "<podcast:liveItem status=\"live\" start=\"2025-01-01T00:00:00Z\">"
                           "<guid>lv</guid><enclosure url=\"" +
                           b + "\"/></podcast:liveItem>";
        // The bad trailer is dated 2025 and the playable one 2020. If unusable trailers were
        // skipped before the newest is chosen, the old one would show up in the root listing.
        std::string trailer = "<podcast:trailer url=\"" + b + "\" pubdate=\"Mon, 06 Jan 2025 "
                              "08:00:00 GMT\"/><podcast:trailer url=\"/old.mp3\" pubdate=\"Mon, "
                              "06 Jan 2020 08:00:00 GMT\"/>";
        OneFeed h(channel(trailer + live, items));
        std::string list = h.list(kUrl);
        Json l(list);
        EXPECT_EQ(jv_count(jdoc_root(l.d)), 1u) << list; // the live item is not listed
        // The member must be absent altogether; an empty array would make this fail.
        EXPECT_EQ(l.at("0.alternates"), nullptr) << list;
        EXPECT_STREQ(jv_str(l.at("0.persons.0.name")), "Pat");
        EXPECT_EQ(l.at("0.persons.0.img"), nullptr) << list;
        // The newest trailer is the hostile one: no older one stands in.
        std::string root = h.list("");
        EXPECT_EQ(root.find("trailer_url"), std::string::npos) << root;
        // The export shows the feed as written.
        std::string ex = export_of(channel(trailer + live, items));
        // The parser keeps the addresses that the listing leaves out, so the filtering belongs to
        // the listing and not to the parse.
        EXPECT_NE(ex.find("\"live_items\":["), std::string::npos) << ex;
        EXPECT_NE(ex.find("\"sources\":[{\"uri\":"), std::string::npos) << ex;
    }
    // Torrents are no locator, by type or by name; the next source serves.
    std::string torrents =
        "<podcast:alternateEnclosure type=\"audio/mpeg\">"
        "<podcast:source uri=\"https://t.example/a\" type=\"application/x-bittorrent\"/>"
        "<podcast:source uri=\"https://t.example/a.TORRENT?x=1\"/>"
        "<podcast:source uri=\"https://t.example/a.mp3\"/></podcast:alternateEnclosure>"
        "<podcast:alternateEnclosure type=\"application/x-bittorrent\">"
        "<podcast:source uri=\"https://t.example/b\"/></podcast:alternateEnclosure>";
    // In the first alternate one source is refused by its type and one by its name, in spite of
    // the upper case and the query behind it. The third is used. The second alternate is a torrent
    // by its own type, although its source does not say so, and disappears.
    OneFeed h(channel("", item(torrents)));
    Json l(h.list(kUrl));
    EXPECT_EQ(jv_count(l.at("0.alternates")), 1u);
    EXPECT_STREQ(jv_str(l.at("0.alternates.0.locator")), "https://t.example/a.mp3");
}

// A host plays an alternate by handing its entry with the alternate's
// locator to the stream-URL slot; a live item is found by its id as listed.
TEST(PodcastNs, PlayingAlternatesAndLiveItems) {
    // The start time places this entry before the ordinary episode, which carries no date. The
    // relative enclosure has to come back as a full address when the item is played.
    std::string live = "<podcast:liveItem status=\"pending\" start=\"2030-01-01T00:00:00Z\">"
                       "<guid>lv</guid><enclosure url=\"/live.mp3\"/></podcast:liveItem>";
    OneFeed h(channel(live, item("<podcast:alternateEnclosure type=\"audio/opus\"><podcast:source "
                                 "uri=\"/low.opus\"/></podcast:alternateEnclosure>")));
    Json l(h.list(kUrl));
    // The checks below use fixed indexes, 0 for the live item and 1 for the episode, so a
    // different order ends the test here.
    ASSERT_STREQ(jv_str(l.at("0.id")), "lv"); // ordered by its start
    EXPECT_STREQ(jv_str(l.at("0.live.status")), "pending");
    EXPECT_EQ(jv_count(l.at("1.alternates")), 1u);
    const char *alt = jv_str(l.at("1.alternates.0.locator"));
    // Ends the test if the locator is missing, because a null pointer must not be appended to the
    // string below.
    ASSERT_STREQ(alt, "https://ns.example/low.opus");
    // The id is that of the episode, whose own enclosure is a.mp3, yet the answer must be the opus
    // file: the address in the entry decides.
    EXPECT_EQ(h.stream(std::string("{\"id\":\"g\",\"path\":\"") + kUrl + "/g\",\"stream_url\":\"" +
                       alt + "\"}"),
              "{\"url\":\"https://ns.example/low.opus\",\"headers\":{}}");
    // This entry brings no stream address, so the live item has to be looked up in the feed by its
    // id and its enclosure resolved.
    EXPECT_EQ(h.stream(std::string("{\"id\":\"lv\",\"path\":\"") + kUrl + "\"}"),
              "{\"url\":\"https://ns.example/live.mp3\",\"headers\":{}}");
    // A prefix test: rfind from position 0 matches only at the very start. The entry holds nothing
    // but an address that cannot be streamed, and it must be refused, not handed back.
    EXPECT_EQ(h.stream("{\"stream_url\":\"ipfs://QmHash\"}").rfind("rc ", 0), 0u);
}

// Checks the small readers first by calling them directly, then the same kind of rules through a
// whole parse and export. A new reading usually needs just one more row in the table concerned.
TEST(PodcastNs, Readings) {
    struct {
        // A null medium means not recognised. Letter case is ignored and the fixed spelling
        // returned, so "podcastl" gives "podcastL". Blanks are not trimmed: "music " is unknown.
        // Nor does a final L work with every name, as "mixedL" shows.
        const char *text, *medium;
    } kMedia[] = {
        {"podcast", "podcast"}, {"MUSIC", "music"},     {"Video", "video"},
        {"film", "film"},       {"audiobook", "audiobook"}, {"newsletter", "newsletter"},
        {"blog", "blog"},       {"publisher", "publisher"}, {"course", "course"},
        {"mixed", "mixed"},     {"podcastl", "podcastL"},   {"MusicL", "musicL"},
        {"courseL", "courseL"}, {"radio", nullptr},         {"music ", nullptr},
        {"", nullptr},          {"mixedL", nullptr},
    };
    for (const auto &r : kMedia) {
        SCOPED_TRACE(r.text);
        const char *got = podns::read_medium(r.text, strlen(r.text));
        if (r.medium)
            EXPECT_STREQ(got, r.medium);
        else
            EXPECT_EQ(got, nullptr);
    }
    // Bitrates and lengths: integers, a fraction rounded.
    struct {
        const char *text;
        // -1 stands for a text that is not accepted. Halves go up: 1.5 gives 2 and 1.49 gives 1.
        // Blanks around the number are allowed, but a point needs digits on both sides, and signs,
        // exponents and units are refused, so "-5" gives -1 for that reason and not as a value.
        long long v;
    } kNumbers[] = {{"128000", 128000}, {"511276.52", 511277}, {"1.5", 2}, {"1.49", 1},
                    {" 7 ", 7},         {"0", 0},             {"-5", -1}, {"1e3", -1},
                    {"", -1},           {"1.", -1},           {".5", -1}, {"12kbps", -1}};
    for (const auto &r : kNumbers) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(podns::ns_read_number(r.text), r.v);
    }
    struct {
        // Each capital becomes an underscore and its small letter, even in a run of capitals,
        // while "-" and ":" become underscores.
        const char *name, *key;
    } kNames[] = {{"feedGuid", "feed_guid"},   {"aspect-ratio", "aspect_ratio"},
                  {"accountURL", "account_u_r_l"}, {"xml:lang", "xml_lang"},
                  {"split", "split"},         {"remoteStartTime", "remote_start_time"}};
    for (const auto &r : kNames) {
        // The name can grow: "accountURL" has 10 characters and its key 13. The buffer must leave
        // room for one more character per capital.
        char out[64];
        size_t n = podns::snake_name(r.name, strlen(r.name), out);
        // Built from the returned length, so the test does not rely on a terminating NUL.
        EXPECT_EQ(std::string(out, n), r.key);
    }
    // Through the parser: each reading as the export shows it ("" none).
    struct Case {
        const char *what;
        bool in_item;
        std::string frag;
        const char *member; // its JSON as written, or absent
        // An empty string means that the member must not appear at all. Times are seconds turned
        // into whole milliseconds: a start of "1e1" is 10000 and a duration of "0.001" is 1. In
        // the value row a split of 90 is typed as a number, while "1.5" and "-3" stay strings.
        std::string want;
    } kCases[] = {
        {"itunes:complete yes", false, "<itunes:complete>Yes</itunes:complete>", "complete", "true"},
        {"itunes:complete no", false, "<itunes:complete>no</itunes:complete>", "complete", ""},
        {"itunes:complete other", false, "<itunes:complete>true</itunes:complete>", "complete", ""},
        {"updateFrequency complete", false,
         "<podcast:updateFrequency complete=\"TRUE\">w</podcast:updateFrequency>", "complete",
         "true"},
        {"updateFrequency not complete", false,
         "<podcast:updateFrequency complete=\"false\">w</podcast:updateFrequency>", "complete", ""},
        {"medium unknown", false, "<podcast:medium>radio</podcast:medium>", "medium", ""},
        {"soundbite at 0", true, "<podcast:soundbite startTime=\"0\" duration=\"0.25\"/>",
         "soundbites", "[{\"start_ms\":0,\"duration_ms\":250}]"},
        {"soundbite exact decimals", true,
         "<podcast:soundbite startTime=\"1e1\" duration=\"0.001\">t</podcast:soundbite>",
         "soundbites", "[{\"start_ms\":10000,\"duration_ms\":1,\"title\":\"t\"}]"},
        {"soundbite without duration", true, "<podcast:soundbite startTime=\"5\"/>", "soundbites",
         ""},
        {"soundbite of zero length", true, "<podcast:soundbite startTime=\"5\" duration=\"0\"/>",
         "soundbites", ""},
        {"soundbite bad start", true, "<podcast:soundbite startTime=\"1:00\" duration=\"5\"/>",
         "soundbites", ""},
        {"podcast:episode decimal", true, "<podcast:episode>100.5</podcast:episode>", "episode", ""},
        {"podcast:episode", true, "<podcast:episode display=\"Ep\">12</podcast:episode>", "episode",
         "12"},
        {"itunes:episode first", true,
         "<podcast:episode>12</podcast:episode><itunes:episode>3</itunes:episode>", "episode", "3"},
        {"podcast:season name", true,
         "<podcast:season name=\"Year &amp; two\">0</podcast:season>", "season_name",
         "\"Year & two\""},
        {"season without a number", true, "<podcast:season name=\"N\">0</podcast:season>", "season",
         ""},
        {"person roles lower-cased", true,
         "<podcast:person role=\"Guest\" group=\"Cast\">X</podcast:person>", "persons",
         "[{\"name\":\"X\",\"role\":\"guest\",\"group\":\"cast\"}]"},
        {"person without a name", true, "<podcast:person role=\"host\"> </podcast:person>",
         "persons", ""},
        {"alternate without type", true,
         "<podcast:alternateEnclosure length=\"5\"><podcast:source uri=\"/a\"/>"
         "</podcast:alternateEnclosure>",
         "alternates", ""},
        {"itunes:title like the title", true, "<itunes:title>A</itunes:title>", "itunes_title", ""},
        {"itunes:title of its own", true, "<itunes:title>B</itunes:title>", "itunes_title",
         "\"B\""},
        {"keywords trimmed", true, "<itunes:keywords> a , ,b,</itunes:keywords>", "keywords",
         "[\"a\",\"b\"]"},
        {"lenient text", true, "<podcast:person>Caf&eacute; &bogus;</podcast:person>", "persons",
         "[{\"name\":\"Caf\u00e9 &bogus;\"}]"},
        {"value: whole numbers and a flag typed, the rest as written", true,
         "<podcast:value type=\"lightning\" method=\"keysend\" suggested=\"0.5\">"
         "<podcast:valueRecipient name=\"a\" split=\"90\" fee=\"TRUE\"/>"
         "<podcast:valueRecipient name=\"b\" split=\"1.5\" fee=\"maybe\"/>"
         "<podcast:valueRecipient name=\"c\" split=\"-3\" fee=\"false\"/></podcast:value>",
         "value",
         "[{\"type\":\"lightning\",\"method\":\"keysend\",\"suggested\":\"0.5\","
         "\"recipients\":[{\"name\":\"a\",\"split\":90,\"fee\":true},"
         "{\"name\":\"b\",\"split\":\"1.5\",\"fee\":\"maybe\"},"
         "{\"name\":\"c\",\"split\":\"-3\",\"fee\":false}]}]"},
        {"live item status", false,
         "<podcast:liveItem status=\"Ended\" start=\"bad\"><guid>l</guid></podcast:liveItem>",
         "live_items",
         "[{\"title\":\"\",\"id\":\"l\",\"id_fallback\":false,\"url\":\"\",\"size\":-1,"
         "\"mtime_ms\":-1,\"duration_s\":-1,\"enclosure_type\":\"\",\"status\":\"ended\","
         "\"start_ms\":-1,\"end_ms\":-1}]"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // There is just one item in either case, and the fragment is the only thing in the feed
        // that could produce the member, so a search of the whole text is enough.
        std::string ex = export_of(c.in_item ? channel("", item(c.frag)) : channel(c.frag, item("")));
        // Never the first member of its object, nor named so inside another.
        std::string key = std::string(",\"") + c.member + "\":";
        // The key includes its closing quote and colon, so looking for "season" does not stop at
        // "season_name". The row with season number 0 depends on this.
        size_t at = ex.find(key);
        if (c.want.empty()) {
            EXPECT_EQ(at, std::string::npos) << ex;
        } else {
            // For lists the wanted text runs to the closing bracket, so an extra element or member
            // makes the search fail as well.
            EXPECT_NE(ex.find(key + c.want), std::string::npos) << ex;
        }
    }
}

// Elements where they do not belong add nothing: the answers are those of
// the feed without them.
TEST(PodcastNs, PlacesThatGiveNothing) {
    // Item elements placed directly in the channel, children without their parent, and a person
    // inside the image, which is otherwise a proper element.
    std::string misplaced_channel =
        "<image><url>/i.png</url><podcast:person>In the image</podcast:person></image>"
        "<podcast:source uri=\"https://c.example/s.mp3\"/>"
        "<podcast:alternateEnclosure type=\"audio/mpeg\"><podcast:source uri=\"/x\"/>"
        "</podcast:alternateEnclosure>"
        "<podcast:soundbite startTime=\"1\" duration=\"2\"/><itunes:title>X</itunes:title>"
        "<itunes:name>Owner-less</itunes:name><podcast:valueRecipient name=\"r\"/>"
        "<podcast:integrity type=\"sri\" value=\"v\"/>"
        "<podcast:socialInteract protocol=\"x\"/><podcast:season name=\"s\">1</podcast:season>";
    // The reverse case: channel elements inside an item, among them a live item nested in an
    // episode and a person inside a media group.
    std::string misplaced_item =
        "<itunes:category text=\"Arts\"/><podcast:trailer url=\"/t.mp3\"/>"
        "<podcast:medium>music</podcast:medium><itunes:owner><itunes:name>N</itunes:name>"
        "</itunes:owner><podcast:podroll><podcast:remoteItem feedGuid=\"f\"/></podcast:podroll>"
        "<podcast:remoteItem feedGuid=\"f\"/><itunes:complete>yes</itunes:complete>"
        "<podcast:liveItem status=\"live\"><guid>nested</guid></podcast:liveItem>"
        "<podcast:block>yes</podcast:block><itunes:block>yes</itunes:block>"
        "<media:group><podcast:person>In a group</podcast:person></media:group>";
    std::string with = channel(misplaced_channel, item(misplaced_item));
    // The image stays, since only the person within it is misplaced. The two feeds then differ in
    // nothing but the elements that must be ignored.
    std::string without = channel("<image><url>/i.png</url></image>", item(""));
    // Compares the complete exports, so a trace left in any member would show, not only in the
    // ones named above.
    EXPECT_EQ(export_of(with), export_of(without));
    OneFeed a(with), b(without);
    EXPECT_EQ(a.list(kUrl), b.list(kUrl));
    EXPECT_EQ(a.list(""), b.list(""));
    // Deeper than three levels, a category is cut.
    std::string deep = export_of(channel(
        "<itunes:category text=\"A\"><itunes:category text=\"B\"><itunes:category text=\"C\">"
        "<itunes:category text=\"D\"/></itunes:category></itunes:category></itunes:category>",
        item("")));
    // The closing brackets matter: D is missing from the path, and the nesting gives one path for
    // its deepest level, not further ones for A or for A and B.
    EXPECT_NE(deep.find("\"categories\":[[\"A\",\"B\",\"C\"]]"), std::string::npos) << deep;
}

// Items dropped beyond the newest 500 allocate nothing for the extension,
// and what a kept item holds counts against the cache's budget.
TEST(PodcastNs, Costs) {
    // The first 500 items are dated 28 February and all later ones 1 February, so the newest 500
    // are known and the rest are those to drop. Each item has the same extension elements, whether
    // kept or not.
    auto feed = [](int n) {
        std::string s = "<rss><channel>";
        for (int i = 0; i < n; i++) {
            int day = i < 500 ? 28 : 1;
            s += "<item><guid>g" + std::to_string(i) +
                 "</guid><enclosure url=\"https://c.example/a.mp3\"/>"
                 "<pubDate>" +
                 std::to_string(day) +
                 " Feb 2025 10:00:00 GMT</pubDate>"
                 "<podcast:person role=\"host\" img=\"/a.jpg\">Ann</podcast:person>"
                 "<podcast:alternateEnclosure type=\"audio/opus\" bitrate=\"1\">"
                 "<podcast:source uri=\"/a.opus\"/></podcast:alternateEnclosure>"
                 "<podcast:season name=\"S\">1</podcast:season>"
                 "<podcast:soundbite startTime=\"0\" duration=\"1\">b</podcast:soundbite></item>";
        }
        return s + "</channel></rss>";
    };
    // The larger feed has 2500 more items. A single allocation for each would exceed the allowance
    // of 16 by far, so the extension elements of dropped items must not be stored even for a
    // moment.
    EXPECT_LE(parse_allocations(feed(3000)), parse_allocations(feed(500)) + 16);

    // Long enough that leaving it out of the sum could not be hidden by the size of the structures
    // around it.
    const std::string big(20000, 'n');
    // The same feed without the long text. The comparisons ask for at least this much plus 20000
    // bytes, and not for an exact sum, because the element holding the text takes some room too.
    size_t plain = feed_bytes(channel("", item("")));
    EXPECT_GE(feed_bytes(channel("", item("<podcast:person>" + big + "</podcast:person>"))),
              plain + big.size());
    // The same for a person of the channel, which is stored with the feed and not with an item.
    EXPECT_GE(feed_bytes(channel("<podcast:person>" + big + "</podcast:person>", item(""))),
              plain + big.size());
    // A live item has texts of its own, here a title, and these have to be counted as well.
    EXPECT_GE(feed_bytes(channel("<podcast:liveItem status=\"live\"><title>" + big +
                                     "</title></podcast:liveItem>",
                                 item(""))),
              plain + big.size());
}
