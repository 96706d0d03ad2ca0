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

#endif
