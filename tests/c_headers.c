/* The public headers are plain C. */
#include "ovpod.h"
#include "ovrch.h"
#include "telvane-io.h"

int c_headers_result_codes(void) {
    /* Declared by value, not as pointers, so this compiles only if the headers define both types
       completely. */
    ovrch_handler h;
    telvane_io io;
    (void)h;
    (void)io;
    /* Naming a code the headers lack stops the build. */
    return OVRCH_OK + OVRCH_E_AUTH + OVRCH_E_NOTFOUND + OVRCH_E_RATE + OVRCH_E_NETWORK +
           OVRCH_E_PROTOCOL + OVRCH_E_NOTSUPPORTED + OVRCH_E_REFUSED_WRITE + OVRCH_E_CONFIG +
           OVRCH_E_BUFFER;
}

const ovrch_handler *c_headers_entry(void) {
    return ovrch_get();
}
