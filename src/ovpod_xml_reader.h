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
// first (ovpod_charset.cpp) and then read like any other. What the elements
// mean is the builder's: the reader is a template over the hooks of
// ovpod_xml_seam.h and includes nothing of the feed mapping
// (ovpod_feed_parse.cpp joins the two).
//
// Speed: no tree and no copy of the markup. Names and attribute values stay
// spans into the input; attribute values are validated in place and decoded
// only when the mapping keeps them. Character data of elements that gather nothing is
// skipped with one memchr. The open elements live in a fixed stack of 34
// frames walked by one loop; their text buffers are kept per depth and reused,
// so no allocation happens per element.
//
// Included by one file, so its helpers stay private to that file.
#ifndef OVPOD_XML_READER_H
#define OVPOD_XML_READER_H

#include <cstdio>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "ovpod_charset.h"
#include "ovpod_internal.h"
#include "ovpod_simd.h"
#include "ovpod_xml_refs.h"
#include "ovpod_xml_seam.h"
#include "ovpod_xml_text.h"

namespace {

using fmap::attr;
using fmap::kind;
constexpr kind K_OTHER = fmap::kUnknownKind;

// ---------------------------------------------------------------------------
// Limits

constexpr int kMaxDepth = 32;  // open elements, root included
constexpr int kFrames = 34;    // stack slots
constexpr int kMaxAttrs = 16;  // attribute pairs kept per tag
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
template <size_t N> inline bool ci_is(const char *a, size_t an, const char (&lit)[N]) {
    return ovpod_ci_lit(a, an, lit, N - 1);
}

inline bool ci_eq(const char *a, size_t an, const char *b, size_t bn) {
    if (an != bn) return false;
    for (size_t i = 0; i < an; i++)
        if (a[i] != b[i] && kT.low[uc(a[i])] != kT.low[uc(b[i])]) return false;
    return true;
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

struct P {
    const char *s;
    size_t pos;
    size_t len;
    int64_t budget;
    int err;
    char errbuf[160];
    int depth;
    frame *stk;
    int top;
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

// Checks the reference at the '&' a of a run ending at e (xtext::ref_at).
// Returns its ';', or NULL after an error.
inline const char *ref_at(P *p, const char *a, const char *e, char *out, int *olen) {
    const char *msg;
    const char *semi = xtext::ref_at(a, e, out, olen, &msg);
    if (!semi) perr(p, msg);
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

// ---------------------------------------------------------------------------
// Names, attribute lists and values

// End of the run of name characters, or of white space, from i. With 16
// bytes at hand a block is classified at once, which spares the mispredicted
// exit of a byte loop on every short name and indentation.
inline size_t name_end(const char *s, size_t i, size_t len) {
#ifdef __SSE2__
    while (len - i >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        // Each range is moved to the bottom of the signed bytes, so one
        // compare takes it: letters, and '-' to ':' without '/' (digits and
        // three of the punctuation); '_' alone.
        __m128i lo = _mm_or_si128(x, _mm_set1_epi8(0x20));
        __m128i alpha =
            _mm_cmplt_epi8(_mm_add_epi8(lo, _mm_set1_epi8(0x80 - 'a')), _mm_set1_epi8(-128 + 26));
        __m128i span = _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')),
                                        _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(0x80 - '-')),
                                                       _mm_set1_epi8(-128 + (':' - '-' + 1))));
        __m128i under = _mm_cmpeq_epi8(x, _mm_set1_epi8('_'));
        unsigned m = ~static_cast<unsigned>(
                         _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(alpha, span), under))) &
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
    // Above ' ' nothing is white space: a compare, not a table load, on the
    // path of every tag.
    if (i < len && uc(s[i]) > ' ') return i;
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

// ws_end for attribute lists, where one space is the rule: that spares the
// block.
inline size_t ws_end1(const char *s, size_t i, size_t len) {
    if (i + 1 < len && s[i] == ' ' && uc(s[i + 1]) > ' ') return i + 1;
    return ws_end(s, i, len);
}

// The first ch in [c, e), or NULL. Most runs it meets are short, and end
// within the first few blocks: those spare the call.
inline const char *find_byte(const char *c, const char *e, char ch) {
#ifdef __SSE2__
    const __m128i k = _mm_set1_epi8(ch);
    for (int n = 0; n < 4 && e - c >= 16; n++, c += 16) {
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c)), k)));
        if (m) return c + __builtin_ctz(m);
    }
#endif
    return static_cast<const char *>(memchr(c, ch, static_cast<size_t>(e - c)));
}

// Reads a name at i. Returns the position after it, or kFail.
inline size_t p_name(P *p, size_t i) {
    if (i >= p->len || !is_name_start(p->s[i])) return fail(p, "malformed element name");
    return name_end(p->s, i + 1, p->len);
}

// The value from its first '&' at from (no quote before it) on the general
// way: the closing quote, then every reference up to it checked. Returns
// the closing quote, or NULL after an error; *amp is set when the value
// holds a reference.
const char *p_attr_refs(P *p, const char *from, char qc, int *amp) {
    const char *q =
        static_cast<const char *>(memchr(from, qc, static_cast<size_t>(p->s + p->len - from)));
    if (!q) {
        perr(p, "unterminated attribute value");
        return nullptr;
    }
    int r = refs_check(p, from, q);
    if (r < 0) return nullptr;
    *amp |= r;
    return q;
}

// End of the attribute name that starts at i (a name start). Most names
// are lower-case letters up to their '=': with 16 bytes at hand that takes
// fewer operations than classifying every name character.
inline size_t attr_name_end(const char *s, size_t i, size_t len) {
#ifdef __SSE2__
    if (len - i >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        unsigned eq =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('='))));
        unsigned low = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                           _mm_set1_epi8(-128 + 26))));
        // Letters up to the first '=' (not a name character): the name ends there.
        unsigned below = (eq & -eq) - 1; // every bit when there is none
        if (eq && (low & below) == below) return i + static_cast<size_t>(__builtin_ctz(eq));
    }
#endif
    return name_end(s, i + 1, len);
}

// The closing quote qc of the value that starts at v, or NULL after an
// error; *amp is set when the value holds a reference. Most values are short
// and hold no reference, or only the usual ones: one pass finds the closing
// quote and steps over those.
__attribute__((always_inline)) inline const char *value_end(P *p, const char *v, char qc,
                                                            int *amp) {
    const char *from = v; // no quote before it, every reference before it checked
#ifdef __SSE2__
    const char *const end = p->s + p->len;
    const __m128i quote = _mm_set1_epi8(qc), ampc = _mm_set1_epi8('&');
    while (end - from >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, ampc))));
        if (!m) {
            from += 16;
            continue;
        }
        const char *h = from + __builtin_ctz(m);
        if (*h == qc) return h;
        int k = 0;
        if (end - h >= 8) {
            uint64_t w;
            memcpy(&w, h, 8);
            char d;
            k = xrefs::usual_ref(w, &d);
        }
        from = h;
        if (!k) break;
        *amp = 1;
        from += k;
    }
#endif
    return p_attr_refs(p, from, qc, amp);
}

// value_end for either quote, off the usual path.
__attribute__((noinline)) const char *value_end_any(P *p, const char *v, char qc, int *amp) {
    return value_end(p, v, qc, amp);
}

// Reads an attribute list up to and including the end of the tag. Keeps the
// first 16 pairs; the rest are validated and dropped. Inlined into the
// content walk: a call per start tag cost more than the larger loop.
__attribute__((always_inline)) inline size_t p_attrs(P *p, size_t i, attr *at, int *na,
                                                     int *selfc) {
    // Locals throughout, each pair stored once at its end: a store through
    // at might change p->s as far as the compiler knows, which would then be
    // loaded again.
    const char *const s = p->s;
    const size_t len = p->len;
    int n = 0;
    *na = 0;
    for (;;) {
        i = ws_end1(s, i, len);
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
        const char *nm = s + i;
        i = attr_name_end(s, i, len);
        size_t nl = static_cast<size_t>(s + i - nm);
        const char *v, *cl;
        int amp = 0;
        if (len - i >= 2 && s[i] == '=' && s[i + 1] == '"') { // the usual form
            v = s + i + 2;
            cl = value_end(p, v, '"', &amp);
        } else {
            size_t ne = i;
            if (i < len && s[i] != '=') i = ws_end(s, i, len);
            if (i >= len || s[i] != '=') { // a name alone
                if (n < kMaxAttrs) at[n++] = attr{nm, nl, s + ne, 0, 0};
                continue;
            }
            i = ws_end(s, i + 1, len);
            if (i >= len || (s[i] != '"' && s[i] != '\''))
                return fail(p, "attribute value must be quoted");
            v = s + i + 1;
            cl = value_end_any(p, v, s[i], &amp);
        }
        if (!cl) return kFail;
        if (n < kMaxAttrs) at[n++] = attr{nm, nl, v, static_cast<size_t>(cl - v), amp};
        i = static_cast<size_t>(cl - s) + 1;
    }
}

// ---------------------------------------------------------------------------
// Character data

// Appends a run of character data [from, to) to the gathering frame g,
// decoding references.
inline int ptext(P *p, frame *g, size_t from, size_t to) {
    const char *msg;
    if (xtext::put(&g->text, xtext::run{p->s + from, p->s + to, p->s + p->len}, p->budget,
                   g->collect == fmap::kGatherLenient, &msg) < 0)
        return perr(p, msg);
    return 0;
}

// Appends CDATA content as written.
inline int ptext_cdata(P *p, frame *g, size_t from, size_t to) {
    const char *msg;
    if (xtext::put_cdata(&g->text, p->s + from, p->s + to, p->budget, &msg) < 0)
        return perr(p, msg);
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
// The builder's hooks (ovpod_xml_seam.h), told where the element stands

inline fmap::where where_now(const P *p) {
    fmap::where w{p->top, K_OTHER, K_OTHER};
    if (p->top >= 0) w.parent = p->stk[p->top].k;
    if (p->top >= 1) w.grand = p->stk[p->top - 1].k;
    return w;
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

template <class H> int p_children(P *p, H *h) {
    const char *s = p->s;
    const size_t len = p->len;
    size_t i = p->pos;
    frame *stk = p->stk;
    attr at[kMaxAttrs];
    for (;;) {
        const int g = stk[p->top].gather;
        const char *lt;
        if (g < 0 && (lt = find_byte(s + i, s + len, '<')) != nullptr) {
            // Text nothing gathers is passed over whole, white space and
            // all: one search instead of two on the way to every tag.
            i = static_cast<size_t>(lt - s);
        } else {
            i = ws_end(s, i, len);
            if (i >= len) return perr(p, "unexpected end of input");
            if (s[i] != '<') {
                lt = find_byte(s + i, s + len, '<');
                if (!lt) return perr(p, "unclosed element");
                size_t to = static_cast<size_t>(lt - s);
                if (g >= 0 && ptext(p, &stk[g], i, to) < 0) return -1;
                i = to;
            }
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
            p->top--;
            p->depth--;
            // Its text, whose buffer the builder may exchange.
            h->close(f->k, where_now(p), &f->text);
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
        kind k = H::classify(s + ns, j - ns, len - ns);
        int collect = h->open(k, where_now(p), at, na);
        if (collect < 0) return perr(p, "out of memory");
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

template <class H> int p_root(P *p, H *h) {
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
    } else if (ci_is(nm, nl, "rss")) {
        format = 1;
    } else if (ci_is(nm, nl, "rdf:rdf")) {
        format = 2;
    } else {
        return perr(p, "root element is not <rss>, <rdf:RDF> or <feed> (SPEC D11)");
    }
    if (selfc) return perr(p, "self-closing root");
    if (h->root(format, at, na) < 0) return perr(p, "out of memory");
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
    if (p_children(p, h) < 0) return -1;
    h->end();
    return 0;
}

void frames_free(frame *stk) {
    if (!stk) return;
    for (int i = 0; i < kFrames; i++)
        gb_free(&stk[i].text);
    free(stk);
}

// Reads the document [body, body+len) into the builder behind h. 0, or -1
// with the first error's message in err (n bytes). *nul_free: the body was
// checked and held no NUL byte (false: it held one, or was not checked so).
template <class H>
int read_document(const char *body, size_t len, H *h, char *err, int n, bool *nul_free) {
    *nul_free = false;
    P p;
    p.err = 0;
    p.errbuf[0] = 0;
    p.stk = nullptr;
    char *conv = nullptr; // the body in UTF-8 when it declares another encoding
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
        bool nul = true;
        const char *bad =
            conv ? nullptr
                 : ovpod_utf8_check(reinterpret_cast<const unsigned char *>(s), len, &nul);
        if (bad) {
            perr(&p, bad);
            goto failed;
        }
        *nul_free = !nul;
        p.s = s;
        p.pos = 0;
        p.len = len;
        p.budget = kBudget;
        p.depth = 0;
        p.top = -1;
        p.stk = static_cast<frame *>(ov_calloc(kFrames, sizeof(frame)));
        if (!p.stk) {
            perr(&p, "out of memory");
            goto failed;
        }
        if (p_root(&p, h) < 0) goto failed;
        frames_free(p.stk);
        free(conv);
        return 0;
    }
failed:
    frames_free(p.stk);
    free(conv);
    ov_msg(err, n, "%s", p.errbuf);
    return -1;
}

} // namespace

#endif
