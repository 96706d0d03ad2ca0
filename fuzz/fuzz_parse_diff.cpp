// The feed parser against its reference (the scanner before the first stage
// of masks): on every input the same answer, the same message and the same
// feed model. The lengths' remainders by four take the plain walk, the
// SSE2 paths, the AVX2 ones and the widest ones.
#include "fuzz_util.h"
#include "ovpod_simd.h"
#include "ovpod_xml_ref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const simd_path chosen = ovpod_cpu_path();
    const simd_path paths[] = {simd_path::walk, simd_path::sse2, simd_path::avx2,
                               simd_path::avx512};
    ovpod_cpu_force(ovpod_cpu_min(chosen, paths[size % 4]));
    const char *why = ovpod_feed_diff(reinterpret_cast<const char *>(data), size);
    if (why) fprintf(stderr, "%s\n", why);
    FUZZ_CHECK(why == nullptr);
    return 0;
}
