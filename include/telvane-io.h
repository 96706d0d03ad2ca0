/* Transport record that a host hands to the podcast source.
 *
 * Every HTTP request of the library goes through one of these. Bodies and
 * error texts handed out by the transport are released by the library with
 * free_buf(ctx, p), or with free() when free_buf is NULL. */
#ifndef TELVANE_IO_H
#define TELVANE_IO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct telvane_io {
    /* Passed unchanged as the first argument of every call. */
    void *ctx;
    /* 0: an HTTP exchange took place and *http_code tells its status;
     * *out_body is a NUL-terminated text (or NULL). Non-zero: transport
     * failure, *out_err may hold a message. */
    int (*http_get)(void *ctx, const char *url, char **out_body, long *http_code, char **out_err);
    int (*http_post)(void *ctx, const char *url, const char *body, const char *content_type,
                     char **out_body, long *http_code, char **out_err);
    /* Releases a body or error text handed out above; may be NULL. */
    void (*free_buf)(void *ctx, void *p);
} telvane_io;

#ifdef __cplusplus
}
#endif

#endif
