// ovpod-host serve: a player page and a small JSON API over the plug-in's
// operations, on 127.0.0.1 only.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include "plugin.h"
#include "telvane-io.h"

namespace ovhost {

// A file of the page, built into the program (see embed_web.cmake).
struct WebFile {
    const char *path; // "/app.js"; nullptr ends the table
    const char *data;
    size_t size;
};
extern const WebFile kWebFiles[];

// What a state-changing call answers: an HTTP status (200 on success) and
// a JSON text.
struct ServeReply {
    int status = 200;
    std::string json;
};

struct ServeConfig {
    const Plugin *plugin = nullptr;
    const telvane_io *io = nullptr;
    // The settings every operation gets: current_settings() when it is set
    // (state that changes while serving), else this text.
    std::string settings;
    std::function<std::string()> current_settings;
    int port = 8642; // 0: any free port
    // Called before each root listing (a transport that remembers failures
    // for one run forgets them here); may be empty.
    std::function<void()> before_root;
    // Subscriptions and refresh belong to the host's saved state; while
    // these are empty the API answers 501. subscribe gets the address.
    std::function<ServeReply(const std::string &url)> subscribe;
    std::function<ServeReply()> refresh;
    // The ids of a folder's episodes that the last refresh found new
    // (marked "new": true in the folder's listing); may be empty.
    std::function<std::set<std::string>(const std::string &folder)> new_ids;
};

// Serves until SIGINT or SIGTERM. Returns the exit code; prints the address
// to open on stdout. Throws std::runtime_error when the port cannot be bound.
int serve(const ServeConfig &cfg);

// Whether a Host header names this server: 127.0.0.1:PORT or
// localhost:PORT (any case), nothing else.
bool host_is_ours(const char *host, unsigned port);

} // namespace ovhost
