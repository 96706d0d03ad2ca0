// Feed parser: a single-pass, limit-enforcing reader of RSS 2.0, RSS 1.0
// (RDF) and Atom documents into the feed model.
//
// Policy on input: UTF-8 only (checked in full before anything else: bad
// lead bytes, bad continuation bytes and truncated sequences are refused;
// overlong three- and four-byte forms, encoded surrogates and NUL bytes
// pass). Every markup declaration is refused; a comment before the root is
// skipped. Only the five named references and numeric references exist. The
// first error ends the parse and is the one reported; the output is then all
// zero. A body that declares a single-byte encoding is converted to UTF-8
// first (ovpod_charset.cpp) and then read like any other.
//
// Speed: no tree and no copy of the markup. Names and attribute values stay
// spans into the input; attribute values are validated in place and decoded
// only when the mapping keeps them. Character data of elements that gather nothing is
// skipped with one memchr. The open elements live in a fixed stack of 34
// frames walked by one loop; their text buffers are kept per depth and reused,
// so no allocation happens per element.
#include <cstdio>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "ovpod_charset.h"
#include "ovpod_internal.h"
#include "ovpod_simd.h"

namespace {

// ---------------------------------------------------------------------------
// Limits

constexpr int kMaxDepth = 32;  // open elements, root included
constexpr int kFrames = 34;    // stack slots
constexpr int kMaxAttrs = 16;  // attribute pairs kept per tag
constexpr size_t kRefMax = 15; // longest reference name between '&' and ';'
constexpr int64_t kBudget = 67108864;

// ---------------------------------------------------------------------------
// Character classes

enum : unsigned char {
    C_WS = 1, // space, tab, LF, CR
    C_NS = 2, // name start: A-Z a-z - . : _
    C_NC = 4, // name char: name start and 0-9
};

struct ctab {
    unsigned char cls[256];
    unsigned char low[256]; // A-Z mapped to a-z, every other byte to itself
    constexpr ctab() : cls(), low() {
        for (int c = 0; c < 256; c++) {
            low[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            bool ns = alpha || c == '-' || c == '.' || c == ':' || c == '_';
            cls[c] =
                static_cast<unsigned char>((c == ' ' || c == '\t' || c == '\n' || c == '\r') ? C_WS
                                           : ns                     ? C_NS | C_NC
                                           : (c >= '0' && c <= '9') ? C_NC
                                                                    : 0);
        }
    }
};

constexpr ctab kT;

inline unsigned char uc(char c) {
    return static_cast<unsigned char>(c);
}
inline bool is_ws(char c) {
    return kT.cls[uc(c)] & C_WS;
}
inline bool is_name_start(char c) {
    return kT.cls[uc(c)] & C_NS;
}
inline bool is_name_char(char c) {
    return kT.cls[uc(c)] & C_NC;
}

// Whole-name comparison ignoring ASCII case; lit is lower case.
inline bool ci_lit(const char *a, size_t an, const char *lit, size_t ln) {
    if (an != ln) return false;
    for (size_t i = 0; i < an; i++)
        if (kT.low[uc(a[i])] != uc(lit[i])) return false;
    return true;
}
template <size_t N> inline bool ci_is(const char *a, size_t an, const char (&lit)[N]) {
    return ci_lit(a, an, lit, N - 1);
}

inline bool ci_eq(const char *a, size_t an, const char *b, size_t bn) {
    if (an != bn) return false;
    for (size_t i = 0; i < an; i++)
        if (a[i] != b[i] && kT.low[uc(a[i])] != kT.low[uc(b[i])]) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Element kinds the mapping tells apart, found once per open tag.

enum kind : unsigned char {
    K_OTHER,
    K_ITEM,
    K_ENTRY,
    K_ENCLOSURE,
    K_LINK,
    K_ITUNES_IMAGE,
    K_IMAGE,
    K_TITLE,
    K_GUID,
    K_ID,
    K_DURATION, // itunes:duration, duration
    K_DATE,     // pubdate, published, issued, updated
    K_DC_DATE,  // dc:date, a date element outside Atom
    K_URL,
    K_CHANNEL,
    K_MEDIA_CONTENT,
};

// Names of up to 15 bytes are packed into two little-endian words with bit 5
// set in every byte. For name characters that is exactly ASCII lower-casing
// ('_' turns into 0x7F, which no keyword holds), so a keyword test is one
// comparison of words.
struct key {
    uint64_t a, b;
    constexpr bool operator==(const key &o) const { return a == o.a && b == o.b; }
};

template <size_t N> constexpr key K(const char (&lit)[N]) {
    key k{0, 0};
    for (size_t i = 0; i + 1 < N; i++)
        (i < 8 ? k.a : k.b) |= static_cast<uint64_t>(static_cast<unsigned char>(lit[i]))
                               << (8 * (i % 8));
    return k;
}

inline key name_key(const char *n, size_t l, size_t avail) {
    uint64_t a, b;
    if (avail >= 16) {
        memcpy(&a, n, 8);
        memcpy(&b, n + 8, 8);
    } else {
        unsigned char t[16] = {};
        memcpy(t, n, l);
        memcpy(&a, t, 8);
        memcpy(&b, t + 8, 8);
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    a = __builtin_bswap64(a);
    b = __builtin_bswap64(b);
#endif
    const uint64_t lower = 0x2020202020202020ull;
    uint64_t ma = l >= 8 ? ~0ull : (1ull << (8 * l)) - 1;
    uint64_t mb = l <= 8 ? 0 : (1ull << (8 * (l - 8))) - 1; // l < 16
    return key{(a | lower) & ma, (b | lower) & mb};
}

// avail: bytes of input from n on (the name may be read in whole words).
kind classify(const char *n, size_t l, size_t avail) {
    if (l == 0 || l > 15) return K_OTHER;
    const key k = name_key(n, l, avail);
    switch (l) {
    case 2:
        if (k == K("id")) return K_ID;
        break;
    case 3:
        if (k == K("url")) return K_URL;
        break;
    case 4:
        if (k == K("item")) return K_ITEM;
        if (k == K("link")) return K_LINK;
        if (k == K("guid")) return K_GUID;
        break;
    case 5:
        if (k == K("title")) return K_TITLE;
        if (k == K("entry")) return K_ENTRY;
        if (k == K("image")) return K_IMAGE;
        break;
    case 6:
        if (k == K("issued")) return K_DATE;
        break;
    case 7:
        if (k == K("pubdate") || k == K("updated")) return K_DATE;
        if (k == K("dc:date")) return K_DC_DATE;
        if (k == K("channel")) return K_CHANNEL;
        break;
    case 8:
        if (k == K("duration")) return K_DURATION;
        break;
    case 9:
        if (k == K("enclosure")) return K_ENCLOSURE;
        if (k == K("published")) return K_DATE;
        break;
    case 12:
        if (k == K("itunes:image")) return K_ITUNES_IMAGE;
        break;
    case 13:
        if (k == K("media:content")) return K_MEDIA_CONTENT;
        break;
    case 15:
        if (k == K("itunes:duration")) return K_DURATION;
        break;
    default:
        break;
    }
    return K_OTHER;
}

// ---------------------------------------------------------------------------
// Parser state

struct frame {
    const char *name; // as written in the open tag (a span of the input)
    size_t nlen;
    gbuf text; // gathered character data; the buffer is kept for reuse
    int collect;
    int gather; // innermost gathering frame at or below this one, -1 none
    kind k;
};

// An attribute pair: name and raw value as spans of the input; amp tells that
// the value holds references (already validated) and must be decoded.
struct attr {
    const char *n;
    size_t nl;
    const char *v;
    size_t vl;
    int amp;
};

struct P {
    const char *s;
    size_t pos;
    size_t len;
    int64_t budget;
    int err;
    char errbuf[160];
    feed_t *feed;
    feed_item *it;
    int media_rank; // rank of the element the current item's address came from
    bool doomed;    // the current item is already known to be dropped
    // Past the cap, the current item's title and id wait here until the item
    // is known to be kept, so that a dropped item costs no allocation; so do
    // an Atom link's text and, in every item, the media element's address and
    // type (spans of the input, copied once the choice is final).
    gbuf ptitle, pid, plink;
    attr purl, ptype;
    int atom;
    int depth;
    frame *stk;
    int top;
    // The newest items: a min-heap of slots (oldest on top) while more than
    // the cap are read; the item being read lives in the spare slot.
    int kept;
    int spare;
    int started; // items met so far, in document order
    bool evicted;
    bool heaped;
    short heap[kFeedMaxItems];
};

constexpr size_t kFail = static_cast<size_t>(-1);

// Records the first error; later ones are dropped. Returns -1 for chaining.
int perr(P *p, const char *msg) {
    if (p->err) return -1;
    p->err = 1;
    snprintf(p->errbuf, sizeof p->errbuf, "%s", msg);
    return -1;
}

inline size_t fail(P *p, const char *msg) {
    perr(p, msg);
    return kFail;
}

// ---------------------------------------------------------------------------
// References

inline int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    unsigned char l = kT.low[uc(c)];
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

// Decodes the name of one reference (without '&' and ';') into out (at least
// 4 bytes). Returns the number of bytes written, or -1.
int decode_ref(const char *nm, size_t n, char *out) {
    if (n == 0 || n > 12) return -1;
    if (nm[0] != '#') {
        char c = 0;
        if (ci_is(nm, n, "amp"))
            c = '&';
        else if (ci_is(nm, n, "lt"))
            c = '<';
        else if (ci_is(nm, n, "gt"))
            c = '>';
        else if (ci_is(nm, n, "quot"))
            c = '"';
        else if (ci_is(nm, n, "apos"))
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
    if (v < 0x10000) { // surrogates are written as they come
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

// Checks the reference that starts at the '&' a, within a run ending at e.
// Returns the ';' and the decoded bytes in out/olen, or NULL after an error.
const char *ref_at(P *p, const char *a, const char *e, char *out, int *olen) {
    const char *semi =
        static_cast<const char *>(memchr(a + 1, ';', static_cast<size_t>(e - a - 1)));
    if (!semi) {
        perr(p, "unterminated entity reference");
        return nullptr;
    }
    size_t nl = static_cast<size_t>(semi - a - 1);
    if (nl > kRefMax) {
        perr(p, "entity reference too long");
        return nullptr;
    }
    int k = decode_ref(a + 1, nl, out);
    if (k < 0) {
        perr(p, "undeclared entity reference (forbidden, SPEC D10)");
        return nullptr;
    }
    *olen = k;
    return semi;
}

// Validates every reference of [v, e) in place. Returns 1 when there was at
// least one, 0 when none, -1 after an error.
int refs_check(P *p, const char *v, const char *e) {
    const char *a = static_cast<const char *>(memchr(v, '&', static_cast<size_t>(e - v)));
    if (!a) return 0;
    char out[8];
    int k;
    while (a) {
        const char *semi = ref_at(p, a, e, out, &k);
        if (!semi) return -1;
        a = static_cast<const char *>(memchr(semi + 1, '&', static_cast<size_t>(e - semi - 1)));
    }
    return 1;
}

// Decoded copy of an already validated value. NULL when memory is exhausted.
char *decode_dup(const char *v, size_t n) {
    char *d = static_cast<char *>(ov_malloc(n + 1)); // decoding never grows a value
    if (!d) return nullptr;
    const char *e = v + n;
    char *o = d;
    while (v < e) {
        const char *a = static_cast<const char *>(memchr(v, '&', static_cast<size_t>(e - v)));
        const char *stop = a ? a : e;
        memcpy(o, v, static_cast<size_t>(stop - v));
        o += stop - v;
        if (!a) break;
        const char *semi =
            static_cast<const char *>(memchr(a + 1, ';', static_cast<size_t>(e - a - 1)));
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
    return d;
}

// ---------------------------------------------------------------------------
// Names, attribute lists and values

// End of the run of name characters, or of white space, from i. With 16
// bytes at hand a block is classified at once, which spares the mispredicted
// exit of a byte loop on every short name and indentation.
inline size_t name_end(const char *s, size_t i, size_t len) {
#ifdef __SSE2__
    while (len - i >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        __m128i lo = _mm_or_si128(x, _mm_set1_epi8(0x20));
        __m128i alpha = _mm_and_si128(_mm_cmpgt_epi8(lo, _mm_set1_epi8('a' - 1)),
                                      _mm_cmplt_epi8(lo, _mm_set1_epi8('z' + 1)));
        __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
        __m128i punct = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')),
                                                  _mm_cmpeq_epi8(x, _mm_set1_epi8('.'))),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(':')),
                                                  _mm_cmpeq_epi8(x, _mm_set1_epi8('_'))));
        unsigned m = ~static_cast<unsigned>(
                         _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(alpha, digit), punct))) &
                     0xFFFFu;
        if (m) return i + static_cast<size_t>(__builtin_ctz(m));
        i += 16;
    }
#endif
    while (i < len && is_name_char(s[i]))
        i++;
    return i;
}

inline size_t ws_end(const char *s, size_t i, size_t len) {
    if (i < len && !is_ws(s[i])) return i;
#ifdef __SSE2__
    while (len - i >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        __m128i w = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')),
                                              _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
                                 _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')),
                                              _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
        unsigned m = ~static_cast<unsigned>(_mm_movemask_epi8(w)) & 0xFFFFu;
        if (m) return i + static_cast<size_t>(__builtin_ctz(m));
        i += 16;
    }
#endif
    while (i < len && is_ws(s[i]))
        i++;
    return i;
}

// Reads a name at i. Returns the position after it, or kFail.
inline size_t p_name(P *p, size_t i) {
    if (i >= p->len || !is_name_start(p->s[i])) return fail(p, "malformed element name");
    return name_end(p->s, i + 1, p->len);
}

// Reads one quoted value after '=' at i. Returns the position after the
// closing quote, or kFail.
size_t p_attr_val(P *p, size_t i, attr *a) {
    const char *s = p->s;
    const size_t len = p->len;
    i = ws_end(s, i, len);
    if (i >= len || (s[i] != '"' && s[i] != '\'')) return fail(p, "attribute value must be quoted");
    const char *v = s + i + 1;
    const char *q = static_cast<const char *>(memchr(v, s[i], len - i - 1));
    if (!q) return fail(p, "unterminated attribute value");
    int r = refs_check(p, v, q);
    if (r < 0) return kFail;
    a->v = v;
    a->vl = static_cast<size_t>(q - v);
    a->amp = r;
    return static_cast<size_t>(q - s) + 1;
}

// Reads an attribute list up to and including the end of the tag. Keeps the
// first 16 pairs; the rest are validated and dropped.
size_t p_attrs(P *p, size_t i, attr *at, int *na, int *selfc) {
    const char *s = p->s;
    const size_t len = p->len;
    int n = 0;
    *na = 0;
    for (;;) {
        i = ws_end(s, i, len);
        if (i >= len) return fail(p, "unexpected end of input");
        char c = s[i];
        if (c == '>') {
            *selfc = 0;
            *na = n;
            return i + 1;
        }
        if (c == '/') {
            if (i + 1 < len && s[i + 1] == '>') {
                *selfc = 1;
                *na = n;
                return i + 2;
            }
            return fail(p, "malformed attribute list");
        }
        if (!is_name_start(c)) return fail(p, "malformed attribute list");
        attr a;
        a.n = s + i;
        i = name_end(s, i + 1, len);
        a.nl = static_cast<size_t>(s + i - a.n);
        a.v = s + i;
        a.vl = 0;
        a.amp = 0;
        i = ws_end(s, i, len);
        if (i < len && s[i] == '=') {
            i = p_attr_val(p, i + 1, &a);
            if (i == kFail) return kFail;
        }
        if (n < kMaxAttrs) at[n++] = a;
    }
}

// ---------------------------------------------------------------------------
// Character data

// Appends a run of character data [from, to) to the gathering frame g,
// decoding references.
int ptext(P *p, frame *g, size_t from, size_t to) {
    const char *c = p->s + from;
    const char *e = p->s + to;
    gbuf *b = &g->text;
    while (c < e) {
        const char *a = static_cast<const char *>(memchr(c, '&', static_cast<size_t>(e - c)));
        const char *stop = a ? a : e;
        if (stop > c) {
            int64_t l = stop - c;
            if (l > p->budget) return perr(p, "decoded text budget exceeded (SPEC D10)");
            p->budget -= l;
            gb_put(b, c, static_cast<size_t>(l));
            if (b->bad) return perr(p, "out of memory");
        }
        if (!a) break;
        char out[8];
        int k;
        const char *semi = ref_at(p, a, e, out, &k);
        if (!semi) return -1;
        if (k > p->budget) return perr(p, "decoded text budget exceeded (SPEC D10)");
        p->budget -= k;
        gb_put(b, out, static_cast<size_t>(k));
        if (b->bad) return perr(p, "out of memory");
        c = semi + 1;
    }
    return 0;
}

// Appends CDATA content as written.
int ptext_cdata(P *p, frame *g, size_t from, size_t to) {
    int64_t l = static_cast<int64_t>(to - from);
    if (l > p->budget) return perr(p, "decoded text budget exceeded (SPEC D10)");
    p->budget -= l;
    gb_put(&g->text, p->s + from, static_cast<size_t>(l));
    if (g->text.bad) return perr(p, "out of memory");
    return 0;
}

// First occurrence of the three bytes a a b in [s, s+n), or NULL. Searching
// for the rare first byte keeps this linear and fast.
inline const char *find3(const char *s, size_t n, char a, char b) {
    const char *e = s + n;
    while (e - s >= 3) {
        const char *q = static_cast<const char *>(memchr(s, a, static_cast<size_t>(e - s - 2)));
        if (!q) return nullptr;
        // Only the end of a run of a can start the match; a flood of a costs
        // one pass, not one search per byte.
        const char *r = q + 1;
        while (r < e && *r == a)
            r++;
        if (r - q >= 2 && r < e && *r == b) return r - 2;
        s = r;
    }
    return nullptr;
}

// Start of the "]]>" that ends a CDATA section of content [s, s+n), or NULL.
inline const char *cdata_end(const char *s, size_t n) {
    return find3(s, n, ']', '>');
}

// Skips a processing instruction at i ("<?"). Returns the position after
// "?>", or kFail.
size_t p_pi(P *p, size_t i) {
    const char *s = p->s;
    const size_t len = p->len;
    const char *q =
        i + 2 < len ? static_cast<const char *>(memchr(s + i + 2, '?', len - i - 2)) : nullptr;
    if (!q || q == s + i + 2 || q == s + len - 1 || q[1] != '>')
        return fail(p, "malformed processing instruction");
    return static_cast<size_t>(q - s) + 2;
}

// Skips a comment at i ("<!--"). Returns the position after "-->", or kFail.
size_t p_comment(P *p, size_t i) {
    const char *q = find3(p->s + i + 4, p->len - i - 4, '-', '>');
    if (!q) return fail(p, "unterminated comment");
    return static_cast<size_t>(q - p->s) + 3;
}

// ---------------------------------------------------------------------------
// Mapping of elements to the feed model

inline bool is_text_field(kind k, int atom) {
    switch (k) {
    case K_TITLE:
    case K_GUID:
    case K_DURATION:
    case K_DATE:
    case K_URL:
        return true;
    case K_ID:
    case K_LINK:
        return atom != 0;
    case K_DC_DATE:
        return atom == 0;
    default:
        return false;
    }
}

// Copy of n bytes without leading and trailing white space; NULL when nothing
// is left or memory is exhausted.
char *trim_dup(const char *s, size_t n) {
    if (!s || !n) return nullptr;
    const char *e = s + n;
    while (s < e && is_ws(*s))
        s++;
    while (e > s && is_ws(e[-1]))
        e--;
    if (s == e) return nullptr;
    return xstrndup_u(s, static_cast<size_t>(e - s));
}

inline char *attr_dup(const attr *a) {
    return a->amp ? decode_dup(a->v, a->vl) : xstrndup_u(a->v, a->vl);
}

template <size_t N> inline bool attr_is(const attr *a, const char (&lit)[N]) {
    return ci_lit(a->n, a->nl, lit, N - 1);
}

// Reads an enclosure length like strtoll: leading white space and a sign,
// then digits; what follows is ignored. Saturates on overflow. -1 when no
// digit is found.
int64_t read_length(const char *s, size_t n) {
    size_t i = 0;
    while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= n || s[i] < '0' || s[i] > '9') return -1;
    uint64_t v = 0;
    bool big = false;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
        if (v > (UINT64_MAX - 9) / 10)
            big = true;
        else
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (neg) return -1; // every negative length is refused alike
    if (big || v > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(v);
}

bool value_is(const attr *a, const char *lit, size_t ln) {
    if (!a->amp) return ci_lit(a->v, a->vl, lit, ln);
    char *d = decode_dup(a->v, a->vl);
    bool r = d && ci_lit(d, strlen(d), lit, ln);
    free(d);
    return r;
}

// Whether a type attribute names audio/* or video/* (ASCII case ignored).
bool is_media_type(const attr *a) {
    if (!a) return false;
    char buf[6];
    size_t n = 0;
    if (!a->amp) {
        n = a->vl < 6 ? a->vl : 6;
        memcpy(buf, a->v, n);
    } else {
        char *d = decode_dup(a->v, a->vl);
        if (d) {
            n = strnlen(d, 6);
            memcpy(buf, d, n);
        }
        free(d);
    }
    return n == 6 && (ci_lit(buf, 6, "audio/", 6) || ci_lit(buf, 6, "video/", 6));
}

// ---------------------------------------------------------------------------
// The item's media element. Address, type and length all come from one
// element: the highest-ranked candidate with a non-empty address, the first
// of equal rank. Any enclosure, enclosure link or media-typed Atom link
// outranks every media:content; an audio/video type outranks none; the text
// of an Atom link counts only when no candidate gave an address.

enum : int {
    R_NONE = -1,
    R_LINK_TEXT = 0,
    R_MEDIA_CONTENT = 1, // +1 with an audio/video type
    R_CANDIDATE = 3,     // +1 with an audio/video type
    R_BEST = 4,
};

int64_t read_length_attr(const attr *a) {
    if (!a->amp) return read_length(a->v, a->vl);
    char *d = decode_dup(a->v, a->vl);
    int64_t v = d ? read_length(d, strlen(d)) : -1;
    free(d);
    return v;
}

// Makes the element the item's media element when it outranks the current
// one; len_name names its length attribute (lower case).
template <size_t N>
void offer_media(P *p, int rank, const attr *url, const attr *type, const attr *at, int na,
                 const char (&len_name)[N]) {
    if (!url || !url->vl || rank <= p->media_rank) return;
    feed_item *it = p->it;
    p->purl = *url;
    p->ptype = type ? *type : attr{};
    it->size = -1;
    for (int i = 0; i < na; i++) {
        if (!at[i].vl || !attr_is(&at[i], len_name)) continue;
        int64_t v = read_length_attr(&at[i]);
        if (v >= 1 && v <= 4611686018427387903ll) it->size = v;
    }
    p->media_rank = rank;
}

void map_enclosure(P *p, const attr *at, int na) {
    const attr *url = nullptr, *type = nullptr;
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (!a->vl) continue;
        if (!url && attr_is(a, "url"))
            url = a;
        else if (!type && attr_is(a, "type"))
            type = a;
    }
    offer_media(p, R_CANDIDATE + is_media_type(type), url, type, at, na, "length");
}

// An Atom link is a candidate with rel "enclosure", or without rel (an
// alternate page, RFC 4287) only when its type is audio/* or video/*.
void map_atom_link(P *p, const attr *at, int na) {
    bool has_rel = false, enc = false;
    const attr *href = nullptr, *type = nullptr;
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (attr_is(a, "rel")) {
            has_rel = true;
            if (value_is(a, "enclosure", 9)) enc = true;
        } else if (attr_is(a, "href")) {
            href = a;
        } else if (!type && a->vl && attr_is(a, "type")) {
            type = a;
        }
    }
    bool media = is_media_type(type);
    if (enc || (!has_rel && media))
        offer_media(p, R_CANDIDATE + media, href, type, at, na, "length");
}

// media:content (also inside media:group) counts when its type or its
// medium says audio or video.
void map_media_content(P *p, const attr *at, int na) {
    const attr *url = nullptr, *type = nullptr;
    bool av = false;
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (!a->vl) continue;
        if (!url && attr_is(a, "url"))
            url = a;
        else if (!type && attr_is(a, "type"))
            type = a;
        else if (attr_is(a, "medium"))
            av = av || value_is(a, "audio", 5) || value_is(a, "video", 5);
    }
    bool media = is_media_type(type);
    if (media || av) offer_media(p, R_MEDIA_CONTENT + media, url, type, at, na, "filesize");
}

void map_artwork(feed_t *f, const attr *at, int na) {
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (!a->vl || !attr_is(a, "href")) continue;
        free(f->image);
        f->image = attr_dup(a);
    }
}

// ---------------------------------------------------------------------------
// The newest items. Every item is read; past the cap the oldest of the kept
// ones and the new one compete for a place: undated counts older than any
// date, and of equal dates the later in the document counts older.

bool older(const feed_item *a, const feed_item *b) {
    bool ad = a->mtime != -1, bd = b->mtime != -1;
    if (ad != bd) return !ad;
    if (ad && a->mtime != b->mtime) return a->mtime < b->mtime;
    return a->seq > b->seq;
}

// Keeps the first text of a field; a copy that cannot grow is dropped.
void pend_set(gbuf *g, const char *s, size_t n) {
    if (g->n) return;
    gb_put(g, s, n);
    if (g->bad) g->n = 0;
}

char *pend_dup(const gbuf *g) {
    return g->n ? xstrndup_u(g->p, g->n) : nullptr;
}

void pend_reset(P *p) {
    gbuf *bufs[] = {&p->ptitle, &p->pid, &p->plink};
    for (gbuf *g : bufs) {
        g->n = 0;
        g->bad = 0;
    }
    p->purl = attr{};
    p->ptype = attr{};
    p->media_rank = R_NONE;
    p->doomed = false;
}

// An item read before the cap is reached is sure to be kept: it takes its
// copy at once. Later ones wait. First wins either way.
void item_text(P *p, gbuf *g, char **field, const char *s, size_t n) {
    if (p->kept < kFeedMaxItems) {
        if (!*field) *field = xstrndup_u(s, n);
    } else {
        pend_set(g, s, n);
    }
}

// The kept item takes its own copies of the waiting texts.
void item_fill(P *p, feed_item *it) {
    if (!it->title) it->title = pend_dup(&p->ptitle);
    if (!it->id) it->id = pend_dup(&p->pid);
    if (p->media_rank > R_LINK_TEXT) {
        it->url = attr_dup(&p->purl);
        it->enclosure_type = it->url && p->ptype.vl ? attr_dup(&p->ptype) : nullptr;
        if (!it->url) it->size = -1; // the element is dropped whole
    } else if (p->media_rank == R_LINK_TEXT) {
        it->url = pend_dup(&p->plink);
    }
}

void item_clear(feed_item *it) {
    free(it->title);
    free(it->id);
    free(it->url);
    free(it->enclosure_type);
    memset(it, 0, sizeof *it);
}

void heap_down(P *p, int i) {
    const feed_item *items = p->feed->items;
    short *h = p->heap;
    const int n = p->kept;
    for (;;) {
        int l = 2 * i + 1, m = i;
        if (l < n && older(&items[h[l]], &items[h[m]])) m = l;
        if (l + 1 < n && older(&items[h[l + 1]], &items[h[m]])) m = l + 1;
        if (m == i) return;
        short t = h[i];
        h[i] = h[m];
        h[m] = t;
        i = m;
    }
}

// The current item is complete: keep it, or drop it or the oldest kept one.
void item_end(P *p) {
    feed_item *items = p->feed->items;
    feed_item *it = p->it;
    p->it = nullptr;
    short slot = static_cast<short>(it - items);
    if (p->kept < kFeedMaxItems) {
        item_fill(p, it);
        p->heap[p->kept++] = slot;
        p->spare = p->kept; // slots fill in order until the first drop
        return;
    }
    p->evicted = true;
    short top = p->heap[0];
    if (older(it, &items[top])) {
        item_clear(it);
        return;
    }
    item_fill(p, it);
    item_clear(&items[top]);
    p->heap[0] = slot;
    heap_down(p, 0);
    p->spare = top;
}

int cmp_seq(const void *a, const void *b) {
    return static_cast<const feed_item *>(a)->seq - static_cast<const feed_item *>(b)->seq;
}

// After the walk: the kept items in document order, numbered from 0.
void items_finish(P *p) {
    feed_t *f = p->feed;
    if (p->it) item_end(p);
    if (p->evicted) {
        // Every slot is in use but the spare one; the last fills its gap.
        if (p->spare != kFeedMaxItems) {
            f->items[p->spare] = f->items[kFeedMaxItems];
            memset(&f->items[kFeedMaxItems], 0, sizeof(feed_item));
        }
        qsort(f->items, kFeedMaxItems, sizeof(feed_item), cmp_seq);
    }
    f->nitems = p->kept;
    for (int i = 0; i < f->nitems; i++)
        f->items[i].seq = i;
}

// Open-tag hook: runs before the element is pushed. Returns its collect flag.
int p_start(P *p, kind k, const attr *at, int na) {
    feed_t *f = p->feed;
    if (!p->it && k == (p->atom ? K_ENTRY : K_ITEM)) {
        // Order among the kept is needed only once an item beyond the cap
        // comes: one heapify then, none for a feed within the cap.
        if (p->kept == kFeedMaxItems && !p->heaped) {
            for (int i = kFeedMaxItems / 2 - 1; i >= 0; i--)
                heap_down(p, i);
            p->heaped = true;
        }
        feed_item *it = &f->items[p->spare];
        it->size = it->mtime = it->dur = -1;
        it->seq = p->started++;
        // Slots in use, so that a failed parse releases every one of them.
        if (p->spare >= f->nitems) f->nitems = p->spare + 1;
        p->it = it;
        pend_reset(p);
    }
    if (p->it) {
        if (p->media_rank < R_BEST && !p->doomed) { // nothing outranks an audio/video enclosure
            if (k == K_ENCLOSURE)
                map_enclosure(p, at, na);
            else if (k == K_LINK && p->atom)
                map_atom_link(p, at, na);
            else if (k == K_MEDIA_CONTENT)
                map_media_content(p, at, na);
        }
    } else if (k == K_ITUNES_IMAGE && p->top >= 0) {
        // The feed's artwork stands right under the channel (or Atom's root).
        kind parent = p->stk[p->top].k;
        if (p->atom ? p->top == 0 : parent == K_CHANNEL) map_artwork(f, at, na);
    }
    return is_text_field(k, p->atom);
}

// Close hook: runs after the element's frame is popped, with its gathered
// text (writable, NUL-terminated at tlen; the scanner reuses the buffer).
void p_deliver(P *p, kind k, char *text, size_t tlen) {
    char *b = text, *e = text + tlen;
    while (b < e && is_ws(*b))
        b++;
    while (e > b && is_ws(e[-1]))
        e--;
    if (b == e) return;
    size_t n = static_cast<size_t>(e - b);
    feed_item *it = p->it;
    if (it) {
        if (p->doomed) return;
        switch (k) {
        case K_TITLE:
            item_text(p, &p->ptitle, &it->title, b, n);
            break;
        case K_GUID:
            item_text(p, &p->pid, &it->id, b, n);
            break;
        case K_ID:
            if (p->atom) item_text(p, &p->pid, &it->id, b, n);
            break;
        case K_LINK:
            if (p->atom && p->media_rank < R_LINK_TEXT) {
                pend_set(&p->plink, b, n);
                if (p->plink.n) p->media_rank = R_LINK_TEXT;
            }
            break;
        case K_DURATION: {
            *e = 0;
            int64_t d = ovpod_parse_duration(b);
            if (d >= 0) it->dur = d;
            break;
        }
        case K_DATE:
        case K_DC_DATE:
            if (it->mtime == -1) {
                *e = 0;
                it->mtime = ovpod_parse_date(b);
                // With the cap reached, an item older than every kept one
                // needs nothing more read.
                if (it->mtime != -1 && p->kept == kFeedMaxItems)
                    p->doomed = older(it, &p->feed->items[p->heap[0]]);
            }
            break;
        default:
            break;
        }
        return;
    }
    feed_t *f = p->feed;
    if (k == K_TITLE) {
        if (!f->title) f->title = trim_dup(b, n);
    } else if (k == K_URL && p->top >= 1 && !f->image) {
        // Only url gives an image's address (its link is the site's page),
        // and only the feed's own image: under the channel, or the root in RDF.
        const frame *up = &p->stk[p->top - 1];
        if (p->stk[p->top].k == K_IMAGE && (up->k == K_CHANNEL || p->top == 1))
            f->image = trim_dup(b, n);
    }
}

// ---------------------------------------------------------------------------
// The content walk: one loop over the frame stack until the root closes.

// Whether the name at ns is exactly the open element's name, whole (no name
// character follows).
inline bool same_name(const char *s, size_t ns, size_t len, const frame *f) {
    size_t n = f->nlen;
    if (len - ns <= n) return false;
#ifdef __SSE2__
    if (n <= 16 && len - ns >= 16) { // the open name lies before: 16 bytes there too
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + ns));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f->name));
        unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
        if ((~eq & ((1u << n) - 1)) != 0) return false;
    } else
#endif
        if (memcmp(s + ns, f->name, n) != 0)
        return false;
    return !is_name_char(s[ns + n]);
}

int p_children(P *p) {
    const char *s = p->s;
    const size_t len = p->len;
    size_t i = p->pos;
    frame *stk = p->stk;
    attr at[kMaxAttrs];
    for (;;) {
        i = ws_end(s, i, len);
        if (i >= len) return perr(p, "unexpected end of input");
        if (s[i] != '<') {
            const char *lt = static_cast<const char *>(memchr(s + i, '<', len - i));
            if (!lt) return perr(p, "unclosed element");
            size_t to = static_cast<size_t>(lt - s);
            int g = stk[p->top].gather;
            if (g >= 0 && ptext(p, &stk[g], i, to) < 0) return -1;
            i = to;
        }
        // at '<'
        char c1 = i + 1 < len ? s[i + 1] : 0; // NUL never selects a branch
        if (c1 == '/') {
            size_t ns = i + 2;
            // Close tags nearly always repeat the open tag's bytes exactly:
            // then the name ends where the open one did.
            bool same = p->top >= 0 && same_name(s, ns, len, &stk[p->top]);
            size_t j = same ? ns + stk[p->top].nlen : p_name(p, ns);
            if (j == kFail) return -1;
            size_t nl = j - ns;
            j = ws_end(s, j, len);
            if (j >= len || s[j] != '>') return perr(p, "malformed close tag");
            i = j + 1;
            if (p->top < 0) return perr(p, "close tag with no open element");
            frame *f = &stk[p->top];
            if (!same && !ci_eq(f->name, f->nlen, s + ns, nl))
                return perr(p, "mismatched close tag");
            if (p->it && (f->k == K_ITEM || f->k == K_ENTRY)) item_end(p);
            p->top--;
            p->depth--;
            if (f->text.n) {
                p_deliver(p, f->k, f->text.p, f->text.n);
                f->text.n = 0;
            }
            if (p->top < 0) {
                p->pos = i;
                return 0;
            }
            continue;
        }
        if (c1 == '!') {
            size_t rem = len - i;
            if (rem >= 4 && s[i + 2] == '-' && s[i + 3] == '-') {
                i = p_comment(p, i);
                if (i == kFail) return -1;
                continue;
            }
            if (rem > 9 && memcmp(s + i + 2, "[CDATA[", 7) == 0) {
                size_t from = i + 9;
                const char *e = cdata_end(s + from, len - from);
                if (!e) return perr(p, "unterminated CDATA section");
                size_t to = static_cast<size_t>(e - s);
                int g = stk[p->top].gather;
                if (g >= 0 && ptext_cdata(p, &stk[g], from, to) < 0) return -1;
                i = to + 3;
                continue;
            }
            return perr(p, "DTD / DOCTYPE / ENTITY declarations are forbidden (SPEC D10)");
        }
        if (c1 == '?') {
            i = p_pi(p, i);
            if (i == kFail) return -1;
            continue;
        }
        // open tag
        if (p->depth >= kMaxDepth) return perr(p, "nesting deeper than 32 (SPEC D10)");
        p->depth++;
        size_t ns = i + 1;
        size_t j = p_name(p, ns);
        if (j == kFail) return -1;
        int na = 0, selfc = 0;
        size_t after = j < len && s[j] == '>' ? j + 1 : p_attrs(p, j, at, &na, &selfc);
        if (after == kFail) return -1;
        kind k = classify(s + ns, j - ns, len - ns);
        int collect = p_start(p, k, at, na);
        i = after;
        if (selfc) {
            p->depth--;
            continue;
        }
        if (p->top >= kFrames - 1) return perr(p, "element stack overflow");
        int t = ++p->top;
        frame *f = &stk[t];
        f->name = s + ns;
        f->nlen = j - ns;
        f->text.n = 0;
        f->collect = collect;
        f->gather = collect ? t : stk[t - 1].gather;
        f->k = k;
    }
}

// ---------------------------------------------------------------------------
// Prolog and root element

int p_root(P *p) {
    const char *s = p->s;
    const size_t len = p->len;
    size_t i = 0;
    for (;;) {
        i = ws_end(s, i, len);
        if (i >= len) return perr(p, "empty document");
        if (len - i >= 3 && s[i] == '<' && s[i + 1] == '?') {
            i = p_pi(p, i);
        } else if (len - i >= 4 && memcmp(s + i, "<!--", 4) == 0) {
            // generators often put a comment between the declaration and the root
            i = p_comment(p, i);
        } else {
            break;
        }
        if (i == kFail) return -1;
    }
    if (s[i] != '<') return perr(p, "missing root element");
    if (i + 1 < len && s[i + 1] == '!') return perr(p, "DTD / DOCTYPE is forbidden (SPEC D10)");
    size_t ns = i + 1;
    size_t j = p_name(p, ns);
    if (j == kFail) return -1;
    attr at[kMaxAttrs];
    int na, selfc;
    size_t after = p_attrs(p, j, at, &na, &selfc);
    if (after == kFail) return -1;
    const char *nm = s + ns;
    size_t nl = j - ns;
    int format;
    if (ci_is(nm, nl, "feed")) {
        format = 3;
        p->atom = 1;
    } else if (ci_is(nm, nl, "rss")) {
        format = 1;
    } else if (ci_is(nm, nl, "rdf:rdf")) {
        format = 2;
    } else {
        return perr(p, "root element is not <rss>, <rdf:RDF> or <feed> (SPEC D11)");
    }
    if (selfc) return perr(p, "self-closing root");
    frame *f = &p->stk[0];
    f->name = nm;
    f->nlen = nl;
    f->text.n = 0;
    f->collect = 0;
    f->gather = -1;
    f->k = K_OTHER;
    p->top = 0;
    p->depth = 1;
    p->pos = after;
    if (p_children(p) < 0) return -1;
    items_finish(p);
    p->feed->format = format;
    return 0;
}

void pend_free(P *p) {
    gb_free(&p->ptitle);
    gb_free(&p->pid);
    gb_free(&p->plink);
}

void frames_free(frame *stk) {
    if (!stk) return;
    for (int i = 0; i < kFrames; i++)
        gb_free(&stk[i].text);
    free(stk);
}

void fallback_ids(feed_t *f) {
    for (int i = 0; i < f->nitems; i++) {
        feed_item *it = &f->items[i];
        if ((it->id && it->id[0]) || !it->url || !it->url[0]) continue;
        char buf[24];
        unsigned long long h = ovpod_fnv1a(it->url, strlen(it->url), kFnvOffset);
        snprintf(buf, sizeof buf, "enc:%016llx", h);
        char *id = xstrdup_u(buf);
        if (!id) continue; // the item keeps no id; the parse goes on
        free(it->id);
        it->id = id;
        it->id_fallback = 1;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Entry points

int ovpod_feed_parse(const char *body, size_t len, feed_t *out, char *err, int n) {
    if (err && n > 0) err[0] = 0;
    if (!out) return -1;
    memset(out, 0, sizeof *out);
    if (!body || len == 0) {
        ov_msg(err, n, "%s", "empty feed body");
        return -1;
    }
    if (len > kFeedMaxBytes) {
        ov_msg(err, n, "%s", "feed larger than 16 MB (SPEC D10)");
        return -1;
    }
    P p;
    p.err = 0;
    p.errbuf[0] = 0;
    p.stk = nullptr;
    char *conv = nullptr; // the body in UTF-8 when it declares another encoding
    gb_init(&p.ptitle);
    gb_init(&p.pid);
    gb_init(&p.plink);
    // One spare slot beyond the cap holds the item being read.
    out->items = static_cast<feed_item *>(ov_calloc(kFeedMaxItems + 1, sizeof(feed_item)));
    if (!out->items) {
        perr(&p, "out of memory");
        goto failed;
    }
    {
        const char *s = body;
        if (len >= 3 && memcmp(s, "\xEF\xBB\xBF", 3) == 0) {
            s += 3;
            len -= 3;
        } else {
            char msg[80];
            size_t clen;
            if (ovpod_charset_prepare(s, len, &conv, &clen, msg, sizeof msg) < 0) {
                perr(&p, msg);
                goto failed;
            }
            if (conv) {
                s = conv;
                len = clen;
            }
        }
        // A converted body is valid UTF-8 by construction.
        const char *bad =
            conv ? nullptr : ovpod_utf8_check(reinterpret_cast<const unsigned char *>(s), len);
        if (bad) {
            perr(&p, bad);
            goto failed;
        }
        p.s = s;
        p.pos = 0;
        p.len = len;
        p.budget = kBudget;
        p.feed = out;
        p.it = nullptr;
        p.media_rank = R_NONE;
        p.kept = p.spare = p.started = 0;
        p.evicted = p.heaped = false;
        p.atom = 0;
        p.depth = 0;
        p.top = -1;
        p.stk = static_cast<frame *>(ov_calloc(kFrames, sizeof(frame)));
        if (!p.stk) {
            perr(&p, "out of memory");
            goto failed;
        }
        if (p_root(&p) < 0) goto failed;
        frames_free(p.stk);
        free(conv);
        pend_free(&p);
        fallback_ids(out);
        return 0;
    }
failed:
    frames_free(p.stk);
    free(conv);
    pend_free(&p);
    ov_msg(err, n, "%s", p.errbuf);
    ovpod_feed_free(out);
    return -1;
}

void ovpod_feed_free(feed_t *f) {
    if (!f) return;
    free(f->title);
    free(f->image);
    if (f->items) {
        for (int i = 0; i < f->nitems; i++) {
            feed_item *it = &f->items[i];
            free(it->title);
            free(it->id);
            free(it->url);
            free(it->enclosure_type);
        }
        free(f->items);
    }
    memset(f, 0, sizeof *f);
}
