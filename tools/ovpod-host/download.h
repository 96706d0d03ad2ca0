// Downloading an episode's file: a safe file name, a .part file resumed with
// a Range request, a progress bar on a terminal, and no file overwritten.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "curl_io.h"

namespace ovhost {

// Longest file name made, in bytes, before the extension.
constexpr size_t kNameCap = 150;

// "FEED - EPISODE.EXT" made safe for any directory: no path separator, no
// control or bidirectional character (nor ill-formed UTF-8), no leading dot
// or blank, runs of blanks as one space, cut to kNameCap bytes on a
// character boundary; "episode" when nothing is left. `ext` (from the
// address: letters and digits only, at most 5) is added with its dot.
std::string safe_file_name(const std::string &feed, const std::string &episode,
                           const std::string &ext);

// The extension of the last path segment of an address, when it is 1 to 5
// letters or digits; else "".
std::string url_extension(const std::string &url);

struct DownloadResult {
    std::string path; // the finished file, or the .part left behind
    bool complete = false;
    bool resumed = false; // a .part was continued
    std::string error;
    uint64_t bytes = 0; // the file's size at the end
};

// Fetches `url` (with `headers`) into DIR/NAME: first into DIR/NAME.part,
// continued with a Range request when that exists, then moved to a name no
// other file has ("NAME (2).EXT", ...), never replacing a file. `progress`
// gets (bytes so far, total or 0, bytes per second) now and then.
DownloadResult download_file(const std::string &url,
                             const std::map<std::string, std::string> &headers,
                             const std::string &dir, const std::string &name,
                             const CurlOptions &opt,
                             const std::function<void(uint64_t, uint64_t, double)> &progress);

} // namespace ovhost
