/*
 * Answers the plug-in's requests from a directory tree through a telvane_io callback record. The
 * constructor keeps the directory both as given and as resolved, and fills the record with itself
 * as context. c_get then turns the address into a file name by text alone, resolves that name,
 * accepts it only under the resolved root and reads it into a malloc buffer, which goes back
 * through c_free. A file that cannot be resolved or lies outside is an answer (code 404, return
 * value 0); an address with no file name, an oversized file or a failed read returns 1 with a
 * message.
 */
#include "offline_io.h"

#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "curl_io.h"

namespace ovhost {

namespace {

// Allocated with malloc because the text is handed out and released through c_free, which calls
// free. Yields null when memory runs out, so a caller can see return value 1 with a null message.
char *dup_text(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string real_path(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

} // namespace

OfflineTransport::OfflineTransport(std::string dir) : dir_(std::move(dir)) {
    // Stops at one character, so that "/" itself is not emptied.
    while (dir_.size() > 1 && dir_.back() == '/')
        dir_.pop_back();
    real_ = real_path(dir_);
    if (real_.empty()) throw std::runtime_error("--offline " + dir_ + ": " + strerror(errno));
    if (real_ == "/") real_.clear(); // so that real_ + "/" is the prefix
    rec_.ctx = this;
    rec_.http_get = c_get;
    rec_.http_post = c_post;
    rec_.free_buf = c_free;
}

std::string OfflineTransport::map_url(const std::string &dir, const char *url) {
    std::string u(url ? url : "");
    size_t start;
    if (strncasecmp(u.c_str(), "http://", 7) == 0)
        start = 7;
    else if (strncasecmp(u.c_str(), "https://", 8) == 0)
        start = 8;
    else
        return "";
    // The authority ends at the first "/", "?" or "#". From "me@Host:8080" the steps below drop
    // "me@", then ":8080", and lower the rest to "host", so one directory serves these spellings
    // alike.
    size_t end = u.find_first_of("/?#", start);
    std::string auth = u.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (size_t at = auth.rfind('@'); at != std::string::npos) auth.erase(0, at + 1);
    // A colon with a "]" after it belongs to an IPv6 literal: "[::1]" stays whole, "[::1]:80"
    // loses ":80".
    if (size_t colon = auth.rfind(':');
        colon != std::string::npos && auth.find(']', colon) == std::string::npos)
        auth.erase(colon);
    for (char &c : auth)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The host becomes a path component under dir, where "." would name dir itself and ".." its
    // parent.
    if (auth.empty() || auth == "." || auth == ".." || auth.find('/') != std::string::npos)
        return "";

    std::string raw;
    if (end != std::string::npos && u[end] == '/') {
        size_t stop = u.find_first_of("?#", end);
        raw = u.substr(end, stop == std::string::npos ? std::string::npos : stop - end);
    }
    // Percent-decoded, one segment at a time, so an escaped "/" or ".."
    // cannot climb out of DIR.
    std::string path;
    size_t i = 0;
    while (i < raw.size()) {
        size_t j = raw.find('/', i + 1);
        // i stands on a slash and the segment runs to the next one. Empty and "." segments are
        // dropped further down, so "/a//./b" gives "/a/b".
        std::string seg = raw.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1);
        std::string dec;
        for (size_t k = 0; k < seg.size(); k++) {
            // An incomplete or non-hex escape is kept as written, so "100%" stays "100%". "%2F"
            // decodes to 2 * 16 + 15 = 47, a slash, and is refused below.
            if (seg[k] == '%' && k + 2 < seg.size() && hexval(seg[k + 1]) >= 0 &&
                hexval(seg[k + 2]) >= 0) {
                dec += static_cast<char>(hexval(seg[k + 1]) * 16 + hexval(seg[k + 2]));
                k += 2;
            } else {
                dec += seg[k];
            }
        }
        if (dec == ".." || dec.find('/') != std::string::npos ||
            dec.find('\0') != std::string::npos)
            return "";
        if (!dec.empty() && dec != ".") path += "/" + dec;
        if (j == std::string::npos) break;
        i = j;
    }
    std::string file = dir + "/" + auth + path;
    // The is_dir test covers a directory named without its final slash: "/a" then reads
    // a/index.html as "/a/" does.
    if (raw.empty() || raw.back() == '/' || is_dir(file)) file += "/index.html";
    return file;
}

int OfflineTransport::c_get(void *ctx, const char *url, char **body, long *code, char **err) {
    auto *self = static_cast<OfflineTransport *>(ctx);
    try {
        self->requests_++;
        if (self->on_request) self->on_request(url);
        std::string file = map_url(self->dir_, url);
        if (file.empty()) {
            *err =
                dup_text(std::string("offline: no file can stand for ") + (url ? url : "(null)"));
            return 1;
        }
        // Resolved first, so that a symlink cannot lead out of the mirror;
        // the resolved path is opened without following a link again.
        std::string real = real_path(file);
        // The slash is part of the compared prefix; without it a root of /srv/m would also accept
        // /srv/mirror/x.
        if (real.empty() || real.compare(0, self->real_.size() + 1, self->real_ + "/") != 0) {
            *code = 404;
            return 0;
        }
        // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. O_NOFOLLOW makes a
        // last component that became a symlink after resolving fail with ELOOP, which counts as
        // 404.
        int fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENXIO) {
                *code = 404;
                return 0;
            }
            *err = dup_text("offline: " + file + ": " + strerror(errno));
            return 1;
        }
        struct stat st;
        // Asks the descriptor rather than the path, so the type and size belong to the file that
        // was opened.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            *code = 404;
            return 0;
        }
        // One buffer of the file's size, read in place: no growing, no copy.
        // A file over the limit is refused by name, never cut.
        auto too_large = [&](const std::string &size) {
            close(fd);
            *err = dup_text("offline: " + file + ": " + size + " bytes, over the limit of " +
                            std::to_string(kBodyCap) + " bytes");
            return 1;
        };
        if (static_cast<uint64_t>(st.st_size) > kBodyCap)
            return too_large(std::to_string(st.st_size));
        size_t want = static_cast<size_t>(st.st_size);
        // The extra byte holds the terminator and gives an empty file a real one-byte buffer.
        char *data = static_cast<char *>(malloc(want + 1));
        if (!data) {
            close(fd);
            *err = dup_text("out of memory");
            return 1;
        }
        size_t got = 0;
        while (got < want) {
            ssize_t n = read(fd, data + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) break; // the file shrank meanwhile
                int e = errno;
                close(fd);
                free(data);
                *err = dup_text("offline: cannot read " + file + ": " + strerror(e));
                return 1;
            }
            got += static_cast<size_t>(n);
        }
        if (got == want) { // nothing more, unless the file grew meanwhile
            char extra;
            // Tries one byte past the expected size: end of file returns 0 and the body is
            // complete, while a byte read means the size is out of date.
            ssize_t n;
            while ((n = read(fd, &extra, 1)) < 0 && errno == EINTR) {
            }
            if (n > 0) {
                free(data);
                close(fd);
                *err = dup_text("offline: " + file + " grew while it was read");
                return 1;
            }
        }
        close(fd);
        // Placed after the bytes really read, which are fewer than want if the file shrank.
        data[got] = 0;
        *body = data;
        *code = 200;
        return 0;
    } catch (...) {
        *err = dup_text("out of memory");
        return 1;
    }
}

int OfflineTransport::c_post(void *, const char *, const char *, const char *, char **, long *,
                             char **err) {
    *err = dup_text("offline: POST is not available");
    return 1;
}

void OfflineTransport::c_free(void *, void *p) {
    free(p);
}

} // namespace ovhost
