// The configured addresses of a settings text, and asking the plug-in about
// each of them on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "plugin.h"

namespace ovhost {

// The addresses the plug-in reads from the settings' "URL" string: one per
// line (line feed, carriage return or both), blanks around it trimmed, empty
// lines skipped, at most 64. Empty when the settings are no object with a
// "URL" string.
std::vector<std::string> configured_urls(const std::string &settings);

// Every line of the settings' "URL" string, split and trimmed as above, with
// no limit on their number and a NUL kept where it stands.
std::vector<std::string> url_lines(const std::string &settings);

// The settings with their "URL" member holding `urls`, one per line, every
// other member kept as it is. Throws std::runtime_error when the settings
// are not a JSON object.
std::string settings_with_urls(const std::string &settings, const std::vector<std::string> &urls);

// The root listing of each address on its own (the settings with only that
// address), on up to `jobs` threads at once. The plug-in's cache keeps what
// each fetched, so a root listing of all of them that follows is served from
// it. `done(i, answer, finished)` is called for each address as it
// finishes, one call at a time; it may be empty.
std::vector<Answer> list_each(const Plugin &p, const telvane_io *io, const std::string &settings,
                              const std::vector<std::string> &urls, int jobs,
                              const std::function<void(size_t, const Answer &, size_t)> &done);

} // namespace ovhost
