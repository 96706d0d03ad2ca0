// The only file that sees RapidJSON. Its allocations go through ov_malloc;
// a failed allocation or a broken internal assumption throws, and every
// entry point here catches it, so callers only ever see error codes.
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
#include <rapidjson/writer.h>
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

template <class Sink> void put_escaped(Sink &out, const char *s, size_t len) {
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    size_t run = 0, i = 0; // the plain bytes s[run, i) are not written yet
    while (i < len) {
        while (i + 8 <= len && plain8(u + i))
            i += 8;
        if (i >= len) break;
        unsigned c = u[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            i++;
            continue;
        }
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

// RapidJSON output stream over a sink.
struct SinkStream {
    typedef char Ch;
    jsink *s;
    void Put(char c) { s->putc(c); }
    void Flush() {}
};

using BaseWriter =
    rapidjson::Writer<SinkStream, rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowAlloc, 0>;

// RapidJSON keeps the structure (commas, nesting, completeness); names,
// string values and numbers are written here in bulk rather than one byte
// per call. A name is a string to RapidJSON's structure check too.
class Writer : public BaseWriter {
  public:
    using BaseWriter::BaseWriter;
    bool EscapedString(const char *s, size_t len) {
        Prefix(rapidjson::kStringType);
        jsink *o = os_->s;
        o->putc('"');
        put_escaped(*o, s, len);
        o->putc('"');
        return EndValue(true);
    }
    bool Number(int64_t v) {
        Prefix(rapidjson::kNumberType);
        char t[24];
        char *e = t + sizeof t, *p = e;
        uint64_t n = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do {
            *--p = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n);
        if (v < 0) *--p = '-';
        os_->s->put(p, static_cast<size_t>(e - p));
        return EndValue(true);
    }
};

} // namespace

struct jwriter::impl {
    gbuf out;
    jsink sink;
    SinkStream os;
    ThrowAlloc alloc;
    Writer w;
    bool failed = false;
    explicit impl(bool count) : sink{&out, count}, os{&sink}, w(os, &alloc, 16) { gb_init(&out); }
    ~impl() { gb_free(&out); }
    template <class F> void run(F f) {
        if (failed) return;
        try {
            if (!f()) failed = true;
        } catch (...) {
            failed = true;
        }
        if (out.bad) failed = true;
    }
};

jwriter::jwriter(bool measure) : m_(nullptr) {
    void *mem = ov_malloc(sizeof(impl));
    if (!mem) return;
    try {
        m_ = new (mem) impl(measure);
    } catch (...) {
        free(mem);
        m_ = nullptr;
    }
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
    if (m_) m_->run([&] { return m_->w.StartObject(); });
}
void jwriter::end_object() {
    if (m_) m_->run([&] { return m_->w.EndObject(); });
}
void jwriter::begin_array() {
    if (m_) m_->run([&] { return m_->w.StartArray(); });
}
void jwriter::end_array() {
    if (m_) m_->run([&] { return m_->w.EndArray(); });
}
void jwriter::key(const char *k) {
    key(k, k ? strlen(k) : 0);
}
void jwriter::key(const char *k, size_t len) {
    str(k, len);
}

void jwriter::str(const char *s, size_t len) {
    if (!m_) return;
    if (!s) {
        s = "";
        len = 0;
    }
    m_->run([&] { return m_->w.EscapedString(s, len); });
}

void jwriter::str(const char *s) {
    str(s, s ? strlen(s) : 0);
}

void jwriter::i64(int64_t v) {
    if (m_) m_->run([&] { return m_->w.Number(v); });
}
void jwriter::boolean(bool v) {
    if (m_) m_->run([&] { return m_->w.Bool(v); });
}
void jwriter::null() {
    if (m_) m_->run([&] { return m_->w.Null(); });
}

char *jwriter::take(size_t *len) {
    if (len) *len = 0;
    if (!ok() || m_->sink.count) return nullptr;
    bool complete = false;
    try {
        complete = m_->w.IsComplete();
    } catch (...) {
    }
    if (!complete || !m_->out.p) return nullptr;
    char *p = m_->out.p;
    if (len) *len = m_->out.n;
    gb_init(&m_->out);
    m_->failed = true; // the writer is spent
    return p;
}

void json_put_escaped(gbuf *b, const char *s, size_t len) {
    jsink k{b, false};
    put_escaped(k, s, len);
}
