// JSON string contents: escaping, and the repair of ill-formed UTF-8.
//
// Policy on invalid input: every ill-formed UTF-8 sequence is written as
// U+FFFD, one for each maximal subpart, with the strict ranges (no overlongs,
// no surrogates, nothing above U+10FFFF). The feed parser's own check is
// more lenient, so texts from it can hold such forms; here they end.
//
// The plain byte walk is the reference; the block paths (8-byte words,
// SSE2's 16 bytes, AVX2's 32 and 64) write exactly its bytes. AVX2 code is compiled
// per function (target attribute) and taken only where the processor has it.
#include <algorithm>

#include "ovpod_json.h"
#include "ovpod_simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OVPOD_X86 1
#endif

namespace {

// Bytes of the well-formed sequence at s (1 to 4), or 0 when ill-formed; in
// that case *bad tells how many bytes form its maximal subpart (at least 1).
static inline size_t utf8_seq(const unsigned char *s, size_t left, size_t *bad) {
    unsigned c = s[0];
    if (c < 0x80) return 1;
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t k = 1; k < need; k++) {
        if (k >= left) {
            *bad = k;
            return 0;
        }
        unsigned d = s[k];
        if (d < lo || d > hi) {
            *bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need;
}

} // namespace

size_t utf8_valid_prefix(const char *s, size_t len) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        // Eight ASCII bytes at a time.
        while (i + 8 <= len) {
            uint64_t w;
            memcpy(&w, u + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= len) break;
        if (u[i] < 0x80) {
            i++;
            continue;
        }
        size_t bad;
        size_t k = utf8_seq(u + i, len - i, &bad);
        if (!k) return i;
        i += k;
    }
    return len;
}

// ---------------------------------------------------------------------------
// The byte walk: what every block path is held to.

namespace {

// Where the walk's bytes go: checked appends to a buffer, or only a count.
struct append_sink {
    gbuf *b;
    void put(const char *s, size_t n) { gb_put(b, s, n); }
};
struct count_sink {
    size_t n = 0;
    void put(const char *, size_t k) { n += k; }
};

// True when none of the eight bytes needs a look: no byte at or above 0x80,
// below 0x20, '"' or '\\'. Exact once the high bits are known to be clear.
inline bool plain8(const unsigned char *p) {
    constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    uint64_t w;
    memcpy(&w, p, 8);
    uint64_t q = w ^ (ones * '"'), bs = w ^ (ones * '\\');
    uint64_t hit = w | (w - ones * 0x20) | ((q - ones) & ~q) | ((bs - ones) & ~bs);
    return (hit & high) == 0;
}

// The first byte at or after i that is not plain ASCII (see plain8), or len.
inline size_t skip_plain(const unsigned char *u, size_t i, size_t len) {
#ifdef __SSE2__
    // As signed bytes, everything from 0x80 up is below 0x20 too.
    const __m128i sp = _mm_set1_epi8(0x20), q = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\');
    while (i + 16 <= len) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + i));
        __m128i hit = _mm_or_si128(_mm_cmplt_epi8(b, sp),
                                   _mm_or_si128(_mm_cmpeq_epi8(b, q), _mm_cmpeq_epi8(b, bs)));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (m) return i + static_cast<size_t>(__builtin_ctz(m));
        i += 16;
    }
#endif
    while (i + 8 <= len && plain8(u + i))
        i += 8;
    while (i < len) {
        unsigned c = u[i];
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        i++;
    }
    return i;
}

template <class Sink> void put_escaped(Sink &out, const char *s, size_t len) {
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t run = 0, i = 0; // the plain bytes s[run, i) are not written yet
    while (i < len) {
        i = skip_plain(u, i, len);
        if (i >= len) break;
        unsigned c = u[i];
        if (c >= 0x80) {
            size_t bad = 1;
            size_t k = utf8_seq(u + i, len - i, &bad);
            if (k) {
                i += k;
                continue;
            }
            out.put(s + run, i - run);
            out.put("\xEF\xBF\xBD", 3);
            i += bad;
            run = i;
            continue;
        }
        out.put(s + run, i - run);
        char e[6] = {'\\', 0, 0, 0, 0, 0};
        size_t en = 2;
        switch (c) {
        case '"':
            e[1] = '"';
            break;
        case '\\':
            e[1] = '\\';
            break;
        case '\b':
            e[1] = 'b';
            break;
        case '\f':
            e[1] = 'f';
            break;
        case '\n':
            e[1] = 'n';
            break;
        case '\r':
            e[1] = 'r';
            break;
        case '\t':
            e[1] = 't';
            break;
        default:
            e[1] = 'u';
            e[2] = '0';
            e[3] = '0';
            e[4] = hex[c >> 4];
            e[5] = hex[c & 15];
            en = 6;
        }
        out.put(e, en);
        i++;
        run = i;
    }
    out.put(s + run, len - run);
}

void put_escaped_checked(gbuf *b, const char *s, size_t len) {
    append_sink k{b};
    put_escaped(k, s, len);
}

// ---------------------------------------------------------------------------
// Words and SSE2 blocks.

// What each byte becomes, in rows of eight bytes so that one move stores it;
// the last byte of a row is the length: 2 or 6 for the bytes below 0x20, '"'
// and '\\', 1 for the rest, which stand for themselves.
struct escape_table {
    char e[256][8];
    constexpr escape_table() : e() {
        const char *hex = "0123456789ABCDEF";
        for (int c = 0; c < 256; c++) {
            e[c][0] = static_cast<char>(c);
            e[c][7] = 1;
        }
        for (int c = 0; c < 0x20; c++) {
            const char t[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            for (int k = 0; k < 6; k++)
                e[c][k] = t[k];
            e[c][7] = 6;
        }
        const char shorts[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                  {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
        for (const auto &sh : shorts) {
            int c = static_cast<unsigned char>(sh[0]);
            e[c][0] = '\\';
            e[c][1] = sh[1];
            e[c][7] = 2;
        }
    }
    static unsigned len(const char *row) { return static_cast<unsigned char>(row[7]); }
};
constexpr escape_table kEscape;

// Input bytes escaped per reservation: the block reserved is six times this,
// the most a byte can become, so the loop below writes without checks.
constexpr size_t kEscapeChunk = 4096;
constexpr size_t kEscapeSlack = 128; // a block may run past the chunk's end

#ifdef __SSE2__
// How many of the 16 bytes at v, read from a character boundary, are whole
// well-formed UTF-8 sequences, exactly as utf8_seq has them: the leads mark
// where continuation bytes must be and these must be the ones there, and the
// second bytes after E0, ED, F0 and F4 keep to their narrower ranges. A
// sequence running past the block ends the count at its lead; any fault
// ends it at the first non-ASCII byte (hi: the high bits of v), leaving the
// block to the byte walk from there. As signed bytes: continuations 80-BF
// are -128..-65, C2-DF -62..-33, E0-EF -32..-17, F0-F4 -16..-12.
inline unsigned block_utf8_whole(__m128i v, unsigned hi) {
    const __m128i zero = _mm_setzero_si128();
    __m128i cont = _mm_cmplt_epi8(v, _mm_set1_epi8(-64));
    __m128i l2 =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32)));
    __m128i l3 =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-33)), _mm_cmplt_epi8(v, _mm_set1_epi8(-16)));
    __m128i l4 =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-17)), _mm_cmplt_epi8(v, _mm_set1_epi8(-11)));
    __m128i badl = _mm_or_si128(
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-65)), _mm_cmplt_epi8(v, _mm_set1_epi8(-62))),
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-12)), _mm_cmplt_epi8(v, zero)));
    __m128i a2 = _mm_or_si128(l2, _mm_or_si128(l3, l4)); // needs byte +1
    __m128i a3 = _mm_or_si128(l3, l4);                   // needs byte +2
    __m128i want = _mm_or_si128(_mm_slli_si128(a2, 1),
                                _mm_or_si128(_mm_slli_si128(a3, 2), _mm_slli_si128(l4, 3)));
    // Second bytes: E0 A0-BF, ED 80-9F, F0 90-BF, F4 80-8F.
    __m128i narrow = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(_mm_slli_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(-32)), 1),
                                   _mm_cmplt_epi8(v, _mm_set1_epi8(-96))),
                     _mm_and_si128(_mm_slli_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(-19)), 1),
                                   _mm_cmpgt_epi8(v, _mm_set1_epi8(-97)))),
        _mm_or_si128(_mm_and_si128(_mm_slli_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(-16)), 1),
                                   _mm_cmplt_epi8(v, _mm_set1_epi8(-112))),
                     _mm_and_si128(_mm_slli_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(-12)), 1),
                                   _mm_cmpgt_epi8(v, _mm_set1_epi8(-113)))));
    __m128i err = _mm_or_si128(_mm_or_si128(_mm_xor_si128(want, cont), badl), narrow);
    if (_mm_movemask_epi8(err)) return static_cast<unsigned>(__builtin_ctz(hi));
    // Leads whose sequence would end past the block.
    unsigned open = (static_cast<unsigned>(_mm_movemask_epi8(a2)) & 0x8000u) |
                    (static_cast<unsigned>(_mm_movemask_epi8(a3)) & 0xC000u) |
                    (static_cast<unsigned>(_mm_movemask_epi8(l4)) & 0xE000u);
    return open ? static_cast<unsigned>(__builtin_ctz(open)) : 16;
}
#endif

// put_escaped into a buffer, scanning and copying in one pass: each 16-byte
// block (Wide; else each 8-byte word) is stored before it is looked at, so
// plain text costs one load and one store per block; only the bytes that
// need a look go the long way. Without Check, s must be well-formed UTF-8
// (strict ranges), whose non-ASCII bytes are copied as they stand.
template <bool Wide, bool Check = true>
void put_escaped_chunked(gbuf *b, const char *s, size_t len) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    const size_t n0 = b->n;
    size_t i = 0;
    while (i < len) {
        size_t lim = len - i < kEscapeChunk ? len : i + kEscapeChunk;
        size_t room = 6 * (lim - i) + kEscapeSlack;
        if (b->bad) return;
        if (b->cap - b->n <= room) {
            // A block sized beforehand for the answer is not grown for the
            // worst case here: the rest goes through the checked appends
            // (all of it without Check, where i may be inside a sequence).
            if (!Check) {
                b->n = n0;
                i = 0;
            }
            put_escaped_checked(b, s + i, len - i);
            return;
        }
        char *o = b->p + b->n;
        while (i < lim) {
#ifdef __SSE2__
            if constexpr (Wide) {
                // As signed bytes, everything from 0x80 up is below 0x20 too.
                const __m128i sp = _mm_set1_epi8(0x20), q = _mm_set1_epi8('"');
                const __m128i bs = _mm_set1_epi8('\\');
                unsigned m = 0;
                while (i + 16 <= len) {
                    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + i));
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
                    __m128i hit =
                        _mm_or_si128(_mm_cmplt_epi8(v, sp),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, bs)));
                    m = static_cast<unsigned>(_mm_movemask_epi8(hit));
                    unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(v));
                    if (!Check) {
                        m &= ~hi;
                    } else if (hi) {
                        // Whole well-formed sequences need no look: the block
                        // stops at a byte to escape, or where they end.
                        unsigned whole = block_utf8_whole(v, hi);
                        m = (m & ~hi & ((1u << whole) - 1)) | ((1u << whole) & 0xFFFFu);
                    }
                    if (m && !(m & hi) && i + 32 <= len) {
                        // Only bytes to escape: each is written in place and the
                        // rest of the block stored again after it.
                        size_t grow = 0;
                        do {
                            unsigned k = static_cast<unsigned>(__builtin_ctz(m));
                            m &= m - 1;
                            unsigned c = u[i + k];
                            char *d = o + k + grow;
                            memcpy(d, kEscape.e[c], 6);
                            unsigned n = escape_table::len(kEscape.e[c]);
                            grow += n - 1u;
                            _mm_storeu_si128(
                                reinterpret_cast<__m128i *>(d + n),
                                _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + i + k + 1)));
                        } while (m);
                        i += 16;
                        o += 16 + grow;
                        if (i >= lim) break;
                        continue;
                    }
                    if (m) break;
                    i += 16;
                    o += 16;
                    if (i >= lim) break;
                }
                if (m) {
                    size_t k = static_cast<size_t>(__builtin_ctz(m));
                    i += k;
                    o += k;
                } else if (i >= lim) {
                    break;
                }
            }
#endif
            while (i + 8 <= lim && plain8(u + i)) {
                memcpy(o, u + i, 8);
                o += 8;
                i += 8;
            }
            // Plain bytes one by one where no full block or word is left.
            while (i < lim) {
                unsigned c = u[i];
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
                *o++ = static_cast<char>(c);
                i++;
            }
            if (i >= lim) break;
            unsigned c = u[i];
            if (c < 0x80) {
                memcpy(o, kEscape.e[c], 6);
                o += escape_table::len(kEscape.e[c]);
                i++;
                continue;
            }
            if constexpr (!Check) {
                do {
                    *o++ = static_cast<char>(u[i++]);
                } while (i < lim && u[i] >= 0x80);
                continue;
            }
            // Non-ASCII text tends to come in runs: stay here while it lasts.
            do {
                size_t bad = 1;
                size_t k = utf8_seq(u + i, len - i, &bad);
                if (k) {
                    memcpy(o, u + i, k);
                    o += k;
                    i += k;
                } else {
                    memcpy(o, "\xEF\xBF\xBD", 3);
                    o += 3;
                    i += bad;
                }
            } while (i < lim && u[i] >= 0x80);
        }
        b->n = static_cast<size_t>(o - b->p);
        b->p[b->n] = 0;
    }
}

#ifdef __SSE2__
// Whether a text of whole sequences holds a form outside the strict ranges
// (E0 80-9F, ED A0-BF, F0 80-8F), or any byte from F4 up, as on AVX2 below.
bool lax_pair(unsigned b, unsigned c) {
    return (b == 0xE0 && c < 0xA0) || (b == 0xED && c >= 0xA0) || (b == 0xF0 && c < 0x90);
}

bool strict_forms(const unsigned char *u, size_t len) {
    if (!len) return false;
    if (u[0] >= 0xF4) return true;
    size_t i = 1; // the bytes c from here on are looked at with the one before
    // As on AVX2 (strict_faults).
    __m128i lax = _mm_setzero_si128(), top = lax;
    for (; i + 16 <= len; i += 16) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + i - 1));
        __m128i x = _mm_xor_si128(
            _mm_and_si128(b, _mm_or_si128(c, _mm_set1_epi8(static_cast<char>(0xEF)))),
            _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(-97)), _mm_set1_epi8(0x0D)));
        lax = _mm_or_si128(lax, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE0))));
        top = _mm_max_epu8(top, c);
    }
    // Bit 7 of top - 0x74 is set from F4 up.
    if (_mm_movemask_epi8(_mm_or_si128(lax, _mm_subs_epu8(top, _mm_set1_epi8(0x74))))) return true;
    for (; i < len; i++) {
        unsigned c = u[i];
        if (c < 0x80) continue;
        if (c >= 0xF4 || lax_pair(u[i - 1], c)) return true;
    }
    return false;
}

// The SSE2 blocks for a text of whole sequences: without the check where it
// is well-formed in the strict ranges, which a look at its pairs tells first
// (the portable words gain nothing from that look, and keep their check).
void put_escaped_sse2_whole(gbuf *b, const char *s, size_t len) {
    if (strict_forms(reinterpret_cast<const unsigned char *>(s), len))
        put_escaped_chunked<true, true>(b, s, len);
    else
        put_escaped_chunked<true, false>(b, s, len);
}
#endif

#ifdef OVPOD_X86
// ---------------------------------------------------------------------------
// AVX2: 32-byte blocks, two a step where the text is long enough, with as
// few branches as the data allows, since plain blocks, blocks with a '"' or
// a line break and blocks with non-ASCII text follow each other at random in
// show notes. A step's blocks are stored, then its first byte to escape
// written in place and the rest of the step stored again behind it; a
// paired step without one does the same with the byte after it, which
// rewrites what is there. Only a second escape takes a loop.
// UTF-8 is checked alongside, with carries between the blocks, and not
// acted on per block: a text with a fault anywhere is written again from
// its start by the byte walk, which repairs it.

// Room past the share of six bytes per input byte that a block may write:
// its 32-byte stores reach beyond what it keeps.
constexpr size_t kBlockSlack = 256;

// Faults of the 32 bytes v, prev being the 32 before them: nonzero bytes
// where a sequence is ill-formed (strict: overlongs, surrogates, values
// above U+10FFFF and bytes that cannot occur count too). Each pair of a
// byte and the one before it is classified by three 16-entry tables (high
// and low half of the first, high half of the second), whose bits name the
// faults the pair can show; a fault is there when all three agree. The third
// and fourth bytes of longer sequences are found from the leads two and
// three back.
__attribute__((target("avx2"))) inline __m256i utf8_faults(__m256i v, __m256i prev) {
    constexpr char kShort = 1, kLong = 2, kOver3 = 4, kLarge = 8, kSurr = 16, kOver2 = 32;
    constexpr char kLarge1000 = 64, kOver4 = 64; // never both for one lead
    constexpr char kTwoConts = -128, kCarry = kShort | kLong | kTwoConts;
    const __m256i byte1_high =
        _mm256_setr_epi8(kLong, kLong, kLong, kLong, kLong, kLong, kLong, kLong, // 0_______ ASCII
                         kTwoConts, kTwoConts, kTwoConts, kTwoConts,             // 10______
                         kShort | kOver2, kShort,                                // 110_____
                         kShort | kOver3 | kSurr,                                // 1110____
                         kShort | kLarge | kLarge1000 | kOver4,                  // 1111____
                         kLong, kLong, kLong, kLong, kLong, kLong, kLong, kLong, kTwoConts,
                         kTwoConts, kTwoConts, kTwoConts, kShort | kOver2, kShort,
                         kShort | kOver3 | kSurr, kShort | kLarge | kLarge1000 | kOver4);
    const __m256i byte1_low = _mm256_setr_epi8(
        kCarry | kOver3 | kOver2 | kOver4, kCarry | kOver2, kCarry, kCarry, // ____0000-0011
        kCarry | kLarge, kCarry | kLarge | kLarge1000,                      // ____0100-0101
        kCarry | kLarge | kLarge1000, kCarry | kLarge | kLarge1000,         // ____0110-0111
        kCarry | kLarge | kLarge1000, kCarry | kLarge | kLarge1000,         // ____1000-1001
        kCarry | kLarge | kLarge1000, kCarry | kLarge | kLarge1000,         // ____1010-1011
        kCarry | kLarge | kLarge1000, kCarry | kLarge | kLarge1000 | kSurr, // ____1100-1101
        kCarry | kLarge | kLarge1000, kCarry | kLarge | kLarge1000,         // ____1110-1111
        kCarry | kOver3 | kOver2 | kOver4, kCarry | kOver2, kCarry, kCarry, kCarry | kLarge,
        kCarry | kLarge | kLarge1000, kCarry | kLarge | kLarge1000, kCarry | kLarge | kLarge1000,
        kCarry | kLarge | kLarge1000, kCarry | kLarge | kLarge1000, kCarry | kLarge | kLarge1000,
        kCarry | kLarge | kLarge1000, kCarry | kLarge | kLarge1000,
        kCarry | kLarge | kLarge1000 | kSurr, kCarry | kLarge | kLarge1000,
        kCarry | kLarge | kLarge1000);
    const __m256i byte2_high = _mm256_setr_epi8(
        kShort, kShort, kShort, kShort, kShort, kShort, kShort, kShort, // 0_______ ASCII
        kLong | kOver2 | kTwoConts | kOver3 | kLarge1000 | kOver4,      // 1000____
        kLong | kOver2 | kTwoConts | kOver3 | kLarge,                   // 1001____
        kLong | kOver2 | kTwoConts | kSurr | kLarge,                    // 101_____
        kLong | kOver2 | kTwoConts | kSurr | kLarge, kShort, kShort, kShort, kShort, // 11______
        kShort, kShort, kShort, kShort, kShort, kShort, kShort, kShort,
        kLong | kOver2 | kTwoConts | kOver3 | kLarge1000 | kOver4,
        kLong | kOver2 | kTwoConts | kOver3 | kLarge, kLong | kOver2 | kTwoConts | kSurr | kLarge,
        kLong | kOver2 | kTwoConts | kSurr | kLarge, kShort, kShort, kShort, kShort);
    const __m256i nib = _mm256_set1_epi8(0x0F);
    __m256i p = _mm256_permute2x128_si256(prev, v, 0x21);
    __m256i prev1 = _mm256_alignr_epi8(v, p, 15);
    __m256i prev2 = _mm256_alignr_epi8(v, p, 14);
    __m256i prev3 = _mm256_alignr_epi8(v, p, 13);
    __m256i b1h =
        _mm256_shuffle_epi8(byte1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nib));
    __m256i b1l = _mm256_shuffle_epi8(byte1_low, _mm256_and_si256(prev1, nib));
    __m256i b2h = _mm256_shuffle_epi8(byte2_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib));
    __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    // From 0x80 up only where the byte two back is E0 or above, or the one
    // three back F0 or above: there a continuation must be.
    __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(-128));
    return _mm256_xor_si256(must, special);
}

// The same for a text known to be made of whole sequences (lead bytes C2-F4,
// each followed by its continuation bytes), where only the strict ranges are
// left to check: E0 80-9F, ED A0-BF and F0 80-8F are found exactly, as the
// pairs of a byte b and the next one c where (b & (c | 0xEF)) ^ (0x0D where
// c is A0 or above) is E0 (c | 0xEF keeps the bit 4 that tells F0 from E0
// only where c has it; the 0x0D turns ED into E0), and every byte from F4
// up counts, which leaves the rare F4 90-BF to the byte walk.
__attribute__((target("avx2"))) inline __m256i strict_faults(__m256i v, __m256i prev) {
    __m256i b = _mm256_alignr_epi8(v, _mm256_permute2x128_si256(prev, v, 0x21), 15);
    __m256i x = _mm256_xor_si256(
        _mm256_and_si256(b, _mm256_or_si256(v, _mm256_set1_epi8(static_cast<char>(0xEF)))),
        _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(-97)), _mm256_set1_epi8(0x0D)));
    return _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(0xE0))),
                           _mm256_subs_epu8(v, _mm256_set1_epi8(static_cast<char>(0xF3))));
}

// What a text's blocks are checked for: everything, or, for a text of whole
// sequences, only the strict ranges.
enum class u8check { all, strict };

template <u8check C>
__attribute__((target("avx2"))) inline __m256i faults_of(__m256i v, __m256i prev) {
    if constexpr (C == u8check::all)
        return utf8_faults(v, prev);
    else
        return strict_faults(v, prev);
}

// The state of a text between its blocks.
struct avx2_state {
    __m256i prev;   // the block before
    __m256i faults; // UTF-8 faults so far
};

// The bytes of the 32 at v that take an escape, and of those the ones
// written as \u00XX, as bit masks; hi: v's non-ASCII bytes, which take none.
struct escape_bits {
    uint32_t any, six;
};
__attribute__((target("avx2"), always_inline)) inline escape_bits escapes_of(__m256i v,
                                                                             uint32_t hi) {
    // As signed bytes, everything from 0x80 up is below 0x20 too.
    const __m256i sp = _mm256_set1_epi8(0x20), q = _mm256_set1_epi8('"');
    const __m256i bs = _mm256_set1_epi8('\\');
    // Bytes below 0x20 that have a two-byte escape match their own entry.
    const __m256i two =
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 8, 9, 10, -1, 12, 13, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, 8, 9, 10, -1, 12, 13, -1, -1);
    __m256i lt = _mm256_cmpgt_epi8(sp, v);
    __m256i hit =
        _mm256_or_si256(lt, _mm256_or_si256(_mm256_cmpeq_epi8(v, q), _mm256_cmpeq_epi8(v, bs)));
    __m256i six = _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(two, v), v), lt);
    return {static_cast<uint32_t>(_mm256_movemask_epi8(hit)) & ~hi,
            static_cast<uint32_t>(_mm256_movemask_epi8(six)) & ~hi};
}

// Escapes the blocks of u starting before stop, from *pos on. Each reads
// 65 bytes from where it starts, so u + stop + 64 must be readable. Returns
// the new output position. C: what is checked (here and below).
template <u8check C>
__attribute__((target("avx2,popcnt"))) char *blocks_avx2(const unsigned char *u, size_t *pos,
                                                         size_t stop, char *o, avx2_state *st) {
    __m256i prev = st->prev, faults = st->faults;
    uint32_t prev_hi = static_cast<uint32_t>(_mm256_movemask_epi8(prev));
    size_t i = *pos;
    while (i < stop) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v);
        uint32_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(v));
        // Where this block and the one before are ASCII there is no fault.
        if (hi | prev_hi) faults = _mm256_or_si256(faults, faults_of<C>(v, prev));
        prev = v;
        prev_hi = hi;
        const escape_bits e = escapes_of(v, hi);
        uint32_t m = e.any, m6 = e.six;
        // The single blocks are mostly a text's last ones, plain as a rule:
        // a branch costs less here than rewriting the byte after the block.
        if (!m) {
            i += 32;
            o += 32;
            continue;
        }
        size_t grow = static_cast<size_t>(__builtin_popcount(m) + 4 * __builtin_popcount(m6));
        unsigned k = static_cast<unsigned>(__builtin_ctz(m));
        const char *row = kEscape.e[u[i + k]];
        memcpy(o + k, row, 8);
        unsigned n = escape_table::len(row);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + k + n),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i + k + 1)));
        m &= m - 1;
        if (m) {
            size_t g = n - 1;
            do {
                k = static_cast<unsigned>(__builtin_ctz(m));
                m &= m - 1;
                row = kEscape.e[u[i + k]];
                char *d = o + k + g;
                memcpy(d, row, 8);
                n = escape_table::len(row);
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i *>(d + n),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i + k + 1)));
                g += n - 1;
            } while (m);
        }
        i += 32;
        o += 32 + grow;
    }
    st->prev = prev;
    st->faults = faults;
    *pos = i;
    return o;
}

// The same two blocks at a time, which halves the work around the first
// escape. Each step reads 129 bytes from where it starts.
template <u8check C>
__attribute__((target("avx2,popcnt"))) char *pairs_avx2(const unsigned char *u, size_t *pos,
                                                        size_t stop, char *o, avx2_state *st) {
    __m256i prev = st->prev, faults = st->faults;
    size_t i = *pos;
    while (i < stop) {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 32), v1);
        uint32_t hi0 = static_cast<uint32_t>(_mm256_movemask_epi8(v0));
        uint32_t hi1 = static_cast<uint32_t>(_mm256_movemask_epi8(v1));
        // Checked whatever the bytes: in show notes ASCII and other steps
        // alternate at random, and a branch on it costs more than the check.
        faults =
            _mm256_or_si256(faults, _mm256_or_si256(faults_of<C>(v0, prev), faults_of<C>(v1, v0)));
        prev = v1;
        const escape_bits e0 = escapes_of(v0, hi0), e1 = escapes_of(v1, hi1);
        uint64_t m = e0.any | uint64_t{e1.any} << 32;
        uint64_t m6 = e0.six | uint64_t{e1.six} << 32;
        size_t grow = static_cast<size_t>(__builtin_popcountll(m) + 4 * __builtin_popcountll(m6));
        unsigned k = m ? static_cast<unsigned>(__builtin_ctzll(m)) : 64;
        const char *row = kEscape.e[u[i + k]];
        memcpy(o + k, row, 8);
        unsigned n = escape_table::len(row);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + k + n),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i + k + 1)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + k + n + 32),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i + k + 33)));
        m &= m - 1;
        if (m) {
            size_t g = n - 1;
            do {
                k = static_cast<unsigned>(__builtin_ctzll(m));
                m &= m - 1;
                row = kEscape.e[u[i + k]];
                char *d = o + k + g;
                memcpy(d, row, 8);
                n = escape_table::len(row);
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i *>(d + n),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i + k + 1)));
                _mm256_storeu_si256(
                    reinterpret_cast<__m256i *>(d + n + 32),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i + k + 33)));
                g += n - 1;
            } while (m);
        }
        i += 64;
        o += 64 + grow;
    }
    st->prev = prev;
    st->faults = faults;
    *pos = i;
    return o;
}

// The last t bytes of a text (0 < t <= 64). Unless they are all plain, they
// are copied into a block padded with plain bytes, so that the blocks above
// may read past them; a sequence cut by the end meets the padding and
// counts as a fault.
template <u8check C>
__attribute__((target("avx2,popcnt"))) char *tail_avx2(const unsigned char *u, size_t t, char *o,
                                                       avx2_state *st) {
    // Plain bytes only (the usual address, name or type): two overlapping
    // moves straight from the text. A sequence the block before left open
    // is a fault then.
    {
        const __m256i incomplete =
            _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                             static_cast<char>(0xDF), static_cast<char>(0xBF));
        const __m256i sp = _mm256_set1_epi8(0x20), q = _mm256_set1_epi8('"');
        const __m256i bs = _mm256_set1_epi8('\\');
        __m256i x, y;
        if (t >= 32) {
            x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u));
            y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + t - 32));
        } else if (t >= 16) {
            x = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(u)));
            y = _mm256_castsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + t - 16)));
            x = _mm256_permute2x128_si256(x, x, 0x00);
            y = _mm256_permute2x128_si256(y, y, 0x00);
        } else {
            // Short texts: every lane holds one of the bytes.
            uint64_t w;
            if (t >= 8) {
                uint64_t e;
                memcpy(&w, u, 8);
                memcpy(&e, u + t - 8, 8);
                x = _mm256_set_epi64x(static_cast<long long>(e), static_cast<long long>(w),
                                      static_cast<long long>(e), static_cast<long long>(w));
            } else {
                uint32_t a4, e4;
                if (t >= 4) {
                    memcpy(&a4, u, 4);
                    memcpy(&e4, u + t - 4, 4);
                } else {
                    a4 = u[0] | uint32_t{u[t / 2]} << 8 | uint32_t{u[t - 1]} << 16 |
                         uint32_t{u[0]} << 24;
                    e4 = a4;
                }
                w = a4 | uint64_t{e4} << 32;
                x = _mm256_set1_epi64x(static_cast<long long>(w));
            }
            y = x;
        }
        __m256i hit = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpgt_epi8(sp, x), _mm256_cmpgt_epi8(sp, y)),
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, q), _mm256_cmpeq_epi8(y, q)),
                            _mm256_or_si256(_mm256_cmpeq_epi8(x, bs), _mm256_cmpeq_epi8(y, bs))));
        if (_mm256_testz_si256(hit, hit)) {
            if constexpr (C == u8check::all) // whole sequences leave none open
                st->faults = _mm256_or_si256(st->faults, _mm256_subs_epu8(st->prev, incomplete));
            if (t >= 32) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), x);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + t - 32), y);
            } else if (t >= 16) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(x));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o + t - 16),
                                 _mm256_castsi256_si128(y));
            } else if (t >= 8) {
                memcpy(o, u, 8);
                memcpy(o + t - 8, u + t - 8, 8);
            } else if (t >= 4) {
                memcpy(o, u, 4);
                memcpy(o + t - 4, u + t - 4, 4);
            } else {
                o[0] = static_cast<char>(u[0]);
                o[t / 2] = static_cast<char>(u[t / 2]);
                o[t - 1] = static_cast<char>(u[t - 1]);
            }
            return o + t;
        }
    }
    alignas(32) unsigned char pad[160];
    const __m256i a = _mm256_set1_epi8('a');
    for (int k = 0; k < 5; k++)
        _mm256_store_si256(reinterpret_cast<__m256i *>(pad + 32 * k), a);
    // Two overlapping moves of the widest size that fits.
    if (t >= 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + t - 32));
        _mm256_store_si256(reinterpret_cast<__m256i *>(pad), x);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(pad + t - 32), y);
    } else if (t >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + t - 16));
        _mm_store_si128(reinterpret_cast<__m128i *>(pad), x);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pad + t - 16), y);
    } else if (t >= 8) {
        uint64_t x, y;
        memcpy(&x, u, 8);
        memcpy(&y, u + t - 8, 8);
        memcpy(pad, &x, 8);
        memcpy(pad + t - 8, &y, 8);
    } else if (t >= 4) {
        uint32_t x, y;
        memcpy(&x, u, 4);
        memcpy(&y, u + t - 4, 4);
        memcpy(pad, &x, 4);
        memcpy(pad + t - 4, &y, 4);
    } else {
        pad[0] = u[0];
        pad[t / 2] = u[t / 2];
        pad[t - 1] = u[t - 1];
    }
    size_t j = 0;
    // One block past the end takes the padding's part in the fault check.
    o = blocks_avx2<C>(pad, &j, t + 1, o, st);
    return o - (j - t);
}

template <u8check C>
__attribute__((target("avx2,popcnt"))) void put_escaped_avx2(gbuf *b, const char *s, size_t len) {
    if (b->bad || !len) return;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    const size_t n0 = b->n;
    avx2_state st = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    size_t i = 0;
    bool walk = false;
    while (i < len) {
        // Input bytes the room holds in the worst case. A block sized
        // beforehand for the answer is not grown for it: the byte walk's
        // checked appends take over when it runs short.
        size_t avail = b->cap > b->n ? b->cap - b->n : 0;
        size_t fit = avail > kBlockSlack ? (avail - kBlockSlack) / 6 : 0;
        size_t left = len - i;
        char *o = b->p + b->n;
        if (left <= 64) {
            if (fit < left) {
                walk = true;
                break;
            }
            o = tail_avx2<C>(u + i, left, o, &st);
            i = len;
        } else {
            if (fit < 32) {
                walk = true;
                break;
            }
            // A step that starts before stop keeps to the room: its share
            // of six bytes an input byte, and kBlockSlack past it.
            if (fit >= 64 && left > 128) {
                size_t stop = std::min(i + std::min(fit - 63, kEscapeChunk), len - 128);
                o = pairs_avx2<C>(u, &i, stop, o, &st);
            } else {
                // The last blocks before the end, or little room.
                size_t stop = std::min(i + (fit - 31), len - 64);
                o = blocks_avx2<C>(u, &i, stop, o, &st);
            }
        }
        b->n = static_cast<size_t>(o - b->p);
    }
    if (walk || !_mm256_testz_si256(st.faults, st.faults)) {
        b->n = n0;
        put_escaped_checked(b, s, len);
        return;
    }
    b->p[b->n] = 0;
}
// The size alone, for a writer that measures first: each block adds what
// its escapes add, and a fault anywhere leaves the count to the walk.
__attribute__((target("avx2,popcnt"))) size_t escaped_size_avx2(const char *s, size_t len) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    __m256i prev = _mm256_setzero_si256(), faults = prev;
    uint32_t prev_hi = 0;
    size_t extra = 0, i = 0;
    alignas(32) unsigned char pad[32];
    // The last block: the bytes left (fewer than 32) and plain bytes after
    // them, so that a sequence cut by the end is a fault.
    bool last = false;
    while (!last) {
        __m256i v;
        if (len - i >= 32) {
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + i));
        } else {
            memset(pad, 'a', sizeof pad);
            if (len > i) memcpy(pad, u + i, len - i);
            v = _mm256_load_si256(reinterpret_cast<const __m256i *>(pad));
            last = true;
        }
        uint32_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(v));
        if (hi | prev_hi) faults = _mm256_or_si256(faults, utf8_faults(v, prev));
        prev = v;
        prev_hi = hi;
        const escape_bits e = escapes_of(v, hi);
        uint32_t m = e.any, m6 = e.six;
        extra += static_cast<size_t>(__builtin_popcount(m) + 4 * __builtin_popcount(m6));
        i += 32;
    }
    if (!_mm256_testz_si256(faults, faults)) {
        count_sink k;
        put_escaped(k, s, len);
        return k.n;
    }
    return len + extra;
}
#endif

size_t escaped_size_walk(const char *s, size_t len) {
    count_sink k;
    put_escaped(k, s, len);
    return k.n;
}

using escape_fn = void (*)(gbuf *, const char *, size_t);

// The escaper of a path; whole: the one for texts of whole sequences.
constexpr escape_fn escape_fn_of(simd_path p, bool whole = false) {
    switch (p) {
    case simd_path::avx512:
    case simd_path::avx2:
#ifdef OVPOD_X86
        return whole ? put_escaped_avx2<u8check::strict> : put_escaped_avx2<u8check::all>;
#endif
        [[fallthrough]];
    case simd_path::sse2:
#ifdef __SSE2__
        return whole ? put_escaped_sse2_whole : put_escaped_chunked<true>;
#endif
        [[fallthrough]];
    case simd_path::portable:
        return put_escaped_chunked<false>;
    case simd_path::walk:
        break;
    }
    return put_escaped_checked;
}

// Each path's escapers, looked up by the chosen path on every call.
struct escapers {
    escape_fn any[5], whole[5];
    constexpr escapers() : any(), whole() {
        for (int k = 0; k < 5; k++) {
            any[k] = escape_fn_of(static_cast<simd_path>(k));
            whole[k] = escape_fn_of(static_cast<simd_path>(k), true);
        }
    }
};
constexpr escapers kEsc;

} // namespace

void json_put_escaped(gbuf *b, const char *s, size_t len) {
    kEsc.any[static_cast<int>(ovpod_cpu_path())](b, s, len);
}

void json_put_escaped_ref(gbuf *b, const char *s, size_t len) {
    put_escaped_checked(b, s, len);
}

void json_put_escaped_on(simd_path p, gbuf *b, const char *s, size_t len) {
    escape_fn_of(ovpod_cpu_has(p) ? p : simd_path::walk)(b, s, len);
}

void json_put_escaped_whole(gbuf *b, const char *s, size_t len) {
    kEsc.whole[static_cast<int>(ovpod_cpu_path())](b, s, len);
}

void json_put_escaped_whole_on(simd_path p, gbuf *b, const char *s, size_t len) {
    escape_fn_of(ovpod_cpu_has(p) ? p : simd_path::walk, true)(b, s, len);
}

size_t json_escaped_size(const char *s, size_t len) {
#ifdef OVPOD_X86
    if (ovpod_cpu_path() >= simd_path::avx2) return escaped_size_avx2(s, len);
#endif
    return escaped_size_walk(s, len);
}

size_t json_plain_prefix(const char *s, size_t len) {
    return skip_plain(reinterpret_cast<const unsigned char *>(s), 0, len);
}
