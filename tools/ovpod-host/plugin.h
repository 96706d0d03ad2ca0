// Loading the plug-in the way a media player does: dlopen, then every entry
// resolved at its symbol version, so that a library built against another
// interface is refused before anything is called.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ovrch.h"
#include "telvane-io.h"

namespace ovhost {

struct Plugin {
    std::string path;
    const ovrch_handler *handler = nullptr;
    const char *(*version)() = nullptr;
    const char *(*last_error)() = nullptr;
    const char *(*result_json)() = nullptr;
    const char *(*stats_json)() = nullptr;
    void (*cache_clear)() = nullptr;
    int (*cache_set_max_age)(int) = nullptr;
    int (*parse_feed)(const char *, int64_t, char **, char *, int) = nullptr;
    int (*discover_feeds)(const char *, int64_t, const char *, char **, char *, int) = nullptr;
    int64_t (*parse_duration)(const char *) = nullptr;
    // Called when the plug-in could not serve a 304 (its cache had dropped
    // the body the transport's validators stood for); the operation is then
    // asked once more. The transport's forget_validators() belongs here.
    std::function<void()> forget_validators;
};

// Loads the plug-in at `path` (an explicit path, never searched). Throws
// std::runtime_error naming the library and the missing symbol. The library
// stays loaded for the life of the process.
Plugin load_plugin(const std::string &path);

// Where the plug-in is looked for when no path is given: next to the
// program, one level up (the build tree) and in the install tree's lib
// directory, relative to the program's own location.
std::vector<std::string> default_plugin_paths();

// The first of default_plugin_paths() that exists, or the bare file name
// (left to the dynamic loader's search) when none does.
std::string find_plugin();

// One operation's outcome: the result code and the answer text (the JSON
// answer, or the {"error":...} object of a failure).
struct Answer {
    int code = 0;
    std::string json;
    std::string error; // the library's last-error text on failure
};

// Result code as its name, "OVRCH_E_NOTFOUND"; unknown codes as "code N".
std::string code_name(int code);

// Operations through the handler record, with a buffer that is enlarged
// from the kept result when the answer does not fit.
Answer op_validate(const Plugin &p, const telvane_io *io, const char *settings);
Answer op_list(const Plugin &p, const telvane_io *io, const char *settings, const char *folder);
Answer op_stream_url(const Plugin &p, const telvane_io *io, const char *settings,
                     const char *entry);

} // namespace ovhost
