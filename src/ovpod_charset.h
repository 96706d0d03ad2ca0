// Declared single-byte encodings: the label of a body's XML declaration and
// the conversion of such a body to UTF-8 before the feed parser sees it.
#ifndef OVPOD_CHARSET_H
#define OVPOD_CHARSET_H

#include <cstddef>

// One single-byte encoding: what each of the bytes 0x80-0xFF stands for
// (0x00-0x7F are ASCII in all of them).
struct ov_charset;

enum class ov_label { utf8, single, unknown };

// Looks up an encoding label as browsers do: white space around it and ASCII
// case are ignored. For ov_label::single *cs is the decoder.
ov_label ovpod_charset_find(const char *label, size_t n, const ov_charset **cs);

// Canonical name of a decoder ("windows-1252", ...).
const char *ovpod_charset_name(const ov_charset *cs);

// Makes a body that has no byte order mark UTF-8 as its XML declaration says.
// Returns 0 with *conv NULL when the body is to be read as it stands (no
// declaration, a UTF-8 label, or an unknown label over plain ASCII), or with
// *conv a new NUL-terminated UTF-8 text of *convlen bytes (release with
// free). Returns -1 with a message in msg (room msgn) for an encoding the
// library lacks, or "out of memory". The input is never changed.
int ovpod_charset_prepare(const char *s, size_t n, char **conv, size_t *convlen, char *msg,
                          size_t msgn);

// The n bytes of s decoded with cs into one new allocation of the exact
// size (at most three bytes per input byte) plus a NUL; NULL when memory
// runs out.
char *ovpod_charset_decode(const ov_charset *cs, const char *s, size_t n, size_t *outlen);

#endif
