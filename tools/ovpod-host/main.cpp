// ovpod-host: loads the podcast plug-in as a media player does and runs its
// operations from the command line, over the network (libcurl) or over an
// offline mirror of feeds.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "address.h"
#include "curl_io.h"
#include "format.h"
#include "offline_io.h"
#include "opml.h"
#include "plugin.h"
#include "sources.h"

using namespace ovhost;

namespace {

const char kUsage[] =
    "usage: ovpod-host [options] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  validate              check the settings and print them as the library completes them\n"
    "  list [FOLDER]         list the folders (one per feed), or the episodes of FOLDER,\n"
    "                        a folder id or a row number (#) of the root listing\n"
    "  play ENTRY            the address to stream an episode; ENTRY is an episode entry as\n"
    "                        JSON (from list --json)\n"
    "  play FOLDER ID        the same for the episode ID of FOLDER, looked up in its feed;\n"
    "                        FOLDER and ID may be row numbers (#) of the listings\n"
    "  parse FILE            what the parser makes of a feed file\n"
    "  discover FILE PAGE    the feeds that the HTML page FILE, fetched from the address\n"
    "                        PAGE, advertises\n"
    "  stats                 list the root and every folder, then print the library's counters\n"
    "  opml                  the sources as an OPML 2.0 subscription list (for --opml or a\n"
    "                        podcast application)\n"
    "\n"
    "options:\n"
    "  --url URL             a feed or web-page address; repeat it for more than one\n"
    "  --opml FILE           every subscription (outline xmlUrl) of an OPML file as an\n"
    "                        address; beside --url or --settings, or alone\n"
    "  --id ID               the source's identifier\n"
    "  --settings FILE       the settings as a JSON file, instead of --url and --id\n"
    "  --offline DIR         answer http(s)://HOST/PATH from DIR/HOST/PATH, not the network\n"
    "  --lib PATH            the plug-in to load (default: found next to this program)\n"
    "  --json                print the library's answers unchanged\n"
    "  --max-age SECONDS     freshness limit of the library's cache (0: ask the server,\n"
    "                        which can answer 304)\n"
    "  --repeat N            run the command N times in one process; print the last run\n"
    "  --jobs N              fetch up to N sources at once before a root listing\n"
    "                        (default 8; 1 fetches one after another)\n"
    "  --strict              exit 1 when any source failed, not only when all did\n"
    "  --timeout SECONDS     total time allowed per request (default 60)\n"
    "  --connect-timeout SECONDS  time allowed to connect (default 10)\n"
    "  --cacert FILE         trust the certificates in FILE instead of the system's\n"
    "  --version             print the version of ovpod-host\n"
    "  --help                print this text\n"
    "\n"
    "A root listing, validate and opml report every source that gave no folder on\n"
    "stderr. Tables are cut to $COLUMNS (else the terminal's width, else 100);\n"
    "--json gives the full texts.\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string lib, offline, settings_file, id, cacert;
    std::vector<std::string> urls, opml_files;
    bool json = false;
    bool strict = false;
    int jobs = 8;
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
        } else if (a == "--opml") {
            o.opml_files.push_back(value());
        } else if (a == "--jobs") {
            o.jobs = static_cast<int>(to_number(a, value(), 1, 64));
        } else if (a == "--strict") {
            o.strict = true;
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

// The whole file, or an error naming the file, its size and the limit:
// never a silent cut.
std::string read_file(const std::string &path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        throw std::runtime_error("cannot read " + path + ": " + strerror(e));
    }
    auto too_large = [&](const std::string &size) {
        close(fd);
        return std::runtime_error(path + ": " + size + " bytes, over the limit of " +
                                  std::to_string(limit) + " bytes");
    };
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit)
        throw too_large(std::to_string(st.st_size));
    // One byte past the limit tells a file that grew (or a pipe) from one
    // that fits.
    std::string data;
    size_t got = 0;
    size_t first = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 65536;
    for (;;) {
        if (got == data.size()) {
            if (got > limit) throw too_large("more than " + std::to_string(limit));
            data.resize(std::min(limit + 1, std::max(first, 2 * data.size())));
        }
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            throw std::runtime_error("cannot read " + path + ": " + strerror(e));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    data.resize(got);
    return data;
}

constexpr size_t kSettingsLimit = 1 << 20;

// Prints "ovpod-host: TEXT" on stderr, with every address in it redacted
// as the library's own messages are, and made safe for a terminal.
void warn(const std::string &text) {
    fprintf(stderr, "ovpod-host: %s\n", visible(redact_text(text)).c_str());
}

// The addresses of `given` that the host puts into settings; each other one
// is named in a warning from `where`.
std::vector<std::string> usable_only(const std::string &where, std::vector<std::string> given) {
    std::vector<std::string> kept;
    for (std::string &u : given) {
        if (usable_address(u))
            kept.push_back(std::move(u));
        else
            warn(where + ": skipped " + u + " (not an http(s) address)");
    }
    return kept;
}

// The settings text the operations get: the file as it is, or an object
// built from --url lines and --id; the subscriptions of --opml files are
// added to its address lines. Every address passes one check, whatever its
// source. Empty when none of them was given.
std::string settings_text(const Options &o) {
    std::vector<std::string> lines = usable_only("--url", o.urls);
    size_t given = o.urls.size();
    std::string file;
    if (!o.settings_file.empty()) {
        file = read_file(o.settings_file, kSettingsLimit);
        std::vector<std::string> all = url_lines(file);
        given = all.size();
        lines = usable_only(o.settings_file, all);
        if (o.opml_files.empty() && lines.size() == all.size()) return file;
    }
    if (!o.opml_files.empty()) {
        std::set<std::string> have(lines.begin(), lines.end());
        for (const std::string &f : o.opml_files) {
            std::vector<std::string> subs;
            try {
                subs = read_opml(read_file(f, kBodyCap));
            } catch (const std::bad_alloc &) {
                throw;
            } catch (const std::exception &e) {
                throw std::runtime_error(f + ": " + e.what());
            }
            if (subs.empty())
                throw std::runtime_error(f + ": no subscription (outline with an xmlUrl)");
            given += subs.size();
            for (std::string &u : usable_only(f, std::move(subs)))
                if (have.insert(u).second) lines.push_back(std::move(u));
        }
    }
    if (given && lines.empty()) throw std::runtime_error("no http(s) address left to use");
    if (lines.size() > 64)
        warn(std::to_string(lines.size()) + " addresses; the plug-in reads the first 64");
    if (!file.empty()) return settings_with_urls(file, lines);
    if (lines.empty()) return "";
    std::string joined;
    for (const std::string &u : lines)
        joined += (joined.empty() ? "" : "\n") + u;
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("URL");
    w.String(joined.c_str(), static_cast<rapidjson::SizeType>(joined.size()));
    if (o.id_set) {
        w.Key("ID");
        w.String(o.id.c_str(), static_cast<rapidjson::SizeType>(o.id.size()));
    }
    w.EndObject();
    return sb.GetString();
}

// Progress of multi-feed loads, on stderr and only on a terminal. Called
// from the threads that fetch, so every entry takes the lock.
class Progress {
  public:
    Progress() : on_(isatty(STDERR_FILENO) == 1) {}
    bool on() const { return on_; }
    // The configured addresses, so that a request for one of them shows
    // its place among them.
    void sources(const std::vector<std::string> &urls) {
        std::lock_guard<std::mutex> lock(mu_);
        place_.clear();
        total_ = urls.size();
        for (size_t i = 0; i < urls.size(); i++)
            place_.emplace(urls[i], i + 1);
    }
    void request(const char *url) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!on_ || quiet_) return;
        std::string u = url ? url : "";
        auto it = place_.find(u);
        std::string where =
            it != place_.end() ? std::to_string(it->second) + " of " + std::to_string(total_) + ": "
                               : "";
        show("fetching " + where + u);
    }
    // While quiet, requests are not shown; step() counts instead.
    void quiet(bool q) {
        std::lock_guard<std::mutex> lock(mu_);
        quiet_ = q;
    }
    void step(size_t done, size_t total) {
        std::lock_guard<std::mutex> lock(mu_);
        if (on_) show("fetched " + std::to_string(done) + " of " + std::to_string(total));
    }
    // A line of its own above the progress line.
    void note(const std::string &line) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!on_) return;
        fprintf(stderr, "\r\033[K%s\n", line.c_str());
        shown_ = false;
    }
    void done() {
        std::lock_guard<std::mutex> lock(mu_);
        if (on_ && shown_) fputs("\r\033[K", stderr);
        shown_ = false;
    }

  private:
    void show(const std::string &text) {
        fprintf(stderr, "\r\033[K%s", fit(visible(redact_text(text)), output_width() - 1).c_str());
        fflush(stderr);
        shown_ = true;
    }
    bool on_;
    bool quiet_ = false, shown_ = false;
    std::mutex mu_;
    std::map<std::string, size_t> place_;
    size_t total_ = 0;
};

struct Host {
    Options opt;
    Plugin plugin;
    std::string settings;
    Progress progress;
    std::unique_ptr<CurlTransport> curl;
    std::unique_ptr<OfflineTransport> offline;
    const telvane_io *io = nullptr;

    // Per configured address, its own root listing, once asked (prefetch or
    // the report of failed sources); `shown` marks failures already shown
    // by the progress display.
    std::vector<std::string> urls;
    std::vector<Answer> each;
    std::vector<bool> shown;

    const char *settings_or_null() const { return settings.empty() ? nullptr : settings.c_str(); }
    void need_settings(const std::string &cmd) const {
        if (settings.empty())
            throw UsageError(cmd + " needs settings: give --url, --opml FILE or --settings FILE");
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
    warn(what + " failed: " + code_name(a.code) + " (" + std::to_string(a.code) + "): " + a.error);
    return 1;
}

std::string source_failure(const std::string &url, const Answer &a) {
    return "ovpod-host: " + visible(redact_text("source " + url + " failed: " + code_name(a.code) +
                                                " (" + std::to_string(a.code) + "): " + a.error));
}

// Before a root listing: each configured address fetched on a thread of its
// own (through the plug-in, whose cache then holds them all), so that the
// listing itself is served from the cache. One address, or --jobs 1, needs
// nothing of the kind.
void prefetch(Host &h) {
    h.urls = configured_urls(h.settings);
    h.each.clear();
    h.progress.sources(h.urls);
    if (h.opt.jobs <= 1 || h.urls.size() < 2) return;
    h.shown.assign(h.urls.size(), false);
    h.progress.quiet(true);
    h.each = list_each(h.plugin, h.io, h.settings, h.urls, h.opt.jobs,
                       [&h](size_t i, const Answer &a, size_t finished) {
                           if (a.code != OVRCH_OK && h.progress.on()) {
                               h.progress.note(source_failure(h.urls[i], a));
                               h.shown[i] = true;
                           }
                           h.progress.step(finished, h.urls.size());
                       });
    h.progress.quiet(false);
    h.progress.done();
}

// After a root listing or validate: every configured address that gives no
// folder, with the plug-in's code and message, then how many of all. The
// plug-in answers from its cache for the addresses that worked.
size_t report_sources(Host &h) {
    if (h.urls.empty()) return 0;
    if (h.each.size() != h.urls.size()) {
        h.progress.quiet(true);
        h.each = list_each(h.plugin, h.io, h.settings, h.urls, 1, nullptr);
        h.progress.quiet(false);
        h.shown.assign(h.urls.size(), false);
    }
    size_t failed = 0;
    for (size_t i = 0; i < h.urls.size(); i++) {
        if (h.each[i].code == OVRCH_OK) continue;
        failed++;
        if (!h.shown[i]) fprintf(stderr, "%s\n", source_failure(h.urls[i], h.each[i]).c_str());
    }
    if (failed)
        warn(std::to_string(failed) + " of " + std::to_string(h.urls.size()) + " sources failed");
    return failed;
}

// The exit code of a command that loaded every source: the operation's
// failure wins; else 0, or 1 under --strict when a source failed.
int sources_exit(const Host &h, size_t failed) {
    return failed && h.opt.strict ? 1 : 0;
}

void print_validated(const rapidjson::Document &d) {
    Table t({"SETTING", "~VALUE"});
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
    printf("The settings are usable.\n%s", t.render(output_width()).c_str());
}

void print_roots(const rapidjson::Document &d) {
    Table t({">#", "~NAME", "~FOLDER ID"});
    size_t n = 0;
    for (auto &e : d.GetArray())
        t.add({std::to_string(++n), str(e, "name"), str(e, "id")});
    printf("%s\n%s", plural(n, "folder", "folders").c_str(), t.render(output_width()).c_str());
}

void print_episodes(const rapidjson::Document &d, const std::string &folder) {
    Table t({">#", "DATE (UTC)", ">LENGTH", ">SIZE", "~TITLE", "~ID"});
    size_t n = 0;
    for (auto &e : d.GetArray())
        t.add({std::to_string(++n), fmt_date(num(e, "mtime_ms")),
               fmt_duration(num(e, "duration_s")), fmt_size(num(e, "size")), str(e, "name"),
               str(e, "id")});
    printf("%s in %s\n%s", plural(n, "episode", "episodes").c_str(),
           visible(redact_url(folder)).c_str(), t.render(output_width()).c_str());
}

int cmd_validate(Host &h, bool print) {
    h.need_settings("validate");
    prefetch(h);
    Answer a = op_validate(h.plugin, h.io, h.settings.c_str());
    h.progress.done();
    size_t failed = print ? report_sources(h) : 0;
    if (a.code != OVRCH_OK) return report_failure(h, "validate", a);
    if (!print) return 0;
    if (h.opt.json)
        printf("%s\n", a.json.c_str());
    else
        print_validated(parse_json(a.json));
    return sources_exit(h, failed);
}

// A row number of a listing table (1, 2, ...): folder ids and episode ids are
// cut in narrow tables, so the "#" column is what a person can type.
bool is_row_number(const std::string &s) {
    return !s.empty() && s.size() < 7 && s.find_first_not_of("0123456789") == std::string::npos &&
           s != "0" && s[0] != '0';
}

// The n-th entry (counted from 1) of a listing, or throws with the reason.
rapidjson::Document listing_row(Host &h, const std::string &folder, const std::string &row) {
    Answer a = op_list(h.plugin, h.io, h.settings.c_str(), folder.c_str());
    if (a.code != OVRCH_OK) throw std::runtime_error("list failed: " + visible(a.json));
    rapidjson::Document d = parse_json(a.json);
    size_t n = std::stoul(row);
    if (!d.IsArray() || n > d.Size())
        throw std::runtime_error(
            "there is no row " + row + " in " +
            (folder.empty() ? std::string("the root listing") : "folder " + visible(folder)));
    rapidjson::Document e;
    e.CopyFrom(d[static_cast<rapidjson::SizeType>(n - 1)], e.GetAllocator());
    return e;
}

// FOLDER as given, or the folder id of that row of the root listing.
std::string folder_arg(Host &h, const std::string &arg) {
    if (!is_row_number(arg)) return arg;
    h.need_settings("a row number");
    return str(listing_row(h, "", arg), "id");
}

int cmd_list(Host &h, bool print) {
    h.need_settings("list");
    if (h.opt.args.size() > 2) throw UsageError("list takes at most one FOLDER");
    std::string folder = h.opt.args.size() == 2 ? folder_arg(h, h.opt.args[1]) : "";
    if (folder.empty()) prefetch(h);
    Answer a = op_list(h.plugin, h.io, h.settings.c_str(), folder.c_str());
    h.progress.done();
    size_t failed = print && folder.empty() ? report_sources(h) : 0;
    if (a.code != OVRCH_OK) return report_failure(h, "list", a);
    if (!print) return 0;
    if (h.opt.json) {
        printf("%s\n", a.json.c_str());
        return sources_exit(h, failed);
    }
    rapidjson::Document d = parse_json(a.json);
    if (!d.IsArray()) throw std::runtime_error("the listing is not an array: " + a.json);
    if (folder.empty())
        print_roots(d);
    else
        print_episodes(d, folder);
    return sources_exit(h, failed);
}

// The root listing as an OPML subscription list on stdout.
int cmd_opml(Host &h, bool print) {
    h.need_settings("opml");
    if (h.opt.args.size() != 1) throw UsageError("opml takes no arguments");
    prefetch(h);
    Answer a = op_list(h.plugin, h.io, h.settings.c_str(), "");
    h.progress.done();
    size_t failed = print ? report_sources(h) : 0;
    if (a.code != OVRCH_OK) return report_failure(h, "list", a);
    if (!print) return 0;
    rapidjson::Document d = parse_json(a.json);
    std::vector<Subscription> subs;
    if (d.IsArray())
        for (auto &e : d.GetArray())
            subs.push_back({str(e, "name"), str(e, "id")});
    fputs(write_opml(subs).c_str(), stdout);
    return sources_exit(h, failed);
}

int cmd_play(Host &h, bool print) {
    const auto &args = h.opt.args;
    std::string entry;
    if (args.size() == 2 && !args[1].empty() && args[1][0] == '{') {
        entry = args[1];
    } else if (args.size() == 3 && is_row_number(args[2])) {
        h.need_settings("a row number");
        rapidjson::Document e = listing_row(h, folder_arg(h, args[1]), args[2]);
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        e.Accept(w);
        entry = sb.GetString();
    } else if (args.size() == 3) {
        std::string folder = folder_arg(h, args[1]);
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        w.StartObject();
        w.Key("id");
        w.String(args[2].c_str(), static_cast<rapidjson::SizeType>(args[2].size()));
        w.Key("path");
        w.String(folder.c_str(), static_cast<rapidjson::SizeType>(folder.size()));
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
    printf("stream   %s\n", visible(str(d, "url")).c_str());
    auto hm = d.IsObject() ? d.FindMember("headers") : d.MemberEnd();
    if (hm == d.MemberEnd() || !hm->value.IsObject() || hm->value.MemberCount() == 0) {
        printf("headers  (none)\n");
    } else {
        for (auto &m : hm->value.GetObject())
            printf("header   %s: %s\n", visible(m.name.GetString()).c_str(),
                   visible(m.value.IsString() ? m.value.GetString() : "").c_str());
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
        warn(std::string("parse failed: ") + (err[0] ? err : "(no message)"));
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
    std::string image = str(d, "image").empty() ? "-" : str(d, "image");
    printf("format  %s\ntitle   %s\nimage   %s\n", visible(str(d, "format")).c_str(),
           visible(str(d, "title")).c_str(), visible(image).c_str());
    Table t({">#", "DATE (UTC)", ">LENGTH", ">SIZE", "~TYPE", "~TITLE", "~ID"});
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
                   str(e, "title"), id});
        }
    }
    printf("%s\n%s", plural(n, "item", "items").c_str(), t.render(output_width()).c_str());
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
        warn(std::string("discover failed: ") + (err[0] ? err : "(no message)"));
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
    Table t({">#", "~TITLE", "~FEED"});
    size_t n = 0;
    if (d.IsArray())
        for (auto &e : d.GetArray())
            t.add({std::to_string(++n), str(e, "title").empty() ? "-" : str(e, "title"),
                   str(e, "url")});
    printf("%s advertised\n%s", plural(n, "feed", "feeds").c_str(),
           t.render(output_width()).c_str());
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
    printf("%s", t.render(output_width()).c_str());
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
    else if (cmd == "opml")
        fn = cmd_opml;
    else
        throw UsageError("unknown command " + cmd);
    for (int i = 1; i <= h.opt.repeat; i++) {
        // Failures are remembered for one run only.
        if (h.curl) h.curl->forget_failures();
        if (i < h.opt.repeat) {
            if (int rc = fn(h, false)) return rc;
        } else {
            return fn(h, true);
        }
    }
    return 0;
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
            h.curl->remember_failures(true);
            h.io = h.curl->io();
            h.plugin.forget_validators = [t = h.curl.get()] { t->forget_validators(); };
        }
        int rc = run(h);
        fflush(stdout);
        return rc;
    } catch (const UsageError &e) {
        h.progress.done();
        warn(std::string(e.what()) + " (see ovpod-host --help)");
        return 2;
    } catch (const std::exception &e) {
        h.progress.done();
        warn(e.what());
        return 1;
    }
}
