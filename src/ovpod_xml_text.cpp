// Character data and references of the feed reader (ovpod_xml_text.h).
#include "ovpod_xml_text.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define OVPOD_XML_WIDE 1
#endif

namespace xtext {

const char kMsgBudget[] = "decoded text budget exceeded (SPEC D10)";

namespace {

constexpr const char *kMsgUnterminated = "unterminated entity reference";
constexpr const char *kMsgTooLong = "entity reference too long";
constexpr const char *kMsgUndeclared = "undeclared entity reference (forbidden, SPEC D10)";
constexpr const char *kMsgMemory = "out of memory";

// Runs up to this long have their room reserved before they are decoded.
constexpr size_t kRoomAhead = 4096;

inline int failed(const char **msg, const char *m) {
    *msg = m;
    return -1;
}

// ---------------------------------------------------------------------------
// The plain byte walk: the reference.

int put_walk(gbuf *b, run r, int64_t &budget, bool lenient, const char **msg) {
    const char *c = r.c, *const e = r.e;
    while (c < e) {
        const char *a = static_cast<const char *>(memchr(c, '&', static_cast<size_t>(e - c)));
        const char *stop = a ? a : e;
        if (stop > c) {
            int64_t l = stop - c;
            if (l > budget) return failed(msg, kMsgBudget);
            budget -= l;
            gb_put(b, c, static_cast<size_t>(l));
            if (b->bad) return failed(msg, kMsgMemory);
        }
        if (!a) break;
        char out[8];
        int k;
        if (lenient) {
            size_t used;
            k = xrefs::decode_lenient(a, e, out, &used);
            c = a + used;
        } else {
            const char *semi = ref_at(a, e, out, &k, msg);
            if (!semi) return -1;
            c = semi + 1;
        }
        if (k > budget) return failed(msg, kMsgBudget);
        budget -= k;
        gb_put(b, out, static_cast<size_t>(k));
        if (b->bad) return failed(msg, kMsgMemory);
    }
    return 0;
}

#ifdef __SSE2__
// ---------------------------------------------------------------------------
// Blocks of 16 and windows of 64 bytes

// A reference of a lenient text: decoded as far as it can be, else kept as
// written; only the budget can fail it.
__attribute__((noinline, cold)) int text_ref_lenient(const char *&c, const char *e, char *&o,
                                                     int64_t &budget, const char **msg) {
    size_t used;
    int k = xrefs::decode_lenient(c, e, o, &used);
    if (k > budget) return failed(msg, kMsgBudget);
    budget -= k;
    o += k;
    c += used;
    return 0;
}

// Decodes the reference at c, within a run ending at e of an input ending
// at end, into o within the budget; c and o move past it. -1 after an
// error. A lenient text takes every reference that would fail to
// text_ref_lenient.
__attribute__((always_inline)) inline int text_ref(const char *&c, const char *e, const char *end,
                                                   char *&o, int64_t &budget, bool lenient,
                                                   const char **msg) {
    // The five usual ones in lower case, known by their bytes; a match lies
    // within the run, which ends at the input's end or at a '<'.
    if (end - c >= 8) {
        uint64_t x;
        memcpy(&x, c, 8);
        char d;
        if (int n = xrefs::usual_ref(x, &d)) {
            if (budget < 1) return failed(msg, kMsgBudget);
            budget--;
            *o++ = d;
            c += n;
            return 0;
        }
    }
    // Its ';' is within kRefSpan - 1 bytes, or the name is too long.
    const char *lim = static_cast<size_t>(e - c) > kRefSpan ? c + kRefSpan : e;
    const char *semi = c + 1;
    while (semi < lim && *semi != ';')
        semi++;
    if (semi == lim) {
        if (lenient) return text_ref_lenient(c, e, o, budget, msg);
        if (lim == e || !memchr(lim, ';', static_cast<size_t>(e - lim)))
            return failed(msg, kMsgUnterminated);
        return failed(msg, kMsgTooLong);
    }
    int k = xrefs::decode_ref(c + 1, static_cast<size_t>(semi - c - 1), o); // k <= its length
    if (k < 0) {
        if (lenient) return text_ref_lenient(c, e, o, budget, msg);
        return failed(msg, kMsgUndeclared);
    }
    if (k > budget) return failed(msg, kMsgBudget);
    budget -= k;
    o += k;
    c = semi + 1;
    return 0;
}

// Counts n bytes of text against the budget; -1 when they exceed it.
inline int text_spend(int64_t n, int64_t &budget, const char **msg) {
    if (n > budget) return failed(msg, kMsgBudget);
    budget -= n;
    return 0;
}

#ifdef OVPOD_XML_WIDE
#define OVPOD_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt")))
OVPOD_WIDE inline __m512i bytes(char ch) {
    return _mm512_set1_epi8(ch);
}
// Bits of m where x holds ch.
OVPOD_WIDE inline __mmask64 eq(__mmask64 m, __m512i x, char ch) {
    return _mm512_mask_cmpeq_epi8_mask(m, x, _mm512_set1_epi8(ch));
}

// The window loop of put_room for windows whose references are all among
// the usual five in lower case: each 64-byte window is checked and decoded
// branch-free by masks, the decoded byte put at each '&' and the rest of
// the reference squeezed out by one compaction. The next window is always
// 64 bytes on, so finding it waits for nothing: a reference that passes
// the window's end leaves its last bytes to be dropped from the next one
// (they hold no '&'). The first window that holds any other reference is
// left to the caller, as are the last 64 bytes of the run; the limits are
// the caller's. Returns where it stopped; *shp is the caller's sh.
OVPOD_WIDE const char *windows_wide(const char *c, const char *e, const char *clim, uintptr_t olim,
                                    uintptr_t *shp) {
    uintptr_t sh = *shp;
    uint64_t spill = 0; // the first bytes of the window at c, to be dropped
    while (e - c >= 64 && c <= clim && reinterpret_cast<uintptr_t>(c) + sh <= olim) {
        char *o = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(c) + sh);
        const __m512i v = _mm512_loadu_si512(c);
        const __mmask64 amp = _mm512_cmpeq_epi8_mask(v, bytes('&'));
        if (!(amp | spill)) {
            _mm512_storeu_si512(o, v);
            c += 64;
            continue;
        }
        const __m512i v1 = _mm512_loadu_si512(c + 1), v2 = _mm512_loadu_si512(c + 2),
                      v3 = _mm512_loadu_si512(c + 3), v4 = _mm512_loadu_si512(c + 4),
                      v5 = _mm512_loadu_si512(c + 5);
        const __mmask64 t_semi = eq(eq(amp, v2, 't'), v3, ';');
        const __mmask64 lt = eq(t_semi, v1, 'l'), gt = eq(t_semi, v1, 'g');
        const __mmask64 a1 = eq(amp, v1, 'a');
        const __mmask64 am = eq(eq(eq(a1, v2, 'm'), v3, 'p'), v4, ';');
        const __mmask64 o_semi = eq(eq(amp, v3, 'o'), v5, ';');
        const __mmask64 qu = eq(eq(eq(o_semi, v1, 'q'), v2, 'u'), v4, 't');
        const __mmask64 ap = eq(eq(o_semi & a1, v2, 'p'), v4, 's');
        const uint64_t a = amp, four = lt | gt, six = qu | ap;
        if ((four | am | six) != a) break;
        // The bytes after each '&' to drop, in this window and past it.
        const uint64_t five_up = am | six;
        const uint64_t del = a << 1 | a << 2 | a << 3 | five_up << 4 | six << 5;
        const uint64_t keep = ~(del | spill);
        spill = a >> 63 | a >> 62 | a >> 61 | five_up >> 60 | six >> 59;
        __m512i d = _mm512_mask_mov_epi8(v, lt, bytes('<'));
        d = _mm512_mask_mov_epi8(d, gt, bytes('>'));
        d = _mm512_mask_mov_epi8(d, qu, bytes('"'));
        d = _mm512_mask_mov_epi8(d, ap, bytes('\''));
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, d));
        sh -= static_cast<uintptr_t>(64 - __builtin_popcountll(keep));
        c += 64;
    }
    // What the last reference left in the window at c is dropped here.
    const int drop = __builtin_ctzll(~spill);
    c += drop;
    *shp = sh - static_cast<uintptr_t>(drop);
    return c;
}
#endif

#ifdef OVPOD_XML_WIDE
// The 64-byte copy and '&' mask of the window loop in two AVX2 blocks, half
// the moves of SSE2's four: escaped markup copies a window per reference.
// Not always_inline: they join put_room_avx2 once room_body is inlined there.
__attribute__((target("avx2"))) inline void copy64_avx2(char *o, const char *c) {
    __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c));
    __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), x0);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 32), x1);
}
__attribute__((target("avx2"))) inline uint64_t mask64_avx2(const char *c) {
    const __m256i amp = _mm256_set1_epi8('&');
    __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c));
    __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + 32));
    uint32_t m0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x0, amp)));
    uint32_t m1 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x1, amp)));
    return m0 | uint64_t{m1} << 32;
}
#endif

// What the window loop runs on: SSE2 blocks, AVX2 ones, or the AVX-512
// windows first (then SSE2 blocks).
enum class room_ops { sse2, avx2, wide };

// put when the buffer already holds the whole run (decoding never grows
// text): no allocation can fail, so the same checks in the same order give
// the same answer, with the copy made in blocks while '&' is looked for and
// each reference decoded in place. Inlined into an entry point per ops.
template <room_ops ops>
__attribute__((always_inline)) inline int room_body(gbuf *b, run r, int64_t &budget_io,
                                                    bool lenient, const char **msg) {
    constexpr bool wide = ops == room_ops::wide;
#ifdef OVPOD_XML_WIDE
    auto mask_at = [](const char *q, __m128i ch) {
        if constexpr (ops == room_ops::avx2) return mask64_avx2(q);
        else return mask64(q, ch);
    };
    auto copy_at = [](char *o, const char *q) {
        if constexpr (ops == room_ops::avx2) copy64_avx2(o, q);
        else copy64(o, q);
    };
#else
    auto mask_at = [](const char *q, __m128i ch) { return mask64(q, ch); };
    auto copy_at = [](char *o, const char *q) { copy64(o, q); };
#endif
    const char *c = r.c, *const e = r.e;
    const __m128i amp = _mm_set1_epi8('&');
    char *o = b->p + b->n;
    const char *const room = b->p + b->cap;
    int64_t budget = budget_io;
    // Escaped markup holds a reference every few bytes. Its '&'s are taken
    // 64 bytes at a time from one mask, so finding the next one does not
    // wait for the previous one to be decoded, and the text before each is
    // copied 64 bytes whole (the output trails the input; what is read past
    // the run is ignored, what is written past it is overwritten or unused).
    // kSlack bytes of input and of room keep every copy inside both, and a
    // budget of kSlack cannot run out within a window: the budget is counted
    // once, after the last window, and the windows stop while kSlack of it
    // are left. No reference holds an '&', so the mask's next bit is always
    // ahead of c.
    const char *const end = r.end;
    constexpr ptrdiff_t slack = static_cast<ptrdiff_t>(kSlack);
    if (c < e && end - c >= slack && room - o >= slack && budget >= slack) {
        // The output of input byte q is at q + sh: one register for both
        // ends, lowered by what each reference saves.
        uintptr_t sh = reinterpret_cast<uintptr_t>(o) - reinterpret_cast<uintptr_t>(c);
        auto out = [&sh](const char *q) {
            return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(q) + sh);
        };
        const char *const o_first = o;
        const char *const clim = e - 1 < end - slack ? e - 1 : end - slack;
        const uintptr_t olim =
            reinterpret_cast<uintptr_t>(o) +
            static_cast<uintptr_t>((room - o < budget ? room - o : budget) - slack);
        do {
#ifdef OVPOD_XML_WIDE
            if constexpr (wide) {
                c = windows_wide(c, e, clim, olim, &sh);
                if (c > clim || reinterpret_cast<uintptr_t>(out(c)) > olim) break;
            }
#endif
            const char *const base = c;
            const char *const wend = e - base < 64 ? e : base + 64;
            uint64_t w = mask_at(base, amp);
            if (wend < base + 64) w &= (uint64_t{1} << (wend - base)) - 1;
            copy_at(out(c), c);
            while (w) {
                const char *a = base + static_cast<unsigned>(__builtin_ctzll(w));
                w &= w - 1;
                // The usual five, known by their first 8 bytes (all within
                // the input here). Anything else the general way.
                uint64_t x;
                memcpy(&x, a, 8);
                char d;
                if (int n = xrefs::usual_ref(x, &d)) {
                    *out(a) = d;
                    sh -= static_cast<uintptr_t>(n - 1);
                    c = a + n;
                } else {
                    char *o2 = out(a);
                    c = a;
                    int64_t ample = budget - (o2 - o_first);
                    if (text_ref(c, e, end, o2, ample, lenient, msg) < 0) return -1;
                    sh = reinterpret_cast<uintptr_t>(o2) - reinterpret_cast<uintptr_t>(c);
                }
                copy_at(out(c), c);
            }
            if (c < wend) c = wend;
        } while (c <= clim && reinterpret_cast<uintptr_t>(out(c)) <= olim);
        o = out(c);
        budget -= o - o_first;
    }
    while (c < e) {
        const char *run = c; // the text before the next reference
        unsigned m = 0;
        while (e - c >= 16) { // the output trails the input: 16 bytes of room
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + (c - run)), x);
            m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, amp)));
            if (m) break;
            c += 16;
        }
        if (m) {
            c += __builtin_ctz(m);
        } else {
            const char *a = static_cast<const char *>(memchr(c, '&', static_cast<size_t>(e - c)));
            const char *stop = a ? a : e;
            memcpy(o + (c - run), c, static_cast<size_t>(stop - c));
            c = stop;
        }
        if (text_spend(c - run, budget, msg) < 0) return -1;
        o += c - run;
        if (c == e) break;
        if (text_ref(c, e, end, o, budget, lenient, msg) < 0) return -1;
    }
    budget_io = budget;
    b->n = static_cast<size_t>(o - b->p);
    b->p[b->n] = 0;
    return 0;
}

template <bool wide> int put_room(gbuf *b, run r, int64_t &budget, bool lenient, const char **msg) {
    return room_body<wide ? room_ops::wide : room_ops::sse2>(b, r, budget, lenient, msg);
}

#ifdef OVPOD_XML_WIDE
__attribute__((target("avx2"))) int put_room_avx2(gbuf *b, run r, int64_t &budget, bool lenient,
                                                  const char **msg) {
    return room_body<room_ops::avx2>(b, r, budget, lenient, msg);
}
#endif
#endif

} // namespace

const char *ref_at(const char *a, const char *e, char *out, int *olen, const char **msg) {
    // A usable ';' is within kRefSpan - 1 bytes: looked for there by hand,
    // and beyond only to tell a long name from a missing ';'.
    const char *lim = static_cast<size_t>(e - a) > kRefSpan ? a + kRefSpan : e;
    const char *semi = a + 1;
    while (semi < lim && *semi != ';')
        semi++;
    if (semi == lim)
        semi = lim == e ? nullptr
                        : static_cast<const char *>(memchr(lim, ';', static_cast<size_t>(e - lim)));
    if (!semi) {
        *msg = kMsgUnterminated;
        return nullptr;
    }
    size_t nl = static_cast<size_t>(semi - a - 1);
    if (nl > kRefMax) {
        *msg = kMsgTooLong;
        return nullptr;
    }
    int k = xrefs::decode_ref(a + 1, nl, out);
    if (k < 0) {
        *msg = kMsgUndeclared;
        return nullptr;
    }
    *olen = k;
    return semi;
}

int put_rest(simd_path p, gbuf *b, run r, int64_t &budget, bool lenient, const char **msg) {
#ifdef __SSE2__
    if (p >= simd_path::sse2) {
        auto room = [&] {
#ifdef OVPOD_XML_WIDE
            if (p == simd_path::avx512) return put_room<true>(b, r, budget, lenient, msg);
            if (p == simd_path::avx2) return put_room_avx2(b, r, budget, lenient, msg);
#endif
            return put_room<false>(b, r, budget, lenient, msg);
        };
        const size_t n = static_cast<size_t>(r.e - r.c);
        if (!b->bad && b->cap - b->n > n) return room();
        // A short run is given its room at once: a fresh or exchanged buffer
        // then takes the block path too. Should that fail, the walk meets
        // the failure where it always did.
        if (!b->bad && n <= kRoomAhead) {
            if (gb_reserve(b, n)) return room();
            b->bad = 0;
        }
    }
#else
    (void)p;
#endif
    return put_walk(b, r, budget, lenient, msg);
}

int put_cdata(gbuf *b, const char *c, const char *e, int64_t &budget, const char **msg) {
    int64_t l = e - c;
    if (l > budget) return failed(msg, kMsgBudget);
    budget -= l;
    gb_put(b, c, static_cast<size_t>(l));
    if (b->bad) return failed(msg, kMsgMemory);
    return 0;
}

} // namespace xtext
