/*
 * Turns the given or stored addresses into settings for the plug-in, asks it for listings and
 * keeps track of which source gave which folder. load_sources() comes first: it fills the address
 * list and the settings groups that the listing functions read from Host. prefetch() then lists
 * each address on its own and fills the folder map, which root_listing() uses to label the rows it
 * stores and folder_settings() uses to narrow a request to one source. Messages go to stderr
 * through one shared progress line, which has to be cleared before other text is printed.
 */
#include "host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "address.h"
#include "format.h"
#include "opml.h"
#include "sources.h"

namespace ovhost {

namespace {

// Not owned, and null until set_progress() is called, so warn() also works with no progress line.
Progress *g_progress = nullptr;

// Also the group size in load_sources(): 130 addresses become groups of 64, 64 and 2.
constexpr size_t kPerSettings = 64; // what the plug-in reads of one settings text

// One address per line, used as the key of the stored root listing. Order counts: the same
// addresses in another order give another key, so the stored rows are not found.
std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &u : lines)
        s += (s.empty() ? "" : "\n") + u;
    return s;
}

} // namespace

// Keeps the bare pointer, so the object must outlive later calls of warn(), or null must be set
// first.
void set_progress(Progress *p) {
    g_progress = p;
}

// done() takes the progress lock, which is not recursive, so this must not be called while that
// lock is held.
void warn(const std::string &text) {
    if (g_progress) g_progress->done();
    fprintf(stderr, "ovpod-host: %s\n", visible(redact_text(text)).c_str());
}

// Returns quietly when there are settings. The hint to subscribe is given only when no source was
// named on the command line and the state is open, since only then would stored subscriptions be
// used.
void Host::need_settings(const std::string &cmd) const {
    if (!settings.empty()) return;
    if (!opt.explicit_sources() && state)
        throw UsageError(cmd + " needs settings: subscribe URL... first, or give --url, --opml "
                               "FILE or --settings FILE");
    throw UsageError(cmd + " needs settings: give --url, --opml FILE or --settings FILE");
}

// on_ is not written after this, which is why on() can read it without the lock.
Progress::Progress() : on_(isatty(STDERR_FILENO) == 1) {}

void Progress::sources(const std::vector<std::string> &urls) {
    std::lock_guard<std::mutex> lock(mu_);
    place_.clear();
    total_ = urls.size();
    // Places count from 1. emplace() keeps the first entry, so an address given twice shows its
    // earlier place.
    for (size_t i = 0; i < urls.size(); i++)
        place_.emplace(urls[i], i + 1);
}

void Progress::request(const char *url) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!on_ || quiet_) return;
    std::string u = url ? url : "";
    // The lookup needs the exact text of a configured address; a request for anything else is
    // shown without "N of M".
    auto it = place_.find(u);
    std::string where = it != place_.end()
                            ? std::to_string(it->second) + " of " + std::to_string(total_) + ": "
                            : "";
    show("fetching " + where + u);
}

void Progress::quiet(bool q) {
    std::lock_guard<std::mutex> lock(mu_);
    quiet_ = q;
}

// Ignores quiet_, so the count of finished sources still moves while single requests are hidden.
void Progress::step(const std::string &text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (on_) show(text);
}

void Progress::note(const std::string &line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!on_) return;
    // Returns to the first column and erases the progress line before writing. The text is printed
    // as given, so the caller must already have redacted it and made it safe for a terminal.
    fprintf(stderr, "\r\033[K%s\n", line.c_str());
    shown_ = false;
}

void Progress::done() {
    std::lock_guard<std::mutex> lock(mu_);
    // Erases only what show() has drawn, and leaves the cursor in the first column for the next
    // message.
    if (on_ && shown_) fputs("\r\033[K", stderr);
    shown_ = false;
}

// Takes no lock: the caller holds mu_. Redaction comes before the cut, so that it sees whole
// addresses and not a shortened one.
void Progress::show(const std::string &text) {
    // One column short of the width, so that the cursor never wraps.
    size_t w = progress_width();
    fprintf(stderr, "\r\033[K%s", fit(visible(redact_text(text)), w > 1 ? w - 1 : 1).c_str());
    // The text has no newline at its end, so it is flushed explicitly.
    fflush(stderr);
    shown_ = true;
}

// Reads to the end of the file in a buffer that grows up to limit + 1 bytes. The descriptor is
// closed by hand on each way out, including a failed allocation.
std::string read_file(const std::string &path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close() may change errno, so the value is saved for the message first.
        int e = errno;
        close(fd);
        throw std::runtime_error("cannot read " + path + ": " + strerror(e));
    }
    // Closes the descriptor and returns the exception; the caller throws it.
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
    // For a regular file of 100 bytes the buffer gets 101: one read fills 100, and the next has
    // room to report the end without growing the buffer. A pipe has no useful size, so it starts
    // at 65536 and doubles.
    size_t first = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 65536;
    for (;;) {
        // A full buffer is either over the limit or grown here, so read() is not asked for zero
        // bytes and a result of 0 means the end of the file. With a limit of 1048576 the last size
        // is 1048577, and filling that is the error.
        if (got == data.size()) {
            if (got > limit) throw too_large("more than " + std::to_string(limit));
            try {
                data.resize(std::min(limit + 1, std::max(first, 2 * data.size())));
            } catch (...) {
                close(fd);
                throw;
            }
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
    // Drops the unused tail, which resize() had filled with zero bytes.
    data.resize(got);
    return data;
}

// Keeps the order and any duplicates; a rejected address costs a warning, not the run.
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

namespace {

// The settings template every group of addresses goes into: the file, or
// an object with an empty "URL" (and the --id).
std::string base_settings(const Options &o, const std::string &file) {
    if (!file.empty()) return file;
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("URL");
    w.String("");
    if (o.id_set) {
        w.Key("ID");
        w.String(o.id.c_str(), static_cast<rapidjson::SizeType>(o.id.size()));
    }
    w.EndObject();
    return sb.GetString();
}

} // namespace

// Collects the usable addresses, then cuts them into settings groups. With no explicit source and
// no open state it returns without touching h; with no stored subscription the settings end up
// empty, which need_settings() reports.
void load_sources(Host &h) {
    const Options &o = h.opt;
    std::vector<std::string> lines;
    std::string file;
    bool as_is = false; // the settings file goes to the plug-in unchanged
    // Counts addresses before the check, so that "nothing given" can be told from "everything
    // rejected" below.
    size_t given = 0;
    if (!o.explicit_sources()) {
        if (!h.state) return;
        std::vector<std::string> urls;
        for (const StoredSub &s : h.state->subscriptions())
            urls.push_back(s.url);
        given = urls.size();
        lines = usable_only("stored subscription", std::move(urls));
    } else {
        lines = usable_only("--url", o.urls);
        given = o.urls.size();
        if (!o.settings_file.empty()) {
            file = read_file(o.settings_file, kSettingsLimit);
            std::vector<std::string> all = url_lines(file);
            given = all.size();
            lines = usable_only(o.settings_file, all);
            // The file's own text is kept only if it alone supplies the addresses, none was
            // rejected and they fit one group. With 65 addresses, or one skipped, the settings are
            // rebuilt from the file as a template.
            as_is =
                o.opml_files.empty() && lines.size() == all.size() && lines.size() <= kPerSettings;
        }
        // Seeded with the addresses so far, so an OPML entry that repeats one of them, or one from
        // an earlier OPML file, is not added again.
        std::set<std::string> have(lines.begin(), lines.end());
        for (const std::string &f : o.opml_files) {
            std::vector<Outline> subs;
            try {
                subs = read_opml_outlines(read_file(f, kBodyCap));
            } catch (const std::bad_alloc &) {
                // Running out of memory is passed on as it is, not reworded as a problem with this
                // file.
                throw;
            } catch (const std::exception &e) {
                throw std::runtime_error(f + ": " + e.what());
            }
            if (subs.empty())
                throw std::runtime_error(f + ": no subscription (outline with an xmlUrl)");
            given += subs.size();
            std::vector<std::string> urls;
            for (Outline &s : subs)
                urls.push_back(std::move(s.url));
            for (std::string &u : usable_only(f, std::move(urls)))
                if (have.insert(u).second) lines.push_back(std::move(u));
        }
    }
    if (given && lines.empty()) throw std::runtime_error("no http(s) address left to use");
    h.addrs = lines;
    h.chunks.clear();
    if (as_is) {
        h.chunks.push_back(file);
    } else if (!lines.empty()) {
        std::string base = base_settings(o, file);
        // Each group starts from the same base, so the groups differ only in their addresses. For
        // 65 lines the parts are 0 to 63 and 64 alone.
        for (size_t i = 0; i < lines.size(); i += kPerSettings) {
            std::vector<std::string> part(lines.begin() + static_cast<std::ptrdiff_t>(i),
                                          lines.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              lines.size(), i + kPerSettings)));
            h.chunks.push_back(settings_with_urls(base, part));
        }
    } else if (!file.empty()) {
        h.chunks.push_back(file); // the plug-in says what is wrong with it
    }
    h.settings = h.chunks.empty() ? "" : h.chunks[0];
}

// The first group serves as the template for any address, even one from a later group, because the
// groups share everything but their addresses.
std::string settings_for(const Host &h, const std::vector<std::string> &urls) {
    try {
        return settings_with_urls(h.settings, urls);
    } catch (const std::runtime_error &) {
        return h.settings; // not an object: the plug-in tells why
    }
}

void prefetch(Host &h) {
    // A finished run leaves one answer per address, so later callers get the stored answers and
    // make no new requests.
    if (!h.urls.empty() && h.each.size() == h.urls.size()) return; // done already
    h.urls = h.addrs;
    h.each.clear();
    h.progress.sources(h.urls);
    if (h.urls.empty()) return;
    // Sized before the listing starts, because the callback writes to it by index.
    h.shown.assign(h.urls.size(), false);
    // Without this, the text of single requests would overwrite the "fetched N of M" count.
    h.progress.quiet(true);
    size_t failures = 0;
    h.each = list_each(h.plugin, h.io, h.settings, h.urls, h.opt.jobs,
                       [&](size_t i, const Answer &a, size_t finished) {
                           if (a.code != OVRCH_OK) {
                               failures++;
                               // A failure is marked as shown only if it was really printed; with
                               // no terminal it stays unmarked and report_sources() prints it
                               // later.
                               if (h.progress.on()) {
                                   h.progress.note(source_failure(h.urls[i], a));
                                   h.shown[i] = true;
                               }
                           }
                           std::string text = "fetched " + std::to_string(finished) + " of " +
                                              std::to_string(h.urls.size());
                           if (h.stored) text += ", " + fmt_bytes(h.stored->bytes());
                           if (failures) text += ", " + plural(failures, "failure", "failures");
                           h.progress.step(text);
                       });
    h.progress.quiet(false);
    h.progress.done();
    for (size_t i = 0; i < h.urls.size(); i++) {
        // Answers that failed or are not a JSON array add no folders; the other sources are still
        // recorded.
        if (h.each[i].code != OVRCH_OK) continue;
        rapidjson::Document d;
        d.Parse(h.each[i].json.c_str(), h.each[i].json.size());
        if (d.HasParseError() || !d.IsArray()) continue;
        std::vector<FolderRow> rows;
        for (auto &e : d.GetArray()) {
            std::string id = str(e, "id");
            // emplace() keeps the first owner: a folder given by two addresses belongs to the one
            // earlier in h.urls.
            h.folder_source.emplace(id, h.urls[i]);
            rows.push_back({id, str(e, "name"), h.urls[i]});
        }
        if (h.state) h.state->remember_folders(h.urls[i], rows);
    }
}

// Carries the program's prefix itself, so it is printed directly; warn() would add the prefix a
// second time.
std::string source_failure(const std::string &url, const Answer &a) {
    return "ovpod-host: " + visible(redact_text("source " + url + " failed: " + code_name(a.code) +
                                                " (" + std::to_string(a.code) + "): " + a.error));
}

size_t report_sources(Host &h) {
    if (h.addrs.empty()) return 0;
    prefetch(h);
    size_t failed = 0;
    for (size_t i = 0; i < h.urls.size(); i++) {
        if (h.each[i].code == OVRCH_OK) continue;
        failed++;
        // Failures already noted above the progress line are counted but not printed again.
        if (!h.shown[i]) {
            h.progress.done();
            fprintf(stderr, "%s\n", source_failure(h.urls[i], h.each[i]).c_str());
            h.shown[i] = true;
        }
    }
    // When every one failed, each has told why: a count adds nothing.
    if (failed && failed < h.urls.size())
        warn(std::to_string(failed) + " of " + std::to_string(h.urls.size()) + " sources failed");
    return failed;
}

// Succeeds if at least one group gives a listing; the failures of other groups are dropped here,
// and report_sources() is what tells of failed addresses. If no group gives one, the last failure
// is returned.
Answer root_listing(Host &h) {
    Answer a;
    if (h.chunks.size() <= 1) {
        a = op_list(h.plugin, h.io, h.settings.c_str(), "");
    } else {
        // One root of every group: each group's listing, a folder once.
        rapidjson::Document all;
        all.SetArray();
        std::set<std::string> seen;
        Answer failure;
        bool any = false;
        for (const std::string &c : h.chunks) {
            Answer part = op_list(h.plugin, h.io, c.c_str(), "");
            if (part.code != OVRCH_OK) {
                failure = part;
                continue;
            }
            rapidjson::Document d;
            d.Parse(part.json.c_str(), part.json.size());
            if (d.HasParseError() || !d.IsArray()) continue;
            any = true;
            for (auto &e : d.GetArray())
                if (seen.insert(str(e, "id")).second)
                    all.PushBack(rapidjson::Value(e, all.GetAllocator()), all.GetAllocator());
        }
        if (!any) return failure;
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        all.Accept(w);
        a.code = OVRCH_OK;
        a.json.assign(sb.GetString(), sb.GetSize());
    }
    if (a.code == OVRCH_OK && h.state) {
        rapidjson::Document d;
        d.Parse(a.json.c_str(), a.json.size());
        if (!d.HasParseError() && d.IsArray()) {
            std::vector<FolderRow> rows;
            for (auto &e : d.GetArray()) {
                std::string id = str(e, "id");
                // Sources are known only if prefetch() ran or the folder was looked up before;
                // otherwise the row is stored with an empty source.
                auto it = h.folder_source.find(id);
                rows.push_back({id, str(e, "name"), it != h.folder_source.end() ? it->second : ""});
            }
            h.state->remember_root(joined(h.addrs), rows);
        }
    }
    return a;
}

// Tries the cheap answers first: a lone source needs no narrowing, then come the map, a folder id
// that is itself an address, and the stored source. Only after those does it list every address.
std::string folder_settings(Host &h, const std::string &folder) {
    if (h.addrs.size() <= 1 && h.chunks.size() <= 1) return h.settings;
    auto only = [&](const std::string &src) { return settings_for(h, {src}); };
    auto it = h.folder_source.find(folder);
    if (it != h.folder_source.end()) return only(it->second);
    if (std::find(h.addrs.begin(), h.addrs.end(), folder) != h.addrs.end()) return only(folder);
    if (h.state) {
        std::string src = h.state->source_of(folder);
        // A stored source counts only while it is among the current addresses, so a folder is not
        // asked of a source this run does not use.
        if (!src.empty() && std::find(h.addrs.begin(), h.addrs.end(), src) != h.addrs.end())
            return only(src);
    }
    prefetch(h);
    // The lookup is repeated because prefetch() may have added the folder to the map.
    it = h.folder_source.find(folder);
    if (it != h.folder_source.end()) return only(it->second);
    return h.settings; // the plug-in says it is not there
}

// Expects text that is_row_number() accepts; rows count from 1, so row 3 is rows[2]. A stored
// listing with enough rows answers without any request.
std::string folder_of_row(Host &h, const std::string &row) {
    size_t n = std::stoul(row);
    std::vector<FolderRow> rows;
    if (h.state && h.state->root(joined(h.addrs), rows) && n >= 1 && n <= rows.size()) {
        const FolderRow &r = rows[n - 1];
        // Passes the stored owner on, so that folder_settings() finds it in the map and need not
        // fetch.
        if (!r.source.empty()) h.folder_source.emplace(r.id, r.source);
        return r.id;
    }
    // Runs before root_listing(), so that the rows stored there carry their sources.
    prefetch(h);
    Answer a = root_listing(h);
    if (a.code != OVRCH_OK)
        throw std::runtime_error("list failed: " + code_name(a.code) + " (" +
                                 std::to_string(a.code) + "): " + a.error);
    rapidjson::Document d = parse_json(a.json);
    if (!d.IsArray() || n > d.Size())
        throw std::runtime_error("there is no row " + row + " in the root listing (" +
                                 plural(d.IsArray() ? d.Size() : 0, "folder", "folders") + ")");
    return str(d[static_cast<rapidjson::SizeType>(n - 1)], "id");
}

// A missing member, a value of another type and a non-object all give "". The explicit length
// keeps any NUL characters inside the text.
std::string str(const rapidjson::Value &obj, const char *key) {
    if (!obj.IsObject()) return "";
    auto m = obj.FindMember(key);
    return m != obj.MemberEnd() && m->value.IsString()
               ? std::string(m->value.GetString(), m->value.GetStringLength())
               : "";
}

// -1 stands for a missing or non-integer value, and fmt_date(), fmt_duration() and fmt_size()
// print it as "-". A number written as 3.0 is not an integer here and gives -1 too.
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

// Throws on bad JSON, unlike the listing loops above, which skip such an answer and go on.
rapidjson::Document parse_json(const std::string &text) {
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError()) throw std::runtime_error("the library's answer is not JSON: " + text);
    return d;
}

std::string plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Accepts 1 to 999999 without a leading zero, so "0", "007" and seven digits are not row numbers.
// The length limit also keeps std::stoul() in folder_of_row() from overflowing.
bool is_row_number(const std::string &s) {
    return !s.empty() && s.size() < 7 && s.find_first_not_of("0123456789") == std::string::npos &&
           s[0] != '0';
}

int listing_failure(const Host &h, const std::string &what, const Answer &a, size_t failed) {
    // The test for zero matters when there are no sources: 0 of 0 failed would otherwise look like
    // "all failed" and the error would go untold.
    if (!failed || failed != h.urls.size()) return report_failure(h, what, a);
    if (h.opt.json) printf("%s\n", a.json.c_str());
    return 1;
}

// The JSON answer goes to stdout and the message to stderr, so a program reading stdout gets only
// the answer.
int report_failure(const Host &h, const std::string &what, const Answer &a) {
    if (h.opt.json) printf("%s\n", a.json.c_str());
    warn(what + " failed: " + code_name(a.code) + " (" + std::to_string(a.code) + "): " + a.error);
    return 1;
}

} // namespace ovhost
