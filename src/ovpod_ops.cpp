// Scaffolding until the operations land.
#include "ovpod_internal.h"
// The three operations ignore their io and input arguments and return what fail gives for
// OVRCH_E_NOTSUPPORTED, passing it out and cap along with the message text.
int op_validate(const telvane_io *, const char *, char *out, int cap) {
    return fail(OVRCH_E_NOTSUPPORTED, out, cap, "%s", "validate is not built yet");
}
int op_list(const telvane_io *, const char *, const char *, char *out, int cap) {
    return fail(OVRCH_E_NOTSUPPORTED, out, cap, "%s", "list is not built yet");
}
int op_stream_url(const telvane_io *, const char *, const char *, char *out, int cap) {
    return fail(OVRCH_E_NOTSUPPORTED, out, cap, "%s", "stream_url is not built yet");
}
