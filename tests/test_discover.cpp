// Feed discovery in web pages: which link elements count, how their
// attributes are read and resolved, the JSON answer, and hostile pages.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

// The address has both a directory and a file name, so the ways to resolve differ: "/feed.xml"
// lands at the host's root, "feed.xml" under /blog/, and "?format=rss" keeps post.html.
const char *kPage = "https://example.com/blog/post.html";

// Holds copies of all that one call gives back, so a test can compare them after the call's own
// buffer is freed.
struct answer {
    int rc;
    std::string json; // "<null>" when *out stayed NULL
    std::string msg;
};

answer discover(const std::string &page, const char *url = kPage) {
    // The pointer starts as a non-null value that is no real address, so a call that leaves it
    // unset cannot pass for one that stored NULL. The message starts as "untouched" for the same
    // reason: success has to empty it.
    char *out = reinterpret_cast<char *>(1);
    char msg[128];
    strcpy(msg, "untouched");
    answer a;
    a.rc = ovpod_discover_feeds(page.data(), static_cast<int64_t>(page.size()), url, &out, msg,
                                sizeof msg);
    a.json = out ? out : "<null>";
    a.msg = msg;
    // free accepts NULL, so the refused case needs no branch of its own.
    free(out);
    return a;
}

// For pages that must be answered: it also checks that the return is 0 and the message empty.
// Tests of refusals call discover directly.
std::string json_of(const std::string &page, const char *url = kPage) {
    answer a = discover(page, url);
    EXPECT_EQ(a.rc, 0) << a.msg;
    EXPECT_EQ(a.msg, "");
    return a.json;
}

// Both parts are pasted in as they are, so a caller must pass them already escaped for JSON: a
// title of say "hi" has to be given with its backslashes.
std::string one(const std::string &url, const std::string &title = "") {
    return "[{\"url\":\"" + url + "\",\"title\":\"" + title + "\"}]";
}

// A link element that qualifies, with the given extra attributes.
std::string rss(const std::string &href, const std::string &more = "") {
    // href is placed between double quotes unescaped, so a double quote in it would end the value
    // early. The extra text follows that closing quote directly and therefore starts with a space
    // in the calls here. It comes after href, which makes an href inside it the second one, the
    // one to be ignored.
    return "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"" + href + "\"" + more +
           ">";
}

// One page and the whole JSON answer it must give; what is printed when they differ. The page
// address comes last because it has a default, so just the rows that need another one name it.
struct row {
    const char *what;
    std::string page;
    std::string want;
    const char *url = kPage;
};

// The table is built before main by calling rss and one, which works because kPage is a constant
// already set by then. A page holding a NUL byte needs its length spelled out, as in the last row:
// the 12 counts the blank, title=, both quotes, a, NUL and b. Without it the string would stop at
// the NUL.
const row kRows[] = {
    // What discovery always did.
    {"page without links", "<html><head><title>x</title></head><body>hi</body></html>", "[]"},
    {"root-relative href, no title", rss("/feed.xml"), one("https://example.com/feed.xml")},
    {"title kept", rss("/f", " title=\"My Show\""), one("https://example.com/f", "My Show")},
    {"rel in capitals", "<link rel=\"Alternate\" type=\"application/rss+xml\" href=\"/f\">",
     one("https://example.com/f")},
    {"rel of several words",
     "<link rel=\"home alternate\" type=\"application/atom+xml\" href=\"/f\">",
     one("https://example.com/f")},
    {"type with a charset",
     "<link rel=\"alternate\" type=\"application/rss+xml; charset=utf-8\" href=\"/f\">",
     one("https://example.com/f")},
    {"JSON Feed, RDF and text/rss+xml",
     "<link rel=alternate type=application/feed+json href=/a>"
     "<link rel=alternate type=application/rdf+xml href=/b>"
     "<link rel=alternate type=TEXT/RSS+XML href=/c>",
     "[{\"url\":\"https://example.com/a\",\"title\":\"\"},"
     "{\"url\":\"https://example.com/b\",\"title\":\"\"},"
     "{\"url\":\"https://example.com/c\",\"title\":\"\"}]"},
    {"text/html is no feed", "<link rel=\"alternate\" type=\"text/html\" href=\"/f\">", "[]"},
    {"no rel alternate", "<link rel=\"stylesheet\" type=\"application/rss+xml\" href=\"/f\">",
     "[]"},
    {"no type", "<link rel=\"alternate\" href=\"/f\">", "[]"},
    {"empty href", rss(""), "[]"},
    {"href of spaces only", rss("  \t "), "[]"},
    {"no href", "<link rel=\"alternate\" type=\"application/rss+xml\">", "[]"},
    {"duplicates keep the first title",
     rss("/f", " title=\"one\"") + rss("https://example.com/f", " title=\"two\"") +
         rss("/g", " title=\"three\""),
     "[{\"url\":\"https://example.com/f\",\"title\":\"one\"},"
     "{\"url\":\"https://example.com/g\",\"title\":\"three\"}]"},
    {"quote and backslash escaped", rss("/f", " title='say \"hi\" \\ bye'"),
     one("https://example.com/f", "say \\\"hi\\\" \\\\ bye")},
    {"tab, line feed and other control bytes dropped",
     rss("/f", " title=\"a\tb\nc\x01"
               "d\x7f\""),
     one("https://example.com/f", "abcd\x7f")},
    {"ampersand reference in a title", rss("/f", " title=\"Tom &amp; Jerry\""),
     one("https://example.com/f", "Tom & Jerry")},
    {"no scheme on the page address", rss("feed.xml"), "[]", "example.com/blog/"},
    {"absolute href needs no page address", rss("http://other.example/rss"),
     one("http://other.example/rss"), ""},
    {"non-http links dropped",
     rss("ftp://example.com/f") + rss("javascript:alert(1)") + rss("mailto:a@example.com"), "[]"},
    {"cut rel no longer holds alternate",
     "<link rel=\"" + std::string(70, ' ') + "alternate\" type=\"application/rss+xml\" href=/f>",
     "[]"},

    // Tags read as HTML reads them.
    {"linkset is no link", "<linkset rel=alternate type=application/rss+xml href=/f>", "[]"},
    {"links2 is no link", "<links2 rel=alternate type=application/rss+xml href=/f>", "[]"},
    {"LINK in capitals", "<LINK REL=ALTERNATE TYPE=APPLICATION/RSS+XML HREF=/f>",
     one("https://example.com/f")},
    {"name ended by a slash", "<link/rel=\"alternate\"/type='application/rss+xml'/href=\"/f\"/>",
     one("https://example.com/f")},
    {"slashes inside unquoted values", "<link rel=alternate/type=application/rss+xml/href=/f>",
     "[]"},
    {"name ended by a line break", "<link\nrel=alternate\ntype=application/rss+xml\nhref=/f>",
     one("https://example.com/f")},
    {"self-closing", rss("/f", " /"), one("https://example.com/f")},
    {"end tag is no link", "</link rel=alternate type=application/rss+xml href=/f>", "[]"},
    {"data-rel before rel",
     "<link data-rel=\"x\" rel=\"alternate\" type=application/rss+xml "
     "href=/f>",
     one("https://example.com/f")},
    {"data-rel is not rel",
     "<link data-rel=\"alternate\" rel=\"stylesheet\" "
     "type=application/rss+xml href=/f>",
     "[]"},
    {"title inside another value", rss("/f", " data-x=\"title='Wrong'\""),
     one("https://example.com/f")},
    {"datatype is not type", "<link rel=alternate datatype=application/rss+xml href=/f>", "[]"},
    {"first of repeated attributes", rss("/f", " href=\"/g\" title=a title=b"),
     one("https://example.com/f", "a")},
    {"unquoted values", "<link rel=alternate type=application/rss+xml href=/feed.xml title=Hi>",
     one("https://example.com/feed.xml", "Hi")},
    {"single-quoted values",
     "<link rel='alternate' type='application/rss+xml' href='/f' title='It \"is\"'>",
     one("https://example.com/f", "It \\\"is\\\"")},
    {"spaces around '='", "<link rel = \"alternate\" type =application/rss+xml href= '/f'>",
     one("https://example.com/f")},
    {"valueless attribute before the rest",
     "<link hidden rel=alternate "
     "type=application/rss+xml href=/f>",
     one("https://example.com/f")},
    {"'>' inside quoted values", rss("/f?a>b", " title=\"a > b\""),
     one("https://example.com/f?a>b", "a > b")},
    {"'>' ends an unquoted value", "<link rel=alternate type=application/rss+xml href=/f>x>",
     one("https://example.com/f")},

    // Character references.
    {"&amp; in a query", rss("/feed?a=1&amp;b=2"), one("https://example.com/feed?a=1&b=2")},
    {"decimal and hex references", rss("/feed?a=1&#38;b=2&#x26;c=3&#X26;d"),
     one("https://example.com/feed?a=1&b=2&c=3&d")},
    {"numeric reference without ';'", rss("/f?a&#38b"), one("https://example.com/f?a&b")},
    {"the five names, any case", rss("/f", " title=\"&lt;&GT;&quot;&Apos;&amp;\""),
     one("https://example.com/f", "<>\\\"'&")},
    {"bare &amp only where HTML reads it", rss("/f", " title=\"a&amp b&ampc &amp=\""),
     one("https://example.com/f", "a& b&ampc &amp=")},
    {"HTML names in a title", rss("/f", " title=\"a&nbsp;b &copy; &#; &#x; &\""),
     one("https://example.com/f", "a\xC2\xA0"
                                  "b \xC2\xA9 &#; &#x; &")},
    {"Latin-1 and typographic names",
     rss("/f",
         " title=\"Caf&eacute; &ndash; l&rsquo;&Eacute;t&eacute;&hellip;&mdash;&euro;&laquo;\""),
     one("https://example.com/f", "Caf\xC3\xA9 \xE2\x80\x93 l\xE2\x80\x99\xC3\x89t\xC3\xA9"
                                  "\xE2\x80\xA6\xE2\x80\x94\xE2\x82\xAC\xC2\xAB")},
    {"Latin Extended-A, Greek and HTML 5 names",
     rss("/f", " title=\"&Scaron;&lstrok;&alpha;&Omega;&lang;&check;&frac13;&CloseCurlyQuote;\""),
     one("https://example.com/f", "\xC5\xA0\xC5\x82\xCE\xB1\xCE\xA9\xE2\x9F\xA8\xE2\x9C\x93"
                                  "\xE2\x85\x93\xE2\x80\x99")},
    // Without ';' only the legacy names, and not before '=' or a letter or digit.
    {"names without ';' as browsers read attributes",
     rss("/f", " title=\"&eacute &copy2 &not=1 &notin &hellip &Eacute\""),
     one("https://example.com/f", "\xC3\xA9 &copy2 &not=1 &notin &hellip \xC3\x89")},
    {"names are case-sensitive, unknown ones stay text",
     rss("/f", " title=\"&EACUTE; &Nbsp; &bogus; &eacutee; &thetasymx;\""),
     one("https://example.com/f", "&EACUTE; &Nbsp; &bogus; &eacutee; &thetasymx;")},
    {"names beyond the five stay text in an href", rss("/f?a=1&copy;b=2&eacute"),
     one("https://example.com/f?a=1&copy;b=2&eacute")},
    {"non-ASCII references", rss("/f", " title=\"caf&#233; &#x1F600; &#8364;\""),
     one("https://example.com/f", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC")},
    {"windows-1252 numbers", rss("/f", " title=\"&#150;&#x80;&#x81;\""),
     one("https://example.com/f", "\xE2\x80\x93\xE2\x82\xAC\xC2\x81")},
    {"invalid numbers become U+FFFD", rss("/f", " title=\"&#0;&#xD800;&#x110000;&#99999999999;\""),
     one("https://example.com/f", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
    {"unquoted value with a reference",
     "<link rel=alternate type=application/rss+xml "
     "href=/f?a&amp;b>",
     one("https://example.com/f?a&b")},

    // Comments, declarations and raw text.
    {"link in a comment", "<!-- " + rss("/hidden") + " -->" + rss("/shown"),
     one("https://example.com/shown")},
    {"comment holding dashes and '>'", "<!-- a -> b -- c > " + rss("/x") + " --->" + rss("/y"),
     one("https://example.com/y")},
    {"comment ended by --!>", "<!--" + rss("/x") + "--!>" + rss("/y"),
     one("https://example.com/y")},
    {"empty comments <!--> and <!--->", "<!-->" + rss("/a") + "<!--->" + rss("/b"),
     "[{\"url\":\"https://example.com/a\",\"title\":\"\"},"
     "{\"url\":\"https://example.com/b\",\"title\":\"\"}]"},
    {"unterminated comment", rss("/a") + "<!-- " + rss("/b"), one("https://example.com/a")},
    {"doctype and processing instruction", "<!DOCTYPE html><?xml version='1.0'?>" + rss("/f"),
     one("https://example.com/f")},
    {"bogus comment ends at the first '>'", "<!x " + rss("/a") + rss("/b"),
     one("https://example.com/b")},
    {"link in a script",
     "<script>document.write('" + rss("/a") + "'); if (a<b) x = \"</scripts>\";</script>" +
         rss("/b"),
     one("https://example.com/b")},
    {"link in a style, title and textarea",
     "<STYLE>" + rss("/a") + "</style ><title>" + rss("/b") + "</TITLE><textarea>" + rss("/c") +
         "</textarea>" + rss("/d"),
     one("https://example.com/d")},
    {"unterminated script", rss("/a") + "<script>" + rss("/b"), one("https://example.com/a")},
    {"lone '<' is text", "a < b <3 <<" + rss("/f"), one("https://example.com/f")},
    {"unterminated tag ends the page", rss("/a") + "<link rel=alternate href='/b" + rss("/c"),
     one("https://example.com/a")},

    // Addresses.
    {"relative file name", rss("feed.xml"), one("https://example.com/blog/feed.xml")},
    {"dot segments", rss("../feed.xml"), one("https://example.com/feed.xml")},
    {"scheme-relative", rss("//cdn.example/feed"), one("https://cdn.example/feed")},
    {"query only", rss("?format=rss"), one("https://example.com/blog/post.html?format=rss")},
    {"spaces and line breaks around an href", rss(" \n/fe\ned.xml\t "),
     one("https://example.com/feed.xml")},
    {"base element", "<base href=\"https://cdn.example/pod/\">" + rss("feed.xml"),
     one("https://cdn.example/pod/feed.xml")},
    {"base applies to earlier links",
     rss("a.xml") + "<base href=\"/pod/\">" + "<base href=\"/other/\">" + rss("b.xml"),
     "[{\"url\":\"https://example.com/pod/a.xml\",\"title\":\"\"},"
     "{\"url\":\"https://example.com/pod/b.xml\",\"title\":\"\"}]"},
    {"base without href ignored", "<base target=_blank><base href=/x/>" + rss("f"),
     one("https://example.com/x/f")},

    // The answer is always valid UTF-8.
    {"UTF-8 title kept", rss("/f", " title=\"Caf\xC3\xA9 \xE2\x98\x95\""),
     one("https://example.com/f", "Caf\xC3\xA9 \xE2\x98\x95")},
    {"invalid bytes in a title",
     rss("/f", " title=\"a\xFF"
               "b\xC3(\xE2\x82\""),
     one("https://example.com/f", "a\xEF\xBF\xBD"
                                  "b\xEF\xBF\xBD(\xEF\xBF\xBD")},
    {"overlong and surrogate sequences", rss("/f", " title=\"\xC0\xAF\xED\xA0\x80\""),
     one("https://example.com/f", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
    {"invalid bytes in an address", rss("/caf\xE9"), one("https://example.com/caf\xEF\xBF\xBD")},
    {"addresses that repair alike are one link",
     rss("/a\x80", " title=one") + rss("/a\x81", " title=two") + rss("/a\xEF\xBF\xBD") +
         rss("/a\xC3"),
     one("https://example.com/a\xEF\xBF\xBD", "one")},
    {"repaired duplicate after an address that differs", rss("/b\xFF") + rss("/b") + rss("/b\xFE"),
     "[{\"url\":\"https://example.com/b\xEF\xBF\xBD\",\"title\":\"\"},"
     "{\"url\":\"https://example.com/b\",\"title\":\"\"}]"},
    {"NUL byte in a value", rss("/f", std::string(" title=\"a\0b\"", 12)),
     one("https://example.com/f", "a\xEF\xBF\xBD"
                                  "b")},
};

TEST(Discover, Table) {
    // EXPECT lets the loop go on after a mismatch, so one run reports all the rows that differ.
    for (const row &r : kRows)
        EXPECT_EQ(json_of(r.page, r.url), r.want) << r.what;
}

// A null page, a zero length and a negative length all count as an empty page and succeed with
// "[]", even where a length of 10 comes with the null pointer. A null out is refused with -1, yet
// the message is still emptied.
TEST(Discover, EmptyAndBadArguments) {
    char *out = reinterpret_cast<char *>(1);
    char msg[32] = "x";
    EXPECT_EQ(ovpod_discover_feeds(nullptr, 10, kPage, &out, msg, sizeof msg), 0);
    EXPECT_STREQ(out, "[]");
    EXPECT_STREQ(msg, "");
    // The answer is allocated even for an empty page, so it is freed before out is used again.
    free(out);
    EXPECT_EQ(ovpod_discover_feeds("<p>", 0, kPage, &out, msg, sizeof msg), 0);
    EXPECT_STREQ(out, "[]");
    free(out);
    EXPECT_EQ(ovpod_discover_feeds("<p>", -5, kPage, &out, msg, sizeof msg), 0);
    EXPECT_STREQ(out, "[]");
    free(out);
    strcpy(msg, "x");
    EXPECT_EQ(ovpod_discover_feeds("<p>", 3, kPage, nullptr, msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "");
    // Without a message buffer nothing is written.
    EXPECT_EQ(ovpod_discover_feeds("<p>", 3, kPage, &out, nullptr, 0), 0);
    free(out);
    // The page need not end in NUL: only len bytes are read.
    std::string page = rss("/f") + rss("/g");
    // The length leaves out the final '>' of the second link, though that byte does follow in
    // memory. Reading one byte too far would complete the tag and add /g to the answer.
    EXPECT_EQ(ovpod_discover_feeds(page.data(), static_cast<int64_t>(page.size() - 1), kPage, &out,
                                   msg, sizeof msg),
              0);
    EXPECT_STREQ(out, one("https://example.com/f").c_str());
    free(out);
}

TEST(Discover, SizeLimit) {
    // The blanks fill the page up to exactly 16777216 bytes, 16 times 1024 times 1024, with the
    // link as its very last bytes. Finding it shows that a page of the full size is accepted and
    // read to its end.
    std::string page(16777216 - rss("/last").size(), ' ');
    page += rss("/last");
    EXPECT_EQ(json_of(page), one("https://example.com/last"));
    // One byte more is refused as a whole: the link that was found a moment ago is not reported,
    // and out becomes NULL.
    page += ' ';
    answer a = discover(page);
    EXPECT_EQ(a.rc, -1);
    EXPECT_EQ(a.json, "<null>");
    EXPECT_EQ(a.msg, "page larger than 16 MB");
    // The message is cut to the buffer.
    char *out;
    // Five bytes leave room for four characters and the closing NUL, hence "page".
    char small[5];
    EXPECT_EQ(ovpod_discover_feeds(page.data(), static_cast<int64_t>(page.size()), kPage, &out,
                                   small, sizeof small),
              -1);
    EXPECT_STREQ(small, "page");
}

TEST(Discover, LongValuesAreCut) {
    // Titles keep at most 511 bytes, and the rest is dropped without a mark or an error.
    std::string title(600, 't');
    EXPECT_EQ(json_of(rss("/f", " title=\"" + title + "\"")),
              one("https://example.com/f", std::string(511, 't')));
    // A cut never leaves half a character: 255 two-byte letters fit in 511.
    std::string e;
    // 300 letters of two bytes make 600. Byte 511 would be the first half of the 256th letter, so
    // the cut steps back to 510.
    for (int i = 0; i < 300; i++)
        e += "\xC3\xA9";
    EXPECT_EQ(json_of(rss("/f", " title=\"" + e + "\"")),
              one("https://example.com/f", e.substr(0, 510)));
    // The cut is made on the href as written, before it is resolved: 2047 bytes of the path
    // remain, its slash included, and the 19 bytes of scheme and host are added in front.
    std::string path = "/" + std::string(3000, 'p');
    EXPECT_EQ(json_of(rss(path)), one("https://example.com" + path.substr(0, 2047)));
}

// Pages that punish rescanning: each is answered in one pass over its bytes.
TEST(Discover, HostilePages) {
    // This is the size limit itself. The pages below must not exceed it, or they would be refused
    // before being scanned and the test would prove nothing.
    const size_t big = 16 * 1024 * 1024;
    // One tag that runs to the last byte without a '>', with the three bytes of its opening taken
    // off the filler so that the page is exactly full.
    EXPECT_EQ(json_of("<a " + std::string(big - 3, 'x')), "[]");
    EXPECT_EQ(json_of(std::string(big, '<')), "[]");
    std::string many_tags;
    // No '>' ever comes, so the first "<a" opens a tag that never ends. Starting over at each
    // later '<' would read the rest of the page again for every one of them.
    while (many_tags.size() < big - 16)
        many_tags += "<a<b ";
    EXPECT_EQ(json_of(many_tags), "[]");

    // An unterminated quote: everything after it is inside the value.
    std::string q = rss("/a") + "<link title=\"";
    // The open title value is in double quotes and the pieces hold just single ones, so nothing
    // here can close it.
    while (q.size() < big - 64)
        q += "<link rel='alternate' x='";
    EXPECT_EQ(json_of(q), one("https://example.com/a"));

    std::string c = rss("/a") + "<!--";
    // The dashes in each piece are parted from '>' by a blank and do not end the comment. A piece
    // has 69 bytes and the page starts with 63, so the loop stops at 16777206, ten bytes under the
    // limit. A longer piece needs a new check of that sum.
    while (c.size() < big - 64)
        c += "<!-- " + rss("/b") + " -- >";
    EXPECT_EQ(json_of(c), one("https://example.com/a"));

    std::string s = "<script>";
    // "</scrip" comes one letter short of the end tag, so the script never closes and the links
    // inside it stay text.
    while (s.size() < big - 128)
        s += "</scrip</<" + rss("/b");
    EXPECT_EQ(json_of(s), "[]");

    // Megabyte attributes on a link that still counts.
    std::string m = "<link rel=\"alternate\" data-x=\"" + std::string(4 << 20, '>') +
                    "\" type=\"application/rss+xml\" title=\"" + std::string(2 << 20, 'b') +
                    "\" href=\"/f?" + std::string(2 << 20, '&') + "\">";
    // The four megabytes of '>' are inside quotes and must not end the tag. The href is cut to
    // 2047 bytes: "/f?" takes three, which leaves 2044 of the ampersands.
    EXPECT_EQ(json_of(m),
              one("https://example.com/f?" + std::string(2044, '&'), std::string(511, 'b')));
    // The leading zeros add nothing to the number, so the whole megabyte is one reference to
    // character 38, '&'. Its text is far longer than the 2047 bytes kept of an href, so the limit
    // must apply to the decoded value, or the x would be lost.
    std::string digits = rss("/f?&#" + std::string(1 << 20, '0') + "38;x");
    EXPECT_EQ(json_of(digits), one("https://example.com/f?&x"));
}

TEST(Discover, ManyLinks) {
    std::string page, want = "[";
    // Comparing each new address with all earlier ones would take about 800 million comparisons
    // for the distinct links alone, so the count shows up a slow search for duplicates.
    const int n = 40000;
    for (int i = 0; i < n; i++) {
        std::string path = "/f" + std::to_string(i);
        page += rss(path);
        // The repeat has a title and the first link has none. The empty title must remain: a
        // duplicate does not fill in what the first one lacked.
        page += rss(path, " title=dup");
        if (i) want += ',';
        want += "{\"url\":\"https://example.com" + path + "\",\"title\":\"\"}";
    }
    want += ']';
    EXPECT_EQ(json_of(page), want);
}

// Whatever the bytes, the answer is JSON that the library's own strict
// reader takes.
TEST(Discover, AnswerAlwaysParses) {
    // Several pieces are halves that chance can join or leave broken: "&#" and "x26;" make a
    // reference, \xC3 and \xA9 one letter. The control byte, the backslash, the quotes and \xFF
    // are what would spoil the JSON if they were copied as they are.
    static const char *const kBits[] = {
        "<link ",
        "<link rel=alternate type=application/rss+xml href=",
        "<link rel='alternate' type=\"application/atom+xml\" title=",
        "rel=alternate ",
        "type=application/rss+xml ",
        "href=",
        "title=",
        "\"",
        "'",
        ">",
        "<",
        "/",
        "=",
        "&amp;",
        "&#",
        "x26;",
        "\xC3",
        "\xA9",
        "\xFF",
        "\x01",
        "\\",
        "a",
        " ",
        "<!--",
        "-->",
        "<script>",
        "</script>",
        "<base href=",
        "//h/",
        "\n",
        "&quot;"};
    // The seed is fixed and the standard defines this generator's sequence, so a failing page
    // comes back on the next run.
    std::mt19937 rng(12345);
    for (int i = 0; i < 3000; i++) {
        std::string page;
        int parts = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < parts; k++)
            page += kBits[rng() % (sizeof kBits / sizeof kBits[0])];
        answer a = discover(page);
        ASSERT_EQ(a.rc, 0) << page;
        jdoc *d = nullptr;
        // The checks on the return and the parse are ASSERTs because the lines after them use the
        // answer and the parsed document.
        ASSERT_EQ(jdoc_parse(a.json.data(), a.json.size(), &d), JSON_OK) << a.json;
        EXPECT_TRUE(jv_is_array(jdoc_root(d)));
        jdoc_free(d);
    }
}

TEST(Discover, AllocationFailure) {
    // The page has a base, a repeated link, titles and a reference, so that the failing allocation
    // can fall in many different steps.
    std::string page = "<base href=/pod/>" + rss("a", " title=A") + rss("b") + rss("a") +
                       rss("//cdn.example/c", " title=\"C&amp;D\"");
    std::string full = json_of(page);
    // Round i makes allocation number i fail, so each allocation of the call gets its turn. There
    // is no upper bound here: the loop ends when the call makes fewer than i.
    for (long i = 1;; i++) {
        char *out = reinterpret_cast<char *>(1);
        char msg[64];
        ov_alloc_fail_at(i);
        int rc = ovpod_discover_feeds(page.data(), static_cast<int64_t>(page.size()), kPage, &out,
                                      msg, sizeof msg);
        // The count is read before the failure is switched off, and the failure is off before the
        // answer is parsed, so that the parser's allocations neither fail nor count.
        long made = ov_alloc_count();
        ov_alloc_fail_at(0);
        // Just two outcomes are allowed: the whole call fails with NULL and a message, or it
        // succeeds with JSON that parses, perhaps with a link less.
        if (rc == -1) {
            EXPECT_EQ(out, nullptr);
            EXPECT_STREQ(msg, "out of memory");
        } else {
            // A failed address copy or duplicate record only loses that link.
            ASSERT_EQ(rc, 0);
            ASSERT_NE(out, nullptr);
            jdoc *d = nullptr;
            EXPECT_EQ(jdoc_parse(out, strlen(out), &d), JSON_OK) << out;
            jdoc_free(d);
        }
        std::string got = out ? out : "";
        free(out);
        // Fewer allocations than i means that the failure was never reached. This last round ran
        // undisturbed, so its answer must equal the full one.
        if (made < i) {
            EXPECT_EQ(got, full);
            break;
        }
    }
    // The "[]" for an empty page is allocated as well. When that fails the call still returns 0
    // and out is NULL, so a zero return alone does not promise an answer.
    ov_alloc_fail_at(1);
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(ovpod_discover_feeds("", 0, kPage, &out, nullptr, 0), 0);
    ov_alloc_fail_at(0);
    EXPECT_EQ(out, nullptr);
}

} // namespace
