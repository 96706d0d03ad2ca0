/*
 * Builds safe file names from feed and episode titles, and downloads an address into a file that
 * an interrupted run can continue. download_file picks a free name, opens its .part for appending
 * and hands a Sink to libcurl, whose callbacks write the body and report progress while
 * curl_easy_perform runs. The size of the .part is the only state kept between runs: it becomes
 * the Range offset of the next one. When the transfer ends, the status and the Sink's error decide
 * between keeping the .part, removing it when empty, and linking it to the final name.
 */
#include "download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "format.h"

namespace ovhost {

namespace {

bool is_bidi(uint32_t cp) {
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
           cp == 0x200F || cp == 0x061C;
}

// Characters a file name should not hold on some system or other.
bool is_reserved(uint32_t cp) {
    return cp == '/' || cp == '\\' || cp == ':' || cp == '*' || cp == '?' || cp == '"' ||
           cp == '<' || cp == '>' || cp == '|';
}

// lstat does not follow links, so a dangling symlink also counts as a taken name. A failure of
// lstat for whatever reason reads as "free"; the later open() or link() then reports the real
// error.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// State shared by the two libcurl callbacks during one transfer. It borrows the descriptor, the
// handle and the progress function from download_file, so it must not outlive them.
struct Sink {
    int fd = -1;
    uint64_t written = 0, offset = 0;
    bool failed = false;
    int err = 0;
    long status = 0;
    bool started = false; // the status is known and the file set for it
    CURL *h = nullptr;
    const std::function<void(uint64_t, uint64_t, double)> *progress = nullptr;
    std::chrono::steady_clock::time_point last{};

    // The first bytes of the body decide: a 206 continues the .part, a
    // 200 starts it again.
    bool start() {
        started = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // A 200 to a Range request means the server sends the whole file again. The descriptor is
        // in append mode, so after the truncation the next write lands at byte 0 without a seek.
        if (status == 200 && offset) {
            if (ftruncate(fd, 0) != 0) return false;
            offset = 0;
        }
        // False makes on_body return 0, which libcurl takes as a write error and ends the
        // transfer. This keeps the body of an error page out of the .part.
        return status == 200 || status == 206;
    }

    static size_t on_body(char *p, size_t sz, size_t n, void *ud) {
        auto *s = static_cast<Sink *>(ud);
        size_t len = sz * n;
        if (!s->started && !s->start()) return 0;
        size_t done = 0;
        while (done < len) {
            ssize_t w = write(s->fd, p + done, len - done);
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as a failure too, since the loop would otherwise never
            // advance. A short write simply goes round again for the rest.
            if (w <= 0) {
                s->failed = true;
                s->err = errno;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
        s->written += len;
        return len;
    }

    static int on_progress(void *ud, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
        auto *s = static_cast<Sink *>(ud);
        if (!s->progress || !*s->progress) return 0;
        auto t = std::chrono::steady_clock::now();
        // At most about five reports a second. The final one can fall inside the 200 ms and be
        // dropped, so a caller cannot count on seeing the full size.
        if (t - s->last < std::chrono::milliseconds(200)) return 0;
        s->last = t;
        curl_off_t speed = 0;
        curl_easy_getinfo(s->h, CURLINFO_SPEED_DOWNLOAD_T, &speed);
        (*s->progress)(s->offset + static_cast<uint64_t>(now),
                       total > 0 ? s->offset + static_cast<uint64_t>(total) : 0,
                       static_cast<double>(speed));
        return 0;
    }
};

} // namespace

std::string url_extension(const std::string &url) {
    size_t end = url.find_first_of("?#");
    std::string path = url.substr(0, end);
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory or host: "/v1.2/episode" gives "", while
    // "/x/ep.1.mp3?t=a.b" gives "mp3" because the query was cut first.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    if (ext.empty() || ext.size() > 5) return "";
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return "";
    return ext;
}

std::string safe_file_name(const std::string &feed, const std::string &episode,
                           const std::string &ext) {
    // One pass over the code points, with `blank` remembering a pending space that is written only
    // before the next kept character. "News: Daily" and "A/B" with "mp3" become "News- Daily -
    // A-B.mp3".
    std::string raw = feed.empty() ? episode : episode.empty() ? feed : feed + " - " + episode;
    std::string out;
    bool blank = false;
    for (size_t i = 0; i < raw.size();) {
        size_t start = i;
        uint32_t cp = next_codepoint(raw, i);
        if (cp == kBadCodepoint || cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || is_bidi(cp) ||
            cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200D) || (cp >= 0x2028 && cp <= 0x2029)) {
            blank = true; // a control stands between words: a space at most
            continue;
        }
        if (is_reserved(cp)) {
            cp = '-';
            if (!out.empty() && !blank && out.back() == '-') continue;
        }
        if (cp == ' ' || cp == '\t' || cp == 0xA0) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        if (cp == '-')
            out += '-';
        else
            out.append(raw, start, i - start);
    }
    // No hidden file, no "." or "..", nothing that starts like an option.
    size_t lead = out.find_first_not_of(".- ");
    // This runs after the replacements because they can leave a dash in front: "../x" has become
    // "..-x" by now and ends as "x".
    out.erase(0, lead == std::string::npos ? out.size() : lead);
    if (out.size() > kNameCap) {
        size_t cut = kNameCap;
        // Bytes of the form 10xxxxxx continue a character. If a three-byte one fills bytes 149 to
        // 151, the cut moves from 150 back to 149 and drops it whole.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            cut--;
        out.resize(cut);
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (out.empty()) out = "episode";
    if (!ext.empty()) out += "." + ext;
    return out;
}

DownloadResult download_file(const std::string &url,
                             const std::map<std::string, std::string> &headers,
                             const std::string &dir, const std::string &name,
                             const CurlOptions &opt,
                             const std::function<void(uint64_t, uint64_t, double)> &progress) {
    DownloadResult res;
    // The first name no file has; its .part, if any, is this download's.
    std::string stem = name, ext;
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    std::string final_path = dir + "/" + name;
    // The number goes before the extension, as in "a (2).mp3". Each candidate has its own .part,
    // so once "a.mp3" exists a new download no longer looks at "a.mp3.part".
    for (int n = 2; exists(final_path); n++)
        final_path = dir + "/" + stem + " (" + std::to_string(n) + ")" + ext;
    std::string part = final_path + ".part";
    res.path = part;
    // Without O_TRUNC the bytes of an earlier run survive, and O_APPEND puts new ones after them.
    // O_NOFOLLOW makes open() fail if the .part is a symlink.
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        res.error = "cannot write " + part + ": " + strerror(errno);
        return res;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        res.error = part + " is not a regular file";
        return res;
    }
    Sink sink;
    sink.fd = fd;
    sink.offset = static_cast<uint64_t>(st.st_size);
    sink.progress = &progress;
    res.resumed = sink.offset > 0;
    CURL *h = curl_easy_init();
    if (!h) {
        close(fd);
        res.error = "libcurl could not be initialised";
        return res;
    }
    sink.h = h;
    struct curl_slist *list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto add = [&](const std::string &line) {
        // curl_slist_append returns null on failure and leaves the list as it was, so the old head
        // must be kept or it would leak.
        if (struct curl_slist *n = curl_slist_append(list, line.c_str())) list = n;
    };
    for (const auto &[k, v] : headers)
        if (usable_validator(k) && usable_validator(v)) add(k + ": " + v);
    // Offsets count from 0, so a .part of 1000 bytes holds 0 to 999 and asks for "bytes=1000-".
    if (sink.offset) add("Range: bytes=" + std::to_string(sink.offset) + "-");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // Media hosts redirect to their CDN; the Range header goes along, which
    // is what resuming needs.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, opt.max_redirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opt.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opt.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, opt.connect_timeout_ms);
    // A large file takes its time; a stalled one does not.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The division gives whole seconds, 60 for the default 60000 ms. Under 1000 ms it would give
    // 0, which switches the stall check off, hence the minimum of 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, opt.timeout_ms / 1000));
    curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Sink::on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // Asked of the handle again, before the cleanup, because an answer without a body never
    // reaches Sink::start().
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    if (fstat(fd, &st) == 0) res.bytes = static_cast<uint64_t>(st.st_size);
    close(fd);
    const bool http_ok = status == 200 || status == 206;
    // The status is tested before rc: start() refuses the body of a 416 or an error page, so rc
    // may hold only a write error that would hide the real cause.
    if (status == 416 && sink.offset) {
        // Nothing left to fetch: the .part is whole.
    } else if (sink.failed) {
        res.error = "cannot write " + part + ": " + strerror(sink.err);
        return res;
    } else if (status && !http_ok) {
        res.error = "HTTP " + std::to_string(status) + " from " + url;
        if (!res.bytes) unlink(part.c_str());
        return res;
    } else if (rc != CURLE_OK) {
        res.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (!res.bytes) unlink(part.c_str());
        return res;
    }
    // link() fails where a file appeared meanwhile: it is never replaced.
    for (int n = 2;; n++) {
        // A hard link fails with EEXIST in one atomic step, where rename() would replace the other
        // file. Both names lie in `dir`. On other errors the full .part stays behind under
        // res.path.
        if (link(part.c_str(), final_path.c_str()) == 0) break;
        if (errno != EEXIST) {
            res.error = "cannot make " + final_path + ": " + strerror(errno);
            return res;
        }
        final_path = dir + "/" + stem + " (" + std::to_string(n) + ")" + ext;
    }
    unlink(part.c_str());
    res.path = final_path;
    res.complete = true;
    return res;
}

} // namespace ovhost
