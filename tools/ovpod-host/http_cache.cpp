/*
 * Answers the plug-in's HTTP requests through a table of C callbacks, with stored copies between
 * the plug-in and the network. A GET looks in the database first, then decides by the current
 * round, the copy's age and the always-ask switch whether to serve the copy or to fetch with its
 * validators, and writes a good answer back. A POST goes straight to the network transport. The
 * set of addresses asked this round is shared under a mutex, and new_round empties it.
 */
#include "http_cache.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ovhost {

namespace {

// Uses malloc because these buffers come back through c_free, which calls free.
char *dup_text(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int answer(const std::string &text, long status, char **body, long *code, char **err) {
    *body = dup_text(text);
    if (!*body) {
        *err = dup_text("out of memory");
        return 1;
    }
    *code = status;
    return 0;
}

} // namespace

StoredTransport::StoredTransport(CurlTransport &net, State &state, int max_age_s)
    : net_(net), state_(state), max_age_ms_(static_cast<int64_t>(max_age_s) * 1000) {
    // The record points back at this object, so the object must outlive every use of io().
    rec_.ctx = this;
    rec_.http_get = c_get;
    rec_.http_post = c_post;
    rec_.free_buf = c_free;
}

int StoredTransport::c_get(void *ctx, const char *url, char **body, long *code, char **err) {
    auto *self = static_cast<StoredTransport *>(ctx);
    // Nothing may unwind into the plug-in; a database that fails leaves the
    // network to answer.
    try {
        if (!url) {
            *err = dup_text("no URL given");
            return 1;
        }
        const std::string key(url);
        CachedBody c;
        bool have = false;
        try {
            have = self->state_.cached(key, c);
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &) {
            have = false;
        }
        int64_t now = now_ms();
        bool this_round;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            this_round = self->asked_.count(key) > 0;
        }
        // With a limit of 60 s a copy aged 59999 ms is fresh and one aged 60000 ms is not. A copy
        // dated in the future, as after a clock change, has a negative age and is not fresh.
        bool fresh = self->max_age_ms_ > 0 && now - c.fetched_ms >= 0 &&
                     now - c.fetched_ms < self->max_age_ms_;
        if (have && (this_round || (fresh && !self->always_ask_))) {
            self->served_++;
            return answer(c.body, c.status, body, code, err);
        }
        CurlTransport::Fetched f = self->net_.fetch(
            key, have ? c.etag : "", have ? c.last_modified : "", have ? c.from : "");
        if (f.rc) {
            *err = dup_text(f.err);
            return 1;
        }
        self->bytes_ += f.body.size();
        {
            // mu_ is taken again here, not held during the fetch, so a slow request does not block
            // other threads.
            std::lock_guard<std::mutex> lock(self->mu_);
            self->asked_.insert(key);
        }
        auto keep = [&](auto &&write) {
            try {
                write();
            } catch (const std::bad_alloc &) {
                throw;
            } catch (const std::exception &) {
                // The answer still goes to the plug-in; only the copy is lost.
            }
        };
        if (f.status == 304 && have) {
            keep([&] { self->state_.touch(key, now); });
            return answer(c.body, c.status, body, code, err);
        }
        // A 404 or a truncated body is passed on to the plug-in but does not replace the stored
        // copy.
        if (f.status >= 200 && f.status < 300 && !f.truncated &&
            f.body.size() <= kStoredBodyLimit) {
            CachedBody n{f.status, f.etag, f.last_modified, f.body, now, f.from};
            keep([&] { self->state_.store(key, n); });
        }
        return answer(f.body, f.status, body, code, err);
    } catch (...) {
        *err = dup_text("out of memory");
        return 1;
    }
}

void StoredTransport::new_round() {
    std::lock_guard<std::mutex> lock(mu_);
    asked_.clear();
}

int StoredTransport::c_post(void *ctx, const char *url, const char *req, const char *type,
                            char **body, long *code, char **err) {
    auto *self = static_cast<StoredTransport *>(ctx);
    const telvane_io *n = self->net_.io();
    return n->http_post(n->ctx, url, req, type, body, code, err);
}

void StoredTransport::c_free(void *, void *p) {
    free(p);
}

} // namespace ovhost
