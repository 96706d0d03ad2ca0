// The library's JSON layer: strict reading into a read-only document and
// compact writing. The JSON library behind it is not visible from here.
#ifndef OVPOD_JSON_H
#define OVPOD_JSON_H

#include <cstddef>
#include <cstdint>

#include "ovpod_internal.h"
#include "ovpod_simd.h"

// ---------------------------------------------------------------------------
// Reading. Strict RFC 8259 over the whole text, UTF-8 validated, no recursion
// (nesting deeper than 512 levels is a syntax error, found in one pass
// before any allocation). Objects keep their
// members in document order, duplicates included; lookups take the first.

struct jdoc;
struct jval;

enum { JSON_OK = 0, JSON_SYNTAX = -1, JSON_NOMEM = -2 };

// Parses len bytes of text. On success *out owns the document.
int jdoc_parse(const char *text, size_t len, jdoc **out);
void jdoc_free(jdoc *d);
const jval *jdoc_root(const jdoc *d);

bool jv_is_object(const jval *v);
bool jv_is_array(const jval *v);
bool jv_is_string(const jval *v);
bool jv_is_null(const jval *v);

// First member named name (exact bytes), or NULL. v may be NULL or no object.
const jval *jv_get(const jval *v, const char *name);
// String value (NUL-terminated) or NULL when v is no string.
const char *jv_str(const jval *v, size_t *len = nullptr);
// Elements of an array, members of an object; 0 for anything else.
size_t jv_count(const jval *v);
const jval *jv_at(const jval *arr, size_t i);
const char *jv_key(const jval *obj, size_t i, size_t *len = nullptr);
const jval *jv_member(const jval *obj, size_t i);

// ---------------------------------------------------------------------------
// Writing. Compact, members in the order written, "/" not escaped. Names
// and strings that are not valid UTF-8 are written with U+FFFD for each
// ill-formed sequence, so the output is always valid UTF-8. Failure is
// sticky. A measuring writer stores nothing and only counts the bytes, so
// that a large text can be sized first and then written into one block.

class jwriter {
  public:
    explicit jwriter(bool measure = false);
    ~jwriter();
    jwriter(const jwriter &) = delete;
    jwriter &operator=(const jwriter &) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(const char *k);
    void key(const char *k, size_t len);
    void str(const char *s, size_t len);
    void str(const char *s); // NULL writes ""
    // One string value written in parts, so that a long one needs no copy
    // first. Parts are repaired one by one: split only between characters.
    void str_open();
    void str_part(const char *s, size_t len);
    void str_close();
    // A member in one call: the name and its value, the markup between them
    // written in one piece.
    void member_str(const char *name, const char *s, size_t len);
    void member_str(const char *name, const char *s); // NULL writes ""
    void member_i64(const char *name, int64_t v);
    void member_bool(const char *name, bool v);
    void i64(int64_t v);
    void boolean(bool v);
    void null();

    bool ok() const;
    // Bytes written (or counted) so far, without the NUL.
    size_t size() const;
    // Makes room for exactly n bytes in all, before writing.
    void reserve(size_t n);
    // The finished text (malloc'd, caller frees) or NULL after a failure.
    char *take(size_t *len = nullptr);

  private:
    struct impl;
    impl *m_;
};

// Writes v in decimal at out (at least 20 bytes) and returns the length.
size_t json_i64(char *out, int64_t v);

// ---------------------------------------------------------------------------
// String contents (ovpod_json_escape.cpp).

// Appends s as the content of a JSON string (no quotes), repairing invalid
// UTF-8 to U+FFFD and escaping as the writer does, on the widest path the
// processor has.
void json_put_escaped(gbuf *b, const char *s, size_t len);
// The same, the plain byte walk: what the fast paths are held to in the tests.
void json_put_escaped_ref(gbuf *b, const char *s, size_t len);
// The same on the given path (the walk when the path is missing), for the
// tests.
void json_put_escaped_on(simd_path p, gbuf *b, const char *s, size_t len);
// The same for a text known to be made of whole UTF-8 sequences (lead bytes
// C2-F4, each followed by its continuation bytes, as the feed parser's texts
// are): only the strict ranges are left to check, which is cheaper. Given
// anything else it may write ill-formed output.
void json_put_escaped_whole(gbuf *b, const char *s, size_t len);
// That on the given path (the walk when the path is missing), for the tests.
void json_put_escaped_whole_on(simd_path p, gbuf *b, const char *s, size_t len);
// Bytes json_put_escaped would append.
size_t json_escaped_size(const char *s, size_t len);
// Length of the prefix of s that is written as it stands: ASCII from 0x20
// up, without '"' and '\\'.
size_t json_plain_prefix(const char *s, size_t len);

// Length of the longest valid UTF-8 prefix of s (strict: no overlongs,
// surrogates or values above U+10FFFF).
size_t utf8_valid_prefix(const char *s, size_t len);

#endif
