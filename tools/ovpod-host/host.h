// What the commands of ovpod-host share: the options, the loaded plug-in
// with its transport, the sources (the addresses, split into settings of at
// most 64 each as the plug-in reads them), which folder came from which
// source, the state that lasts between runs, and the messages on stderr.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "curl_io.h"
#include "http_cache.h"
#include "offline_io.h"
#include "plugin.h"
#include "state.h"

namespace ovhost {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string lib, offline, settings_file, id, cacert, state_dir;
    std::vector<std::string> urls, opml_files;
    bool json = false;
    bool strict = false;
    int jobs = 8;
    bool id_set = false;
    int max_age = -1;
    int repeat = 1;
    int port = 8642;
    long timeout_s = 60, connect_timeout_s = 10;
    std::vector<std::string> args; // command and its arguments
    // Sources given on the command line: one-shot, no state unless --state.
    bool explicit_sources() const {
        return !urls.empty() || !opml_files.empty() || !settings_file.empty();
    }
};

// Progress of multi-feed loads, on stderr and only on a terminal: one line,
// cut to the terminal's width, cleared at the end. Called from the threads
// that fetch, so every entry takes the lock.
class Progress {
  public:
    Progress();
    bool on() const { return on_; }
    // The configured addresses, so that a request for one of them shows
    // its place among them.
    void sources(const std::vector<std::string> &urls);
    void request(const char *url);
    // While quiet, requests are not shown; step() counts instead.
    void quiet(bool q);
    void step(const std::string &text);
    // A line of its own above the progress line.
    void note(const std::string &line);
    void done();

  private:
    void show(const std::string &text);
    bool on_;
    bool quiet_ = false, shown_ = false;
    std::mutex mu_;
    std::map<std::string, size_t> place_;
    size_t total_ = 0;
};

struct Host {
    Options opt;
    Plugin plugin;
    Progress progress;
    std::unique_ptr<CurlTransport> curl;
    CurlOptions curl_options;
    std::unique_ptr<OfflineTransport> offline;
    std::unique_ptr<State> state;
    std::unique_ptr<StoredTransport> stored;
    const telvane_io *io = nullptr;

    // The sources: every address, and the settings the plug-in gets (the
    // addresses in groups of at most 64; `settings` is the first).
    std::vector<std::string> addrs;
    std::vector<std::string> chunks;
    std::string settings;

    // Per address, its own root listing, once asked (prefetch or the report
    // of failed sources); `shown` marks failures already told.
    std::vector<std::string> urls;
    std::vector<Answer> each;
    std::vector<bool> shown;
    // Folder id -> the address that gave it, from those listings.
    std::map<std::string, std::string> folder_source;

    const char *settings_or_null() const { return settings.empty() ? nullptr : settings.c_str(); }
    void need_settings(const std::string &cmd) const;
};

// "ovpod-host: TEXT" on stderr, every address in it redacted as the
// library's own messages are, made safe for a terminal; the progress line
// is cleared first.
void warn(const std::string &text);
void set_progress(Progress *p);

// The whole file, or an error naming the file, its size and the limit.
std::string read_file(const std::string &path, size_t limit);
constexpr size_t kSettingsLimit = 1 << 20;

// The addresses of `given` that pass the one address check; each other is
// named in a warning from `where`.
std::vector<std::string> usable_only(const std::string &where, std::vector<std::string> given);

// Fills h.addrs, h.chunks and h.settings from the options (or the stored
// subscriptions when the options give none and the state is open).
void load_sources(Host &h);
// The settings with only these addresses.
std::string settings_for(const Host &h, const std::vector<std::string> &urls);

// Each address listed on its own, --jobs at a time (then served from the
// plug-in's cache), remembering which folder came from which address.
void prefetch(Host &h);
// After a root listing: every address that gave no folder, once, then how
// many of all. Returns how many failed.
size_t report_sources(Host &h);
// "ovpod-host: source URL failed: CODE (N): message", redacted and visible.
std::string source_failure(const std::string &url, const Answer &a);
// The root listing of every source, the groups of 64 joined into one.
Answer root_listing(Host &h);
// The settings that a folder's operations need: only the source that gave
// it (the stored or fetched map), else all of them.
std::string folder_settings(Host &h, const std::string &folder);
// The folder id of a row number of the root listing; from the stored
// listing of the same sources when there is one.
std::string folder_of_row(Host &h, const std::string &row);

std::string str(const rapidjson::Value &obj, const char *key);
int64_t num(const rapidjson::Value &obj, const char *key);
bool flag(const rapidjson::Value &obj, const char *key);
rapidjson::Document parse_json(const std::string &text);
std::string plural(size_t n, const char *one, const char *many);
bool is_row_number(const std::string &s);
// A failed operation: the answer on stdout with --json, the code with its
// name and the message on stderr. Returns 1.
int report_failure(const Host &h, const std::string &what, const Answer &a);
// The same for a listing of every source after report_sources(): when all
// of them failed (`failed` of them), each was told already, so only the
// exit code is left.
int listing_failure(const Host &h, const std::string &what, const Answer &a, size_t failed);

// Subscriptions and what lasts between runs.
int cmd_subscribe(Host &h, bool print);
int cmd_unsubscribe(Host &h, bool print);
int cmd_subscriptions(Host &h, bool print);
int cmd_refresh(Host &h, bool print);

} // namespace ovhost
