// The feed parser against its reference (the scanner before the first stage
// of masks): on every input the same answer, the same message and the same
// feed model. Odd and even lengths take the reader's two window paths
// where the processor has both.
#include "fuzz_util.h"
#include "ovpod_simd.h"
#include "ovpod_xml_ref.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool wide = ovpod_xml_wide();
    ovpod_xml_wide_set(wide && size % 2);
    const char *why = ovpod_feed_diff(reinterpret_cast<const char *>(data), size);
    if (why) fprintf(stderr, "%s\n", why);
    FUZZ_CHECK(why == nullptr);
    return 0;
}
