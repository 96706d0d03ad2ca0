// Counts live heap bytes while switched on, by standing in for the C
// allocator and handing every call on to glibc. Everything in the process
// (the library, expat, pugixml, the C++ runtime) allocates through here.
#include "heap_hook.h"

#if !defined(OVPOD_BENCH_NO_HEAP_HOOK)

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <malloc.h>

extern "C" {
// These reach glibc's own allocator directly; calling plain malloc from the replacements below
// would recurse into them.
void *__libc_malloc(size_t);
void __libc_free(void *);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
std::atomic<bool> g_on{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
std::atomic<long long> g_calls{0};

// Sizes come from malloc_usable_size, not the request, so shrink() can later take off the same
// figure without a stored header. fetch_add returns the total before the addition, so the size is
// added again to get the new one.
inline void grow(void *p) {
    if (!p) return;
    long long now =
        g_live.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
        static_cast<long long>(malloc_usable_size(p));
    g_calls.fetch_add(1, std::memory_order_relaxed);
    long long pk = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads pk, so the loop ends once this total is stored or another thread
    // has recorded one at least as high.
    while (now > pk && !g_peak.compare_exchange_weak(pk, now, std::memory_order_relaxed)) {
    }
}

inline void shrink(void *p) {
    if (p)
        g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}
} // namespace

extern "C" {

void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    if (g_on.load(std::memory_order_relaxed)) grow(p);
    return p;
}

void free(void *p) {
    // Counted before the release, while the block can still be asked for its size.
    if (g_on.load(std::memory_order_relaxed)) shrink(p);
    __libc_free(p);
}

void *calloc(size_t n, size_t m) {
    void *p = __libc_calloc(n, m);
    if (g_on.load(std::memory_order_relaxed)) grow(p);
    return p;
}

void *realloc(void *old, size_t n) {
    if (!g_on.load(std::memory_order_relaxed)) return __libc_realloc(old, n);
    long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    void *p = __libc_realloc(old, n);
    // A failed resize leaves the old block alive, so its size is taken off just when a block came
    // back or n is 0.
    if (p) {
        g_live.fetch_sub(before, std::memory_order_relaxed);
        grow(p);
    } else if (n == 0) {
        g_live.fetch_sub(before, std::memory_order_relaxed);
    }
    return p;
}

void *memalign(size_t a, size_t n) {
    void *p = __libc_memalign(a, n);
    if (g_on.load(std::memory_order_relaxed)) grow(p);
    return p;
}

void *aligned_alloc(size_t a, size_t n) {
    return memalign(a, n);
}

int posix_memalign(void **out, size_t a, size_t n) {
    void *p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t n) {
    return memalign(4096, n);
}

void *pvalloc(size_t n) {
    return memalign(4096, (n + 4095) & ~static_cast<size_t>(4095));
}

} // extern "C"

namespace heap {

bool available() {
    return true;
}

void start() {
    // Counting is switched on last, over zeroed totals. Blocks made earlier but freed during the
    // run are still subtracted, so live is a net change and can go negative.
    g_live.store(0);
    g_peak.store(0);
    g_calls.store(0);
    g_on.store(true);
}

stats stop() {
    g_on.store(false);
    return stats{g_peak.load(), g_live.load(), g_calls.load()};
}

} // namespace heap

#else

namespace heap {
bool available() {
    return false;
}
void start() {}
stats stop() {
    return stats{0, 0, 0};
}
} // namespace heap

#endif
