// HTML named character references.
#ifndef OVPOD_HTML_ENTITIES_H
#define OVPOD_HTML_ENTITIES_H

#include <cstddef>
#include <cstdint>

// The code point that the reference name (the n bytes between '&' and ';',
// case counts) stands for, or 0 when the table lacks it. *legacy tells
// whether browsers also take the name without its ';'.
uint32_t ovpod_html_entity(const char *name, size_t n, bool *legacy);

#endif
