// Checks shared by the fuzz targets. A failed check aborts, which libFuzzer
// reports as a crash with the input that caused it.
#ifndef OVPOD_FUZZ_UTIL_H
#define OVPOD_FUZZ_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovpod_internal.h"
#include "ovpod_json.h"

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);              \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// A message buffer must hold its terminator within its size.
inline void check_msg(const char *buf, size_t n) {
    FUZZ_CHECK(memchr(buf, 0, n) != nullptr);
}

inline bool is_utf8(const char *s) {
    size_t n = strlen(s);
    return utf8_valid_prefix(s, n) == n;
}

// Parses text as strict JSON; the caller frees the document. Every JSON
// text the library writes is valid UTF-8 (strict: no surrogates, no
// overlongs), which the reader alone would not insist on.
inline jdoc *must_parse_json(const char *text) {
    FUZZ_CHECK(text != nullptr);
    if (!is_utf8(text)) fprintf(stderr, "not UTF-8: %.300s\n", text);
    FUZZ_CHECK(is_utf8(text));
    jdoc *d = nullptr;
    int rc = jdoc_parse(text, strlen(text), &d);
    if (rc != JSON_OK) fprintf(stderr, "not JSON (%d): %.300s\n", rc, text);
    FUZZ_CHECK(rc == JSON_OK);
    return d;
}

// Every escaping path gives the byte walk's output for s, whether the buffer
// has room for the worst case or must grow on the way, and that output is
// strict UTF-8 of the size the measuring writer counts.
inline void check_escaping(const char *s, size_t n) {
    gbuf want;
    gb_init(&want);
    json_put_escaped_ref(&want, s, n);
    FUZZ_CHECK(!want.bad);
    FUZZ_CHECK(utf8_valid_prefix(want.p ? want.p : "", want.n) == want.n);
    FUZZ_CHECK(json_escaped_size(s, n) == want.n);
    // Text of whole sequences (the feed parser's) has an escaper of its own.
    const bool whole = !ovpod_utf8_check(reinterpret_cast<const unsigned char *>(s), n);
    const simd_path paths[] = {simd_path::portable, simd_path::sse2, simd_path::avx2};
    for (simd_path p : paths) {
        if (!ovpod_cpu_has(p)) continue;
        for (size_t room : {size_t{0}, 6 * n + 512}) {
            gbuf b;
            gb_init(&b);
            if (room) gb_reserve(&b, room);
            json_put_escaped_on(p, &b, s, n);
            FUZZ_CHECK(!b.bad && b.n == want.n);
            FUZZ_CHECK(b.n == 0 || memcmp(b.p, want.p, b.n) == 0);
            gb_free(&b);
            if (!whole) continue;
            gb_init(&b);
            if (room) gb_reserve(&b, room);
            json_put_escaped_whole_on(p, &b, s, n);
            FUZZ_CHECK(!b.bad && b.n == want.n);
            FUZZ_CHECK(b.n == 0 || memcmp(b.p, want.p, b.n) == 0);
            gb_free(&b);
        }
    }
    gb_free(&want);
}

// A number or a boolean: what is neither string, null, object nor array.
inline bool is_scalar(const jval *v) {
    return v && !jv_is_string(v) && !jv_is_null(v) && !jv_is_object(v) && !jv_is_array(v);
}

// The members after the first `fixed` of obj are, in order, a subset of
// names (NULL-terminated); each is checked by check(name, value).
template <typename F>
inline void check_optional(const jval *obj, size_t fixed, const char *const *names, F check) {
    size_t at = 0;
    for (size_t i = fixed; i < jv_count(obj); i++) {
        const char *k = jv_key(obj, i);
        while (names[at] && strcmp(names[at], k) != 0)
            at++;
        if (!names[at]) fprintf(stderr, "unexpected or misplaced member %s\n", k);
        FUZZ_CHECK(names[at] != nullptr);
        check(k, jv_member(obj, i));
        at++;
    }
}

#endif
