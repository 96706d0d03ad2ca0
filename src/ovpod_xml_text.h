// Character data and references of the feed reader: a run of text is
// decoded into a buffer within a budget, on the path ovpod_cpu.h chooses.
// The plain byte walk is the reference; the SSE2 and AVX2 paths copy and look
// for '&' in blocks, the AVX-512 one decodes whole 64-byte windows of the usual
// references under masks. All give the walk's bytes, budget and message.
//
// A run is [c, e) of an input that ends at end; the byte at e, when e is
// before end, is '<' (the reader's runs end at markup), which no reference
// holds. A strict text refuses what does not decode; a lenient one (a text
// only details read) decodes a reference by its HTML name or keeps it as
// written, and only the budget fails it.
#ifndef OVPOD_XML_TEXT_H
#define OVPOD_XML_TEXT_H

#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "ovpod_cpu.h"
#include "ovpod_internal.h"
#include "ovpod_xml_refs.h"

namespace xtext {

using xrefs::kRefMax;
using xrefs::kRefSpan;
// One mask holds the '&'s of a window; its references end within kReach
// bytes of its start, and kSlack bytes of input, room and budget keep every
// block copy of a window inside all three.
constexpr size_t kWindow = 64;
constexpr size_t kReach = kWindow - 1 + kRefSpan;
constexpr size_t kSlack = kWindow + kReach;

// The message of every budget exit.
extern const char kMsgBudget[];

struct run {
    const char *c, *e; // the text
    const char *end;   // the input's end
};

// Appends CDATA content as written.
int put_cdata(gbuf *b, const char *c, const char *e, int64_t &budget, const char **msg);

// Checks the reference at the '&' a of a run ending at e. Returns its ';'
// with the decoded bytes in out (room for 4) and *olen, or NULL with the
// message in *msg.
const char *ref_at(const char *a, const char *e, char *out, int *olen, const char **msg);

// put past its first block, on the path p (one the processor has).
int put_rest(simd_path p, gbuf *b, run r, int64_t &budget, bool lenient, const char **msg);

#ifdef __SSE2__
// Bit k set where c[k] is ch, for the 64 bytes at c. Written out block by
// block: at -O2 a loop of four stays a loop, with its counter, compare and
// branch on every reference.
inline __m128i ld16(const char *c) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(c));
}
inline void st16(char *o, __m128i x) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), x);
}
inline void copy64(char *o, const char *c) {
    __m128i x0 = ld16(c), x1 = ld16(c + 16), x2 = ld16(c + 32), x3 = ld16(c + 48);
    st16(o, x0);
    st16(o + 16, x1);
    st16(o + 32, x2);
    st16(o + 48, x3);
}
inline uint64_t mask64(const char *c, __m128i ch) {
    auto m = [&](int k) {
        return static_cast<uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(ld16(c + 16 * k), ch))));
    };
    return m(0) | m(1) << 16 | m(2) << 32 | m(3) << 48;
}
#endif

// put on the path p. Most runs are short and hold no reference: one block
// of 64 bytes tells, and is copied whole (room, input and budget allow for
// it). Kept inline in the reader's walk; the rest is a call.
inline int put_with(simd_path p, gbuf *b, run r, int64_t &budget, bool lenient, const char **msg) {
#ifdef __SSE2__
    const size_t n = static_cast<size_t>(r.e - r.c);
    if (p >= simd_path::sse2 && n <= kWindow && !b->bad && b->cap - b->n > kWindow &&
        budget >= static_cast<int64_t>(kWindow) && r.end - r.c >= static_cast<ptrdiff_t>(kWindow)) {
        uint64_t w = mask64(r.c, _mm_set1_epi8('&'));
        if (n < kWindow) w &= (uint64_t{1} << n) - 1;
        if (!w) {
            copy64(b->p + b->n, r.c);
            b->n += n;
            b->p[b->n] = 0;
            budget -= static_cast<int64_t>(n);
            return 0;
        }
    }
#endif
    return put_rest(p, b, r, budget, lenient, msg);
}

// Appends the run decoded to b, counting its bytes against budget. 0, or -1
// with the message in *msg.
inline int put(gbuf *b, run r, int64_t &budget, bool lenient, const char **msg) {
    return put_with(ovpod_cpu_path(), b, r, budget, lenient, msg);
}

// put on the given path (the walk where the processor lacks it), for tests.
inline int put_on(simd_path p, gbuf *b, run r, int64_t &budget, bool lenient, const char **msg) {
    return put_with(ovpod_cpu_has(p) ? p : simd_path::walk, b, r, budget, lenient, msg);
}

} // namespace xtext

#endif
