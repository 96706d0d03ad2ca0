// The block-wise JSON string escaping against the plain byte walk, on texts
// with escapes, non-ASCII text and damaged UTF-8 around the block edges.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ovpod_internal.h"
#include "ovpod_json.h"
#include "ovpod_simd.h"

namespace {

using put_fn = std::function<void(gbuf *, const char *, size_t)>;

// The block paths besides the walk; each is held to the walk where the
// processor has it.
const simd_path kPaths[] = {simd_path::portable, simd_path::sse2, simd_path::avx2};

put_fn on(simd_path p) {
    return [p](gbuf *b, const char *s, size_t n) { json_put_escaped_on(p, b, s, n); };
}

// roomy: the buffer has room for the worst case (the block path), else it
// has to grow on the way (the checked path). The text is copied into a
// block of its own size, so that a read past its end is caught under
// AddressSanitizer.
std::string escaped(const put_fn &put, const std::string &s, bool roomy = true) {
    std::unique_ptr<char[]> text(new char[s.size()]);
    if (!s.empty()) memcpy(text.get(), s.data(), s.size());
    gbuf b;
    gb_init(&b);
    gb_put(&b, "<", 1); // something written before, as in a real answer
    if (roomy) gb_reserve(&b, 6 * s.size() + 256);
    put(&b, text.get(), s.size());
    std::string r = b.p ? std::string(b.p, b.n) : std::string();
    EXPECT_FALSE(b.bad);
    if (b.p) {
        EXPECT_EQ(b.p[b.n], '\0');
    }
    gb_free(&b);
    return r;
}

put_fn whole_on(simd_path p) {
    return [p](gbuf *b, const char *s, size_t n) { json_put_escaped_whole_on(p, b, s, n); };
}

// Whether s is made of whole sequences, as the feed parser's texts are: then
// the escaper for such texts is held to the walk too.
bool whole(const std::string &s) {
    return !ovpod_utf8_check(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

void same_as_walk(const std::string &s, const std::string &where) {
    std::string want = escaped(json_put_escaped_ref, s);
    ASSERT_EQ(json_escaped_size(s.data(), s.size()), want.size() - 1) << where;
    ASSERT_EQ(escaped(json_put_escaped, s), want) << where;
    ASSERT_EQ(escaped(json_put_escaped, s, false), want) << where << " (growing)";
    const bool w = whole(s);
    for (simd_path p : kPaths) {
        if (!ovpod_cpu_has(p)) continue;
        ASSERT_EQ(escaped(on(p), s), want) << where << " (path " << static_cast<int>(p) << ")";
        ASSERT_EQ(escaped(on(p), s, false), want)
            << where << " (path " << static_cast<int>(p) << ", growing)";
        // The portable words have no entry of their own for whole texts, and
        // growing is left to TightBlocks here: this runs for every text.
        if (!w || p == simd_path::portable) continue;
        ASSERT_EQ(escaped(whole_on(p), s), want)
            << where << " (path " << static_cast<int>(p) << ", whole)";
    }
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
        EXPECT_EQ(escaped(json_put_escaped_ref, r.text), "<" + r.want);
        same_as_walk(r.text, r.want);
    }
}

// Each piece at every offset of plain runs around the 16- and 32-byte block
// edges, the ends where a text's last bytes are taken apart, and the
// 4096-byte chunk edge.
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
    for (size_t len : {0u,  1u,  7u,  8u,  15u, 16u, 17u,  31u,  32u,  33u,  47u,  48u, 63u,
                       64u, 65u, 66u, 95u, 96u, 97u, 100u, 127u, 128u, 129u, 130u, 161u}) {
        for (const std::string &a : pieces) {
            for (size_t at = 0; at <= len; at++) {
                std::string s(len, 'a');
                s.insert(at, a);
                same_as_walk(s,
                             "one piece at " + std::to_string(at) + " of " + std::to_string(len));
                if (len > 100 && at % 3) continue; // the pairs: every third offset will do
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

// Texts of whole sequences, as the feed parser hands them over, now and then
// with a form outside the strict ranges: the escaper for such texts finds
// each, whatever its place.
TEST(JsonEscape, WholeTexts) {
    std::mt19937 rng(20261225);
    const std::vector<std::string> chars = {"a",
                                            "a b c d",
                                            "\"",
                                            "\n",
                                            "\xC3\xA9",
                                            "\xE0\xA4\x85",
                                            "\xE2\x80\x99",
                                            "\xED\x9F\xBF",
                                            "\xEE\x80\x80",
                                            "\xF0\x9F\x98\x80",
                                            "\xF0\x90\x80\x80",
                                            "\xF4\x8F\xBF\xBF",
                                            "\x01"};
    const std::vector<std::string> lax = {
        "\xE0\x80\x80",     "\xE0\x9F\xBF",     "\xED\xA0\x80",     "\xED\xBF\xBF",
        "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF4\xBF\xBF\xBF"};
    for (int round = 0; round < 5000; round++) {
        std::string s;
        size_t want = round % 100 == 0 ? 5000 + rng() % 5000 : rng() % 300;
        while (s.size() < want)
            s += rng() % 200 ? chars[rng() % chars.size()] : lax[rng() % lax.size()];
        ASSERT_TRUE(whole(s));
        same_as_walk(s, "round " + std::to_string(round));
    }
}

// Every byte escaping to six: the most the block reserved must hold.
TEST(JsonEscape, AllControlBytes) {
    std::string s(20000, '\x01');
    std::string want = "<";
    for (size_t i = 0; i < s.size(); i++)
        want += "\\u0001";
    same_as_walk(s, "control bytes");
}

// Runs of one piece, and plain bytes with an escape every p bytes: every
// offset in a block, blocks with many escapes, sequences across every edge.
TEST(JsonEscape, Runs) {
    for (const std::string &piece :
         {std::string("\""), std::string("\n"), std::string("\xC3\xA9"),
          std::string("\xE2\x82\xAC"), std::string("\xF0\x9F\x98\x80"), std::string("\xED\xA0\x80"),
          std::string("\x80"), std::string("\xC3\xA9\""), std::string("\x1F\xE2\x82\xAC")}) {
        for (size_t count : {1u, 2u, 31u, 33u, 100u, 1500u}) {
            std::string s;
            for (size_t k = 0; k < count; k++)
                s += piece;
            same_as_walk(s, "a run of " + std::to_string(count));
        }
    }
    for (size_t period = 1; period <= 70; period++) {
        for (const char *e : {"\"", "\\", "\t", "\x02", "\xC3\xA9", "\xE2\x82"}) {
            std::string s;
            while (s.size() < 700)
                s += std::string(period - 1, 'x') + e;
            same_as_walk(s, "every " + std::to_string(period) + " bytes");
        }
    }
}

// A fault anywhere in a long text that is otherwise fine.
TEST(JsonEscape, OneFaultInALongText) {
    std::string base;
    while (base.size() < 9000)
        base += "<p class=\"x\">caf\xC3\xA9 \xE2\x80\x99 ok</p>\n";
    for (size_t at : {0u, 1u, 31u, 32u, 33u, 4095u, 4096u, 4500u, 8960u, 8990u, 8999u}) {
        for (const char *fault : {"\xC0\xAF", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF", "\xFF", "\xE2"}) {
            std::string s = base.substr(0, 9000);
            s.insert(std::min(at, s.size()), fault);
            same_as_walk(s, "a fault at " + std::to_string(at));
            same_as_walk(s.substr(0, std::min(at, s.size()) + strlen(fault)), "cut after it");
        }
    }
}

// A block sized for the answer beforehand is never grown, however little
// room is left over; each path gives the walk's bytes whatever the room.
TEST(JsonEscape, TightBlocks) {
    std::string mixed;
    while (mixed.size() < 3000)
        mixed += "ab\"c\n\xC3\xA9"
                 "d\xE2\x82\xAC efgh\\ijkl mnop qrst uvwx";
    for (const std::string &s :
         {std::string(20000, '\x01'), std::string(20000, 'a'),
          std::string(9000, '"') + "\xC3\xA9" + std::string(9000, 'b'), mixed, mixed.substr(0, 70),
          mixed.substr(0, 40) + "\xED\xA0\x80" + mixed.substr(0, 900)}) {
        std::string want = escaped(json_put_escaped_ref, s, false).substr(1);
        for (size_t extra : {0u, 1u, 100u, 255u, 256u, 257u, 400u, 600u, 5000u}) {
            for (int k = -1; k < 6; k++) { // 3 to 5: the paths' escapers of whole sequences
                if (k >= 0 && !ovpod_cpu_has(kPaths[k % 3])) continue;
                if (k >= 3 && !whole(s)) continue;
                gbuf b;
                gb_init(&b);
                gb_reserve(&b, want.size() + extra);
                size_t cap = b.cap;
                char *p = b.p;
                if (k < 0)
                    json_put_escaped(&b, s.data(), s.size());
                else if (k < 3)
                    json_put_escaped_on(kPaths[k], &b, s.data(), s.size());
                else
                    json_put_escaped_whole_on(kPaths[k - 3], &b, s.data(), s.size());
                EXPECT_EQ(b.cap, cap);
                EXPECT_EQ(b.p, p);
                EXPECT_EQ(std::string(b.p, b.n), want) << "room " << extra << " path " << k;
                gb_free(&b);
            }
        }
    }
}

TEST(JsonNumbers, Decimal) {
    const struct {
        int64_t v;
        const char *want;
    } rows[] = {{0, "0"},
                {7, "7"},
                {10, "10"},
                {99, "99"},
                {100, "100"},
                {-1, "-1"},
                {-10, "-10"},
                {1716685375000, "1716685375000"},
                {INT64_MAX, "9223372036854775807"},
                {INT64_MIN, "-9223372036854775808"}};
    for (const auto &r : rows) {
        char t[24];
        size_t n = json_i64(t, r.v);
        EXPECT_EQ(std::string(t, n), r.want);
    }
    // Each side of every power of ten and of two, where the digit count turns.
    std::vector<int64_t> edges;
    for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10)
        for (int64_t v : {p - 1, p, p + 1, p * 10 - 1})
            edges.push_back(v);
    for (int k = 0; k < 63; k++)
        for (int64_t v : {(int64_t{1} << k) - 1, int64_t{1} << k})
            edges.push_back(v);
    for (int64_t v : edges) {
        for (int64_t w : {v, -v}) {
            char t[24], want[24];
            size_t n = json_i64(t, w);
            snprintf(want, sizeof want, "%lld", static_cast<long long>(w));
            EXPECT_EQ(std::string(t, n), want);
        }
    }
}
