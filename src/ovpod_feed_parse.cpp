// ovpod_feed_parse: the XML reader (ovpod_xml_reader.h) driving the feed
// mapping (ovpod_feed_map.h) through the seam between them
// (ovpod_xml_seam.h). The two meet only here.
#include "ovpod_feed_map.h"
#include "ovpod_internal.h"
#include "ovpod_xml_reader.h"

namespace {

// The mapping as the reader's hooks. Everything is inline, so the reader's
// loop calls the mapping as directly as before they were apart.
struct feed_hooks {
    fmap::mapping *m;
    __attribute__((always_inline)) static fmap::kind classify(const char *n, size_t l,
                                                             size_t avail) {
        return fmap::classify(n, l, avail);
    }
    int root(int format, const fmap::attr *at, int na) {
        fmap::map_root(m, format, at, na);
        return 0;
    }
    __attribute__((always_inline)) int open(fmap::kind k, fmap::where w, const fmap::attr *at,
                                            int na) {
        return fmap::map_open(m, k, w, at, na);
    }
    __attribute__((always_inline)) void close(fmap::kind k, fmap::where w, gbuf *text) {
        fmap::map_close(m, k, w, text);
    }
    void end() { fmap::map_end(m); }
};

} // namespace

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
    fmap::mapping map;
    int rc = -1;
    bool nul_free = false;
    if (!fmap::map_begin(&map, out)) {
        ov_msg(err, n, "%s", "out of memory");
    } else {
        feed_hooks h{&map};
        rc = read_document(body, len, &h, err, n, &nul_free);
    }
    fmap::map_free(&map);
    if (rc != 0) {
        ovpod_feed_free(out);
        return rc;
    }
    out->nul_free = nul_free;
    return 0;
}
