// Which addresses the library accepts, how they are shown in messages, and
// how links found in pages become absolute addresses. No state, no locks.
#include "ovpod_internal.h"

namespace {

bool is_alpha(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Length of the scheme before its ':', or 0 when the text has none.
size_t scheme_len(const char *s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    if (!is_alpha(p[0])) return 0;
    size_t i = 1;
    while (is_alpha(p[i]) || is_digit(p[i]) || p[i] == '+' || p[i] == '-' || p[i] == '.')
        i++;
    return p[i] == ':' ? i : 0;
}

// Scheme followed by "//": the offset just past the slashes, else 0.
size_t after_slashes(const char *s) {
    size_t k = scheme_len(s);
    if (!k || s[k + 1] != '/' || s[k + 2] != '/') return 0;
    return k + 3;
}

size_t authority_end(const char *s, size_t from) {
    return from + strcspn(s + from, "/?#");
}

// The parts of a reference, as offsets and lengths into its text. A
// component that is absent has has_* == false (an empty query differs from
// no query).
struct uparts {
    const char *s;
    size_t scheme, auth_at, auth_len, path_at, path_len, query_at, query_len, frag_at, frag_len;
    bool has_scheme, has_auth, has_query, has_frag;
};

void split(const char *s, uparts *u) {
    memset(u, 0, sizeof *u);
    u->s = s;
    size_t i = 0;
    size_t k = scheme_len(s);
    if (k) {
        u->has_scheme = true;
        u->scheme = k;
        i = k + 1;
    }
    if (s[i] == '/' && s[i + 1] == '/') {
        u->has_auth = true;
        u->auth_at = i + 2;
        i = authority_end(s, i + 2);
        u->auth_len = i - u->auth_at;
    }
    u->path_at = i;
    i += strcspn(s + i, "?#");
    u->path_len = i - u->path_at;
    if (s[i] == '?') {
        u->has_query = true;
        u->query_at = ++i;
        i += strcspn(s + i, "#");
        u->query_len = i - u->query_at;
    }
    if (s[i] == '#') {
        u->has_frag = true;
        u->frag_at = i + 1;
        u->frag_len = strlen(s + i + 1);
    }
}

bool at(const char *p, size_t n, const char *lit) {
    size_t l = strlen(lit);
    return n >= l && memcmp(p, lit, l) == 0;
}

bool is(const char *p, size_t n, const char *lit) {
    return n == strlen(lit) && memcmp(p, lit, n) == 0;
}

// Drop the last segment of the output and its preceding '/'.
size_t pop_segment(const char *b, size_t o) {
    while (o > 0 && b[o - 1] != '/')
        o--;
    return o > 0 ? o - 1 : 0;
}

// Removes "." and ".." segments from b[0..n) in place; returns the new
// length. The output never outruns the input, so one buffer serves both.
size_t remove_dots(char *b, size_t n) {
    size_t i = 0, o = 0;
    while (i < n) {
        const char *p = b + i;
        size_t r = n - i;
        if (at(p, r, "../")) {
            i += 3;
        } else if (at(p, r, "./")) {
            i += 2;
        } else if (at(p, r, "/./")) {
            i += 2;
        } else if (is(p, r, "/.")) {
            b[o++] = '/';
            i = n;
        } else if (at(p, r, "/../")) {
            o = pop_segment(b, o);
            i += 3;
        } else if (is(p, r, "/..")) {
            o = pop_segment(b, o);
            b[o++] = '/';
            i = n;
        } else if (is(p, r, ".") || is(p, r, "..")) {
            i = n;
        } else {
            size_t j = i + 1;
            while (j < n && b[j] != '/')
                j++;
            memmove(b + o, b + i, j - i);
            o += j - i;
            i = j;
        }
    }
    return o;
}

struct out_t {
    char *p;
    size_t n;
};

void put(out_t *o, const char *s, size_t n) {
    memcpy(o->p + o->n, s, n);
    o->n += n;
}

} // namespace

int ovpod_url_is_http(const char *s) {
    if (!s) return 0;
    size_t k = scheme_len(s);
    if (k != 4 && k != 5) return 0;
    static const char http[] = "https";
    for (size_t i = 0; i < k; i++)
        if ((s[i] | 0x20) != http[i]) return 0;
    if (s[k + 1] != '/' || s[k + 2] != '/') return 0;
    if (authority_end(s, k + 3) == k + 3) return 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        if (*p < 0x20 || *p == 0x7F) return 0;
    return 1;
}

void ovpod_redact_url(const char *url, char *out, size_t n) {
    if (!out || n == 0) return;
    out[0] = 0;
    if (!url) return;
    size_t o = 0;
    auto emit = [&](const char *s, size_t len) {
        for (size_t i = 0; i < len && o + 1 < n; i++)
            out[o++] = s[i];
    };
    size_t i = after_slashes(url);
    if (i) {
        emit(url, i);
        size_t end = authority_end(url, i);
        for (size_t j = i; j < end; j++)
            if (url[j] == '@') i = j + 1;
        emit(url + i, end - i);
        i = end;
    }
    size_t end = i + strcspn(url + i, "?#");
    emit(url + i, end - i);
    if (url[end]) emit("?<redacted>", 11);
    out[o] = 0;
}

char *ovpod_resolve_url(const char *ref, const char *base) {
    if (!ref || !*ref) return nullptr;
    if (ovpod_url_is_http(ref)) return xstrdup_u(ref);

    uparts r, b;
    split(ref, &r);
    if (!r.has_scheme) {
        if (!base || !after_slashes(base)) return nullptr;
        split(base, &b);
    }
    size_t ref_len = strlen(ref);
    // Nothing in the target is longer than base and reference together;
    // the slack covers the separators and a merged '/'.
    size_t cap = ref_len + (r.has_scheme ? 0 : strlen(base)) + 8;
    out_t o = {static_cast<char *>(ov_malloc(cap)), 0};
    if (!o.p) return nullptr;

    const uparts *sch = r.has_scheme ? &r : &b;
    put(&o, sch->s, sch->scheme);
    put(&o, ":", 1);

    const uparts *au = (r.has_scheme || r.has_auth) ? &r : &b;
    if (au->has_auth) {
        put(&o, "//", 2);
        put(&o, au->s + au->auth_at, au->auth_len);
    }

    const uparts *q = &r; // whose query the target carries
    size_t path_at = o.n;
    if (r.has_scheme || r.has_auth) {
        put(&o, ref + r.path_at, r.path_len);
        o.n = path_at + remove_dots(o.p + path_at, o.n - path_at);
    } else if (r.path_len == 0) {
        put(&o, base + b.path_at, b.path_len);
        if (!r.has_query) q = &b;
    } else {
        if (ref[r.path_at] != '/') {
            if (b.path_len == 0) {
                put(&o, "/", 1);
            } else {
                size_t dir = b.path_len;
                while (dir > 0 && base[b.path_at + dir - 1] != '/')
                    dir--;
                put(&o, base + b.path_at, dir);
            }
        }
        put(&o, ref + r.path_at, r.path_len);
        o.n = path_at + remove_dots(o.p + path_at, o.n - path_at);
    }

    if (q->has_query) {
        put(&o, "?", 1);
        put(&o, q->s + q->query_at, q->query_len);
    }
    if (r.has_frag) {
        put(&o, "#", 1);
        put(&o, ref + r.frag_at, r.frag_len);
    }
    o.p[o.n] = 0;
    return o.p;
}

char *ovpod_playable_url(const char *ref, const char *base, int *nomem) {
    *nomem = 0;
    if (!ref || !*ref) return nullptr;
    char *u = nullptr;
    if (ovpod_url_is_http(ref)) {
        u = xstrdup_u(ref);
    } else {
        // A reference with a scheme of its own (javascript:, data:, file:) is
        // never made http(s) by resolving it; nor is one against no base.
        if (scheme_len(ref) || !ovpod_url_is_http(base)) return nullptr;
        u = ovpod_resolve_url(ref, base);
        if (u && !ovpod_url_is_http(u)) {
            free(u);
            return nullptr;
        }
    }
    if (!u) *nomem = 1;
    return u;
}
