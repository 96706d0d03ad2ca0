// Scriptable in-process transport: answers per exact URL, counts requests.
#include "ovpod_internal.h"

namespace {

struct fake_route {
    char *url;
    long code;
    char *body; // NULL: the route fails at transport level
    char *err;
    // Survives re-scripting: upsert clears only the body and error, so the count runs until
    // ovpod_fake_reset.
    unsigned long calls;
};

// Guards the table and the total below. find_route and upsert take no lock themselves, so their
// callers must hold it.
ovpod_lock_t g_fake_lock = OVPOD_LOCK_INIT;
fake_route *g_routes = nullptr;
int g_nroutes = 0;
int g_caproutes = 0;
unsigned long g_fake_total = 0;

char *fdup(const char *s) {
    return xstrdup_u(s);
}

// The result points into g_routes, so it holds only under the lock: a later upsert may move the
// array.
fake_route *find_route(const char *url) {
    for (int i = 0; i < g_nroutes; i++)
        if (strcmp(g_routes[i].url, url) == 0) return &g_routes[i];
    return nullptr;
}

// Finds or creates the route for url with its answer cleared.
fake_route *upsert(const char *url) {
    fake_route *r = find_route(url);
    if (r) {
        free(r->body);
        free(r->err);
        r->body = r->err = nullptr;
        return r;
    }
    if (g_nroutes == g_caproutes) {
        // Capacity goes 0, 8, 16, 32. If growing fails, the old array and its capacity stay in
        // use.
        int cap = g_caproutes ? g_nroutes * 2 : 8;
        void *p = ov_realloc(g_routes, sizeof(fake_route) * static_cast<size_t>(cap));
        if (!p) return nullptr;
        g_routes = static_cast<fake_route *>(p);
        g_caproutes = cap;
    }
    r = &g_routes[g_nroutes];
    memset(r, 0, sizeof *r);
    r->url = fdup(url);
    if (!r->url) return nullptr;
    // Counted only once the URL is copied, so a failed copy leaves no route with a null url for
    // strcmp to read.
    g_nroutes++;
    return r;
}

int fake_get(void *, const char *url, char **out_body, long *http_code, char **out_err) {
    *out_body = nullptr;
    *out_err = nullptr;
    *http_code = 0;
    lock_guard_t g(&g_fake_lock);
    // Counts every request, even one with a null URL or no route.
    g_fake_total++;
    fake_route *r = url ? find_route(url) : nullptr;
    if (!r) {
        *out_err = fdup("fake: no route for this URL");
        return -1;
    }
    r->calls++;
    // Any scripted body is a transport success, whatever its status: a route set with 404 returns
    // 0 and *http_code 404. The caller gets its own copy, which outlives a later reset.
    if (r->body) {
        *out_body = fdup(r->body);
        if (!*out_body) {
            *out_err = fdup("fake: out of memory");
            return -1;
        }
        *http_code = r->code;
        return 0;
    }
    *out_err = fdup(r->err ? r->err : "fake: transport failure");
    return -1;
}

int fake_post(void *ctx, const char *url, const char *, const char *, char **out_body,
              long *http_code, char **out_err) {
    // Posts share the GET routes and counters; the request's other arguments are ignored.
    return fake_get(ctx, url, out_body, http_code, out_err);
}

void fake_free(void *, void *p) {
    free(p);
}

const telvane_io g_fake_io = {nullptr, fake_get, fake_post, fake_free};

} // namespace

const telvane_io *ovpod_io_fake() {
    return &g_fake_io;
}

extern "C" {

int ovpod_fake_set(const char *url, int http_code, const char *body) {
    if (!url || !body) return OVRCH_E_CONFIG;
    lock_guard_t g(&g_fake_lock);
    fake_route *r = upsert(url);
    if (!r) return OVRCH_E_PROTOCOL;
    r->body = fdup(body);
    // The earlier answer is already gone here, so after a failed copy the route fails at transport
    // level.
    if (!r->body) return OVRCH_E_PROTOCOL;
    r->code = http_code;
    return OVRCH_OK;
}

int ovpod_fake_fail(const char *url, const char *transport_error) {
    if (!url) return OVRCH_E_CONFIG;
    lock_guard_t g(&g_fake_lock);
    fake_route *r = upsert(url);
    if (!r) return OVRCH_E_PROTOCOL;
    r->err = fdup(transport_error ? transport_error : "fake: transport failure");
    if (!r->err) return OVRCH_E_PROTOCOL;
    return OVRCH_OK;
}

int ovpod_fake_calls(const char *url) {
    lock_guard_t g(&g_fake_lock);
    // Includes requests to unscripted URLs, which give 0 when asked for by name.
    if (!url) return static_cast<int>(g_fake_total);
    fake_route *r = find_route(url);
    return r ? static_cast<int>(r->calls) : 0;
}

void ovpod_fake_reset(void) {
    lock_guard_t g(&g_fake_lock);
    for (int i = 0; i < g_nroutes; i++) {
        free(g_routes[i].url);
        free(g_routes[i].body);
        free(g_routes[i].err);
    }
    free(g_routes);
    g_routes = nullptr;
    g_nroutes = g_caproutes = 0;
    g_fake_total = 0;
}

} // extern "C"
