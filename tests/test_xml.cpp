// Feed parser: document checks, the element scanner, references, the field
// mapping, limits and hostile input.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovpod_internal.h"

#include "test_files.h"

namespace {

// Describes the record a failed parse must leave: no pointers to free and no items, so callers
// need not clean up after an error.
bool all_zero(const feed_t &f) {
    return !f.title && !f.image && f.format == 0 && !f.items && f.nitems == 0;
}

// "ok:N" with the format on success, else the message; checks that a failed
// parse leaves the record all zero.
std::string outcome(const std::string &doc) {
    // Left uninitialised, so the all-zero check after a failure passes reliably just when the
    // parser itself clears the record.
    feed_t f;
    // Starts with text that matches no expected message, so a failure that forgets to write its
    // message shows up as "junk".
    char err[160] = "junk";
    int r = ovpod_feed_parse(doc.data(), doc.size(), &f, err, sizeof err);
    if (r == 0) {
        // Formats are 1 for RSS, 2 for RDF and 3 for Atom, so a plain RSS document gives "ok:1".
        std::string s = "ok:" + std::to_string(f.format);
        ovpod_feed_free(&f);
        return s;
    }
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(all_zero(f)) << doc.substr(0, 200);
    return err;
}

// Parses a document that must succeed.
struct Feed {
    // Freed by the destructor, so a test that ends early through ASSERT does not leak the record.
    feed_t f{};
    explicit Feed(const std::string &doc) {
        char err[160];
        int r = ovpod_feed_parse(doc.data(), doc.size(), &f, err, sizeof err);
        // A constructor can't use ASSERT, which returns from the function, so a failed parse is
        // reported here and the test carries on with an empty record.
        EXPECT_EQ(r, 0) << err << "\n" << doc.substr(0, 200);
    }
    ~Feed() { ovpod_feed_free(&f); }
    // There is no bounds check; compare nitems first wherever the number of items is in doubt.
    const feed_item &operator[](int i) const { return f.items[i]; }
};

std::string str(const char *s) {
    // Makes a missing field printable and distinct from an empty one. Tables in this file spell a
    // missing field as "(null)" for the same reason.
    return s ? s : "(null)";
}

std::string rss_items(const std::string &items) {
    // The channel title "T" comes before the items, so a test can tell whether an item's title
    // leaked into the feed's own.
    return "<rss version=\"2.0\"><channel><title>T</title>" + items + "</channel></rss>";
}

std::string nested(int levels, bool self_closing_last) {
    // Root and innermost element count as levels, so levels - 2 <a> elements go between them:
    // nested(32, ...) writes <rss>, 30 times <a>, then <b>.
    std::string d = "<rss>";
    for (int i = 1; i < levels - 1; i++)
        d += "<a>";
    d += self_closing_last ? "<b/>" : "<b></b>";
    for (int i = 1; i < levels - 1; i++)
        d += "</a>";
    return d + "</rss>";
}

const char *D10_UTF8 = "invalid UTF-8 byte (UTF-8 only, SPEC D10)";
const char *UNDECLARED = "undeclared entity reference (forbidden, SPEC D10)";
// DTD markup has two messages: this one for declarations met inside the root element, the next for
// those met before it.
const char *DTD_INNER = "DTD / DOCTYPE / ENTITY declarations are forbidden (SPEC D10)";
const char *DTD_PROLOG = "DTD / DOCTYPE is forbidden (SPEC D10)";
const char *D11 = "root element is not <rss>, <rdf:RDF> or <feed> (SPEC D11)";

// A whole document and the text outcome() must return for it: "ok:" with the format, or the
// complete error message.
struct Row {
    std::string doc;
    std::string want;
};

} // namespace

// ---------------------------------------------------------------------------
// Document checks

TEST(FeedParse, Documents) {
    const std::vector<Row> rows = {
        {"\xEF\xBB\xBF", "empty document"},
        {" \t\r\n", "empty document"},
        {"<?xml version=\"1.0\"?>  \n", "empty document"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><rss></rss>", "ok:1"},
        {"\xFF\xFE<\0r\0s\0s\0>\0", D10_UTF8},
        {"<rss>\xC0\x80</rss>", D10_UTF8},
        {"<rss>\xF5\x80\x80\x80</rss>", D10_UTF8},
        {"<rss><x>\xE0\x80\x80\xED\xA0\x80\xF4\x90\x80\x80</x></rss>", "ok:1"},
        {std::string("<rss>\0</rss>", 12), "ok:1"},
        {"<rss></rss>\xC3", "truncated UTF-8 sequence"},
        {"<rss>\xE2\x82</rss>", "invalid UTF-8 continuation byte"},
        {"<rss>\xC3\x41</rss>", "invalid UTF-8 continuation byte"},
        {"<rss></rss>\xFF", D10_UTF8},
        {"<?xml-stylesheet href=\"a.xsl?v=1\"?><rss></rss>", "malformed processing instruction"},
        {"<?"
         "?><rss></rss>",
         "malformed processing instruction"},
        {"<?xml version=\"1.0\"", "malformed processing instruction"},
        {"<?xml ?", "malformed processing instruction"},
        {"<?a?><?b?>\n<rss></rss>", "ok:1"},
        {"<?xml version=\"1.0\"?>\n<!-- made by hand -- twice -->\n<rss></rss>", "ok:1"},
        {"<!-- a --><?pi?><!-- b --><feed></feed>", "ok:3"},
        {"<?xml version=\"1.0\"?><!-- nothing else -->", "empty document"},
        {"<!-- open <rss></rss>", "unterminated comment"},
        {"<!--><rss></rss>", "unterminated comment"},
        {"<!DOCTYPE rss><rss></rss>", DTD_PROLOG},
        {"<?xml?><!ENTITY x \"y\"><rss></rss>", DTD_PROLOG},
        {"<!-", DTD_PROLOG},
        {"hello <rss></rss>", "missing root element"},
        {"<", "malformed element name"},
        {"<1rss></1rss>", "malformed element name"},
        {"<RSS></RSS>", "ok:1"},
        {"<Feed></Feed>", "ok:3"},
        {"<rdf:RDF xmlns:rdf=\"x\"></rdf:RDF>", "ok:2"},
        {"<rss/>", "self-closing root"},
        {"<rss version=\"2.0\" />", "self-closing root"},
        {"<html/>", D11},
        {"<html><body/></html>", D11},
        {"<rss:rss></rss:rss>", D11},
        {"<html a=b>", "attribute value must be quoted"},
        {"<rss a=\"&bad;\"></rss>", UNDECLARED},
        {"<rss></rss><<<&&& \x01 trailing", "ok:1"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(outcome(r.doc), r.want) << r.doc;
}

// The reference walk of the UTF-8 rule, byte by byte.
static std::string utf8_reference(const std::string &b) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(b.data());
    size_t n = b.size();
    for (size_t i = 0; i < n;) {
        unsigned c = s[i];
        // Zero and the other control bytes count as plain ASCII here, so this check raises no
        // objection to them.
        if (c < 0x80) {
            i++;
            continue;
        }
        // Below 0xC2 lie the continuation bytes, which can't start a character, and 0xC0 and 0xC1,
        // which could start just overlong forms. Above 0xF4 there would be nothing but values past
        // U+10FFFF.
        if (c < 0xC2 || c > 0xF4) return D10_UTF8;
        // The lead byte alone gives the length: 0xC3 means 2 bytes, 0xE2 means 3 and 0xF0 means 4.
        size_t k = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Has to come before the continuation check, both to keep the reads in bounds and to pick
        // the right message: 0xE2 followed by one last 'x' is reported as truncated, not as a bad
        // continuation.
        if (n - i < k) return "truncated UTF-8 sequence";
        // Tests just the top two bits, so surrogates such as ED A0 80 and overlong forms such as
        // E0 80 80 pass, as they do in the parser.
        for (size_t j = 1; j < k; j++)
            if ((s[i + j] & 0xC0) != 0x80) return "invalid UTF-8 continuation byte";
        i += k;
    }
    // The fixed prefix of the test documents is a complete <rss> root, so good bytes mean format
    // 1.
    return "ok:1";
}

TEST(FeedParse, Utf8AgainstReference) {
    // Mixed text with one damaged byte at every kind of place, including
    // across the ends of wide blocks; bytes after the root are checked too.
    const char *pieces[] = {"a",
                            "bcdefgh ",
                            "\xC3\xA9",
                            "\xE2\x82\xAC",
                            "\xF0\x9F\x98\x80",
                            "\xED\xA0\x80",
                            "0123456789abcdef"};
    const unsigned char damage[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xE0, 0xF4, 0xF5, 0xFF, 'x'};
    // A fixed seed gives the same documents on each run, so a failing round number can be
    // replayed. It must not be zero, since the xorshift steps below would then yield zero for
    // ever.
    uint64_t r = 88172645463325252ull;
    auto next = [&] {
        r ^= r << 13;
        r ^= r >> 7;
        r ^= r << 17;
        return r;
    };
    for (int round = 0; round < 3000; round++) {
        std::string body;
        size_t len = next() % 120;
        // The last piece may overshoot len by up to 15 bytes, as the longest piece has 16. Lengths
        // therefore vary enough to put characters at many offsets.
        while (body.size() < len)
            body += pieces[next() % 7];
        // Rounds divisible by 4 stay undamaged, so valid text is covered as well. In the others
        // the new byte can hit a lead byte, a continuation byte or plain text.
        if (round % 4 && !body.empty()) {
            body[next() % body.size()] = static_cast<char>(damage[next() % sizeof damage]);
            // Cuts some of the damaged bodies at a random length, from nothing to the whole, which
            // can leave a character unfinished at the very end of the input.
            if (round % 3 == 0) body.resize(next() % (body.size() + 1));
        }
        // The random bytes follow the closed root, where markup is no longer read, so the encoding
        // check alone decides the outcome.
        std::string doc = "<rss></rss>" + body;
        // ASSERT stops at the first difference; otherwise one mistake could print thousands of
        // failures.
        ASSERT_EQ(outcome(doc), utf8_reference(doc)) << round;
    }
}

TEST(FeedParse, BodyAndArguments) {
    feed_t f;
    char err[160];
    // A null body counts as empty whatever size is passed with it, so the size must not lead to a
    // read.
    EXPECT_EQ(ovpod_feed_parse(nullptr, 10, &f, err, sizeof err), -1);
    EXPECT_STREQ(err, "empty feed body");
    EXPECT_TRUE(all_zero(f));
    EXPECT_EQ(ovpod_feed_parse("<rss></rss>", 0, &f, err, sizeof err), -1);
    EXPECT_STREQ(err, "empty feed body");
    // Without a record to fill the call fails even for a good document. The message is set to an
    // empty string, so the caller does not see the text of the previous call.
    EXPECT_EQ(ovpod_feed_parse("<rss></rss>", 11, nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "");
    // Messages are cut to the buffer; no buffer, no message.
    char small[8];
    EXPECT_EQ(ovpod_feed_parse("<html/>", 7, &f, small, sizeof small), -1);
    // Eight bytes hold seven characters and the terminator, so "root element ..." ends after "root
    // el".
    EXPECT_STREQ(small, "root el");
    EXPECT_EQ(ovpod_feed_parse("<html/>", 7, &f, nullptr, 0), -1);
    strcpy(small, "x");
    // Size 0 with a real pointer means no message buffer: the parse succeeds and the "x" stays in
    // place.
    EXPECT_EQ(ovpod_feed_parse("<rss></rss>", 11, &f, small, 0), 0);
    EXPECT_STREQ(small, "x");
    ovpod_feed_free(&f);
    // Works because the first call must leave a record that can be freed again, so callers may
    // free on several exit paths.
    ovpod_feed_free(&f); // twice is harmless
    ovpod_feed_free(nullptr);
}

TEST(FeedParse, SizeLimit) {
    const std::string head = "<rss><!--", tail = "--></rss>";
    // Pads a comment until the document has exactly kFeedMaxBytes bytes, the largest size that is
    // accepted.
    std::string doc = head + std::string(kFeedMaxBytes - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(doc.size(), kFeedMaxBytes);
    EXPECT_EQ(outcome(doc), "ok:1");
    // One space after "<rss>" takes the size one byte over the limit while the markup stays valid,
    // so size is the sole reason for refusal.
    doc.insert(5, " ");
    EXPECT_EQ(outcome(doc), "feed larger than 16 MB (SPEC D10)");
    // Refused before anything is read.
    feed_t f;
    char err[160];
    // The size claims far more bytes than the literal has, so the limit must be tested before the
    // encoding check touches the data.
    EXPECT_EQ(ovpod_feed_parse("\xFF", kFeedMaxBytes + 1, &f, err, sizeof err), -1);
    EXPECT_STREQ(err, "feed larger than 16 MB (SPEC D10)");
}

// ---------------------------------------------------------------------------
// Element scanner

TEST(FeedScanner, Markup) {
    // At the end of the input, white space alone gives "unexpected end of input", but pending text
    // gives "unclosed element". A comment's closing "-->" can't share dashes with its opener:
    // "<!---->" is complete and "<!--->" is not. Close tags match without regard to case and may
    // have white space before '>', but no attributes. "<![CDATA[" must be in capitals; the
    // lower-case form falls under the declaration ban.
    const std::vector<Row> rows = {
        {"<rss>", "unexpected end of input"},
        {"<rss>  \n", "unexpected end of input"},
        {"<rss><channel", "unexpected end of input"},
        {"<rss><a b=\"1\"", "unexpected end of input"},
        {"<rss>text", "unclosed element"},
        {"<rss><title>text", "unclosed element"},
        {"<rss><1a/></rss>", "malformed element name"},
        {"<rss>< a/></rss>", "malformed element name"},
        {"<rss><_a/><-b/><a:b.c-d_9/></rss>", "ok:1"},
        {"<rss><a / ></a></rss>", "malformed attribute list"},
        {"<rss><a $/></rss>", "malformed attribute list"},
        {"<rss><a 1=\"x\"/></rss>", "malformed attribute list"},
        {"<rss><a b=c/></rss>", "attribute value must be quoted"},
        {"<rss><a b=", "attribute value must be quoted"},
        {"<rss><a b=\"x/></rss>", "unterminated attribute value"},
        {"<rss><a b='x\"/></rss>", "unterminated attribute value"},
        {"<rss><a b = \"1\" c='2' d e=\"3\"f='<>\n'/></rss>", "ok:1"},
        {"<rss></Rss>", "ok:1"},
        {"<rss><Title>x</TITLE></rss>", "ok:1"},
        {"<rss><a></b></rss>", "mismatched close tag"},
        {"<rss><a></ab></rss>", "mismatched close tag"},
        {"<rss><a></a x></rss>", "malformed close tag"},
        {"<rss><a></a  \n>", "unexpected end of input"},
        {"<rss><a></a", "malformed close tag"},
        {"<rss></rss", "malformed close tag"},
        {"<rss></", "malformed element name"},
        {"<rss></ rss>", "malformed element name"},
        {"<rss><!-- a -- b --></rss>", "ok:1"},
        {"<rss><!-- a ---></rss>", "ok:1"},
        {"<rss><!-- a -- ></rss>", "unterminated comment"},
        {"<rss><!---->x</rss>", "ok:1"},
        {"<rss><!--->x</rss>", "unterminated comment"},
        {"<rss><!-- open", "unterminated comment"},
        {"<rss><!-->--></rss>", "ok:1"},
        {"<rss><![CDATA[ <x> ]]></rss>", "ok:1"},
        {"<rss><![CDATA[ x", "unterminated CDATA section"},
        {"<rss><![CDATA[x]]", "unterminated CDATA section"},
        {"<rss><![CDATA[", DTD_INNER},
        {"<rss><!DOCTYPE x></rss>", DTD_INNER},
        {"<rss><!ENTITY x 'y'></rss>", DTD_INNER},
        {"<rss><![cdata[x]]></rss>", DTD_INNER},
        {"<rss><!-", DTD_INNER},
        {"<rss><?pi x?></rss>", "ok:1"},
        {"<rss><?"
         "?></rss>",
         "malformed processing instruction"},
        {"<rss><?pi ?", "malformed processing instruction"},
        {"<rss><?", "malformed processing instruction"},
        {"<rss><", "malformed element name"},
        {"<rss>x ![CDATA[ y</rss>", "ok:1"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(outcome(r.doc), r.want) << r.doc;
}

TEST(FeedScanner, NestingLimit) {
    // The root counts as level 1, and a self-closing element takes up a level just like an open
    // one, so both forms fail at 33.
    EXPECT_EQ(outcome(nested(32, false)), "ok:1");
    EXPECT_EQ(outcome(nested(32, true)), "ok:1");
    EXPECT_EQ(outcome(nested(33, false)), "nesting deeper than 32 (SPEC D10)");
    EXPECT_EQ(outcome(nested(33, true)), "nesting deeper than 32 (SPEC D10)");
}

TEST(FeedScanner, ReferencesInAttributesAndText) {
    // The search for ';' stops at the end of the attribute value or of the gathered text, so a ';'
    // in the next attribute or after </title> does not complete a reference. Lengths count the
    // characters between '&' and ';': 15 are still looked up and found undeclared, 16 are refused
    // as too long. In "&#00000000065;" the '#' and 11 digits make 12, and leading zeros don't
    // matter.
    const std::vector<Row> rows = {
        {"<rss a=\"&amp;&LT;&Gt;&QUOT;&apos;&#65;&#x41;&#X41;&#0065;&#x10FFFF;\"></rss>", "ok:1"},
        {"<rss a=\"&amp\"></rss>", "unterminated entity reference"},
        {"<rss a=\"&amp\" b=\";\"></rss>", "unterminated entity reference"},
        {"<rss a=\"&nbsp;\"></rss>", UNDECLARED},
        {"<rss a=\"&#0;\"></rss>", UNDECLARED},
        {"<rss a=\"&#x110000;\"></rss>", UNDECLARED},
        {"<rss a=\"&#;\"></rss>", UNDECLARED},
        {"<rss a=\"&#x;\"></rss>", UNDECLARED},
        {"<rss a=\"&#12a;\"></rss>", UNDECLARED},
        {"<rss a=\"&;\"></rss>", UNDECLARED},
        {"<rss a=\"&abcdefghijklm;\"></rss>", UNDECLARED},                     // 13
        {"<rss a=\"&abcdefghijklmno;\"></rss>", UNDECLARED},                   // 15
        {"<rss a=\"&abcdefghijklmnop;\"></rss>", "entity reference too long"}, // 16
        {"<rss a=\"&#00000000065;\"></rss>", "ok:1"},                          // 12
        // Gathered text decodes; text that nothing gathers is not read.
        {"<rss><title>&nbsp;</title></rss>", UNDECLARED},
        {"<rss><description>&nbsp; &</description></rss>", "ok:1"},
        {"<rss><title>a &amp b</title></rss>", "unterminated entity reference"},
        {"<rss><title>a &amp</title>;</rss>", "unterminated entity reference"},
        {"<rss><title><x>&bogus;</x></title></rss>", UNDECLARED},
        {"<rss><title>&abcdefghijklmnop;</title></rss>", "entity reference too long"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(outcome(r.doc), r.want) << r.doc;
}

TEST(FeedScanner, BadReferenceInDroppedAttributeStillFails) {
    std::string attrs;
    // Writes 19 pairs, a0 to a18, so the a19 added below is the twentieth and lies beyond those
    // the mapping sees.
    for (int i = 0; i < 19; i++)
        attrs += " a" + std::to_string(i) + "=\"v\"";
    // References are checked in each pair that is read, even one that is then dropped; otherwise a
    // bad reference could hide behind sixteen harmless attributes.
    EXPECT_EQ(outcome("<rss><x" + attrs + " a19=\"&nope;\"/></rss>"), UNDECLARED);
    EXPECT_EQ(outcome("<rss><x" + attrs + " a19=\"&amp;\"/></rss>"), "ok:1");
    // The mapping sees the first 16 pairs only.
    Feed f("<rss><item><enclosure" + attrs.substr(0, attrs.find(" a16")) +
           " url='https://late'/></item></rss>");
    // Cutting before " a16" leaves a0 to a15, so url is the 17th pair and is lost.
    EXPECT_EQ(f.f.items[0].url, nullptr);
    Feed g("<rss><item><enclosure" + attrs.substr(0, attrs.find(" a15")) +
           " url='https://last'/></item></rss>");
    // Cutting before " a15" leaves 15 pairs, so url is the 16th and still counts.
    EXPECT_STREQ(g.f.items[0].url, "https://last");
}

TEST(FeedScanner, DecodedText) {
    Feed f("<rss><channel><title>&lt;&GT;&amp;&quot;&apos;&#65;&#x41;&#X42;&#0067;&#233;&#x20AC;"
           "&#x1F600;</title></channel></rss>");
    // Entity names match in any letter case, and so does the x of a hexadecimal reference.
    // "&#0067;" is decimal 67, a 'C'. The last three become two, three and four bytes of UTF-8.
    EXPECT_EQ(str(f.f.title), "<>&\"'AABCé€😀");
    Feed s("<rss><title>&#xD800;</title></rss>");
    // A surrogate number is not refused; it is written as the three bytes ED A0 80, in line with
    // the encoding check, which lets those bytes through too.
    EXPECT_EQ(str(s.f.title), "\xED\xA0\x80");
}

TEST(FeedScanner, GatheredTextAroundChildren) {
    Feed f("<rss><title>A <b>B</b> C</title></rss>");
    // White space at the start of a text run is skipped but kept at its end: "A ", "B" and " C"
    // join to "A BC".
    EXPECT_EQ(str(f.f.title), "A BC");
    Feed g("<rss><title>\n  <![CDATA[x]]]>  \n</title></rss>");
    // The section ends at the last "]]>" of "x]]]>", so one ']' belongs to the text. The white
    // space around the section is dropped.
    EXPECT_EQ(str(g.f.title), "x]");
    Feed h("<rss><title><![CDATA[&amp; <b>]]>&amp;</title></rss>");
    // References inside CDATA stay as written, and the same reference outside is decoded.
    EXPECT_EQ(str(h.f.title), "&amp; <b>&");
    Feed j("<rss><title><![CDATA[a]]]]>b]]></title></rss>");
    // The first "]]>" ends the section with the text "a]]". What follows is ordinary text, where
    // "]]>" has no special meaning.
    EXPECT_EQ(str(j.f.title), "a]]b]]>");
    // A gathering child keeps its own text.
    Feed i(rss_items("<item><title>T<url>L</url>U</title><guid>G<x>H</x></guid></item>"));
    // <url> gathers text itself, so "L" doesn't reach the title. <x> below does not, so its "H"
    // goes to the guid around it.
    EXPECT_EQ(str(i[0].title), "TU");
    EXPECT_EQ(str(i[0].id), "GH");
}

TEST(FeedScanner, ManyElementsAndCloseCase) {
    std::string items;
    // These 15,000 elements show that depth is limited but their number is not, as each one gives
    // its level back when it closes.
    for (int i = 0; i < 5000; i++)
        items += "<x><y a='1'/><z>t</z></x>";
    EXPECT_EQ(outcome("<rss><channel>" + items + "</channel></rss>"), "ok:1");
    Feed f("<rss><CHANNEL><TITLE>t</title></channel></RSS>");
    EXPECT_EQ(str(f.f.title), "t");
}

// ---------------------------------------------------------------------------
// Field mapping

TEST(FeedMapping, RssItem) {
    // Carries one of each field, plus an <id>, which RSS items don't use: the guid must win
    // although <id> comes later.
    Feed f(rss_items("<item><title> Ep 1 </title><link>https://e.org/p</link>"
                     "<guid isPermaLink='false'>g1</guid><id>ignored</id>"
                     "<enclosure url='https://e.org/1.mp3' type='audio/mpeg' length='123'/>"
                     "<pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate>"
                     "<itunes:duration>1:00</itunes:duration></item>"));
    ASSERT_EQ(f.f.nitems, 1);
    EXPECT_EQ(f.f.format, 1);
    EXPECT_EQ(str(f.f.title), "T");
    EXPECT_EQ(str(f[0].title), "Ep 1");
    EXPECT_EQ(str(f[0].id), "g1");
    EXPECT_EQ(f[0].id_fallback, 0);
    EXPECT_EQ(str(f[0].url), "https://e.org/1.mp3");
    EXPECT_EQ(str(f[0].enclosure_type), "audio/mpeg");
    EXPECT_EQ(f[0].size, 123);
    // Milliseconds since 1970, in UTC; durations such as "1:00" are kept in seconds.
    EXPECT_EQ(f[0].mtime, 1136214245000);
    EXPECT_EQ(f[0].dur, 60);
    EXPECT_EQ(f[0].seq, 0);
}

TEST(FeedMapping, EnclosurePrecedence) {
    Feed f(rss_items(
        "<item><enclosure url='' type='' length='5'/>"
        "<enclosure url='https://a/1' type='audio/mpeg' length='7'/>"
        "<enclosure url='https://a/2' type='audio/ogg' length='0'/></item>"
        "<item><enclosure url='https://b' length='-5'/></item>"
        "<item><enclosure url='https://c' length='x12'/></item>"
        "<item><enclosure url='https://d' length=' +12MB'/></item>"
        "<item><enclosure url='https://e' length='4611686018427387903'/></item>"
        "<item><enclosure url='https://f' length='4611686018427387904'/></item>"
        "<item><enclosure url='https://g' length='99999999999999999999999'/></item>"
        "<item><enclosure url='&amp;https://h&#x2F;?a=1&amp;b=2' length='&#49;0'/></item>"));
    // An enclosure with an empty address is passed over as a whole, so its length 5 doesn't reach
    // the first item, which gets 7 from the second one.
    ASSERT_EQ(f.f.nitems, 8);
    EXPECT_EQ(str(f[0].url), "https://a/1");
    EXPECT_EQ(str(f[0].enclosure_type), "audio/mpeg");
    EXPECT_EQ(f[0].size, 7);
    EXPECT_EQ(f[1].size, -1);
    EXPECT_EQ(f[2].size, -1);
    // Leading white space and a plus sign are accepted and reading stops at the first non-digit,
    // so " +12MB" gives 12. With no digit at the start, as in "x12", the size is unknown, -1.
    EXPECT_EQ(f[3].size, 12);
    // The largest accepted length is 2^62 - 1. One more, or a number too long for 64 bits, gives
    // -1 and not a wrapped value.
    EXPECT_EQ(f[4].size, 4611686018427387903);
    EXPECT_EQ(f[5].size, -1);
    EXPECT_EQ(f[6].size, -1);
    EXPECT_EQ(str(f[7].url), "&https://h/?a=1&b=2");
    // Attribute values are decoded before they are read as numbers: "&#49;0" becomes "10".
    EXPECT_EQ(f[7].size, 10);
    // Enclosures outside items map to nothing.
    Feed g("<rss><enclosure url='https://x'/><item></item></rss>");
    EXPECT_EQ(str(g[0].url), "(null)");
}

TEST(FeedMapping, RepeatedFields) {
    Feed f(rss_items("<item><title>one</title><title>two</title><guid>a</guid><guid>b</guid>"
                     "<pubDate>junk</pubDate><pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate>"
                     "<pubDate>Tue, 03 Jan 2006 15:04:05 GMT</pubDate>"
                     "<duration>10</duration><itunes:duration>1:00:00</itunes:duration>"
                     "<itunes:duration>bad</itunes:duration><link>ignored</link></item>"));
    // For title and guid the first value stays. For the date it is the first one that can be
    // parsed, so "junk" does not block the next.
    EXPECT_EQ(str(f[0].title), "one");
    EXPECT_EQ(str(f[0].id), "a");
    EXPECT_EQ(f[0].mtime, 1136214245000);
    // Durations behave differently: the later 1:00:00 replaces 10, and "bad" leaves the 3600
    // seconds alone.
    EXPECT_EQ(f[0].dur, 3600);
    // In RSS the text of <link> is a web page and is not used as the media address.
    EXPECT_EQ(str(f[0].url), "(null)");
}

TEST(FeedMapping, AtomEntries) {
    Feed f("<feed xmlns='http://www.w3.org/2005/Atom'><title>A</title><id>feed-id</id>"
           "<entry><id>e1</id><link href='https://x/page'/>"
           "<link rel='enclosure' href='https://x/1.mp3' type='audio/mpeg' length='9'/>"
           "<published>2006-01-02T15:04:05Z</published></entry>"
           "<entry><link rel='alternate' href='https://x/a'/><link rel='Enclosure' href=''/>"
           "<link rel='ENCLOSURE' href='https://x/2.mp3'/></entry>"
           "<entry><link rel='alternate' href='https://x/b'/></entry>"
           "<entry><link>https://x/text</link><guid>g</guid><updated>bad</updated>"
           "<issued>2006-01-02T15:04:05Z</issued></entry>"
           "<entry><link rel='enclosure' href='https://x/c' href='https://x/d'/>"
           "<atom:link rel='enclosure' href='https://x/e'/>"
           "</entry><item><title>not an item</title></item></feed>");
    EXPECT_EQ(f.f.format, 3);
    EXPECT_EQ(str(f.f.title), "A");
    // Five <entry> elements count; the <item> in the same Atom document starts nothing.
    ASSERT_EQ(f.f.nitems, 5);
    EXPECT_EQ(str(f[0].id), "e1");
    EXPECT_EQ(str(f[0].url), "https://x/1.mp3");
    EXPECT_EQ(str(f[0].enclosure_type), "audio/mpeg");
    EXPECT_EQ(f[0].size, 9);
    EXPECT_EQ(f[0].mtime, 1136214245000);
    // The rel value is compared without regard to case, and the enclosure link with an empty href
    // is skipped in favour of the next.
    EXPECT_EQ(str(f[1].url), "https://x/2.mp3");
    EXPECT_EQ(str(f[2].url), "(null)");
    EXPECT_EQ(str(f[3].url), "https://x/text");
    EXPECT_EQ(str(f[3].id), "g");
    // An <updated> that can't be parsed leaves the date open, so <issued> can still supply it.
    EXPECT_EQ(f[3].mtime, 1136214245000);
    // When an attribute is repeated in one tag the last value counts, hence "d" and not "c". The
    // prefixed atom:link is not read as a link.
    EXPECT_EQ(str(f[4].url), "https://x/d");
}

// One element gives an item's address, type and length.
struct media_row {
    // Chooses the wrapping: an Atom <entry> when true, an RSS <item> when false.
    bool atom;
    const char *item;
    // Compared through str(), so "(null)" stands for a field that stays unset. A size of -1
    // likewise means no usable length.
    const char *url, *type;
    int64_t size;
};

// Address, type and length move together: when 'y' beats 'x' its size is -1, not the 5 of 'x'. An
// image enclosure is still used if there is nothing better, and even beats an audio media:content,
// whereas an image media:content gives nothing. Among media:content elements an audio type beats a
// mere medium='audio', and the size comes from fileSize, so 40 and not length's 9.
const media_row kMedia[] = {
    // Enclosures: the first audio/video one, else the first with an address.
    {false,
     "<enclosure url='https://a/logo.png' type='image/png' length='10'/>"
     "<enclosure url='https://a/ep.mp3' type='audio/mpeg' length='20'/>",
     "https://a/ep.mp3", "audio/mpeg", 20},
    {false, "<enclosure url='https://a/logo.jpg' type='image/jpeg' length='10'/>",
     "https://a/logo.jpg", "image/jpeg", 10},
    {false,
     "<enclosure url='https://a/x' length='5'/><enclosure url='https://a/y' type='AUDIO/MPEG'/>",
     "https://a/y", "AUDIO/MPEG", -1},
    {false,
     "<enclosure url='https://a/1.mp3' type='audio/mpeg' length='1'/>"
     "<enclosure url='https://a/2.mp4' type='video/mp4' length='2'/>",
     "https://a/1.mp3", "audio/mpeg", 1},
    {false, "<enclosure url='' type='audio/mpeg' length='3'/><enclosure url='https://a/z'/>",
     "https://a/z", "(null)", -1},
    {false,
     "<enclosure url='https://a/p' type='image/png'/><enclosure url='https://a/q' "
     "type='&#97;udio/x'/>",
     "https://a/q", "audio/x", -1},
    {false, "<enclosure url='https://a/p' type='audio'/>", "https://a/p", "audio", -1},
    // media:content only when nothing else is a candidate.
    {false, "<media:content url='https://a/m.mp3' type='audio/mpeg' fileSize='30'/>",
     "https://a/m.mp3", "audio/mpeg", 30},
    {false,
     "<media:group><media:content url='https://a/t.jpg' medium='image'/>"
     "<media:content url='https://a/g.mp4' medium='Video' fileSize='40' length='9'/></media:group>",
     "https://a/g.mp4", "(null)", 40},
    {false,
     "<media:content url='https://a/1' medium='audio'/><media:content url='https://a/2' "
     "type='audio/aac'/>",
     "https://a/2", "audio/aac", -1},
    {false, "<media:content url='https://a/i.jpg' type='image/jpeg' fileSize='5'/>", "(null)",
     "(null)", -1},
    {false,
     "<media:content url='https://a/m.mp3' type='audio/mpeg'/><enclosure url='https://a/e.png' "
     "type='image/png'/>",
     "https://a/e.png", "image/png", -1},
    {false, "<media:thumbnail url='https://a/t.jpg'/><link>https://a/page</link>", "(null)",
     "(null)", -1},
    // Atom links: rel "enclosure", or no rel with an audio/video type.
    {true,
     "<link href='https://x/page'/>"
     "<link rel='enclosure' href='https://x/1.mp3' type='audio/mpeg' length='9'/>",
     "https://x/1.mp3", "audio/mpeg", 9},
    {true, "<link href='https://x/a.mp3' type='audio/mpeg' length='5'/>", "https://x/a.mp3",
     "audio/mpeg", 5},
    {true, "<link href='https://x/page' type='text/html'/>", "(null)", "(null)", -1},
    {true, "<link rel='alternate' type='audio/mpeg' href='https://x/alt'/>", "(null)", "(null)",
     -1},
    {true, "<link rel='ENCLOSURE' href='https://x/2.mp3'/>", "https://x/2.mp3", "(null)", -1},
    {true,
     "<link rel='enclosure' href='https://x/img' type='image/png'/><link href='https://x/v' "
     "type='video/mp4'/>",
     "https://x/v", "video/mp4", -1},
    {true, "<link rel='enclosure' href='https://x/c' href='https://x/d'/>", "https://x/d", "(null)",
     -1},
    {true, "<atom:link rel='enclosure' href='https://x/e'/>", "(null)", "(null)", -1},
    // The text of a link only when nothing else gives an address.
    {true, "<link>https://x/text</link>", "https://x/text", "(null)", -1},
    {true, "<link rel='enclosure' href='https://x/e' length='2'/><link>https://x/text</link>",
     "https://x/e", "(null)", 2},
    {true, "<link>https://x/text</link><link rel='enclosure' href='https://x/e' type='audio/ogg'/>",
     "https://x/e", "audio/ogg", -1},
    {true, "<link>https://x/text</link><media:content url='https://x/m' medium='audio'/>",
     "https://x/m", "(null)", -1},
};

TEST(FeedMapping, MediaElementChoice) {
    for (const auto &r : kMedia) {
        std::string doc = r.atom ? "<feed><entry>" + std::string(r.item) + "</entry></feed>"
                                 : rss_items("<item>" + std::string(r.item) + "</item>");
        Feed f(doc);
        // Must hold before f[0] is read, so it ends the test and does not merely report.
        ASSERT_EQ(f.f.nitems, 1) << r.item;
        EXPECT_EQ(str(f[0].url), r.url) << r.item;
        EXPECT_EQ(str(f[0].enclosure_type), r.type) << r.item;
        EXPECT_EQ(f[0].size, r.size) << r.item;
    }
}

TEST(FeedMapping, DcDate) {
    Feed r(rss_items("<item><dc:date>junk</dc:date><DC:Date>2006-01-02T15:04:05Z</DC:Date>"
                     "<pubDate>Tue, 03 Jan 2006 15:04:05 GMT</pubDate></item>"
                     "<item><pubDate>Tue, 03 Jan 2006 15:04:05 GMT</pubDate>"
                     "<dc:date>2006-01-02T15:04:05Z</dc:date></item>"));
    // dc:date and pubDate share one rule: the first that can be parsed stays. "junk" is passed
    // over, and the later pubDate doesn't replace the date already found.
    EXPECT_EQ(r[0].mtime, 1136214245000);
    // One day more than the first item, 86,400,000 ms, because here pubDate comes first.
    EXPECT_EQ(r[1].mtime, 1136300645000);
    Feed d("<rdf:RDF><item><dc:date>2006-01-02T15:04:05Z</dc:date></item></rdf:RDF>");
    EXPECT_EQ(d[0].mtime, 1136214245000);
    Feed a("<feed><entry><dc:date>2006-01-02T15:04:05Z</dc:date></entry></feed>");
    // Atom entries do not read dc:date, so the date stays unknown.
    EXPECT_EQ(a[0].mtime, -1);
}

TEST(FeedMapping, ItemKindsPerFormat) {
    // An id element maps in Atom only; entry starts nothing in RSS.
    Feed r(rss_items("<item><id>x</id></item><entry><title>t</title></entry>"));
    ASSERT_EQ(r.f.nitems, 1);
    EXPECT_EQ(str(r[0].id), "(null)");
    EXPECT_EQ(str(r.f.title), "T");
    Feed d("<rdf:RDF><channel><title>R</title></channel><item><title>i</title>"
           "<enclosure url='https://r'/></item></rdf:RDF>");
    // In RDF the items stand beside the channel and not inside it, and they must still be found.
    EXPECT_EQ(d.f.format, 2);
    EXPECT_EQ(str(d[0].url), "https://r");
    // A nested item starts nothing; the outer one ends at the first close.
    Feed n(rss_items("<item><item><title>a</title></item><title>b</title></item>"));
    ASSERT_EQ(n.f.nitems, 1);
    EXPECT_EQ(str(n[0].title), "a");
}

TEST(FeedMapping, SelfClosingItemStaysCurrent) {
    Feed f("<rss><channel><item/><title>t1</title><guid>g1</guid>"
           "<x></x><item><title>t2</title></item></channel></rss>");
    // No close tag ends an <item/>, so it stays the current item. The title and guid after it
    // become its fields, and the later <item> starts no second one. Its "t2" is not used because
    // the title is already set.
    ASSERT_EQ(f.f.nitems, 1);
    EXPECT_EQ(str(f[0].title), "t1");
    EXPECT_EQ(str(f[0].id), "g1");
    // The titles went to the current item, so the feed itself has none.
    EXPECT_EQ(str(f.f.title), "(null)");
    Feed g("<rss><ITEM/></rss>"); // a name close to the end of the input
    EXPECT_EQ(g.f.nitems, 1);
}

TEST(FeedMapping, Artwork) {
    Feed a("<rss><channel><itunes:image href='https://i/1'/>"
           "<image><url>https://i/2</url></image></channel></rss>");
    // itunes:image outranks <image><url>: it is kept here where it comes first, and in the next
    // document it replaces the other where it comes later.
    EXPECT_EQ(str(a.f.image), "https://i/1");
    Feed b("<rss><channel><image><url>https://i/2</url></image>"
           "<itunes:image href='https://i/1'></itunes:image>"
           "<itunes:image href=''>text</itunes:image><itunes:image href='https://i/3'/>"
           "</channel></rss>");
    // Among several itunes:image elements the last with an address counts; the one with an empty
    // href changes nothing.
    EXPECT_EQ(str(b.f.image), "https://i/3");
    Feed c("<rss><channel><image><link> https://i/link </link><url>https://i/url</url>"
           "<title>Image title</title></image><title>Chan</title></channel></rss>");
    EXPECT_EQ(str(c.f.image), "https://i/url");
    // A title inside <image> is taken for the feed's title when it comes first, as the first title
    // stays.
    EXPECT_EQ(str(c.f.title), "Image title");
    Feed d("<rss><channel><url>https://not-image</url><item>"
           "<itunes:image href='https://i/item'/><image><url>https://i/x</url></image>"
           "</item></channel></rss>");
    EXPECT_EQ(str(d.f.image), "(null)");
    // Only itunes:image right under the channel, or Atom's root, is the feed's.
    const struct {
        // Expected image of the feed; "(null)" where each candidate lies in the wrong place or,
        // like the <link> inside <image>, is of the wrong kind.
        const char *doc, *image;
    } scope[] = {
        {"<rss><channel><item><itunes:image href='https://i/item'/></item>"
         "<podcast:liveItem><itunes:image href='https://i/live'/></podcast:liveItem>"
         "<x><itunes:image href='https://i/deep'/></x><image><link>https://i/link</link></image>"
         "</channel></rss>",
         "(null)"},
        {"<rss><itunes:image href='https://i/root'/><channel/></rss>", "(null)"},
        {"<rss><channel><podcast:liveItem><image><url>https://i/live</url></image>"
         "</podcast:liveItem><x><image><url>https://i/x</url></image></x></channel></rss>",
         "(null)"},
        {"<rdf:RDF><channel/><image><url>https://i/rdf</url></image></rdf:RDF>", "https://i/rdf"},
        {"<rss><channel><itunes:image href='https://i/1'/><item><itunes:image href='https://i/2'/>"
         "</item></channel></rss>",
         "https://i/1"},
        {"<rdf:RDF><channel><itunes:image href='https://i/r'/></channel>"
         "<item><itunes:image href='https://i/x'/></item></rdf:RDF>",
         "https://i/r"},
        {"<feed><itunes:image href='https://i/a'/><entry><itunes:image href='https://i/e'/></entry>"
         "<x><itunes:image href='https://i/x'/></x></feed>",
         "https://i/a"},
    };
    for (const auto &c : scope) {
        Feed g(c.doc);
        EXPECT_EQ(str(g.f.image), c.image) << c.doc;
    }
}

TEST(FeedMapping, FallbackIds) {
    Feed f(rss_items("<item><enclosure url='https://a/x.mp3'/></item>"
                     "<item><guid> \n </guid><enclosure url='https://a/x.mp3'/></item>"
                     "<item><title>none</title></item>"));
    ASSERT_EQ(f.f.nitems, 3);
    // "enc:", 16 hexadecimal digits and the terminator need 21 bytes.
    char want[32];
    snprintf(want, sizeof want, "enc:%016llx",
             static_cast<unsigned long long>(ovpod_fnv1a("https://a/x.mp3", 15, kFnvOffset)));
    EXPECT_EQ(str(f[0].id), want);
    EXPECT_EQ(f[0].id_fallback, 1);
    // A guid of white space alone counts as missing, and the equal address gives both items the
    // same id.
    EXPECT_EQ(str(f[1].id), want);
    EXPECT_EQ(str(f[2].id), "(null)");
    // With no address either there is nothing to build an id from, so the flag stays 0 along with
    // the null id.
    EXPECT_EQ(f[2].id_fallback, 0);
    EXPECT_EQ(f[2].size, -1);
    EXPECT_EQ(f[2].mtime, -1);
    EXPECT_EQ(f[2].dur, -1);
    EXPECT_EQ(f[2].seq, 2);
}

// 600 items e0..e599; date(i) gives item i's date in seconds after 2020, or
// -1 for none.
template <class F> std::string items_dated(int n, F date) {
    std::string items;
    for (int i = 0; i < n; i++) {
        items += "<item><title>e" + std::to_string(i) + "</title>";
        int d = date(i);
        if (d >= 0) {
            char buf[64];
            // Dates stay within one day, so date(i) must be below 86,400; 599 is written as
            // 00:09:59. The weekday is left out, which the date parser accepts.
            snprintf(buf, sizeof buf, "<pubDate>01 Jan 2020 %02d:%02d:%02d GMT</pubDate>", d / 3600,
                     d / 60 % 60, d % 60);
            items += buf;
        }
        // A second title and an image past the first 500 items: neither may replace "e500" nor end
        // up as a field of the feed.
        if (i == 500) items += "<itunes:image href='https://late'/><title>late</title>";
        items += "</item>";
    }
    return items;
}

// The titles kept, in order, against the items for which keep(i) holds.
template <class K> void expect_kept(const Feed &f, int n, K keep) {
    std::vector<std::string> want, got;
    for (int i = 0; i < n; i++)
        if (keep(i)) want.push_back("e" + std::to_string(i));
    for (int i = 0; i < f.f.nitems; i++) {
        got.push_back(str(f[i].title));
        // seq counts the items kept, not those read: when e0 to e99 are dropped, e100 has seq 0.
        EXPECT_EQ(f[i].seq, i);
    }
    EXPECT_EQ(got, want);
}

TEST(FeedMapping, NewestItems) {
    // Oldest first: the last 500 are the newest.
    Feed a("<rss><channel>" + items_dated(600, [](int i) { return i; }) + "</channel></rss>");
    // The 100 oldest must make way one by one as newer items arrive.
    expect_kept(a, 600, [](int i) { return i >= 100; });
    // Nothing of an item reaches the feed's own fields.
    EXPECT_EQ(str(a.f.image), "(null)");
    EXPECT_EQ(str(a.f.title), "(null)");
    // Newest first: the first 500.
    Feed b("<rss><channel><title>C</title>" + items_dated(600, [](int i) { return 600 - i; }) +
           "</channel></rss>");
    expect_kept(b, 600, [](int i) { return i < 500; });
    EXPECT_EQ(str(b.f.title), "C");
    // Shuffled: dates are a permutation of 0..599; the 500 highest stay, in
    // document order.
    auto shuffled = [](int i) { return i * 7 % 600; };
    Feed c(rss_items(items_dated(600, shuffled)));
    expect_kept(c, 600, [&](int i) { return shuffled(i) >= 100; });
    // Undated counts older than any date; of equals the earlier stays.
    Feed d(rss_items(items_dated(502, [](int i) { return i >= 500 ? 5 : -1; })));
    // Two dated items push out two of the 500 undated ones. As those are equal, the latest go:
    // e498 and e499.
    expect_kept(d, 502, [](int i) { return i < 498 || i >= 500; });
    Feed e(rss_items(items_dated(600, [](int i) { return i % 2 ? 7 : 3; })));
    // All 300 odd items are newer and stay. That leaves 200 places for the even ones, filled by
    // the earliest, e0 to e398.
    expect_kept(e, 600, [](int i) { return i % 2 || i < 400; });
    // Atom entries follow the same rule.
    std::string entries;
    for (int i = 0; i < 520; i++) {
        char buf[96];
        snprintf(buf, sizeof buf,
                 "<entry><id>e%d</id><updated>2020-01-01T00:%02d:%02dZ</updated></entry>", i,
                 i / 60, i % 60);
        entries += buf;
    }
    Feed g("<feed>" + entries + "</feed>");
    ASSERT_EQ(g.f.nitems, kFeedMaxItems);
    // 520 entries are 20 too many, and the lowest times belong to e0 to e19.
    EXPECT_EQ(str(g[0].id), "e20");
    EXPECT_EQ(str(g[499].id), "e519");
}

// ---------------------------------------------------------------------------
// Hostile input

TEST(FeedHostile, TruncatedFeeds) {
    const std::string doc = slurp(std::string(OVPOD_TEST_DATA) + "/xml/podcast.xml");
    ASSERT_GT(doc.size(), 1000u);
    // Offset just past the closing root tag; from there on a prefix holds the complete feed.
    const size_t end = doc.rfind("</rss>") + 6;
    // Cuts the sample at each length, so that parsing ends inside every kind of construct it
    // contains. Before the end a prefix must fail with some message; which one is left open.
    for (size_t n = 1; n < doc.size(); n++) {
        std::string r = outcome(doc.substr(0, n));
        if (n >= end)
            EXPECT_EQ(r, "ok:1");
        else
            EXPECT_NE(r.rfind("ok", 0), 0u) << n;
    }
}

TEST(FeedHostile, FloodsAndHugeValues) {
    const size_t big = kFeedMaxBytes;
    EXPECT_EQ(outcome(std::string(big, '<')), "malformed element name");
    // Five bytes less, to make room for "<rss>" and stay at the size limit. Otherwise the size
    // message would hide the one under test.
    EXPECT_EQ(outcome("<rss>" + std::string(big - 5, '<')), "malformed element name");
    std::string opens;
    // The string ends at most 6 bytes below the limit, so "<rss>" can still be put in front of it.
    while (opens.size() < big - 8)
        opens += "<a>";
    EXPECT_EQ(outcome(opens), D11);
    EXPECT_EQ(outcome("<rss>" + opens), "nesting deeper than 32 (SPEC D10)");
    // Gathered text is decoded when its element closes. Without </title> the million-fold '&' is
    // not looked at and the open element is the error; the next call adds the close tag and gets
    // the reference error.
    EXPECT_EQ(outcome("<rss><title>" + std::string(big / 2, '&')), "unclosed element");
    EXPECT_EQ(outcome("<rss><title>" + std::string(big / 2, '&') + "</title></rss>"),
              "unterminated entity reference");
    // The ';' at the far end does terminate the first reference, but at a distance beyond the
    // length limit.
    EXPECT_EQ(outcome("<rss><x a=\"" + std::string(big / 2, '&') + ";\"/></rss>"),
              "entity reference too long");
    EXPECT_EQ(outcome("<rss><![CDATA[" + std::string(big / 2, ']') + "</rss>"),
              "unterminated CDATA section");
    EXPECT_EQ(outcome("<rss><!--" + std::string(big / 2, '-') + "</rss>"), "unterminated comment");
    EXPECT_EQ(outcome("<rss a='" + std::string(big / 2, 'v')), "unterminated attribute value");

    std::string refs;
    while (refs.size() < big / 2)
        refs += "&amp;&#x41;";
    Feed a("<rss><x a=\"" + refs + "\" b=\"" + std::string(1 << 20, '\'') + "\"/></rss>");
    Feed t("<rss><channel><title>" + refs + "</title></channel></rss>");
    // "&amp;&#x41;" is 11 bytes and decodes to the two characters "&A".
    EXPECT_EQ(strlen(t.f.title), refs.size() / 11 * 2);

    std::string attrs;
    // Half the size limit filled with attributes of one element: all must be read, though the
    // mapping sees just the first 16.
    for (int i = 0; attrs.size() < big / 2; i++)
        attrs += " a" + std::to_string(i) + "='x'";
    EXPECT_EQ(outcome("<rss><x" + attrs + "/></rss>"), "ok:1");
}

TEST(FeedHostile, ManyLargeItems) {
    // 3,000 items with a 5 KB guid each: all are read, 500 are kept.
    const std::string guid(5000, 'g');
    std::string items;
    // About 15.2 MB in all, which stays under the size limit. The guid starts with the item's
    // number so that the kept items can be identified.
    for (int i = 0; i < 3000; i++)
        items += "<item><guid>" + std::to_string(i) + guid + "</guid><pubDate>" +
                 (i % 3 ? "Mon, 02 Jan 2006 15:04:05 GMT" : "Tue, 03 Jan 2006 15:04:05 GMT") +
                 "</pubDate></item>";
    Feed f(rss_items(items));
    ASSERT_EQ(f.f.nitems, kFeedMaxItems);
    EXPECT_EQ(str(f[0].id), "0" + guid);
    // The 1,000 items with i % 3 == 0 share the newer date. The earlier of equals stay, so the 500
    // kept run from 0 to 499 * 3 = 1497.
    EXPECT_EQ(str(f[499].id), "1497" + guid); // every third is the newer date
}

TEST(FeedHostile, AllocationFailures) {
    const std::string doc = slurp(std::string(OVPOD_TEST_DATA) + "/xml/podcast.xml");
    bool reached_end = false;
    // Each round lets a different allocation fail, the first, then the second and so on, until the
    // parse needs fewer than n. The bound of 1000 merely keeps the loop finite.
    for (long n = 1; n < 1000 && !reached_end; n++) {
        feed_t f;
        char err[160];
        ov_alloc_fail_at(n);
        int r = ovpod_feed_parse(doc.data(), doc.size(), &f, err, sizeof err);
        // Read before the failure is switched off and before anything else allocates, so the count
        // belongs to this parse alone.
        reached_end = ov_alloc_count() < n;
        ov_alloc_fail_at(0);
        if (r == 0) {
            // A dropped copy leaves a field empty, never a broken record.
            EXPECT_EQ(f.nitems, 5);
            ovpod_feed_free(&f);
        } else {
            // A parse that gives up for lack of memory must say so and leave nothing to free.
            EXPECT_STREQ(err, "out of memory") << n;
            EXPECT_TRUE(all_zero(f));
        }
    }
    // Fails if the loop ran into its bound, which would mean that some allocations of the parse
    // were not tried.
    EXPECT_TRUE(reached_end);
}

TEST(FeedHostile, ParallelParses) {
    const std::string doc = slurp(std::string(OVPOD_TEST_DATA) + "/xml/podcast.xml");
    std::vector<std::thread> ts;
    // One counter for each thread, so they need no lock: thread t writes ok[t] and nothing else.
    // The vector must have its full size before the threads start.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                feed_t f;
                // No message buffer is passed, so the threads share just the constant document,
                // and a wrong result points at state shared inside the parser.
                if (ovpod_feed_parse(doc.data(), doc.size(), &f, nullptr, 0) == 0 &&
                    f.nitems == 5 &&
                    strcmp(f.items[1].id, "https://lantern.example.org/episodes/41") == 0)
                    ok[t]++;
                ovpod_feed_free(&f);
            }
        });
    // Join comes first, as the counters may be read just after all threads have ended. Checking
    // here also keeps the EXPECT calls on the main thread.
    for (auto &t : ts)
        t.join();
    for (int v : ok)
        EXPECT_EQ(v, 50);
}
