// Allocation entry points with a per-thread failure switch for tests.
#include "ovpod_internal.h"

namespace {
thread_local long t_fail_at = 0; // 1-based index of the allocation to fail
thread_local long t_count = 0;
thread_local long t_failed = 0; // allocations that returned NULL, ever

inline void *note(void *p) {
    if (!p) t_failed++;
    return p;
}

inline bool should_fail() {
    if (t_fail_at == 0) return false;
    return ++t_count == t_fail_at;
}
} // namespace

void ov_alloc_fail_at(long n) {
    t_fail_at = n;
    t_count = 0;
}

long ov_alloc_count() {
    return t_count;
}

long ov_alloc_failures() {
    return t_failed;
}

void *ov_malloc(size_t n) {
    return note(should_fail() ? nullptr : malloc(n ? n : 1));
}

void *ov_calloc(size_t count, size_t size) {
    return note(should_fail() ? nullptr : calloc(count ? count : 1, size ? size : 1));
}

void *ov_realloc(void *p, size_t n) {
    return note(should_fail() ? nullptr : realloc(p, n ? n : 1));
}
