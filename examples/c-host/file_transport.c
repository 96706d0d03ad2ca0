#define _POSIX_C_SOURCE 200809L /* stat, strdup, strncasecmp */
#include "file_transport.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

/* The plug-in refuses a body over 16 MB with its own message; reading one
 * byte more is enough for it to tell. */
#define BODY_CAP (16L * 1024 * 1024 + 1)

/* DIR/HOST/PATH for url (malloc'd), or NULL when url names no file under
 * DIR. Query and fragment are dropped; "..", "%" escapes, user names and
 * ports are refused rather than interpreted, so nothing climbs out of DIR. */
static char *file_for(const char *dir, const char *url) {
    const char *rest;
    if (strncasecmp(url, "http://", 7) == 0)
        rest = url + 7;
    else if (strncasecmp(url, "https://", 8) == 0)
        rest = url + 8;
    else
        return NULL;
    size_t len = strcspn(rest, "?#");
    size_t host_len = strcspn(rest, "/?#");
    if (host_len == 0) return NULL;
    for (size_t i = 0; i < len; i++)
        if (strchr("%@:\\", rest[i]) || (rest[i] == '.' && rest[i + 1] == '.')) return NULL;
    const char *index = len == host_len ? "/index.html" : rest[len - 1] == '/' ? "index.html" : "";
    size_t n = strlen(dir) + 1 + len + strlen(index) + 1;
    char *path = malloc(n);
    if (path) snprintf(path, n, "%s/%.*s%s", dir, (int)len, rest, index);
    return path;
}

/* Called by the plug-in with *out_body, *http_code and *out_err preset to
 * NULL, 0 and NULL, on the thread of the operation. Bodies and messages are
 * malloc'd (strdup too): the plug-in releases them with free(). Messages
 * leave the address out, as the plug-in names it. */
static int file_get(void *ctx, const char *url, char **out_body, long *http_code,
                    char **out_err) {
    char *path = file_for(ctx, url);
    if (!path) {
        *out_err = strdup("no file can stand for this address");
        return -1; /* a transport failure */
    }
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        free(path);
        *http_code = 404; /* an HTTP exchange that found nothing */
        return 0;
    }
    size_t size = st.st_size < BODY_CAP ? (size_t)st.st_size : (size_t)BODY_CAP;
    FILE *f = fopen(path, "rb");
    free(path);
    if (!f) {
        *out_err = strdup(strerror(errno));
        return -1;
    }
    char *body = malloc(size + 1);
    size_t got = body ? fread(body, 1, size, f) : 0;
    int read_failed = ferror(f);
    fclose(f);
    if (!body || read_failed) {
        *out_err = strdup(body ? "read error" : "out of memory");
        free(body);
        return -1;
    }
    body[got] = '\0'; /* the plug-in reads the body up to its first NUL */
    *out_body = body;
    *http_code = 200;
    return 0;
}

void file_transport_init(telvane_io *io, const char *dir) {
    io->ctx = (void *)dir;
    io->http_get = file_get;
    io->http_post = NULL; /* never called by the plug-in */
    io->free_buf = NULL;  /* bodies and messages are released with free() */
}
