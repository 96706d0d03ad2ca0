// The processor probe and the cap on it (ovpod_cpu.h).
#include "ovpod_cpu.h"

#include <cstdlib>
#include <cstring>

namespace ovcpu {
std::atomic<int> g_path{-1};
}

namespace {

simd_path widest() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // The AVX-512 path compacts bytes under a mask and counts them.
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") &&
        __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("avx2"))
        return simd_path::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return simd_path::avx2;
    if (__builtin_cpu_supports("sse2")) return simd_path::sse2;
#endif
    return simd_path::portable;
}

// The cap OVPOD_SIMD asks for; none (the widest) when unset or unknown.
simd_path env_cap() {
    const char *v = getenv("OVPOD_SIMD");
    if (!v) return simd_path::avx512;
    if (strcmp(v, "plain") == 0) return simd_path::walk;
    if (strcmp(v, "sse2") == 0) return simd_path::sse2;
    if (strcmp(v, "avx2") == 0) return simd_path::avx2;
    return simd_path::avx512;
}

simd_path widest_now() {
    static const simd_path w = widest(); // once, thread-safe
    return w;
}

} // namespace

int ovcpu::probe() {
    static const simd_path cap = env_cap(); // once, thread-safe
    int v = static_cast<int>(ovpod_cpu_min(widest_now(), cap));
    int old = -1;
    // A cap set meanwhile by ovpod_cpu_force stands.
    if (!g_path.compare_exchange_strong(old, v, std::memory_order_relaxed)) return old;
    return v;
}

bool ovpod_cpu_has(simd_path p) {
    return p <= widest_now();
}

void ovpod_cpu_force(simd_path p) {
    ovcpu::g_path.store(static_cast<int>(ovpod_cpu_min(widest_now(), p)),
                        std::memory_order_relaxed);
}
