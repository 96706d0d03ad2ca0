// ovpod_parse_feed on arbitrary bytes: it must not crash, leak or hang; a
// success must be valid JSON of the documented shape, and the feed model
// behind it must keep its invariants.
#include "fuzz_util.h"

namespace {

void check_model(const feed_t &f, int rc) {
    if (rc != 0) {
        FUZZ_CHECK(!f.title && !f.image && !f.items && f.format == 0 && f.nitems == 0);
        return;
    }
    FUZZ_CHECK(f.format >= 1 && f.format <= 3);
    FUZZ_CHECK(f.nitems >= 0 && f.nitems <= kFeedMaxItems);
    for (int i = 0; i < f.nitems; i++) {
        const feed_item &it = f.items[i];
        FUZZ_CHECK(it.seq == i);
        FUZZ_CHECK(!it.id_fallback ||
                   (it.id && strncmp(it.id, "enc:", 4) == 0 && strlen(it.id) == 20));
        FUZZ_CHECK(it.size >= -1 && it.mtime >= -86400000LL * 2 && it.dur >= -1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *xml = reinterpret_cast<const char *>(data);

    feed_t f;
    char perr[160];
    int rc = ovpod_feed_parse(xml, size, &f, perr, sizeof perr);
    check_msg(perr, sizeof perr);
    check_model(f, rc);
    int nitems = f.nitems;
    ovpod_feed_free(&f);

    char *out = nullptr;
    char err[160];
    int r = ovpod_parse_feed(xml, static_cast<int64_t>(size), &out, err, sizeof err);
    check_msg(err, sizeof err);
    FUZZ_CHECK(r == rc);
    if (r != 0) {
        FUZZ_CHECK(out == nullptr && err[0] != 0);
        return 0;
    }
    FUZZ_CHECK(err[0] == 0);
    jdoc *d = must_parse_json(out);
    const jval *root = jdoc_root(d);
    FUZZ_CHECK(jv_is_object(root) && jv_count(root) == 4);
    const jval *items = jv_get(root, "items");
    FUZZ_CHECK(jv_is_array(items) && jv_count(items) == static_cast<size_t>(nitems));
    for (size_t i = 0; i < jv_count(items); i++) {
        const jval *it = jv_at(items, i);
        FUZZ_CHECK(jv_is_object(it) && jv_count(it) == 8);
        FUZZ_CHECK(jv_is_string(jv_get(it, "id")) && jv_is_string(jv_get(it, "url")));
    }
    jdoc_free(d);
    free(out);
    return 0;
}
