// Turning configured addresses into loaded roots: a feed, or a web page
// whose advertised feeds become further (not yet fetched) roots.
#include <cstdio>

#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

void set_failed(source_t *s, int code, const char *msg) {
    s->bad = 1;
    s->code = code;
    snprintf(s->err, sizeof s->err, "%s", msg);
}

// A body that was refused as a feed and is no page with feed links either.
int rejected(source_t *s, const char *msg) {
    set_failed(s, OVRCH_E_PROTOCOL, msg);
    stat_add(ovpod_stats_get()->feeds_rejected);
    return OVRCH_E_PROTOCOL;
}

inline bool ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool ci_starts(const char *p, const char *e, const char *lit) {
    for (; *lit; p++, lit++)
        if (p >= e || (*p >= 'A' && *p <= 'Z' ? *p | 0x20 : *p) != *lit) return false;
    return true;
}

// Whether a body meant to be a feed: after a byte order mark and white space
// it opens with an XML declaration, or its first element (past comments and
// declarations) is rss, rdf:RDF or feed. Then the parser's refusal is the
// cause worth telling, not the missing feed links.
bool looks_like_feed(const char *b, size_t n) {
    const char *p = b, *e = b + n;
    if (n >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    for (;;) {
        while (p < e && ws(*p))
            p++;
        if (ci_starts(p, e, "<?xml")) return true;
        if (ci_starts(p, e, "<!--")) {
            const char *q = p + 4;
            while ((q = static_cast<const char *>(memchr(q, '>', static_cast<size_t>(e - q)))) &&
                   !(q - 2 >= p + 4 && q[-1] == '-' && q[-2] == '-'))
                q++;
            if (!q) return false;
            p = q + 1;
        } else if (ci_starts(p, e, "<!") || ci_starts(p, e, "<?")) {
            const char *q = static_cast<const char *>(memchr(p, '>', static_cast<size_t>(e - p)));
            if (!q) return false;
            p = q + 1;
        } else {
            break;
        }
    }
    if (p >= e || *p != '<') return false;
    const char *name = ++p;
    while (p < e && !ws(*p) && *p != '>' && *p != '/')
        p++;
    size_t nl = static_cast<size_t>(p - name);
    return (nl == 3 && ci_starts(name, e, "rss")) || (nl == 4 && ci_starts(name, e, "feed")) ||
           (nl == 7 && ci_starts(name, e, "rdf:rdf"));
}

// Appends the feeds of a discovery answer after the page's own slot.
// Returns the number of roots added, or -1 when the text is no JSON array.
int add_discovered(source_ctx *c, const char *links, bool *nomem) {
    jdoc *d = nullptr;
    int rc = jdoc_parse(links, strlen(links), &d);
    if (rc != JSON_OK) {
        *nomem = rc == JSON_NOMEM;
        return -1;
    }
    const jval *arr = jdoc_root(d);
    if (!jv_is_array(arr)) {
        jdoc_free(d);
        return -1;
    }
    int added = 0;
    size_t n = jv_count(arr);
    for (size_t i = 0; i < n && c->nroots < kMaxRoots; i++) {
        const jval *el = jv_at(arr, i);
        const char *url = jv_str(jv_get(el, "url"));
        const char *title = jv_str(jv_get(el, "title"));
        if (!url || !*url) continue;
        source_t *r = &c->roots[c->nroots];
        memset(r, 0, sizeof *r);
        r->url = xstrdup_u(url);
        if (!r->url) continue; // out of memory: the link is dropped
        if (title && *title) r->title_hint = xstrdup_u(title);
        c->nroots++;
        added++;
    }
    jdoc_free(d);
    return added;
}

} // namespace

// Loads one address; load_source wraps it to notice exhausted memory.
static int load_one(source_ctx *c, const char *url, source_t *s) {
    memset(s, 0, sizeof *s);
    s->url = xstrdup_u(url);
    if (!s->url) return OVRCH_E_PROTOCOL;

    char emsg[300];
    char *body = nullptr;
    long status = 0;
    int rc = ovpod_get(c->io, url, &body, &status, emsg, sizeof emsg);
    if (rc != OVRCH_OK) {
        s->bad = 1;
        s->code = rc;
        snprintf(s->err, sizeof s->err, "%.200s", emsg);
        return rc;
    }
    if (status != 200) {
        s->bad = 1;
        s->code = 0;
        snprintf(s->err, sizeof s->err, "HTTP %ld", status);
        ovpod_body_release(body);
        return OVRCH_OK;
    }

    // The same body parsed before: the feed is shared, not parsed again.
    if ((s->memo = ovpod_memo_get(body))) {
        ovpod_body_release(body);
        s->feed = *ovpod_memo_feed(s->memo);
        stat_add(ovpod_stats_get()->feeds_parsed);
        return OVRCH_OK;
    }

    size_t len = ovpod_body_len(body);
    char perr[160] = "";
    feed_t parsed;
    const long failures = ov_alloc_failures();
    if (ovpod_feed_parse(body, len, &parsed, perr, sizeof perr) == 0) {
        // A feed that lost a field to a failed allocation is no feed to
        // share: the operation answers "out of memory", and the next one
        // parses again.
        if (ov_alloc_failures() == failures) s->memo = ovpod_memo_put(body, &parsed);
        ovpod_body_release(body);
        if (!s->memo) {
            ovpod_feed_free(&parsed);
            set_failed(s, OVRCH_E_PROTOCOL, "out of memory");
            return OVRCH_E_PROTOCOL;
        }
        s->feed = *ovpod_memo_feed(s->memo);
        stat_add(ovpod_stats_get()->feeds_parsed);
        return OVRCH_OK;
    }

    // Not a feed: take it for a web page that may advertise feeds.
    char derr[160] = "";
    char *links = nullptr;
    int drc = ovpod_discover_feeds(body, static_cast<int64_t>(len), url, &links, derr, sizeof derr);
    bool feedlike = looks_like_feed(body, len);
    ovpod_body_release(body);
    char msg[sizeof s->err];
    snprintf(msg, sizeof msg, "no feeds found at page; not a feed: %s", perr);
    if (drc != 0 || !links) {
        free(links);
        // A feed too large to parse is too large to scan as well; the
        // parser's word on it is the one worth showing.
        if (feedlike) return rejected(s, msg);
        return rejected(s, derr[0] ? derr : "discovery failed");
    }
    bool nomem = false;
    int added = add_discovered(c, links, &nomem);
    free(links);
    if (added < 0) return rejected(s, nomem ? "out of memory" : "discovery returned no array");
    if (added == 0) return rejected(s, feedlike ? msg : "no feeds found at page");
    s->page = 1;
    return OVRCH_OK;
}

int load_source(source_ctx *c, const char *url, source_t *s) {
    // The parser, discovery and the fetch each degrade on their own when an
    // allocation fails (a dropped field, a skipped link, a failed source);
    // the operations must not mistake that for what the sources hold.
    long failures = ov_alloc_failures();
    int rc = load_one(c, url, s);
    if (ov_alloc_failures() != failures) c->nomem = 1;
    return rc;
}

void load_roots(source_ctx *c, char *const *urls, int nurls) {
    for (int i = 0; i < nurls; i++) {
        if (c->nroots >= kMaxRoots) break;
        // Count the slot first so that roots discovered while loading it
        // land after it.
        source_t *s = &c->roots[c->nroots++];
        int rc = load_source(c, urls[i], s);
        if (rc != OVRCH_OK) {
            c->last_fail = rc;
            snprintf(c->last_err, sizeof c->last_err, "%s", s->err);
        }
    }
}

int source_find(const source_ctx *c, const char *folder_id) {
    if (!folder_id[0]) return -1;
    for (int i = 0; i < c->nroots; i++)
        if (c->roots[i].url && strcmp(c->roots[i].url, folder_id) == 0) return i;
    return -1;
}

int fetch_feed(source_ctx *c, int idx) {
    source_t *s = &c->roots[idx];
    if (s->feed.format != 0) return OVRCH_OK;
    char *url = xstrdup_u(s->url ? s->url : "");
    if (!url) {
        c->nomem = 1;
        return OVRCH_E_PROTOCOL;
    }
    int page = s->page;
    source_free(s);
    int rc = load_source(c, url, s);
    s->page = page;
    free(url);
    return rc;
}

void source_free(source_t *s) {
    free(s->url);
    free(s->title_hint);
    ovpod_memo_release(s->memo);
    memset(s, 0, sizeof *s);
}

void source_ctx_free(source_ctx *c) {
    for (int i = 0; i < c->nroots; i++)
        source_free(&c->roots[i]);
    c->nroots = 0;
}

op_sources::~op_sources() {
    if (c) {
        source_ctx_free(c);
        free(c);
    }
    ovpod_free_settings(&st);
}

int open_sources(op_sources *o, const telvane_io *io, const char *settings_json, char *out,
                 int cap) {
    char msg[300];
    int rc = ovpod_read_settings(settings_json, &o->st, msg, sizeof msg);
    if (rc != OVRCH_OK) return result_fail(rc, out, cap, "%s", msg);
    if (!io || !io->http_get) return result_fail(OVRCH_E_CONFIG, out, cap, "no telvane_io backend");
    // 256 roots are too large for a host thread's stack.
    o->c = static_cast<source_ctx *>(ov_calloc(1, sizeof(source_ctx)));
    if (!o->c) return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    o->c->io = io;
    load_roots(o->c, o->st.urls, o->st.nurls);
    if (o->c->nomem) return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    return OVRCH_OK;
}
