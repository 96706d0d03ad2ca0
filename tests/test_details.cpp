// Episode details and the feed's own facts: the readings, the show-notes
// summary, and one feed of each family compared in full, exported and listed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ovpod_values.h"
#include "ovpod_internal.h"

#include "test_files.h"

namespace {

// Feeds small documents to the feed parser, the single-value readers, the summary maker and the
// lister, and compares what comes back with fixtures or literal text. The tests reach the code by
// three routes: export_of for a whole document turned into JSON, OneFeed for a listing fetched
// through a fake network callback, and direct calls with a text and its length. OneFeed clears the
// shared feed cache when it is built, so it has to be constructed before its first listing.
// Fixture files lose their trailing newlines before the comparison, because the exported and
// listed text has none.
std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// One feed served at one address.
struct OneFeed {
    // The io table keeps a pointer to this object as its context, so a OneFeed must stay where it
    // was built: a copy's io would still point at the original.
    std::string url, body;
    telvane_io io{this, &OneFeed::get, nullptr, nullptr};
    // The cache outlives a single test, so it is emptied here; otherwise a feed stored earlier
    // under the same address could answer in place of this body.
    OneFeed(std::string u, std::string b) : url(std::move(u)), body(std::move(b)) {
        ovpod_cache_clear();
    }
    // Plays the network: the one known address gives the body with status 200, and another address
    // gives an error text and -1. Body and error are both fresh strdup copies, so the receiver
    // gets memory of its own and the strings held here are not touched.
    static int get(void *c, const char *u, char **body, long *code, char **err) {
        auto *h = static_cast<OneFeed *>(c);
        if (h->url != u) {
            *err = strdup("not found");
            return -1;
        }
        *body = strdup(h->body.c_str());
        *code = 200;
        return 0;
    }
    // Lists one folder through the source's own table of functions. The state JSON is put together
    // without escaping, so the address must hold no quote or backslash. A failure comes back as
    // "rc ", the code and whatever the buffer holds, which can't equal a fixture and shows the
    // reason in the test output.
    std::string list(const char *folder) {
        std::string st = "{\"URL\":\"" + url + "\"}";
        // The vector starts zeroed, so reading it as a C string is well defined even if a failing
        // call writes nothing.
        std::vector<char> out(1 << 20);
        int rc = ovrch_get()->list(&io, st.c_str(), folder, out.data(), (int)out.size());
        return rc == 0 ? std::string(out.data()) : "rc " + std::to_string(rc) + out.data();
    }
};

// Runs ovpod_summary with a buffer of its full size, and also checks that the returned length
// agrees with the terminator, which the callers then needn't repeat.
std::string summary(const std::string &notes) {
    char out[kSummaryMax + 1];
    size_t n = ovpod_summary(notes.c_str(), out);
    EXPECT_EQ(strlen(out), n);
    return std::string(out, n);
}

} // namespace

// Each family's fixture, exported and listed (folder and root), byte for byte.
TEST(Details, FamiliesInFull) {
    // Each family has four files that share its name: the feed, its export, the listing of the
    // feed's folder and the listing of the root. A new family needs all four and an entry in the
    // array below.
    const std::string dir = std::string(OVPOD_TEST_DATA) + "/details/";
    const char *kFamilies[] = {"apple", "podcast20", "podlove", "atom", "pc20ns", "itunes"};
    for (const char *fam : kFamilies) {
        SCOPED_TRACE(fam);
        std::string xml = slurp(dir + fam + ".xml");
        // Stops early on an empty fixture, which would otherwise show up as a confusing mismatch
        // further down.
        ASSERT_FALSE(xml.empty());
        EXPECT_EQ(export_of(xml), trimmed(slurp(dir + fam + ".json")));
        std::string url = std::string("https://") + fam + ".example/feed.xml";
        OneFeed h(url, xml);
        EXPECT_EQ(h.list(url.c_str()), trimmed(slurp(dir + fam + ".list.json")));
        EXPECT_EQ(h.list(""), trimmed(slurp(dir + fam + ".root.json")));
    }
}

// Feeds without any of the details answer as before: no member is added.
TEST(Details, AbsentDetailsAddNothing) {
    // Each detail here is present but unusable: a description and link that belong to the image, a
    // description nested in media:group, an empty season, a blank explicit flag, a transcript and
    // chapters without an address, and a chapter without a start. The expected export holds none
    // of them, while the image address stays relative as written.
    std::string doc = "<rss><channel><title>T</title><image><url>/i.png</url>"
                      "<description>the image's, not the feed's</description>"
                      "<link>https://img.example/</link></image>"
                      "<item><title>A</title><guid>a</guid>"
                      "<enclosure url='https://x.example/a.mp3' type='audio/mpeg'/>"
                      "<media:group><description>nested</description></media:group>"
                      "<itunes:season></itunes:season><itunes:explicit> </itunes:explicit>"
                      "<podcast:transcript type='text/vtt'/><podcast:chapters type='x'/>"
                      "<psc:chapter title='no start'/>"
                      "</item></channel></rss>";
    EXPECT_EQ(
        export_of(doc),
        "{\"title\":\"T\",\"image\":\"/i.png\",\"format\":\"rss2\",\"items\":[{\"title\":\"A\","
        "\"id\":\"a\",\"id_fallback\":false,\"url\":\"https://x.example/a.mp3\",\"size\":-1,"
        "\"mtime_ms\":-1,\"duration_s\":-1,\"enclosure_type\":\"audio/mpeg\"}]}");
}

// Gives each text to all three readers, so a word meant for one is also shown to mean nothing to
// the others. A count is plain digits up to 2147483647; one more, a sign, a fraction or an
// exponent gives 0, so "0" and unreadable text can't be told apart. Words match in any letter case
// but only as a whole: "fully" is not "full".
TEST(Details, Readings) {
    struct {
        const char *text;
        signed char explicit_flag;
        int count;
        signed char type;
    } kRows[] = {
        {"yes", TRI_TRUE, 0, EP_NONE},        {"True", TRI_TRUE, 0, EP_NONE},
        {"EXPLICIT", TRI_TRUE, 0, EP_NONE},   {"no", TRI_FALSE, 0, EP_NONE},
        {"false", TRI_FALSE, 0, EP_NONE},     {"Clean", TRI_FALSE, 0, EP_NONE},
        {"y", TRI_NONE, 0, EP_NONE},          {"", TRI_NONE, 0, EP_NONE},
        {"1", TRI_NONE, 1, EP_NONE},          {"0", TRI_NONE, 0, EP_NONE},
        {"007", TRI_NONE, 7, EP_NONE},        {"2147483647", TRI_NONE, 2147483647, EP_NONE},
        {"2147483648", TRI_NONE, 0, EP_NONE}, {"-3", TRI_NONE, 0, EP_NONE},
        {"+3", TRI_NONE, 0, EP_NONE},         {"3.0", TRI_NONE, 0, EP_NONE},
        {"1e3", TRI_NONE, 0, EP_NONE},        {"full", TRI_NONE, 0, EP_FULL},
        {"Trailer", TRI_NONE, 0, EP_TRAILER}, {"BONUS", TRI_NONE, 0, EP_BONUS},
        {"fully", TRI_NONE, 0, EP_NONE},      {"episode", TRI_NONE, 0, EP_NONE},
    };
    for (const auto &r : kRows) {
        SCOPED_TRACE(r.text);
        // The readers take a length next to the pointer, so the empty row passes 0 and must still
        // give the "none" values.
        size_t n = strlen(r.text);
        EXPECT_EQ(ovpod_read_explicit(r.text, n), r.explicit_flag);
        EXPECT_EQ(ovpod_read_count(r.text, n), r.count);
        EXPECT_EQ(ovpod_read_episode_type(r.text, n), r.type);
    }
    // Through the parser: trimmed text, first wins, lower-cased type.
    std::string doc = "<rss><channel><item><guid>g</guid>"
                      "<itunes:season> 12 </itunes:season><itunes:season>13</itunes:season>"
                      "<itunes:episode>x</itunes:episode><itunes:episode>4</itunes:episode>"
                      "<itunes:episodeType>\n Bonus\n</itunes:episodeType>"
                      "<itunes:explicit>explicit</itunes:explicit>"
                      "<itunes:explicit>no</itunes:explicit></item></channel></rss>";
    std::string j = export_of(doc);
    // Season 12 wins over the later 13, but episode "x" can't be read and leaves the place open
    // for 4: the first readable value counts, not the first element. The closing brace in the
    // searched text pins explicit as the item's last member.
    EXPECT_NE(j.find(",\"season\":12,\"episode\":4,\"episode_type\":\"bonus\",\"explicit\":true}"),
              std::string::npos)
        << j;
}

// Expected values are milliseconds, with -1 for a refused text. "1:02:03.5" is 3600 + 120 + 3 =
// 3723 seconds and a half, so 3723500. Digits past the third decimal are cut, not rounded:
// "12.3456" gives 12345. Seconds alone may pass 59, as in "75", but after a colon minutes and
// seconds must stay below 60, while hours may reach 100. A part left empty, as in "1." or ":30",
// refuses the whole text.
TEST(Details, PodloveStartTimes) {
    struct {
        const char *text;
        long long ms;
    } kRows[] = {
        {"0", 0},
        {"75", 75000},
        {"01:30", 90000},
        {"1:02:03", 3723000},
        {"1:02:03.5", 3723500},
        {"00:00:00.250", 250},
        {"12.3456", 12345},
        {" 5 ", 5000},
        {"100:00:00", 360000000},
        {"00:60", -1},
        {"1:60:00", -1},
        {"1:2:3:4", -1},
        {"", -1},
        {"1.", -1},
        {":30", -1},
        {"30s", -1},
        {"-5", -1},
    };
    for (const auto &r : kRows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ovpod_read_npt(r.text, strlen(r.text)), r.ms);
    }
}

// The rows fix how markup turns into one line of text. Paragraph and break tags part words with a
// space, a comment vanishes without one, and runs of blanks, no-break spaces included, shrink to
// one. A "<" before a space is plain text. A tag ends at the first ">", even inside a quoted
// attribute, which is why b"> survives from the img row. Numbers that name no valid character
// become U+FFFD here, whereas the export keeps them as written.
TEST(Details, Summary) {
    struct {
        std::string notes, want;
    } kRows[] = {
        {"", ""},
        {"  <p> </p> ", ""},
        {"<p>Hello <b>bold</b> world</p>", "Hello bold world"},
        {"<p>One</p><p>Two</p>two<br/>three", "One Two two three"},
        {"a<!-- <p>hidden</p> -->b", "ab"},
        {"x < y &amp;&amp; y > z", "x < y && y > z"},
        {"caf&eacute; &#233; &#xE9; &copy &notanentity; &#; &#0; &#x110000;",
         "café é é © &notanentity; &#; \xEF\xBF\xBD \xEF\xBF\xBD"},
        {"a&nbsp;&nbsp; b\n\t\r c&#10;d", "a b c d"},
        {"&lt;b&gt;kept as text&lt;/b&gt;", "<b>kept as text</b>"},
        {"<a href='x'>link</a> <img src=\"a>b\">", "link b\">"},
        {"text <unclosed tag", "text"},
    };
    for (const auto &r : kRows) {
        SCOPED_TRACE(r.notes);
        EXPECT_EQ(summary(r.notes), r.want);
    }
    char out[kSummaryMax + 1];
    // Filling the buffer first shows that null notes still get a terminator written, not merely a
    // length of 0.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(ovpod_summary(nullptr, out), 0u);
    EXPECT_STREQ(out, "");
    // The 300-byte edge: exactly 300 stays whole; 301 is cut with the mark.
    std::string s300(300, 'a');
    // The limit applies to the text, and the three-byte mark comes on top of it, so a cut summary
    // can be 303 bytes long.
    EXPECT_EQ(summary(s300), s300);
    // Closing tags and blanks after the 300th byte carry no text, so they must not count as
    // something cut off.
    EXPECT_EQ(summary("<p>" + s300 + "</p>  <br>"), s300);
    EXPECT_EQ(summary(s300 + "b"), s300 + "\xE2\x80\xA6");
    // The cut after 300 bytes leaves 299 letters and a space; the space is dropped before the mark
    // is added.
    EXPECT_EQ(summary(std::string(299, 'a') + " b"), std::string(299, 'a') + "\xE2\x80\xA6");
    // A cut inside a multi-byte character moves back to its start.
    std::string s299 = std::string(299, 'a');
    // 299 + 2 bytes is 301, and a cut at 300 would split the character, so it goes as a whole.
    EXPECT_EQ(summary(s299 + "é"), s299 + "\xE2\x80\xA6");
    EXPECT_EQ(summary(std::string(298, 'a') + "€x"), std::string(298, 'a') + "\xE2\x80\xA6");
    // 297 + 3 bytes fills the 300 exactly, so the euro sign stays and only the x is lost.
    EXPECT_EQ(summary(std::string(297, 'a') + "€x"), std::string(297, 'a') + "€\xE2\x80\xA6");
    // A decoded reference follows the same rule as raw bytes: its two bytes are kept or dropped
    // together.
    EXPECT_EQ(summary(s299 + "&eacute;"), s299 + "\xE2\x80\xA6");
    // Only a prefix is read: markup that fills it leaves no summary, and
    // text cut by it is marked.
    EXPECT_EQ(summary("<img alt='" + std::string(20000, 'x') + "'> text"), "");
    // Over 20000 bytes of empty tags push "late" beyond the part that is read. With no text
    // collected the summary stays empty, without even a mark; with "early" in front, the same
    // markup gives a marked summary.
    std::string words;
    while (words.size() < 20000)
        words += "<b></b>";
    EXPECT_EQ(summary(words + "late"), "");
    EXPECT_EQ(summary("early" + words), "early\xE2\x80\xA6");
    // A tag or reference that the prefix cuts in two is left out.
    std::string lead = "early";
    // Seven-byte tag pairs bring the lead to 5 + 7 * 1143 = 8006 bytes, and the spaces added below
    // then place the last construct exactly around offset 8192. The blanks collapse, so they never
    // show in the result.
    while (lead.size() < 8000)
        lead += "<b></b>";
    EXPECT_EQ(summary(lead + std::string(8190 - lead.size(), ' ') + "<i>x"), "early\xE2\x80\xA6");
    EXPECT_EQ(summary(lead + std::string(8191 - lead.size(), ' ') + "<b>"), "early\xE2\x80\xA6");
    // Here the notes end with the "<" as byte 8192, so nothing is cut and the sign counts as text,
    // without a mark. One line up, a "b>" follows it, and the halved tag is dropped and the cut
    // marked.
    EXPECT_EQ(summary(lead + std::string(8191 - lead.size(), ' ') + "<"), "early <");
    EXPECT_EQ(summary(lead + std::string(8189 - lead.size(), ' ') + "&eacute;x"),
              "early\xE2\x80\xA6");
}

// Items beyond the cap allocate nothing for their details.
TEST(Details, DroppedItemsCostNoAllocation) {
    // Builds n items that carry notes, an image, a transcript, a chapter and a season, so an item
    // that is thrown away would have plenty to allocate for if it were stored too soon.
    auto feed = [](int n) {
        std::string s = "<rss><channel>";
        for (int i = 0; i < n; i++) {
            // The first 500 are the newest; the rest are older and dropped.
            int day = i < 500 ? 28 : 1;
            s += "<item><title>t</title><guid>g" + std::to_string(i) +
                 "</guid><link>https://w.example/" + std::to_string(i) +
                 "</link><content:encoded>notes " + std::string(100, 'n') +
                 "</content:encoded><itunes:image href='https://i.example/a.jpg'/>"
                 "<podcast:transcript url='https://t.example/a.vtt'/>"
                 "<psc:chapter start='1' title='c'/><itunes:season>2</itunes:season>"
                 "<pubDate>" +
                 std::to_string(day) + " Feb 2025 10:00:00 GMT</pubDate></item>";
        }
        return s + "</channel></rss>";
    };
    // Returns how many allocations one parse makes, as the difference of a running counter. The
    // difference is taken before the feed is freed.
    auto allocations = [](const std::string &doc) {
        feed_t f;
        char err[160];
        long before = ov_alloc_count();
        EXPECT_EQ(ovpod_feed_parse(doc.data(), doc.size(), &f, err, sizeof err), 0) << err;
        long n = ov_alloc_count() - before;
        EXPECT_EQ(f.nitems, 500);
        ovpod_feed_free(&f);
        return n;
    };
    // Five hundred items fit exactly and give the baseline. The larger feed drops 2500 more, so a
    // single allocation for each would exceed the allowance of 16 many times over.
    long kept = allocations(feed(500));
    // The waiting buffers may grow a few times; per dropped item nothing.
    EXPECT_LE(allocations(feed(3000)), kept + 16);
}

// A reference that does not decode, in a text only details read, is kept as
// written (or decoded by its HTML name) and never costs the feed; in a field
// an episode needs, it still fails the parse.
TEST(Details, UndeclaredReferencesInDetails) {
    // Puts the snippet after a valid guid and enclosure. An item that survives can therefore be
    // recognised by its id "g", and a faulty second guid must fail the parse although a good one
    // was already read.
    auto rss_item = [](const std::string &in) {
        return "<rss xmlns:content=\"c\" xmlns:itunes=\"i\" xmlns:podcast=\"p\" xmlns:dc=\"d\">"
               "<channel><title>T</title><item><guid>g</guid>"
               "<enclosure url=\"https://c.example/a.mp3\"/>" +
               in + "</item></channel></rss>";
    };
    // Puts the snippet at channel level, after a good title and before the item, so a second,
    // faulty title is still refused.
    auto rss_channel = [](const std::string &in) {
        return "<rss xmlns:itunes=\"i\" xmlns:podcast=\"p\"><channel><title>T</title>" + in +
               "<item><guid>g</guid><enclosure url=\"https://c.example/a.mp3\"/></item>"
               "</channel></rss>";
    };
    auto atom_entry = [](const std::string &in) {
        return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title><entry><id>g</id>"
               "<link rel=\"enclosure\" href=\"https://c.example/a.mp3\"/>" +
               in + "</entry></feed>";
    };
    auto atom_feed = [](const std::string &in) {
        return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title>" + in +
               "<entry><id>g</id><link rel=\"enclosure\" href=\"https://c.example/a.mp3\"/>"
               "</entry></feed>";
    };
    const char *kUndeclared = "error: undeclared entity reference (forbidden, SPEC D10)";
    // A want that starts with "error: " must equal the whole output; another want only has to
    // occur in it. Rows that look for just the id show that the feed survived a value that could
    // not be used.
    struct Case {
        const char *what;
        std::string doc;
        std::string want; // a part of the export, or the whole error
    } kCases[] = {
        {"item description", rss_item("<description>a&nbsp;b</description>"),
         "\"description\":\"a\u00a0b\""},
        {"HTML name", rss_item("<description>Caf&eacute; &hellip;</description>"),
         "\"description\":\"Caf\u00e9 \u2026\""},
        {"unknown name kept", rss_item("<description>x &bogus; y</description>"),
         "\"description\":\"x &bogus; y\""},
        {"bare ampersand kept", rss_item("<description>Q&A &amp; more</description>"),
         "\"description\":\"Q&A & more\""},
        {"numeric out of range kept",
         rss_item("<description>&#0;&#x110000;&#;&#x;&#65;</description>"),
         "\"description\":\"&#0;&#x110000;&#;&#x;A\""},
        {"name too long kept",
         rss_item("<description>&NonBreakingSpace;&aaaaaaaaaaaaaaaaaaaaa</description>"),
         "\"description\":\"&NonBreakingSpace;&aaaaaaaaaaaaaaaaaaaaa\""},
        {"in a child of the notes", rss_item("<description>a<b>&nbsp;</b>c</description>"),
         "\"description\":\"a\u00a0c\""},
        {"content:encoded", rss_item("<content:encoded>n&ndash;o</content:encoded>"),
         "\"description\":\"n\u2013o\""},
        {"itunes:summary", rss_item("<itunes:summary>s&zz;</itunes:summary>"),
         "\"description\":\"s&zz;\""},
        {"dc:date", rss_item("<dc:date>2020-01-01T00:00:00Z&bogus;</dc:date>"),
         "\"id\":\"g\""},
        {"itunes:season", rss_item("<itunes:season>&nbsp;</itunes:season>"), "\"id\":\"g\""},
        {"itunes:episodeType", rss_item("<itunes:episodeType>&x;</itunes:episodeType>"),
         "\"id\":\"g\""},
        {"channel description", rss_channel("<description>c&nbsp;d</description>"),
         "\"description\":\"c\u00a0d\""},
        {"channel itunes:author", rss_channel("<itunes:author>A&amp;B &co;</itunes:author>"),
         "\"author\":\"A&B &co;\""},
        {"channel language", rss_channel("<language>en&x;</language>"),
         "\"language\":\"en&x;\""},
        {"channel podcast:guid", rss_channel("<podcast:guid>&x;</podcast:guid>"),
         "\"podcast_guid\":\"&x;\""},
        {"Atom content", atom_entry("<content type=\"html\">&lt;p&gt;&nbsp;</content>"),
         "\"description\":\"<p>\u00a0\""},
        {"Atom summary", atom_entry("<summary>s&bogus;</summary>"), "\"description\":\"s&bogus;\""},
        {"Atom feed subtitle", atom_feed("<subtitle>f&nbsp;</subtitle>"),
         "\"description\":\"f\u00a0\""},
        {"Atom author name", atom_feed("<author><name>N&eacute;</name></author>"),
         "\"author\":\"N\u00e9\""},
        // The fields an episode needs keep the strict rule.
        {"item title", rss_item("<title>a&nbsp;</title>"), kUndeclared},
        {"item guid", rss_item("<guid>a&nbsp;</guid>"), kUndeclared},
        {"pubDate", rss_item("<pubDate>&nbsp;</pubDate>"), kUndeclared},
        {"itunes:duration", rss_item("<itunes:duration>&x;</itunes:duration>"), kUndeclared},
        {"RSS item link", rss_item("<link>&nbsp;</link>"), kUndeclared},
        {"channel title", rss_channel("<title>&nbsp;</title>"), kUndeclared},
        {"Atom id", atom_entry("<id>&nbsp;</id>"), kUndeclared},
        {"unterminated in a title", rss_item("<title>Q&A</title>"),
         "error: unterminated entity reference"},
        {"attribute values", rss_item("<itunes:image href=\"a&nbsp;\"/>"), kUndeclared},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        std::string got = export_of(c.doc);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (c.want.rfind("error: ", 0) == 0)
            EXPECT_EQ(got, c.want);
        else
            EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
}

// The wide decoder leaves a lenient reference to the general one at any
// place in a long run of escaped notes.
TEST(Details, LenientReferencesAtEveryOffset) {
    // Moves the lenient pair through a run where each third unit is a four-byte "&lt;" and the
    // others are one "x". Its byte offset therefore goes 0, 4, 5, 6, 10 and so on up to 400, with
    // at least a hundred units behind it.
    for (size_t at = 0; at < 200; at++) {
        std::string notes;
        for (size_t i = 0; i < 300; i++)
            notes += i == at ? "&nbsp;&bogus;" : (i % 3 ? "x" : "&lt;");
        // The expected text follows the same pattern in decoded form: the known name becomes a
        // no-break space and the unknown one stays as written. Both loops must change together.
        std::string want;
        for (size_t i = 0; i < 300; i++)
            want += i == at ? "\u00a0&bogus;" : (i % 3 ? "x" : "<");
        std::string doc = "<rss><channel><title>T</title><item><guid>g</guid>"
                          "<enclosure url=\"https://c.example/a.mp3\"/><description>" +
                          notes + "</description></item></channel></rss>";
        std::string got = export_of(doc);
        ASSERT_NE(got.find("\"description\":\"" + want + "\""), std::string::npos)
            << "at " << at << ": " << got;
    }
}
