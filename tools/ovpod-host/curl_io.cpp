/*
 * Carries out HTTP requests with libcurl for a plug-in that calls through a table of C functions,
 * and for C++ callers through fetch. All of them end in perform, which borrows an easy handle,
 * follows redirects itself with one Hop per request, and hands back malloc'ed text. Idle handles,
 * the validators of earlier answers and remembered failures are shared between calls and guarded
 * by mu_, which is not held during a transfer. The object must outlive the calls made through its
 * table.
 */
#include "curl_io.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <strings.h>

namespace ovhost {

namespace {

constexpr size_t kRememberedUrls = 256;

// Allocates with malloc because the receiver releases the text through c_free, which calls free.
// Returns null when memory runs out.
char *dup_text(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Takes a length because libcurl's header lines are not NUL-terminated; they usually still end in
// CR LF, which goes here too.
std::string trim(const char *b, size_t n) {
    while (n && (*b == ' ' || *b == '\t'))
        b++, n--;
    while (n && (b[n - 1] == '\r' || b[n - 1] == '\n' || b[n - 1] == ' ' || b[n - 1] == '\t'))
        n--;
    return std::string(b, n);
}

// 304 is left out on purpose: it answers a conditional request and names no new address.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

// An accepted value is later sent back inside a request header, where a CR or LF would end the
// line early. The cast lets bytes from 0x80 up pass; as a signed char they would be negative and
// count as control characters.
bool usable_validator(const std::string &v) {
    if (v.size() > 1024) return false;
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

struct CurlTransport::Response {
    std::string body;
    size_t cap = 0;
    bool truncated = false;
    std::string etag, last_modified;

    static size_t on_body(char *p, size_t sz, size_t n, void *ud) {
        auto *r = static_cast<Response *>(ud);
        size_t len = sz * n;
        // The body does not grow beyond cap, so this cannot wrap. With cap 10 and 8 bytes held, a
        // chunk of 5 adds 2 and sets truncated, while a chunk of 2 fits exactly and does not.
        // libcurl decodes before calling this, so the cap applies to decoded bytes.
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
        // A value that fails the check is dropped, not cut: a cut one would
        // never match again anyway.
        if (!usable_validator(value)) return len;
        // The length is compared first, so a longer name that merely starts with "etag" does not
        // match.
        if (nlen == 4 && strncasecmp(p, "etag", 4) == 0) r->etag = value;
        if (nlen == 13 && strncasecmp(p, "last-modified", 13) == 0) r->last_modified = value;
        return len;
    }
};

CurlTransport::CurlTransport(CurlOptions opt) : opt_(std::move(opt)) {
    static std::once_flag once;
    // The global set-up is for the whole process, so it runs once however many transports are
    // made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    give_easy(take_easy()); // fails here, not at the first request
    // The table holds this pointer, so the object must stay at its address while the table is in
    // use.
    rec_.ctx = this;
    rec_.http_get = c_get;
    rec_.http_post = c_post;
    rec_.free_buf = c_free;
}

CurlTransport::~CurlTransport() {
    for (void *e : idle_)
        curl_easy_cleanup(static_cast<CURL *>(e));
}

// The handle given back last is taken first. The lock covers just the idle list; a new handle is
// made outside it.
void *CurlTransport::take_easy() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!idle_.empty()) {
            void *e = idle_.back();
            idle_.pop_back();
            return e;
        }
    }
    void *e = curl_easy_init();
    if (!e) throw std::runtime_error("libcurl could not be initialised");
    return e;
}

void CurlTransport::give_easy(void *easy) {
    std::lock_guard<std::mutex> lock(mu_);
    // If the list cannot grow, the handle is closed instead. No exception leaves here, which lets
    // perform call this from its catch block.
    try {
        idle_.push_back(easy);
    } catch (...) {
        curl_easy_cleanup(static_cast<CURL *>(easy));
    }
}

void CurlTransport::forget_validators() {
    std::lock_guard<std::mutex> lock(mu_);
    // Both are cleared together, because the entries of seen_ hold positions in order_.
    seen_.clear();
    order_.clear();
}

void CurlTransport::forget_failures() {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.clear();
}

int CurlTransport::c_get(void *ctx, const char *url, char **body, long *code, char **err) {
    return static_cast<CurlTransport *>(ctx)->perform(url, nullptr, nullptr, body, code, err);
}

int CurlTransport::c_post(void *ctx, const char *url, const char *req, const char *type,
                          char **body, long *code, char **err) {
    // perform takes a null body to mean GET, so a null req becomes "" and the request stays a
    // POST.
    return static_cast<CurlTransport *>(ctx)->perform(url, req ? req : "", type, body, code, err);
}

void CurlTransport::c_free(void *, void *p) {
    free(p);
}

// Stores the validators of the newest answer to url; from is the address that gave it after
// redirects. The old entry goes first even when the answer has no validators, so outdated ones are
// not sent again.
void CurlTransport::remember(const std::string &url, const std::string &from, const Response &r) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = seen_.find(url);
    if (it != seen_.end()) {
        order_.erase(it->second.age);
        seen_.erase(it);
    }
    if (r.etag.empty() && r.last_modified.empty()) return;
    // The newest address is at the front, and age keeps its place for removal without a search.
    // When a 257th address comes in, the one at the back is dropped; looking an entry up does not
    // move it.
    order_.push_front(url);
    seen_[url] = Validators{from, r.etag, r.last_modified, order_.begin()};
    while (order_.size() > kRememberedUrls) {
        seen_.erase(order_.back());
        order_.pop_back();
    }
}

bool CurlTransport::validators_for(const std::string &url, Validators &out) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = seen_.find(url);
    if (it == seen_.end()) return false;
    // Copied under the lock, since another thread may drop the entry right after.
    out = it->second;
    return true;
}

// One request of a redirect chain on an easy handle.
struct CurlTransport::Hop {
    CURL *h;
    const CurlOptions &opt;
    Response r;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURLcode rc = CURLE_OK;
    long status = 0;

    // Each request gets a fresh Hop, so no body, validator or error text carries over from the
    // previous address.
    Hop(CURL *easy, const CurlOptions &o) : h(easy), opt(o) { r.cap = o.body_cap; }

    void run(const std::string &url, const char *post_body, const char *post_type,
             const Validators *v, long timeout_ms) {
        // Reset keeps the connection cache, so feeds on one server share it.
        curl_easy_reset(h);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(h, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        // perform follows redirects itself, so that it can check each target and send validators
        // only to the address they came from.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!opt.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opt.ca_file.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, opt.connect_timeout_ms);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // every encoding libcurl decodes
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Response::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Response::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);

        struct curl_slist *headers = nullptr;
        auto add = [&](const std::string &line) {
            // On failure curl_slist_append returns null and leaves the old list as it was, so
            // headers is replaced only on success and can still be freed.
            struct curl_slist *n = curl_slist_append(headers, line.c_str());
            if (!n) throw std::bad_alloc();
            headers = n;
        };
        try {
            if (post_body) {
                // libcurl keeps this pointer without copying the text; perform's own string
                // outlives the transfer.
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body);
                if (post_type && *post_type) add(std::string("Content-Type: ") + post_type);
            } else if (v) {
                if (!v->etag.empty()) add("If-None-Match: " + v->etag);
                if (!v->last_modified.empty()) add("If-Modified-Since: " + v->last_modified);
            }
        } catch (...) {
            curl_slist_free_all(headers);
            throw;
        }
        if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        rc = curl_easy_perform(h);
        // Detached before the list is freed, so the reused handle does not keep a dangling
        // pointer.
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    }

    bool failed() const {
        // Stopping at the cap makes libcurl report a write error, yet the part received is wanted,
        // so that case counts as success.
        return rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && r.truncated);
    }
    std::string message() const {
        // The detail often ends with the code's own text already.
        std::string msg = curl_easy_strerror(rc);
        if (!errbuf[0]) return msg;
        std::string detail = errbuf;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' '))
            detail.pop_back();
        if (detail.find(msg) != std::string::npos) return detail;
        return msg + ": " + detail;
    }
};

// Validators supplied by the caller, and those of the answer. When perform gets one of these, it
// neither reads nor fills the transport's own memory of validators.
struct CurlTransport::Given {
    std::string etag, last_modified, from;             // sent
    std::string got_etag, got_last_modified, got_from; // of the answer
    bool truncated = false;
};

CurlTransport::Fetched CurlTransport::fetch(const std::string &url, const std::string &etag,
                                            const std::string &last_modified,
                                            const std::string &from) {
    Given g{etag, last_modified, from, "", "", "", false};
    char *body = nullptr, *err = nullptr;
    long code = 0;
    Fetched f;
    f.rc = perform(url.c_str(), nullptr, nullptr, &body, &code, &err, &g);
    f.status = code;
    f.truncated = g.truncated;
    f.etag = std::move(g.got_etag);
    f.last_modified = std::move(g.got_last_modified);
    f.from = std::move(g.got_from);
    // Copying into the strings can throw, and the malloc'ed texts must be freed then too.
    try {
        if (body) f.body = body;
        if (err) f.err = err;
    } catch (...) {
        free(body);
        free(err);
        throw;
    }
    free(body);
    free(err);
    return f;
}

// Returns 0 for any HTTP answer, including 404, with its status in code; 1 means no usable answer,
// with the reason in err. On a 304 body is left untouched. given may be null.
int CurlTransport::perform(const char *url, const char *post_body, const char *post_type,
                           char **body, long *code, char **err, Given *given) {
    // Nothing may unwind into the plug-in.
    void *easy = nullptr;
    try {
        if (!url) {
            *err = dup_text("no URL given");
            return 1;
        }
        const bool memo = !post_body && keep_failures_;
        if (memo) {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = failures_.find(url);
            if (it != failures_.end()) {
                // A stored status of 0 stands for a request that got no answer and repeats its
                // error. Any other status is repeated with an empty body. Neither counts as a
                // request.
                if (!it->second.code) {
                    *err = dup_text(it->second.err);
                    return 1;
                }
                *code = it->second.code;
                *body = dup_text("");
                return 0;
            }
        }
        auto failed = [&](long status, const std::string &msg) {
            if (!memo) return;
            std::lock_guard<std::mutex> lock(mu_);
            failures_[url] = Failure{status, msg};
        };
        requests_++;
        if (opt_.on_request) opt_.on_request(url);
        easy = take_easy();
        // Clearing easy keeps the catch block from giving the same handle back twice.
        auto release = [&] {
            give_easy(easy);
            easy = nullptr;
        };
        CURL *h = static_cast<CURL *>(easy);
        const std::string key(url);
        Validators v;
        bool conditional = false;
        if (given) {
            // An empty from means that url itself gave the validators; got_from below follows the
            // same convention.
            v.from = given->from.empty() ? key : given->from;
            v.etag = given->etag;
            v.last_modified = given->last_modified;
            conditional = !v.etag.empty() || !v.last_modified.empty();
        } else {
            conditional = !post_body && validators_for(key, v);
        }
        // One deadline for the whole chain: with 10000 ms in all and a first hop of 4000, the
        // second has 6000 left.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(opt_.timeout_ms);
        std::string at = key;
        std::string post = post_body ? post_body : "";
        bool posting = post_body != nullptr;
        for (long redirects = 0;; redirects++) {
            long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count());
            Hop hop(h, opt_);
            // Must not reach libcurl, where a timeout of 0 means no limit.
            if (left <= 0) {
                hop.rc = CURLE_OPERATION_TIMEDOUT;
            } else {
                // If A redirects to B and B gave the ETag, A is asked plainly and only B gets
                // If-None-Match.
                hop.run(at, posting ? post.c_str() : nullptr, post_type,
                        conditional && at == v.from ? &v : nullptr, left);
            }
            if (hop.failed()) {
                release();
                failed(0, hop.message());
                *err = dup_text(hop.message());
                return 1;
            }
            char *next = nullptr;
            if (is_redirect(hop.status)) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
            // A redirect status without a target falls through and is returned as the final
            // answer.
            if (next && *next) {
                std::string why;
                // With a limit of 5, five redirects are followed and the sixth fails.
                if (redirects >= opt_.max_redirects)
                    why = std::string(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)) + " (" +
                          std::to_string(opt_.max_redirects) + ")";
                else if (strncasecmp(next, "http://", 7) != 0 &&
                         strncasecmp(next, "https://", 8) != 0)
                    why = std::string("redirect to an address that is not http(s): ") + next;
                if (!why.empty()) {
                    release();
                    failed(0, why);
                    *err = dup_text(why);
                    return 1;
                }
                // next belongs to the handle, so it is copied before the next hop resets it.
                at = next;
                // As browsers do: 301, 302 and 303 turn a POST into a GET.
                if (posting && hop.status != 307 && hop.status != 308) posting = false;
                continue;
            }
            release();
            *code = hop.status;
            if (hop.status == 304) return 0; // the library serves its stored body
            if (hop.status < 200 || hop.status > 299) failed(hop.status, "");
            if (given) {
                given->got_etag = hop.r.etag;
                given->got_last_modified = hop.r.last_modified;
                given->got_from = at == key ? "" : at;
                given->truncated = hop.r.truncated;
            } else if (!post_body && hop.status >= 200 && hop.status < 300 && !hop.r.truncated) {
                // A truncated body is not remembered: a later 304 would confirm a body that was
                // received only in part.
                remember(key, at, hop.r);
            }
            *body = dup_text(hop.r.body);
            if (!*body) {
                *code = 0;
                *err = dup_text("out of memory");
                return 1;
            }
            return 0;
        }
    } catch (...) {
        // Reached with easy set only if something threw while the handle was still borrowed.
        if (easy) give_easy(easy);
        *err = dup_text("out of memory");
        return 1;
    }
}

} // namespace ovhost
