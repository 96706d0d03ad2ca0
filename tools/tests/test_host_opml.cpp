// Reading and writing OPML subscription lists.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "opml.h"

using namespace ovhost;

namespace {

using Urls = std::vector<std::string>;

// Wraps a body in a minimal UTF-8 OPML document. The body is pasted in unescaped, so each caller
// writes its own entities, such as &amp; in a URL. A case that needs another encoding has to spell
// out the whole document.
std::string doc(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml "
           "version=\"2.0\"><head><title>t</title>"
           "</head><body>" +
           body + "</body></opml>";
}

// Each row pairs a document with the exact URL list expected, so order and count matter as well as
// content. In the duplicates row, the second URL equals the first only once its leading space and
// the newline from &#10; are trimmed.
TEST(Opml, Subscriptions) {
    struct Case {
        const char *what;
        // Raw bytes are written as hex escapes. The literal is split after \x9F because a
        // following "e" would be read as another hex digit. In the ISO-8859-1 row the single byte
        // E9 must come back as UTF-8, C3 A9.
        std::string xml;
        Urls urls;
    } cases[] = {
        {"flat, in order",
         doc("<outline xmlUrl=\"http://a/1\"/><outline xmlUrl=\"http://a/2\"/>"),
         {"http://a/1", "http://a/2"}},
        {"nested, in document order",
         doc("<outline text=\"c\"><outline xmlUrl=\"http://a/1\"/><outline text=\"d\">"
             "<outline xmlUrl=\"http://a/2\"/></outline></outline><outline "
             "xmlUrl=\"http://a/3\"/>"),
         {"http://a/1", "http://a/2", "http://a/3"}},
        {"duplicates once, blanks trimmed",
         doc("<outline xmlUrl=\"http://a/1\"/><outline xmlUrl=\" http://a/1&#10;\"/>"),
         {"http://a/1"}},
        {"entities and non-ASCII titles",
         doc("<outline text=\"Gr\xC3\xBC\xC3\x9F"
             "e \xE7\x81\xAF\" xmlUrl=\"http://a/?x=1&amp;y=2\"/>"),
         {"http://a/?x=1&y=2"}},
        {"outline without xmlUrl, other elements ignored",
         doc("<outline text=\"x\" htmlUrl=\"http://a/h\"/><foo xmlUrl=\"http://a/f\"/>"),
         {}},
        {"an encoding of its own",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><opml><body><outline text=\"\xE9\" "
         "xmlUrl=\"http://a/\xE9\"/></body></opml>",
         {"http://a/\xC3\xA9"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read_opml(c.xml), c.urls) << c.what;
}

TEST(Opml, RefusedDocuments) {
    struct Case {
        const char *what;
        std::string xml;
        // Holds only the start of the expected message, so parser detail after it may vary.
        const char *why;
    } cases[] = {
        {"DOCTYPE", "<!DOCTYPE opml><opml><body><outline xmlUrl=\"http://a/\"/></body></opml>",
         "a document with a DOCTYPE is refused"},
        {"entity expansion",
         "<!DOCTYPE opml [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
         "<opml><body><outline xmlUrl=\"&b;\"/></body></opml>",
         "a document with a DOCTYPE is refused"},
        {"undefined entity", "<opml><body><outline xmlUrl=\"&a;\"/></body></opml>",
         "not well-formed XML: undefined entity"},
        {"cut short", "<opml><body><outline xmlUrl=\"http://a/\">", "not well-formed XML"},
        {"not XML", "http://a/feed.rss\n", "not well-formed XML"},
    };
    for (const Case &c : cases) {
        // An exception not derived from std::runtime_error escapes this handler and fails the test
        // without running the remaining rows.
        try {
            read_opml(c.xml);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error &e) {
            // With a start position of 0, rfind can match only at the beginning, making this a
            // prefix test; any mismatch gives npos.
            EXPECT_EQ(std::string(e.what()).rfind(c.why, 0), 0u) << c.what << ": " << e.what();
        }
    }
}

TEST(Opml, WrittenListReadsBack) {
    std::vector<Subscription> subs = {
        {"Tom & Jerry <\"live\">", "http://a.example/f?x=1&y=2", ""},
        {"灯台の夜", "https://b.example/feed.rss", ""},
        {"tab\tand\nline", "https://c.example/", ""},
    };
    std::string xml = write_opml(subs);
    EXPECT_NE(xml.find("<opml version=\"2.0\">"), std::string::npos);
    EXPECT_NE(xml.find("title=\"Tom &amp; Jerry &lt;&quot;live&quot;&gt;\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("type=\"rss\""), std::string::npos);
    EXPECT_EQ(read_opml(xml), (Urls{"http://a.example/f?x=1&y=2", "https://b.example/feed.rss",
                                    "https://c.example/"}));
}

// Characters XML 1.0 does not allow, decoded by the library from a feed,
// are written as U+FFFD, so that the document reads back whole.
TEST(Opml, TitlesOutsideXmlReadBack) {
    struct Case {
        std::string title, written;
    } cases[] = {
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "\uFFFD\uFFFD"}, // U+FFFE, U+FFFF
        {std::string("nul\0bel\x07"
                     "esc\x1b",
                     12),
         "nul\uFFFDbel\uFFFDesc\uFFFD"},
        {"cut\xE7\x81 raw\x9B", "cut\uFFFD raw\uFFFD"}, // ill-formed UTF-8
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},         // a surrogate
        {"del\x7F nel\xC2\x85 \xF4\x8F\xBF\xBF", "del\x7F nel\xC2\x85 \xF4\x8F\xBF\xBF"}, // allowed
        {"\xEF\xBF\xBD\xEE\x80\x80\xED\x9F\xBF", "\xEF\xBF\xBD\xEE\x80\x80\xED\x9F\xBF"},
    };
    std::vector<Subscription> subs;
    for (size_t i = 0; i < sizeof cases / sizeof *cases; i++)
        subs.push_back({cases[i].title, "https://t.example/" + std::to_string(i), ""});
    std::string xml = write_opml(subs);
    Urls back = read_opml(xml);
    ASSERT_EQ(back.size(), subs.size()) << xml;
    for (const Case &c : cases)
        EXPECT_NE(xml.find("title=\"" + c.written + "\""), std::string::npos) << c.written;
}

} // namespace
