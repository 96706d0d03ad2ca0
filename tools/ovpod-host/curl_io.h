// A network transport for the plug-in, built on libcurl.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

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
    // Called before each request (progress display); may be empty.
    std::function<void(const char *url)> on_request;
};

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

  private:
    struct Validators {
        std::string etag, last_modified;
        std::list<std::string>::iterator age;
    };
    struct Response;

    static int c_get(void *ctx, const char *url, char **body, long *code, char **err);
    static int c_post(void *ctx, const char *url, const char *req, const char *type, char **body,
                      long *code, char **err);
    static void c_free(void *ctx, void *p);

    int perform(const char *url, const char *post_body, const char *post_type, char **body,
                long *code, char **err);
    void remember(const std::string &url, const Response &r);

    CurlOptions opt_;
    void *easy_ = nullptr;
    telvane_io rec_;
    size_t requests_ = 0;
    // Validators of the most recently stored URLs, newest first. The
    // library keeps at most 64 bodies and evicts the oldest stored, so
    // remembering more would only earn 304s it can no longer serve.
    std::unordered_map<std::string, Validators> seen_;
    std::list<std::string> order_;
};

} // namespace ovhost
