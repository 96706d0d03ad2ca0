// The host operations end to end against the fake transport. The input is
// split at "\n@@\n" into: feed body, page body, settings, folder id, entry,
// flags. The bodies are served at fixed addresses; an empty settings, folder
// or entry part is derived from the flags and from earlier answers, so that
// most inputs reach the listings and the lookup instead of the settings check.
// A second round runs from the cache (with its parsed feeds), optionally with
// the bodies swapped and under a small byte budget; its listings and lookups
// must answer exactly what the same calls answer from a cleared cache.
#include <string>
#include <vector>

#include "fuzz_util.h"

namespace {

const char kFeed[] = "https://pod.example/feed.xml";
const char kAlt[] = "https://pod.example/alt.xml";
const char kPage[] = "https://pod.example/page.html";
const char kSite[] = "https://pod.example/";

std::vector<std::string> split(const uint8_t *data, size_t size) {
    static const std::string sep = "\n@@\n";
    std::string in(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    size_t at = 0;
    while (parts.size() < 5) {
        size_t k = in.find(sep, at);
        if (k == std::string::npos) break;
        parts.push_back(in.substr(at, k - at));
        at = k + sep.size();
    }
    parts.push_back(in.substr(at));
    parts.resize(6);
    // The texts are C strings: each ends at its first NUL.
    for (size_t i = 0; i < 5; i++)
        parts[i].resize(strlen(parts[i].c_str()));
    return parts;
}

void route(const char *url, unsigned sel, const std::string &body) {
    static const int codes[] = {200, 200, 204, 304, 404, 500, 200, 0};
    int code = codes[sel & 7];
    if (code == 0)
        ovpod_fake_fail(url, "fuzz: connection reset");
    else
        ovpod_fake_set(url, code, body.c_str());
}

std::string json_text(const char *s) {
    jwriter w;
    w.str(s);
    char *t = w.take();
    std::string r = t ? t : "\"\"";
    free(t);
    return r;
}

// Checks what every operation guarantees about its answer, and returns the
// parsed answer of a success (NULL otherwise).
jdoc *check_answer(int rc, const char *out, int cap) {
    FUZZ_CHECK(rc <= 0 && rc >= -9 && rc != OVRCH_E_REFUSED_WRITE);
    const char *err = ovpod_last_error();
    const char *res = ovpod_result_json();
    FUZZ_CHECK(is_utf8(err));
    if (rc == OVRCH_OK) {
        FUZZ_CHECK(err[0] == 0);
        FUZZ_CHECK(strcmp(out, res) == 0);
        return must_parse_json(out);
    }
    if (rc == OVRCH_E_BUFFER) {
        if (cap > 0) FUZZ_CHECK(out[0] == 0);
        char want[80];
        snprintf(want, sizeof want, "output buffer too small: need %zu bytes", strlen(res) + 1);
        FUZZ_CHECK(strcmp(err, want) == 0);
        FUZZ_CHECK(strlen(res) + 1 > static_cast<size_t>(cap > 0 ? cap : 0));
        return must_parse_json(res);
    }
    FUZZ_CHECK(err[0] != 0);
    if (cap > 0 && out[0]) {
        jdoc *d = must_parse_json(out);
        const jval *root = jdoc_root(d);
        FUZZ_CHECK(jv_is_object(root) && jv_count(root) == 1);
        const char *e = jv_str(jv_get(root, "error"));
        FUZZ_CHECK(e);
        std::string plain;
        for (const char *p = err; *p; p++)
            if (static_cast<unsigned char>(*p) >= 0x20) plain += *p;
        FUZZ_CHECK(plain == e);
        jdoc_free(d);
    }
    return nullptr;
}

void check_validate(const jdoc *d) {
    const jval *root = jdoc_root(d);
    FUZZ_CHECK(jv_is_object(root));
    int rt = 0, ids = 0;
    for (size_t i = 0; i < jv_count(root); i++) {
        const char *k = jv_key(root, i);
        const jval *v = jv_member(root, i);
        FUZZ_CHECK(jv_is_string(v) || jv_is_null(v));
        if (strcmp(k, "RuntimeType") == 0) {
            rt++;
            FUZZ_CHECK(strcmp(jv_str(v), "PODCASTS") == 0);
        }
        if (strcmp(k, "ID") == 0 && jv_is_string(v) && *jv_str(v)) ids++;
    }
    FUZZ_CHECK(rt == 1 && ids >= 1);
}

void check_roots(const jdoc *d) {
    const jval *root = jdoc_root(d);
    FUZZ_CHECK(jv_is_array(root));
    for (size_t i = 0; i < jv_count(root); i++) {
        const jval *e = jv_at(root, i);
        const char *path = jv_str(jv_get(e, "path"));
        const char *id = jv_str(jv_get(e, "id"));
        FUZZ_CHECK(path && id && strcmp(path, id) == 0);
        FUZZ_CHECK(jv_is_string(jv_get(e, "name")));
        static const char *const kFolder[] = {"image",      "author",      "summary", "medium",
                                              "complete",   "trailer_url", "category", nullptr};
        check_optional(e, 5, kFolder, [](const char *k, const jval *v) {
            if (strcmp(k, "complete") == 0) {
                FUZZ_CHECK(is_scalar(v));
                return;
            }
            FUZZ_CHECK(jv_is_string(v));
            if (strcmp(k, "trailer_url") == 0) FUZZ_CHECK(ovpod_url_is_http(jv_str(v)));
            if (strcmp(k, "summary") == 0) FUZZ_CHECK(strlen(jv_str(v)) <= kSummaryMax);
        });
    }
}

// Newest first: items with a time before those without, times falling.
void check_episodes(const jdoc *d, const char *folder) {
    const jval *root = jdoc_root(d);
    FUZZ_CHECK(jv_is_array(root));
    std::vector<std::string> ids;
    for (size_t i = 0; i < jv_count(root); i++) {
        const jval *e = jv_at(root, i);
        const char *id = jv_str(jv_get(e, "id"));
        const char *path = jv_str(jv_get(e, "path"));
        const char *loc = jv_str(jv_get(e, "locator"));
        FUZZ_CHECK(id && path && loc && *loc);
        FUZZ_CHECK(ovpod_url_is_http(loc)); // absolute http(s), no control byte
        static const char *const kDetails[] = {
            "title",        "enclosure_type", "summary",      "image",          "season", "episode",
            "episode_type", "explicit",       "chapters_url", "transcript_url",
            // the extension's
            "season_name", "episode_display", "alternates", "persons", "live", nullptr};
        check_optional(e, 9, kDetails, [](const char *k, const jval *v) {
            if (!strcmp(k, "season") || !strcmp(k, "episode") || !strcmp(k, "explicit")) {
                FUZZ_CHECK(is_scalar(v));
                return;
            }
            if (!strcmp(k, "alternates") || !strcmp(k, "persons")) {
                // Every address offered is one a player can stream.
                const bool alt = k[0] == 'a';
                FUZZ_CHECK(jv_is_array(v) && jv_count(v) >= 1 && jv_count(v) <= (alt ? 8u : 4u));
                for (size_t j = 0; j < jv_count(v); j++) {
                    const jval *o = jv_at(v, j);
                    FUZZ_CHECK(jv_is_string(jv_get(o, alt ? "type" : "name")));
                    const jval *u = jv_get(o, alt ? "locator" : "img");
                    FUZZ_CHECK(alt ? jv_is_string(u) : !u || jv_is_string(u));
                    if (u) FUZZ_CHECK(ovpod_url_is_http(jv_str(u)));
                }
                return;
            }
            if (!strcmp(k, "live")) {
                const char *st = jv_str(jv_get(v, "status"));
                FUZZ_CHECK(st && (!strcmp(st, "live") || !strcmp(st, "pending")));
                FUZZ_CHECK(is_scalar(jv_get(v, "start_ms")) && is_scalar(jv_get(v, "end_ms")));
                return;
            }
            FUZZ_CHECK(jv_is_string(v));
            if (!strcmp(k, "summary")) FUZZ_CHECK(strlen(jv_str(v)) <= kSummaryMax);
            if (!strcmp(k, "image") || !strcmp(k, "chapters_url") || !strcmp(k, "transcript_url"))
                FUZZ_CHECK(ovpod_url_is_http(jv_str(v)));
        });
        char *esc = pct_encode(id);
        FUZZ_CHECK(esc);
        FUZZ_CHECK(std::string(path) == std::string(folder) + "/" + esc);
        free(esc);
        for (const std::string &seen : ids)
            FUZZ_CHECK(seen != id);
        ids.push_back(id);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> p = split(data, size);
    const std::string &flags = p[5];
    auto flag = [&](size_t i) -> unsigned {
        return i < flags.size() ? static_cast<unsigned char>(flags[i]) : 0u;
    };

    ovpod_use_fake();
    ovpod_fake_reset();
    ovpod_cache_clear();
    ovpod_cache_set_max_age(flag(0) & 0x40 ? 0 : 21600);
    route(kFeed, flag(0), p[0]);
    route(kAlt, flag(0) >> 3, p[0]);
    route(kPage, flag(1), p[1]);
    route(kSite, flag(1) >> 3, p[1]);

    std::string settings = p[2];
    if (settings.empty()) {
        const char *urls[] = {"https://pod.example/feed.xml\\nhttps://pod.example/page.html",
                              "https://pod.example/page.html", "https://pod.example/feed.xml",
                              "https://pod.example/\\r\\nhttps://pod.example/alt.xml"};
        settings = std::string("{\"URL\":\"") + urls[flag(2) & 3] + "\"";
        if (flag(2) & 4) settings += ",\"ID\":\"fixed-id\"";
        if (flag(2) & 8) settings += ",\"Title\":\"t\",\"RuntimeType\":1,\"n\":null";
        settings += "}";
    } else if (settings[0] != '{') {
        settings = "{\"URL\":" + json_text(settings.c_str()) + "}";
    }

    // Small capacities exercise the buffer-too-small path.
    std::vector<char> buf(1 << 20);
    int cap = flag(3) & 0x80 ? static_cast<int>(flag(3) & 0x7F) : static_cast<int>(buf.size());
    char *out = buf.data();

    // A budget of a few hundred bytes to a few dozen KB: bodies evict each
    // other, and some cannot stay at all.
    ovpod_cache_budget_for_tests(flag(5) & 0x80 ? 256u + 256u * (flag(5) & 0x7F) : 0);
    const bool not_modified = flag(1) & 0x40;
    int rounds = flag(0) & 0x80 ? 2 : 1; // the second round runs from the cache
    // The answers of the listings and lookups of the last round, and the same
    // calls run once more from a cleared cache.
    std::vector<std::string> answers, cold;
    for (int round = 0; round < rounds + 1; round++) {
        const bool again = round == rounds; // the cold check
        if (again && (not_modified || rounds == 1)) break;
        if (round == 1 && !again && not_modified) {
            // Not modified: the second round is served the stored bodies.
            ovpod_cache_set_max_age(0);
            for (const char *u : {kFeed, kAlt, kPage, kSite})
                ovpod_fake_set(u, 304, "");
        } else if (round == 1 && !again && (flag(5) & 1)) {
            // Changed bodies: what was parsed from the old ones must not serve.
            ovpod_cache_set_max_age(0);
            route(kFeed, flag(0), p[1]);
            route(kPage, flag(1), p[0]);
        }
        if (again) {
            answers.swap(cold);
            ovpod_cache_clear();
        }
        auto keep = [&](int rc) { answers.push_back(std::to_string(rc) + ":" + out); };
        out[0] = 0;
        int rc = ovpod_validate(settings.c_str(), out, cap);
        if (jdoc *d = check_answer(rc, out, cap)) {
            check_validate(d);
            jdoc_free(d);
        }

        if (round + 1 >= rounds) answers.clear();
        out[0] = 0;
        rc = ovpod_list(settings.c_str(), nullptr, out, cap);
        keep(rc);
        std::vector<std::string> folders;
        if (jdoc *d = check_answer(rc, out, cap)) {
            check_roots(d);
            const jval *root = jdoc_root(d);
            for (size_t i = 0; i < jv_count(root); i++)
                folders.push_back(jv_str(jv_get(jv_at(root, i), "id")));
            jdoc_free(d);
        }

        std::string folder = p[3];
        if (folder.empty()) {
            size_t pick = flag(4);
            if (!folders.empty() && !(pick & 0x80))
                folder = folders[pick % folders.size()];
            else
                folder = (pick & 1) ? kPage : kFeed;
        }
        out[0] = 0;
        rc = ovpod_list(settings.c_str(), folder.c_str(), out, cap);
        keep(rc);
        struct entry_t {
            std::string text;
            std::string want; // the answer's address when it is known up front
        };
        std::vector<entry_t> entries;
        if (jdoc *d = check_answer(rc, out, cap)) {
            check_episodes(d, folder.c_str());
            const jval *root = jdoc_root(d);
            for (size_t i = 0; i < jv_count(root) && i < 3; i++) {
                const jval *e = jv_at(root, i);
                const char *loc = jv_str(jv_get(e, "locator"));
                std::string id = json_text(jv_str(jv_get(e, "id")));
                std::string path = json_text(folder.c_str());
                // As listed, and by id only (the lookup path).
                entries.push_back(
                    {"{\"id\":" + id + ",\"path\":" + path + ",\"locator\":" + json_text(loc) + "}",
                     ovpod_url_is_http(loc) ? loc : ""});
                entries.push_back({"{\"id\":" + id + ",\"path\":" + path + "}", ""});
            }
            jdoc_free(d);
        }
        if (!p[4].empty()) entries.push_back({p[4], ""});

        for (const entry_t &entry : entries) {
            out[0] = 0;
            rc = ovpod_stream_url(settings.c_str(), entry.text.c_str(), out, cap);
            keep(rc);
            if (!entry.want.empty()) FUZZ_CHECK(rc == OVRCH_OK || rc == OVRCH_E_BUFFER);
            if (jdoc *d = check_answer(rc, out, cap)) {
                const jval *root = jdoc_root(d);
                FUZZ_CHECK(jv_is_object(root) && jv_count(root) == 2);
                size_t ulen = 0;
                const char *url = jv_str(jv_get(root, "url"), &ulen);
                FUZZ_CHECK(url && strlen(url) == ulen && ovpod_url_is_http(url));
                if (!entry.want.empty()) FUZZ_CHECK(entry.want == url);
                const jval *h = jv_get(root, "headers");
                FUZZ_CHECK(jv_is_object(h) && jv_count(h) == 0);
                jdoc_free(d);
            }
        }
    }
    if (!cold.empty()) {
        // answers holds the cold run now, cold the warm one.
        if (answers != cold) {
            for (size_t i = 0; i < answers.size() || i < cold.size(); i++)
                fprintf(stderr, "%zu warm %.200s\n  cold %.200s\n", i,
                        i < cold.size() ? cold[i].c_str() : "-",
                        i < answers.size() ? answers[i].c_str() : "-");
        }
        FUZZ_CHECK(answers == cold);
    }
    ovpod_cache_budget_for_tests(0);
    return 0;
}
