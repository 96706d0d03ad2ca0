/*
 * Finds and loads the podcast plug-in, then wraps its C calls so that callers receive an Answer
 * with code, JSON and error text. find_plugin picks a path, load_plugin binds the entry points
 * into a Plugin, and the op_ functions call the handler through run. That in turn uses run_once,
 * which supplies the output buffer and collects the result. Loading problems are thrown as
 * exceptions, while failures of an operation come back in the Answer.
 */
#include "plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <stdexcept>
#include <sys/stat.h>

namespace ovhost {

namespace {

constexpr const char *kVersionNode = "OVPOD_1.0";

// Asks for the symbol under one exact version node, so a library that exports the same name
// without that version is rejected. F is deduced from the slot, which gives the cast its function
// type.
template <class F> void resolve(void *h, const std::string &path, const char *name, F &slot) {
    void *sym = dlvsym(h, name, kVersionNode);
    if (!sym)
        throw std::runtime_error(path + ": no symbol " + name + "@" + kVersionNode +
                                 " (not a compatible podcast plug-in)");
    slot = reinterpret_cast<F>(sym);
}

std::string exe_dir() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for the zero added below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string s(buf);
    size_t slash = s.rfind('/');
    // "/opt/x/bin/host" gives "/opt/x/bin". A program directly under "/" gives an empty string,
    // which still works because callers append "/" first.
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

bool is_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A buffer large enough for most listings; bigger answers are read back
// from the kept result rather than by calling again.
constexpr int kAnswerCap = 256 * 1024;

template <class F> Answer run_once(const Plugin &p, F call) {
    std::string buf(kAnswerCap, '\0');
    Answer a;
    a.code = call(buf.data(), kAnswerCap);
    // The answer did not fit, but the plug-in has kept it: the code becomes OVRCH_OK and the full
    // text comes from result_json, without repeating the request.
    if (a.code == OVRCH_E_BUFFER) {
        a.code = OVRCH_OK;
        a.json = p.result_json();
    } else {
        // Copies up to the first zero byte. The buffer starts zero-filled, so a call that writes
        // nothing yields an empty string.
        a.json.assign(buf.c_str());
    }
    if (a.code != OVRCH_OK) a.error = p.last_error();
    return a;
}

// The plug-in's cache is bounded, so it may have dropped a body whose
// validators the transport still sends; the 304 that comes back cannot be
// served. Without the validators the next request fetches the body again.
template <class F> Answer run(const Plugin &p, F call) {
    Answer a = run_once(p, call);
    // Retries at most once, and the second answer stands whatever it is. load_plugin does not fill
    // forget_validators, so without someone else setting it there is no retry.
    if (a.code != OVRCH_OK && p.forget_validators &&
        a.error.find("304 without a cached body") != std::string::npos) {
        p.forget_validators();
        a = run_once(p, call);
    }
    return a;
}

} // namespace

Plugin load_plugin(const std::string &path) {
    // RTLD_NOW makes missing dependencies fail here instead of in the middle of a later call;
    // RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded afterwards.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *e = dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (e ? e : "unknown error"));
    }
    Plugin p;
    p.path = path;
    const ovrch_handler *(*get)() = nullptr;
    resolve(h, path, "ovrch_get", get);
    resolve(h, path, "ovpod_version", p.version);
    resolve(h, path, "ovpod_last_error", p.last_error);
    resolve(h, path, "ovpod_result_json", p.result_json);
    resolve(h, path, "ovpod_stats_json", p.stats_json);
    resolve(h, path, "ovpod_cache_clear", p.cache_clear);
    resolve(h, path, "ovpod_cache_set_max_age", p.cache_set_max_age);
    resolve(h, path, "ovpod_parse_feed", p.parse_feed);
    resolve(h, path, "ovpod_discover_feeds", p.discover_feeds);
    resolve(h, path, "ovpod_parse_duration", p.parse_duration);
    p.handler = get();
    // The op_ functions call these three pointers without testing them, so a record lacking one
    // must not get past this point.
    if (!p.handler || !p.handler->validate || !p.handler->list || !p.handler->stream_url)
        throw std::runtime_error(path + ": ovrch_get returned an incomplete handler record");
    return p;
}

std::vector<std::string> default_plugin_paths() {
    const std::string dir = exe_dir();
    const std::string file = OVPOD_HOST_LIB_FILE;
    // Order is priority. For a program in "/opt/x/bin" these are that directory, "/opt/x", then
    // the configured library directory and "lib" under "/opt/x".
    return {dir + "/" + file, dir + "/../" + file, dir + "/../" OVPOD_HOST_LIBDIR "/" + file,
            dir + "/../lib/" + file};
}

std::string find_plugin() {
    for (const std::string &p : default_plugin_paths())
        if (is_file(p)) return p;
    // Nothing was found beside the program. Given a name without a slash, dlopen searches the
    // system's library paths.
    return OVPOD_HOST_LIB_FILE;
}

std::string code_name(int code) {
    switch (code) {
    case OVRCH_OK:
        return "OVRCH_OK";
    case OVRCH_E_AUTH:
        return "OVRCH_E_AUTH";
    case OVRCH_E_NOTFOUND:
        return "OVRCH_E_NOTFOUND";
    case OVRCH_E_RATE:
        return "OVRCH_E_RATE";
    case OVRCH_E_NETWORK:
        return "OVRCH_E_NETWORK";
    case OVRCH_E_PROTOCOL:
        return "OVRCH_E_PROTOCOL";
    case OVRCH_E_NOTSUPPORTED:
        return "OVRCH_E_NOTSUPPORTED";
    case OVRCH_E_REFUSED_WRITE:
        return "OVRCH_E_REFUSED_WRITE";
    case OVRCH_E_CONFIG:
        return "OVRCH_E_CONFIG";
    case OVRCH_E_BUFFER:
        return "OVRCH_E_BUFFER";
    }
    // A value outside the list keeps its number: 42 reads "code 42".
    return "code " + std::to_string(code);
}

Answer op_validate(const Plugin &p, const telvane_io *io, const char *settings) {
    // The lambda reduces the handler call to the buffer and capacity that run_once supplies. It
    // captures by reference, which suffices because run finishes with it, retry included, before
    // returning.
    return run(p, [&](char *out, int cap) { return p.handler->validate(io, settings, out, cap); });
}

Answer op_list(const Plugin &p, const telvane_io *io, const char *settings, const char *folder) {
    return run(p,
               [&](char *out, int cap) { return p.handler->list(io, settings, folder, out, cap); });
}

Answer op_stream_url(const Plugin &p, const telvane_io *io, const char *settings,
                     const char *entry) {
    return run(p, [&](char *out, int cap) {
        return p.handler->stream_url(io, settings, entry, out, cap);
    });
}

} // namespace ovhost
