// First stage of the feed parser: bitmasks of the bytes the scanner stops at
// inside markup, 64 bytes per step, kept for a short sliding window of the input only (no
// index of the whole body). The scanner asks for "the next byte of this
// class" and "the first byte not of this class"; the window is extended as
// those questions move forward and restarted where a question lands beyond
// it. Past the window a search for a single byte falls back to memchr, so
// long runs of text cost no mask work at all.
//
// Bit j of a block's mask tells about byte base + j of that block; bytes
// past the end of the input are in no class.
#ifndef OVPOD_STAGE1_H
#define OVPOD_STAGE1_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// The classes the scanner asks for inside markup. '<' is not among them:
// runs of text are long or end close by, and memchr beats masks on both.
enum s1_class : int {
    S1_QUOT, // '"'
    S1_AMP,  // '&'
    S1_WS,   // space, tab, LF, CR
    S1_NAME, // A-Z a-z 0-9 - . : _
    S1_CLASSES
};

// The masks of 64 bytes of input.
struct alignas(32) s1_block {
    uint64_t m[S1_CLASSES];
};

constexpr size_t kS1Blocks = 16; // window of 1 KiB of input (a power of two)

struct s1_window {
    const char *s;
    size_t len;
    size_t lo, hi; // positions covered, multiples of 64 (hi may pass len)
    s1_block b[kS1Blocks];
};

// An empty window over [s, s+len).
inline void s1_start(s1_window *w, const char *s, size_t len) {
    w->s = s;
    w->len = len;
    w->lo = w->hi = 0;
}

// Covers position i (< len): extends the window when i is just ahead of it,
// else restarts it at i's block.
void s1_reach(s1_window *w, size_t i);

// ---------------------------------------------------------------------------
// Questions of the scanner. Each answers exactly what the byte loop would.

inline const s1_block &s1_blk(const s1_window *w, size_t i) {
    return w->b[(i >> 6) & (kS1Blocks - 1)];
}

// First position >= i whose byte is not of class c, or len.
inline size_t s1_skip(s1_window *w, int c, size_t i) {
    for (;;) {
        if (i - w->lo >= w->hi - w->lo) {
            if (i >= w->len) return w->len;
            s1_reach(w, i);
        }
        uint64_t x = ~s1_blk(w, i).m[c] >> (i & 63);
        if (__builtin_expect(x != 0, 1)) // bytes past the end are in no class: j <= len
            return i + static_cast<size_t>(__builtin_ctzll(x));
        i = (i | 63) + 1;
    }
}

// First position in [i, lim) holding byte ch (of class c), or lim; lim <= len.
// The masks answer within the window and a few blocks ahead of it, memchr
// past that.
inline size_t s1_find(s1_window *w, int c, char ch, size_t i, size_t lim) {
    size_t ahead = 4;
    while (i < lim) {
        if (i - w->lo >= w->hi - w->lo) {
            if (i != w->hi || ahead == 0) {
                const void *q = memchr(w->s + i, ch, lim - i);
                return q ? static_cast<size_t>(static_cast<const char *>(q) - w->s) : lim;
            }
            ahead--;
            s1_reach(w, i);
        }
        uint64_t x = s1_blk(w, i).m[c] >> (i & 63);
        if (x) {
            size_t j = i + static_cast<size_t>(__builtin_ctzll(x));
            return j < lim ? j : lim;
        }
        i = (i | 63) + 1;
    }
    return lim;
}

// ---------------------------------------------------------------------------
// For the tests and the benchmark.

enum class s1_path { portable, sse2, avx2 };
bool ovpod_s1_has(s1_path p);
s1_path ovpod_s1_best();
// Masks of n whole blocks at s on the given path (the best one if missing).
void ovpod_s1_blocks_on(s1_path p, const unsigned char *s, size_t n, s1_block *out);
// Masks of n whole blocks at s on the best path.
void ovpod_s1_blocks(const unsigned char *s, size_t n, s1_block *out);

#endif
