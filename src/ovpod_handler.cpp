// The plug-in's face: handler record, result channel, transport choice and
// the exported wrappers.
#include <cstdarg>
#include <cstdio>
#include <new>

#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

// Kept result and last-error text. One per thread, so concurrent hosts
// never read or free each other's texts. The result is either the thread's
// own text or a reference to a shared one (a folder listing the cache
// keeps), never both.
struct channel {
    // Starts empty, so ovpod_last_error returns "" on a thread that has not failed yet.
    char err[512] = {0};
    char *result = nullptr;
    shared_text *shared = nullptr;
    ~channel() {
        free(result);
        shared_text_release(shared);
    }
};

thread_local channel t_chan;

ovpod_lock_t g_io_lock = OVPOD_LOCK_INIT;
// Read and written under g_io_lock. Null means no override, and cur_io then picks the transport.
const telvane_io *g_io_override = nullptr;

// Operations must not let anything escape towards the host.
template <class F> int guarded(char *out, int cap, F f) {
    try {
        return f();
    } catch (...) {
        // result_fail formats into the thread's fixed array and the caller's buffer, so an answer
        // can still be written after an allocation has failed.
        return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    }
}

int slot_validate(const telvane_io *io, const char *settings_json, char *out, int cap) {
    return guarded(out, cap, [&] { return op_validate(io, settings_json, out, cap); });
}
int slot_list(const telvane_io *io, const char *settings_json, const char *folder_id, char *out,
              int cap) {
    return guarded(out, cap, [&] { return op_list(io, settings_json, folder_id, out, cap); });
}
int slot_stream_url(const telvane_io *io, const char *settings_json, const char *entry_json,
                    char *out, int cap) {
    return guarded(out, cap,
                   [&] { return op_stream_url(io, settings_json, entry_json, out, cap); });
}

// The first three slots go through guarded because their operations may throw. The number must
// stay equal to what ovpod_caps returns.
const ovrch_handler g_handler = {
    "PODCASTS", 35u, slot_validate, slot_list, slot_stream_url, op_download,
};

// Replaces every byte that does not belong to a well-formed UTF-8 sequence
// with '?', so the error text is always valid UTF-8.
void sanitize_utf8(char *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        i += utf8_valid_prefix(s + i, n - i);
        // One byte is swapped for one byte, so the length n stays right and the scan resumes just
        // behind it. A character cut in half by vsnprintf's limit is caught here too: "a" followed
        // by a lone 0xC3 becomes "a?".
        if (i < n) s[i++] = '?';
    }
}

const telvane_io *cur_io() {
    const telvane_io *io;
    {
        lock_guard_t g(&g_io_lock);
        io = g_io_override;
        if (!io) io = ovpod_io_curl();
    }
    // Reached when there is neither an override nor a built-in network transport.
    if (!io) io = ovpod_io_fake();
    return io;
}

} // namespace

const ovrch_handler *ovpod_handler_get() {
    return &g_handler;
}

const telvane_io *ovpod_io_current() {
    return cur_io();
}

// Takes ownership of json, which must not be the text already kept, since that one is freed first.
void result_set(char *json) {
    free(t_chan.result);
    shared_text_release(t_chan.shared);
    t_chan.result = json;
    t_chan.shared = nullptr;
}

shared_text *shared_text_new(char *text, size_t len) {
    void *mem = ov_malloc(sizeof(shared_text));
    if (!mem) {
        // Ownership passes even on failure, so the caller must not free text after a null return.
        free(text);
        return nullptr;
    }
    shared_text *t = new (mem) shared_text;
    t->refs.store(1, std::memory_order_relaxed);
    t->len = len;
    t->text = text;
    return t;
}

void shared_text_release(shared_text *t) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
    // acquire-release order makes the other threads' use of the text happen before it is freed.
    if (t && t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free(t->text);
        t->~shared_text();
        free(t);
    }
}

void result_set_needed(uint64_t needed) {
    snprintf(t_chan.err, sizeof t_chan.err, "output buffer too small: need %lu bytes",
             static_cast<unsigned long>(needed));
}

// Leaves the kept result alone and returns code, so callers can fail in one statement. No argument
// may point into this thread's error text, which is overwritten while the arguments are read.
int result_fail(int code, char *out, int cap, const char *fmt, ...) {
    char *e = t_chan.err;
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(e, sizeof t_chan.err, fmt, ap);
    va_end(ap);
    if (r < 0) e[0] = 0;
    size_t n = strlen(e);
    sanitize_utf8(e, n);
    if (out && cap > 0) {
        // {"error":"..."}: quote and backslash escaped, control bytes left out.
        static const char head[] = "{\"error\":\"";
        // Head, closing quote and brace, then the NUL. For the text a"b this is 10 + 2 + 1, plus 4
        // for the escaped text, 17 in all.
        size_t need = sizeof head - 1 + 2 + 1;
        for (size_t i = 0; i < n; i++) {
            unsigned char c = static_cast<unsigned char>(e[i]);
            if (c < 0x20) continue;
            need += (c == '"' || c == '\\') ? 2 : 1;
        }
        if (need <= static_cast<size_t>(cap)) {
            char *w = out;
            memcpy(w, head, sizeof head - 1);
            w += sizeof head - 1;
            for (size_t i = 0; i < n; i++) {
                unsigned char c = static_cast<unsigned char>(e[i]);
                if (c < 0x20) continue;
                if (c == '"' || c == '\\') *w++ = '\\';
                *w++ = static_cast<char>(c);
            }
            *w++ = '"';
            *w++ = '}';
            *w = 0;
        } else {
            // A cut object would not be valid JSON, so the caller gets an empty string. The full
            // text stays readable through ovpod_last_error.
            out[0] = 0;
        }
    }
    return code;
}

// Hands the kept result (len bytes) to the caller's buffer when it fits.
static int emit_kept(const char *json, size_t len, char *out, int cap) {
    // The NUL counts too: a 10-byte answer needs cap 11, and with cap 10 the error text asks for
    // 11 bytes.
    if (out && cap > 0 && len + 1 <= static_cast<size_t>(cap)) {
        memcpy(out, json, len + 1);
        t_chan.err[0] = 0;
        return OVRCH_OK;
    }
    if (out && cap > 0) out[0] = 0;
    // The answer is already in the channel, so after OVRCH_E_BUFFER the host can read it with
    // ovpod_result_json instead of repeating the operation.
    result_set_needed(static_cast<uint64_t>(len) + 1);
    return OVRCH_E_BUFFER;
}

int result_emit(char *json, char *out, int cap) {
    if (!json) return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    result_set(json);
    return emit_kept(json, strlen(json), out, cap);
}

int result_emit_shared(shared_text *t, char *out, int cap) {
    if (!t) return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    // The old one released last: it may be the very text handed in.
    shared_text *old = t_chan.shared;
    free(t_chan.result);
    t_chan.result = nullptr;
    t_chan.shared = t;
    // When t is the text already kept, the channel's old reference goes and the caller's takes its
    // place: the count falls from 2 to 1 and the text lives on.
    shared_text_release(old);
    return emit_kept(t->text, t->len, out, cap);
}

int op_download(const telvane_io *, const char *, const char *, char *out, int cap) {
    return result_fail(OVRCH_E_NOTSUPPORTED, out, cap,
                "PODCASTS is read-only (C# DownloadAsync returns null)");
}

extern "C" {

const ovrch_handler *ovrch_get(void) {
    return &g_handler;
}

int ovpod_validate(const char *settings_json, char *out_json, int cap) {
    return slot_validate(cur_io(), settings_json, out_json, cap);
}

int ovpod_list(const char *settings_json, const char *folder_id, char *out_json, int cap) {
    return slot_list(cur_io(), settings_json, folder_id, out_json, cap);
}

int ovpod_stream_url(const char *settings_json, const char *entry_json, char *out_json, int cap) {
    return slot_stream_url(cur_io(), settings_json, entry_json, out_json, cap);
}

int ovpod_download(const char *settings_json, const char *config_json, char *out_json, int cap) {
    return op_download(cur_io(), settings_json, config_json, out_json, cap);
}

// Points into the calling thread's own buffer, so it must be read on the thread that made the
// call, before a later call there rewrites it.
const char *ovpod_last_error(void) {
    return t_chan.err;
}

// The pointer stays owned by the channel: the host must not free it, and the next result stored on
// this thread may end its life.
const char *ovpod_result_json(void) {
    if (t_chan.shared) return t_chan.shared->text;
    return t_chan.result ? t_chan.result : "";
}

const char *ovpod_version(void) {
    return "1.0.0";
}

const char *ovpod_runtime_type(void) {
    return "PODCASTS";
}

uint32_t ovpod_caps(void) {
    return 35u;
}

// Keeps the pointer, not a copy, so *io must outlive every operation using it. Null restores the
// default choice. An operation already running keeps the transport it was given.
int ovpod_set_io(const telvane_io *io) {
    lock_guard_t g(&g_io_lock);
    g_io_override = io;
    return OVRCH_OK;
}

int ovpod_use_curl(void) {
    const telvane_io *io = ovpod_io_curl();
    // Returns before ovpod_set_io, so an override set earlier stays in force.
    if (!io) return OVRCH_E_NOTSUPPORTED;
    return ovpod_set_io(io);
}

int ovpod_use_fake(void) {
    return ovpod_set_io(ovpod_io_fake());
}

} // extern "C"
