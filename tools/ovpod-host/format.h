// Output for people: aligned tables, dates, durations and sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovhost {

// "2024-05-07 05:30" (UTC); "-" for -1.
std::string fmt_date(int64_t ms);
// "1:02:03"; "-" for a negative duration.
std::string fmt_duration(int64_t s);
// "58.4 MB" (10^6 bytes); "-" for a negative size.
std::string fmt_size(int64_t bytes);

// Terminal columns taken by a UTF-8 text: wide East Asian characters and
// emoji count two, combining marks none.
size_t display_width(const std::string &s);
// Cut to at most `width` columns, ending in "…" when something was cut.
std::string fit(const std::string &s, size_t width);

class Table {
  public:
    // A column name starting with '>' is aligned to the right.
    explicit Table(std::vector<std::string> header);
    void add(std::vector<std::string> row);
    size_t rows() const { return rows_.size(); }
    // Two spaces between columns; the last column is not padded.
    std::string render() const;

  private:
    std::vector<std::string> header_;
    std::vector<bool> right_;
    std::vector<std::vector<std::string>> rows_;
};

} // namespace ovhost
