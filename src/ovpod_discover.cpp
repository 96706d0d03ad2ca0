// Feed discovery: the feed links that a web page announces in its link
// elements, as a compact JSON array of {"url","title"} objects.
//
// The page is tokenized the way an HTML parser does it, in one forward pass:
// comments, declarations and the text of raw-text elements (script, style,
// ...) are skipped, tags end at the first '>' outside a quoted value, and
// attribute names match whole. Nothing is ever scanned twice except the text
// of a link or base tag, which is read again for its attributes; a tag or
// comment that the page never closes ends the scan, as it ends the document
// for a browser.
#include "ovpod_html_entities.h"
#include "ovpod_internal.h"
#include "ovpod_xml_refs.h"
#include "ovpod_json.h"

namespace {

constexpr int64_t kMaxPage = 16777216;

inline bool is_ws(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
inline bool is_alpha(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline bool is_alnum(unsigned char c) {
    return is_alpha(c) || is_digit(c);
}
inline unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c | 0x20 : c;
}

bool ci_eq(const char *a, size_t n, const char *lower_word) {
    for (size_t i = 0; i < n; i++)
        if (!lower_word[i] || lower(static_cast<unsigned char>(a[i])) != lower_word[i])
            return false;
    return lower_word[n] == 0;
}

// End of a tag name: white space, '/' or '>' (or the end of the text).
const char *name_end(const char *p, const char *end) {
    while (p < end && !is_ws(static_cast<unsigned char>(*p)) && *p != '/' && *p != '>')
        p++;
    return p;
}

// Walks the attributes that follow a tag name, calling f(name, nlen, value,
// vlen) for each (raw value bytes, no quotes; a missing value is empty) until
// f returns true. Returns the '>' that closes the tag, or end when the text
// ends inside it (also when f stopped the walk).
template <class F> const char *walk_attrs(const char *p, const char *end, F &&f) {
    for (;;) {
        while (p < end && (is_ws(static_cast<unsigned char>(*p)) || *p == '/'))
            p++;
        if (p >= end) return end;
        if (*p == '>') return p;
        // A leading '=' belongs to the name.
        const char *name = p++;
        while (p < end && !is_ws(static_cast<unsigned char>(*p)) && *p != '/' && *p != '>' &&
               *p != '=')
            p++;
        size_t nlen = static_cast<size_t>(p - name);
        while (p < end && is_ws(static_cast<unsigned char>(*p)))
            p++;
        if (p >= end) return end;
        if (*p != '=') {
            if (f(name, nlen, p, 0)) return end;
            continue;
        }
        p++;
        while (p < end && is_ws(static_cast<unsigned char>(*p)))
            p++;
        if (p >= end) return end;
        if (*p == '>') {
            if (f(name, nlen, p, 0)) return end;
            return p;
        }
        const char *v;
        size_t vlen;
        if (*p == '"' || *p == '\'') {
            v = p + 1;
            const char *q = static_cast<const char *>(memchr(v, *p, static_cast<size_t>(end - v)));
            if (!q) return end;
            vlen = static_cast<size_t>(q - v);
            p = q + 1;
        } else {
            v = p;
            while (p < end && !is_ws(static_cast<unsigned char>(*p)) && *p != '>')
                p++;
            vlen = static_cast<size_t>(p - v);
        }
        if (f(name, nlen, v, vlen)) return end;
    }
}

// Code points that numeric references in 0x80..0x9F stand for (the
// windows-1252 reading browsers apply); 0 keeps the number as it is.
const uint16_t kC1[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                          0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The named reference at q (after the '&') from the whole HTML table, read
// as browsers read one inside an attribute value: with its ';', or a legacy
// name without one unless '=' follows. Returns the bytes after the '&' that
// it takes (0: none) with the code point in *cp.
size_t html_named_ref(const char *q, const char *end, uint32_t *cp) {
    const char *e = q;
    while (e < end && e - q < 32 && is_alnum(static_cast<unsigned char>(*e)))
        e++;
    size_t n = static_cast<size_t>(e - q);
    if (n == 0 || (e < end && is_alnum(static_cast<unsigned char>(*e)))) return 0;
    bool legacy;
    uint32_t c = ovpod_html_entity(q, n, &legacy);
    if (!c) return 0;
    if (e < end && *e == ';') {
        *cp = c;
        return n + 1;
    }
    if (!legacy || (e < end && *e == '=')) return 0;
    *cp = c;
    return n;
}

// Decodes the character reference at p ('&'). Returns the bytes consumed
// (0: not a reference, the '&' stands for itself) and puts the UTF-8 of the
// character into o (*olen bytes). Named references are the five of XML
// (in any case) unless all_names asks for the whole HTML table.
size_t char_ref(const char *p, const char *end, char *o, size_t *olen, bool all_names) {
    const char *q = p + 1;
    if (q < end && *q == '#') {
        q++;
        bool hex = q < end && (*q == 'x' || *q == 'X');
        if (hex) q++;
        const char *digits = q;
        uint32_t cp = 0;
        bool big = false;
        for (; q < end; q++) {
            unsigned char c = static_cast<unsigned char>(*q);
            uint32_t d;
            if (is_digit(c))
                d = c - '0';
            else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
                d = (c | 0x20) - 'a' + 10;
            else
                break;
            if (!big) {
                cp = cp * (hex ? 16 : 10) + d;
                if (cp > 0x10FFFF) big = true;
            }
        }
        if (q == digits) return 0;
        if (q < end && *q == ';') q++;
        if (big || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        else if (cp >= 0x80 && cp <= 0x9F && kC1[cp - 0x80])
            cp = kC1[cp - 0x80];
        *olen = xrefs::put_utf8(cp, o);
        return static_cast<size_t>(q - p);
    }
    static const struct {
        const char *name;
        char c;
        bool bare; // also known without the ';'
    } kNamed[] = {{"amp", '&', true},
                  {"lt", '<', true},
                  {"gt", '>', true},
                  {"quot", '"', true},
                  {"apos", '\'', false}};
    for (const auto &e : kNamed) {
        size_t n = strlen(e.name);
        if (static_cast<size_t>(end - q) < n || !ci_eq(q, n, e.name)) continue;
        const char *after = q + n;
        if (after < end && *after == ';') {
            after++;
        } else if (!e.bare || (after < end &&
                               (*after == '=' || is_alnum(static_cast<unsigned char>(*after))))) {
            continue; // inside an attribute value such a bare name stays text
        }
        o[0] = e.c;
        *olen = 1;
        return static_cast<size_t>(after - p);
    }
    uint32_t cp;
    size_t used = all_names ? html_named_ref(q, end, &cp) : 0;
    if (!used) return 0;
    *olen = xrefs::put_utf8(cp, o);
    return used + 1;
}

// Copies a raw attribute value into out (room outn > 0), decoding character
// references; NUL bytes become U+FFFD. A value longer than outn - 1 bytes is
// cut there, and a character the cut splits is dropped whole.
void decode_value(const char *v, size_t vlen, char *out, size_t outn, bool all_names) {
    const char *end = v + vlen;
    size_t o = 0, room = outn - 1;
    bool cut = false;
    while (v < end) {
        char tmp[4];
        const char *src = v;
        size_t k = 1, used = 1;
        if (*v == '&') {
            size_t r = char_ref(v, end, tmp, &k, all_names);
            if (r) {
                src = tmp;
                used = r;
            }
        } else if (*v == 0) {
            src = "\xEF\xBF\xBD";
            k = 3;
        } else {
            // Plain bytes up to the next '&' or NUL in one go.
            const char *e = v;
            while (e < end && *e != '&' && *e != 0)
                e++;
            k = used = static_cast<size_t>(e - v);
            if (k > room - o) {
                memcpy(out + o, v, room - o);
                o = room;
                cut = true;
                break;
            }
        }
        if (k > room - o) {
            cut = true;
            break;
        }
        memcpy(out + o, src, k);
        o += k;
        v += used;
    }
    if (cut) {
        // Drop an incomplete UTF-8 sequence at the cut.
        size_t j = o;
        while (j > 0 && o - j < 4 && (static_cast<unsigned char>(out[j - 1]) & 0xC0) == 0x80)
            j--;
        if (j > 0) {
            unsigned char lead = static_cast<unsigned char>(out[j - 1]);
            size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (lead >= 0xC0 && o - (j - 1) < need) o = j - 1;
        }
    }
    out[o] = 0;
}

// Copies the value of attribute key (lower case) from the tlen bytes of a
// tag's text (the tag name first) into out (room outn). The first attribute
// of that name decides, as in HTML. Returns 1 when the tag has it, else 0
// and out is left as it was. all_names decodes every HTML named reference,
// not only the five of XML.
int tag_attr(const char *tag, size_t tlen, const char *key, char *out, size_t outn,
             bool all_names = false) {
    const char *end = tag + tlen;
    size_t klen = strlen(key);
    int found = 0;
    walk_attrs(name_end(tag, end), end,
               [&](const char *name, size_t nlen, const char *v, size_t vlen) {
                   if (nlen != klen || !ci_eq(name, nlen, key)) return false;
                   if (outn) decode_value(v, vlen, out, outn, all_names);
                   found = 1;
                   return true;
               });
    return found;
}

// 1 when needle occurs in hay, ASCII letters compared without case.
int ci_contains(const char *hay, const char *needle) {
    if (!*hay) return 0;
    size_t n = strlen(needle);
    for (; *hay; hay++) {
        size_t i = 0;
        while (i < n && hay[i] &&
               lower(static_cast<unsigned char>(hay[i])) ==
                   lower(static_cast<unsigned char>(needle[i])))
            i++;
        if (i == n) return 1;
    }
    return 0;
}

int is_feed_type(const char *t) {
    static const char *const kTypes[] = {"application/rss+xml", "application/atom+xml",
                                         "application/feed+json", "application/rdf+xml",
                                         "text/rss+xml"};
    for (const char *k : kTypes)
        if (ci_contains(t, k)) return 1;
    return 0;
}

// Length of the ill-formed UTF-8 subpart at u (it is known not to start a
// valid sequence): the bytes that could still begin one, at least 1.
size_t bad_utf8_len(const unsigned char *u, size_t n) {
    unsigned char c = u[0];
    if (c < 0xC2 || c > 0xF4) return 1;
    size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (n < 2 || u[1] < lo || u[1] > hi) return 1;
    size_t i = 2;
    while (i < need && i < n && u[i] >= 0x80 && u[i] <= 0xBF)
        i++;
    return i;
}

// Appends s as JSON string content: control bytes dropped, '"' and '\'
// escaped, every ill-formed UTF-8 subpart written as U+FFFD. Returns the
// number of bytes appended.
size_t json_escape(gbuf *out, const char *s) {
    size_t before = out->n, len = strlen(s), i = 0;
    while (i < len) {
        size_t good = i + utf8_valid_prefix(s + i, len - i);
        while (i < good) {
            size_t j = i;
            while (j < good && static_cast<unsigned char>(s[j]) >= 0x20 && s[j] != '"' &&
                   s[j] != '\\')
                j++;
            gb_put(out, s + i, j - i);
            if (j < good) {
                if (s[j] == '"' || s[j] == '\\') {
                    gb_putchr(out, '\\');
                    gb_putchr(out, s[j]);
                }
                j++;
            }
            i = j;
        }
        if (i < len) {
            gb_put(out, "\xEF\xBF\xBD", 3);
            i += bad_utf8_len(reinterpret_cast<const unsigned char *>(s + i), len - i);
        }
    }
    return out->bad ? 0 : out->n - before;
}

// Skips the text of a raw-text element named name: returns the '<' of its
// end tag, or end when the page never closes it.
const char *skip_raw(const char *p, const char *end, const char *name, size_t nlen) {
    for (;;) {
        const char *lt = static_cast<const char *>(memchr(p, '<', static_cast<size_t>(end - p)));
        if (!lt) return end;
        const char *n = lt + 2;
        if (static_cast<size_t>(end - lt) > nlen + 2 && lt[1] == '/' && ci_eq(n, nlen, name)) {
            unsigned char c = static_cast<unsigned char>(n[nlen]);
            if (is_ws(c) || c == '/' || c == '>') return lt;
        }
        p = lt + 1;
    }
}

// Elements whose content the tokenizer reads as text, never as tags.
const char *raw_text_name(const char *name, size_t n) {
    static const char *const kRaw[] = {"script", "style",   "textarea", "title",    "xmp",
                                       "iframe", "noembed", "noframes", "plaintext"};
    for (const char *r : kRaw)
        if (ci_eq(name, n, r)) return r;
    return nullptr;
}

// End of a comment whose text starts at p (after "<!--"): the byte after
// its closing '>', or NULL when the page ends inside it.
const char *comment_end(const char *p, const char *end) {
    // "<!-->" and "<!--->" are complete (empty) comments.
    if (p < end && *p == '>') return p + 1;
    if (end - p >= 2 && p[0] == '-' && p[1] == '>') return p + 2;
    for (;;) {
        const char *d = static_cast<const char *>(memchr(p, '-', static_cast<size_t>(end - p)));
        if (!d || end - d < 3) return nullptr;
        if (d[1] == '-') {
            if (d[2] == '>') return d + 3;
            if (d[2] == '!' && end - d >= 4 && d[3] == '>') return d + 4;
        }
        p = d + 1;
    }
}

// The byte after the next '>' from p, or NULL.
const char *after_gt(const char *p, const char *end) {
    const char *gt = static_cast<const char *>(memchr(p, '>', static_cast<size_t>(end - p)));
    return gt ? gt + 1 : nullptr;
}

// Removes what a URL parser ignores in an href: leading and trailing C0
// controls and spaces, tabs and line breaks anywhere.
void clean_href(char *h) {
    char *r = h;
    while (*r && static_cast<unsigned char>(*r) <= 0x20)
        r++;
    char *w = h;
    for (; *r; r++)
        if (*r != '\t' && *r != '\n' && *r != '\r') *w++ = *r;
    while (w > h && static_cast<unsigned char>(w[-1]) <= 0x20)
        w--;
    *w = 0;
}

// Set of the addresses already written, for dropping duplicates in constant
// time each. The texts live in one gbuf (each followed by its NUL); slots
// hold their offset plus one. Allocation failures only let duplicates pass.
struct seen_set {
    gbuf text;
    size_t *slot;
    uint64_t *hash;
    size_t cap, count;
};

void seen_init(seen_set *s) {
    gb_init(&s->text);
    s->slot = nullptr;
    s->hash = nullptr;
    s->cap = s->count = 0;
}

void seen_free(seen_set *s) {
    gb_free(&s->text);
    free(s->slot);
    free(s->hash);
}

bool seen_grow(seen_set *s) {
    size_t cap = s->cap ? s->cap * 2 : 64;
    size_t *slot = static_cast<size_t *>(ov_calloc(cap, sizeof(size_t)));
    uint64_t *hash = static_cast<uint64_t *>(ov_calloc(cap, sizeof(uint64_t)));
    if (!slot || !hash) {
        free(slot);
        free(hash);
        return false;
    }
    for (size_t i = 0; i < s->cap; i++) {
        if (!s->slot[i]) continue;
        size_t j = s->hash[i] & (cap - 1);
        while (slot[j])
            j = (j + 1) & (cap - 1);
        slot[j] = s->slot[i];
        hash[j] = s->hash[i];
    }
    free(s->slot);
    free(s->hash);
    s->slot = slot;
    s->hash = hash;
    s->cap = cap;
    return true;
}

// True when url was added before; otherwise adds it (when memory allows).
bool seen_check_add(seen_set *s, const char *url) {
    size_t len = strlen(url);
    uint64_t h = ovpod_fnv1a(url, len, kFnvOffset);
    if (s->cap) {
        size_t j = h & (s->cap - 1);
        for (; s->slot[j]; j = (j + 1) & (s->cap - 1)) {
            const char *t = s->text.p + s->slot[j] - 1;
            if (s->hash[j] == h && strlen(t) == len && !memcmp(t, url, len)) return true;
        }
    }
    if ((s->count + 1) * 2 > s->cap && !seen_grow(s)) return false;
    size_t off = s->text.n;
    gb_put(&s->text, url, len + 1);
    if (s->text.bad) return false;
    size_t j = h & (s->cap - 1);
    while (s->slot[j])
        j = (j + 1) & (s->cap - 1);
    s->slot[j] = off + 1;
    s->hash[j] = h;
    s->count++;
    return false;
}

struct scan_result {
    gbuf links; // per link: href NUL title NUL
    char base[2048];
    bool has_base;
};

// Reads a link or base tag (text between '<' and '>').
void take_tag(const char *tag, size_t tlen, bool link, scan_result *r) {
    if (link) {
        char rel[64] = {0}, type[64] = {0}, href[2048] = {0}, title[512] = {0};
        tag_attr(tag, tlen, "rel", rel, sizeof rel);
        if (!ci_contains(rel, "alternate")) return;
        tag_attr(tag, tlen, "type", type, sizeof type);
        if (!is_feed_type(type)) return;
        tag_attr(tag, tlen, "href", href, sizeof href);
        clean_href(href);
        if (!href[0]) return;
        // Titles are shown to people: every named reference, as a browser would.
        tag_attr(tag, tlen, "title", title, sizeof title, true);
        gb_put(&r->links, href, strlen(href) + 1);
        gb_put(&r->links, title, strlen(title) + 1);
    } else if (!r->has_base) {
        // The first base element with an href sets the base of every link.
        r->base[0] = 0;
        if (tag_attr(tag, tlen, "href", r->base, sizeof r->base)) {
            clean_href(r->base);
            r->has_base = true;
        }
    }
}

// One pass over the page, collecting the feed links and the base address.
void scan_page(const char *p, const char *end, scan_result *r) {
    auto nothing = [](const char *, size_t, const char *, size_t) { return false; };
    while (p < end) {
        const char *lt = static_cast<const char *>(memchr(p, '<', static_cast<size_t>(end - p)));
        if (!lt || lt + 1 >= end) return;
        const char *q = lt + 1;
        unsigned char c = static_cast<unsigned char>(*q);
        if (is_alpha(c)) {
            const char *ne = name_end(q, end);
            const char *gt = walk_attrs(ne, end, nothing);
            if (gt >= end) return; // the page ends inside the tag
            size_t nlen = static_cast<size_t>(ne - q);
            bool link = ci_eq(q, nlen, "link");
            if (link || ci_eq(q, nlen, "base")) take_tag(q, static_cast<size_t>(gt - q), link, r);
            p = gt + 1;
            if (const char *raw = raw_text_name(q, nlen)) {
                if (!strcmp(raw, "plaintext")) return;
                p = skip_raw(p, end, raw, nlen);
            }
        } else if (c == '/') {
            if (q + 1 < end && is_alpha(static_cast<unsigned char>(q[1]))) {
                const char *gt = walk_attrs(name_end(q + 1, end), end, nothing);
                if (gt >= end) return;
                p = gt + 1;
            } else if (q + 1 < end && q[1] == '>') {
                p = q + 2;
            } else {
                p = after_gt(q, end); // bogus comment
            }
        } else if (c == '!') {
            if (end - q >= 3 && q[1] == '-' && q[2] == '-')
                p = comment_end(q + 3, end);
            else
                p = after_gt(q, end); // doctype, CDATA and other declarations
        } else if (c == '?') {
            p = after_gt(q, end);
        } else {
            p = q; // a lone '<' is text
        }
        if (!p) return;
    }
}

} // namespace

int ovpod_discover_feeds(const char *html, int64_t len, const char *page_url, char **out, char *err,
                         int n) {
    if (err && n > 0) err[0] = 0;
    if (!out) return -1;
    *out = nullptr;
    if (!html || len <= 0) {
        *out = xstrdup_u("[]");
        return 0;
    }
    if (len > kMaxPage) {
        ov_msg(err, n, "%s", "page larger than 16 MB");
        return -1;
    }

    scan_result sr;
    scan_result *r = &sr;
    gb_init(&r->links);
    r->has_base = false;
    scan_page(html, html + len, r);

    gbuf js;
    gb_init(&js);
    gb_putchr(&js, '[');
    // A reference that cannot be resolved for want of memory must not pass
    // for one that does not resolve: the base would silently be the page's.
    bool nomem = false;
    auto resolve = [&nomem](const char *ref, const char *against) {
        long failures = ov_alloc_failures();
        char *u = ovpod_resolve_url(ref, against);
        if (ov_alloc_failures() != failures) nomem = true;
        return u;
    };
    char *base_owned = nullptr;
    const char *base = page_url;
    if (r->has_base) {
        base_owned = resolve(r->base, page_url);
        if (base_owned && ovpod_url_is_http(base_owned)) base = base_owned;
    }
    seen_set seen;
    seen_init(&seen);
    // Duplicates are judged on the address as the answer writes it: two
    // hrefs whose ill-formed bytes repair alike are one link.
    gbuf written;
    gb_init(&written);
    int count = 0;
    for (size_t i = 0; !r->links.bad && !written.bad && i < r->links.n;) {
        const char *href = r->links.p + i;
        const char *title = href + strlen(href) + 1;
        i = static_cast<size_t>(title + strlen(title) + 1 - r->links.p);
        char *url = resolve(href, base);
        written.n = 0;
        if (url && ovpod_url_is_http(url)) json_escape(&written, url);
        if (written.n && !written.bad && !seen_check_add(&seen, written.p)) {
            if (count) gb_putchr(&js, ',');
            gb_puts(&js, "{\"url\":\"");
            gb_put(&js, written.p, written.n);
            gb_puts(&js, "\",\"title\":\"");
            json_escape(&js, title);
            gb_puts(&js, "\"}");
            count++;
        }
        free(url);
    }
    gb_putchr(&js, ']');
    bool bad = js.bad || r->links.bad || written.bad || nomem;
    gb_free(&written);
    seen_free(&seen);
    free(base_owned);
    gb_free(&r->links);
    if (bad) {
        gb_free(&js);
        ov_msg(err, n, "%s", "out of memory");
        return -1;
    }
    *out = js.p;
    return 0;
}
