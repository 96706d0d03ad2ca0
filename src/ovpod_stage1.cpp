// The masks of the first stage on each register width, and the window that
// holds them. AVX2 code is compiled per function (target attribute), so the
// library runs on any x86-64 and takes the wide path only where it exists.
#include "ovpod_stage1.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OVPOD_X86 1
#endif

namespace {

// ---------------------------------------------------------------------------
// Portable: one table lookup per byte.

struct class_table {
    unsigned char bits[256];
    constexpr class_table() : bits() {
        for (int c = 0; c < 256; c++) {
            bool name = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
            bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r';
            bits[c] = static_cast<unsigned char>((c == '"') << S1_QUOT | (c == '&') << S1_AMP |
                                                 ws << S1_WS | name << S1_NAME);
        }
    }
};

constexpr class_table kClass;

void blocks_portable(const unsigned char *s, size_t n, s1_block *out) {
    for (size_t k = 0; k < n; k++, s += 64) {
        uint64_t m[S1_CLASSES] = {};
        for (unsigned j = 0; j < 64; j++) {
            unsigned b = kClass.bits[s[j]];
            for (int c = 0; c < S1_CLASSES; c++)
                m[c] |= static_cast<uint64_t>((b >> c) & 1) << j;
        }
        for (int c = 0; c < S1_CLASSES; c++)
            out[k].m[c] = m[c];
    }
}

#ifdef OVPOD_X86
// ---------------------------------------------------------------------------
// SSE2: comparisons only (no byte shuffle before SSSE3).

__attribute__((target("sse2"))) inline unsigned eq16(__m128i x, char c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(c))));
}

__attribute__((target("sse2"))) void blocks_sse2(const unsigned char *s, size_t n, s1_block *out) {
    for (size_t k = 0; k < n; k++, s += 64) {
        uint64_t m[S1_CLASSES] = {};
        for (unsigned q = 0; q < 4; q++) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 16 * q));
            unsigned sh = 16 * q;
            m[S1_QUOT] |= static_cast<uint64_t>(eq16(x, '"')) << sh;
            m[S1_AMP] |= static_cast<uint64_t>(eq16(x, '&')) << sh;
            m[S1_WS] |=
                static_cast<uint64_t>(eq16(x, ' ') | eq16(x, '\t') | eq16(x, '\n') | eq16(x, '\r'))
                << sh;
            // Bytes from 0x80 are negative here and fall outside every range.
            __m128i lo = _mm_or_si128(x, _mm_set1_epi8(0x20));
            __m128i alpha = _mm_and_si128(_mm_cmpgt_epi8(lo, _mm_set1_epi8('a' - 1)),
                                          _mm_cmplt_epi8(lo, _mm_set1_epi8('z' + 1)));
            __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                          _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
            unsigned name = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(alpha, digit))) |
                            eq16(x, '-') | eq16(x, '.') | eq16(x, ':') | eq16(x, '_');
            m[S1_NAME] |= static_cast<uint64_t>(name) << sh;
        }
        for (int c = 0; c < S1_CLASSES; c++)
            out[k].m[c] = m[c];
    }
}

// ---------------------------------------------------------------------------
// AVX2: two registers a block; white space and name characters by nibble
// lookups.

__attribute__((target("avx2"))) inline uint64_t mask64(__m256i a, __m256i b) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32;
}

__attribute__((target("avx2"))) inline uint64_t eq64(__m256i a, __m256i b, char c) {
    __m256i v = _mm256_set1_epi8(c);
    return mask64(_mm256_cmpeq_epi8(a, v), _mm256_cmpeq_epi8(b, v));
}

// Name characters by groups of (high nibble, low nibbles): bit 0 is 2:D-E
// ("-."), bit 1 3:0-A (digits, ':'), bit 2 4,6:1-F (A-O, a-o), bit 3 5,7:0-A
// (P-Z, p-z), bit 4 5:F ('_'). Bytes from 0x80 look up zero.
constexpr char name_lo(int l) {
    return static_cast<char>((l == 0xD || l == 0xE ? 1 : 0) | (l <= 0xA ? 2 : 0) |
                             (l >= 1 ? 4 : 0) | (l <= 0xA ? 8 : 0) | (l == 0xF ? 16 : 0));
}

__attribute__((target("avx2"))) void blocks_avx2(const unsigned char *s, size_t n, s1_block *out) {
    // White space by its low nibble: ' ' 0, '\t' 9, '\n' A, '\r' D.
    const __m256i ws_tab = _mm256_setr_epi8(0x20, 0, 0, 0, 0, 0, 0, 0, 0, 9, 10, 0, 0, 13, 0, 0,
                                            0x20, 0, 0, 0, 0, 0, 0, 0, 0, 9, 10, 0, 0, 13, 0, 0);
    const __m256i hi_tab = _mm256_setr_epi8(0, 0, 1, 2, 4, 8 | 16, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 1, 2, 4, 8 | 16, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i lo_tab = _mm256_setr_epi8(
        name_lo(0), name_lo(1), name_lo(2), name_lo(3), name_lo(4), name_lo(5), name_lo(6),
        name_lo(7), name_lo(8), name_lo(9), name_lo(10), name_lo(11), name_lo(12), name_lo(13),
        name_lo(14), name_lo(15), name_lo(0), name_lo(1), name_lo(2), name_lo(3), name_lo(4),
        name_lo(5), name_lo(6), name_lo(7), name_lo(8), name_lo(9), name_lo(10), name_lo(11),
        name_lo(12), name_lo(13), name_lo(14), name_lo(15));
    const __m256i nib = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    for (size_t k = 0; k < n; k++, s += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 32));
        uint64_t *m = out[k].m;
        m[S1_QUOT] = eq64(a, b, '"');
        m[S1_AMP] = eq64(a, b, '&');
        // pshufb gives 0 for an index with its top bit set: such bytes match nothing.
        m[S1_WS] = mask64(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(ws_tab, a), a),
                          _mm256_cmpeq_epi8(_mm256_shuffle_epi8(ws_tab, b), b));
        __m256i ha = _mm256_shuffle_epi8(hi_tab, _mm256_and_si256(_mm256_srli_epi16(a, 4), nib));
        __m256i la = _mm256_shuffle_epi8(lo_tab, _mm256_and_si256(a, nib));
        __m256i hb = _mm256_shuffle_epi8(hi_tab, _mm256_and_si256(_mm256_srli_epi16(b, 4), nib));
        __m256i lb = _mm256_shuffle_epi8(lo_tab, _mm256_and_si256(b, nib));
        m[S1_NAME] = ~mask64(_mm256_cmpeq_epi8(_mm256_and_si256(ha, la), zero),
                             _mm256_cmpeq_epi8(_mm256_and_si256(hb, lb), zero));
    }
}
#endif

using blocks_fn = void (*)(const unsigned char *, size_t, s1_block *);

s1_path choose() {
#ifdef OVPOD_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return s1_path::avx2;
    if (__builtin_cpu_supports("sse2")) return s1_path::sse2;
#endif
    return s1_path::portable;
}

blocks_fn fn_of(s1_path p) {
    switch (p) {
#ifdef OVPOD_X86
    case s1_path::avx2:
        return blocks_avx2;
    case s1_path::sse2:
        return blocks_sse2;
#endif
    default:
        return blocks_portable;
    }
}

blocks_fn best_fn() {
    static const blocks_fn fn = fn_of(ovpod_s1_best()); // once, thread-safe
    return fn;
}

} // namespace

bool ovpod_s1_has(s1_path p) {
    s1_path b = ovpod_s1_best();
    switch (p) {
    case s1_path::portable:
        return true;
    case s1_path::sse2:
        return b != s1_path::portable;
    case s1_path::avx2:
        return b == s1_path::avx2;
    }
    return false;
}

s1_path ovpod_s1_best() {
    static const s1_path best = choose();
    return best;
}

void ovpod_s1_blocks_on(s1_path p, const unsigned char *s, size_t n, s1_block *out) {
    (ovpod_s1_has(p) ? fn_of(p) : best_fn())(s, n, out);
}

void ovpod_s1_blocks(const unsigned char *s, size_t n, s1_block *out) {
    best_fn()(s, n, out);
}

// Two blocks a step keep the call cost small against the work; a question
// up to four blocks ahead extends the window, one further away restarts it.
void s1_reach(s1_window *w, size_t i) {
    constexpr size_t cap = kS1Blocks * 64;
    size_t at = i & ~static_cast<size_t>(63);
    size_t from = w->hi;
    if (at < w->lo || at >= w->hi + 4 * 64) w->lo = from = at;
    size_t end = (w->len + 63) & ~static_cast<size_t>(63);
    size_t to = at + 128 < end ? at + 128 : end;
    if (to - w->lo > cap) w->lo = to - cap;
    if (from < w->lo) from = w->lo;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(w->s);
    blocks_fn fn = best_fn();
    while (from < to) {
        size_t slot = (from >> 6) & (kS1Blocks - 1);
        size_t whole = (w->len - from) / 64; // blocks wholly inside the input
        size_t run = (to - from) / 64;
        if (run > kS1Blocks - slot) run = kS1Blocks - slot; // the ring wraps
        if (whole == 0) {
            unsigned char pad[64] = {};
            memcpy(pad, s + from, w->len - from);
            fn(pad, 1, &w->b[slot]);
            run = 1;
        } else {
            if (run > whole) run = whole;
            fn(s + from, run, &w->b[slot]);
        }
        from += run * 64;
    }
    w->hi = to;
}
