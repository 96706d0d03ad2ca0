// The exact decimal reader: the double it gives is the correctly rounded one,
// the same as the C library's strtod in the "C" locale (glibc's rounds
// correctly), and texts and magnitudes it does not read are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "ovpod_decimal.h"

namespace {

bool read(const std::string &s, double *v) {
    return ov_read_decimal(s.data(), s.data() + s.size(), v);
}

TEST(ReadDecimal, MatchesCorrectRounding) {
    // Random digit strings over the whole magnitude range read, with runs of
    // zeros and nines that make near-ties, and long tails.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; i++) {
        std::string s;
        int nint = static_cast<int>(rng() % 9), nfrac = static_cast<int>(rng() % 40);
        if (rng() % 8 == 0) nfrac += 150;
        for (int k = 0; k < nint; k++)
            s += static_cast<char>('0' + rng() % 10);
        s += '.';
        if (nint == 0)
            for (int k = static_cast<int>(rng() % 21); k > 0; k--)
                s += '0';
        for (int k = 0; k < nfrac; k++) {
            unsigned r = rng() % 16;
            s += static_cast<char>(r < 4 ? '0' : r < 8 ? '9' : '0' + r % 10);
        }
        if (s == ".") s = "0";
        double v = -1, want = strtod(s.c_str(), nullptr);
        if (want != 0 && (want < 1e-21 || want >= 1e8)) continue;
        ASSERT_TRUE(read(s, &v)) << s;
        ASSERT_EQ(v, want) << s;
    }
}

TEST(ReadDecimal, Texts) {
    const struct {
        const char *in;
        bool ok;
        double v;
    } cases[] = {
        {"0", true, 0},
        {"000.000e99999999", true, 0},
        {"1.5", true, 1.5},
        {"5.", true, 5},
        {".25", true, 0.25},
        {"1e3", true, 1000},
        {"1E+3", true, 1000},
        {"15e-1", true, 1.5},
        {"99999999.99999999", true, 99999999.99999999},
        {"1e-21", true, 1e-21},
        {"0.000001e-15", true, 1e-21},
        {"1e8", false, 0},
        {"9.99e-22", false, 0},
        {"", false, 0},
        {".", false, 0},
        {"1..5", false, 0},
        {"1.5.", false, 0},
        {"1e", false, 0},
        {"1e+", false, 0},
        {"1e5x", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1,5", false, 0},
        {" 1", false, 0},
        {"0x1", false, 0},
        {"inf", false, 0},
    };
    for (const auto &c : cases) {
        double v = -7;
        EXPECT_EQ(read(c.in, &v), c.ok) << c.in;
        EXPECT_EQ(v, c.ok ? c.v : -7) << c.in;
    }
}

} // namespace
