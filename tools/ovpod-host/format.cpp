#include "format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace ovhost {

std::string fmt_date(int64_t ms) {
    if (ms == -1) return "-";
    // Floor division, so that times before 1970 still name the right day.
    int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return "?";
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::string fmt_duration(int64_t s) {
    if (s < 0) return "-";
    char buf[48];
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
             static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

std::string fmt_size(int64_t bytes) {
    if (bytes < 0) return "-";
    char buf[48];
    snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

namespace {

// Decodes one UTF-8 character at s[i]; a stray byte counts as one
// character of its own.
uint32_t next_cp(const std::string &s, size_t &i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
    for (int k = 1; k < len; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) {
            len = 1;
            cp = c;
            break;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    i += len;
    return cp;
}

int cp_width(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
    if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) || cp == 0xFE0F) return 0;
    if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
        (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
        (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
        (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
        (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD))
        return 2;
    return 1;
}

} // namespace

size_t display_width(const std::string &s) {
    size_t w = 0;
    for (size_t i = 0; i < s.size();)
        w += cp_width(next_cp(s, i));
    return w;
}

std::string fit(const std::string &s, size_t width) {
    if (display_width(s) <= width) return s;
    if (width == 0) return "";
    std::string out;
    size_t w = 0;
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        int cw = cp_width(next_cp(s, i));
        if (w + cw > width - 1) break;
        out.append(s, start, i - start);
        w += cw;
    }
    return out + "\u2026";
}

Table::Table(std::vector<std::string> header) {
    for (std::string &h : header) {
        bool right = !h.empty() && h[0] == '>';
        right_.push_back(right);
        header_.push_back(right ? h.substr(1) : h);
    }
}

void Table::add(std::vector<std::string> row) {
    row.resize(header_.size());
    rows_.push_back(std::move(row));
}

std::string Table::render() const {
    std::vector<size_t> w(header_.size());
    for (size_t c = 0; c < header_.size(); c++)
        w[c] = display_width(header_[c]);
    for (const auto &r : rows_)
        for (size_t c = 0; c < r.size(); c++)
            w[c] = std::max(w[c], display_width(r[c]));
    std::string out;
    auto line = [&](const std::vector<std::string> &r) {
        std::string l;
        for (size_t c = 0; c < r.size(); c++) {
            size_t pad = w[c] - display_width(r[c]);
            bool last = c + 1 == r.size();
            if (c) l += "  ";
            if (right_[c]) l += std::string(pad, ' ');
            l += r[c];
            if (!right_[c] && !last) l += std::string(pad, ' ');
        }
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        out += l + "\n";
    };
    line(header_);
    for (const auto &r : rows_)
        line(r);
    return out;
}

} // namespace ovhost
