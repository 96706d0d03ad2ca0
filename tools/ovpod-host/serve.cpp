// The player page's server, on libmicrohttpd: a C library with its own
// thread pool, connection limits and timeouts, and a strict request parser.
#include "serve.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace ovhost {
namespace {

// In bytes, for the whole body of a POST; handle answers 413 beyond it.
constexpr size_t kMaxPost = 64 * 1024;
// In bytes; a larger chapters file is left out of the answer without an error.
constexpr size_t kMaxChapterFile = 4u * 1024 * 1024;
constexpr int kExportMaxAgeS = 300;

// img-src and media-src take the feeds' own hosts (any http(s) address);
// nothing else may run or load, and the page cannot be framed.
const char kCsp[] = "default-src 'self'; script-src 'self'; style-src 'self'; "
                    "img-src 'self' http: https:; media-src http: https:; "
                    "object-src 'none'; base-uri 'none'; form-action 'none'; "
                    "frame-ancestors 'none'";

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The writer escapes the message, so text from feeds or the library may contain quotes or line
// breaks.
std::string error_json(const std::string &msg) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    w.Key("error");
    w.String(msg.c_str(), static_cast<rapidjson::SizeType>(msg.size()));
    w.EndObject();
    return sb.GetString();
}

// Result codes as HTTP statuses: what is missing is 404, the rest is the
// feed servers' or the settings' fault (502).
int status_of(int code) {
    // Settings the plug-in rejects get a 400 of their own; codes not named here fall to 502.
    switch (code) {
    case OVRCH_OK:
        return 200;
    case OVRCH_E_NOTFOUND:
        return 404;
    case OVRCH_E_CONFIG:
        return 400;
    default:
        return 502;
    }
}

// On success the plug-in's JSON passes through unchanged. On failure its JSON is dropped and a new
// object is built from the code's name and the error text.
ServeReply reply_of(const Answer &a) {
    if (a.code == OVRCH_OK) return {200, a.json};
    return {status_of(a.code), error_json(code_name(a.code) + ": " + a.error)};
}

std::string random_token() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) throw std::runtime_error("no random bytes for the page's token");
        got += static_cast<size_t>(n);
    }
    // Two digits per byte, high half first: 0xAF becomes "af", and 16 bytes make 32 characters.
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char c : b) {
        t += hex[c >> 4];
        t += hex[c & 15];
    }
    return t;
}

// Collects the differences of all characters before deciding, so the time taken does not tell
// where the first mismatch is. The length is compared first, which also keeps the loop inside
// given.
bool same_token(const char *given, const std::string &token) {
    if (!given || strlen(given) != token.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); i++)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

// Judged by the ending alone, so handle can pass a bare ".html". Since send adds nosniff, browsers
// go by this type, and a new kind of web file needs its own line here.
const char *content_type(const std::string &path) {
    auto ends = [&](const char *s) {
        size_t n = strlen(s);
        return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

// The table ends with an entry whose path is null. Matching whole names against it means a request
// path never reaches the file system.
const WebFile *web_file(const std::string &path) {
    for (const WebFile *f = kWebFiles; f->path; f++)
        if (path == f->path) return f;
    return nullptr;
}

// A missing key, a value that is not a string and an obj that is not an object all give "", so
// callers can read untrusted JSON without checking first.
std::string str(const rapidjson::Value &obj, const char *key) {
    if (!obj.IsObject()) return "";
    auto m = obj.FindMember(key);
    return m != obj.MemberEnd() && m->value.IsString()
               ? std::string(m->value.GetString(), m->value.GetStringLength())
               : "";
}

// One request's body, gathered over the access handler's calls.
struct Upload {
    std::string body;
    // Set instead of failing at once, so that the rest of the body is still taken in and the 413
    // can be sent at the end.
    bool too_big = false;
};

// Shared by the threads of libmicrohttpd's pool. The configuration and token do not change after
// construction, port is atomic, and exports_ is guarded by mu_; state of a single request lives in
// its Upload.
class Server {
  public:
    explicit Server(const ServeConfig &cfg) : cfg_(cfg), token_(random_token()) {}

    MHD_Result handle(MHD_Connection *c, const char *url, const char *method, const char *upload,
                      size_t *upload_size, void **con_cls);
    // The port the Host check expects. Atomic because serve stores the bound port when request
    // threads may already be reading it.
    std::atomic<unsigned> port{0};

  private:
    // Asked anew by each operation, so a change in the saved subscriptions takes effect without a
    // restart.
    std::string settings() const {
        return cfg_.current_settings ? cfg_.current_settings() : cfg_.settings;
    }
    ServeReply folders();
    ServeReply episodes(const char *folder);
    ServeReply episode(const char *folder, const char *id);
    ServeReply play(const std::string &entry);
    bool fetch(const std::string &url, std::string &body, std::string &err);
    bool feed_export(const std::string &folder, std::string &json, std::string &err);
    MHD_Result send(MHD_Connection *c, int status, const std::string &body, const char *type,
                    bool cache = false);

    // A reference, so the configuration must outlive the server; serve ensures this by keeping
    // both until the daemon has stopped.
    const ServeConfig &cfg_;
    const std::string token_;
    std::mutex mu_; // guards exports_
    // at is the time the export was asked for, and json is the text parse_feed produced.
    struct Export {
        std::chrono::steady_clock::time_point at;
        std::string json;
    };
    std::map<std::string, Export> exports_;
};

MHD_Result Server::send(MHD_Connection *c, int status, const std::string &body, const char *type,
                        bool cache) {
    // The library sends after this function has returned, when the caller's string may be gone, so
    // it needs its own copy.
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Content-Security-Policy", kCsp);
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "Cross-Origin-Resource-Policy", "same-origin");
    MHD_add_response_header(r, "Cache-Control", cache ? "max-age=60" : "no-store");
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(status), r);
    // Gives up this function's reference only; a queued response is held by the connection until
    // it has been sent.
    MHD_destroy_response(r);
    return ok;
}

ServeReply Server::folders() {
    // The hook runs before the settings are read, so what it changes there is already in this
    // listing.
    if (cfg_.before_root) cfg_.before_root();
    std::string s = settings();
    // Having no subscriptions is a normal state for the page's start, hence an empty list;
    // episodes and episode answer 404 instead, as they name a folder that cannot exist.
    if (s.empty()) return {200, "[]"};
    return reply_of(op_list(*cfg_.plugin, cfg_.io, s.c_str(), ""));
}

ServeReply Server::episodes(const char *folder) {
    if (!folder || !*folder) return {400, error_json("folder missing")};
    std::string s = settings();
    if (s.empty()) return {404, error_json("no sources")};
    ServeReply r = reply_of(op_list(*cfg_.plugin, cfg_.io, s.c_str(), folder));
    // Marking new episodes is an extra: without the hook, without new ids or with a listing that
    // does not parse as an array, the plug-in's answer goes out as it came.
    if (r.status != 200 || !cfg_.new_ids) return r;
    const std::set<std::string> fresh = cfg_.new_ids(folder);
    if (fresh.empty()) return r;
    rapidjson::Document d;
    if (d.Parse(r.json.c_str(), r.json.size()).HasParseError() || !d.IsArray()) return r;
    // Adds "new": true to entries whose id is in the set. The others get no such key, so the page
    // must treat its absence as not new.
    for (rapidjson::Value &e : d.GetArray())
        if (e.IsObject() && fresh.count(str(e, "id")))
            e.AddMember("new", true, d.GetAllocator());
    rapidjson::StringBuffer sb;
    Writer w(sb);
    d.Accept(w);
    r.json.assign(sb.GetString(), sb.GetSize());
    return r;
}

ServeReply Server::play(const std::string &entry) {
    std::string s = settings();
    // Empty settings are passed as null here rather than as an empty string, and playing is still
    // attempted, unlike the listing calls.
    return reply_of(
        op_stream_url(*cfg_.plugin, cfg_.io, s.empty() ? nullptr : s.c_str(), entry.c_str()));
}

// A GET through the host's transport. A 304 (the transport sent the
// validators of the plug-in's copy) is asked once more without them.
bool Server::fetch(const std::string &url, std::string &body, std::string &err) {
    const telvane_io *io = cfg_.io;
    // Buffers go back to the transport that made them; a transport without free_buf is taken to
    // have used malloc.
    auto release = [io](char *p) {
        if (!p) return;
        if (io->free_buf)
            io->free_buf(io->ctx, p);
        else
            free(p);
    };
    for (int attempt = 0; attempt < 2; attempt++) {
        char *b = nullptr, *e = nullptr;
        long code = 0;
        int rc = io->http_get(io->ctx, url.c_str(), &b, &code, &e);
        // Both buffers are owned from here on, so each return and the continue below release them.
        // Texts are copied into err and body before that happens.
        std::unique_ptr<char, decltype(release)> bp(b, release), ep(e, release);
        if (rc != 0) {
            err = e ? e : "the transport failed";
            return false;
        }
        // Forgetting the validators makes the second request unconditional. A second 304 is not
        // repeated but falls through to the status check and is reported as "HTTP 304".
        if (code == 304 && attempt == 0 && cfg_.plugin->forget_validators) {
            cfg_.plugin->forget_validators();
            continue;
        }
        if (code < 200 || code > 299) {
            err = "HTTP " + std::to_string(code);
            return false;
        }
        body = b ? b : "";
        return true;
    }
    err = "HTTP 304";
    return false;
}

// The plug-in's export of a folder's feed, kept a few minutes: the listing
// has the notes only as a short plain text, the export has them whole.
bool Server::feed_export(const std::string &folder, std::string &json, std::string &err) {
    // Taken before the fetch, so the age of an entry includes the time the download took.
    auto now = std::chrono::steady_clock::now();
    {
        // The lock covers the lookup only. Fetching and parsing run without it, so a slow feed
        // does not hold up other folders; two requests for one folder may then both fetch it, and
        // the later one overwrites the entry.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = exports_.find(folder);
        if (it != exports_.end() && now - it->second.at < std::chrono::seconds(kExportMaxAgeS)) {
            json = it->second.json;
            return true;
        }
    }
    std::string xml;
    // The folder's id doubles as the feed's address.
    if (!fetch(folder, xml, err)) return false;
    char *out = nullptr;
    char msg[512] = {0};
    if (cfg_.plugin->parse_feed(xml.data(), static_cast<int64_t>(xml.size()), &out, msg,
                                sizeof msg) != 0) {
        err = msg[0] ? msg : "not a feed";
        return false;
    }
    json = out;
    // The export is a malloc buffer owned by the caller, already copied into json.
    free(out);
    std::lock_guard<std::mutex> lock(mu_);
    // A plain bound on memory: at 64 folders everything is dropped and the cache fills again,
    // which costs extra fetches but needs no record of use.
    if (exports_.size() >= 64) exports_.clear();
    exports_[folder] = {now, json};
    return true;
}

// The chapters of a podcast:chapters file: {"chapters":[{"startTime":S,
// "title":T, "toc":false?}]}; chapters marked toc:false are not for a table
// of contents.
void chapters_of_file(const std::string &text, Writer &w) {
    rapidjson::Document d;
    // Checks the encoding while parsing, because the titles are written on into this server's own
    // JSON. A file that fails adds nothing, and the caller's array stays empty.
    d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    if (d.HasParseError() || !d.IsObject()) return;
    auto ch = d.FindMember("chapters");
    if (ch == d.MemberEnd() || !ch->value.IsArray()) return;
    size_t n = 0;
    for (auto &c : ch->value.GetArray()) {
        // The limit counts chapters written, not entries seen, so skipped entries do not use it
        // up.
        if (!c.IsObject() || n >= 500) continue;
        auto st = c.FindMember("startTime");
        if (st == c.MemberEnd() || !st->value.IsNumber()) continue;
        double s = st->value.GetDouble();
        // Written as a negated range so that a NaN would be refused too. The upper bound keeps s *
        // 1000 below 1e12, well within an int64_t.
        if (!(s >= 0 && s < 1e9)) continue;
        auto toc = c.FindMember("toc");
        if (toc != c.MemberEnd() && toc->value.IsBool() && !toc->value.GetBool()) continue;
        std::string title = str(c, "title");
        w.StartObject();
        w.Key("start_ms");
        // Seconds may have a fraction: 12.5 becomes 12500.
        w.Int64(static_cast<int64_t>(s * 1000));
        if (!title.empty()) {
            w.Key("title");
            w.String(title.c_str(), static_cast<rapidjson::SizeType>(title.size()));
        }
        w.EndObject();
        n++;
    }
}

// An episode's details beyond its listing entry: the show notes as the
// feed wrote them (the page sanitizes them), its web page, and chapters
// from the feed or from the chapters file the listing names.
ServeReply Server::episode(const char *folder, const char *id) {
    if (!folder || !*folder || !id || !*id) return {400, error_json("folder or id missing")};
    std::string s = settings();
    if (s.empty()) return {404, error_json("no sources")};
    // The listing decides whether the episode exists and is the source of the chapters address;
    // the export is consulted afterwards for the details.
    Answer l = op_list(*cfg_.plugin, cfg_.io, s.c_str(), folder);
    if (l.code != OVRCH_OK) return reply_of(l);
    rapidjson::Document list;
    list.Parse(l.json.c_str(), l.json.size());
    std::string chapters_url;
    bool found = false;
    if (list.IsArray())
        for (auto &e : list.GetArray())
            if (str(e, "id") == id) {
                chapters_url = str(e, "chapters_url");
                found = true;
                break;
            }
    // Also reached when the listing is not an array, since nothing was searched then.
    if (!found) return {404, error_json("episode not found in the folder's listing")};

    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    std::string json, err;
    bool have_chapters = false;
    // A failed export does not fail the request: the answer stays 200 and carries "notes_error",
    // and the chapters file is still tried.
    if (feed_export(folder, json, err)) {
        rapidjson::Document d;
        d.Parse(json.c_str(), json.size());
        auto items = d.IsObject() ? d.FindMember("items") : d.MemberEnd();
        if (items != d.MemberEnd() && items->value.IsArray())
            for (auto &it : items->value.GetArray()) {
                if (str(it, "id") != id) continue;
                for (const char *k : {"description", "link"}) {
                    std::string v = str(it, k);
                    if (v.empty()) continue;
                    // The export's "description" is renamed to "notes"; "link" keeps its name.
                    // Empty values are left out.
                    w.Key(k == std::string("description") ? "notes" : "link");
                    w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
                }
                auto psc = it.FindMember("psc_chapters");
                // An empty array does not count, so the chapters file can still supply them.
                if (psc != it.MemberEnd() && psc->value.IsArray() && !psc->value.Empty()) {
                    w.Key("chapters");
                    psc->value.Accept(w);
                    have_chapters = true;
                }
                break;
            }
    } else {
        w.Key("notes_error");
        w.String(err.c_str(), static_cast<rapidjson::SizeType>(err.size()));
    }
    std::string text;
    // The feed's own chapters win, and skipping the file then also keeps the "chapters" key from
    // being written twice. A failed fetch leaves the key out.
    if (!have_chapters && !chapters_url.empty() && fetch(chapters_url, text, err) &&
        text.size() <= kMaxChapterFile) {
        w.Key("chapters");
        w.StartArray();
        chapters_of_file(text, w);
        w.EndArray();
    }
    w.EndObject();
    return {200, sb.GetString()};
}

// libmicrohttpd calls this several times per request: once with the headers, once for each piece
// of the body, and at the end with no data left. The Upload in con_cls tells the first call from
// the later ones, and the checks and the answer belong to the last.
MHD_Result Server::handle(MHD_Connection *c, const char *url, const char *method,
                          const char *upload, size_t *upload_size, void **con_cls) {
    bool post = strcmp(method, MHD_HTTP_METHOD_POST) == 0;
    // First call: only the headers are in; a body follows in pieces. An
    // answer queued before the body is read would cost the connection.
    if (!*con_cls) {
        *con_cls = new (std::nothrow) Upload;
        return *con_cls ? MHD_YES : MHD_NO;
    }
    if (*upload_size) {
        auto *u = static_cast<Upload *>(*con_cls);
        // With 60 KiB gathered, a piece of 8 KiB would make 68 and is dropped whole, so the string
        // does not pass 64 KiB.
        if (u->body.size() + *upload_size > kMaxPost)
            u->too_big = true;
        else
            u->body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    const char *json = "application/json; charset=utf-8";
    const char *text = "text/plain; charset=utf-8";
    // Against DNS rebinding: a page of another name that resolves to us.
    if (!host_is_ours(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host"), port))
        return send(c, 403, "refused: the Host header does not name this server\n", text);
    std::string path = url;
    // HEAD takes the same path as GET; the library leaves out the body itself.
    bool get = strcmp(method, MHD_HTTP_METHOD_GET) == 0 || strcmp(method, "HEAD") == 0;
    if (!get && !post) return send(c, 405, "method not allowed\n", text);
    if (post) {
        auto *u = static_cast<Upload *>(*con_cls);
        // Checked before the body is looked at or any action is run. The token arrives in a custom
        // header, which a form on another site cannot set.
        if (!same_token(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Ovpod-Token"), token_))
            return send(c, 403, error_json("refused: missing or wrong token"), json);
        if (u->too_big) return send(c, 413, error_json("request too large"), json);
        ServeReply r;
        if (path == "/api/play") {
            r = play(u->body);
        } else if (path == "/api/subscribe" || path == "/api/refresh") {
            bool sub = path == "/api/subscribe";
            // An empty callback means the host was started without saved subscriptions, which is
            // reported as 501.
            if (sub ? !cfg_.subscribe : !cfg_.refresh) {
                r = {501, error_json(std::string(sub ? "subscribing" : "refreshing") +
                                     " needs the host's saved subscriptions, which this "
                                     "ovpod-host does not keep: give the feeds with --url, "
                                     "--opml or --settings")};
            } else if (sub) {
                rapidjson::Document d;
                d.Parse(u->body.c_str(), u->body.size());
                std::string addr = str(d, "url");
                // Malformed JSON, a non-object and a missing or non-string "url" all arrive here
                // as an empty address.
                r = addr.empty() ? ServeReply{400, error_json("a JSON object with a \"url\"")}
                                 : cfg_.subscribe(addr);
            } else {
                r = cfg_.refresh();
            }
        } else {
            return send(c, 404, error_json("no such call"), json);
        }
        return send(c, r.status, r.json, json);
    }
    // These calls need no token. A missing argument comes back as null, which episodes and episode
    // answer with 400.
    if (path.rfind("/api/", 0) == 0) {
        ServeReply r;
        auto arg = [c](const char *k) {
            return MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, k);
        };
        if (path == "/api/folders")
            r = folders();
        else if (path == "/api/episodes")
            r = episodes(arg("folder"));
        else if (path == "/api/episode")
            r = episode(arg("folder"), arg("id"));
        else
            return send(c, 404, error_json("no such call"), json);
        return send(c, r.status, r.json, json);
    }
    if (path == "/") {
        // The token reaches the page in its own HTML, which another site's
        // page cannot read.
        const WebFile *f = web_file("/index.html");
        std::string html(f->data, f->size);
        size_t at = html.find("@TOKEN@");
        // The seven characters of the placeholder are replaced in a copy, as the embedded file is
        // shared by all requests. The page goes out with "no-store", so the token is not kept in a
        // cache.
        if (at != std::string::npos) html.replace(at, 7, token_);
        return send(c, 200, html, content_type(".html"));
    }
    // The page is reachable as "/" only; under its file name it would go out with the placeholder
    // unfilled and be cached.
    const WebFile *f = path == "/index.html" ? nullptr : web_file(path);
    if (!f) return send(c, 404, "not found\n", text);
    return send(c, 200, std::string(f->data, f->size), content_type(path), true);
}

// Bridge from the C library to the Server passed as cls. Exceptions end here, since they must not
// unwind through the library's frames.
MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                      const char *, const char *upload, size_t *upload_size, void **con_cls) {
    try {
        return static_cast<Server *>(cls)->handle(c, url, method, upload, upload_size, con_cls);
    } catch (...) {
        // Out of memory or a malformed answer: drop the connection.
        return MHD_NO;
    }
}

// Runs when a request ends, whether answered or broken off, and frees the Upload made on its first
// call. Deleting null is harmless if none was made.
void on_completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
    delete static_cast<Upload *>(*con_cls);
    *con_cls = nullptr;
}

} // namespace

// Accepts the two loopback names, in any letter case, followed by the exact port: with port 8080,
// "LocalHost:8080" passes while "localhost:8081" and a missing header do not.
bool host_is_ours(const char *host, unsigned port) {
    if (!host) return false;
    std::string p = ":" + std::to_string(port);
    for (const char *name : {"127.0.0.1", "localhost"}) {
        std::string want = name + p;
        if (strcasecmp(host, want.c_str()) == 0) return true;
    }
    return false;
}

int serve(const ServeConfig &cfg) {
    // The server's threads inherit this mask, so the signals reach only the
    // sigwait below, and the server is stopped from here.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // Writing to a connection the browser has closed raises SIGPIPE, whose default action would
    // end the process.
    signal(SIGPIPE, SIG_IGN);

    // Lives on this stack and is handed to the daemon as a raw pointer, so the daemon must be
    // stopped before this function returns.
    Server server(cfg);
    server.port = static_cast<unsigned>(cfg.port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
    // Bound to the loopback address, so other machines cannot connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon *d =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG,
                         static_cast<uint16_t>(cfg.port), nullptr, nullptr, on_request, &server,
                         MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_THREAD_POOL_SIZE, 4u,
                         MHD_OPTION_CONNECTION_LIMIT, 64u, MHD_OPTION_CONNECTION_TIMEOUT, 60u,
                         MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr, MHD_OPTION_END);
    if (!d)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(cfg.port) +
                                 " (in use? try another --port)");
    // With port 0 the system picks a free one; the real number is needed for the Host check and
    // for the address printed below.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    if (info) server.port = info->port;
    printf("ovpod-host: serving the player page at http://127.0.0.1:%u/ (Ctrl-C stops)\n",
           server.port.load());
    // Shows the address at once even when stdout is a pipe, where it would otherwise wait in the
    // buffer while sigwait blocks.
    fflush(stdout);
    int sig = 0;
    sigwait(&sigs, &sig);
    // Ends the library's threads before server goes out of scope.
    MHD_stop_daemon(d);
    fprintf(stderr, "ovpod-host: stopped\n");
    return 0;
}

} // namespace ovhost
