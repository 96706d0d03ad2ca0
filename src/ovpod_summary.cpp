// Plain-text summaries of show notes for the listings.
//
// Policy on input: the notes are HTML kept as text. Tags, comments and
// other markup from '<' followed by a letter, '/', '!' or '?' up to the next
// '>' are dropped (block-level tags count as a space); any other '<' is
// text. Named references of the HTML table and numeric ones are decoded;
// an unknown or malformed reference stays as written, and a numeric one
// naming no character gives U+FFFD. Runs of white space (no-break space
// included) become one space, none at either end. Bytes that are not valid
// UTF-8 are copied and left to the JSON writer's repair. Only the first
// kPrefix bytes are read, so a summary costs the same for any length of
// notes.
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "ovpod_html_entities.h"
#include "ovpod_internal.h"
#include "ovpod_xml_refs.h"

namespace {

constexpr size_t kText = 300;    // bytes of text before the cut
constexpr size_t kPrefix = 8192; // bytes of notes read at most
constexpr size_t kStep = 1024;   // bytes of notes looked for at a time

enum : unsigned char {
    S_PLAIN = 0,
    S_WS = 1,
    S_LT = 2,
    S_AMP = 3,
};

struct stab {
    unsigned char v[256];
    constexpr stab() : v() {
        v[static_cast<unsigned char>(' ')] = S_WS;
        v[static_cast<unsigned char>('\t')] = S_WS;
        v[static_cast<unsigned char>('\n')] = S_WS;
        v[static_cast<unsigned char>('\r')] = S_WS;
        v[static_cast<unsigned char>('\f')] = S_WS;
        v[static_cast<unsigned char>('<')] = S_LT;
        v[static_cast<unsigned char>('&')] = S_AMP;
    }
};
constexpr stab kS;

inline bool alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool alnum(char c) {
    return alpha(c) || (c >= '0' && c <= '9');
}

// Whether the tag named at p (after '<' or "</") breaks a line in a page.
bool block_tag(const char *p, const char *e) {
    char n[12];
    size_t l = 0;
    while (p + l < e && alnum(p[l]) && l < sizeof n)
        n[l] = static_cast<char>(p[l] | 0x20), l++;
    auto is = [&](const char *b) { return strlen(b) == l && memcmp(n, b, l) == 0; };
    switch (l) {
    case 1:
        return n[0] == 'p';
    case 2:
        return (n[0] == 'h' && n[1] >= '1' && n[1] <= '6') || is("br") || is("li") || is("ul") ||
               is("ol") || is("tr") || is("td") || is("th") || is("hr") || is("dd") || is("dt");
    case 3:
        return is("div") || is("pre");
    case 5:
        return is("table");
    case 10:
        return is("blockquote");
    default:
        return false;
    }
}

// Decodes the reference at p ('&'). Returns the code point and sets *next
// after it, or returns 0 when it is not one.
uint32_t reference(const char *p, const char *e, const char **next) {
    const char *q = p + 1;
    if (q < e && *q == '#') {
        q++;
        bool hex = q < e && (*q == 'x' || *q == 'X');
        if (hex) q++;
        uint32_t v = 0;
        const char *d = q;
        for (; q < e; q++) {
            int k;
            if (*q >= '0' && *q <= '9')
                k = *q - '0';
            else if (hex && ((*q | 0x20) >= 'a' && (*q | 0x20) <= 'f'))
                k = (*q | 0x20) - 'a' + 10;
            else
                break;
            if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + static_cast<uint32_t>(k);
        }
        if (q == d) return 0;
        if (q < e && *q == ';') q++;
        *next = q;
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
        return v;
    }
    const char *n = q;
    while (q < e && alnum(*q) && q - n < 32)
        q++;
    if (q == n) return 0;
    bool legacy = false;
    uint32_t v = ovpod_html_entity(n, static_cast<size_t>(q - n), &legacy);
    if (!v) return 0;
    if (q < e && *q == ';')
        q++;
    else if (!legacy)
        return 0;
    *next = q;
    return v;
}

// Whether [p, e) could be the start of a reference that goes on past e.
bool cut_reference(const char *p, const char *e) {
    if (e - p > 34) return false;
    for (const char *q = p + 1; q < e; q++)
        if (!alnum(*q) && *q != '#') return false;
    return true;
}

inline bool run_byte(char c) {
    return kS.v[static_cast<unsigned char>(c)] == S_PLAIN && static_cast<unsigned char>(c) >= 0x20;
}

// End of the run of text from p: it stops before '<', '&', a control byte
// and a second space in a row, so that it may hold single spaces (at its
// ends too). Sixteen bytes are looked at a time where they are at hand.
const char *run_end(const char *p, const char *e) {
    const char *q = p;
#ifdef __SSE2__
    while (e - q >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
        __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')),
                                    _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
        // bytes up to 0x1F: the minimum with 0x1F is the byte itself
        stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stop));
        unsigned sp =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))));
        m |= (sp & (sp >> 1)) | (sp & 0x8000u);
        if (m) return q + __builtin_ctz(m);
        q += 16;
    }
#endif
    while (q < e) {
        if (*q == ' ') {
            if (q + 1 < e && q[1] == ' ') break;
        } else if (!run_byte(*q)) {
            break;
        }
        q++;
    }
    return q;
}

struct out_t {
    char *o;
    size_t n = 0;
    bool space = false; // a space is due before the next text
    bool cut = false;
};

// Appends text bytes; false once the text is full (the cut).
inline bool put(out_t *w, const char *s, size_t k) {
    if (w->space && w->n) {
        if (w->n + 1 >= kText) { // a space alone at the end is trimmed anyway
            w->cut = true;
            return false;
        }
        w->o[w->n++] = ' ';
    }
    w->space = false;
    if (w->n + k > kText) {
        // Take what fits; the cut below moves back to a character's start.
        size_t room = kText - w->n;
        memcpy(w->o + w->n, s, room);
        w->n += room;
        // Whether the first byte left out continues the last character.
        if ((static_cast<unsigned char>(s[room]) & 0xC0) == 0x80) {
            while (w->n && (static_cast<unsigned char>(w->o[w->n - 1]) & 0xC0) == 0x80)
                w->n--;
            if (w->n && static_cast<unsigned char>(w->o[w->n - 1]) >= 0xC0) w->n--;
        }
        w->cut = true;
        return false;
    }
    memcpy(w->o + w->n, s, k);
    w->n += k;
    return true;
}

// The part of the notes known so far, [s, e): found a step at a time, since
// a summary is usually made from far fewer bytes than the prefix.
struct window {
    const char *s, *e;
    bool end = false;       // e is the end of the notes or of the prefix
    bool truncated = false; // the prefix ends before the notes do
    explicit window(const char *from) : s(from), e(from) {}
    // Makes at least want bytes from p known, where there are so many.
    void reach(const char *p, size_t want) {
        while (!end && static_cast<size_t>(e - p) < want) {
            size_t room = kPrefix - static_cast<size_t>(e - s);
            size_t step = room < kStep ? room : kStep;
            size_t k = strnlen(e, step);
            e += k;
            if (k < step) {
                end = true;
            } else if (static_cast<size_t>(e - s) == kPrefix) {
                end = true;
                truncated = *e != 0;
            }
        }
    }
    // The first c from p, the known part grown as needed; NULL when none.
    const char *find(const char *p, char c) {
        for (;;) {
            const void *q = memchr(p, c, static_cast<size_t>(e - p));
            if (q || end) return static_cast<const char *>(q);
            reach(p, static_cast<size_t>(e - p) + kStep);
        }
    }
};

} // namespace

size_t ovpod_summary(const char *s, char *out) {
    out[0] = 0;
    if (!s) return 0;
    window win(s);
    const char *p = s;
    out_t w;
    w.o = out;
    for (;;) {
        win.reach(p, 64);
        const char *e = win.e;
        // Markup or a reference that the prefix cuts off is dropped, not shown.
        const bool truncated = win.truncated;
        if (p >= e || w.cut) break;
        const char *q = run_end(p, e);
        if (q > p) {
            // A space at either end of the run is a space due.
            const char *b = p;
            p = q;
            if (*b == ' ') {
                w.space = true;
                b++;
            }
            bool trailing = q > b && q[-1] == ' ';
            if (trailing) q--;
            if (q > b && !put(&w, b, static_cast<size_t>(q - b))) break;
            if (trailing) w.space = true;
            continue;
        }
        switch (kS.v[static_cast<unsigned char>(*p)]) {
        case S_PLAIN: // a control byte
            put(&w, p, 1);
            p++;
            break;
        case S_WS:
            w.space = true;
            p++;
            break;
        case S_LT: {
            if (p + 1 == e && truncated) {
                p = e;
                break;
            }
            char c = p + 1 < e ? p[1] : 0;
            if (!(alpha(c) || c == '/' || c == '!' || c == '?')) {
                put(&w, p, 1);
                p++;
                break;
            }
            const char *gt;
            if (e - p >= 4 && memcmp(p, "<!--", 4) == 0) {
                gt = nullptr;
                for (const char *r = p + 4;;) {
                    r = win.find(r, '>');
                    if (!r) break;
                    if (r - p >= 6 && r[-1] == '-' && r[-2] == '-') {
                        gt = r;
                        break;
                    }
                    r++;
                }
            } else {
                if (block_tag(p + (c == '/' ? 2 : 1), e)) w.space = true;
                gt = win.find(p, '>');
            }
            p = gt ? gt + 1 : win.e; // markup cut off by the prefix is dropped
            break;
        }
        default: { // '&'
            const char *next = nullptr;
            uint32_t v = reference(p, e, &next);
            if (!v && truncated && cut_reference(p, e)) {
                p = e;
            } else if (!v) {
                put(&w, p, 1);
                p++;
            } else if (v == 0xA0 || v == ' ' || v == '\t' || v == '\n' || v == '\r' || v == '\f') {
                w.space = true;
                p = next;
            } else {
                char u[4];
                put(&w, u, static_cast<size_t>(xrefs::put_utf8(v, u)));
                p = next;
            }
            break;
        }
        }
    }
    // Notes longer than the prefix read are cut there.
    if (!w.cut && win.truncated && w.n) w.cut = true;
    while (w.n && out[w.n - 1] == ' ')
        w.n--;
    if (w.cut && w.n) {
        memcpy(out + w.n, "\xE2\x80\xA6", 3);
        w.n += 3;
    }
    out[w.n] = 0;
    return w.n;
}
