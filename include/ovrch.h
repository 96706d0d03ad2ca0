/* Source-handler record and result codes of the media-player host. */
#ifndef OVRCH_H
#define OVRCH_H

#include <stdint.h>

#include "telvane-io.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    OVRCH_OK = 0,
    OVRCH_E_AUTH = -1,
    OVRCH_E_NOTFOUND = -2,
    OVRCH_E_RATE = -3,
    OVRCH_E_NETWORK = -4,
    OVRCH_E_PROTOCOL = -5,
    OVRCH_E_NOTSUPPORTED = -6,
    OVRCH_E_REFUSED_WRITE = -7,
    OVRCH_E_CONFIG = -8,
    OVRCH_E_BUFFER = -9
};

/* Each operation writes its JSON answer (or {"error":"..."}) into out, which
 * holds cap bytes, and returns one of the codes above. */
typedef struct ovrch_handler {
    const char *runtime_type;
    uint32_t caps;
    int (*validate)(const telvane_io *io, const char *settings_json, char *out, int cap);
    int (*list)(const telvane_io *io, const char *settings_json, const char *folder_id, char *out,
                int cap);
    int (*stream_url)(const telvane_io *io, const char *settings_json, const char *entry_json,
                      char *out, int cap);
    int (*download)(const telvane_io *io, const char *settings_json, const char *config_json,
                    char *out, int cap);
} ovrch_handler;

#ifdef __cplusplus
}
#endif

#endif
