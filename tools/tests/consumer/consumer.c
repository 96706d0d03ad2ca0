/* Uses the installed plug-in both ways: linked, and loaded with dlopen at
 * its versioned entry as a media player does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <ovpod.h>

/* Returns 1 from the enclosing function, so it fits only where an int is returned. The do/while
   makes it a single statement that takes a semicolon. */
#define CHECK(c)                                                                                   \
    do {                                                                                           \
        if (!(c)) {                                                                                \
            fprintf(stderr, "consumer: failed: %s\n", #c);                                         \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

int main(void) {
    const ovrch_handler *h = ovrch_get();
    CHECK(strcmp(ovpod_version(), "1.0.0") == 0);
    CHECK(strcmp(h->runtime_type, "PODCASTS") == 0 && h->caps == 35u);
    /* 1 * 3600 + 2 * 60 + 3 = 3723 seconds. */
    CHECK(ovpod_parse_duration("1:02:03") == 3723);

    char out[256];
    /* The transport and settings are NULL: an entry that already carries its stream_url must be
       answered without either. */
    CHECK(h->stream_url(NULL, NULL, "{\"stream_url\":\"https://cdn.example/a.mp3\"}", out,
                        sizeof out) == OVRCH_OK);
    CHECK(strcmp(out, "{\"url\":\"https://cdn.example/a.mp3\",\"headers\":{}}") == 0);
    CHECK(h->download(NULL, NULL, NULL, out, sizeof out) == OVRCH_E_NOTSUPPORTED);

    void *lib = dlopen(OVPOD_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    CHECK(lib != NULL);
    const ovrch_handler *(*get)(void) =
        (const ovrch_handler *(*)(void))dlvsym(lib, "ovrch_get", "OVPOD_1.0");
    /* The same pointer from both routes shows that dlopen reached the library already linked in,
       not a second copy. */
    CHECK(get != NULL && get() == h);
    /* Drops only the reference dlopen took; the linked library stays mapped, so `h` is still valid
       below. */
    dlclose(lib);
    printf("consumer: %s %s, caps %u\n", h->runtime_type, ovpod_version(), h->caps);
    return 0;
}
