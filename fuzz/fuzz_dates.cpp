// The date and duration readers on arbitrary text: no crash or undefined
// behaviour, and every result is -1 or within the documented ranges.
#include <string>

#include "fuzz_util.h"

namespace {

// 2101-01-01T00:00:00Z plus one minute of slack (second 60).
constexpr int64_t kDateMax = 4133980800000LL + 60000;
// An offset may borrow up to a day from 1970-01-01.
constexpr int64_t kDateMin = -86400000LL;
// 999:59:59, or just under a year of hours.
constexpr int64_t kDurMax = 31536000LL * 3600;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string s(reinterpret_cast<const char *>(data), size);
    int64_t d = ovpod_parse_date(s.c_str());
    FUZZ_CHECK(d == -1 || (d >= kDateMin && d < kDateMax));
    int64_t u = ovpod_parse_duration(s.c_str());
    FUZZ_CHECK(u == -1 || (u >= 0 && u <= kDurMax));
    // The same text again: both are pure.
    FUZZ_CHECK(ovpod_parse_date(s.c_str()) == d);
    FUZZ_CHECK(ovpod_parse_duration(s.c_str()) == u);
    return 0;
}
