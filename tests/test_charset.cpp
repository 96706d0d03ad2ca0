// Declared encodings: labels, the single-byte decoders, and bodies through
// the feed export with the answer a caller gets.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ovpod_charset.h"
#include "ovpod_internal.h"

namespace {

// The caller passes enc with its own quotes, as in decl("'latin1'"), so a case can choose the
// quote style or hand in a malformed value.
std::string decl(const std::string &enc) {
    return "<?xml version=\"1.0\" encoding=" + enc + "?>\n";
}

// A feed whose channel and item titles are t.
std::string feed(const std::string &t) {
    // t goes in raw and unescaped: its bytes are taken in whatever encoding the body declares, and
    // references such as &amp; in it are left for the parser to resolve.
    return "<rss version=\"2.0\"><channel><title>" + t + "</title><item><title>" + t +
           "</title><guid>g</guid></item></channel></rss>";
}

// The feed title of the export when it is also the item's title, else what
// differs; the message when the export refuses the body.
std::string exported(const std::string &body) {
    char *out = nullptr;
    // The junk filler shows up in the result as "error: junk" if the export fails without writing
    // a message of its own.
    char err[160] = "junk";
    if (ovpod_parse_feed(body.data(), static_cast<int64_t>(body.size()), &out, err, sizeof err))
        return "error: " + std::string(err);
    rapidjson::Document d;
    d.Parse(out);
    // Parse copies the strings into the document, unlike ParseInsitu, so the export can be freed
    // before d is read.
    free(out);
    if (d.HasParseError()) return "export is no JSON";
    if (!d["title"].IsString()) return "no title";
    std::string t = d["title"].GetString();
    const auto &items = d["items"].GetArray();
    // The size is tested first, so items[0] is only touched when it exists. Requiring both titles
    // to agree checks the conversion at channel and at item level with one answer.
    if (items.Size() != 1 || !items[0]["title"].IsString() || items[0]["title"].GetString() != t)
        return "item differs from " + t;
    return t;
}

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF);
// the number of code points, or -1.
long strict_utf8_count(const std::string &s) {
    // n counts lead bytes: the loop header raises it once per sequence, while i moves on by the
    // sequence length at the end of the body.
    long n = 0;
    for (size_t i = 0; i < s.size(); n++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The sequence length comes from the lead byte. 0xC0 and 0xC1 could only start overlong
        // forms and 0xF5 and up would exceed U+10FFFF, so they get 0, as does a continuation byte
        // standing where a lead is expected.
        size_t k = c < 0x80                ? 1
                   : c >= 0xC2 && c < 0xE0 ? 2
                   : c >= 0xE0 && c < 0xF0 ? 3
                   : c >= 0xF0 && c < 0xF5 ? 4
                                           : 0;
        // The second test catches a sequence cut off by the end of the string, which keeps the
        // reads of s[i + j] below in range.
        if (!k || i + k > s.size()) return -1;
        // The shift leaves just the payload bits of the lead: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For E2 82 AC the value goes 0x2, then 0x82, then 0x20AC, the euro sign.
        uint32_t cp = k == 1 ? c : c & (0x7F >> k);
        for (size_t j = 1; j < k; j++) {
            unsigned char d = static_cast<unsigned char>(s[i + j]);
            if ((d & 0xC0) != 0x80) return -1;
            cp = cp << 6 | (d & 0x3F);
        }
        // Two-byte forms need no test here, because the lead range above already rules out their
        // overlong forms. E0 80 80, for example, has a valid lead and valid continuations but
        // gives 0, which is below 0x800.
        if ((k == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (k == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return -1;
        i += k;
    }
    return n;
}

// "Café" in UTF-8. Read as windows-1252, its last two bytes become two separate characters, which
// one of the cases below relies on.
const char *const kCafe = "Caf\xC3\xA9";

} // namespace

// Case and surrounding white space do not matter, but the rest must match a whole label: "latin",
// "latin1x" and "lat in1" are all unknown. An unknown label reports the same decoder name as
// UTF-8, so only the kind tells the two apart.
TEST(Charset, LabelsAsBrowsersReadThem) {
    struct Case {
        const char *label;
        ov_label kind;
        const char *decoder;
    } cases[] = {
        {"iso-8859-1", ov_label::single, "windows-1252"},
        {"latin1", ov_label::single, "windows-1252"},
        {"l1", ov_label::single, "windows-1252"},
        {"iso_8859-1", ov_label::single, "windows-1252"},
        {"us-ascii", ov_label::single, "windows-1252"},
        {"ascii", ov_label::single, "windows-1252"},
        {"cp1252", ov_label::single, "windows-1252"},
        {"windows-1252", ov_label::single, "windows-1252"},
        {"x-cp1252", ov_label::single, "windows-1252"},
        {"ISO_8859-1:1987", ov_label::single, "windows-1252"},
        {" \tLatin1\r\n", ov_label::single, "windows-1252"},
        {"iso-8859-15", ov_label::single, "iso-8859-15"},
        {"LATIN9", ov_label::single, "iso-8859-15"},
        {"l9", ov_label::single, "iso-8859-15"},
        {"windows-1251", ov_label::single, "windows-1251"},
        {"cp1251", ov_label::single, "windows-1251"},
        {"koi8-r", ov_label::single, "koi8-r"},
        {"KOI8_R", ov_label::single, "koi8-r"},
        {"UTF-8", ov_label::utf8, "utf-8"},
        {"utf8", ov_label::utf8, "utf-8"},
        {"unicode-1-1-utf-8", ov_label::utf8, "utf-8"},
        {"utf-16", ov_label::unknown, "utf-8"},
        {"iso-8859-2", ov_label::unknown, "utf-8"},
        {"latin", ov_label::unknown, "utf-8"},
        {"latin1x", ov_label::unknown, "utf-8"},
        {"lat in1", ov_label::unknown, "utf-8"},
        {"", ov_label::unknown, "utf-8"},
        {"   ", ov_label::unknown, "utf-8"},
    };
    for (const auto &c : cases) {
        // A pointer value no lookup would return. The name check below then depends on the lookup
        // setting cs for each kind of label, the unknown ones included.
        const ov_charset *cs = reinterpret_cast<const ov_charset *>(1);
        EXPECT_EQ(ovpod_charset_find(c.label, strlen(c.label), &cs), c.kind) << c.label;
        EXPECT_STREQ(ovpod_charset_name(cs), c.decoder) << c.label;
    }
}

// Every byte of every decoder is one code point in valid UTF-8, ASCII is
// itself, and the output is sized exactly.
TEST(Charset, EveryByteDecodesToOneCodePoint) {
    // Byte 0 is part of the input, so lengths are passed and used explicitly from here on; a C
    // string function would stop at the first character.
    std::string all;
    for (int b = 0; b < 256; b++)
        all += static_cast<char>(b);
    // The points are picked where the decoders differ or have gaps. Bytes such as 0x81 in
    // windows-1252 or 0x98 in windows-1251 are expected to come out as the control character of
    // the same value, not as an error or a replacement character.
    struct Case {
        const char *label;
        std::vector<std::pair<int, const char *>> points; // byte, its UTF-8
    } cases[] = {
        {"windows-1252",
         {{0x80, "\xE2\x82\xAC"},
          {0x81, "\xC2\x81"},
          {0x8D, "\xC2\x8D"},
          {0x8F, "\xC2\x8F"},
          {0x90, "\xC2\x90"},
          {0x9D, "\xC2\x9D"},
          {0x9F, "\xC5\xB8"},
          {0xA0, "\xC2\xA0"},
          {0xE9, "\xC3\xA9"},
          {0xFF, "\xC3\xBF"}}},
        {"iso-8859-15",
         {{0x80, "\xC2\x80"}, {0xA4, "\xE2\x82\xAC"}, {0xBE, "\xC5\xB8"}, {0xE9, "\xC3\xA9"}}},
        {"windows-1251",
         {{0x80, "\xD0\x82"},
          {0x88, "\xE2\x82\xAC"},
          {0x98, "\xC2\x98"},
          {0xC0, "\xD0\x90"},
          {0xFF, "\xD1\x8F"}}},
        {"koi8-r",
         {{0x80, "\xE2\x94\x80"}, {0xA3, "\xD1\x91"}, {0xC0, "\xD1\x8E"}, {0xFF, "\xD0\xAA"}}},
    };
    for (const auto &c : cases) {
        const ov_charset *cs;
        ASSERT_EQ(ovpod_charset_find(c.label, strlen(c.label), &cs), ov_label::single);
        size_t n = 0;
        char *out = ovpod_charset_decode(cs, all.data(), all.size(), &n);
        ASSERT_NE(out, nullptr);
        std::string s(out, n);
        // The terminator sits after the n counted bytes and is not part of the length.
        EXPECT_EQ(out[n], 0);
        free(out);
        // 256 code points from 256 bytes means that no byte was dropped, merged or split in two.
        EXPECT_EQ(strict_utf8_count(s), 256) << c.label;
        EXPECT_LE(n, 3 * all.size());
        EXPECT_EQ(s.substr(0, 128), all.substr(0, 128)) << c.label;
        // Each point is decoded alone, so a wrong table entry is reported with its byte and cannot
        // hide behind its neighbours.
        for (const auto &[byte, want] : c.points) {
            char one = static_cast<char>(byte);
            char *o = ovpod_charset_decode(cs, &one, 1, &n);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(std::string(o, n), want) << c.label << " byte " << byte;
            free(o);
        }
    }
}

// Each case gives a body and the title, or error, that must come out. An unknown label is
// tolerated over plain ASCII ("Cafe" under utf-16 passes), but refused once the body has a high
// byte or an ESC, since iso-2022-jp switches character sets using 7-bit bytes alone. The label
// with a NUL in it is built with an explicit length of 13, as the literal would otherwise end at
// that byte.
TEST(Charset, BodiesThroughTheExport) {
    // 0x80, 0x93, 0x94 and 0x85 are control characters in real ISO-8859-1 but a euro sign, curly
    // quotes and an ellipsis in windows-1252, so these bytes show which of the two tables a
    // Latin-1 label selects.
    const std::string latin = "Caf\xE9 \x80\x93\x94\x85";
    const std::string latin_utf8 = "Caf\xC3\xA9 \xE2\x82\xAC\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA6";
    // What a lone 0xE9 gives when the body is read as UTF-8: it announces a three-byte sequence,
    // but the "<" of the closing tag follows. Cases expecting this message prove that the declared
    // label was not applied.
    const std::string bad_cont = "error: invalid UTF-8 continuation byte";
    struct Case {
        const char *what;
        std::string body;
        std::string want;
    } cases[] = {
        // windows-1252 under each of its labels
        {"iso-8859-1", decl("\"ISO-8859-1\"") + feed(latin), latin_utf8},
        {"latin1, single quotes", decl("'latin1'") + feed(latin), latin_utf8},
        {"l1, spaces around '='", "<?xml version='1.0' encoding \t=\n 'L1' ?>" + feed(latin),
         latin_utf8},
        {"iso_8859-1", decl("\"iso_8859-1\"") + feed(latin), latin_utf8},
        {"us-ascii", decl("\"us-ascii\"") + feed(latin), latin_utf8},
        {"ascii", decl("\"ascii\"") + feed(latin), latin_utf8},
        {"cp1252", decl("\"cp1252\"") + feed(latin), latin_utf8},
        {"windows-1252", decl("\"Windows-1252\"") + feed(latin), latin_utf8},
        {"x-cp1252", decl("\"x-cp1252\"") + feed(latin), latin_utf8},
        {"undefined windows-1252 bytes", decl("\"windows-1252\"") + feed("\x81\x8D\x8F\x90\x9D"),
         "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
        {"references next to converted text", decl("\"latin1\"") + feed("\xE9&amp;&#233;&lt;"),
         "\xC3\xA9&\xC3\xA9<"},
        // the other decoders
        {"iso-8859-15", decl("\"iso-8859-15\"") + feed("\xA4\xA6\xBD\xE9"),
         "\xE2\x82\xAC\xC5\xA0\xC5\x93\xC3\xA9"},
        {"latin9", decl("\"latin9\"") + feed("\xA4"), "\xE2\x82\xAC"},
        {"l9", decl("\"l9\"") + feed("\xA4"), "\xE2\x82\xAC"},
        {"windows-1251", decl("\"windows-1251\"") + feed("\xCF\xF0\xE8\xE2\xE5\xF2"),
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"cp1251", decl("\"cp1251\"") + feed("\x88"), "\xE2\x82\xAC"},
        {"koi8-r", decl("\"koi8-r\"") + feed("\xF0\xD2\xC9\xD7\xC5\xD4"),
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        // UTF-8 as before
        {"utf-8 label", decl("\"UTF-8\"") + feed(kCafe), kCafe},
        {"utf8 label", decl("'utf8'") + feed(kCafe), kCafe},
        {"no declaration", feed(kCafe), kCafe},
        {"declaration without encoding", "<?xml version=\"1.0\"?>" + feed(kCafe), kCafe},
        {"utf-8 label over a Latin-1 byte", decl("\"utf-8\"") + feed("Caf\xE9"), bad_cont},
        {"no declaration, Latin-1 byte: no guessing", feed("Caf\xE9"), bad_cont},
        // mixed declarations
        {"encoding after standalone",
         "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"latin1\"?>" + feed("\xE9"),
         "\xC3\xA9"},
        {"windows-1252 declared over UTF-8: mojibake, valid UTF-8",
         decl("\"windows-1252\"") + feed(kCafe), "Caf\xC3\x83\xC2\xA9"},
        {"only the opening declaration counts",
         "<?xml version=\"1.0\"?><?xml encoding=\"latin1\"?>" + feed("\xE9"), bad_cont},
        {"a declaration after a comment is not read",
         "<!-- c --><?xml version=\"1.0\" encoding=\"latin1\"?>" + feed("\xE9"), bad_cont},
        {"other instruction first", "<?xml-stylesheet encoding=\"latin1\"?>" + feed("\xE9"),
         bad_cont},
        {"label inside another value", "<?xml version=\"1.0 encoding='latin1'\"?>" + feed("\xE9"),
         bad_cont},
        {"unterminated label", "<?xml version=\"1.0\" encoding=\"latin1?>" + feed("\xE9"),
         bad_cont},
        {"declaration after white space", "\r\n  " + decl("\"latin1\"") + feed("\xE9"), "\xC3\xA9"},
        // byte order mark beside a declaration: the mark decides
        {"UTF-8 mark and a Latin-1 label over UTF-8",
         "\xEF\xBB\xBF" + decl("\"iso-8859-1\"") + feed(kCafe), kCafe},
        {"UTF-8 mark and a Latin-1 label over Latin-1",
         "\xEF\xBB\xBF" + decl("\"iso-8859-1\"") + feed("Caf\xE9"), bad_cont},
        {"UTF-16 mark", "\xFF\xFE" + decl("\"latin1\"") + feed("x"),
         "error: invalid UTF-8 byte (UTF-8 only, SPEC D10)"},
        // labels the library lacks
        {"unknown label", decl("\"iso-8859-2\"") + feed("\xE9"),
         "error: unsupported encoding: iso-8859-2"},
        {"unknown label over UTF-8", decl("\"Shift_JIS\"") + feed(kCafe),
         "error: unsupported encoding: Shift_JIS"},
        {"unknown label over plain ASCII", decl("\"utf-16\"") + feed("Cafe"), "Cafe"},
        {"unknown label, ESC in the body", decl("\"iso-2022-jp\"") + feed("\x1B$B"),
         "error: unsupported encoding: iso-2022-jp"},
        {"empty label", decl("\"\"") + feed("\xE9"), "error: unsupported encoding: "},
        {"label shown trimmed", decl("\" latin2 \"") + feed("\xE9"),
         "error: unsupported encoding: latin2"},
        {"absurd label cut to 40 bytes",
         decl("\"" + std::string(100000, 'a') + "\"") + feed("\xE9"),
         "error: unsupported encoding: " + std::string(40, 'a')},
        {"control, NUL and non-ASCII bytes in a label",
         decl(std::string("\"lat\0in\x01\x7F\xE9-1\"", 13)) + feed("\xE9"),
         "error: unsupported encoding: lat?in??"
         "?-1"},
        // the converted body is checked like any other
        {"converted, then no root", decl("\"latin1\"") + "\xE9<rss/>",
         "error: missing root element"},
        {"converted, then a forbidden declaration",
         decl("\"latin1\"") + "<!DOCTYPE rss>" + feed("x"),
         "error: DTD / DOCTYPE is forbidden (SPEC D10)"},
        {"converted, wrong root", decl("\"koi8-r\"") + "<html></html>",
         "error: root element is not <rss>, <rdf:RDF> or <feed> (SPEC D11)"},
        {"converted, truncated", decl("\"latin1\"") + "<rss><channel><title>\xE9",
         "error: unclosed element"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(exported(c.body), c.want) << c.what;
}

// The limit holds for the body as received; the converted text may be
// larger, and 16 MB of high bytes convert within three bytes per byte.
TEST(Charset, SixteenMegabytesOfHighBytes) {
    const std::string head = decl("\"windows-1252\"") + "<rss><channel><title>T</title><x>";
    const std::string tail = "</x></channel></rss>";
    std::string body = head;
    // Fills up to exactly the room left for the tail. Taking the byte from the current size cycles
    // through 0x80 to 0xFF, so the whole upper half of the table is used.
    while (body.size() < kFeedMaxBytes - tail.size())
        body += static_cast<char>(0x80 + body.size() % 128);
    body += tail;
    ASSERT_EQ(body.size(), kFeedMaxBytes);
    feed_t f;
    char err[160];
    EXPECT_EQ(ovpod_feed_parse(body.data(), body.size(), &f, err, sizeof err), 0) << err;
    EXPECT_STREQ(f.title, "T");
    ovpod_feed_free(&f);
    // One byte more than the limit, and still well-formed XML, so the size is the only reason left
    // to refuse it.
    body += ' ';
    EXPECT_EQ(exported(body), "error: feed larger than 16 MB (SPEC D10)");

    std::string high = decl("\"koi8-r\"");
    while (high.size() < kFeedMaxBytes)
        high += static_cast<char>(0x80 + high.size() % 128);
    // Each high byte becomes at least two bytes of UTF-8, so the converted text is well over the
    // limit. Getting the missing root error and not the size error shows that the limit is not
    // applied again after conversion.
    EXPECT_EQ(exported(high), "error: missing root element");

    const ov_charset *cs;
    // The length is that of the label, 6 characters. The kind is not checked here because the
    // table test above already covers this label.
    ovpod_charset_find("koi8-r", 6, &cs);
    size_t n;
    char *out = ovpod_charset_decode(cs, high.data(), high.size(), &n);
    ASSERT_NE(out, nullptr);
    EXPECT_LE(n, 3 * high.size());
    // The ASCII declaration at the front is decoded along with the rest, so the count must equal
    // the full input size, one code point per byte.
    EXPECT_EQ(strict_utf8_count(std::string(out, n)), static_cast<long>(high.size()));
    free(out);
}

TEST(Charset, DeclarationFarPastTheFirstBytes) {
    // A megabyte of white space ahead of the declaration: the search for it must not be limited to
    // a fixed number of leading bytes.
    std::string spaces(1 << 20, ' ');
    EXPECT_EQ(exported(spaces + decl("\"latin1\"") + feed("\xE9")), "\xC3\xA9");
    // A declaration that never ends is read to the end once, and refused.
    std::string endless = "<?xml version=\"1.0\" encoding=\"latin1\"" + std::string(1 << 20, ' ');
    // 0xFF is a valid character in windows-1252, so an error about UTF-8 shows that the label of
    // an unclosed declaration is ignored.
    EXPECT_EQ(exported(endless + "\xFF"), "error: invalid UTF-8 byte (UTF-8 only, SPEC D10)");
    // Without the bad byte the text is plain ASCII and passes the encoding check, so the parser is
    // the one to report the missing "?>".
    EXPECT_EQ(exported(endless), "error: malformed processing instruction");
}

// The podcast fixture re-encoded as windows-1252 exports exactly as the
// UTF-8 original does.
TEST(Charset, Windows1252TwinExportsLikeTheUtf8Original) {
    const std::string dir = std::string(OVPOD_TEST_DATA) + "/xml/";
    // Binary mode keeps the line ends as stored. A file that cannot be opened yields an empty
    // string, which the position check further down turns into a failure.
    std::ifstream in(dir + "podcast.xml", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string utf8 = ss.str();
    std::string cp1252;
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            cp1252 += static_cast<char>(c);
        } else if (c == 0xC3) { // U+00C0-U+00FF
            // The continuation byte holds the low six bits and 0xC0 supplies the rest: C3 A9 gives
            // 0x29 | 0xC0 = 0xE9. This works because windows-1252 agrees with Unicode from 0xC0 to
            // 0xFF.
            cp1252 += static_cast<char>(0xC0 | (utf8[++i] & 0x3F));
        } else if (utf8.compare(i, 3, "\xE2\x80\x93") == 0) { // en dash
            cp1252 += '\x96';
            // Two here and one from the loop header step over the three bytes of the dash.
            i += 2;
        } else {
            // Stops the test when the fixture gains another character, so that the twin never
            // silently differs from its source; a new branch above is then needed.
            FAIL() << "the fixture has a character this test cannot re-encode at " << i;
        }
    }
    const std::string from = "encoding=\"UTF-8\"";
    // 20 is the length of <?xml version="1.0" with its trailing space, so the match is the one in
    // the opening declaration and not some later text.
    ASSERT_EQ(cp1252.find(from), 20u);
    cp1252.replace(20, from.size(), "encoding=\"windows-1252\"");
    ASSERT_NE(cp1252, utf8);

    auto run = [](const std::string &doc) {
        char *out = nullptr;
        char err[160] = "";
        if (ovpod_parse_feed(doc.data(), static_cast<int64_t>(doc.size()), &out, err, sizeof err))
            return std::string("error: ") + err;
        std::string r = out;
        free(out);
        return r;
    };
    std::string want = run(utf8);
    // Makes sure the reference is a real export. Without this, two runs failing with the same
    // message would compare equal and pass.
    EXPECT_EQ(want.rfind("{\"title\":", 0), 0u) << want;
    EXPECT_EQ(run(cp1252), want);
}
