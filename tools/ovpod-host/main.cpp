// ovpod-host: loads the podcast plug-in as a media player does and runs its
// operations from the command line, over the network (libcurl) or over an
// offline mirror of feeds, with subscriptions and an HTTP cache that last.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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
#include "download.h"
#include "format.h"
#include "host.h"
#include "offline_io.h"
#include "opml.h"
#include "plugin.h"
#include "serve.h"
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
    "                        podcast application), with the stored titles and categories\n"
    "  subscribe URL...      store subscriptions (also: subscribe --opml FILE)\n"
    "  unsubscribe ROW|URL   remove one (ROW: its number in subscriptions)\n"
    "  subscriptions         the stored subscriptions\n"
    "  download FOLDER EPISODE [DIR]  save an episode's file in DIR (default: here), named\n"
    "                        after the feed and the episode; an interrupted one resumes\n"
    "  refresh               fetch every subscription (--jobs at a time), then tell the new\n"
    "                        episodes of each feed\n"
    "  serve                 a player page for a web browser at http://127.0.0.1:PORT/\n"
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
    "  --state DIR           keep the subscriptions, the folder map and the HTTP cache in DIR\n"
    "                        (default: $XDG_DATA_HOME/ovpod-host and $XDG_CACHE_HOME/ovpod-host,\n"
    "                        used when no --url, --opml or --settings is given)\n"
    "  --timeout SECONDS     total time allowed per request (default 60)\n"
    "  --connect-timeout SECONDS  time allowed to connect (default 10)\n"
    "  --cacert FILE         trust the certificates in FILE instead of the system's\n"
    "  --port N              the port of serve (default 8642; 0: any free port)\n"
    "  --version             print the version of ovpod-host\n"
    "  --help                print this text\n"
    "\n"
    "Without --url, --opml or --settings the stored subscriptions are the sources;\n"
    "with them a command is one-shot and touches no state unless --state is given.\n"
    "A root listing, validate and opml report every source that gave no folder on\n"
    "stderr. Tables are cut to $COLUMNS (else the terminal's width, else 100);\n"
    "--json gives the full texts.\n";

// Accepts v only when strtol consumes the whole of it and the result lies in lo..hi, both
// included. For --jobs, with 1 to 64, "8" gives 8, while "8x", "" and "65" raise a UsageError,
// which main turns into exit code 2.
long to_number(const std::string &opt, const std::string &v, long lo, long hi) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || errno || n < lo || n > hi)
        throw UsageError(opt + " needs a number from " + std::to_string(lo) + " to " +
                         std::to_string(hi));
    return n;
}

// Walks the arguments once, left to right. Options and command words may be mixed; what is not an
// option collects in o.args, with the command at index 0. --help and --version print and exit as
// soon as they are reached, so a wrong option before them is reported first.
Options parse_args(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. It is taken whatever it looks like: "--id --json" makes "--json" the identifier.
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
            // Noted apart from the text, so that an empty --id still counts as given in the check
            // against --settings.
            o.id_set = true;
        } else if (a == "--settings") {
            o.settings_file = value();
        } else if (a == "--offline") {
            o.offline = value();
        } else if (a == "--lib") {
            o.lib = value();
        } else if (a == "--state") {
            o.state_dir = value();
        } else if (a == "--cacert") {
            o.cacert = value();
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--max-age") {
            o.max_age = static_cast<int>(to_number(a, value(), 0, 2592000));
        } else if (a == "--repeat") {
            o.repeat = static_cast<int>(to_number(a, value(), 1, 1000));
        } else if (a == "--port") {
            o.port = static_cast<int>(to_number(a, value(), 0, 65535));
        } else if (a == "--timeout") {
            o.timeout_s = to_number(a, value(), 1, 86400);
        } else if (a == "--connect-timeout") {
            o.connect_timeout_s = to_number(a, value(), 1, 3600);
        } else if (a == "--") {
            // What follows -- is an argument even when it starts with a dash, as an episode id
            // may.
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

// Gives a value of several lines one table row per line, with the setting's name on the first
// only. A value that is neither a string nor null gets a blank cell. The document must be an
// object.
void print_validated(const rapidjson::Document &d) {
    Table t({"SETTING", "~VALUE"});
    for (auto &m : d.GetObject()) {
        std::string key = m.name.GetString();
        std::string v = m.value.IsString() ? m.value.GetString() : m.value.IsNull() ? "null" : "";
        std::istringstream lines(v);
        std::string line;
        bool first = true;
        // An empty value yields no line from getline; the test of first still gives the setting
        // one row.
        while (std::getline(lines, line) || first) {
            t.add({first ? key : "", line});
            first = false;
        }
    }
    printf("The settings are usable.\n%s", t.render(output_width()).c_str());
}

// The exit code of a command that loaded every source: the operation's
// failure wins; else 0, or 1 under --strict when a source failed.
int sources_exit(const Host &h, size_t failed) {
    return failed && h.opt.strict ? 1 : 0;
}

void print_roots(const rapidjson::Document &d) {
    Table t({">#", "~NAME", "=FOLDER ID"});
    size_t n = 0;
    for (auto &e : d.GetArray())
        t.add({std::to_string(++n), str(e, "name"), str(e, "id")});
    printf("%s\n%s", plural(n, "folder", "folders").c_str(), t.render(output_width()).c_str());
}

// `fresh`: the ids the last refresh found new, marked in a column of their
// own when there are any.
void print_episodes(const rapidjson::Document &d, const std::string &folder,
                    const std::set<std::string> &fresh, const std::string &why_empty) {
    // Counted before the table is built, because the NEW column is there for all rows or for none.
    size_t marked = 0;
    for (auto &e : d.GetArray())
        marked += fresh.count(str(e, "id"));
    std::vector<std::string> head = {">#", "DATE (UTC)", ">LENGTH", ">SIZE", "~TITLE", "=ID"};
    // Goes in at index 1, right after the row number. The cell of each row is inserted at the same
    // index below, and the two must move together.
    if (marked) head.insert(head.begin() + 1, "NEW");
    Table t(head);
    t.drop_order({"SIZE", "LENGTH", "DATE (UTC)"});
    size_t n = 0;
    for (auto &e : d.GetArray()) {
        // A live stream says so before its title: its date is its start.
        std::string title = str(e, "name");
        auto live = e.FindMember("live");
        if (live != e.MemberEnd() && live->value.IsObject()) {
            std::string status = str(live->value, "status");
            if (!status.empty()) title = "[" + status + "] " + title;
        }
        std::vector<std::string> row = {std::to_string(++n),
                                        fmt_date(num(e, "mtime_ms")),
                                        fmt_duration(num(e, "duration_s")),
                                        fmt_size(num(e, "size")),
                                        title,
                                        str(e, "id")};
        if (marked) row.insert(row.begin() + 1, fresh.count(str(e, "id")) ? "new" : "");
        t.add(row);
    }
    // why_empty already ends in " of " when it has something to say, so three items without media
    // read as "no playable episodes in 3 items of " and then the folder.
    if (!n) {
        printf("no playable episodes in %s%s\n", why_empty.c_str(),
               visible(redact_url(folder)).c_str());
        return;
    }
    std::string line = plural(n, "episode", "episodes") + " in " + visible(redact_url(folder));
    printf("%s\n%s", fit(line, output_width()).c_str(), t.render(output_width()).c_str());
}

int cmd_validate(Host &h, bool print) {
    h.need_settings("validate");
    prefetch(h);
    Answer a = op_validate(h.plugin, h.io, h.settings.c_str());
    h.progress.done();
    // A silent run under --repeat that succeeds reports nothing, so the sources are reported once,
    // with the printed run or the failed one.
    size_t failed = print || a.code != OVRCH_OK ? report_sources(h) : 0;
    if (a.code != OVRCH_OK) return report_failure(h, "validate", a);
    if (!print) return 0;
    if (h.opt.json)
        printf("%s\n", a.json.c_str());
    else
        print_validated(parse_json(a.json));
    return sources_exit(h, failed);
}

// The n-th entry (counted from 1) of a folder's listing, or throws with
// the reason.
rapidjson::Document listing_row(Host &h, const std::string &folder, const std::string &row) {
    // Lists the folder again and picks the row by position, so the number refers to the listing as
    // the plug-in gives it now, not to the one the person saw.
    std::string settings = folder_settings(h, folder);
    Answer a = op_list(h.plugin, h.io, settings.c_str(), folder.c_str());
    if (a.code != OVRCH_OK)
        throw std::runtime_error("list failed: " + code_name(a.code) + " (" +
                                 std::to_string(a.code) + "): " + a.error);
    rapidjson::Document d = parse_json(a.json);
    // Callers pass text that is_row_number accepted; stoul would throw on a word. Rows count from
    // 1, so row 3 is element 2.
    size_t n = std::stoul(row);
    if (!d.IsArray() || n > d.Size())
        throw std::runtime_error("there is no row " + row + " in folder " + folder);
    rapidjson::Document e;
    // Copied into e's own allocator, because the memory of d is freed when this returns.
    e.CopyFrom(d[static_cast<rapidjson::SizeType>(n - 1)], e.GetAllocator());
    return e;
}

// An id copied from a table where it was cut cannot be found; say so
// before asking anyone.
void refuse_cut(const std::string &id, const char *what) {
    // The ellipsis is three bytes in UTF-8, hence the comparison of a suffix rather than of one
    // character. The size test comes first, since id.size() - dots.size() would wrap for a shorter
    // id.
    const std::string dots = "\u2026";
    if (id.size() >= dots.size() && id.compare(id.size() - dots.size(), dots.size(), dots) == 0)
        throw std::runtime_error(std::string("the ") + what + " " + id +
                                 " was cut to fit a table (it ends in \u2026): give its row "
                                 "number (#) from the listing instead");
}

// FOLDER as given, or the folder id of that row of the root listing: folder
// and episode ids are cut in narrow tables, so "#" is what a person types.
std::string folder_arg(Host &h, const std::string &arg) {
    refuse_cut(arg, "folder id");
    if (!is_row_number(arg)) return arg;
    h.need_settings("a row number");
    return folder_of_row(h, arg);
}

// Why a folder lists no episode: "N items of ", the items of its feed, none
// with something to play (asked of the transport, which has it at hand);
// "" when the feed cannot be read again.
std::string why_empty(Host &h, const std::string &folder) {
    // Reads the folder id as the feed's address, has the plug-in parse the body and counts the
    // items. A failed request, a status outside 200 to 299 or a failed parse leaves why empty,
    // which makes the caller's message shorter instead of raising an error.
    char *body = nullptr, *err = nullptr;
    long code = 0;
    std::string why;
    if (h.io->http_get(h.io->ctx, folder.c_str(), &body, &code, &err) == 0 && body && code >= 200 &&
        code < 300) {
        char *out = nullptr;
        char msg[256] = {0};
        // The length is taken with strlen, so the body ends at its first zero byte. On success out
        // holds a text that has to be released with free.
        if (h.plugin.parse_feed(body, static_cast<int64_t>(strlen(body)), &out, msg, sizeof msg) ==
            0) {
            rapidjson::Document d;
            d.Parse(out);
            auto items = d.IsObject() ? d.FindMember("items") : d.MemberEnd();
            size_t n = items != d.MemberEnd() && items->value.IsArray() ? items->value.Size() : 0;
            why = plural(n, "item", "items") + " of ";
            free(out);
        }
    }
    // Buffers of the transport go back through its own free_buf when it has one, because they may
    // not come from malloc; free is the fallback. They are released after the test above,
    // whichever way it went, since a 404 can bring a body too.
    auto release = [&](char *p) {
        if (!p) return;
        if (h.io->free_buf)
            h.io->free_buf(h.io->ctx, p);
        else
            free(p);
    };
    release(body);
    release(err);
    return why;
}

// args[0] is the command itself, so size 2 means one FOLDER. Without a folder the sources are
// prefetched and the root is listed. With one, failed stays 0, so --strict changes nothing.
int cmd_list(Host &h, bool print) {
    h.need_settings("list");
    if (h.opt.args.size() > 2) throw UsageError("list takes at most one FOLDER");
    std::string folder = h.opt.args.size() == 2 ? folder_arg(h, h.opt.args[1]) : "";
    Answer a;
    size_t failed = 0;
    if (folder.empty()) {
        prefetch(h);
        a = root_listing(h);
        h.progress.done();
        if (print || a.code != OVRCH_OK) failed = report_sources(h);
    } else {
        std::string settings = folder_settings(h, folder);
        a = op_list(h.plugin, h.io, settings.c_str(), folder.c_str());
        h.progress.done();
    }
    if (a.code != OVRCH_OK) return listing_failure(h, "list", a, failed);
    if (!print) return 0;
    if (h.opt.json) {
        printf("%s\n", a.json.c_str());
        return sources_exit(h, failed);
    }
    rapidjson::Document d = parse_json(a.json);
    if (!d.IsArray()) throw std::runtime_error("the listing is not an array: " + a.json);
    // A run without state marks no episode as new. why_empty requests the feed again and is
    // therefore called only for an empty listing.
    if (folder.empty())
        print_roots(d);
    else
        print_episodes(d, folder, h.state ? h.state->new_episodes(folder) : std::set<std::string>(),
                       d.Empty() ? why_empty(h, folder) : "");
    return sources_exit(h, failed);
}

// The root listing as an OPML subscription list on stdout; a stored
// subscription keeps the person's title and category.
int cmd_opml(Host &h, bool print) {
    h.need_settings("opml");
    if (h.opt.args.size() != 1) throw UsageError("opml takes no arguments");
    prefetch(h);
    Answer a = root_listing(h);
    h.progress.done();
    size_t failed = print || a.code != OVRCH_OK ? report_sources(h) : 0;
    if (a.code != OVRCH_OK) return listing_failure(h, "list", a, failed);
    if (!print) return 0;
    std::map<std::string, StoredSub> stored;
    std::map<std::string, size_t> folders_of;
    // The person's titles and categories apply only when the stored subscriptions are the sources;
    // with explicit sources stored stays empty and the listing's own names are written.
    if (h.state && !h.opt.explicit_sources())
        for (StoredSub &s : h.state->subscriptions())
            stored.emplace(s.url, s);
    // One source can give several folders, as a web page that advertises several feeds may. With
    // two folders from one page the count is 2, and both keep their own names while sharing the
    // category.
    for (auto &[folder, src] : h.folder_source)
        folders_of[src]++;
    rapidjson::Document d = parse_json(a.json);
    std::vector<Subscription> subs;
    if (d.IsArray())
        for (auto &e : d.GetArray()) {
            Subscription s{str(e, "name"), str(e, "id"), ""};
            // Goes from the folder id to the source that produced it, then from that address to
            // the stored subscription. A folder missing from either map keeps the listing's name
            // and an empty category.
            auto src = h.folder_source.find(s.url);
            auto it = src != h.folder_source.end() ? stored.find(src->second) : stored.end();
            if (it != stored.end()) {
                s.category = it->second.category;
                // The person's title names the subscription, so only a feed
                // that is the whole of it.
                if (!it->second.title.empty() && folders_of[it->first] == 1)
                    s.title = it->second.title;
            }
            subs.push_back(std::move(s));
        }
    fputs(write_opml(subs).c_str(), stdout);
    return sources_exit(h, failed);
}

// The episode entry that play and download take: JSON as given, or looked
// up by FOLDER and ID (either may be a row number).
std::string episode_entry(Host &h, const std::vector<std::string> &args, const char *cmd) {
    // args counts the command too. A leading brace marks JSON, which is returned as it is, without
    // a check here.
    if (args.size() == 2 && !args[1].empty() && args[1][0] == '{') return args[1];
    if (args.size() == 3 && is_row_number(args[2])) {
        h.need_settings("a row number");
        // A row number is resolved by listing the folder, and the whole entry found there is
        // written back as JSON.
        rapidjson::Document e = listing_row(h, folder_arg(h, args[1]), args[2]);
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        e.Accept(w);
        return sb.GetString();
    }
    if (args.size() == 3) {
        refuse_cut(args[2], "episode id");
        std::string folder = folder_arg(h, args[1]);
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        // With an id no episode listing is made here: the entry holds just id and path, and the
        // plug-in has to find the rest. The Writer escapes the strings, so an id with quotes or
        // backslashes still gives valid JSON.
        w.StartObject();
        w.Key("id");
        w.String(args[2].c_str(), static_cast<rapidjson::SizeType>(args[2].size()));
        w.Key("path");
        w.String(folder.c_str(), static_cast<rapidjson::SizeType>(folder.size()));
        w.EndObject();
        return sb.GetString();
    }
    throw UsageError(std::string(cmd) +
                     " takes an episode entry (JSON) or a FOLDER and an episode ID");
}

// The settings for an entry's operation: only the source of its folder.
std::string entry_settings(Host &h, const std::string &entry) {
    if (h.settings.empty()) return "";
    rapidjson::Document e;
    e.Parse(entry.c_str(), entry.size());
    // An entry that does not parse, or has no path, keeps the full settings, so the operation
    // itself gets to judge it instead of being refused here.
    std::string folder = e.HasParseError() ? "" : str(e, "path");
    return folder.empty() ? h.settings : folder_settings(h, folder);
}

int cmd_play(Host &h, bool print) {
    std::string entry = episode_entry(h, h.opt.args, "play");
    std::string settings = entry_settings(h, entry);
    // Empty settings become a null pointer, so an entry can be played with no source configured.
    Answer a =
        op_stream_url(h.plugin, h.io, settings.empty() ? nullptr : settings.c_str(), entry.c_str());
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

// "[#####     ]  45%  1.2 MB of 2.7 MB  3.4 MB/s  0:02 left", the bar as
// wide as the terminal leaves room for.
std::string bar(uint64_t got, uint64_t total, double rate) {
    std::string tail = fmt_bytes(got);
    if (total) tail += " of " + fmt_bytes(total);
    if (rate > 0) tail += "  " + fmt_bytes(static_cast<uint64_t>(rate)) + "/s";
    // The subtraction is unsigned and would wrap to a huge time if got passed total, so the time
    // is then left out. 6,000,000 bytes left at 2,000,000 a second gives 3 seconds.
    if (total && rate > 0 && got <= total)
        tail += "  " + fmt_duration(static_cast<int64_t>((total - got) / rate)) + " left";
    // A total of 0 means the size is unknown: there is no percentage, bar or remaining time, just
    // the amount and the rate. This return also keeps zero out of the divisions below.
    if (!total) return tail;
    int pct = static_cast<int>(got * 100 / total);
    size_t w = progress_width();
    // The brackets and a space take 3 columns and the percentage 6, so 12 leaves 3 spare. With 80
    // columns and a tail of 40 the room is 28; it is capped at 30, and below 5 no bar is drawn.
    // Comparing before subtracting keeps the unsigned difference from wrapping.
    size_t room = w > tail.size() + 12 ? std::min<size_t>(w - tail.size() - 12, 30) : 0;
    std::string b;
    if (room >= 5) {
        // Limiting got to total keeps fill at or below room, or room - fill would wrap. With room
        // 28 and 450 of 1000 bytes, fill is 12600 / 1000 = 12, which leaves 16 blanks.
        size_t fill = room * std::min<uint64_t>(got, total) / total;
        b = "[" + std::string(fill, '#') + std::string(room - fill, ' ') + "] ";
    }
    char p[8];
    snprintf(p, sizeof p, "%3d%%  ", pct);
    return b + p + tail;
}

// The folder's title from a listing of the root asked before, else its host.
std::string folder_title(Host &h, const std::string &folder) {
    // Tries three places in order: the answers held in h.each, which run clears before each run,
    // then the name kept in the state, and last the host part of the address. Answers that do not
    // parse or are not arrays are passed over, since another place can still give a name.
    for (const Answer &a : h.each) {
        rapidjson::Document d;
        d.Parse(a.json.c_str(), a.json.size());
        if (!d.HasParseError() && d.IsArray())
            for (auto &e : d.GetArray())
                if (str(e, "id") == folder) return str(e, "name");
    }
    if (h.state) {
        std::string name = h.state->folder_name(folder);
        if (!name.empty()) return name;
    }
    size_t at = folder.find("://");
    std::string host = at == std::string::npos ? folder : folder.substr(at + 3);
    return host.substr(0, host.find_first_of("/?#"));
}

// The episode's file fetched into DIR (default: the current directory) under
// a name made from the feed's and the episode's titles.
int cmd_download(Host &h, bool print) {
    // Checks the arguments and the directory first, then lists the folder, picks the episode, asks
    // the plug-in for its address and transfers the file. The listing is needed even for a plain
    // id, because the file name is made from the entry's title.
    const auto &args = h.opt.args;
    if (args.size() != 3 && args.size() != 4)
        throw UsageError("download takes a FOLDER, an EPISODE (id or row number) and a DIR");
    h.need_settings("download");
    // main creates h.curl only without --offline, so a null pointer here means the mirror is in
    // use.
    if (!h.curl) throw UsageError("download needs the network: it cannot be used with --offline");
    const std::string dir = args.size() == 4 ? args[3] : ".";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("no directory " + dir);
    refuse_cut(args[2], "episode id");
    std::string folder = folder_arg(h, args[1]);
    std::string settings = folder_settings(h, folder);
    Answer l = op_list(h.plugin, h.io, settings.c_str(), folder.c_str());
    if (l.code != OVRCH_OK) return report_failure(h, "list", l);
    rapidjson::Document d = parse_json(l.json);
    // Points into d, which has to live until the title is read for the file name below.
    const rapidjson::Value *entry = nullptr;
    if (d.IsArray()) {
        size_t n = 0;
        for (auto &e : d.GetArray()) {
            n++;
            // What is_row_number accepts is read as a row, not as an id. Rows compare as text, so
            // the third entry answers to "3". The loop runs to the end, so of entries with the
            // same id the last is taken.
            if (is_row_number(args[2]) ? std::to_string(n) == args[2] : str(e, "id") == args[2])
                entry = &e;
        }
    }
    if (!entry)
        throw std::runtime_error("there is no episode " + args[2] + " in folder " + folder +
                                 " (the row numbers of list work too)");
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    entry->Accept(w);
    Answer a = op_stream_url(h.plugin, h.io, settings.c_str(), sb.GetString());
    h.progress.done();
    if (a.code != OVRCH_OK) return report_failure(h, "play", a);
    // Silent runs of --repeat stop before the transfer, so the file is fetched by the last run
    // alone.
    if (!print) return 0;
    rapidjson::Document s = parse_json(a.json);
    std::string url = str(s, "url");
    if (!usable_address(url))
        throw std::runtime_error("not an http(s) address to download: " + url);
    std::map<std::string, std::string> headers;
    auto hm = s.IsObject() ? s.FindMember("headers") : s.MemberEnd();
    if (hm != s.MemberEnd() && hm->value.IsObject())
        for (auto &m : hm->value.GetObject())
            if (m.value.IsString()) headers[m.name.GetString()] = m.value.GetString();
    std::string name =
        safe_file_name(folder_title(h, folder), str(*entry, "name"), url_extension(url));
    // This transfer does not go through h.io, so it is handed the curl options that main saved and
    // the headers from the plug-in's answer.
    DownloadResult r = download_file(url, headers, dir, name, h.curl_options,
                                     [&h](uint64_t got, uint64_t total, double rate) {
                                         h.progress.step(bar(got, total, rate));
                                     });
    h.progress.done();
    // The hint about resuming is given only when some bytes were kept; otherwise the message ends
    // with the error.
    if (!r.complete) {
        warn("download of " + url + " stopped: " + r.error +
             (r.bytes ? "; " + fmt_bytes(r.bytes) + " kept in " + r.path +
                            ", the same command resumes it"
                      : std::string()));
        return 1;
    }
    printf("%s %s (%s)\n", r.resumed ? "resumed and saved" : "saved", visible(r.path).c_str(),
           fmt_bytes(r.bytes).c_str());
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
    // Copied and freed at once, so that the returns below, and a throw from parse_json, have no
    // buffer to release.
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
    Table t({">#", "DATE (UTC)", ">LENGTH", ">SIZE", "~TYPE", "~TITLE", "=ID"});
    t.drop_order({"SIZE", "LENGTH", "TYPE", "DATE (UTC)"});
    size_t n = 0, derived = 0;
    auto items = d.IsObject() ? d.FindMember("items") : d.MemberEnd();
    if (items != d.MemberEnd() && items->value.IsArray()) {
        for (auto &e : items->value.GetArray()) {
            std::string id = str(e, "id");
            // The star goes on the shown id only; --json has returned already and leaves the ids
            // unmarked. derived decides whether the footnote is printed.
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
    // The page's address goes along with the HTML, because the file alone does not tell where it
    // was fetched from.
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
    prefetch(h);
    Answer roots = root_listing(h);
    if (roots.code != OVRCH_OK) {
        h.progress.done();
        // report_sources is an argument, so it writes its lines before listing_failure is entered;
        // the progress line has to be closed ahead of both.
        return listing_failure(h, "list", roots, report_sources(h));
    }
    rapidjson::Document d = parse_json(roots.json);
    int rc = 0;
    if (d.IsArray()) {
        for (auto &e : d.GetArray()) {
            std::string folder = str(e, "id");
            std::string settings = folder_settings(h, folder);
            Answer a = op_list(h.plugin, h.io, settings.c_str(), folder.c_str());
            if (a.code != OVRCH_OK) {
                h.progress.done();
                // A folder that fails does not stop the tour: it is reported, the exit code
                // becomes 1 and the remaining folders are still listed.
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
                // A value that is not an unsigned integer shows as "?" instead of ending the
                // table.
                t.add({first ? g.name.GetString() : "", c.name.GetString(),
                       c.value.IsUint64() ? std::to_string(c.value.GetUint64()) : "?"});
                first = false;
            }
        }
    printf("%s", t.render(output_width()).c_str());
    return rc;
}

int run(Host &h) {
    // args[0] exists because parse_args refuses an empty list. serve is split off before the loop
    // and takes no part in --repeat.
    const std::string &cmd = h.opt.args[0];
    if (cmd == "serve") {
        if (h.opt.args.size() != 1) throw UsageError("serve takes no arguments");
        h.progress.quiet(true); // the page shows what happens
        ServeConfig sc;
        sc.plugin = &h.plugin;
        sc.io = h.io;
        sc.settings = h.settings;
        sc.port = h.opt.port;
        sc.before_root = [&h] {
            if (h.curl) h.curl->forget_failures();
        };
        // With the saved subscriptions, the page can add to them and refresh
        // them; the calls come from the server's threads, one at a time here.
        static std::mutex mu;
        // The four callbacks below share h and its state, so each takes mu. It is not recursive:
        // refresh calls load_sources itself, since going through current_settings would lock mu
        // twice. Without stored subscriptions the four stay unset.
        if (h.state && !h.opt.explicit_sources()) {
            sc.current_settings = [&h] {
                std::lock_guard<std::mutex> lock(mu);
                load_sources(h);
                return h.settings;
            };
            sc.subscribe = [&h](const std::string &url) -> ServeReply {
                if (!usable_address(url)) return {400, "{\"error\":\"not an http(s) address\"}"};
                std::lock_guard<std::mutex> lock(mu);
                size_t added = h.state->subscribe({{url, "", "", 0}});
                return {200, "{\"added\":" + std::to_string(added) + "}"};
            };
            sc.new_ids = [&h](const std::string &folder) {
                std::lock_guard<std::mutex> lock(mu);
                return h.state->new_episodes(folder);
            };
            sc.refresh = [&h]() -> ServeReply {
                std::lock_guard<std::mutex> lock(mu);
                // Read again to take in subscriptions added through the page since the last load;
                // the test for empty settings below relies on it. What the last run left is then
                // cleared, as the repeat loop does before each run.
                load_sources(h);
                h.urls.clear();
                h.each.clear();
                if (h.stored) h.stored->new_round();
                if (h.settings.empty()) return {400, "{\"error\":\"no subscriptions\"}"};
                // The exit code of a silent refresh picks the status: 0 gives 200, anything else
                // 502.
                return {cmd_refresh(h, false) == 0 ? 200 : 502, "{}"};
            };
        }
        return serve(sc);
    }
    // main lets through just the names in its own lists, and each of them but serve has a branch
    // here. A new command must be added in both places, or fn would be null when called.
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
    else if (cmd == "subscribe")
        fn = cmd_subscribe;
    else if (cmd == "unsubscribe")
        fn = cmd_unsubscribe;
    else if (cmd == "subscriptions")
        fn = cmd_subscriptions;
    else if (cmd == "refresh")
        fn = cmd_refresh;
    else if (cmd == "download")
        fn = cmd_download;
    // With --repeat 3 the first two runs pass false and the third passes true. A silent run that
    // fails ends the loop with its code.
    for (int i = 1; i <= h.opt.repeat; i++) {
        // Failures are remembered for one run only, and each run asks
        // every source again.
        if (h.curl) h.curl->forget_failures();
        // Without this, copies stored in the run before would be served as already asked, even
        // with --max-age 0.
        if (h.stored) h.stored->new_round();
        h.urls.clear();
        h.each.clear();
        if (i < h.opt.repeat) {
            if (int rc = fn(h, false)) return rc;
        } else {
            return fn(h, true);
        }
    }
    return 0;
}

// The plug-in at --lib, else the first of the places it is looked for;
// when it is in none of them the dynamic loader's search is the last try,
// and its failure names every place and --lib.
Plugin load(const std::string &lib) {
    if (!lib.empty()) return load_plugin(lib);
    std::string found = find_plugin();
    // An answer with a slash is a path, and an error from loading it passes through unchanged. A
    // bare name goes to the dynamic loader, and just that case gets the long message below.
    if (found.find('/') != std::string::npos) return load_plugin(found);
    try {
        return load_plugin(found);
    } catch (const std::bad_alloc &) {
        // Kept apart so that a lack of memory is not reported as a missing plug-in.
        throw;
    } catch (const std::exception &) {
        std::string places;
        std::set<std::string> seen;
        // The set drops repeats while the text keeps the order of the list. Each place ends in ",
        // ", which runs on into "nor on" below.
        for (const std::string &p : default_plugin_paths())
            if (seen.insert(p).second) places += p + ", ";
        throw std::runtime_error("the plug-in is in none of " + places +
                                 "nor on the system's library path: give its file with --lib PATH");
    }
}

// The library's max age at load, which --max-age changes for both caches.
constexpr int kLibraryMaxAge = 21600;

bool one_of(const std::string &s, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (s == n) return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    // Built outside the try, so that the handlers can still close its progress line and the
    // callbacks below can refer to it for the whole run.
    Host h;
    set_progress(&h.progress);
    try {
        h.opt = parse_args(argc, argv);
        const std::string &cmd = h.opt.args[0];
        // keeps marks the commands that open the state even beside --url; sourced marks those that
        // load sources. refresh is both, parse and discover are neither.
        const bool keeps = one_of(cmd, {"subscribe", "unsubscribe", "subscriptions", "refresh"});
        const bool sourced = one_of(
            cmd, {"validate", "list", "play", "stats", "opml", "refresh", "download", "serve"});
        // Tested before the state is opened or the plug-in loaded, so a mistyped command touches
        // neither.
        if (!keeps && !sourced && !one_of(cmd, {"parse", "discover"}))
            throw UsageError("unknown command " + cmd);
        if (cmd == "refresh" && h.opt.explicit_sources() && h.opt.state_dir.empty())
            throw UsageError("refresh keeps what it found: use it on the stored subscriptions, or "
                             "give --state DIR");
        // Sources given on the command line make a one-shot run.
        if (!h.opt.state_dir.empty() || keeps || (sourced && !h.opt.explicit_sources())) {
            const std::string &d = h.opt.state_dir;
            // A directory given with --state serves for both data and cache; otherwise each has
            // its own default.
            h.state = std::make_unique<State>(d.empty() ? default_data_dir() : d,
                                              d.empty() ? default_cache_dir() : d);
        }
        h.plugin = load(h.opt.lib);
        // Comes after the state is opened, because the stored subscriptions can be the sources.
        if (sourced) load_sources(h);
        // A negative max_age means the option was not given, as parse_args accepts nothing below
        // 0; 0 is a real setting and has to reach the plug-in.
        if (h.opt.max_age >= 0) h.plugin.cache_set_max_age(h.opt.max_age);
        auto on_request = [&h](const char *url) { h.progress.request(url); };
        if (!h.opt.offline.empty()) {
            // h.curl and h.stored stay null on this branch, and the code that uses them tests for
            // that. The database cache is not put over the mirror, even with --state.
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
            h.curl_options = co;
            h.curl = std::make_unique<CurlTransport>(co);
            h.curl->remember_failures(true);
            h.io = h.curl->io();
            // Captures the bare pointer, which stays good as long as h.curl is neither reset nor
            // replaced.
            h.plugin.forget_validators = [t = h.curl.get()] { t->forget_validators(); };
            if (h.state) {
                // Puts the database in front of curl: the plug-in now calls the stored transport,
                // which holds references to *h.curl and *h.state, so both must exist first and
                // outlast its use.
                h.stored = std::make_unique<StoredTransport>(
                    *h.curl, *h.state, h.opt.max_age >= 0 ? h.opt.max_age : kLibraryMaxAge);
                h.io = h.stored->io();
            }
        }
        int rc = run(h);
        fflush(stdout);
        return rc;
    } catch (const UsageError &e) {
        // Handlers are tried in order, so the one for UsageError has to stay ahead of the general
        // one: wrong usage exits with 2, another failure with 1.
        h.progress.done();
        warn(std::string(e.what()) + " (see ovpod-host --help)");
        return 2;
    } catch (const std::exception &e) {
        h.progress.done();
        warn(e.what());
        return 1;
    }
}
