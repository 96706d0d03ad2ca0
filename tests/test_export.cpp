// Feed-to-JSON export: the whole description of a feed, exactly as parsed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ovpod_internal.h"
#include "ovpod_json.h"

#include "test_files.h"

namespace {

// Calls the C entry point that turns a feed into JSON and checks its result down to the byte,
// together with what it leaves in the caller's variables. Most tests go through run, which copies
// the outcome into a Result and frees the returned text, so they need no cleanup of their own. The
// refusal and allocation tests call the function directly, because they vary the pointers and
// sizes or make allocations fail. The last test looks at the parsed feed itself instead of its
// JSON.
struct Result {
    int rc;
    std::string json;
    std::string err;
};

// Starts with a bogus pointer and a junk message, so that the checks prove the function sets both
// itself: null after a refusal, and an empty message after success. The text belongs to the caller
// and is released with free.
Result run(const std::string &doc) {
    char *out = reinterpret_cast<char *>(1);
    char err[160] = "junk";
    Result r;
    r.rc = ovpod_parse_feed(doc.data(), static_cast<int64_t>(doc.size()), &out, err, sizeof err);
    r.err = err;
    if (r.rc == 0) {
        EXPECT_NE(out, nullptr);
        r.json = out;
        free(out);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return r;
}

// Writes one item in the export's member order. Nothing is escaped, so the arguments must already
// be in JSON form, and it suits only items without details, since those would follow
// enclosure_type.
std::string item_json(const std::string &title, const std::string &id, bool fb,
                      const std::string &url, long long size, long long mtime, long long dur,
                      const std::string &type) {
    return "{\"title\":\"" + title + "\",\"id\":\"" + id +
           "\",\"id_fallback\":" + (fb ? "true" : "false") + ",\"url\":\"" + url +
           "\",\"size\":" + std::to_string(size) + ",\"mtime_ms\":" + std::to_string(mtime) +
           ",\"duration_s\":" + std::to_string(dur) + ",\"enclosure_type\":\"" + type + "\"}";
}

// A literal's bytes, NUL bytes included.
template <size_t N> std::string bytes(const char (&s)[N]) {
    // N counts the literal's terminator, hence the minus one. Passing the length is what keeps the
    // inner NUL bytes; a string built from the pointer alone would stop at the first.
    return std::string(s, N - 1);
}

} // namespace

TEST(FeedExport, PodcastFeedInFull) {
    const std::string dir = std::string(OVPOD_TEST_DATA) + "/xml/";
    std::string want = slurp(dir + "podcast.json");
    while (!want.empty() && want.back() == '\n')
        want.pop_back();
    Result r = run(slurp(dir + "podcast.xml"));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.json, want);
    EXPECT_EQ(r.err, "");
}

// Absent numbers are written as -1 and absent texts as "". With neither a guid nor an enclosure
// there is nothing to derive an id from, so it stays empty and id_fallback stays false.
TEST(FeedExport, MinimalItem) {
    Result r = run("<rss><channel><item><title>Only</title></item></channel></rss>");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.json, "{\"title\":\"\",\"image\":\"\",\"format\":\"rss2\",\"items\":[" +
                          item_json("Only", "", false, "", -1, -1, -1, "") + "]}");
}

TEST(FeedExport, FallbackIdsDuplicatesAndItemsWithoutAddress) {
    // The first item has no guid, so its id is made from the enclosure address. The other two
    // share a guid and have no address, yet the export keeps both, in document order.
    Result r = run("<rss><channel><title>a/b</title>"
                   "<item><enclosure url='https://x/1.mp3' type='audio/mpeg'/></item>"
                   "<item><guid>same</guid></item><item><guid>same</guid></item>"
                   "</channel></rss>");
    ASSERT_EQ(r.rc, 0);
    char id[32];
    // The fallback id is "enc:" and sixteen hex digits of the FNV-1a hash of the address; 15 is
    // the length of that address without its terminator.
    snprintf(id, sizeof id, "enc:%016llx",
             static_cast<unsigned long long>(ovpod_fnv1a("https://x/1.mp3", 15, kFnvOffset)));
    EXPECT_EQ(r.json, "{\"title\":\"a/b\",\"image\":\"\",\"format\":\"rss2\",\"items\":[" +
                          item_json("", id, true, "https://x/1.mp3", -1, -1, -1, "audio/mpeg") +
                          "," + item_json("", "same", false, "", -1, -1, -1, "") + "," +
                          item_json("", "same", false, "", -1, -1, -1, "") + "]}");
}

// The root element alone decides the format name, and a feed without items still gets an empty
// array.
TEST(FeedExport, Formats) {
    struct {
        const char *doc, *json;
    } rows[] = {
        {"<feed><title>A</title></feed>",
         "{\"title\":\"A\",\"image\":\"\",\"format\":\"atom\",\"items\":[]}"},
        {"<rdf:RDF><channel><title>R</title></channel></rdf:RDF>",
         "{\"title\":\"R\",\"image\":\"\",\"format\":\"rdf\",\"items\":[]}"},
        {"<rss><channel><image><url>https://i/x.png</url></image></channel></rss>",
         "{\"title\":\"\",\"image\":\"https://i/x.png\",\"format\":\"rss2\",\"items\":[]}"},
    };
    for (const auto &row : rows) {
        Result r = run(row.doc);
        EXPECT_EQ(r.rc, 0) << row.doc;
        EXPECT_EQ(r.json, row.json);
    }
}

TEST(FeedExport, TextIsEscapedAndAlwaysValidUtf8) {
    // An encoded surrogate passes the parser; the export writes U+FFFD.
    Result r = run("<rss><channel><title>\"q\" \\ &#9;&#x1; &#xD800;\xED\xA0\x80 é</title>"
                   "</channel></rss>");
    ASSERT_EQ(r.rc, 0) << r.err;
    // The surrogate comes once as a reference and once as three raw bytes. The reference decodes
    // to the same three bytes, and each invalid byte becomes its own U+FFFD, so six stand in a
    // row.
    EXPECT_EQ(r.json, "{\"title\":\"\\\"q\\\" \\\\ \\t\\u0001 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                      "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD é\",\"image\":\"\",\"format\":\"rss2\","
                      "\"items\":[]}");
    EXPECT_EQ(utf8_valid_prefix(r.json.data(), r.json.size()), r.json.size());
}

// Every form the parser lets through but the strict ranges refuse, raw in
// the body or as a reference, in a short title, in long show notes (where
// it meets the escaper's block edges) and in an attribute: each maximal
// subpart becomes one U+FFFD, and the valid neighbours of each form stay.
TEST(FeedExport, LenientFormsAreRepairedWherever) {
    // In the first twelve forms the second byte is not allowed after its lead, so no two bytes
    // belong together and the count of replacements equals the count of bytes. The last six are
    // the nearest valid neighbours, such as U+D7FF and U+E000 on either side of the surrogates,
    // and must pass unchanged.
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } forms[] = {
        {"\xE0\x80\x80", R + R + R},
        {"\xE0\x9F\xBF", R + R + R},
        {"\xED\xA0\x80", R + R + R},
        {"\xED\xBF\xBF", R + R + R},
        {"\xF0\x80\x80\x80", R + R + R + R},
        {"\xF0\x8F\xBF\xBF", R + R + R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        {"\xF4\xBF\xBF\xBF", R + R + R + R},
        {"&#xD800;", R + R + R},
        {"&#xdbff;", R + R + R},
        {"&#56320;", R + R + R},
        {"&#xDFFF;", R + R + R},
        {"\xE0\xA0\x80", "\xE0\xA0\x80"},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"&#xD7FF;", "\xED\x9F\xBF"},
        {"&#xE000;", "\xEE\x80\x80"},
    };
    for (const auto &f : forms) {
        // The pads put the form just before, across and right at offsets 32 and 64 of the notes:
        // after 63 letters, for example, a three-byte form covers bytes 63 to 65.
        for (size_t before : {0u, 30u, 31u, 63u, 64u, 200u}) {
            // The tail has valid two-byte and four-byte characters and then 150 letters, so a
            // repair that skips or eats too much shows up in the text behind it.
            std::string pad(before, 'a'),
                tail = " caf\xC3\xA9 \xF0\x9F\x98\x80" + std::string(150, 'z');
            Result r = run("<rss><channel><title>" + f.in +
                           "x</title><item><title>t</title>"
                           "<enclosure url=\"u" +
                           f.in + "\"/><description>" + pad + f.in + tail +
                           "</description></item></channel></rss>");
            ASSERT_EQ(r.rc, 0) << r.err;
            EXPECT_NE(r.json.find("{\"title\":\"" + f.out + "x\""), std::string::npos) << f.in;
            EXPECT_NE(r.json.find("\"url\":\"u" + f.out + "\""), std::string::npos) << f.in;
            EXPECT_NE(r.json.find("\"description\":\"" + pad + f.out + tail + "\""),
                      std::string::npos)
                << f.in << " after " << before;
            EXPECT_EQ(utf8_valid_prefix(r.json.data(), r.json.size()), r.json.size());
        }
    }
}

TEST(FeedExport, Refusals) {
    EXPECT_EQ(run("").err, "empty feed body");
    EXPECT_EQ(run("<html></html>").err,
              "root element is not <rss>, <rdf:RDF> or <feed> (SPEC D11)");
    char *out = nullptr;
    char err[160];
    // A negative size is refused as too large, not as empty, and the string itself is fine, so
    // only the size can be the cause.
    EXPECT_EQ(ovpod_parse_feed("<rss></rss>", -1, &out, err, sizeof err), -1);
    EXPECT_STREQ(err, "feed larger than 16 MB (SPEC D10)");
    EXPECT_EQ(out, nullptr);
    // A null document counts as empty, whatever size comes with it.
    EXPECT_EQ(ovpod_parse_feed(nullptr, 5, &out, err, sizeof err), -1);
    EXPECT_STREQ(err, "empty feed body");
    // No out-pointer: refused without a message.
    EXPECT_EQ(ovpod_parse_feed("<rss></rss>", 11, nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "");
    // No message buffer: still -1, nothing written.
    EXPECT_EQ(ovpod_parse_feed("<x/>", 4, &out, nullptr, 100), -1);
    // A buffer of size 0 must not even receive a terminator, which the kept word proves.
    strcpy(err, "keep");
    EXPECT_EQ(ovpod_parse_feed("<x/>", 4, &out, err, 0), -1);
    EXPECT_STREQ(err, "keep");
    EXPECT_EQ(out, nullptr);
}

TEST(FeedExport, LeavesLastErrorAlone) {
    char buf[256];
    ovpod_download("{}", "{}", buf, sizeof buf); // always refused: sets the last error
    // Copied into a string, so that the comparison doesn't depend on the storage behind the
    // returned pointer. A successful and a failed parse must both leave the text as it was.
    std::string before = ovpod_last_error();
    Result r = run("<rss></rss>");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(before, ovpod_last_error());
    run("<bad");
    EXPECT_EQ(before, ovpod_last_error());
}

// Fails the first allocation, then the second, and so on, until a parse finishes without reaching
// the chosen one. A run may still succeed although an allocation failed, and then only valid UTF-8
// is asked for; otherwise the message must be exact and the out-pointer null.
TEST(FeedExport, AllocationFailures) {
    const std::string doc = slurp(std::string(OVPOD_TEST_DATA) + "/xml/podcast.xml");
    bool reached_end = false;
    for (long n = 1; n < 2000 && !reached_end; n++) {
        char *out = nullptr;
        char err[160];
        ov_alloc_fail_at(n);
        int rc =
            ovpod_parse_feed(doc.data(), static_cast<int64_t>(doc.size()), &out, err, sizeof err);
        // Fewer allocations than n means that the failure never struck, so each earlier one has
        // had its turn. The count is read before the call below sets the failure point anew.
        reached_end = ov_alloc_count() < n;
        ov_alloc_fail_at(0);
        if (rc == 0) {
            EXPECT_EQ(utf8_valid_prefix(out, strlen(out)), strlen(out));
            free(out);
        } else {
            EXPECT_STREQ(err, "out of memory") << n;
            EXPECT_EQ(out, nullptr);
        }
    }
    // Fails if the loop stopped at its bound of 2000, since later allocations would then be
    // untested.
    EXPECT_TRUE(reached_end);
}

TEST(FeedExport, NulBytesEndTextsEarly) {
    // The reader lets NUL bytes through; every text ends at its first one,
    // whether gathered, in CDATA, decoded or an attribute value.
    const struct {
        // The first row has NUL bytes in plain text and in an attribute; the second has them in
        // CDATA and after decoded references, where "x&amp;" still has to come out as "x&". When
        // adding rows, keep the digits 0 to 7 from following \0, because they would become part of
        // the escape.
        std::string doc, json;
    } rows[] = {
        {bytes("<rss><channel><item><title>ab\0cd</title><guid>x</guid><enclosure "
               "url=\"http://a/b\0c.mp3\" type=\"audio/mpeg\"/><description>d\0e"
               "</description></item></channel></rss>"),
         "{\"title\":\"\",\"image\":\"\",\"format\":\"rss2\",\"items\":[{\"title\":\"ab\",\"id\":"
         "\"x\",\"id_fallback\":false,\"url\":\"http://a/b\",\"size\":-1,\"mtime_ms\":-1,"
         "\"duration_s\":-1,\"enclosure_type\":\"audio/mpeg\",\"description\":\"d\"}]}"},
        {bytes("<rss><channel><item><title><![CDATA[ab\0cd]]></title><guid>x&amp;\0y</guid>"
               "<enclosure url=\"http://a/b&amp;\0c.mp3\" type=\"audio/mpeg\"/>"
               "<description>d&lt;\0e</description></item></channel></rss>"),
         "{\"title\":\"\",\"image\":\"\",\"format\":\"rss2\",\"items\":[{\"title\":\"ab\",\"id\":"
         "\"x&\",\"id_fallback\":false,\"url\":\"http://a/b&\",\"size\":-1,\"mtime_ms\":-1,"
         "\"duration_s\":-1,\"enclosure_type\":\"audio/mpeg\",\"description\":\"d<\"}]}"},
    };
    for (const auto &row : rows) {
        Result r = run(row.doc);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.json, row.json);
    }
}

TEST(FeedExport, StoredLengthsMatchTheTexts) {
    const std::string doc = slurp(std::string(OVPOD_TEST_DATA) + "/xml/podcast.xml");
    feed_t f;
    char err[160];
    ASSERT_EQ(ovpod_feed_parse(doc.data(), doc.size(), &f, err, sizeof err), 0) << err;
    int texts = 0;
    for (int i = 0; i < f.nitems; i++) {
        const feed_item *it = &f.items[i];
        ASSERT_NE(it->block, nullptr);
        // Collects the item's text pointers, those of its chapters and transcripts included. A
        // field the feed did not give may be null and is skipped below. A new text field in the
        // item should be added here, or its length goes unchecked.
        std::vector<const char *> all = {it->title,          it->id,           it->url,
                                         it->enclosure_type, it->description,  it->link,
                                         it->image,          it->chapters_url, it->chapters_type};
        for (int j = 0; j < it->npsc; j++) {
            all.push_back(it->psc[j].title);
            all.push_back(it->psc[j].href);
        }
        for (int j = 0; j < it->ntranscripts; j++) {
            const transcript *t = &it->transcripts[j];
            all.insert(all.end(), {t->url, t->type, t->language, t->rel});
        }
        for (const char *s : all) {
            if (!s) continue;
            texts++;
            EXPECT_EQ(ovpod_item_text_len(it, s), strlen(s)) << s;
        }
        // A text set apart from the block is measured.
        feed_item copy = *it;
        // This array lies outside the item's block, so its length can't come from there and has to
        // be counted. The copied item shares the block with the feed and must not be freed
        // separately.
        const char other[] = "elsewhere";
        EXPECT_EQ(ovpod_item_text_len(&copy, other), strlen(other));
    }
    // Guards against a pass without substance, where nearly all pointers were null and the loop
    // compared nothing.
    EXPECT_GT(texts, 20);
    ovpod_feed_free(&f);
}
