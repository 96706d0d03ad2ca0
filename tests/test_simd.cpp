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
    case simd_path::avx512:
        return "avx512";
    }
    return "?";
}

std::string msg(const char *m) {
    return m ? m : "";
}

const unsigned char *u(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Every path that runs here answers as the walk does, and tells of a NUL
// byte in a text that passes.
void same_as_walk(const std::string &s, const std::string &where) {
    std::string want = msg(ovpod_utf8_check_on(simd_path::walk, u(s), s.size()));
    const bool has_nul = s.find('\0') != std::string::npos;
    bool walk_nul = !has_nul;
    ovpod_utf8_check_on(simd_path::walk, u(s), s.size(), &walk_nul);
    if (want.empty()) {
        ASSERT_EQ(walk_nul, has_nul) << "NUL on the walk " << where;
    }
    for (simd_path p : kPaths) {
        if (!ovpod_cpu_has(p)) continue;
        bool nul = !has_nul;
        ASSERT_EQ(msg(ovpod_utf8_check_on(p, u(s), s.size(), &nul)), want) << name(p) << " " << where;
        if (want.empty()) {
            ASSERT_EQ(nul, has_nul) << "NUL on " << name(p) << " " << where;
        }
    }
    ASSERT_EQ(msg(ovpod_utf8_check(u(s), s.size())), want) << "chosen " << where;
}

// Every kind of sequence this policy knows: whole ones at the edges of their
// ranges (overlong, surrogate and above-U+10FFFF forms pass), each cut
// short, each with a continuation byte replaced by ASCII, NUL or a lead, each
// with one continuation byte too many, and the refused bytes alone and as
// leads.
std::vector<std::string> sequence_classes() {
    const std::string whole[] = {
        "\x7F",         "\xC2\x80",         "\xDF\xBF",         "\xE0\x80\x80",    "\xED\xA0\x80",
        "\xEF\xBF\xBF", "\xF0\x80\x80\x80", "\xF4\x8F\xBF\xBF", "\xF4\xBF\xBF\xBF"};
    std::vector<std::string> v;
    for (const std::string &w : whole) {
        v.push_back(w);
        v.push_back(w + "\x80");
        for (size_t k = 1; k < w.size(); k++) {
            v.push_back(w.substr(0, k));
            for (char r : {'a', '\0', '\xC3', '\xE2', '\xF0'}) {
                std::string t = w;
                t[k] = r;
                v.push_back(t);
            }
        }
    }
    for (const char *bad :
         {"\x80", "\xBF", "\xC0", "\xC1", "\xC0\x80", "\xC1\xBF", "\xF5", "\xF5\x80\x80\x80",
          "\xF7\xBF\xBF\xBF", "\xF8\x80\x80\x80\x80", "\xFE", "\xFF"})
        v.push_back(bad);
    return v;
}

const char *kByte = "invalid UTF-8 byte (UTF-8 only, SPEC D10)";
const char *kTrunc = "truncated UTF-8 sequence";
const char *kCont = "invalid UTF-8 continuation byte";

} // namespace

TEST(Utf8Check, PathsAvailable) {
    EXPECT_TRUE(ovpod_cpu_has(simd_path::walk));
    EXPECT_TRUE(ovpod_cpu_has(simd_path::portable));
    printf("[ simd     ] chosen path: %s\n", name(ovpod_cpu_path()));
    for (simd_path p : {simd_path::walk, simd_path::portable, simd_path::sse2, simd_path::avx2})
        EXPECT_EQ(ovpod_utf8_check_on(p, nullptr, 0), nullptr) << name(p);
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
            if (!ovpod_cpu_has(p)) continue;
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

// Each kind of sequence at every offset of the first blocks (the first block
// is checked apart, the second is the first in place), so leads sit in the
// last one to three bytes of a block with their continuation bytes in the
// next; and the same at the very end of the input, where a cut sequence has
// no next block to find its absence.
TEST(Utf8Check, SequenceClassesAtEveryOffset) {
    for (const std::string &piece : sequence_classes()) {
        for (size_t at = 0; at <= 200; at++) {
            std::string s(260, 'a');
            s.insert(at, piece);
            same_as_walk(s, "inside at " + std::to_string(at));
            same_as_walk(std::string(at, 'a') + piece, "at the end after " + std::to_string(at));
        }
    }
}

// Long texts are read in spans of 2 KiB after the first block, each checked
// whole or block by block after what the span before held. The pieces go at
// the offsets around the span edges, in a text with a non-ASCII character in
// every block, in one that turns ASCII after two spans (the third is checked
// whole, the fourth block by block), and in one that turns non-ASCII late.
TEST(Utf8Check, SequenceClassesAtSpanEdges) {
    std::string dense;
    while (dense.size() < 7000)
        dense += std::string(30, 'a') + "\xC3\xA9"; // a character boundary unless at % 32 == 31
    std::string then_ascii = dense.substr(0, 64 + 2 * 2048) + std::string(3000, 'a');
    std::string then_dense = std::string(64 + 2048 + 32, 'a') + dense.substr(0, 4000);
    const std::vector<std::string> pieces = sequence_classes();
    for (const std::string *bg : {&dense, &then_ascii, &then_dense}) {
        for (size_t edge : {64u + 2048u, 64u + 2 * 2048u, 64u + 3 * 2048u}) {
            for (size_t at = edge - 3; at <= edge + 3 && at <= bg->size(); at++) {
                if (at % 32 == 31 && bg != &then_ascii) continue;
                for (const std::string &piece : pieces) {
                    std::string s = *bg;
                    s.insert(at, piece);
                    same_as_walk(s, "long text, at " + std::to_string(at));
                    same_as_walk(bg->substr(0, at) + piece,
                                 "long text ends at " + std::to_string(at));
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

// Long texts of dense and ASCII stretches, so the spans switch between being
// checked whole and block by block, with a few faults anywhere.
TEST(Utf8Check, RandomLongTexts) {
    std::mt19937 rng(20261225);
    const std::vector<std::string> chars = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (int round = 0; round < 300; round++) {
        std::string s;
        size_t want = rng() % 9000;
        while (s.size() < want) {
            size_t run = rng() % 3000;
            bool ascii = rng() % 2;
            for (size_t k = 0; k < run; k++)
                s += ascii || rng() % 16 ? "a" : chars[1 + rng() % 3];
        }
        int faults = static_cast<int>(rng() % 3);
        for (int f = 0; f < faults && !s.empty(); f++)
            s[rng() % s.size()] = static_cast<char>(rng() % 256);
        if (rng() % 4 == 0 && !s.empty()) s.resize(rng() % s.size());
        same_as_walk(s, "long round " + std::to_string(round));
    }
}

// A NUL at every offset around the padded first and last blocks, the 64-byte
// steps and the 2048-byte spans, in ASCII and in dense non-ASCII text.
TEST(Utf8Check, NulAtEveryOffset) {
    for (size_t len : {1u, 63u, 64u, 65u, 127u, 128u, 200u, 2111u, 2112u, 4300u}) {
        for (const char *fill : {"a", "\xC3\xA9"}) {
            std::string base;
            while (base.size() < len)
                base += fill;
            same_as_walk(base, "no NUL in " + std::to_string(base.size()));
            for (size_t at = 0; at < base.size(); at++) {
                if ((base[at] & 0xC0) == 0x80) continue; // keep sequences whole
                std::string s = base;
                s[at] = '\0';
                if (fill[1] && at + 1 < s.size()) s.erase(at + 1, 1);
                same_as_walk(s, "NUL at " + std::to_string(at) + " of " + std::to_string(s.size()));
            }
        }
    }
}
