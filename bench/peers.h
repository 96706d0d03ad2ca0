// Other ways of getting the same feed fields out of the same bytes, so that
// the library's parser can be measured against them.
#ifndef OVPOD_BENCH_PEERS_H
#define OVPOD_BENCH_PEERS_H

#include <cstddef>

#include "ovpod_internal.h"

namespace peers {

// Each fills out the way the library does (same elements, same first/last
// wins rules, 500-item cap, fallback ids) and returns 0, or -1 with out zero.
int expat_parse(const char *body, size_t len, feed_t *out);
// pugixml with parse_minimal plus CDATA and reference decoding: the show
// notes are text the library hands out decoded, CDATA sections included.
int pugixml_parse(const char *body, size_t len, feed_t *out);
void feed_release(feed_t *f);

// RapidXML's parse<0> over a zero-terminated copy of the body (it parses in
// place): no UTF-8 check and no mapping, the fastest tree a user would pick.
// Returns the number of the root's children, or -1 on a parse error.
long rapidxml_parse(const char *body, size_t len);

// simdjson::minify of a JSON text into dst (at least len bytes): SIMD
// classification and block copies, the least a JSON writer has to do.
// Returns the bytes written, or -1.
long json_minify(const char *json, size_t len, char *dst);

// The least any parser has to do: one UTF-8 validity pass and a search for
// every '<'. Returns the number of '<', or -1 for invalid UTF-8.
long floor_scan(const char *body, size_t len);

// A first stage as a structural parser would run it: the library's UTF-8
// check (AVX2), then bitmasks of every '<', '>', '&', '"' and '\'' for each
// 64-byte block with AVX2, consumed block by block. Returns the number of
// marked bytes, -1 for invalid UTF-8, -2 without AVX2.
long stage1_floor(const char *body, size_t len);

} // namespace peers

#endif
