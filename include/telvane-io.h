/* Transport record that a host hands to the podcast source.
 *
 * Every HTTP request of the library goes through one of these; the library
 * opens no connection of its own. It calls http_get on the thread of the
 * operation, never while holding a lock, and concurrently when the host runs
 * operations concurrently. Exceptions must not leave these functions.
 *
 * Bodies and error texts handed out by the transport belong to the library
 * from then on: it releases each with free_buf(ctx, p), or with free() when
 * free_buf is NULL (so they must then be malloc'd). */
#ifndef TELVANE_IO_H
#define TELVANE_IO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct telvane_io {
    /* Passed unchanged as the first argument of every call. */
    void *ctx;
    /* Required. Called with an absolute http(s) url and the out-parameters
     * preset to NULL, 0, NULL. The library sends no headers itself: follow
     * redirects and return the final status.
     * 0: an HTTP exchange took place; *http_code is its status and
     *   *out_body a NUL-terminated text (read up to its first NUL), or NULL.
     *   2xx bodies are stored; 304 is answered from the body stored for url
     *   (conditional requests: see docs/host-guide.md), other statuses
     *   become result codes.
     * Non-zero: transport failure (OVRCH_E_NETWORK); *out_err may hold a
     *   message. Leave *out_body NULL: it is neither read nor released.
     * *out_err is released after use on every path. */
    int (*http_get)(void *ctx, const char *url, char **out_body, long *http_code, char **out_err);
    /* Never called by this library; may be NULL. */
    int (*http_post)(void *ctx, const char *url, const char *body, const char *content_type,
                     char **out_body, long *http_code, char **out_err);
    /* Releases a body or error text handed out above; may be NULL (then
     * free() is used). */
    void (*free_buf)(void *ctx, void *p);
} telvane_io;

#ifdef __cplusplus
}
#endif

#endif
