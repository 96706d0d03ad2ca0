/* Podcast source plug-in: the exported functions (symbol version OVPOD_1.0).
 * The full guide for hosts, with every answer's JSON shape, is
 * docs/host-guide.md.
 *
 * Answers (compact JSON, valid UTF-8, members in this order; -1 = unknown):
 *   validate: the settings' string and null members, "RuntimeType",
 *     then "Title" and "ID" when set by the library.
 *   root listing: [{"name","path","id","folder":true,"size":-1,"image"?}]
 *     "id" (= "path") is the feed's address: the folder_id to list it.
 *   folder listing, newest first, at most 500:
 *     [{"name","path","folder":false,"size","mtime_ms","id","locator",
 *       "duration_s","guid_fallback","title"?,"enclosure_type"?}]
 *     "locator" is the absolute http(s) address to play; "?" members are
 *     left out when the feed gives no value.
 *   stream URL: {"url","headers":{}}.
 *   any failure: {"error":"MESSAGE"}.
 *
 * Buffers: a 500-episode listing of a typical feed is about 240 KB. On
 * OVRCH_E_BUFFER copy the answer from ovpod_result_json() (or call again
 * with the N bytes that ovpod_last_error() names).
 *
 * Ownership: texts handed out through an out-parameter are malloc'd; release
 * them with free(). Texts returned directly belong to the library: never
 * free them. ovpod_result_json, ovpod_last_error and ovpod_stats_json belong
 * to the calling thread and stay valid until its next call of the same
 * kind (an operation; ovpod_stats_json); the others are constants. */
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

/* Entry point resolved by the host: the constant handler record (ovrch.h). */
OVPOD_API const ovrch_handler *ovrch_get(void);

/* The operations of the record, run against the transport chosen with
 * ovpod_set_io / ovpod_use_fake (the fake transport when none was chosen).
 * Arguments and results as in ovrch.h: settings_json NULL gives
 * OVRCH_E_CONFIG; folder_id NULL or "" lists the root; entry_json NULL gives
 * OVRCH_E_CONFIG; out NULL or cap <= 0 writes nothing. */
OVPOD_API int ovpod_validate(const char *settings_json, char *out_json, int cap);
OVPOD_API int ovpod_list(const char *settings_json, const char *folder_id, char *out_json, int cap);
OVPOD_API int ovpod_stream_url(const char *settings_json, const char *entry_json, char *out_json,
                               int cap);
/* Always OVRCH_E_NOTSUPPORTED, whatever the arguments. */
OVPOD_API int ovpod_download(const char *settings_json, const char *config_json, char *out_json,
                             int cap);

/* The calling thread's last operation. Never NULL, never to be freed; valid
 * until the thread's next operation or its end.
 * ovpod_last_error: its message; "" after a success that fitted.
 * ovpod_result_json: the last successful answer, also one that did not fit
 *   (OVRCH_E_BUFFER); "" before the first; a failure leaves it unchanged. */
OVPOD_API const char *ovpod_last_error(void);
OVPOD_API const char *ovpod_result_json(void);

/* Constants: "1.0.0", "PODCASTS", 35. */
OVPOD_API const char *ovpod_version(void);
OVPOD_API const char *ovpod_runtime_type(void);
OVPOD_API uint32_t ovpod_caps(void);

/* Transport choice for the ovpod_* operations (not the record's slots,
 * which take their transport as an argument). The record is not copied: it
 * must stay alive while it is installed; NULL restores the default (the
 * fake transport). ovpod_set_io and ovpod_use_fake return 0; ovpod_use_curl
 * returns OVRCH_E_NOTSUPPORTED: this build has no network transport. */
OVPOD_API int ovpod_set_io(const telvane_io *io);
OVPOD_API int ovpod_use_curl(void);
OVPOD_API int ovpod_use_fake(void);

/* Cache and statistics, process-wide. The cache holds up to 256 bodies
 * within 128 MiB (bodies and parsed feeds) and serves a body younger than
 * the max age without calling the transport, and any stored body on a 304.
 * A host that sends conditional requests must forget its validators when it
 * calls ovpod_cache_clear (docs/host-guide.md).
 * ovpod_stats_json: the counters as JSON, in a buffer of the calling thread
 *   overwritten by its next call; never free it.
 * ovpod_cache_set_max_age: seconds, 21600 at load; below 1 stores 0 (always
 *   ask the transport), above 2592000 stores 2592000; returns 0. */
OVPOD_API const char *ovpod_stats_json(void);
OVPOD_API void ovpod_cache_clear(void);
OVPOD_API int ovpod_cache_set_max_age(int seconds);

/* Scripting of the fake transport (for tests), process-wide. Routes match
 * the whole URL exactly; unscripted URLs fail as a transport failure.
 * ovpod_fake_set: answer url with http_code and a copy of body; url or body
 *   NULL: OVRCH_E_CONFIG.
 * ovpod_fake_fail: fail url with transport_error (NULL: "fake: transport
 *   failure"); url NULL: OVRCH_E_CONFIG.
 * ovpod_fake_calls: requests for url since the last reset; NULL: all. */
OVPOD_API void ovpod_fake_reset(void);
OVPOD_API int ovpod_fake_set(const char *url, int http_code, const char *body);
OVPOD_API int ovpod_fake_fail(const char *url, const char *transport_error);
OVPOD_API int ovpod_fake_calls(const char *url);

/* Toolbox; none of these touches the cache or the calling thread's texts.
 * ovpod_discover_feeds and ovpod_parse_feed return 0 with *out set to a
 * malloc'd JSON text (release it with free()), or -1 with *out NULL and a
 * message in err (n bytes; nothing written when err is NULL or n is 0). An
 * out of NULL gives -1 without a message.
 * ovpod_discover_feeds: the feeds an HTML page advertises,
 *   [{"url","title"}] resolved against page_url; html NULL or len <= 0
 *   gives "[]"; page_url NULL keeps only absolute links.
 * ovpod_parse_feed: the parser's view of one feed, unfiltered:
 *   {"title","image","format","items":[{"title","id","id_fallback","url",
 *   "size","mtime_ms","duration_s","enclosure_type"}]}, these members always
 *   present ("" or -1 when absent); xml NULL or len 0: "empty feed body".
 *   Then, each only when the feed gives it: per item "description" (show
 *   notes as written), "link", "image" (strings), "season", "episode"
 *   (integers), "episode_type" ("full"/"trailer"/"bonus"), "explicit"
 *   (boolean), "chapters" {"url","type"}, "psc_chapters" [{"start_ms",
 *   "title","href"}], "transcripts" [{"url","type","language","rel"}]; after
 *   "items", the feed's "author", "description", "link", "language",
 *   "new_feed_url", "podcast_guid" (strings), "locked" (boolean),
 *   "itunes_type" ("episodic"/"serial"), "next_page" (string), "funding"
 *   [{"url","text"}] (docs/host-guide.md, 6.7). The listings likewise add
 *   episode "summary", "image", "season", "episode", "episode_type",
 *   "explicit", "chapters_url", "transcript_url" and folder "author" and
 *   "summary" (6.3, 6.4).
 * ovpod_parse_duration: seconds ("1:02:03", "45:30", "3600", "1.5h",
 *   "90min"), -1 for NULL or an unreadable text. */
OVPOD_API int ovpod_discover_feeds(const char *html, int64_t len, const char *page_url, char **out,
                                   char *err, int n);
OVPOD_API int64_t ovpod_parse_duration(const char *s);
OVPOD_API int ovpod_parse_feed(const char *xml, int64_t len, char **out_json, char *err, int n);

#ifdef __cplusplus
}
#endif

#endif
