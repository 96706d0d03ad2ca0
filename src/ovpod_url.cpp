// stub
#include "ovpod_internal.h"
int ovpod_url_is_http(const char *) { return 0; }
void ovpod_redact_url(const char *, char *out, size_t n) { if (out && n) out[0] = 0; }
char *ovpod_resolve_url(const char *, const char *) { return nullptr; }
