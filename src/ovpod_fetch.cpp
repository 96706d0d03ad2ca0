// stub
#include "ovpod_internal.h"
static ovpod_stats g_stats;
int ovpod_get(const telvane_io *, const char *, char **out_body, long *http_code, char *emsg,
              size_t en) {
    *out_body = nullptr;
    *http_code = 0;
    ov_msg(emsg, (int)en, "%s", "not built");
    return OVRCH_E_CONFIG;
}
int ovpod_cache_max_age() { return 21600; }
int ovpod_cache_entry_count() { return 0; }
ovpod_stats *ovpod_stats_get() { return &g_stats; }
extern "C" {
const char *ovpod_stats_json(void) { return "{}"; }
void ovpod_cache_clear(void) {}
int ovpod_cache_set_max_age(int) { return 0; }
}
