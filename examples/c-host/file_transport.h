/* A transport for the podcast plug-in that reads files instead of the
 * network: http(s)://HOST/PATH is answered from DIR/HOST/PATH (a path
 * ending in "/" from its index.html), and a missing file is a 404. */
#ifndef FILE_TRANSPORT_H
#define FILE_TRANSPORT_H

#include "telvane-io.h"

/* Fills *io to answer from dir, which must stay valid while io is used. */
void file_transport_init(telvane_io *io, const char *dir);

#endif
