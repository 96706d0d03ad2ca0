#include "curl_io.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <strings.h>

namespace ovhost {

namespace {

constexpr size_t kRememberedUrls = 64;

char *dup_text(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

std::string trim(const char *b, size_t n) {
    while (n && (*b == ' ' || *b == '\t'))
        b++, n--;
    while (n && (b[n - 1] == '\r' || b[n - 1] == '\n' || b[n - 1] == ' ' || b[n - 1] == '\t'))
        n--;
    return std::string(b, n);
}

} // namespace

struct CurlTransport::Response {
    std::string body;
    size_t cap = 0;
    bool truncated = false;
    std::string etag, last_modified;

    static size_t on_body(char *p, size_t sz, size_t n, void *ud) {
        auto *r = static_cast<Response *>(ud);
        size_t len = sz * n;
        size_t room = r->cap - r->body.size();
        if (len > room) {
            r->body.append(p, room);
            r->truncated = true;
            return 0; // ends the transfer
        }
        r->body.append(p, len);
        return len;
    }

    static size_t on_header(char *p, size_t sz, size_t n, void *ud) {
        auto *r = static_cast<Response *>(ud);
        size_t len = sz * n;
        // Each response of a redirect chain starts with its status line;
        // only the last response's validators belong to the body.
        if (len >= 5 && memcmp(p, "HTTP/", 5) == 0) {
            r->etag.clear();
            r->last_modified.clear();
            return len;
        }
        const char *colon = static_cast<const char *>(memchr(p, ':', len));
        if (!colon) return len;
        size_t nlen = static_cast<size_t>(colon - p);
        std::string value = trim(colon + 1, len - nlen - 1);
        if (nlen == 4 && strncasecmp(p, "etag", 4) == 0) r->etag = value;
        if (nlen == 13 && strncasecmp(p, "last-modified", 13) == 0) r->last_modified = value;
        return len;
    }
};

CurlTransport::CurlTransport(CurlOptions opt) : opt_(std::move(opt)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    easy_ = curl_easy_init();
    if (!easy_) throw std::runtime_error("libcurl could not be initialised");
    rec_.ctx = this;
    rec_.http_get = c_get;
    rec_.http_post = c_post;
    rec_.free_buf = c_free;
}

CurlTransport::~CurlTransport() {
    curl_easy_cleanup(static_cast<CURL *>(easy_));
}

void CurlTransport::forget_validators() {
    seen_.clear();
    order_.clear();
}

int CurlTransport::c_get(void *ctx, const char *url, char **body, long *code, char **err) {
    return static_cast<CurlTransport *>(ctx)->perform(url, nullptr, nullptr, body, code, err);
}

int CurlTransport::c_post(void *ctx, const char *url, const char *req, const char *type,
                          char **body, long *code, char **err) {
    return static_cast<CurlTransport *>(ctx)->perform(url, req ? req : "", type, body, code, err);
}

void CurlTransport::c_free(void *, void *p) {
    free(p);
}

void CurlTransport::remember(const std::string &url, const Response &r) {
    auto it = seen_.find(url);
    if (it != seen_.end()) {
        order_.erase(it->second.age);
        seen_.erase(it);
    }
    if (r.etag.empty() && r.last_modified.empty()) return;
    order_.push_front(url);
    seen_[url] = Validators{r.etag, r.last_modified, order_.begin()};
    while (order_.size() > kRememberedUrls) {
        seen_.erase(order_.back());
        order_.pop_back();
    }
}

int CurlTransport::perform(const char *url, const char *post_body, const char *post_type,
                           char **body, long *code, char **err) {
    // Nothing may unwind into the plug-in.
    try {
        if (!url) {
            *err = dup_text("no URL given");
            return 1;
        }
        requests_++;
        if (opt_.on_request) opt_.on_request(url);
        CURL *h = static_cast<CURL *>(easy_);
        // Reset keeps the connection cache, so feeds on one server share it.
        curl_easy_reset(h);
        char errbuf[CURL_ERROR_SIZE] = {0};
        Response r;
        r.cap = opt_.body_cap;
        curl_easy_setopt(h, CURLOPT_URL, url);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(h, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, opt_.max_redirects);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!opt_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opt_.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, opt_.connect_timeout_ms);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, opt_.timeout_ms);
        curl_easy_setopt(h, CURLOPT_USERAGENT, opt_.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // every encoding libcurl decodes
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Response::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Response::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);

        const std::string key(url);
        struct curl_slist *headers = nullptr;
        auto add = [&](const std::string &line) {
            struct curl_slist *n = curl_slist_append(headers, line.c_str());
            if (!n) throw std::bad_alloc();
            headers = n;
        };
        try {
            if (post_body) {
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body);
                if (post_type && *post_type) add(std::string("Content-Type: ") + post_type);
            } else if (auto it = seen_.find(key); it != seen_.end()) {
                if (!it->second.etag.empty()) add("If-None-Match: " + it->second.etag);
                if (!it->second.last_modified.empty())
                    add("If-Modified-Since: " + it->second.last_modified);
            }
        } catch (...) {
            curl_slist_free_all(headers);
            throw;
        }
        if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        CURLcode rc = curl_easy_perform(h);
        curl_slist_free_all(headers);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && r.truncated)) {
            std::string msg = curl_easy_strerror(rc);
            if (errbuf[0]) msg += std::string(": ") + errbuf;
            *err = dup_text(msg);
            return 1;
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        *code = status;
        if (status == 304) return 0; // the library serves its stored body
        if (!post_body && status >= 200 && status < 300 && !r.truncated) remember(key, r);
        *body = dup_text(r.body);
        if (!*body) {
            *code = 0;
            *err = dup_text("out of memory");
            return 1;
        }
        return 0;
    } catch (...) {
        *err = dup_text("out of memory");
        return 1;
    }
}

} // namespace ovhost
