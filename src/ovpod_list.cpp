// The list operation: the root listing (one folder per feed) and the folder
// listing (a feed's playable episodes, newest first).
#include <cstdio>

#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

struct epi_key {
    const feed_item *it;
    const char *feedurl;
};

bool is_cont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

size_t utf8_len_of_lead(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

} // namespace

char *seg_name(const char *s, size_t *outn) {
    *outn = 0;
    if (!*s) return xstrdup_u("");
    gbuf b;
    gb_init(&b);
    long budget = 256;
    size_t i = 0;
    // Start and expected length of the last multi-byte character copied, so
    // that a cut never leaves half a character behind.
    size_t lead_at = 0, lead_need = 0, lead_have = 0;
    while (s[i]) {
        unsigned char c = static_cast<unsigned char>(s[i++]);
        if (c == '/') {
            gb_put(&b, "\xE2\x88\x95", 3);
            budget -= 3;
            lead_need = 0;
        } else if (c < 0x20 || c == 0x7F) {
            gb_putchr(&b, ' ');
            budget -= 1;
            lead_need = 0;
        } else {
            if (c >= 0xC0) {
                lead_at = b.n;
                lead_need = utf8_len_of_lead(c);
                lead_have = 1;
            } else if (is_cont(c) && lead_need) {
                lead_have++;
            } else {
                lead_need = 0;
            }
            gb_putchr(&b, static_cast<char>(c));
            budget -= 1;
        }
        if (budget <= 0) break;
    }
    if (s[i] && lead_need && lead_have < lead_need && is_cont(static_cast<unsigned char>(s[i])) &&
        !b.bad && lead_at <= b.n) {
        b.n = lead_at;
        b.p[b.n] = 0;
    }
    if (b.p && b.n > 0) {
        *outn = b.n;
        return b.p;
    }
    gb_free(&b);
    return xstrdup_u("");
}

char *pct_encode(const char *s) {
    static const char hex[] = "0123456789ABCDEF";
    size_t n = strlen(s);
    char *o = static_cast<char *>(ov_malloc(n * 3 + 1));
    if (!o) return nullptr;
    char *w = o;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            *w++ = static_cast<char>(c);
        } else {
            *w++ = '%';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 15];
        }
    }
    *w = 0;
    return o;
}

int cmp_mtime_desc(const void *a, const void *b) {
    const feed_item *x = static_cast<const epi_key *>(a)->it;
    const feed_item *y = static_cast<const epi_key *>(b)->it;
    int xk = x->mtime != -1, yk = y->mtime != -1;
    if (xk != yk) return yk - xk;
    if (!xk || x->mtime == y->mtime) return x->seq - y->seq;
    return x->mtime < y->mtime ? 1 : -1;
}

char *root_json(ctx *c) {
    jwriter w;
    w.begin_array();
    for (int i = 0; i < c->nroots; i++) {
        const source_t *s = &c->roots[i];
        if (s->bad || s->page) continue;
        if (!s->url) return nullptr;
        const char *title = s->feed.format ? s->feed.title : s->title_hint;
        if (!title || !*title) title = s->url;
        size_t nlen = 0;
        char *name = seg_name(title, &nlen);
        if (!name) return nullptr;
        w.begin_object();
        w.key("name");
        w.str(name, nlen);
        w.key("path");
        w.str(s->url);
        w.key("id");
        w.str(s->url);
        w.key("folder");
        w.boolean(true);
        w.key("size");
        w.i64(-1);
        if (s->feed.image) {
            w.key("image");
            w.str(s->feed.image);
        }
        w.end_object();
        free(name);
        if (!w.ok()) return nullptr;
    }
    w.end_array();
    return w.take();
}

// The folder listing's entries, once per writer: a measuring one, then the
// one that keeps the text. Both passes must write the same bytes.
static void write_episodes(jwriter &w, const source_t *s, const feed_item *taken, int n) {
    w.begin_array();
    char numbered[64];
    size_t ulen = strlen(s->url);
    for (int i = 0; i < n && w.ok(); i++) {
        const feed_item *it = &taken[i];
        char *esc = pct_encode(it->id);
        char *path = esc ? static_cast<char *>(ov_malloc(ulen + 1 + strlen(esc) + 1)) : nullptr;
        if (path) snprintf(path, ulen + 1 + strlen(esc) + 1, "%s/%s", s->url, esc);
        const char *title;
        if (it->title && *it->title) {
            title = it->title;
        } else if (*it->id && !it->id_fallback) {
            title = it->id;
        } else {
            snprintf(numbered, sizeof numbered, "episode %d", i + 1);
            title = numbered;
        }
        size_t nlen = 0;
        char *name = path ? seg_name(title, &nlen) : nullptr;
        if (name) {
            w.begin_object();
            w.key("name");
            w.str(name, nlen);
            w.key("path");
            w.str(path);
            w.key("folder");
            w.boolean(false);
            w.key("size");
            w.i64(it->size);
            w.key("mtime_ms");
            w.i64(it->mtime);
            w.key("id");
            w.str(it->id);
            w.key("locator");
            w.str(it->url);
            w.key("duration_s");
            w.i64(it->dur);
            w.key("guid_fallback");
            w.boolean(it->id_fallback != 0);
            if (it->title) {
                w.key("title");
                w.str(it->title);
            }
            if (it->enclosure_type) {
                w.key("enclosure_type");
                w.str(it->enclosure_type);
            }
            w.end_object();
        }
        free(name);
        free(path);
        free(esc);
    }
    w.end_array();
}

char *episodes_json(source_t *s) {
    // An entry whose texts could not be made is left out by the writer; the
    // answer must then be "out of memory", not a shorter list.
    const long failures = ov_alloc_failures();
    const feed_t *f = &s->feed;
    int cap = f->nitems > 1 ? f->nitems : 1;
    // One block: the taken items and a hash of each id, so that the
    // duplicate check compares whole strings only when the hashes agree.
    void *mem = ov_malloc((sizeof(feed_item) + sizeof(uint64_t)) * static_cast<size_t>(cap));
    if (!mem) return nullptr;
    feed_item *taken = static_cast<feed_item *>(mem);
    uint64_t *hash = reinterpret_cast<uint64_t *>(taken + cap);
    int n = 0;
    for (int i = 0; i < f->nitems; i++) {
        const feed_item *it = &f->items[i];
        if (!it->url || !*it->url || !it->id) continue;
        uint64_t h = ovpod_fnv1a(it->id, strlen(it->id), kFnvOffset);
        bool dup = false;
        for (int j = 0; j < n && !dup; j++)
            dup = hash[j] == h && strcmp(taken[j].id, it->id) == 0;
        if (dup) continue;
        hash[n] = h;
        taken[n++] = *it;
    }

    if (n > 1) {
        epi_key *keys = static_cast<epi_key *>(ov_malloc(sizeof(epi_key) * n));
        feed_item *sorted =
            keys ? static_cast<feed_item *>(ov_malloc(sizeof(feed_item) * n)) : nullptr;
        if (keys && sorted) {
            for (int i = 0; i < n; i++)
                keys[i] = {&taken[i], s->url};
            qsort(keys, static_cast<size_t>(n), sizeof(epi_key), cmp_mtime_desc);
            for (int i = 0; i < n; i++)
                sorted[i] = *keys[i].it;
            memcpy(taken, sorted, sizeof(feed_item) * n);
        }
        free(sorted);
        free(keys);
    }

    ovpod_stats *st = ovpod_stats_get();
    unsigned long fallback = 0;
    for (int i = 0; i < n; i++)
        fallback += taken[i].id_fallback != 0;
    stat_add(st->items_kept, static_cast<unsigned long>(n));
    stat_add(st->items_fallback, fallback);

    // Sized first, then written into one block of exactly that size: the
    // answer is held once, with no doubling slack and no copy.
    size_t need = 0;
    jwriter m(true);
    write_episodes(m, s, taken, n);
    if (m.ok()) need = m.size();
    jwriter w;
    if (m.ok()) w.reserve(need);
    write_episodes(w, s, taken, n);
    free(taken);
    if (!m.ok() || ov_alloc_failures() != failures) return nullptr;
    return w.take();
}

int op_list(const telvane_io *io, const char *settings_json, const char *folder_id, char *out,
            int cap) {
    op_sources o;
    int rc = open_sources(&o, io, settings_json, out, cap);
    if (rc != OVRCH_OK) return rc;
    ctx *c = o.c;

    if (!folder_id || !*folder_id) {
        bool any = false;
        for (int i = 0; i < c->nroots && !any; i++)
            any = !c->roots[i].bad;
        if (!any) {
            if (c->last_fail) return fail(c->last_fail, out, cap, "%s", c->last_err);
            return fail(OVRCH_E_PROTOCOL, out, cap, "no feeds found");
        }
        char *json = root_json(c);
        if (!json) return fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
        return emit(json, out, cap);
    }

    int idx = source_find(c, folder_id);
    if (idx < 0) {
        // Folder identifiers are feed addresses; private feeds carry tokens.
        char red[256];
        ovpod_redact_url(folder_id, red, sizeof red);
        return fail(OVRCH_E_NOTFOUND, out, cap, "folder not found: %s", red);
    }
    int frc = fetch_feed(c, idx);
    if (c->nomem) return fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    if (frc != OVRCH_OK) {
        const source_t *s = &c->roots[idx];
        int code = s->bad ? s->code : frc;
        if (code == 0) code = OVRCH_E_NETWORK;
        return fail(code, out, cap, "%s", s->err[0] ? s->err : "feed fetch failed");
    }
    char *json = episodes_json(&c->roots[idx]);
    if (!json) return fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    return emit(json, out, cap);
}
