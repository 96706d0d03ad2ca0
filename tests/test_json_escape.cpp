// The block-wise JSON string escaping against the plain byte walk, on texts
// with escapes, non-ASCII text and damaged UTF-8 around the block edges.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

// roomy: the buffer has room for the worst case (the block path), else it
// has to grow on the way (the checked path).
std::string escaped(void (*put)(gbuf *, const char *, size_t), const std::string &s,
                    bool roomy = true) {
    gbuf b;
    gb_init(&b);
    gb_put(&b, "<", 1); // something written before, as in a real answer
    if (roomy) gb_reserve(&b, 6 * s.size() + 256);
    put(&b, s.data(), s.size());
    std::string r = b.p ? std::string(b.p, b.n) : std::string();
    EXPECT_FALSE(b.bad);
    if (b.p) {
        EXPECT_EQ(b.p[b.n], '\0');
    }
    gb_free(&b);
    return r;
}

void same_as_walk(const std::string &s, const std::string &where) {
    std::string want = escaped(json_put_escaped_ref, s);
    ASSERT_EQ(escaped(json_put_escaped, s), want) << where;
    ASSERT_EQ(escaped(json_put_escaped, s, false), want) << where << " (growing)";
}

} // namespace

TEST(JsonEscape, Table) {
    struct row {
        std::string text, want;
    } rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"a\"b\\c/d", "a\\\"b\\\\c/d"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\0\x01\x1F\x7F", 4), "\\u0000\\u0001\\u001F\x7F"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a\xE2\x82", "a\xEF\xBF\xBD"}, // cut at the end: one maximal subpart
        {"\xFF\"", "\xEF\xBF\xBD\\\""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(escaped(json_put_escaped, r.text), "<" + r.want);
        EXPECT_EQ(escaped(json_put_escaped_ref, r.text), "<" + r.want);
    }
}

// Each piece at every offset of plain runs around the 16-byte block edges
// and the 4096-byte chunk edge.
TEST(JsonEscape, PiecesAtEveryOffset) {
    const std::vector<std::string> pieces = {"\"",
                                             "\\",
                                             std::string(1, '\0'),
                                             "\x1F",
                                             "\n",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xC0",
                                             "\x80",
                                             "\xE2\x82",
                                             "\xF0\x9F\x98",
                                             "\xFF",
                                             "\xE2\x82x",
                                             "\xED\xA0\x80",
                                             "\xF4\x90\x80\x80",
                                             "\xE0\xA0\x80",
                                             "\xE0\x9F\x80",
                                             "\xED\x9F\xBF",
                                             "\xEF\xBF\xBF",
                                             "\xF0\x90\x80\x80",
                                             "\xF0\x8F\xBF\xBF",
                                             "\xF4\x8F\xBF\xBF",
                                             "\xC2\x80",
                                             "\xC1\xBF",
                                             "\xDF\xBF",
                                             "\xF5\x80\x80\x80",
                                             "\xC3\xA9\xC3\xA9\xE2\x82\xAC"};
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 100u}) {
        for (const std::string &a : pieces) {
            for (size_t at = 0; at <= len; at++) {
                std::string s(len, 'a');
                s.insert(at, a);
                same_as_walk(s,
                             "one piece at " + std::to_string(at) + " of " + std::to_string(len));
                for (const std::string &b : pieces) {
                    std::string t = s;
                    t.insert(std::min(t.size(), at + a.size() + (len % 5)), b);
                    same_as_walk(t, "two pieces at " + std::to_string(at));
                }
            }
        }
    }
    for (size_t at = 4060; at < 4130; at++) {
        for (const std::string &a : pieces) {
            std::string s(5000, 'a');
            s.insert(at, a);
            same_as_walk(s, "at the chunk edge " + std::to_string(at));
        }
    }
}

TEST(JsonEscape, RandomTexts) {
    std::mt19937 rng(20261224);
    const std::vector<std::string> chars = {
        "a",    " ",        "<a href=\"x\">",  "\\", "\n", "\xC3\xA9", "\xE2\x82\xAC",
        "\x01", "\xDF\xBF", "\xF0\x9F\x98\x80"};
    for (int round = 0; round < 20000; round++) {
        std::string s;
        size_t want = round % 100 == 0 ? 9000 + rng() % 9000 : rng() % 300;
        while (s.size() < want)
            s += chars[rng() % chars.size()];
        int faults = static_cast<int>(rng() % 4);
        for (int f = 0; f < faults && !s.empty(); f++)
            s[rng() % s.size()] = static_cast<char>(rng() % 256);
        if (rng() % 4 == 0 && !s.empty()) s.resize(rng() % s.size());
        same_as_walk(s, "round " + std::to_string(round));
    }
}

// Every byte escaping to six: the most the block reserved must hold.
TEST(JsonEscape, AllControlBytes) {
    std::string s(20000, '\x01');
    std::string want = "<";
    for (size_t i = 0; i < s.size(); i++)
        want += "\\u0001";
    EXPECT_EQ(escaped(json_put_escaped, s), want);
}

// A block sized exactly for the answer beforehand is never grown.
TEST(JsonEscape, ExactBlockNotGrown) {
    for (const std::string &s : {std::string(20000, '\x01'), std::string(20000, 'a'),
                                 std::string(9000, '"') + "\xC3\xA9" + std::string(9000, 'b')}) {
        std::string want = escaped(json_put_escaped_ref, s, false);
        gbuf b;
        gb_init(&b);
        gb_reserve(&b, want.size() - 1);
        size_t cap = b.cap;
        char *p = b.p;
        json_put_escaped(&b, s.data(), s.size());
        EXPECT_EQ(b.cap, cap);
        EXPECT_EQ(b.p, p);
        EXPECT_EQ(std::string(b.p, b.n), want.substr(1));
        gb_free(&b);
    }
}
