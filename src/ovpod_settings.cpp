// Reading the per-source settings: the feed/page addresses of "URL" (one per
// line) and the optional "ID".
#include <climits>

#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

// Counts addresses kept, not lines read: blank lines use no slot, and once 64 are stored the rest
// of the text is neither checked nor reported.
constexpr int kMaxUrls = 64;

// Clamped because ov_msg gets the size as an int: with a 32-bit int, 3000000000 would otherwise
// turn negative.
int msg_len(size_t en) {
    return en > INT_MAX ? INT_MAX : static_cast<int>(en);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

int settings_url_ok(const char *u) {
    return ovpod_url_is_http(u);
}

// What was stored before a failure stays in s, so the caller runs ovpod_free_settings after an
// error too. A record already filled must be freed before it is read into again, since its
// pointers are overwritten here.
int ovpod_read_settings(const char *json, ovpod_settings *s, char *emsg, size_t en) {
    const int n = msg_len(en);
    ov_msg(emsg, n, "%s", "");
    if (!s) {
        ov_msg(emsg, n, "%s", "settings record is NULL");
        return OVRCH_E_CONFIG;
    }
    memset(s, 0, sizeof *s);
    if (!json) {
        ov_msg(emsg, n, "%s", "settings_json is NULL");
        return OVRCH_E_CONFIG;
    }

    int rc = jdoc_parse(json, strlen(json), &s->doc);
    if (rc == JSON_NOMEM) {
        ov_msg(emsg, n, "%s", "out of memory");
        return OVRCH_E_PROTOCOL;
    }
    // A parse error leaves root NULL, so malformed JSON and a root of another type share one
    // message.
    const jval *root = rc == JSON_OK ? jdoc_root(s->doc) : nullptr;
    if (!jv_is_object(root)) {
        ov_msg(emsg, n, "%s", "settings_json is not a JSON object");
        return OVRCH_E_CONFIG;
    }

    const jval *uv = jv_get(root, "URL");
    if (!uv) {
        ov_msg(emsg, n, "%s", "settings need a non-empty URL");
        return OVRCH_E_CONFIG;
    }
    // The value is NUL-terminated; an escaped NUL inside it ends the text.
    const char *p = jv_str(uv);
    if (!p) {
        ov_msg(emsg, n, "%s", "URL is not a string");
        return OVRCH_E_CONFIG;
    }
    if (!*p) {
        ov_msg(emsg, n, "%s", "settings need a non-empty URL");
        return OVRCH_E_CONFIG;
    }

    // Lines end at LF or CR; a CR LF pair leaves an empty line behind, which
    // the leading-blank skip (CR included, LF not) turns into nothing.
    while (s->nurls < kMaxUrls) {
        while (is_blank(*p) || *p == '\r')
            p++;
        const char *b = p;
        while (*p && *p != '\n' && *p != '\r')
            p++;
        const char *e = p;
        while (e > b && is_blank(e[-1]))
            e--;
        if (e > b) {
            char *u = xstrndup_u(b, static_cast<size_t>(e - b));
            if (!u) {
                ov_msg(emsg, n, "%s", "out of memory");
                return OVRCH_E_PROTOCOL;
            }
            if (!settings_url_ok(u)) {
                char red[256];
                // The message gets the redacted form; u is freed here because it is not yet in
                // s->urls, where ovpod_free_settings would find it.
                ovpod_redact_url(u, red, sizeof red);
                free(u);
                ov_msg(emsg, n, "URL line is not an absolute http(s) URL: %s", red);
                return OVRCH_E_CONFIG;
            }
            s->urls[s->nurls++] = u;
        }
        // Stops at the terminator or at a separator that ends the text. For "a\r\nb", p steps from
        // CR to LF, finds an empty line, then steps to b.
        if (!*p || !p[1]) break;
        p++;
    }
    if (s->nurls == 0) {
        ov_msg(emsg, n, "%s", "URL has no usable lines");
        return OVRCH_E_CONFIG;
    }

    const char *id = jv_str(jv_get(root, "ID"));
    // A missing or empty ID becomes an allocated empty string, so s->id is non-NULL on success.
    s->id = xstrdup_u(id && *id ? id : "");
    if (!s->id) {
        ov_msg(emsg, n, "%s", "out of memory");
        return OVRCH_E_PROTOCOL;
    }
    return OVRCH_OK;
}

void ovpod_free_settings(ovpod_settings *s) {
    if (!s) return;
    jdoc_free(s->doc);
    for (int i = 0; i < s->nurls && i < kMaxUrls; i++)
        free(s->urls[i]);
    free(s->id);
    memset(s, 0, sizeof *s);
}
