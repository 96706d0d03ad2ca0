/* Source-handler record and result codes of the media-player host.
 *
 * Every operation writes its answer into the caller's buffer `out` of `cap`
 * bytes (terminator included) and returns a code below:
 *   OVRCH_OK        the JSON answer is in out.
 *   OVRCH_E_BUFFER  the answer did not fit; out is "" and the whole answer
 *                   is kept in ovpod_result_json() on this thread until its
 *                   next operation; ovpod_last_error() reads
 *                   "output buffer too small: need N bytes".
 *   other codes     out holds {"error":"MESSAGE"} when it fits (at most
 *                   1035 bytes), else ""; MESSAGE is also in
 *                   ovpod_last_error().
 * out may be NULL (or cap <= 0): nothing is written, the codes and texts
 * above stay the same. Answers are compact, valid UTF-8 JSON; their shapes
 * are in docs/host-guide.md. */
#ifndef OVRCH_H
#define OVRCH_H

#include <stdint.h>

#include "telvane-io.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    OVRCH_OK = 0,
    OVRCH_E_AUTH = -1,          /* a server answered 401 or 403 */
    OVRCH_E_NOTFOUND = -2,      /* 404 or 410; no such folder or episode */
    OVRCH_E_RATE = -3,          /* 429 */
    OVRCH_E_NETWORK = -4,       /* transport failure or 5xx */
    OVRCH_E_PROTOCOL = -5,      /* other statuses, not a feed, "out of memory" */
    OVRCH_E_NOTSUPPORTED = -6,  /* download; ovpod_use_curl */
    OVRCH_E_REFUSED_WRITE = -7, /* never returned by this library */
    OVRCH_E_CONFIG = -8,        /* bad settings or entry, no transport */
    OVRCH_E_BUFFER = -9         /* the answer did not fit (see above) */
};

/* The record ovrch_get() returns: a constant that lives as long as the
 * library. runtime_type is "PODCASTS", caps 35.
 *
 * io: the host's transport for this call. NULL, or one without http_get,
 *   fails with OVRCH_E_CONFIG "no telvane_io backend" wherever a fetch is
 *   needed (after the settings are checked).
 * settings_json: {"URL":"address\naddress...","ID":"..."}; NULL fails with
 *   OVRCH_E_CONFIG "settings_json is NULL".
 *
 * validate:   the settings echoed back with "RuntimeType", "Title" and a
 *             new "ID" when they had none.
 * list:       folder_id NULL or "": the folders (one per feed); otherwise
 *             the episodes of that folder (a folder's "id"), newest first.
 * stream_url: entry_json is an episode entry of list, passed unchanged;
 *             answers {"url":"...","headers":{}}. An entry whose "locator"
 *             is an absolute http(s) address needs no settings and no io.
 * download:   always OVRCH_E_NOTSUPPORTED (the source is read-only).
 *
 * The slots may be called from several threads at once; each thread has its
 * own ovpod_result_json() and ovpod_last_error(). */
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
