// Decoding of the references the feed reader admits: the five named ones
// (name case ignored) and numeric ones, decimal or hexadecimal, from 1 to
// U+10FFFF (surrogates are written as they come). Shared by the reader, which
// validates text and values with it, and the mapping, which decodes the
// values it keeps straight into its own blocks.
#ifndef OVPOD_XML_REFS_H
#define OVPOD_XML_REFS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ovpod_html_entities.h"

namespace xrefs {

// The longest reference name between '&' and ';', and the most bytes a
// reference can take with both.
constexpr size_t kRefMax = 15;
constexpr size_t kRefSpan = kRefMax + 2;

// The bytes of a short literal as a little-endian word.
template <size_t N> constexpr uint64_t word_of(const char (&t)[N]) {
    static_assert(N <= 9);
    uint64_t v = 0;
    for (size_t k = 0; k + 1 < N; k++)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(t[k])) << (8 * k);
    return v;
}

// The recogniser of the five usual references in lower case, from the
// first 8 bytes at their '&' (a little-endian word): the reference's
// length, ';' included, with its byte in *d; 0 for any other.
inline int usual_ref(uint64_t x, char *d) {
    uint64_t x4 = x & 0xFFFFFFFFu, x5 = x & 0xFFFFFFFFFFu, x6 = x & 0xFFFFFFFFFFFFu;
    int n = 0;
    if (x4 == word_of("&lt;")) {
        *d = '<';
        n = 4;
    } else if (x4 == word_of("&gt;")) {
        *d = '>';
        n = 4;
    } else if (x5 == word_of("&amp;")) {
        *d = '&';
        n = 5;
    } else if (x6 == word_of("&quot;")) {
        *d = '"';
        n = 6;
    } else if (x6 == word_of("&apos;")) {
        *d = '\'';
        n = 6;
    }
    return n;
}

// Writes the code point v (at most 0x10FFFF) as UTF-8 into o (room for 4).
// Returns the bytes written.
inline int put_utf8(uint32_t v, char *out) {
    unsigned char *o = reinterpret_cast<unsigned char *>(out);
    if (v < 0x80) {
        o[0] = static_cast<unsigned char>(v);
        return 1;
    }
    if (v < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        return 2;
    }
    if (v < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        return 3;
    }
    o[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
    return 4;
}

inline unsigned char low(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return static_cast<unsigned char>(u >= 'A' && u <= 'Z' ? u + 32 : u);
}

// Whole-name comparison ignoring ASCII case; lit is lower case.
template <size_t N> inline bool named(const char *a, size_t an, const char (&lit)[N]) {
    if (an != N - 1) return false;
    for (size_t i = 0; i < an; i++)
        if (low(a[i]) != static_cast<unsigned char>(lit[i])) return false;
    return true;
}

inline int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    unsigned char l = low(c);
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

// Decodes the name of one reference (without '&' and ';') into out (at least
// 4 bytes, never more than the reference takes with '&' and ';'). Returns the
// number of bytes written, or -1.
inline int decode_ref(const char *nm, size_t n, char *out) {
    if (n == 0 || n > 12) return -1;
    if (nm[0] != '#') {
        char c = 0;
        if (named(nm, n, "amp"))
            c = '&';
        else if (named(nm, n, "lt"))
            c = '<';
        else if (named(nm, n, "gt"))
            c = '>';
        else if (named(nm, n, "quot"))
            c = '"';
        else if (named(nm, n, "apos"))
            c = '\'';
        else
            return -1;
        out[0] = c;
        return 1;
    }
    uint64_t v = 0;
    size_t i = 1;
    if (i < n && (nm[i] == 'x' || nm[i] == 'X')) {
        i++;
        if (i == n) return -1;
        for (; i < n; i++) {
            int h = hexval(nm[i]);
            if (h < 0) return -1;
            v = v * 16 + static_cast<unsigned>(h); // at most 10 digits: no overflow
        }
    } else {
        if (i == n) return -1;
        for (; i < n; i++) {
            if (nm[i] < '0' || nm[i] > '9') return -1;
            v = v * 10 + static_cast<unsigned>(nm[i] - '0');
        }
    }
    if (v == 0 || v > 0x10FFFF) return -1;
    return put_utf8(v, out);
}

// A reference in a text that only details read (show notes, summaries, the
// feed's facts): such a text never fails the parse. The '&' at a, within a
// run ending at e, is decoded when it is one of the reader's own references
// or, by its name of at most kRefMax bytes, an HTML named one; otherwise the '&'
// is taken as itself and what follows it as ordinary text, so the reference
// stays as written. Writes at most 4 bytes to out, never more than the
// reference takes; returns their number and the input used in *used.
inline int decode_lenient(const char *a, const char *e, char *out, size_t *used) {
    const char *lim = static_cast<size_t>(e - a) > kRefMax + 1 ? a + kRefSpan : e;
    const char *semi = a + 1;
    while (semi < lim && *semi != ';')
        semi++;
    if (semi < lim) {
        const char *nm = a + 1;
        size_t n = static_cast<size_t>(semi - nm);
        int k = decode_ref(nm, n, out);
        if (k < 0 && n > 0 && nm[0] != '#') {
            bool legacy;
            uint32_t v = ovpod_html_entity(nm, n, &legacy);
            if (v) k = put_utf8(v, out); // every name is longer than its UTF-8
        }
        if (k >= 0) {
            *used = n + 2;
            return k;
        }
    }
    out[0] = '&';
    *used = 1;
    return 1;
}

// Writes the already validated value [v, v+n) decoded into out (room for n
// + 1 bytes: decoding never grows a value), NUL-terminated. Returns its
// length.
inline size_t decode_value(const char *v, size_t n, char *out) {
    const char *e = v + n;
    char *o = out;
    while (v < e) {
        const char *a = static_cast<const char *>(memchr(v, '&', static_cast<size_t>(e - v)));
        const char *stop = a ? a : e;
        memcpy(o, v, static_cast<size_t>(stop - v));
        o += stop - v;
        if (!a) break;
        // After validation the first ';' is within kRefSpan bytes.
        const char *lim = static_cast<size_t>(e - a) > kRefSpan ? a + kRefSpan : e, *semi = a + 1;
        while (semi < lim && *semi != ';')
            semi++;
        if (semi == lim)
            semi = static_cast<const char *>(memchr(lim, ';', static_cast<size_t>(e - lim)));
        int k = semi ? decode_ref(a + 1, static_cast<size_t>(semi - a - 1), o) : -1;
        if (k < 0) { // cannot happen after validation; keep the rest as written
            memcpy(o, a, static_cast<size_t>(e - a));
            o += e - a;
            break;
        }
        o += k;
        v = semi + 1;
    }
    *o = 0;
    return static_cast<size_t>(o - out);
}

} // namespace xrefs

#endif
