// stub
#include "ovpod_internal.h"
int url_ok(const char *u) { return ovpod_url_is_http(u); }
int ovpod_read_settings(const char *, ovpod_settings *s, char *emsg, size_t en) {
    memset(s, 0, sizeof *s);
    ov_msg(emsg, (int)en, "%s", "not built");
    return OVRCH_E_CONFIG;
}
void ovpod_free_settings(ovpod_settings *s) { if (s) memset(s, 0, sizeof *s); }
