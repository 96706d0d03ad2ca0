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
            out.n += json_escaped_size(s, len);
        else
            json_put_escaped(&out, s, len);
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
        if (n > 64 || json_plain_prefix(name, n) != n) {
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
    char t[24];
    size_t n = json_i64(t, v);
    m_->sink.put(t, n);
    if (m_->out.bad) m_->failed = true;
}
void jwriter::member_bool(const char *name, bool v) {
    if (!m_ || !m_->member(name)) return;
    m_->sink.put(v ? "true" : "false", v ? 4 : 5);
    if (m_->out.bad) m_->failed = true;
}

void jwriter::i64(int64_t v) {
    if (!m_) return;
    char t[24];
    size_t n = json_i64(t, v);
    m_->literal(t, n);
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

size_t json_i64(char *out, int64_t v) {
    // Two digits a step from a table of the hundred pairs.
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233"
        "34353637383940414243444546474849505152535455565758596061626364656667"
        "6869707172737475767778798081828384858687888990919293949596979899";
    static constexpr uint64_t p10[20] = {1,
                                         10,
                                         100,
                                         1000,
                                         10000,
                                         100000,
                                         1000000,
                                         10000000,
                                         100000000,
                                         1000000000,
                                         10000000000,
                                         100000000000,
                                         1000000000000,
                                         10000000000000,
                                         100000000000000,
                                         1000000000000000,
                                         10000000000000000,
                                         100000000000000000,
                                         1000000000000000000,
                                         10000000000000000000u};
    uint64_t n = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // The digits counted first (log10 from the bit length, one compare to
    // correct it), so that they go straight to their place: no copy of a
    // variable length afterwards.
    const unsigned bits = 64u - static_cast<unsigned>(__builtin_clzll(n | 1));
    const unsigned t = (bits * 1233u) >> 12; // floor(log10(2^bits)), at most 19
    const size_t digits = t + (n >= p10[t]) + (n == 0);
    const size_t len = (v < 0) + digits;
    if (v < 0) out[0] = '-';
    char *p = out + len;
    while (n >= 100) {
        unsigned r = static_cast<unsigned>(n % 100);
        n /= 100;
        p -= 2;
        memcpy(p, pairs + 2 * r, 2);
    }
    if (n >= 10) {
        p -= 2;
        memcpy(p, pairs + 2 * n, 2);
    } else {
        *--p = static_cast<char>('0' + n);
    }
    return len;
}
