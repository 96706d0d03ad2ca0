// A network transport for the plug-in, built on libcurl.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvane-io.h"

namespace ovhost {

// The plug-in refuses documents over 16 MiB itself; the transport lets a
// little more through so that the refusal, with the library's message, is
// what the user sees, while a runaway server cannot fill memory.
constexpr size_t kBodyCap = 16u * 1024 * 1024 + 64 * 1024;

struct CurlOptions {
    long connect_timeout_ms = 10000;
    long timeout_ms = 60000;
    long max_redirects = 5;
    std::string user_agent = "ovpod-host/1.0";
    std::string ca_file; // empty: the system's trust store
    size_t body_cap = kBodyCap;
    // Called before each request (progress display); may be empty. With
    // several threads calling the plug-in it is called from each of them.
    std::function<void(const char *url)> on_request;
};

// A validator (ETag or Last-Modified value) a server may hand back: no
// control byte, so that it cannot end the header line it goes out in, and at
// most 1 KiB.
bool usable_validator(const std::string &v);

// Redirects are followed here rather than by libcurl, so that a request
// carries conditional headers only to the address whose response gave them
// (libcurl sends custom headers to every host of a redirect chain). The
// transport may be used from several threads at once.

class CurlTransport {
  public:
    explicit CurlTransport(CurlOptions opt = {});
    ~CurlTransport();
    CurlTransport(const CurlTransport &) = delete;
    CurlTransport &operator=(const CurlTransport &) = delete;

    const telvane_io *io() const { return &rec_; }

    // Drops every remembered ETag / Last-Modified. Call it whenever the
    // library's cache is cleared: a 304 it cannot serve is an error.
    void forget_validators();
    size_t requests() const { return requests_; }

    // While on, a GET that failed (no answer, or a status other than 2xx and
    // 304) is answered again from memory, not asked again: the plug-in keeps
    // no failures, and asking a dead server twice in one command doubles the
    // wait. forget_failures() starts afresh.
    void remember_failures(bool on) { keep_failures_ = on; }
    void forget_failures();

    // One GET that sends exactly these validators (none when both are
    // empty) instead of remembered ones, and hands back those of the answer:
    // for a cache of the host's own. rc is 0, or 1 with `err` when no answer
    // came; `truncated` when the body passed the cap.
    // `from`: the address at the end of the redirect chain that gave the
    // validators (they go only to it); empty for `url` itself. The answer's
    // `from` is that of its body.
    struct Fetched {
        int rc = 0;
        long status = 0;
        bool truncated = false;
        std::string body, etag, last_modified, from, err;
    };
    Fetched fetch(const std::string &url, const std::string &etag, const std::string &last_modified,
                  const std::string &from = "");

  private:
    // Keyed by the address the plug-in asked for; `from` is the address at
    // the end of its redirect chain that answered with the body.
    struct Validators {
        std::string from, etag, last_modified;
        std::list<std::string>::iterator age;
    };
    struct Response;
    struct Hop;

    static int c_get(void *ctx, const char *url, char **body, long *code, char **err);
    static int c_post(void *ctx, const char *url, const char *req, const char *type, char **body,
                      long *code, char **err);
    static void c_free(void *ctx, void *p);

    struct Given; // validators of fetch(), and what came back
    int perform(const char *url, const char *post_body, const char *post_type, char **body,
                long *code, char **err, Given *given = nullptr);
    void remember(const std::string &url, const std::string &from, const Response &r);
    bool validators_for(const std::string &url, Validators &out);
    void *take_easy();
    void give_easy(void *easy);

    CurlOptions opt_;
    telvane_io rec_;
    std::atomic<size_t> requests_{0};
    std::mutex mu_;            // guards what follows
    std::vector<void *> idle_; // easy handles not in use; each keeps its connections
    // Validators of the most recently stored URLs, newest first. The
    // library keeps at most 256 addresses (fewer when their bodies pass its
    // byte budget), so remembering more would only earn 304s it can no
    // longer serve; the plug-in wrapper recovers from those that still come.
    std::unordered_map<std::string, Validators> seen_;
    std::list<std::string> order_;
    struct Failure {
        long code; // 0: the transport failed, with `err`
        std::string err;
    };
    std::atomic<bool> keep_failures_{false};
    std::unordered_map<std::string, Failure> failures_;
};

} // namespace ovhost
