// Exact decimal-to-double reading for the small range of numbers the library
// meets (durations). The value is held as a fraction of two integers, the
// 53-bit mantissa is their quotient and the remainder decides the rounding;
// the only floating-point step is the exact scaling by a power of two at the
// end, so neither the rounding mode nor the locale can change a result.
#include "ovpod_decimal.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

// Significant digits kept. A point halfway between two neighbouring doubles
// of the range read (below 2^27, above 2^-70) is a multiple of 2^-123, so it
// has at most 123 decimal places and 131 significant digits. Past kKeep
// digits only whether any further digit is nonzero can decide the rounding.
constexpr int kKeep = 140;
constexpr int kMaxMag = 8;   // values below 10^8
constexpr int kMinMag = -20; // values of 10^-21 or more

// Unsigned integer of up to kLimbs * 32 bits, least significant limb first.
// The largest number formed is below 2^54 times 10^(kKeep - kMinMag), about
// 2^586.
constexpr int kLimbs = 24;
struct big {
    uint32_t d[kLimbs] = {};
    int n = 0; // limbs in use; d[n - 1] != 0 unless n == 0

    void mul_add(uint32_t m, uint32_t a) {
        uint64_t carry = a;
        for (int i = 0; i < n; i++) {
            uint64_t t = static_cast<uint64_t>(d[i]) * m + carry;
            d[i] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        if (carry) d[n++] = static_cast<uint32_t>(carry);
    }
    void shl(int bits) {
        int limbs = bits / 32, r = bits % 32;
        if (n == 0) return;
        for (int i = n - 1; i >= 0; i--) {
            uint64_t t = static_cast<uint64_t>(d[i]) << r;
            d[i + limbs + 1] |= static_cast<uint32_t>(t >> 32);
            d[i + limbs] = static_cast<uint32_t>(t);
        }
        for (int i = 0; i < limbs; i++)
            d[i] = 0;
        n += limbs + 1;
        trim();
    }
    void shr1() {
        for (int i = 0; i < n; i++)
            d[i] = (d[i] >> 1) | (i + 1 < n ? d[i + 1] << 31 : 0);
        trim();
    }
    void sub(const big &o) { // requires *this >= o
        int64_t borrow = 0;
        for (int i = 0; i < n; i++) {
            int64_t t = static_cast<int64_t>(d[i]) - (i < o.n ? o.d[i] : 0) - borrow;
            borrow = t < 0;
            d[i] = static_cast<uint32_t>(t + (borrow << 32));
        }
        trim();
    }
    int bits() const {
        if (n == 0) return 0;
        int b = 32 * (n - 1);
        for (uint32_t top = d[n - 1]; top; top >>= 1)
            b++;
        return b;
    }
    void trim() {
        while (n > 0 && d[n - 1] == 0)
            n--;
    }
};

// The quotient below works on big and, where the compiler has it and the
// numbers fit (up to 19 digits over at most 10^19), on unsigned __int128,
// which is much faster. Each type has bits, shl, cmp and divmod.
int bits(const big &x) {
    return x.bits();
}
void shl(big &x, int b) {
    x.shl(b);
}
int cmp(const big &a, const big &b) {
    if (a.n != b.n) return a.n < b.n ? -1 : 1;
    for (int i = a.n - 1; i >= 0; i--)
        if (a.d[i] != b.d[i]) return a.d[i] < b.d[i] ? -1 : 1;
    return 0;
}
// num / den for a quotient below 2^53; num becomes the remainder.
uint64_t divmod(big &num, const big &den) {
    big step = den;
    step.shl(52);
    uint64_t q = 0;
    for (int i = 52; i >= 0; i--) {
        if (cmp(num, step) >= 0) {
            num.sub(step);
            q |= uint64_t{1} << i;
        }
        step.shr1();
    }
    return q;
}

#ifdef __SIZEOF_INT128__
__extension__ typedef unsigned __int128 u128;
int bits(u128 x) {
    uint64_t hi = static_cast<uint64_t>(x >> 64);
    return hi ? 64 + std::bit_width(hi) : std::bit_width(static_cast<uint64_t>(x));
}
void shl(u128 &x, int b) {
    x <<= b;
}
int cmp(u128 a, u128 b) {
    return a < b ? -1 : a > b;
}
uint64_t divmod(u128 &num, u128 den) {
    uint64_t q = static_cast<uint64_t>(num / den);
    num %= den;
    return q;
}
#endif

// The double nearest to num / den (ties to even; `sticky`: the true value is
// a little above num / den), for a quotient in the range read.
template <class N> double nearest(N num, N den, bool sticky) {
    // Scale to a quotient of 53 bits: num * 2^s / den in [2^52, 2^53). The
    // range keeps s between about 25 and 124, and the numbers below
    // 2^(54 + bits(den)).
    int s = 53 - (bits(num) - bits(den));
    shl(num, s);
    N top = den;
    shl(top, 53);
    if (cmp(num, top) >= 0) {
        shl(den, 1);
        s--;
    }
    uint64_t mant = divmod(num, den);
    // num is the remainder now: compare it with half the divisor.
    shl(num, 1);
    int c = cmp(num, den);
    if (c > 0 || (c == 0 && (sticky || (mant & 1)))) mant++;
    // mant is at most 2^53 and s in range: the scaling is exact.
    return std::ldexp(static_cast<double>(mant), -s);
}

void mul_pow10(big *x, int k) {
    for (; k >= 9; k -= 9)
        x->mul_add(1000000000, 0);
    static const uint32_t small[9] = {1,      10,      100,      1000,     10000,
                                      100000, 1000000, 10000000, 100000000};
    x->mul_add(small[k], 0);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

bool ov_read_decimal(const char *b, const char *e, double *out) {
    // The significant digits (at most kKeep, the rest summed up in `sticky`)
    // and the decimal magnitude: the value is 0.digits times 10^mag.
    char dig[kKeep];
    int nd = 0;
    bool sticky = false, any = false, point = false;
    int64_t mag = 0;
    const char *p = b;
    for (; p < e; p++) {
        if (*p == '.') {
            if (point) return false;
            point = true;
            continue;
        }
        if (!is_digit(*p)) break;
        any = true;
        if (nd == 0 && *p == '0') {
            if (point) mag--;
            continue;
        }
        if (!point) mag++;
        if (nd < kKeep)
            dig[nd++] = *p;
        else if (*p != '0')
            sticky = true;
    }
    if (!any) return false;
    if (p < e) {
        if (*p != 'e' && *p != 'E') return false;
        p++;
        bool neg = false;
        if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
        if (p == e) return false;
        int64_t x = 0;
        for (; p < e; p++) {
            if (!is_digit(*p)) return false;
            if (x < 100000) x = x * 10 + (*p - '0');
        }
        if (nd) mag += neg ? -x : x;
    }
    if (nd == 0) {
        *out = 0;
        return true;
    }
    if (mag > kMaxMag || mag < kMinMag) return false;
    while (dig[nd - 1] == '0') // the first digit is not 0
        nd--;
    int q = static_cast<int>(mag) - nd;
    if (q >= 0) {
        // A whole number below 10^8: exact as a double.
        uint32_t v = 0;
        for (int i = 0; i < nd; i++)
            v = v * 10 + static_cast<uint32_t>(dig[i] - '0');
        for (; q > 0; q--)
            v *= 10;
        *out = static_cast<double>(v);
        return true;
    }

    // value = digits / 10^-q
#ifdef __SIZEOF_INT128__
    if (nd <= 19 && q >= -19) {
        u128 num = 0, den = 1;
        for (int i = 0; i < nd; i++)
            num = num * 10 + static_cast<unsigned>(dig[i] - '0');
        for (int i = q; i < 0; i++)
            den *= 10;
        *out = nearest(num, den, false);
        return true;
    }
#endif
    big num, den;
    for (int i = 0; i < nd; i++)
        num.mul_add(10, static_cast<uint32_t>(dig[i] - '0'));
    den.mul_add(1, 1);
    mul_pow10(&den, -q);
    *out = nearest(num, den, sticky);
    return true;
}
