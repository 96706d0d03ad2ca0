// ovpod-host: loads the podcast plug-in as a media player does and runs its
// operations from the command line, over the network (libcurl) or over an
// offline mirror of feeds.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "curl_io.h"
#include "format.h"
#include "offline_io.h"
#include "plugin.h"

using namespace ovhost;

namespace {

const char kUsage[] =
    "usage: ovpod-host [options] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  validate              check the settings and print them as the library completes them\n"
    "  list [FOLDER]         list the folders (one per feed), or the episodes of FOLDER,\n"
    "                        a folder id from the root listing\n"
    "  play ENTRY            the address to stream an episode; ENTRY is an episode entry as\n"
    "                        JSON (from list --json)\n"
    "  play FOLDER ID        the same for the episode ID of FOLDER, looked up in its feed\n"
    "  parse FILE            what the parser makes of a feed file\n"
    "  discover FILE PAGE    the feeds that the HTML page FILE, fetched from the address\n"
    "                        PAGE, advertises\n"
    "  stats                 list the root and every folder, then print the library's counters\n"
    "\n"
    "options:\n"
    "  --url URL             a feed or web-page address; repeat it for more than one\n"
    "  --id ID               the source's identifier\n"
    "  --settings FILE       the settings as a JSON file, instead of --url and --id\n"
    "  --offline DIR         answer http(s)://HOST/PATH from DIR/HOST/PATH, not the network\n"
    "  --lib PATH            the plug-in to load (default: found next to this program)\n"
    "  --json                print the library's answers unchanged\n"
    "  --max-age SECONDS     freshness limit of the library's cache (0: ask the server,\n"
    "                        which can answer 304)\n"
    "  --repeat N            run the command N times in one process; print the last run\n"
    "  --timeout SECONDS     total time allowed per request (default 60)\n"
    "  --connect-timeout SECONDS  time allowed to connect (default 10)\n"
    "  --cacert FILE         trust the certificates in FILE instead of the system's\n"
    "  --version, --help\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string lib, offline, settings_file, id, cacert;
    std::vector<std::string> urls;
    bool json = false;
    bool id_set = false;
    int max_age = -1;
    int repeat = 1;
    long timeout_s = 60, connect_timeout_s = 10;
    std::vector<std::string> args; // command and its arguments
};

long to_number(const std::string &opt, const std::string &v, long lo, long hi) {
    char *end = nullptr;
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || errno || n < lo || n > hi)
        throw UsageError(opt + " needs a number from " + std::to_string(lo) + " to " +
                         std::to_string(hi));
    return n;
}

Options parse_args(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (a == "--version") {
            printf("ovpod-host %s\n", OVPOD_HOST_VERSION);
            exit(0);
        } else if (a == "--url") {
            o.urls.push_back(value());
        } else if (a == "--id") {
            o.id = value();
            o.id_set = true;
        } else if (a == "--settings") {
            o.settings_file = value();
        } else if (a == "--offline") {
            o.offline = value();
        } else if (a == "--lib") {
            o.lib = value();
        } else if (a == "--cacert") {
            o.cacert = value();
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--max-age") {
            o.max_age = static_cast<int>(to_number(a, value(), 0, 2592000));
        } else if (a == "--repeat") {
            o.repeat = static_cast<int>(to_number(a, value(), 1, 1000));
        } else if (a == "--timeout") {
            o.timeout_s = to_number(a, value(), 1, 86400);
        } else if (a == "--connect-timeout") {
            o.connect_timeout_s = to_number(a, value(), 1, 3600);
        } else if (a == "--") {
            for (i++; i < argc; i++)
                o.args.push_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option " + a);
        } else {
            o.args.push_back(a);
        }
    }
    if (o.args.empty()) throw UsageError("no command given");
    if (!o.settings_file.empty() && (!o.urls.empty() || o.id_set))
        throw UsageError("--settings cannot be combined with --url or --id");
    return o;
}

std::string read_file(const std::string &path, size_t cap) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path + ": " + strerror(errno));
    std::string data(cap, '\0');
    f.read(data.data(), static_cast<std::streamsize>(cap));
    data.resize(static_cast<size_t>(f.gcount()));
    return data;
}

// The settings text the operations get: the file as it is, or an object
// built from --url lines and --id. Empty when neither was given.
std::string settings_text(const Options &o) {
    if (!o.settings_file.empty()) return read_file(o.settings_file, 1 << 20);
    if (o.urls.empty()) return "";
    std::string lines;
    for (const std::string &u : o.urls)
        lines += (lines.empty() ? "" : "\n") + u;
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("URL");
    w.String(lines.c_str(), static_cast<rapidjson::SizeType>(lines.size()));
    if (o.id_set) {
        w.Key("ID");
        w.String(o.id.c_str(), static_cast<rapidjson::SizeType>(o.id.size()));
    }
    w.EndObject();
    return sb.GetString();
}

// Progress of multi-feed loads, on stderr and only on a terminal.
class Progress {
  public:
    Progress() : on_(isatty(STDERR_FILENO) == 1) {}
    void request(const char *url) {
        if (!on_) return;
        n_++;
        fprintf(stderr, "\r\033[Kfetching %zu: %s", n_, fit(url ? url : "", 70).c_str());
        fflush(stderr);
    }
    void done() {
        if (on_ && n_) fputs("\r\033[K", stderr);
        n_ = 0;
    }

  private:
    bool on_;
    size_t n_ = 0;
};

struct Host {
    Options opt;
    Plugin plugin;
    std::string settings;
    Progress progress;
    std::unique_ptr<CurlTransport> curl;
    std::unique_ptr<OfflineTransport> offline;
    const telvane_io *io = nullptr;

    const char *settings_or_null() const { return settings.empty() ? nullptr : settings.c_str(); }
    void need_settings(const std::string &cmd) const {
        if (settings.empty())
            throw UsageError(cmd + " needs settings: give --url (or --settings FILE)");
    }
};

std::string str(const rapidjson::Value &obj, const char *key) {
    if (!obj.IsObject()) return "";
    auto m = obj.FindMember(key);
    return m != obj.MemberEnd() && m->value.IsString()
               ? std::string(m->value.GetString(), m->value.GetStringLength())
               : "";
}

int64_t num(const rapidjson::Value &obj, const char *key) {
    if (!obj.IsObject()) return -1;
    auto m = obj.FindMember(key);
    return m != obj.MemberEnd() && m->value.IsInt64() ? m->value.GetInt64() : -1;
}

bool flag(const rapidjson::Value &obj, const char *key) {
    if (!obj.IsObject()) return false;
    auto m = obj.FindMember(key);
    return m != obj.MemberEnd() && m->value.IsBool() && m->value.GetBool();
}

rapidjson::Document parse_json(const std::string &text) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError()) throw std::runtime_error("the library's answer is not JSON: " + text);
    return d;
}

std::string plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A failed operation: the library's answer on stdout with --json, and the
// code with its name and the message on stderr.
int report_failure(const Host &h, const std::string &what, const Answer &a) {
    if (h.opt.json) printf("%s\n", a.json.c_str());
    fprintf(stderr, "ovpod-host: %s failed: %s (%d): %s\n", what.c_str(), code_name(a.code).c_str(),
            a.code, a.error.c_str());
    return 1;
}

void print_validated(const rapidjson::Document &d) {
    Table t({"SETTING", "VALUE"});
    for (auto &m : d.GetObject()) {
        std::string key = m.name.GetString();
        std::string v = m.value.IsString() ? m.value.GetString() : m.value.IsNull() ? "null" : "";
        std::istringstream lines(v);
        std::string line;
        bool first = true;
        while (std::getline(lines, line) || first) {
            t.add({first ? key : "", line});
            first = false;
        }
    }
    printf("The settings are usable.\n%s", t.render().c_str());
}

void print_roots(const rapidjson::Document &d) {
    Table t({">#", "NAME", "FOLDER ID"});
    size_t n = 0;
    for (auto &e : d.GetArray())
        t.add({std::to_string(++n), fit(str(e, "name"), 48), str(e, "id")});
    printf("%s\n%s", plural(n, "folder", "folders").c_str(), t.render().c_str());
}

void print_episodes(const rapidjson::Document &d, const std::string &folder) {
    Table t({">#", "DATE (UTC)", ">LENGTH", ">SIZE", "TITLE", "ID"});
    size_t n = 0;
    for (auto &e : d.GetArray())
        t.add({std::to_string(++n), fmt_date(num(e, "mtime_ms")),
               fmt_duration(num(e, "duration_s")), fmt_size(num(e, "size")),
               fit(str(e, "name"), 48), str(e, "id")});
    printf("%s in %s\n%s", plural(n, "episode", "episodes").c_str(), folder.c_str(),
           t.render().c_str());
}

int cmd_validate(Host &h, bool print) {
    h.need_settings("validate");
    Answer a = op_validate(h.plugin, h.io, h.settings.c_str());
    h.progress.done();
    if (a.code != OVRCH_OK) return report_failure(h, "validate", a);
    if (!print) return 0;
    if (h.opt.json)
        printf("%s\n", a.json.c_str());
    else
        print_validated(parse_json(a.json));
    return 0;
}

int cmd_list(Host &h, bool print) {
    h.need_settings("list");
    if (h.opt.args.size() > 2) throw UsageError("list takes at most one FOLDER");
    std::string folder = h.opt.args.size() == 2 ? h.opt.args[1] : "";
    Answer a = op_list(h.plugin, h.io, h.settings.c_str(), folder.c_str());
    h.progress.done();
    if (a.code != OVRCH_OK) return report_failure(h, "list", a);
    if (!print) return 0;
    if (h.opt.json) {
        printf("%s\n", a.json.c_str());
        return 0;
    }
    rapidjson::Document d = parse_json(a.json);
    if (!d.IsArray()) throw std::runtime_error("the listing is not an array: " + a.json);
    if (folder.empty())
        print_roots(d);
    else
        print_episodes(d, folder);
    return 0;
}

int cmd_play(Host &h, bool print) {
    const auto &args = h.opt.args;
    std::string entry;
    if (args.size() == 2 && !args[1].empty() && args[1][0] == '{') {
        entry = args[1];
    } else if (args.size() == 3) {
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        w.StartObject();
        w.Key("id");
        w.String(args[2].c_str(), static_cast<rapidjson::SizeType>(args[2].size()));
        w.Key("path");
        w.String(args[1].c_str(), static_cast<rapidjson::SizeType>(args[1].size()));
        w.EndObject();
        entry = sb.GetString();
    } else {
        throw UsageError("play takes an episode entry (JSON) or a FOLDER and an episode ID");
    }
    Answer a = op_stream_url(h.plugin, h.io, h.settings_or_null(), entry.c_str());
    h.progress.done();
    if (a.code != OVRCH_OK) return report_failure(h, "play", a);
    if (!print) return 0;
    if (h.opt.json) {
        printf("%s\n", a.json.c_str());
        return 0;
    }
    rapidjson::Document d = parse_json(a.json);
    printf("stream   %s\n", str(d, "url").c_str());
    auto hm = d.IsObject() ? d.FindMember("headers") : d.MemberEnd();
    if (hm == d.MemberEnd() || !hm->value.IsObject() || hm->value.MemberCount() == 0) {
        printf("headers  (none)\n");
    } else {
        for (auto &m : hm->value.GetObject())
            printf("header   %s: %s\n", m.name.GetString(),
                   m.value.IsString() ? m.value.GetString() : "");
    }
    return 0;
}

int cmd_parse(Host &h, bool print) {
    if (h.opt.args.size() != 2) throw UsageError("parse takes one FILE");
    std::string xml = read_file(h.opt.args[1], kBodyCap);
    char *out = nullptr;
    char err[512] = {0};
    int rc =
        h.plugin.parse_feed(xml.data(), static_cast<int64_t>(xml.size()), &out, err, sizeof err);
    if (rc != 0) {
        fprintf(stderr, "ovpod-host: parse failed: %s\n", err[0] ? err : "(no message)");
        return 1;
    }
    std::string json(out);
    free(out);
    if (!print) return 0;
    if (h.opt.json) {
        printf("%s\n", json.c_str());
        return 0;
    }
    rapidjson::Document d = parse_json(json);
    printf("format  %s\ntitle   %s\nimage   %s\n", str(d, "format").c_str(),
           str(d, "title").c_str(), str(d, "image").empty() ? "-" : str(d, "image").c_str());
    Table t({">#", "DATE (UTC)", ">LENGTH", ">SIZE", "TYPE", "TITLE", "ID"});
    size_t n = 0, derived = 0;
    auto items = d.IsObject() ? d.FindMember("items") : d.MemberEnd();
    if (items != d.MemberEnd() && items->value.IsArray()) {
        for (auto &e : items->value.GetArray()) {
            std::string id = str(e, "id");
            if (flag(e, "id_fallback")) {
                id += " *";
                derived++;
            }
            t.add({std::to_string(++n), fmt_date(num(e, "mtime_ms")),
                   fmt_duration(num(e, "duration_s")), fmt_size(num(e, "size")),
                   str(e, "enclosure_type").empty() ? "-" : str(e, "enclosure_type"),
                   fit(str(e, "title"), 40), id});
        }
    }
    printf("%s\n%s", plural(n, "item", "items").c_str(), t.render().c_str());
    if (derived) printf("* id derived from the enclosure address (the item has no guid)\n");
    return 0;
}

int cmd_discover(Host &h, bool print) {
    if (h.opt.args.size() != 3) throw UsageError("discover takes a FILE and the PAGE address");
    std::string html = read_file(h.opt.args[1], kBodyCap);
    char *out = nullptr;
    char err[512] = {0};
    int rc = h.plugin.discover_feeds(html.data(), static_cast<int64_t>(html.size()),
                                     h.opt.args[2].c_str(), &out, err, sizeof err);
    if (rc != 0) {
        fprintf(stderr, "ovpod-host: discover failed: %s\n", err[0] ? err : "(no message)");
        return 1;
    }
    std::string json(out);
    free(out);
    if (!print) return 0;
    if (h.opt.json) {
        printf("%s\n", json.c_str());
        return 0;
    }
    rapidjson::Document d = parse_json(json);
    Table t({">#", "TITLE", "FEED"});
    size_t n = 0;
    if (d.IsArray())
        for (auto &e : d.GetArray())
            t.add({std::to_string(++n), str(e, "title").empty() ? "-" : fit(str(e, "title"), 48),
                   str(e, "url")});
    printf("%s advertised\n%s", plural(n, "feed", "feeds").c_str(), t.render().c_str());
    return 0;
}

// Browses everything, as a user clicking through every folder would, so
// that the counters show what the library did.
int cmd_stats(Host &h, bool print) {
    h.need_settings("stats");
    Answer roots = op_list(h.plugin, h.io, h.settings.c_str(), "");
    if (roots.code != OVRCH_OK) {
        h.progress.done();
        return report_failure(h, "list", roots);
    }
    rapidjson::Document d = parse_json(roots.json);
    int rc = 0;
    if (d.IsArray()) {
        for (auto &e : d.GetArray()) {
            std::string folder = str(e, "id");
            Answer a = op_list(h.plugin, h.io, h.settings.c_str(), folder.c_str());
            if (a.code != OVRCH_OK) {
                h.progress.done();
                report_failure(h, "list " + folder, a);
                rc = 1;
            }
        }
    }
    h.progress.done();
    if (!print) return rc;
    std::string stats = h.plugin.stats_json();
    if (h.opt.json) {
        printf("%s\n", stats.c_str());
        return rc;
    }
    rapidjson::Document s = parse_json(stats);
    Table t({"GROUP", "COUNTER", ">VALUE"});
    if (s.IsObject())
        for (auto &g : s.GetObject()) {
            bool first = true;
            if (!g.value.IsObject()) continue;
            for (auto &c : g.value.GetObject()) {
                t.add({first ? g.name.GetString() : "", c.name.GetString(),
                       c.value.IsUint64() ? std::to_string(c.value.GetUint64()) : "?"});
                first = false;
            }
        }
    printf("%s", t.render().c_str());
    return rc;
}

int run(Host &h) {
    const std::string &cmd = h.opt.args[0];
    int (*fn)(Host &, bool) = nullptr;
    if (cmd == "validate")
        fn = cmd_validate;
    else if (cmd == "list")
        fn = cmd_list;
    else if (cmd == "play")
        fn = cmd_play;
    else if (cmd == "parse")
        fn = cmd_parse;
    else if (cmd == "discover")
        fn = cmd_discover;
    else if (cmd == "stats")
        fn = cmd_stats;
    else
        throw UsageError("unknown command " + cmd);
    for (int i = 1; i < h.opt.repeat; i++)
        if (int rc = fn(h, false)) return rc;
    return fn(h, true);
}

} // namespace

int main(int argc, char **argv) {
    Host h;
    try {
        h.opt = parse_args(argc, argv);
        h.plugin = load_plugin(h.opt.lib.empty() ? find_plugin() : h.opt.lib);
        h.settings = settings_text(h.opt);
        if (h.opt.max_age >= 0) h.plugin.cache_set_max_age(h.opt.max_age);
        auto on_request = [&h](const char *url) { h.progress.request(url); };
        if (!h.opt.offline.empty()) {
            h.offline = std::make_unique<OfflineTransport>(h.opt.offline);
            h.offline->on_request = on_request;
            h.io = h.offline->io();
        } else {
            CurlOptions co;
            co.connect_timeout_ms = h.opt.connect_timeout_s * 1000;
            co.timeout_ms = h.opt.timeout_s * 1000;
            co.user_agent = std::string("ovpod-host/") + OVPOD_HOST_VERSION + " (plug-in " +
                            h.plugin.version() + ")";
            co.ca_file = h.opt.cacert;
            co.on_request = on_request;
            h.curl = std::make_unique<CurlTransport>(co);
            h.io = h.curl->io();
        }
        int rc = run(h);
        fflush(stdout);
        return rc;
    } catch (const UsageError &e) {
        h.progress.done();
        fprintf(stderr, "ovpod-host: %s (see ovpod-host --help)\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        h.progress.done();
        fprintf(stderr, "ovpod-host: %s\n", e.what());
        return 1;
    }
}
