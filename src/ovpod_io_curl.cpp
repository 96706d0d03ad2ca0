// This build carries no network transport of its own; hosts pass theirs.
#include "ovpod_internal.h"

const telvane_io *ovpod_io_curl() {
    return nullptr;
}
