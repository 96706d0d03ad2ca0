// Address acceptance, redaction and reference resolution.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ovpod_internal.h"

namespace {

// Pairs an address with the exact value the check must return. EXPECT_EQ compares against 1 and 0,
// so some other non-zero value for an accepted address would fail the test.
struct http_case {
    const char *url;
    int ok;
};

const http_case kHttp[] = {
    {"http://example.com/feed.xml", 1},
    {"https://example.com", 1},
    {"HTTP://EXAMPLE.COM/", 1},
    {"Https://example.com/a?b#c", 1},
    {"https://user:pw@host:8080/x", 1},
    {"http://@", 1},                                // authority content is not examined
    {"http://host/with space", 1},                  // spaces pass
    {"http://h\xc3\xa9te.example/\xe2\x82\xac", 1}, // bytes from 0x80 up pass
    {"http://h:port", 1},
    {"httpss://example.com/", 0}, // six letters
    {"httpx://example.com/", 0},
    {"htt://example.com/", 0},
    {"ftp://example.com/", 0},
    {"http:/example.com/", 0}, // one slash
    {"http:example.com", 0},
    {"1http://example.com/", 0}, // scheme starts with a digit
    {"//example.com/", 0},
    {"http://", 0}, // empty authority
    {"http:///path", 0},
    {"http://?q", 0},
    {"http://#f", 0},
    {"http://host/a\tb", 0},
    {"http://host/a\nb", 0},
    {"http://host/\x7f", 0},
    {"\thttp://host/", 0},
    {" http://host/", 0},
    {"", 0},
    {"example.com", 0},
};

TEST(UrlIsHttp, Table) {
    for (const auto &c : kHttp)
        EXPECT_EQ(ovpod_url_is_http(c.url), c.ok) << c.url;
    // Null is an allowed argument and counts as not acceptable, so the call must return 0 without
    // reading through it.
    EXPECT_EQ(ovpod_url_is_http(nullptr), 0);
}

struct redact_case {
    const char *url;
    // Buffer size handed to the function, terminator included, so at most n - 1 characters of text
    // come back.
    size_t n;
    const char *want;
};

const redact_case kRedact[] = {
    {"https://example.com/feed.xml", 256, "https://example.com/feed.xml"},
    {"https://user:pw@example.com:8443/feed", 256, "https://example.com:8443/feed"},
    {"https://a@b@example.com/x", 256, "https://example.com/x"}, // up to the last '@'
    {"http://u@host?x@y", 256, "http://host?<redacted>"}, // '@' in the query is not user-info
    {"https://example.com/p?token=secret#frag", 256, "https://example.com/p?<redacted>"},
    {"https://example.com/p#frag", 256, "https://example.com/p?<redacted>"},
    {"https://example.com?q", 256, "https://example.com?<redacted>"},
    {"ftp://me:pw@files.example/x", 256, "ftp://files.example/x"}, // any scheme
    {"user@host/path", 256, "user@host/path"},                     // no scheme prefix: '@' stays
    {"mailto:me@example.com?subject=x", 256, "mailto:me@example.com?<redacted>"},
    {"", 256, ""},
    {"https://example.com/", 1, ""},
    {"https://example.com/", 9, "https://"},
    {"https://h/p?q", 15, "https://h/p?<r"}, // marker cut short
    {"https://h/p?q", 23, "https://h/p?<redacted>"},
    {"https://h/p?q", 22, "https://h/p?<redacted"},
};

TEST(UrlRedact, Table) {
    for (const auto &c : kRedact) {
        // Must stay larger than the biggest n in the table, 256, because out[c.n] is read after
        // the call.
        char out[300];
        // A known fill makes a stray write visible. For n = 9 the text takes out[0] to out[7], the
        // terminator out[8], and out[9] must still be 'X'.
        memset(out, 'X', sizeof out);
        ovpod_redact_url(c.url, out, c.n);
        EXPECT_STREQ(out, c.want) << c.url << " n=" << c.n;
        EXPECT_EQ(out[c.n], 'X') << "wrote past the buffer: " << c.url;
    }
}

TEST(UrlRedact, NullArguments) {
    char out[8] = "keep";
    ovpod_redact_url("http://x/", nullptr, 8); // no crash
    // With size 0 there is no room even for a terminator, so the old content has to survive
    // untouched.
    ovpod_redact_url("http://x/", out, 0);
    EXPECT_STREQ(out, "keep");
    // A null address still writes to a usable buffer: the caller gets an empty string and not the
    // previous content.
    ovpod_redact_url(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
}

// One resolution. Either address may be null, and a null want means that the call must return
// null, not an empty string.
struct resolve_case {
    const char *ref;
    const char *base;
    const char *want; // nullptr: no result
};

// The path here is "/b/c/d;p" and the query "q". A relative path replaces what follows the last
// slash, so ";p" goes together with "d" and "g" gives "/b/c/g". A reference with just a query or a
// fragment keeps "d;p".
const char kBase[] = "http://a/b/c/d;p?q";

// Dot segments are removed from the path but not from a query or fragment: "g;x=1/../y" loses
// "g;x=1", while "g?y/../x" keeps its dots. Surplus ".." steps stop at the root, so they can't eat
// the host. "http:g" carries a scheme of its own and is returned unchanged, without being merged
// with the base.
const resolve_case kResolve[] = {
    // Normal examples of RFC 3986 section 5.4.1.
    {"g:h", kBase, "g:h"},
    {"g", kBase, "http://a/b/c/g"},
    {"./g", kBase, "http://a/b/c/g"},
    {"g/", kBase, "http://a/b/c/g/"},
    {"/g", kBase, "http://a/g"},
    {"//g", kBase, "http://g"},
    {"?y", kBase, "http://a/b/c/d;p?y"},
    {"g?y", kBase, "http://a/b/c/g?y"},
    {"#s", kBase, "http://a/b/c/d;p?q#s"},
    {"g#s", kBase, "http://a/b/c/g#s"},
    {"g?y#s", kBase, "http://a/b/c/g?y#s"},
    {";x", kBase, "http://a/b/c/;x"},
    {"g;x", kBase, "http://a/b/c/g;x"},
    {"g;x?y#s", kBase, "http://a/b/c/g;x?y#s"},
    {".", kBase, "http://a/b/c/"},
    {"./", kBase, "http://a/b/c/"},
    {"..", kBase, "http://a/b/"},
    {"../", kBase, "http://a/b/"},
    {"../g", kBase, "http://a/b/g"},
    {"../..", kBase, "http://a/"},
    {"../../", kBase, "http://a/"},
    {"../../g", kBase, "http://a/g"},
    // Abnormal examples of section 5.4.2.
    {"../../../g", kBase, "http://a/g"},
    {"../../../../g", kBase, "http://a/g"},
    {"/./g", kBase, "http://a/g"},
    {"/../g", kBase, "http://a/g"},
    {"g.", kBase, "http://a/b/c/g."},
    {".g", kBase, "http://a/b/c/.g"},
    {"g..", kBase, "http://a/b/c/g.."},
    {"..g", kBase, "http://a/b/c/..g"},
    {"./../g", kBase, "http://a/b/g"},
    {"./g/.", kBase, "http://a/b/c/g/"},
    {"g/./h", kBase, "http://a/b/c/g/h"},
    {"g/../h", kBase, "http://a/b/c/h"},
    {"g;x=1/./y", kBase, "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", kBase, "http://a/b/c/y"},
    {"g?y/./x", kBase, "http://a/b/c/g?y/./x"},
    {"g?y/../x", kBase, "http://a/b/c/g?y/../x"},
    {"g#s/./x", kBase, "http://a/b/c/g#s/./x"},
    {"g#s/../x", kBase, "http://a/b/c/g#s/../x"},
    {"http:g", kBase, "http:g"},
    // An http(s) reference is copied as it is, dot segments and all.
    {"https://cdn.example/a/../x.xml", kBase, "https://cdn.example/a/../x.xml"},
    {"HTTP://Other.example", nullptr, "HTTP://Other.example"},
    // A network-path reference keeps the base's scheme.
    {"//cdn.example/x", "https://site.example/blog/post", "https://cdn.example/x"},
    {"//cdn.example/a/./b/../c?q#f", "https://site.example/", "https://cdn.example/a/c?q#f"},
    // Typical page links.
    {"feed.xml", "https://site.example/blog/post.html", "https://site.example/blog/feed.xml"},
    {"/rss", "https://site.example/blog/post.html?x=1", "https://site.example/rss"},
    {"feed.xml", "https://site.example", "https://site.example/feed.xml"},
    {"?page=2", "https://site.example", "https://site.example?page=2"},
    {"#top", "https://site.example?x", "https://site.example?x#top"},
    {"feed", "https://site.example/?a#b", "https://site.example/feed"},
    {"?", kBase, "http://a/b/c/d;p?"},
    {"#", kBase, "http://a/b/c/d;p?q#"},
    {"../../../", "https://h/a/b", "https://h/"},
    // A base of another scheme still serves when it has "//".
    {"x", "ftp://host/dir/file", "ftp://host/dir/x"},
    // A reference that is not a valid http address is still resolved; the
    // caller validates the result.
    {"http://host/a\tb", kBase, "http://host/a\tb"},
    {"a\tb", kBase, "http://a/b/c/a\tb"},
    // No result.
    {"", kBase, nullptr},
    {nullptr, kBase, nullptr},
    {"g", nullptr, nullptr},
    {"g", "", nullptr},
    {"g", "site.example/blog", nullptr},
    {"g", "http:/site.example/", nullptr},
    {"/g", "mailto:me@example.com", nullptr},
    {"//g", "//site.example/", nullptr},
};

TEST(UrlResolve, Table) {
    for (const auto &c : kResolve) {
        char *got = ovpod_resolve_url(c.ref, c.base);
        // Builds the failure label with both nulls replaced, since constructing a std::string from
        // a null pointer is undefined.
        std::string where =
            std::string(c.ref ? c.ref : "(null)") + " against " + (c.base ? c.base : "(null)");
        if (!c.want) {
            EXPECT_EQ(got, nullptr) << where << " gave " << got;
        } else {
            // Stops the test on an unexpected null; at that point there is nothing to free.
            ASSERT_NE(got, nullptr) << where;
            EXPECT_STREQ(got, c.want) << where;
        }
        // The result belongs to the caller and is released with free. On rows without a result
        // this frees null, which does nothing.
        free(got);
    }
}

TEST(UrlResolve, OutOfMemoryGivesNull) {
    // Three routes to a result: a full address that is copied, a relative path merged with the
    // base, and a network-path reference that takes just the scheme.
    const char *refs[] = {"https://x.example/", "../g?y#s", "//g/./h"};
    for (const char *ref : refs) {
        ov_alloc_fail_at(1);
        char *got = ovpod_resolve_url(ref, kBase);
        // Turns the failure off before the checks, so that allocations made later are not affected
        // by it.
        ov_alloc_fail_at(0);
        EXPECT_EQ(got, nullptr) << ref;
        free(got);
    }
}

TEST(UrlResolve, LongPathsStayInBounds) {
    std::string ref;
    // Each "x/../" cancels itself, so these 2,500 bytes add nothing to the result. An
    // implementation that merges first holds them all for a while, which makes its working text
    // much longer than the final address.
    for (int i = 0; i < 500; i++)
        ref += "x/../";
    ref += std::string(2000, 'y');
    std::string base = "http://h/" + std::string(3000, 'd') + "/f";
    char *got = ovpod_resolve_url(ref.c_str(), base.c_str());
    ASSERT_NE(got, nullptr);
    // The expected address is 9 + 3000 + 1 + 2000 = 5010 characters: the base's last segment "f"
    // is gone and the 'y' run stands in its place.
    EXPECT_EQ(std::string(got),
              "http://h/" + std::string(3000, 'd') + "/" + std::string(2000, 'y'));
    free(got);
}

struct playable_case {
    const char *ref, *base, *want; // want NULL: not playable
};

// A reference is resolved first and the result must then be an acceptable http address.
// "/media/a.mp3" against a file: base does resolve, but to a file: address, so it is refused. "//"
// leaves an empty authority. The rows with control bytes are refused whether the reference is full
// or relative.
const playable_case kPlayable[] = {
    {"https://cdn.example/a.mp3", nullptr, "https://cdn.example/a.mp3"},
    {"HTTP://cdn.example/a.mp3", "https://f.example/feed", "HTTP://cdn.example/a.mp3"},
    {"/media/a.mp3", "https://f.example/pod/feed.xml", "https://f.example/media/a.mp3"},
    {"a.mp3?x=1", "https://f.example/pod/feed.xml", "https://f.example/pod/a.mp3?x=1"},
    {"//cdn.example/a.mp3", "http://f.example/feed", "http://cdn.example/a.mp3"},
    {"../../../a.mp3", "https://f.example/pod/feed.xml", "https://f.example/a.mp3"},
    {"/media/a.mp3", nullptr, nullptr},
    {"/media/a.mp3", "file:///feeds/x.xml", nullptr},
    {"", "https://f.example/feed", nullptr},
    {"javascript:alert(1)", "https://f.example/feed", nullptr},
    {"data:audio/mpeg;base64,AAAA", "https://f.example/feed", nullptr},
    {"file:///etc/passwd", "https://f.example/feed", nullptr},
    {"http:a.mp3", "https://f.example/feed", nullptr}, // a scheme of its own, no authority
    {"//", "https://f.example/feed", nullptr},
    {"https://cdn.example/a.mp3\r\nX-Injected: 1", "https://f.example/feed", nullptr},
    {"java\tscript:alert(1)", "https://f.example/feed", nullptr},
    {"/a\x7f.mp3", "https://f.example/feed", nullptr},
};

TEST(UrlPlayable, Table) {
    for (const auto &c : kPlayable) {
        // Starts at a value the function doesn't use, so the check for 0 proves that the flag is
        // written on success and on refusal alike.
        int nomem = 7;
        char *got = ovpod_playable_url(c.ref, c.base, &nomem);
        EXPECT_EQ(nomem, 0) << c.ref;
        if (c.want) {
            EXPECT_STREQ(got, c.want) << c.ref;
        } else {
            EXPECT_EQ(got, nullptr) << c.ref;
        }
        free(got);
    }
    int nomem = 0;
    EXPECT_EQ(ovpod_playable_url(nullptr, "https://f.example/", &nomem), nullptr);
    // One full and one relative address, so a failing first allocation is met both with and
    // without a base being used.
    for (const char *ref : {"https://cdn.example/a.mp3", "/media/a.mp3"}) {
        ov_alloc_fail_at(1);
        char *got = ovpod_playable_url(ref, "https://f.example/feed", &nomem);
        ov_alloc_fail_at(0);
        EXPECT_EQ(got, nullptr);
        // The flag is how a caller tells lack of memory from an address that can't be played, as
        // both return null.
        EXPECT_EQ(nomem, 1) << ref;
        free(got);
    }
}

} // namespace
