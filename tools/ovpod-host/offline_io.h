// A transport that answers http(s) addresses from a directory tree, so that
// the plug-in can be tried without a network: http://host/a/b.xml is read
// from DIR/host/a/b.xml.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "telvane-io.h"

namespace ovhost {

// Only regular files whose real path lies inside the directory's real path
// are served; anything else (a symlink out of it, a FIFO, a device, a
// directory) answers 404, and no open can block. Usable from several
// threads at once.
class OfflineTransport {
  public:
    // Throws std::runtime_error when `dir` cannot be resolved.
    explicit OfflineTransport(std::string dir);
    OfflineTransport(const OfflineTransport &) = delete;
    OfflineTransport &operator=(const OfflineTransport &) = delete;

    const telvane_io *io() const { return &rec_; }
    size_t requests() const { return requests_; }
    std::function<void(const char *url)> on_request;

    // The file an address maps to, or "" when the address cannot name one
    // (not http(s), or a ".." segment). A path ending in "/" names its
    // directory's index.html.
    static std::string map_url(const std::string &dir, const char *url);

  private:
    static int c_get(void *ctx, const char *url, char **body, long *code, char **err);
    static int c_post(void *ctx, const char *url, const char *req, const char *type, char **body,
                      long *code, char **err);
    static void c_free(void *ctx, void *p);

    std::string dir_, real_; // as given; resolved, without a trailing "/"
    telvane_io rec_;
    std::atomic<size_t> requests_{0};
};

} // namespace ovhost
