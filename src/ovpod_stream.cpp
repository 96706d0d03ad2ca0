// The stream-URL operation: the address to play an episode from. An entry
// that carries its http(s) address is answered without settings or fetch.
#include <initializer_list>

#include "ovpod_feed_ext.h"
#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

// The root a listing entry's own "path" names: the folder's address, '/',
// then the entry's id percent-encoded. -1 when the path is not of that form.
int entry_folder(source_ctx *c, const char *path, const char *id, bool *nomem) {
    const char *slash = strrchr(path, '/');
    if (!slash || slash == path) return -1;
    char *esc = pct_encode(id);
    char *dir = esc ? xstrndup_u(path, static_cast<size_t>(slash - path)) : nullptr;
    int idx = -1;
    if (!dir)
        *nomem = true;
    else if (strcmp(slash + 1, esc) == 0)
        idx = source_find(c, dir);
    free(dir);
    free(esc);
    return idx;
}

// Looks the entry up in its folder's feed. Returns the item's playable
// address, or NULL with *code set (0 when nothing failed with a code).
char *lookup(source_ctx *c, const char *folder, const char *id, int *code, bool *nomem) {
    *code = 0;
    *nomem = false;
    if (!folder || !*folder) return nullptr;
    int idx = source_find(c, folder);
    if (idx < 0 && id) idx = entry_folder(c, folder, id, nomem);
    if (idx < 0) return nullptr;
    if (fetch_feed(c, idx) != OVRCH_OK) {
        const source_t *s = &c->roots[idx];
        if (s->bad) *code = s->code ? s->code : OVRCH_E_NETWORK;
        return nullptr;
    }
    if (!id) return nullptr;
    const source_t *s = &c->roots[idx];
    const feed_t *f = &s->feed;
    // An item whose address no player can stream counts as one without an
    // address: the listing leaves it out, so the lookup passes over it too
    // and finds the entry the listing showed under this id.
    // Live items the listing shows are looked up after the others, as listed.
    const int nlive = f->ext ? f->ext->nlive : 0;
    for (int i = 0; i < f->nitems + nlive; i++) {
        const feed_item *it = i < f->nitems ? &f->items[i] : &f->ext->live[i - f->nitems];
        if (i >= f->nitems && (!it->ext || !it->ext->live_status)) continue;
        if (!it->id || strcmp(it->id, id) != 0) continue;
        int nm = 0;
        char *u = ovpod_playable_url(it->url, s->url, &nm);
        if (u || nm) {
            *nomem = nm != 0;
            return u;
        }
    }
    return nullptr;
}

} // namespace

int op_stream_url(const telvane_io *io, const char *settings_json, const char *entry_json,
                  char *out, int cap) {
    jdoc *entry = nullptr;
    int jrc = entry_json ? jdoc_parse(entry_json, strlen(entry_json), &entry) : JSON_SYNTAX;
    if (jrc == JSON_NOMEM) return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    const jval *root = jdoc_root(entry);
    if (jrc != JSON_OK || !jv_is_object(root)) {
        jdoc_free(entry);
        return result_fail(OVRCH_E_CONFIG, out, cap, "entry_json is not a JSON object");
    }

    const char *id = jv_str(jv_get(root, "id"));
    const char *folder = jv_str(jv_get(root, "path"));
    const char *direct = nullptr;
    size_t dlen = 0;
    for (const char *k : {"stream_url", "locator", "url"}) {
        const jval *v = jv_get(root, k);
        if (jv_is_string(v)) {
            direct = jv_str(v, &dlen);
            break;
        }
    }
    if (direct && !*direct) direct = nullptr;
    if (!id && !direct) {
        jdoc_free(entry);
        return result_fail(OVRCH_E_CONFIG, out, cap, "entry_json has neither id nor a stream_url");
    }

    int nm = 0;
    // An escaped NUL would cut the address short: it is a control byte too.
    bool whole = direct && strlen(direct) == dlen;
    char *addr = whole ? ovpod_playable_url(direct, nullptr, &nm) : nullptr;
    if (addr || nm) {
        if (!addr) {
            jdoc_free(entry);
            return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
        }
    } else {
        op_sources o;
        int rc = open_sources(&o, io, settings_json, out, cap);
        if (rc != OVRCH_OK) {
            jdoc_free(entry);
            return rc;
        }
        int code = 0;
        bool nomem = false;
        addr = lookup(o.c, folder, id, &code, &nomem);
        if (o.c->nomem) {
            free(addr);
            addr = nullptr;
            nomem = true;
        }
        if (!addr) {
            jdoc_free(entry);
            if (nomem) return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
            return result_fail(code ? code : OVRCH_E_NOTFOUND, out, cap, "entry id not found in feed");
        }
    }
    jdoc_free(entry);

    jwriter w;
    w.begin_object();
    w.key("url");
    w.str(addr);
    w.key("headers");
    w.begin_object();
    w.end_object();
    w.end_object();
    free(addr);
    char *json = w.take();
    if (!json) return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    return result_emit(json, out, cap);
}
