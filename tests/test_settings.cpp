// Settings reading: addresses per line, identifier, and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovpod_internal.h"

namespace {

// Holds copies rather than pointers into the settings, so it stays valid after they are released.
// A null identifier is folded into an empty id, and id_null keeps the two apart.
struct read_result {
    int rc;
    std::string msg;
    std::vector<std::string> urls;
    std::string id;
    bool id_null;
};

// Runs one read and release from start to end. It also reads nurls and id after a failed read, so
// the reader has to leave the struct in a defined state on every return, even for a null text.
read_result read(const char *json) {
    ovpod_settings s;
    memset(&s, 0x5a, sizeof s); // the reader must zero it first
    // The longest message expected through this helper fits whole: 41 characters of "URL line is
    // not an absolute http(s) URL: ", 255 bytes of the line and the NUL make 297.
    char msg[300];
    // Successful rows expect an empty message, so a reader that leaves the buffer alone on success
    // fails the table.
    strcpy(msg, "untouched");
    read_result r;
    r.rc = ovpod_read_settings(json, &s, msg, sizeof msg);
    r.msg = msg;
    for (int i = 0; i < s.nurls; i++)
        r.urls.push_back(s.urls[i]);
    r.id_null = s.id == nullptr;
    r.id = s.id ? s.id : "";
    ovpod_free_settings(&s);
    // Release must also reset the struct, which is what makes a second release possible. EXPECT is
    // used because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(s.doc, nullptr);
    EXPECT_EQ(s.nurls, 0);
    return r;
}

// Passing c_str() means the reader sees nothing beyond the first NUL byte. The row "nul inside the
// text" therefore arrives as an object without its closing brace.
read_result read(const std::string &json) {
    return read(json.c_str());
}

// The argument is pasted in unescaped, so callers pass text already escaped for JSON. A "\\n" in
// the source is a backslash and an n here, and becomes a line break only when the reader decodes
// the string.
std::string settings_url(const std::string &url_member) {
    return "{\"URL\":\"" + url_member + "\"}";
}

// Table compares urls and id only where rc is 0. In a refused row it checks rc and msg, and that
// the identifier came back null, whatever the row holds for the other two.
struct settings_case {
    const char *name;
    std::string json;
    int rc;
    const char *msg; // "" on success
    std::vector<std::string> urls;
    const char *id;
};

// Covers text that does not parse, a root of another type and nesting that is too deep; all three
// give the same message.
const char *kNotObject = "settings_json is not a JSON object";
// Given for a missing member, a key in the wrong case and an empty string. A string of blanks and
// line breaks gets "URL has no usable lines" instead.
const char *kNeedUrl = "settings need a non-empty URL";

std::vector<settings_case> cases() {
    using std::string;
    // The code is written as -8 so that a change to the constant's value shows up here. The
    // refusal rows also pin what a message may reveal: "user:pw@" is dropped when a scheme
    // precedes it, and whatever follows ? or # becomes "?<redacted>". Without a scheme,
    // "user@host/p#frag" keeps its at-sign and loses only the fragment.
    return {
        {"two lines crlf, trailing lf",
         settings_url("http://a.example/1\\r\\nhttp://b.example/2\\n"),
         0,
         "",
         {"http://a.example/1", "http://b.example/2"},
         ""},
        {"cr only and blank lines",
         settings_url("http://a/\\rhttps://b/\\n\\n\\n\\rhttp://c/"),
         0,
         "",
         {"http://a/", "https://b/", "http://c/"},
         ""},
        {"blanks trimmed",
         settings_url(" \\t\\r http://a/x \\t\\n\\t\\t\\n   \\nHTTPS://b/y\\t"),
         0,
         "",
         {"http://a/x", "HTTPS://b/y"},
         ""},
        {"inner blanks kept", settings_url("http://a/x y"), 0, "", {"http://a/x y"}, ""},
        {"escaped nul ends the text",
         settings_url("http://a/\\u0000ftp://x/"),
         0,
         "",
         {"http://a/"},
         ""},
        {"first URL member wins",
         "{\"URL\":\"http://first/\",\"URL\":\"ftp://second/\"}",
         0,
         "",
         {"http://first/"},
         ""},
        {"first URL member wins even when not a string",
         "{\"URL\":1,\"URL\":\"http://a/\"}",
         -8,
         "URL is not a string",
         {},
         ""},
        {"other members ignored",
         "{\"Title\":[1,{}],\"URL\":\"http://a/\",\"x\":null}",
         0,
         "",
         {"http://a/"},
         ""},
        {"id copied", "{\"URL\":\"http://a/\",\"ID\":\"abc-1\"}", 0, "", {"http://a/"}, "abc-1"},
        {"first id wins",
         "{\"ID\":\"one\",\"URL\":\"http://a/\",\"ID\":\"two\"}",
         0,
         "",
         {"http://a/"},
         "one"},
        {"empty id", "{\"URL\":\"http://a/\",\"ID\":\"\"}", 0, "", {"http://a/"}, ""},
        {"id not a string", "{\"URL\":\"http://a/\",\"ID\":42}", 0, "", {"http://a/"}, ""},
        {"lower-case id ignored", "{\"URL\":\"http://a/\",\"id\":\"x\"}", 0, "", {"http://a/"}, ""},

        {"not json", "podcast", -8, kNotObject, {}, nullptr},
        {"empty text", "", -8, kNotObject, {}, nullptr},
        {"array root", "[{\"URL\":\"http://a/\"}]", -8, kNotObject, {}, nullptr},
        {"string root", "\"http://a/\"", -8, kNotObject, {}, nullptr},
        {"trailing garbage", "{\"URL\":\"http://a/\"} x", -8, kNotObject, {}, nullptr},
        {"two roots", "{\"URL\":\"http://a/\"}{}", -8, kNotObject, {}, nullptr},
        {"comment", "{\"URL\":\"http://a/\"/*x*/}", -8, kNotObject, {}, nullptr},
        {"single quotes", "{'URL':'http://a/'}", -8, kNotObject, {}, nullptr},
        {"raw line feed in string",
         "{\"URL\":\"http://a/\nhttp://b/\"}",
         -8,
         kNotObject,
         {},
         nullptr},
        {"invalid utf-8", "{\"URL\":\"http://a/\xff\"}", -8, kNotObject, {}, nullptr},
        {"overlong utf-8", "{\"URL\":\"http://a/\xc0\xaf\"}", -8, kNotObject, {}, nullptr},
        {"surrogate in utf-8", "{\"URL\":\"http://a/\xed\xa0\x80\"}", -8, kNotObject, {}, nullptr},
        {"nul inside the text",
         string("{\"URL\":\"http://a/\"") + '\0' + "}",
         -8,
         kNotObject,
         {},
         nullptr},

        {"no URL member", "{}", -8, kNeedUrl, {}, nullptr},
        {"lower-case url", "{\"url\":\"http://a/\"}", -8, kNeedUrl, {}, nullptr},
        {"URL empty", "{\"URL\":\"\"}", -8, kNeedUrl, {}, nullptr},
        {"URL null", "{\"URL\":null}", -8, "URL is not a string", {}, nullptr},
        {"URL array", "{\"URL\":[\"http://a/\"]}", -8, "URL is not a string", {}, nullptr},
        {"URL blanks only",
         settings_url(" \\t\\r\\n \\n\\r\\n\\t"),
         -8,
         "URL has no usable lines",
         {},
         nullptr},

        {"relative",
         settings_url("/feed.xml"),
         -8,
         "URL line is not an absolute http(s) URL: /feed.xml",
         {},
         nullptr},
        {"ftp with credentials and query",
         settings_url("ftp://user:pw@host.example/f?token=1"),
         -8,
         "URL line is not an absolute http(s) URL: ftp://host.example/f?<redacted>",
         {},
         nullptr},
        {"no scheme keeps at-sign",
         settings_url("user@host/p#frag"),
         -8,
         "URL line is not an absolute http(s) URL: user@host/p?<redacted>",
         {},
         nullptr},
        {"control byte inside a line",
         settings_url("http://a/\\u0001x"),
         -8,
         "URL line is not an absolute http(s) URL: http://a/\x01x",
         {},
         nullptr},
        {"first bad line ends the read",
         settings_url("http://a/\\nnope\\nalso bad"),
         -8,
         "URL line is not an absolute http(s) URL: nope",
         {},
         nullptr},
    };
}

TEST(Settings, Table) {
    for (const settings_case &c : cases()) {
        SCOPED_TRACE(c.name);
        read_result r = read(c.json);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.msg, c.msg);
        if (c.rc == 0) {
            EXPECT_EQ(r.urls, c.urls);
            EXPECT_FALSE(r.id_null);
            EXPECT_EQ(r.id, c.id);
        } else {
            // The addresses are not compared here, because a failed read may still hold the lines
            // accepted before the bad one.
            EXPECT_TRUE(r.id_null);
        }
    }
}

TEST(Settings, NullText) {
    read_result r = read(static_cast<const char *>(nullptr));
    EXPECT_EQ(r.rc, OVRCH_E_CONFIG);
    EXPECT_EQ(r.msg, "settings_json is NULL");
}

// The third line, "./c", is refused after two good ones. The struct still owns the document and
// both addresses then, so a caller has to release it after a failure too.
TEST(Settings, FailedReadKeepsWhatWasAcceptedUntilFreed) {
    ovpod_settings s;
    char msg[300];
    ASSERT_EQ(ovpod_read_settings("{\"URL\":\"http://a/\\nhttp://b/\\n./c\"}", &s, msg, sizeof msg),
              OVRCH_E_CONFIG);
    EXPECT_NE(s.doc, nullptr);
    ASSERT_EQ(s.nurls, 2);
    EXPECT_STREQ(s.urls[1], "http://b/");
    EXPECT_EQ(s.id, nullptr);
    ovpod_free_settings(&s);
    ovpod_free_settings(&s); // zeroed: a second release is harmless
    ovpod_free_settings(nullptr);
}

// Builds n good lines numbered from 0, each ended by an escaped line feed, and puts last on line n
// + 1.
std::string lines(int n, const char *last) {
    std::string u;
    for (int i = 0; i < n; i++)
        u += "http://h.example/" + std::to_string(i) + "\\n";
    return u + last;
}

TEST(Settings, SixtyFourAddressesAtMost) {
    // The 65th line is not looked at, valid or not.
    read_result r = read(settings_url(lines(64, "not a url")));
    EXPECT_EQ(r.rc, 0);
    // ASSERT, since the next line indexes element 63.
    ASSERT_EQ(r.urls.size(), 64u);
    EXPECT_EQ(r.urls[63], "http://h.example/63");

    // One good line fewer makes the bad one number 64, which is still within the limit and is
    // examined, so the whole read fails.
    r = read(settings_url(lines(63, "not a url")));
    EXPECT_EQ(r.rc, OVRCH_E_CONFIG);
    EXPECT_EQ(r.msg, "URL line is not an absolute http(s) URL: not a url");
}

TEST(Settings, TenMegabytesOfLines) {
    std::string u;
    // Each address carries the length so far as its page number, so no two are alike. The loop
    // stops just past 10 * 1048576 bytes, far more lines than the 64 that are kept.
    while (u.size() < 10u << 20)
        u += "https://feeds.example/show?page=" + std::to_string(u.size()) + "\\r\\n";
    read_result r = read(settings_url(u));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.urls.size(), 64u);

    // One rejected line of 10 MB: the message shows at most 255 bytes of it.
    std::string bad = "gopher://" + std::string(10u << 20, 'x');
    r = read(settings_url(bad));
    EXPECT_EQ(r.rc, OVRCH_E_CONFIG);
    EXPECT_EQ(r.msg, "URL line is not an absolute http(s) URL: " + bad.substr(0, 255));
}

// Nesting up to 512 levels is read; deeper is "not a JSON object", whether
// the deep part is the root or a member, and brackets inside strings do not
// count.
TEST(Settings, DepthLimitTable) {
    auto arr = [](size_t d) { return std::string(d, '[') + std::string(d, ']'); };
    // Nests d objects around a 1: obj(2) gives {"a":{"a":1}}.
    auto obj = [](size_t d) {
        std::string s;
        for (size_t i = 0; i < d; i++)
            s += "{\"a\":";
        return s + "1" + std::string(d, '}');
    };
    // The enclosing object is a level itself, so arr(511) makes 512 in all and arr(512) makes 513.
    auto in_object = [](const std::string &v) { return "{\"URL\":\"http://a/\",\"x\":" + v + "}"; };
    // Each opening in obj is five characters, so cutting a million of them at 5000000 leaves
    // openings alone. In the last row the escaped backslash lets the next quote close the string,
    // so the 600 arrays count; taking that quote as escaped would hide them inside a string.
    struct row {
        const char *name;
        std::string json;
        bool ok;
    } rows[] = {
        {"object of 512 levels", "{\"URL\":\"http://a/\",\"x\":" + obj(511) + "}", true},
        {"object of 513 levels", "{\"URL\":\"http://a/\",\"x\":" + obj(512) + "}", false},
        {"member array, 512 in all", in_object(arr(511)), true},
        {"member array, 513 in all", in_object(arr(512)), false},
        {"a million levels of arrays", arr(1000000), false},
        {"a million open objects", obj(1000000).substr(0, 5000000), false},
        {"16 MB of [", std::string(16u << 20, '['), false},
        {"brackets in strings do not nest",
         "{\"URL\":\"http://a/\",\"x\":\"" + std::string(2000, '[') + "\\\"" +
             std::string(2000, '{') + "\"}",
         true},
        {"escaped backslash ends the string",
         "{\"URL\":\"http://a/\",\"x\":\"\\\\\",\"y\":" + arr(600) + "}", false},
    };
    for (const row &r : rows) {
        read_result got = read(r.json);
        if (r.ok) {
            EXPECT_EQ(got.rc, 0) << r.name << ": " << got.msg;
            EXPECT_EQ(got.urls, std::vector<std::string>{"http://a/"}) << r.name;
        } else {
            EXPECT_EQ(got.rc, OVRCH_E_CONFIG) << r.name;
            EXPECT_EQ(got.msg, kNotObject) << r.name;
        }
    }
}

TEST(Settings, MessageIsCutToTheBuffer) {
    ovpod_settings s;
    char msg[10];
    EXPECT_EQ(ovpod_read_settings("[]", &s, msg, sizeof msg), OVRCH_E_CONFIG);
    // Ten bytes hold nine characters and the terminating NUL.
    EXPECT_STREQ(msg, "settings_");
    ovpod_free_settings(&s);
    // A null buffer is accepted even with a size that claims room, and the result code is
    // unchanged.
    EXPECT_EQ(ovpod_read_settings("[]", &s, nullptr, 300), OVRCH_E_CONFIG);
    ovpod_free_settings(&s);
    // With size 0 not even a terminating NUL may be written, so the marker has to survive.
    msg[0] = 'z';
    EXPECT_EQ(ovpod_read_settings("[]", &s, msg, 0), OVRCH_E_CONFIG);
    EXPECT_EQ(msg[0], 'z');
    ovpod_free_settings(&s);
}

// Moves the failing allocation one step later each round until a read gets through, so each
// allocation the read makes fails once. The bound of 1000 ends the loop if no read ever succeeds.
TEST(Settings, AllocationFailureIsOutOfMemory) {
    const char *json = "{\"URL\":\"http://a/\\nhttp://b/?q\",\"ID\":\"x\",\"more\":[1,2,{}]}";
    bool succeeded = false;
    int failures = 0;
    for (long n = 1; n < 1000 && !succeeded; n++) {
        ovpod_settings s;
        char msg[300];
        ov_alloc_fail_at(n);
        int rc = ovpod_read_settings(json, &s, msg, sizeof msg);
        // Disarmed before the release and the checks, so the injected failure touches the read
        // alone.
        ov_alloc_fail_at(0);
        if (rc == 0) {
            succeeded = true;
            EXPECT_EQ(s.nurls, 2);
            EXPECT_STREQ(s.id, "x");
        } else {
            SCOPED_TRACE(n);
            // Running out of memory has its own code, so a caller can tell it from settings that
            // are wrong.
            EXPECT_EQ(rc, OVRCH_E_PROTOCOL);
            EXPECT_STREQ(msg, "out of memory");
            failures++;
        }
        // Runs after failed rounds too, so release has to cope with a read that stopped at any
        // allocation.
        ovpod_free_settings(&s);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GE(failures, 4); // document, two lines, identifier
}

int g_gets = 0;
// Counts the call and fails without setting the output pointers; a fetch that did happen would
// show in the count.
int counting_get(void *, const char *, char **, long *, char **) {
    g_gets++;
    return -1;
}

// Validation, listing without an address and listing with one must each refuse the settings before
// any fetch, and leave a last error behind.
TEST(Settings, BadSettingsNeverFetch) {
    const telvane_io io = {nullptr, counting_get, nullptr, nullptr};
    std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    std::string big;
    while (big.size() < 10u << 20)
        big += "feeds.example/relative\\n";
    // The rows fail at different stages: parsing, the nesting limit, UTF-8, a text cut at its NUL,
    // a line without a scheme, and a URL with only blanks.
    const std::string bad[] = {"not json",
                               deep,
                               "{\"URL\":\"http://a/\xff\"}",
                               std::string("{\"URL\":\"http://a/\"") + '\0' + "}",
                               settings_url(big),
                               "{\"URL\":\" \\n\"}"};
    for (const std::string &b : bad) {
        char out[512];
        EXPECT_EQ(op_validate(&io, b.c_str(), out, sizeof out), OVRCH_E_CONFIG);
        EXPECT_EQ(op_list(&io, b.c_str(), nullptr, out, sizeof out), OVRCH_E_CONFIG);
        EXPECT_EQ(op_list(&io, b.c_str(), "http://a/", out, sizeof out), OVRCH_E_CONFIG);
        EXPECT_NE(std::string(ovpod_last_error()), "");
    }
    // Checked once after the loop, as the counter adds up over all rows and calls.
    EXPECT_EQ(g_gets, 0);
}

TEST(Settings, UrlTestIsTheHttpAddressTest) {
    EXPECT_TRUE(settings_url_ok("http://a"));
    EXPECT_TRUE(settings_url_ok("hTTpS://a/b"));
    EXPECT_FALSE(settings_url_ok("https:/a"));
    EXPECT_FALSE(settings_url_ok("http:///a"));
    EXPECT_FALSE(settings_url_ok("httpss://a"));
    EXPECT_FALSE(settings_url_ok(nullptr));
}

} // namespace
