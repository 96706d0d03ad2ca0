/* Podcast source plug-in: the exported functions (symbol version OVPOD_1.0).
 *
 * Texts handed out through an out-parameter are malloc'd; release them with
 * free(). Texts returned directly belong to the library and stay valid until
 * the next call on the same thread. */
#ifndef OVPOD_H
#define OVPOD_H

#include <stdint.h>

#include "ovrch.h"
#include "telvane-io.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define OVPOD_API __attribute__((visibility("default")))
#else
#define OVPOD_API
#endif

/* Entry point resolved by the host. */
OVPOD_API const ovrch_handler *ovrch_get(void);

/* The operations, run against the transport chosen with ovpod_set_io /
 * ovpod_use_fake (the fake transport when none was chosen). */
OVPOD_API int ovpod_validate(const char *settings_json, char *out_json, int cap);
OVPOD_API int ovpod_list(const char *settings_json, const char *folder_id, char *out_json, int cap);
OVPOD_API int ovpod_stream_url(const char *settings_json, const char *entry_json, char *out_json,
                               int cap);
OVPOD_API int ovpod_download(const char *settings_json, const char *config_json, char *out_json,
                             int cap);

/* Status of the calling thread's last operation. Never NULL. */
OVPOD_API const char *ovpod_last_error(void);
OVPOD_API const char *ovpod_result_json(void);

OVPOD_API const char *ovpod_version(void);
OVPOD_API const char *ovpod_runtime_type(void);
OVPOD_API uint32_t ovpod_caps(void);

/* Transport choice for the ovpod_* operations. The record must stay alive
 * while it is installed; NULL restores the default. */
OVPOD_API int ovpod_set_io(const telvane_io *io);
OVPOD_API int ovpod_use_curl(void);
OVPOD_API int ovpod_use_fake(void);

/* Cache and statistics. */
OVPOD_API const char *ovpod_stats_json(void);
OVPOD_API void ovpod_cache_clear(void);
OVPOD_API int ovpod_cache_set_max_age(int seconds);

/* Scripting of the fake transport. */
OVPOD_API void ovpod_fake_reset(void);
OVPOD_API int ovpod_fake_set(const char *url, int http_code, const char *body);
OVPOD_API int ovpod_fake_fail(const char *url, const char *transport_error);
OVPOD_API int ovpod_fake_calls(const char *url);

/* Toolbox. Each returns 0 with *out set to a malloc'd JSON text, or -1 with
 * a message in err (n bytes). */
OVPOD_API int ovpod_discover_feeds(const char *html, int64_t len, const char *page_url, char **out,
                                   char *err, int n);
OVPOD_API int64_t ovpod_parse_duration(const char *s);
OVPOD_API int ovpod_parse_feed(const char *xml, int64_t len, char **out_json, char *err, int n);

#ifdef __cplusplus
}
#endif

#endif
