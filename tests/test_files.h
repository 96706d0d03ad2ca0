// Reading fixture files in the tests, and a feed's export as a text.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ovpod.h"

// The whole file as bytes; empty when it cannot be read.
inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ovpod_parse_feed's answer, or "error: " and its message.
inline std::string export_of(const std::string &doc) {
    char *out = nullptr;
    char err[160];
    if (ovpod_parse_feed(doc.data(), static_cast<int64_t>(doc.size()), &out, err, sizeof err))
        return std::string("error: ") + err;
    std::string s = out;
    free(out);
    return s;
}
