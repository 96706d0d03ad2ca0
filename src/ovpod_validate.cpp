// The validate operation: does the configuration yield anything to browse?
// If so, answer the settings back completed with RuntimeType, Title and ID.
#include <cstdio>

#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

// Answers the validate operation: the sources are opened, each root is judged, and if one is
// usable the settings go back as JSON with the type, a feed's title and, where missing, a new ID.
// The ID is a UUID built from random bytes. This counter enters the seed when the random source
// can't be read, so two fallbacks in the same millisecond still differ.
std::atomic<uint64_t> g_random_ctr{0};

// Fills b from the file at path, else from SplitMix64 seeded by the clock
// and a process-wide counter.
void random16_from(const char *path, unsigned char b[16]) {
    if (FILE *f = fopen(path, "rb")) {
        size_t got = fread(b, 1, 16, f);
        fclose(f);
        // A short read falls through, and the loop below overwrites all 16 bytes.
        if (got == 16) return;
    }
    const uint64_t golden = 0x9E3779B97F4A7C15ull;
    uint64_t ctr = g_random_ctr.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t x = ovpod_now_ms() ^ (golden * ctr);
    for (uint64_t i = 0; i < 16; i++) {
        uint64_t z = x + (i + 1) * golden;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z = z ^ (z >> 31);
        b[i] = static_cast<unsigned char>(z & 0xFF);
    }
}

bool is_root_usable(const source_ctx *c, int i, const char **title, bool *title_set) {
    const source_t *s = &c->roots[i];
    if (s->bad) return false;
    if (s->feed.format != 0) {
        if (s->feed.nitems < 1) return false;
        *title = s->feed.title;
        *title_set = true;
        return true;
    }
    if (s->page) return i + 1 < c->nroots && !c->roots[i + 1].page;
    return false;
}

} // namespace

void random16(unsigned char b[16]) {
    random16_from("/dev/urandom", b);
}

void make_uuid4(char out[40], const char *random_source) {
    unsigned char u[16];
    if (random_source)
        random16_from(random_source, u);
    else
        random16(u);
    // Version 4 goes in the high nibble: 0xFF becomes 0x4F.
    u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
    // The top two bits become 10, the RFC variant: 0xFF becomes 0xBF.
    u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
    snprintf(out, 40, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
             u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
             u[14], u[15]);
}

int op_validate(const telvane_io *io, const char *settings_json, char *out, int cap) {
    op_sources o;
    int rc = open_sources(&o, io, settings_json, out, cap);
    if (rc != OVRCH_OK) return rc;
    const source_ctx *c = o.c;
    const ovpod_settings &st = o.st;

    const char *title = nullptr;
    bool title_set = false, any = false;
    for (int i = 0; i < c->nroots; i++)
        if (is_root_usable(c, i, &title, &title_set)) any = true;

    if (!any) {
        if (c->last_fail) return result_fail(c->last_fail, out, cap, "%s", c->last_err);
        return result_fail(OVRCH_E_PROTOCOL, out, cap, "no episodes and no discovered feeds");
    }

    bool new_title = title_set && title && *title;
    bool new_id = !st.id || !*st.id;
    char uuid[40] = "";
    if (new_id) make_uuid4(uuid, nullptr);

    jwriter w;
    w.begin_object();
    const jval *root = jdoc_root(st.doc);
    size_t nm = jv_count(root);
    for (size_t i = 0; i < nm; i++) {
        size_t klen = 0;
        const char *k = jv_key(root, i, &klen);
        const jval *v = jv_member(root, i);
        bool is_str = jv_is_string(v);
        if (!is_str && !jv_is_null(v)) continue;
        bool named = strlen(k) == klen;
        if (named && strcmp(k, "RuntimeType") == 0) continue;
        if (named && new_title && strcmp(k, "Title") == 0) continue;
        if (named && new_id && strcmp(k, "ID") == 0) continue;
        w.key(k, klen);
        if (is_str) {
            size_t sl = 0;
            const char *sv = jv_str(v, &sl);
            w.str(sv, sl);
        } else {
            w.null();
        }
    }
    w.key("RuntimeType");
    w.str("PODCASTS");
    if (new_title) {
        w.key("Title");
        w.str(title);
    }
    if (new_id) {
        w.key("ID");
        w.str(uuid);
    }
    w.end_object();
    char *json = w.take();
    if (!json) return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    return result_emit(json, out, cap);
}
