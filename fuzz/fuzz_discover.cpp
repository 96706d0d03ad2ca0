// ovpod_discover_feeds on arbitrary bytes with a fixed page address: a
// success is a JSON array of {"url","title"} objects whose addresses are
// absolute http(s) and distinct.
#include <set>
#include <string>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char kPage[] = "https://www.example.org/shows/index.html?lang=en";
    char *out = nullptr;
    char err[160];
    int rc = ovpod_discover_feeds(reinterpret_cast<const char *>(data), static_cast<int64_t>(size),
                                  kPage, &out, err, sizeof err);
    check_msg(err, sizeof err);
    if (rc != 0) {
        FUZZ_CHECK(rc == -1 && out == nullptr && err[0] != 0);
        return 0;
    }
    jdoc *d = must_parse_json(out);
    const jval *root = jdoc_root(d);
    FUZZ_CHECK(jv_is_array(root));
    std::set<std::string> seen;
    for (size_t i = 0; i < jv_count(root); i++) {
        const jval *el = jv_at(root, i);
        FUZZ_CHECK(jv_is_object(el) && jv_count(el) == 2);
        size_t ulen = 0;
        const char *url = jv_str(jv_get(el, "url"), &ulen);
        FUZZ_CHECK(url && strlen(url) == ulen && ovpod_url_is_http(url));
        FUZZ_CHECK(jv_is_string(jv_get(el, "title")));
        // Repair of ill-formed UTF-8 may make two distinct addresses read alike.
        if (!strstr(url, "\xEF\xBF\xBD")) FUZZ_CHECK(seen.insert(url).second);
    }
    jdoc_free(d);
    free(out);
    return 0;
}
