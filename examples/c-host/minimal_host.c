/* A complete minimal host: loads the podcast plug-in, lists the root (or
 * the folder FOLDER_ID) of one address through the file transport and
 * prints the answer.
 * Usage: minimal_host PLUGIN.so DIR URL [FOLDER_ID] */
#define _GNU_SOURCE /* dlvsym */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "file_transport.h"
#include "ovrch.h"

/* Holds the listings of typical feeds; a bigger answer is read back from
 * the plug-in instead of calling again. */
#ifndef ANSWER_CAP
#define ANSWER_CAP (512 * 1024)
#endif

typedef const ovrch_handler *(*get_handler_fn)(void);
typedef const char *(*text_fn)(void);

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: %s PLUGIN.so DIR URL [FOLDER_ID]\n", argv[0]);
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    /* At their version: a library with another contract is refused. */
    get_handler_fn get_handler = (get_handler_fn)dlvsym(lib, "ovrch_get", "OVPOD_1.0");
    text_fn result_json = (text_fn)dlvsym(lib, "ovpod_result_json", "OVPOD_1.0");
    text_fn last_error = (text_fn)dlvsym(lib, "ovpod_last_error", "OVPOD_1.0");
    const ovrch_handler *plugin = get_handler ? get_handler() : NULL;
    if (!plugin || !result_json || !last_error) {
        fprintf(stderr, "%s: not a podcast plug-in of version OVPOD_1.0\n", argv[1]);
        dlclose(lib);
        return 1;
    }

    /* The settings are JSON; the address goes into a string unescaped. */
    char settings[4096];
    if (strpbrk(argv[3], "\"\\") ||
        snprintf(settings, sizeof settings, "{\"URL\":\"%s\"}", argv[3]) >= (int)sizeof settings) {
        fprintf(stderr, "%s: address too long or holding '\"' or '\\'\n", argv[3]);
        dlclose(lib);
        return 2;
    }

    telvane_io io;
    file_transport_init(&io, argv[2]);
    char *out = malloc(ANSWER_CAP);
    int status = 0;
    if (!out) {
        fprintf(stderr, "out of memory\n");
        status = 1;
    } else {
        int code = plugin->list(&io, settings, argc == 5 ? argv[4] : "", out, ANSWER_CAP);
        if (code == OVRCH_OK) {
            puts(out);
        } else if (code == OVRCH_E_BUFFER) {
            puts(result_json()); /* the whole answer, kept for this thread */
        } else {
            fprintf(stderr, "list failed (%d): %s\n", code, last_error());
            status = 1;
        }
        free(out);
    }
    dlclose(lib);
    return status;
}
