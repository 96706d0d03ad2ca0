// The first stage's masks on every path against the byte classes, and the
// feed parser against its reference (the scanner before the masks) on the
// fixtures moved across block and window boundaries and cut at every byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ovpod_stage1.h"
#include "ovpod_xml_ref.h"

namespace {

// Checks byte-class masks and the searches built on them against plain loops over the same bytes,
// with in_class as the yardstick for both. The first test compares the masks bit by bit on each
// path the machine has, and the second asks one window for skips and finds from many starts. The
// remaining tests run whole feeds through ovpod_feed_diff, shifted by leading blanks or cut short,
// and expect null, its answer when both parsers agree.
bool in_class(int c, unsigned char b) {
    switch (c) {
    case S1_QUOT:
        return b == '"';
    case S1_AMP:
        return b == '&';
    case S1_WS:
        return b == ' ' || b == '\t' || b == '\n' || b == '\r';
    case S1_NAME:
        return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
               b == '-' || b == '.' || b == ':' || b == '_';
    }
    return false;
}

TEST(Stage1, EveryPathMarksExactlyTheClassBytes) {
    std::vector<unsigned char> in(256 * 3);
    // 7 is odd, so each run of 256 holds every byte value once, and i / 256 moves the values in
    // the next run. The quote, 34, lands at 78, 407 and 736, which are offsets 14, 23 and 32 in
    // their blocks.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<unsigned char>(i * 7 + i / 256); // every byte at many offsets
    const size_t n = in.size() / 64;
    for (s1_path p : {s1_path::portable, s1_path::sse2, s1_path::avx2}) {
        if (!ovpod_s1_has(p)) continue;
        std::vector<s1_block> out(n);
        ovpod_s1_blocks_on(p, in.data(), n, out.data());
        // Byte i is bit i % 64 of block i / 64, so byte 100 is bit 36 of block 1.
        for (size_t i = 0; i < n * 64; i++)
            for (int c = 0; c < S1_CLASSES; c++)
                ASSERT_EQ((out[i / 64].m[c] >> (i % 64)) & 1, in_class(c, in[i]) ? 1u : 0u)
                    << "path " << static_cast<int>(p) << " class " << c << " byte " << i;
    }
}

// The window's questions against plain loops, from every start, including
// ones behind the window, far ahead of it and past the end.
TEST(Stage1, WindowAnswersLikeTheByteLoop) {
    std::string s;
    // The 300 x make a run of name bytes longer than four blocks, so a skip has to carry on across
    // block edges.
    for (int i = 0; s.size() < 5000; i++)
        s += i % 13 == 0 ? std::string(300, 'x') + "<a  b='&amp;'/>\n"
                         : "<item> t\t\r\n&lt;; \"q\" </item><b c=\"d\"/>";
    s1_window w;
    s1_start(&w, s.data(), s.size());
    // One window serves all passes: each pass starts again at 0, behind where the last one ended,
    // and 997 jumps over whole blocks.
    for (size_t step : {1u, 61u, 997u}) {
        for (size_t i = 0; i <= s.size(); i += step) {
            size_t j = i;
            while (j < s.size() && in_class(S1_NAME, static_cast<unsigned char>(s[j])))
                j++;
            ASSERT_EQ(s1_skip(&w, S1_NAME, i), j) << i;
            j = i;
            while (j < s.size() && in_class(S1_WS, static_cast<unsigned char>(s[j])))
                j++;
            ASSERT_EQ(s1_skip(&w, S1_WS, i), j) << i;
            size_t lim = std::min(s.size(), i + 700);
            size_t q = s.find('"', i);
            // A find that meets nothing before lim returns lim. npos is larger than any lim, so
            // this one comparison covers a missing quote as well.
            ASSERT_EQ(s1_find(&w, S1_QUOT, '"', i, lim), q < lim ? q : lim) << i;
            size_t am = s.find('&', i);
            ASSERT_EQ(s1_find(&w, S1_AMP, '&', i, s.size()),
                      am == std::string::npos ? s.size() : am);
        }
    }
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> fixtures() {
    std::vector<std::string> v;
    for (const char *name : {"atom.xml", "attrs.xml", "bom_entities.xml", "deep.xml", "doctype.xml",
                             "koi8r.xml", "latin1.xml", "nul_in_title.xml", "rdf.xml", "rss2.xml"})
        v.push_back(
            slurp(std::string(OVPOD_TEST_DATA "/../../fuzz/corpus/fuzz_parse_feed/") + name));
    v.push_back(slurp(OVPOD_TEST_DATA "/xml/podcast.xml"));
    return v;
}

TEST(Stage1, ParserAgreesWithTheReferenceAcrossBlockBoundaries) {
    std::vector<std::string> fx = fixtures();
    for (const std::string &f : fx) {
        // A file that cannot be read comes back from slurp as an empty string and stops the test
        // here.
        ASSERT_FALSE(f.empty());
        // Shifts 0 to 129 put each byte of the feed at every offset of a 64-byte block, twice
        // over.
        for (size_t shift = 0; shift < 130; shift++) {
            std::string b = std::string(shift, shift % 2 ? '\n' : ' ') + f;
            const char *why = ovpod_feed_diff(b.data(), b.size());
            ASSERT_EQ(why, nullptr) << why << " (shift " << shift << ")";
        }
    }
}

TEST(Stage1, ParserAgreesWithTheReferenceOnEveryPrefix) {
    for (const std::string &f : fixtures())
        for (size_t n = 1; n <= f.size(); n++) {
            // The rest of the feed still lies behind the first n bytes, so both parsers must go by
            // the length and not by a terminator.
            const char *why = ovpod_feed_diff(f.data(), n);
            ASSERT_EQ(why, nullptr) << why << " (first " << n << " bytes)";
        }
}

} // namespace
