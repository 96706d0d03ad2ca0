// The UTF-8 check on every register width against the plain walk.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ovpod_simd.h"

namespace {

const simd_path kPaths[] = {simd_path::portable, simd_path::sse2, simd_path::avx2};

const char *name(simd_path p) {
    switch (p) {
    case simd_path::walk:
        return "walk";
    case simd_path::portable:
        return "portable";
    case simd_path::sse2:
        return "sse2";
    case simd_path::avx2:
        return "avx2";
    }
    return "?";
}

std::string msg(const char *m) {
    return m ? m : "";
}

const unsigned char *u(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Every path that runs here answers as the walk does.
void same_as_walk(const std::string &s, const std::string &where) {
    std::string want = msg(ovpod_utf8_check_on(simd_path::walk, u(s), s.size()));
    for (simd_path p : kPaths) {
        if (!ovpod_simd_has(p)) continue;
        ASSERT_EQ(msg(ovpod_utf8_check_on(p, u(s), s.size())), want) << name(p) << " " << where;
    }
    ASSERT_EQ(msg(ovpod_utf8_check(u(s), s.size())), want) << "chosen " << where;
}

const char *kByte = "invalid UTF-8 byte (UTF-8 only, SPEC D10)";
const char *kTrunc = "truncated UTF-8 sequence";
const char *kCont = "invalid UTF-8 continuation byte";

} // namespace

TEST(Utf8Check, PathsAvailable) {
    EXPECT_TRUE(ovpod_simd_has(simd_path::walk));
    EXPECT_TRUE(ovpod_simd_has(simd_path::portable));
    printf("[ simd     ] chosen path: %s\n", name(ovpod_simd_best()));
}

TEST(Utf8Check, Table) {
    struct row {
        const char *name;
        std::string text;
        const char *want; // NULL: passes
    } rows[] = {
        {"empty", "", nullptr},
        {"ascii", "hello", nullptr},
        {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr},
        {"overlong three bytes pass", "\xE0\x80\x80", nullptr},
        {"surrogate passes", "\xED\xA0\x80", nullptr},
        {"above U+10FFFF behind F4 passes", "\xF4\x90\x80\x80", nullptr},
        {"NUL passes", std::string("a\0b", 3), nullptr},
        {"C0 lead", "\xC0\xAF", kByte},
        {"C1 lead", "\xC1\x81", kByte},
        {"F5 lead", "\xF5\x80\x80\x80", kByte},
        {"FF", "\xFF", kByte},
        {"lone continuation", "a\x80", kByte},
        {"cut at the end", "ab\xE2\x82", kTrunc},
        {"four cut", "\xF0\x9F\x98", kTrunc},
        {"ascii where a continuation must be", "\xE2\x82x", kCont},
        {"lead where a continuation must be", "\xC3\xC3\xA9", kCont},
        {"first error named", std::string(100, 'a') + "\xE2x" + std::string(100, 'b') + "\xFF",
         kCont},
    };
    for (const row &r : rows) {
        for (simd_path p :
             {simd_path::walk, simd_path::portable, simd_path::sse2, simd_path::avx2}) {
            if (!ovpod_simd_has(p)) continue;
            EXPECT_EQ(msg(ovpod_utf8_check_on(p, u(r.text), r.text.size())), msg(r.want))
                << r.name << " on " << name(p);
        }
    }
}

// Each piece at every offset of ASCII runs around the 16-, 32- and 64-byte
// block edges, alone and in pairs.
TEST(Utf8Check, PiecesAtEveryOffset) {
    const std::vector<std::string> pieces = {
        "\xC3\xA9",  "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC0",
        "\x80",      "\xE2\x82",     "\xF0\x9F\x98",     "\xFF",
        "\xE2\x82x", "\xC3\xC3\xA9", "\xF4\x8F\xBF\xBF", "\xED\xBF\xBF"};
    for (size_t len : {0u, 15u, 16u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 130u}) {
        for (const std::string &a : pieces) {
            for (size_t at = 0; at <= len; at++) {
                std::string s(len, 'a');
                s.insert(at, a);
                same_as_walk(s,
                             "one piece at " + std::to_string(at) + " of " + std::to_string(len));
                for (const std::string &b : pieces) {
                    std::string t = s;
                    t.insert(std::min(t.size(), at + a.size() + (len % 7)), b);
                    same_as_walk(t, "two pieces at " + std::to_string(at));
                }
            }
        }
    }
}

TEST(Utf8Check, RandomTexts) {
    std::mt19937 rng(20261224);
    const std::vector<std::string> chars = {
        "a", " ", "<", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xDF\xBF", "\xEF\xBF\xBD"};
    for (int round = 0; round < 20000; round++) {
        std::string s;
        size_t want = rng() % 300;
        while (s.size() < want)
            s += chars[rng() % chars.size()];
        int faults = static_cast<int>(rng() % 3);
        for (int f = 0; f < faults && !s.empty(); f++)
            s[rng() % s.size()] = static_cast<char>(rng() % 256);
        if (rng() % 4 == 0 && !s.empty()) s.resize(rng() % s.size());
        same_as_walk(s, "round " + std::to_string(round));
    }
}
