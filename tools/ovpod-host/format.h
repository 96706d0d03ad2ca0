// Output for people: aligned tables, dates, durations and sizes.
#pragma once

#include <cstddef>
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
// A count of bytes: "512 B", "3.4 kB", "58.4 MB", "1.2 GB".
std::string fmt_bytes(uint64_t bytes);

// Decodes the UTF-8 character at s[i] and moves i past it. An ill-formed
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) yields
// kBadCodepoint and consumes its maximal subpart, at least one byte.
constexpr uint32_t kBadCodepoint = 0xFFFFFFFF;
uint32_t next_codepoint(const std::string &s, size_t &i);

// A feed's text made safe for a terminal: every control character (C0,
// DEL, C1, so ESC too), every bidirectional control (embeddings, overrides,
// isolates and marks, which reorder what follows them) and every ill-formed
// UTF-8 sequence becomes U+FFFD.
std::string visible(const std::string &s);

// Terminal columns taken by a UTF-8 text: wide East Asian characters and
// emoji count two, combining marks and other zero-width characters none.
size_t display_width(const std::string &s);
// Cut to at most `width` columns, ending in "…" when something was cut.
std::string fit(const std::string &s, size_t width);

// Columns of the terminal the tables are for: $COLUMNS, else the width of
// the terminal on stdout, else 100.
size_t output_width();
// Columns of the terminal on stderr, for the progress line: $COLUMNS, else
// its width, else 80.
size_t progress_width();

class Table {
  public:
    // A column name starting with '>' is aligned to the right; one starting
    // with '~' may be cut (with "…") so that the table fits its width; one
    // starting with '=' (an id a person pastes back) is shown whole or not
    // at all.
    explicit Table(std::vector<std::string> header);
    // Columns (by heading) left out in this order, before a cuttable column
    // is cut below kSoftCut columns.
    void drop_order(const std::vector<std::string> &names);
    static constexpr size_t kSoftCut = 20;
    // Cells go through visible().
    void add(std::vector<std::string> row);
    size_t rows() const { return rows_.size(); }
    // Two spaces between columns; the last column is not padded. When the
    // lines are wider than `width`: the whole-only columns are left out,
    // cuttable columns narrowed, widest first, to kSoftCut, the drop order's
    // columns left out one by one while that is not enough, and then the
    // cuttable ones narrowed further (each keeps at least its heading's
    // width, or 6, or its widest cell if less).
    std::string render(size_t width = SIZE_MAX) const;

  private:
    std::vector<std::string> header_;
    std::vector<bool> right_, cut_, whole_;
    std::vector<size_t> rank_; // place in the drop order, 0: never dropped
    std::vector<std::vector<std::string>> rows_;
};

} // namespace ovhost
