// stub
#include "ovpod_internal.h"
int ovpod_discover_feeds(const char *, int64_t, const char *, char **out, char *err, int n) {
    if (out) *out = nullptr;
    ov_msg(err, n, "%s", "not built");
    return -1;
}
