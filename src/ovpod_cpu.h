// The one chooser of wide paths: the processor is probed once, and every
// file with wide code asks here which path to take. OVPOD_SIMD=plain|sse2|
// avx2|avx512 in the environment (read once) and ovpod_cpu_force cap the
// choice, so that tests and benchmarks can run any path the processor has.
#ifndef OVPOD_CPU_H
#define OVPOD_CPU_H

#include <atomic>

// Ordered by width; a file takes the widest path it has at or below the
// chosen one. walk is the plain byte walk, each file's reference.
enum class simd_path { walk, portable, sse2, avx2, avx512 };

// Whether this build and processor can run the path (the cap aside).
bool ovpod_cpu_has(simd_path p);

// Caps the chosen path (the widest the processor has when p is wider).
void ovpod_cpu_force(simd_path p);

namespace ovcpu {
extern std::atomic<int> g_path; // the chosen path; -1 until probed
int probe();                    // probes once, reads OVPOD_SIMD, sets g_path
} // namespace ovcpu

// The chosen path: one load on every call after the first.
inline simd_path ovpod_cpu_path() {
    int v = ovcpu::g_path.load(std::memory_order_relaxed);
    if (__builtin_expect(v < 0, 0)) v = ovcpu::probe();
    return static_cast<simd_path>(v);
}

// The narrower of two paths.
constexpr simd_path ovpod_cpu_min(simd_path a, simd_path b) {
    return a < b ? a : b;
}

#endif
