// Growable buffer growth, text copies, hashing, clock and message formatting.
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "ovpod_internal.h"

// Grows buffer storage by doubling and supplies the string copies, hash, clock and message
// formatting. Allocation failure reaches the caller as a null copy or, for a buffer, as 0 with bad
// set.
int gb_grow(gbuf *b, size_t need) {
    size_t cap = b->cap ? b->cap : 256;
    while (cap < need) {
        // Another doubling would wrap round; from empty, a need of 1000 goes 256, 512, 1024.
        if (cap > SIZE_MAX / 2) {
            b->bad = 1;
            return 0;
        }
        cap *= 2;
    }
    char *p = static_cast<char *>(ov_realloc(b->p, cap));
    if (!p) {
        b->bad = 1;
        return 0;
    }
    b->p = p;
    b->cap = cap;
    return 1;
}

char *xstrdup_u(const char *s) {
    if (!s) return nullptr;
    return xstrndup_u(s, strlen(s));
}

char *xstrndup_u(const char *s, size_t n) {
    if (!s) return nullptr;
    char *p = static_cast<char *>(ov_malloc(n + 1));
    if (!p) return nullptr;
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}

// h is the hash so far, so hashing pieces in order equals one call over the joined bytes.
uint64_t ovpod_fnv1a(const void *p, size_t n, uint64_t h) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        h ^= b[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Monotonic, so fit for intervals, not dates.
uint64_t ovpod_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void ov_msg(char *buf, int n, const char *fmt, ...) {
    if (!buf || n <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, static_cast<size_t>(n), fmt, ap);
    va_end(ap);
}
