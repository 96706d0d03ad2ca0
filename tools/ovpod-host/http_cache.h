// The HTTP cache that lasts between runs: a transport for the plug-in that
// answers from the host's database within max-age, else asks the network
// with the stored validators and turns a 304 into the stored body.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "curl_io.h"
#include "state.h"
#include "telvane-io.h"

namespace ovhost {

// The plug-in's own document limit: a larger body is never stored.
constexpr size_t kStoredBodyLimit = 16u * 1024 * 1024;

class StoredTransport {
  public:
    StoredTransport(CurlTransport &net, State &state, int max_age_s);
    StoredTransport(const StoredTransport &) = delete;
    StoredTransport &operator=(const StoredTransport &) = delete;
    const telvane_io *io() const { return &rec_; }
    // Bytes received from the network and bodies served without a request.
    size_t bytes() const { return bytes_; }
    size_t served() const { return served_; }
    // While on, every address is asked again (with its validators), however
    // fresh its stored copy: what refresh wants.
    void always_ask(bool on) { always_ask_ = on; }
    // An address asked once in a run is not asked again in it, whatever
    // max-age says: one command's several operations need one answer.
    void new_round();

  private:
    static int c_get(void *ctx, const char *url, char **body, long *code, char **err);
    static int c_post(void *ctx, const char *url, const char *req, const char *type, char **body,
                      long *code, char **err);
    static void c_free(void *ctx, void *p);

    CurlTransport &net_;
    State &state_;
    int64_t max_age_ms_;
    telvane_io rec_;
    std::atomic<size_t> bytes_{0}, served_{0};
    std::atomic<bool> always_ask_{false};
    std::mutex mu_;
    std::set<std::string> asked_; // this round; guarded by mu_
};

} // namespace ovhost
