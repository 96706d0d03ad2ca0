// stub
#include "ovpod_internal.h"
int ovpod_feed_parse(const char *, size_t, feed_t *out, char *err, int n) {
    if (out) memset(out, 0, sizeof *out);
    ov_msg(err, n, "%s", "not built");
    return -1;
}
void ovpod_feed_free(feed_t *f) { if (f) memset(f, 0, sizeof *f); }
