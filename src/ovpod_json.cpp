// The only file that sees RapidJSON, which reads here; writing is done here
// too, without it. RapidJSON's allocations go through ov_malloc; a failed
// allocation or a broken internal assumption throws, and every reading entry
// point catches it, so callers only ever see error codes.
#include <new>

struct json_failure {};

#define RAPIDJSON_ASSERT(x)                                                                        \
    do {                                                                                           \
        if (!(x)) throw json_failure();                                                            \
    } while (0)
#define RAPIDJSON_HAS_STDSTRING 0

// RapidJSON's stacks start out as null pointers and are grown by comparing
// null plus the wanted size with null, which clang's pointer-overflow check
// reports as undefined; the result is right in practice, so that one check
// is left out for RapidJSON's own code, and only there.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include "ovpod_json.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

class ThrowAlloc {
  public:
    [[maybe_unused]] static const bool kNeedFree = true;
    void *Malloc(size_t size) {
        if (!size) return nullptr;
        void *p = ov_malloc(size);
        if (!p) throw json_failure();
        return p;
    }
    void *Realloc(void *orig, size_t, size_t newSize) {
        if (!newSize) {
            free(orig);
            return nullptr;
        }
        void *p = ov_realloc(orig, newSize);
        if (!p) throw json_failure();
        return p;
    }
    static void Free(void *p) { free(p); }
};

using Pool = rapidjson::MemoryPoolAllocator<ThrowAlloc>;
// The pool allocator never frees per value, so destroying a deeply nested
// document does not recurse.
using Doc = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, ThrowAlloc>;
using Val = rapidjson::GenericValue<rapidjson::UTF8<>, Pool>;

const Val *V(const jval *v) {
    return reinterpret_cast<const Val *>(v);
}
const jval *J(const Val *v) {
    return reinterpret_cast<const jval *>(v);
}

constexpr unsigned kReadFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

} // namespace

struct jdoc {
    Doc d;
};

// Deeper nesting than this is refused before RapidJSON sees the text: its
// iterative reader keeps a frame per open level, and 16 MB of '[' would cost
// hundreds of megabytes.
constexpr size_t kMaxDepth = 512;

// Whether the brackets outside strings ever nest deeper than kMaxDepth. One
// pass, no allocation; the syntax itself is left to the reader.
static bool too_deep(const char *text, size_t len) {
    size_t depth = 0;
    const char *p = text, *end = text + len;
    while (p < end) {
        char c = *p++;
        if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            if (depth) depth--;
        } else if (c == '"') {
            while (p < end) {
                const char *q =
                    static_cast<const char *>(memchr(p, '"', static_cast<size_t>(end - p)));
                if (!q) return false; // unterminated: the reader refuses it
                size_t bs = 0;
                for (const char *r = q; r > p && r[-1] == '\\'; r--)
                    bs++;
                p = q + 1;
                if (bs % 2 == 0) break;
            }
        }
    }
    return false;
}

int jdoc_parse(const char *text, size_t len, jdoc **out) {
    *out = nullptr;
    if (!text) return JSON_SYNTAX;
    if (too_deep(text, len)) return JSON_SYNTAX;
    void *mem = ov_malloc(sizeof(jdoc));
    if (!mem) return JSON_NOMEM;
    jdoc *d = nullptr;
    try {
        d = new (mem) jdoc();
        d->d.Parse<kReadFlags>(text, len);
    } catch (...) {
        if (d) d->~jdoc();
        free(mem);
        return JSON_NOMEM;
    }
    if (d->d.HasParseError()) {
        int rc =
            d->d.GetParseError() == rapidjson::kParseErrorTermination ? JSON_NOMEM : JSON_SYNTAX;
        jdoc_free(d);
        return rc;
    }
    *out = d;
    return JSON_OK;
}

void jdoc_free(jdoc *d) {
    if (!d) return;
    d->~jdoc();
    free(d);
}

const jval *jdoc_root(const jdoc *d) {
    return d ? J(&d->d) : nullptr;
}

bool jv_is_object(const jval *v) {
    return v && V(v)->IsObject();
}
bool jv_is_array(const jval *v) {
    return v && V(v)->IsArray();
}
bool jv_is_string(const jval *v) {
    return v && V(v)->IsString();
}
bool jv_is_null(const jval *v) {
    return v && V(v)->IsNull();
}

const jval *jv_get(const jval *v, const char *name) {
    if (!jv_is_object(v) || !name) return nullptr;
    size_t n = strlen(name);
    const Val &o = *V(v);
    for (auto m = o.MemberBegin(); m != o.MemberEnd(); ++m) {
        if (m->name.GetStringLength() == n && memcmp(m->name.GetString(), name, n) == 0)
            return J(&m->value);
    }
    return nullptr;
}

const char *jv_str(const jval *v, size_t *len) {
    if (!jv_is_string(v)) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = V(v)->GetStringLength();
    return V(v)->GetString();
}

size_t jv_count(const jval *v) {
    if (jv_is_array(v)) return V(v)->Size();
    if (jv_is_object(v)) return V(v)->MemberCount();
    return 0;
}

const jval *jv_at(const jval *arr, size_t i) {
    if (!jv_is_array(arr) || i >= V(arr)->Size()) return nullptr;
    return J(&(*V(arr))[static_cast<rapidjson::SizeType>(i)]);
}

const char *jv_key(const jval *obj, size_t i, size_t *len) {
    if (!jv_is_object(obj) || i >= V(obj)->MemberCount()) return nullptr;
    const auto &m = V(obj)->MemberBegin()[static_cast<ptrdiff_t>(i)];
    if (len) *len = m.name.GetStringLength();
    return m.name.GetString();
}

const jval *jv_member(const jval *obj, size_t i) {
    if (!jv_is_object(obj) || i >= V(obj)->MemberCount()) return nullptr;
    return J(&V(obj)->MemberBegin()[static_cast<ptrdiff_t>(i)].value);
}

// ---------------------------------------------------------------------------
// UTF-8

// Bytes of the well-formed sequence at s (1 to 4), or 0 when ill-formed; in
// that case *bad tells how many bytes form its maximal subpart (at least 1).
static inline size_t utf8_seq(const unsigned char *s, size_t left, size_t *bad) {
    unsigned c = s[0];
    if (c < 0x80) return 1;
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t k = 1; k < need; k++) {
        if (k >= left) {
            *bad = k;
            return 0;
        }
        unsigned d = s[k];
        if (d < lo || d > hi) {
            *bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return need;
}

size_t utf8_valid_prefix(const char *s, size_t len) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        // Eight ASCII bytes at a time.
        while (i + 8 <= len) {
            uint64_t w;
            memcpy(&w, u + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= len) break;
        if (u[i] < 0x80) {
            i++;
            continue;
        }
        size_t bad;
        size_t k = utf8_seq(u + i, len - i, &bad);
        if (!k) return i;
        i += k;
    }
    return len;
}

// ---------------------------------------------------------------------------
// Writing. Names and values go through one escaping path that also repairs
// ill-formed UTF-8, so no caller can write a text that is not valid UTF-8.

namespace {

// Where written bytes go: the buffer, or only their count (a sizing pass).
struct jsink {
    gbuf *b;
    bool count;
    void put(const char *s, size_t n) {
        if (count)
            b->n += n;
        else
            gb_put(b, s, n);
    }
    void putc(char c) {
        if (count)
            b->n++;
        else
            gb_putchr(b, c);
    }
};

// True when none of the eight bytes needs a look: no byte at or above 0x80,
// below 0x20, '"' or '\\'. Exact once the high bits are known to be clear.
inline bool plain8(const unsigned char *p) {
    constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    uint64_t w;
    memcpy(&w, p, 8);
    uint64_t q = w ^ (ones * '"'), bs = w ^ (ones * '\\');
    uint64_t hit = w | (w - ones * 0x20) | ((q - ones) & ~q) | ((bs - ones) & ~bs);
    return (hit & high) == 0;
}

// The first byte at or after i that is not plain ASCII (see plain8), or len.
inline size_t skip_plain(const unsigned char *u, size_t i, size_t len) {
#ifdef __SSE2__
    // As signed bytes, everything from 0x80 up is below 0x20 too.
    const __m128i sp = _mm_set1_epi8(0x20), q = _mm_set1_epi8('"'), bs = _mm_set1_epi8('\\');
    while (i + 16 <= len) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + i));
        __m128i hit = _mm_or_si128(_mm_cmplt_epi8(b, sp),
                                   _mm_or_si128(_mm_cmpeq_epi8(b, q), _mm_cmpeq_epi8(b, bs)));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (m) return i + static_cast<size_t>(__builtin_ctz(m));
        i += 16;
    }
#endif
    while (i + 8 <= len && plain8(u + i))
        i += 8;
    while (i < len) {
        unsigned c = u[i];
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        i++;
    }
    return i;
}

template <class Sink> void put_escaped(Sink &out, const char *s, size_t len) {
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t run = 0, i = 0; // the plain bytes s[run, i) are not written yet
    while (i < len) {
        i = skip_plain(u, i, len);
        if (i >= len) break;
        unsigned c = u[i];
        if (c >= 0x80) {
            size_t bad = 1;
            size_t k = utf8_seq(u + i, len - i, &bad);
            if (k) {
                i += k;
                continue;
            }
            out.put(s + run, i - run);
            out.put("\xEF\xBF\xBD", 3);
            i += bad;
            run = i;
            continue;
        }
        out.put(s + run, i - run);
        char e[6] = {'\\', 0, 0, 0, 0, 0};
        size_t en = 2;
        switch (c) {
        case '"':
            e[1] = '"';
            break;
        case '\\':
            e[1] = '\\';
            break;
        case '\b':
            e[1] = 'b';
            break;
        case '\f':
            e[1] = 'f';
            break;
        case '\n':
            e[1] = 'n';
            break;
        case '\r':
            e[1] = 'r';
            break;
        case '\t':
            e[1] = 't';
            break;
        default:
            e[1] = 'u';
            e[2] = '0';
            e[3] = '0';
            e[4] = hex[c >> 4];
            e[5] = hex[c & 15];
            en = 6;
        }
        out.put(e, en);
        i++;
        run = i;
    }
    out.put(s + run, len - run);
}

// What each byte below 0x20, '"' and '\\' becomes; the rest of a table row is
// the length (2 or 6).
struct escape_table {
    char e[128][6];
    unsigned char n[128];
    constexpr escape_table() : e(), n() {
        const char *hex = "0123456789ABCDEF";
        for (int c = 0; c < 0x20; c++) {
            const char t[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            for (int k = 0; k < 6; k++)
                e[c][k] = t[k];
            n[c] = 6;
        }
        const char shorts[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                  {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
        for (const auto &sh : shorts) {
            int c = static_cast<unsigned char>(sh[0]);
            e[c][0] = '\\';
            e[c][1] = sh[1];
            n[c] = 2;
        }
    }
};
constexpr escape_table kEscape;

// Input bytes escaped per reservation: the block reserved is six times this,
// the most a byte can become, so the loop below writes without checks.
constexpr size_t kEscapeChunk = 4096;
constexpr size_t kEscapeSlack = 128; // a block may run past the chunk's end

#ifdef __SSE2__
// How many of the 16 bytes at v, read from a character boundary, are whole
// well-formed UTF-8 sequences, exactly as utf8_seq has them: the leads mark
// where continuation bytes must be and these must be the ones there, and the
// second bytes after E0, ED, F0 and F4 keep to their narrower ranges. A
// sequence running past the block ends the count at its lead; any fault
// ends it at the first non-ASCII byte (hi: the high bits of v), leaving the
// block to the byte walk from there. As signed bytes: continuations 80-BF
// are -128..-65, C2-DF -62..-33, E0-EF -32..-17, F0-F4 -16..-12.
inline unsigned block_utf8_whole(__m128i v, unsigned hi) {
    const __m128i zero = _mm_setzero_si128();
    __m128i cont = _mm_cmplt_epi8(v, _mm_set1_epi8(-64));
    __m128i l2 =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32)));
    __m128i l3 =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-33)), _mm_cmplt_epi8(v, _mm_set1_epi8(-16)));
    __m128i l4 =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-17)), _mm_cmplt_epi8(v, _mm_set1_epi8(-11)));
    __m128i badl = _mm_or_si128(
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-65)), _mm_cmplt_epi8(v, _mm_set1_epi8(-62))),
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-12)), _mm_cmplt_epi8(v, zero)));
    __m128i a2 = _mm_or_si128(l2, _mm_or_si128(l3, l4)); // needs byte +1
    __m128i a3 = _mm_or_si128(l3, l4);                   // needs byte +2
    __m128i want = _mm_or_si128(_mm_slli_si128(a2, 1),
                                _mm_or_si128(_mm_slli_si128(a3, 2), _mm_slli_si128(l4, 3)));
    // Second bytes: E0 A0-BF, ED 80-9F, F0 90-BF, F4 80-8F.
    __m128i narrow = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(_mm_slli_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(-32)), 1),
                                   _mm_cmplt_epi8(v, _mm_set1_epi8(-96))),
                     _mm_and_si128(_mm_slli_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(-19)), 1),
                                   _mm_cmpgt_epi8(v, _mm_set1_epi8(-97)))),
        _mm_or_si128(_mm_and_si128(_mm_slli_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(-16)), 1),
                                   _mm_cmplt_epi8(v, _mm_set1_epi8(-112))),
                     _mm_and_si128(_mm_slli_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(-12)), 1),
                                   _mm_cmpgt_epi8(v, _mm_set1_epi8(-113)))));
    __m128i err = _mm_or_si128(_mm_or_si128(_mm_xor_si128(want, cont), badl), narrow);
    if (_mm_movemask_epi8(err)) return static_cast<unsigned>(__builtin_ctz(hi));
    // Leads whose sequence would end past the block.
    unsigned open = (static_cast<unsigned>(_mm_movemask_epi8(a2)) & 0x8000u) |
                    (static_cast<unsigned>(_mm_movemask_epi8(a3)) & 0xC000u) |
                    (static_cast<unsigned>(_mm_movemask_epi8(l4)) & 0xE000u);
    return open ? static_cast<unsigned>(__builtin_ctz(open)) : 16;
}
#endif

// put_escaped into a buffer, scanning and copying in one pass: each 16-byte
// block is stored before it is looked at, so plain text costs one load and
// one store per block; only the bytes that need a look go the long way.
void put_escaped_buf(gbuf *b, const char *s, size_t len) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        size_t lim = len - i < kEscapeChunk ? len : i + kEscapeChunk;
        size_t room = 6 * (lim - i) + kEscapeSlack;
        if (b->bad) return;
        if (b->cap - b->n <= room) {
            // A block sized beforehand for the answer is not grown for the
            // worst case here: the rest goes through the checked appends.
            jsink k{b, false};
            put_escaped(k, s + i, len - i);
            return;
        }
        char *o = b->p + b->n;
        while (i < lim) {
#ifdef __SSE2__
            // As signed bytes, everything from 0x80 up is below 0x20 too.
            const __m128i sp = _mm_set1_epi8(0x20), q = _mm_set1_epi8('"');
            const __m128i bs = _mm_set1_epi8('\\');
            unsigned m = 0;
            while (i + 16 <= len) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + i));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
                __m128i hit =
                    _mm_or_si128(_mm_cmplt_epi8(v, sp),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, bs)));
                m = static_cast<unsigned>(_mm_movemask_epi8(hit));
                unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(v));
                if (hi) {
                    // Whole well-formed sequences need no look: the block
                    // stops at a byte to escape, or where they end.
                    unsigned whole = block_utf8_whole(v, hi);
                    m = (m & ~hi & ((1u << whole) - 1)) | ((1u << whole) & 0xFFFFu);
                }
                if (m && !(m & hi) && i + 32 <= len) {
                    // Only bytes to escape: each is written in place and the
                    // rest of the block stored again after it.
                    size_t grow = 0;
                    do {
                        unsigned k = static_cast<unsigned>(__builtin_ctz(m));
                        m &= m - 1;
                        unsigned c = u[i + k];
                        char *d = o + k + grow;
                        memcpy(d, kEscape.e[c], 6);
                        grow += kEscape.n[c] - 1u;
                        _mm_storeu_si128(
                            reinterpret_cast<__m128i *>(d + kEscape.n[c]),
                            _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + i + k + 1)));
                    } while (m);
                    i += 16;
                    o += 16 + grow;
                    if (i >= lim) break;
                    continue;
                }
                if (m) break;
                i += 16;
                o += 16;
                if (i >= lim) break;
            }
            if (m) {
                size_t k = static_cast<size_t>(__builtin_ctz(m));
                i += k;
                o += k;
            } else if (i >= lim) {
                break;
            }
#endif
            // Plain bytes one by one where no full block is left.
            while (i < lim) {
                unsigned c = u[i];
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
                *o++ = static_cast<char>(c);
                i++;
            }
            if (i >= lim) break;
            unsigned c = u[i];
            if (c < 0x80) {
                memcpy(o, kEscape.e[c], 6);
                o += kEscape.n[c];
                i++;
                continue;
            }
            // Non-ASCII text tends to come in runs: stay here while it lasts.
            do {
                size_t bad = 1;
                size_t k = utf8_seq(u + i, len - i, &bad);
                if (k) {
                    memcpy(o, u + i, k);
                    o += k;
                    i += k;
                } else {
                    memcpy(o, "\xEF\xBF\xBD", 3);
                    o += 3;
                    i += bad;
                }
            } while (i < lim && u[i] >= 0x80);
        }
        b->n = static_cast<size_t>(o - b->p);
        b->p[b->n] = 0;
    }
}

inline size_t put_i64(char *t /* 24 bytes */, int64_t v, char **start) {
    char *e = t + 24, *p = e;
    uint64_t n = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    if (v < 0) *--p = '-';
    *start = p;
    return static_cast<size_t>(e - p);
}

// Nesting the writers need: a listing is two levels deep.
constexpr int kWriterDepth = 32;

} // namespace

// The structure is kept here (commas, colons, names only where a member
// starts, completeness); a call out of place fails the writer.
struct jwriter::impl {
    gbuf out;
    jsink sink;
    bool failed = false;
    bool done = false; // the root value is complete
    int depth = 0;
    struct level {
        bool object;
        size_t count; // values written, names included
    } lv[kWriterDepth];

    explicit impl(bool count) : sink{&out, count} { gb_init(&out); }
    ~impl() { gb_free(&out); }

    // Separator before a name (is_name) or a value; false when out of place.
    bool prefix(bool is_name) {
        if (failed) return false;
        if (depth == 0) {
            if (done || is_name) return fail();
            return true;
        }
        level &l = lv[depth - 1];
        if (l.object) {
            bool name_due = l.count % 2 == 0;
            if (name_due != is_name) return fail();
            if (!name_due)
                sink.putc(':');
            else if (l.count)
                sink.putc(',');
        } else {
            if (is_name) return fail();
            if (l.count) sink.putc(',');
        }
        l.count++;
        return true;
    }
    void value_done() {
        if (depth == 0) done = true;
        if (out.bad) failed = true;
    }
    bool fail() {
        failed = true;
        return false;
    }
    void open(bool object) {
        if (!prefix(false)) return;
        if (depth == kWriterDepth) {
            fail();
            return;
        }
        lv[depth++] = {object, 0};
        sink.putc(object ? '{' : '[');
    }
    void close(bool object) {
        if (failed) return;
        if (depth == 0 || lv[depth - 1].object != object || (object && lv[depth - 1].count % 2)) {
            fail();
            return;
        }
        depth--;
        sink.putc(object ? '}' : ']');
        value_done();
    }
    void escaped(const char *s, size_t len) {
        if (sink.count)
            put_escaped(sink, s, len);
        else
            put_escaped_buf(&out, s, len);
    }
    void string(bool is_name, const char *s, size_t len) {
        if (!prefix(is_name)) return;
        sink.putc('"');
        escaped(s, len);
        sink.putc('"');
        if (!is_name) value_done();
        if (out.bad) failed = true;
    }
    // `,"name":` in one piece for a plain name; other names go the long way.
    bool member(const char *name) {
        if (failed) return false;
        if (depth == 0 || !lv[depth - 1].object || lv[depth - 1].count % 2) return fail();
        size_t n = strlen(name);
        if (n > 64 || skip_plain(reinterpret_cast<const unsigned char *>(name), 0, n) != n) {
            string(true, name, n);
            return prefix(false); // the colon, and the value counted
        }
        char head[72];
        size_t k = 0;
        if (lv[depth - 1].count) head[k++] = ',';
        head[k++] = '"';
        memcpy(head + k, name, n);
        k += n;
        head[k++] = '"';
        head[k++] = ':';
        sink.put(head, k);
        lv[depth - 1].count += 2;
        return true;
    }
    void literal(const char *s, size_t len) {
        if (!prefix(false)) return;
        sink.put(s, len);
        value_done();
    }
};

jwriter::jwriter(bool measure) : m_(nullptr) {
    void *mem = ov_malloc(sizeof(impl));
    if (!mem) return;
    m_ = new (mem) impl(measure);
}

jwriter::~jwriter() {
    if (!m_) return;
    m_->~impl();
    free(m_);
}

bool jwriter::ok() const {
    return m_ && !m_->failed;
}

size_t jwriter::size() const {
    return m_ ? m_->out.n : 0;
}

void jwriter::reserve(size_t n) {
    if (!m_ || m_->failed || m_->sink.count) return;
    gbuf *b = &m_->out;
    if (n + 1 <= b->cap) return;
    if (n + 1 < n) {
        m_->failed = true;
        return;
    }
    // Exactly what is asked, so that a text sized beforehand is held once.
    char *p = static_cast<char *>(ov_realloc(b->p, n + 1));
    if (!p) {
        m_->failed = true;
        return;
    }
    b->p = p;
    b->cap = n + 1;
    b->p[b->n] = 0;
}

void jwriter::begin_object() {
    if (m_) m_->open(true);
}
void jwriter::end_object() {
    if (m_) m_->close(true);
}
void jwriter::begin_array() {
    if (m_) m_->open(false);
}
void jwriter::end_array() {
    if (m_) m_->close(false);
}
void jwriter::key(const char *k) {
    key(k, k ? strlen(k) : 0);
}
void jwriter::key(const char *k, size_t len) {
    if (m_) m_->string(true, k ? k : "", k ? len : 0);
}

void jwriter::str(const char *s, size_t len) {
    if (!m_) return;
    if (!s) {
        s = "";
        len = 0;
    }
    m_->string(false, s, len);
}

void jwriter::str(const char *s) {
    str(s, s ? strlen(s) : 0);
}

void jwriter::str_open() {
    if (m_ && m_->prefix(false)) m_->sink.putc('"');
}
void jwriter::str_part(const char *s, size_t len) {
    if (m_ && !m_->failed && s) m_->escaped(s, len);
}
void jwriter::str_close() {
    if (!m_ || m_->failed) return;
    m_->sink.putc('"');
    m_->value_done();
}

void jwriter::member_str(const char *name, const char *s, size_t len) {
    if (!m_ || !m_->member(name)) return;
    m_->sink.putc('"');
    if (s) m_->escaped(s, len);
    m_->sink.putc('"');
    if (m_->out.bad) m_->failed = true;
}
void jwriter::member_str(const char *name, const char *s) {
    member_str(name, s, s ? strlen(s) : 0);
}
void jwriter::member_i64(const char *name, int64_t v) {
    if (!m_ || !m_->member(name)) return;
    char t[24], *p;
    size_t n = put_i64(t, v, &p);
    m_->sink.put(p, n);
    if (m_->out.bad) m_->failed = true;
}
void jwriter::member_bool(const char *name, bool v) {
    if (!m_ || !m_->member(name)) return;
    m_->sink.put(v ? "true" : "false", v ? 4 : 5);
    if (m_->out.bad) m_->failed = true;
}

void jwriter::i64(int64_t v) {
    if (!m_) return;
    char t[24], *p;
    size_t n = put_i64(t, v, &p);
    m_->literal(p, n);
}
void jwriter::boolean(bool v) {
    if (m_) m_->literal(v ? "true" : "false", v ? 4 : 5);
}
void jwriter::null() {
    if (m_) m_->literal("null", 4);
}

char *jwriter::take(size_t *len) {
    if (len) *len = 0;
    if (!ok() || m_->sink.count || !m_->done || !m_->out.p) return nullptr;
    char *p = m_->out.p;
    // A block reserved for a bound gives back what was not used.
    if (m_->out.cap - m_->out.n > 65536) {
        void *q = ov_realloc(p, m_->out.n + 1);
        if (q) p = static_cast<char *>(q);
    }
    if (len) *len = m_->out.n;
    gb_init(&m_->out);
    m_->failed = true; // the writer is spent
    return p;
}

void json_put_escaped(gbuf *b, const char *s, size_t len) {
    put_escaped_buf(b, s, len);
}

void json_put_escaped_ref(gbuf *b, const char *s, size_t len) {
    jsink k{b, false};
    put_escaped(k, s, len);
}
