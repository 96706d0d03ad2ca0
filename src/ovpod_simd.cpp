// The UTF-8 check on each register width, and the run-time choice between
// them. AVX2 code is compiled per function (target attribute), so the
// library runs on any x86-64 and takes the wide path only where it exists.
#include "ovpod_simd.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OVPOD_X86 1
#endif

namespace {

// ---------------------------------------------------------------------------
// The plain walk: authoritative, and the one that names the first error.

const char *utf8_seq(const unsigned char *s, size_t i, size_t n, size_t *next) {
    unsigned c = s[i];
    if (c < 0xC2 || c > 0xF4) return "invalid UTF-8 byte (UTF-8 only, SPEC D10)";
    size_t k = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (n - i < k) return "truncated UTF-8 sequence";
    for (size_t j = 1; j < k; j++)
        if ((s[i + j] & 0xC0) != 0x80) return "invalid UTF-8 continuation byte";
    *next = i + k;
    return nullptr;
}

const char *utf8_walk(const unsigned char *s, size_t i, size_t n) {
    const char *bad;
    while (i < n) {
        if (s[i] < 0x80) {
            i++;
            continue;
        }
        if ((bad = utf8_seq(s, i, n, &i))) return bad;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Portable: eight ASCII bytes at a time, the walk elsewhere.

const char *utf8_portable(const unsigned char *s, size_t n) {
    size_t i = 0;
    const char *bad;
    while (n - i >= 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        if ((w & 0x8080808080808080ull) == 0) {
            i += 8;
            continue;
        }
        size_t end = i + 8;
        while (i < end) { // a sequence may run past the word's end
            if (s[i] < 0x80) {
                i++;
                continue;
            }
            if ((bad = utf8_seq(s, i, n, &i))) return bad;
        }
    }
    return utf8_walk(s, i, n);
}

#ifdef OVPOD_X86
// ---------------------------------------------------------------------------
// SSE2 and AVX2. Under this policy a byte's role follows from its value
// alone, so no tables are needed: byte j must be a continuation byte exactly
// when byte j-1 is C0 or above, j-2 E0 or above or j-3 F0 or above (a lead
// owes one, two or three), and no byte may be C0, C1 or F5-FF. Two leads
// owing the same byte always leave a lead where a continuation is owed, so
// the three tests are simply or-ed. "Owed" lands in bit 7 (unsigned
// saturating subtraction: x - 0x40 keeps bit 7 only for x >= C0, and so on;
// the other bits are don't-care) and "continuation" is a signed compare; the
// bytes before the block come from loads one to three bytes back instead of
// shuffles. The refused values are kept as a running maximum (F5-FF) and a
// running minimum that only C0 and C1 bring down, looked at once at the end.
//
// Blocks of 64 ASCII bytes are skipped, but only where that branch is
// predictable: in text with non-ASCII bytes every few blocks (most text that
// is not English) the mispredicted skips cost more than checking every
// block, so a span of 2 KiB is checked whole when the span before had three
// or more blocks with non-ASCII bytes.
//
// The first and last blocks are copied into a buffer with zero bytes before
// and after, so the block is the same everywhere and a sequence cut by the
// end finds a zero where a continuation is owed. Any error sends the whole
// input to the walk, which names the first.

constexpr size_t kSpan = 2048; // bytes, a multiple of 64
constexpr unsigned kDense = 3; // blocks with non-ASCII bytes that make the next span dense

// Subtracted from the last bytes of a block (saturating): bit 7 stays set
// where they owe the next block a continuation byte.
alignas(32) constexpr unsigned char kOwedAtEnd[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x70, 0x60, 0x40};

// A block of 64 bytes at s + at (at + 64 > n, or at == 0), padded with zero
// bytes: up to 32 before (the bytes before s + at) and after the input.
struct padded {
    alignas(32) unsigned char b[128];
    padded(const unsigned char *s, size_t at, size_t n) {
        memset(b, 0, sizeof b);
        size_t back = at < 32 ? at : 32;
        size_t k = n - at < 64 ? n - at : 64;
        if (back + k) memcpy(b + 32 - back, s + at - back, back + k); // s may be NULL when n is 0
    }
    const unsigned char *block() const { return b + 32; }
};

// What the blocks checked so far found.
struct found16 {
    __m128i err;  // bit 7: a continuation byte where none is owed, or none where one is
    __m128i top;  // the largest byte
    __m128i low;  // the smallest byte ^ C0
    __m128i owed; // bit 7: the last block checked owes the next one a continuation
    __m128i least; // the smallest byte of the blocks taken from the text itself
};

__attribute__((target("sse2"))) inline __m128i ld16(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The 16 bytes at p, p[-3..-1] readable.
__attribute__((target("sse2"))) inline void check16(const unsigned char *p, found16 &f) {
    __m128i c = ld16(p);
    __m128i owed = _mm_or_si128(_mm_subs_epu8(ld16(p - 1), _mm_set1_epi8(0x40)),
                                _mm_or_si128(_mm_subs_epu8(ld16(p - 2), _mm_set1_epi8(0x60)),
                                             _mm_subs_epu8(ld16(p - 3), _mm_set1_epi8(0x70))));
    __m128i cont = _mm_cmplt_epi8(c, _mm_set1_epi8(-64)); // 80-BF
    f.err = _mm_or_si128(f.err, _mm_xor_si128(owed, cont));
    f.top = _mm_max_epu8(f.top, c);
    f.low = _mm_min_epu8(f.low, _mm_xor_si128(c, _mm_set1_epi8(static_cast<char>(0xC0))));
}

__attribute__((target("sse2"))) inline void check64(const unsigned char *p, found16 &f) {
    check16(p, f);
    check16(p + 16, f);
    check16(p + 32, f);
    check16(p + 48, f);
}

__attribute__((target("sse2"))) inline void owed_after(const unsigned char *p, found16 &f) {
    f.owed = _mm_subs_epu8(ld16(p + 48),
                           _mm_load_si128(reinterpret_cast<const __m128i *>(kOwedAtEnd + 16)));
}

__attribute__((target("sse2"))) inline bool ascii16x4(const unsigned char *p) {
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(ld16(p), ld16(p + 16)),
                                          _mm_or_si128(ld16(p + 32), ld16(p + 48)))) == 0;
}

// The block at p checked, or skipped when it is ASCII; true when checked.
__attribute__((target("sse2"))) inline bool check_or_skip(const unsigned char *p, found16 &f) {
    if (ascii16x4(p)) {
        f.err = _mm_or_si128(f.err, f.owed); // no continuation where one is owed
        return false;
    }
    check64(p, f);
    owed_after(p, f);
    return true;
}

__attribute__((target("sse2"))) inline found16 start16() {
    return found16{_mm_setzero_si128(), _mm_setzero_si128(), _mm_set1_epi8(-1),
                   _mm_setzero_si128(), _mm_set1_epi8(-1)};
}

// No continuation where the last block checked owes one.
__attribute__((target("sse2"))) inline void owed_unpaid(found16 &f) {
    f.err = _mm_or_si128(f.err, f.owed);
}

__attribute__((target("sse2"))) inline bool refused(const found16 &f) {
    __m128i bad = _mm_or_si128(f.err, _mm_subs_epu8(f.top, _mm_set1_epi8(0x75))); // F5-FF
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_max_epu8(f.low, _mm_set1_epi8(1)),
                                           _mm_set1_epi8(1))); // C0, C1
    return _mm_movemask_epi8(bad) != 0;
}

// The same on 32 bytes a register.

// As found16, but low is the smallest of x - 0x40 (saturating, signed) over
// the bytes x before the positions checked: as this is taken from a load one
// byte back, a C0 or C1 as the last byte of a block is seen only when the
// next block is checked, and else as a lead owing into an ASCII block.
struct found32 {
    __m256i err, top, low, owed, least;
};

__attribute__((target("avx2"))) inline __m256i ld32(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

__attribute__((target("avx2"))) inline void check32(const unsigned char *p, found32 &f) {
    __m256i c = ld32(p);
    __m256i lead = _mm256_subs_epu8(ld32(p - 1), _mm256_set1_epi8(0x40)); // 80-BF for C0-FF
    __m256i owed = _mm256_or_si256(
        lead, _mm256_or_si256(_mm256_subs_epu8(ld32(p - 2), _mm256_set1_epi8(0x60)),
                              _mm256_subs_epu8(ld32(p - 3), _mm256_set1_epi8(0x70))));
    __m256i cont = _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), c); // 80-BF
    f.err = _mm256_or_si256(f.err, _mm256_xor_si256(owed, cont));
    f.top = _mm256_max_epu8(f.top, c);
    f.low = _mm256_min_epi8(f.low, lead); // signed: -128, -127 only for C0, C1
}

__attribute__((target("avx2"))) inline void check64(const unsigned char *p, found32 &f) {
    check32(p, f);
    check32(p + 32, f);
}

__attribute__((target("avx2"))) inline void owed_after(const unsigned char *p, found32 &f) {
    f.owed = _mm256_subs_epu8(ld32(p + 32),
                              _mm256_load_si256(reinterpret_cast<const __m256i *>(kOwedAtEnd)));
}

__attribute__((target("avx2"))) inline bool ascii32x2(const unsigned char *p) {
    return _mm256_movemask_epi8(_mm256_or_si256(ld32(p), ld32(p + 32))) == 0;
}

__attribute__((target("avx2"))) inline bool check_or_skip(const unsigned char *p, found32 &f) {
    if (ascii32x2(p)) {
        f.err = _mm256_or_si256(f.err, f.owed);
        return false;
    }
    check64(p, f);
    owed_after(p, f);
    return true;
}

__attribute__((target("avx2"))) inline found32 start32() {
    return found32{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                   _mm256_setzero_si256(), _mm256_set1_epi8(-1)};
}

__attribute__((target("avx2"))) inline void owed_unpaid(found32 &f) {
    f.err = _mm256_or_si256(f.err, f.owed);
}

__attribute__((target("avx2"))) inline bool refused(const found32 &f) {
    __m256i bad = _mm256_or_si256(f.err, _mm256_subs_epu8(f.top, _mm256_set1_epi8(0x75)));
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi8(_mm256_set1_epi8(-126), f.low));
    return _mm256_movemask_epi8(bad) != 0;
}

// ---------------------------------------------------------------------------
// One driver for both widths. It carries no target of its own: inlined into
// each width's entry point, which does, it takes that width's operations.

inline bool ascii64(const unsigned char *p, const found16 &) {
    return ascii16x4(p);
}
__attribute__((target("avx2"))) inline bool ascii64(const unsigned char *p, const found32 &) {
    return ascii32x2(p);
}

// The 64 bytes at p take part in the smallest byte (a NUL makes it 0).
__attribute__((target("sse2"))) inline void least64(const unsigned char *p, found16 &f) {
    f.least = _mm_min_epu8(f.least, _mm_min_epu8(_mm_min_epu8(ld16(p), ld16(p + 16)),
                                                 _mm_min_epu8(ld16(p + 32), ld16(p + 48))));
}
__attribute__((target("avx2"))) inline void least64(const unsigned char *p, found32 &f) {
    f.least = _mm256_min_epu8(f.least, _mm256_min_epu8(ld32(p), ld32(p + 32)));
}
__attribute__((target("sse2"))) inline bool has_zero(const found16 &f) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(f.least, _mm_setzero_si128())) != 0;
}
__attribute__((target("avx2"))) inline bool has_zero(const found32 &f) {
    return _mm256_movemask_epi8(_mm256_cmpeq_epi8(f.least, _mm256_setzero_si256())) != 0;
}

// nul, when given, tells whether the text holds a NUL byte (the padded
// blocks at both ends are looked at apart, their padding being zero).
template <class F>
__attribute__((always_inline)) inline const char *utf8_blocks(F f, const unsigned char *s,
                                                              size_t n, bool *nul) {
    padded head(s, 0, n);
    check64(head.block(), f);
    owed_after(head.block(), f);
    size_t i = 64;
    if (n <= 64) {
        owed_unpaid(f); // that block was the whole input
    } else {
        bool dense = false;
        for (; n - i >= kSpan; i += kSpan) {
            unsigned busy = 0; // blocks with non-ASCII bytes
            const unsigned char *p = s + i, *end = p + kSpan;
            if (dense) {
                for (; p < end; p += 64) {
                    busy += !ascii64(p, f);
                    least64(p, f);
                    check64(p, f);
                }
                owed_after(end - 64, f);
            } else {
                for (; p < end; p += 64) {
                    least64(p, f);
                    busy += check_or_skip(p, f);
                }
            }
            dense = busy >= kDense;
        }
        for (; n - i >= 64; i += 64) {
            least64(s + i, f);
            check_or_skip(s + i, f);
        }
        padded tail(s, i, n);
        check64(tail.block(), f);
        if (nul) *nul = has_zero(f) || memchr(s + i, 0, n - i);
    }
    if (nul) *nul = n <= 64 ? n && memchr(s, 0, n) : *nul || memchr(s, 0, 64);
    return refused(f) ? utf8_walk(s, 0, n) : nullptr;
}

__attribute__((target("sse2"))) const char *utf8_sse2(const unsigned char *s, size_t n,
                                                      bool *nul) {
    return utf8_blocks(start16(), s, n, nul);
}

__attribute__((target("avx2"))) const char *utf8_avx2(const unsigned char *s, size_t n,
                                                      bool *nul) {
    return utf8_blocks(start32(), s, n, nul);
}
#endif

using check_fn = const char *(*)(const unsigned char *, size_t, bool *);

// The paths without blocks of their own look for a NUL apart.
inline void nul_apart(const unsigned char *s, size_t n, bool *nul) {
    if (nul) *nul = n && memchr(s, 0, n);
}

const char *utf8_walk_all(const unsigned char *s, size_t n, bool *nul) {
    nul_apart(s, n, nul);
    return utf8_walk(s, 0, n);
}

const char *utf8_words(const unsigned char *s, size_t n, bool *nul) {
    nul_apart(s, n, nul);
    return utf8_portable(s, n);
}

constexpr check_fn fn_of(simd_path p) {
    switch (p) {
#ifdef OVPOD_X86
    case simd_path::avx512:
    case simd_path::avx2:
        return utf8_avx2;
    case simd_path::sse2:
        return utf8_sse2;
#endif
    case simd_path::portable:
        return utf8_words;
    default:
        return utf8_walk_all;
    }
}

// Each path's check, looked up by the chosen path on every call.
constexpr check_fn kCheck[] = {fn_of(simd_path::walk), fn_of(simd_path::portable),
                               fn_of(simd_path::sse2), fn_of(simd_path::avx2),
                               fn_of(simd_path::avx512)};

} // namespace

const char *ovpod_utf8_check(const unsigned char *s, size_t n, bool *nul) {
    return kCheck[static_cast<int>(ovpod_cpu_path())](s, n, nul);
}

const char *ovpod_utf8_check_on(simd_path p, const unsigned char *s, size_t n, bool *nul) {
    return fn_of(ovpod_cpu_has(p) ? p : simd_path::walk)(s, n, nul);
}
