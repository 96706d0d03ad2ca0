// stub
#include "ovpod_internal.h"
int ovpod_parse_feed(const char *, int64_t, char **out_json, char *err, int n) {
    if (out_json) *out_json = nullptr;
    ov_msg(err, n, "%s", "not built");
    return -1;
}
