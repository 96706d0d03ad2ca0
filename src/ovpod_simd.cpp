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

// Where the walk resumes after the wide blocks ended at i: at the lead of a
// sequence still open there.
size_t resume_at(const unsigned char *s, size_t i) {
    for (size_t d = 1; d <= 3 && d <= i; d++) {
        unsigned c = s[i - d];
        if (c >= 0xC0) {
            size_t k = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            return k > d ? i - d : i;
        }
        if (c < 0x80) break;
    }
    return i;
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
// SSE2 and AVX2. Blocks are checked at once: each lead byte marks the
// positions where its continuation bytes must be, and these must be exactly
// the continuation bytes present; marks carry over into the next block. Any
// mismatch sends the whole input to the walk, which finds and names the first
// error; the tail and a sequence left open at its start go to the walk too.
//
// As signed bytes: continuation 80-BF is -128..-65, C0-C1 is -64..-63, C2-DF
// -62..-33, E0-EF -32..-17, F0-F4 -16..-12, F5-FF -11..-1.

__attribute__((target("sse2"))) const char *utf8_sse2(const unsigned char *s, size_t n) {
    const __m128i m64 = _mm_set1_epi8(-64), m63 = _mm_set1_epi8(-63), m62 = _mm_set1_epi8(-62);
    const __m128i m33 = _mm_set1_epi8(-33), m32 = _mm_set1_epi8(-32), m17 = _mm_set1_epi8(-17);
    const __m128i m16 = _mm_set1_epi8(-16), m12 = _mm_set1_epi8(-12), m11 = _mm_set1_epi8(-11);
    const __m128i zero = _mm_setzero_si128();
    __m128i p2 = zero, p3 = zero, p4 = zero; // leads of the previous block
    bool open = false;                       // the previous block ends inside a sequence
    size_t i = 0;
    while (n - i >= 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        if (!open) {
            if (n - i >= 32) {
                __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 16));
                if (_mm_movemask_epi8(_mm_or_si128(b, b2)) == 0) {
                    i += 32;
                    continue;
                }
            }
            if (_mm_movemask_epi8(b) == 0) {
                i += 16;
                continue;
            }
        }
        __m128i cont = _mm_cmplt_epi8(b, m64);
        __m128i l2 = _mm_and_si128(_mm_cmpgt_epi8(b, m63), _mm_cmplt_epi8(b, m32));
        __m128i l3 = _mm_and_si128(_mm_cmpgt_epi8(b, m33), _mm_cmplt_epi8(b, m16));
        __m128i l4 = _mm_and_si128(_mm_cmpgt_epi8(b, m17), _mm_cmplt_epi8(b, m11));
        __m128i badl = _mm_or_si128(
            _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(-65)), _mm_cmplt_epi8(b, m62)),
            _mm_and_si128(_mm_cmpgt_epi8(b, m12), _mm_cmplt_epi8(b, zero)));
        __m128i a2 = _mm_or_si128(l2, _mm_or_si128(l3, l4)); // needs byte +1
        __m128i a3 = _mm_or_si128(l3, l4);                   // needs byte +2
        __m128i want = _mm_or_si128(_mm_slli_si128(a2, 1), _mm_srli_si128(p2, 15));
        want = _mm_or_si128(want, _mm_or_si128(_mm_slli_si128(a3, 2), _mm_srli_si128(p3, 14)));
        want = _mm_or_si128(want, _mm_or_si128(_mm_slli_si128(l4, 3), _mm_srli_si128(p4, 13)));
        __m128i err = _mm_or_si128(_mm_xor_si128(want, cont), badl);
        if (_mm_movemask_epi8(err)) return utf8_walk(s, 0, n);
        p2 = a2;
        p3 = a3;
        p4 = l4;
        __m128i carry = _mm_or_si128(_mm_srli_si128(a2, 15),
                                     _mm_or_si128(_mm_srli_si128(a3, 14), _mm_srli_si128(l4, 13)));
        open = _mm_movemask_epi8(carry) != 0;
        i += 16;
    }
    return utf8_walk(s, resume_at(s, i), n);
}

// v moved up by K bytes across the whole register, the top K bytes of prev
// coming in at the bottom.
template <int K> __attribute__((target("avx2"))) inline __m256i shift_in(__m256i v, __m256i prev) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(prev, v, 0x21), 16 - K);
}

__attribute__((target("avx2"))) const char *utf8_avx2(const unsigned char *s, size_t n) {
    const __m256i m64 = _mm256_set1_epi8(-64), m63 = _mm256_set1_epi8(-63);
    const __m256i m62 = _mm256_set1_epi8(-62), m65 = _mm256_set1_epi8(-65);
    const __m256i m33 = _mm256_set1_epi8(-33), m32 = _mm256_set1_epi8(-32);
    const __m256i m17 = _mm256_set1_epi8(-17), m16 = _mm256_set1_epi8(-16);
    const __m256i m12 = _mm256_set1_epi8(-12), m11 = _mm256_set1_epi8(-11);
    const __m256i zero = _mm256_setzero_si256();
    __m256i p2 = zero, p3 = zero, p4 = zero; // leads of the previous block
    bool open = false;                       // the previous block ends inside a sequence
    size_t i = 0;
    while (n - i >= 32) {
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
        if (!open) {
            if (n - i >= 64) {
                __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 32));
                if (_mm256_movemask_epi8(_mm256_or_si256(b, b2)) == 0) {
                    i += 64;
                    continue;
                }
            }
            if (_mm256_movemask_epi8(b) == 0) {
                i += 32;
                continue;
            }
        }
        __m256i cont = _mm256_cmpgt_epi8(m64, b);
        __m256i l2 = _mm256_and_si256(_mm256_cmpgt_epi8(b, m63), _mm256_cmpgt_epi8(m32, b));
        __m256i l3 = _mm256_and_si256(_mm256_cmpgt_epi8(b, m33), _mm256_cmpgt_epi8(m16, b));
        __m256i l4 = _mm256_and_si256(_mm256_cmpgt_epi8(b, m17), _mm256_cmpgt_epi8(m11, b));
        __m256i badl = _mm256_or_si256(
            _mm256_and_si256(_mm256_cmpgt_epi8(b, m65), _mm256_cmpgt_epi8(m62, b)),
            _mm256_and_si256(_mm256_cmpgt_epi8(b, m12), _mm256_cmpgt_epi8(zero, b)));
        __m256i a2 = _mm256_or_si256(l2, _mm256_or_si256(l3, l4)); // needs byte +1
        __m256i a3 = _mm256_or_si256(l3, l4);                      // needs byte +2
        __m256i want = _mm256_or_si256(shift_in<1>(a2, p2),
                                       _mm256_or_si256(shift_in<2>(a3, p3), shift_in<3>(l4, p4)));
        __m256i err = _mm256_or_si256(_mm256_xor_si256(want, cont), badl);
        if (!_mm256_testz_si256(err, err)) return utf8_walk(s, 0, n);
        p2 = a2;
        p3 = a3;
        p4 = l4;
        unsigned c2 = static_cast<unsigned>(_mm256_movemask_epi8(a2));
        unsigned c3 = static_cast<unsigned>(_mm256_movemask_epi8(a3));
        unsigned c4 = static_cast<unsigned>(_mm256_movemask_epi8(l4));
        open = ((c2 >> 31) | (c3 >> 30) | (c4 >> 29)) != 0;
        i += 32;
    }
    return utf8_walk(s, resume_at(s, i), n);
}
#endif

using check_fn = const char *(*)(const unsigned char *, size_t);

simd_path choose() {
#ifdef OVPOD_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return simd_path::avx2;
    if (__builtin_cpu_supports("sse2")) return simd_path::sse2;
#endif
    return simd_path::portable;
}

check_fn fn_of(simd_path p) {
    switch (p) {
#ifdef OVPOD_X86
    case simd_path::avx2:
        return utf8_avx2;
    case simd_path::sse2:
        return utf8_sse2;
#endif
    case simd_path::portable:
        return utf8_portable;
    default:
        return nullptr;
    }
}

} // namespace

bool ovpod_simd_has(simd_path p) {
    switch (p) {
    case simd_path::walk:
    case simd_path::portable:
        return true;
    case simd_path::sse2:
    case simd_path::avx2:
        return fn_of(p) && (p == simd_path::sse2 ? ovpod_simd_best() != simd_path::portable
                                                 : ovpod_simd_best() == simd_path::avx2);
    }
    return false;
}

simd_path ovpod_simd_best() {
    static const simd_path best = choose(); // once, thread-safe
    return best;
}

const char *ovpod_utf8_check(const unsigned char *s, size_t n) {
    static const check_fn fn = fn_of(ovpod_simd_best());
    return fn(s, n);
}

const char *ovpod_utf8_check_on(simd_path p, const unsigned char *s, size_t n) {
    check_fn f = ovpod_simd_has(p) ? fn_of(p) : nullptr;
    return f ? f(s, n) : utf8_walk(s, 0, n);
}
