/*
 * Formats values and UTF-8 text for a terminal, and lays out tables within a given number of
 * columns. One strict decoder, next_cp, feeds the cleaning, measuring and cutting of text, so
 * these agree on where a character ends. Table cleans cells as rows are added; render then
 * measures them, hides or narrows columns until the lines fit if they can, and pads each cell.
 * Widths are counted in terminal columns, not bytes or code points.
 */
#include "format.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ovhost {

// The time is shown in UTC. -1 stands for "no date", so that one millisecond cannot be shown. For
// -500 the division gives 0 and the negative remainder takes off 1, which yields 1969-12-31 23:59
// instead of 1970-01-01 00:00.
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

// Hours are not wrapped into days: 90061 seconds gives "25:01:01".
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

std::string fmt_bytes(uint64_t bytes) {
    char buf[48];
    double b = static_cast<double>(bytes);
    if (bytes < 1000)
        snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1000000)
        snprintf(buf, sizeof buf, "%.1f kB", b / 1e3);
    else if (bytes < 1000000000)
        snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
    else
        snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
    return buf;
}

namespace {

constexpr uint32_t kBad = kBadCodepoint;

// Decodes one code point at `i`, which must be below s.size(), and moves `i` by at least one byte,
// so callers' loops end. An ill-formed sequence gives kBad and skips just its valid beginning: for
// E2 82 41 it passes two bytes, and the next call reads 41 as "A".
uint32_t next_cp(const std::string &s, size_t &i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        i++;
        return c;
    }
    // C0 and C1 could only start overlong forms, F5 and up would pass U+10FFFF, and 80 to BF are
    // continuation bytes; as a first byte each is bad by itself.
    size_t need = c >= 0xC2 && c <= 0xDF   ? 2
                  : c >= 0xE0 && c <= 0xEF ? 3
                  : c >= 0xF0 && c <= 0xF4 ? 4
                                           : 0;
    if (!need) {
        i++;
        return kBad;
    }
    // Only the second byte has special limits: after E0 and F0 they shut out overlong forms, after
    // ED the surrogates, after F4 values over U+10FFFF.
    const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    // The shift keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two, three or
    // four bytes. E2 80 A6 goes from 2 to 0x80 to 0x2026.
    uint32_t cp = c & (0x7F >> need);
    size_t k = 1;
    for (; k < need && i + k < s.size(); k++) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) break;
        cp = (cp << 6) | (d & 0x3F);
    }
    i += k;
    return k == need ? cp : kBad;
}

// Both ends are included. The tables must stay in ascending order without overlaps, since in()
// searches them by halving.
struct Range {
    uint32_t lo, hi;
};

bool in(const Range *r, size_t n, uint32_t cp) {
    size_t a = 0, b = n;
    while (a < b) {
        size_t m = (a + b) / 2;
        if (cp < r[m].lo)
            b = m;
        else if (cp > r[m].hi)
            a = m + 1;
        else
            return true;
    }
    return false;
}

// Combining marks, joiners, variation selectors and format characters: no
// column of their own.
const Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F},
    {0x0670, 0x0670}, {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},
    {0x0711, 0x0711}, {0x0730, 0x074A},   {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x0816, 0x082D},
    {0x0859, 0x085B}, {0x08D3, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0981, 0x0981},   {0x09BC, 0x09BC},
    {0x09C1, 0x09C4}, {0x09CD, 0x09CD},   {0x09E2, 0x09E3},   {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},
    {0x0A41, 0x0A51}, {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A82},   {0x0ABC, 0x0ABC},
    {0x0AC1, 0x0AC8}, {0x0ACD, 0x0ACD},   {0x0AE2, 0x0AE3},   {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},
    {0x0B3F, 0x0B3F}, {0x0B41, 0x0B44},   {0x0B4D, 0x0B4D},   {0x0B82, 0x0B82},   {0x0BC0, 0x0BC0},
    {0x0BCD, 0x0BCD}, {0x0C00, 0x0C00},   {0x0C3E, 0x0C40},   {0x0C46, 0x0C56},   {0x0CBC, 0x0CBC},
    {0x0CCC, 0x0CCD}, {0x0D41, 0x0D44},   {0x0D4D, 0x0D4D},   {0x0DCA, 0x0DCA},   {0x0DD2, 0x0DD6},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},
    {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},   {0x0F39, 0x0F39},
    {0x0F71, 0x0F7E}, {0x0F80, 0x0F84},   {0x0F86, 0x0F87},   {0x0F8D, 0x0FBC},   {0x102D, 0x1030},
    {0x1032, 0x1037}, {0x1039, 0x103A},   {0x1160, 0x11FF},   {0x135D, 0x135F},   {0x1712, 0x1714},
    {0x17B4, 0x17B5}, {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},   {0x180B, 0x180E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},
    {0x20D0, 0x20F0}, {0x302A, 0x302D},   {0x3099, 0x309A},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0001, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and full-width characters, and emoji shown as pictures.
const Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x3029},
    {0x302E, 0x303E},   {0x3041, 0x3098},   {0x309B, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F3FA}, {0x1F400, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool is_control(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

bool is_bidi_control(uint32_t cp) {
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
           cp == 0x200F || cp == 0x061C;
}

int cp_width(uint32_t cp) {
    if (cp == kBad) return 1; // shown as U+FFFD
    if (is_control(cp)) return 0;
    // Neither table starts below 0x300, so common Latin text skips both searches. A range added
    // below that would never be reached.
    if (cp < 0x300) return 1;
    if (in(kZero, sizeof kZero / sizeof *kZero, cp)) return 0;
    return in(kWide, sizeof kWide / sizeof *kWide, cp) ? 2 : 1;
}

} // namespace

uint32_t next_codepoint(const std::string &s, size_t &i) {
    return next_cp(s, i);
}

// Newlines, tabs and escape bytes are replaced as well, so the result stays on one line and cannot
// steer the terminal. Well-formed text is copied byte for byte.
std::string visible(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        uint32_t cp = next_cp(s, i);
        if (cp == kBad || is_control(cp) || is_bidi_control(cp))
            out += "\uFFFD";
        else
            out.append(s, start, i - start);
    }
    return out;
}

// Raw control bytes count as 0 columns here but as 1 once visible() has replaced them, so text
// should be cleaned before it is measured.
size_t display_width(const std::string &s) {
    size_t w = 0;
    for (size_t i = 0; i < s.size();)
        w += cp_width(next_cp(s, i));
    return w;
}

std::string fit(const std::string &s, size_t width) {
    if (display_width(s) <= width) return s;
    // Must come before the loop: `width - 1` is unsigned and would wrap round to a huge value.
    if (width == 0) return "";
    std::string out;
    size_t w = 0;
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        int cw = cp_width(next_cp(s, i));
        // One column is held back for the ellipsis: "abcdef" at width 4 gives "abc" and the
        // ellipsis. With two-column characters the result may be one column short of `width`,
        // which render makes up with padding.
        if (w + cw > width - 1) break;
        out.append(s, start, i - start);
        w += cw;
    }
    return out + "\u2026";
}

size_t output_width() {
    if (const char *c = getenv("COLUMNS")) {
        char *end = nullptr;
        long n = strtol(c, &end, 10);
        // COLUMNS wins over the terminal, but only when the whole value is a number from 1 to
        // 99999; "80x" is ignored.
        if (*c && !*end && n > 0 && n < 100000) return static_cast<size_t>(n);
    }
    struct winsize ws;
    if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 100;
}

// Like output_width, but asks the terminal on stderr, so it still finds the size when stdout goes
// to a pipe or file.
size_t progress_width() {
    if (const char *c = getenv("COLUMNS")) {
        char *end = nullptr;
        long n = strtol(c, &end, 10);
        if (*c && !*end && n > 0 && n < 100000) return static_cast<size_t>(n);
    }
    struct winsize ws;
    if (isatty(STDERR_FILENO) == 1 && ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

// The first character of a header may be a mark and is then stripped: '>' aligns right, '~' lets
// the column be cut, '=' makes it the first to be hidden. Only one mark is read, so a column
// cannot be both right-aligned and cuttable.
Table::Table(std::vector<std::string> header) {
    for (std::string &h : header) {
        char mark = h.empty() ? 0 : h[0];
        bool flagged = mark == '>' || mark == '~' || mark == '=';
        right_.push_back(mark == '>');
        cut_.push_back(mark == '~');
        whole_.push_back(mark == '=');
        header_.push_back(flagged ? h.substr(1) : h);
    }
    rank_.assign(header_.size(), 0);
}

// Names are compared without their marks, and the first one listed is dropped first. Unknown names
// do nothing, and columns left at rank 0 are never dropped by this order.
void Table::drop_order(const std::vector<std::string> &names) {
    for (size_t i = 0; i < names.size(); i++)
        for (size_t c = 0; c < header_.size(); c++)
            if (header_[c] == names[i]) rank_[c] = i + 1;
}

void Table::add(std::vector<std::string> row) {
    // Short rows get empty cells and surplus cells are lost, so render can index each row by
    // header column.
    row.resize(header_.size());
    for (std::string &cell : row)
        cell = visible(cell);
    rows_.push_back(std::move(row));
}

std::string Table::render(size_t width) const {
    const size_t cols = header_.size();
    // For each column floor <= soft <= natural. A column that cannot be cut has all three equal,
    // so narrow() never shrinks it.
    std::vector<size_t> natural(cols), w(cols), soft(cols), floor(cols);
    for (size_t c = 0; c < cols; c++)
        natural[c] = display_width(header_[c]);
    for (const auto &r : rows_)
        for (size_t c = 0; c < cols; c++)
            natural[c] = std::max(natural[c], display_width(r[c]));
    for (size_t c = 0; c < cols; c++) {
        size_t head = display_width(header_[c]);
        // A cuttable column keeps room for its header and at least 6 columns, unless its content
        // is narrower: header "Title" with a 40-column cell gives 6.
        floor[c] = cut_[c] ? std::min(natural[c], std::max<size_t>(head, 6)) : natural[c];
        soft[c] = cut_[c] ? std::min(natural[c], std::max<size_t>(kSoftCut, floor[c])) : natural[c];
    }
    std::vector<bool> shown(cols, true);
    size_t last_rank = 0;
    for (size_t c = 0; c < cols; c++)
        last_rank = std::max(last_rank, rank_[c]);
    // Narrows the widest cuttable column, one column at a time, so that what
    // is cut is spread over the long texts, down to `least`; true when the
    // shown columns then fit.
    auto narrow = [&](const std::vector<size_t> &least) {
        // Each call starts again from the natural widths, so nothing carries over from an earlier
        // try. Shown columns of 10, 20 and 30 need 64 with two gaps of 2; at width 54, if the last
        // can be cut, it shrinks to 20.
        size_t total = 0, n = 0;
        for (size_t c = 0; c < cols; c++) {
            w[c] = natural[c];
            if (shown[c]) total += w[c], n++;
        }
        total += n ? 2 * (n - 1) : 0;
        while (total > width) {
            size_t widest = cols;
            for (size_t c = 0; c < cols; c++)
                if (shown[c] && w[c] > least[c] && (widest == cols || w[c] > w[widest])) widest = c;
            // Every shown column is at its least width; the caller learns from the false result
            // that the line is still too wide.
            if (widest == cols) break;
            w[widest]--;
            total--;
        }
        return total <= width;
    };
    // A column shown only whole goes first of all when the table is too
    // wide; then the columns of the drop order, one at a time, while the
    // cuttable ones would have to go below their soft width; only then are
    // those cut further.
    if (!narrow(natural)) {
        // narrow(natural) has nothing it may cut, so it was purely a test whether the full table
        // fits.
        for (size_t c = 0; c < cols; c++)
            if (whole_[c]) shown[c] = false;
        // The fit is tried before each drop, so a column is hidden only when hiding the earlier
        // ones was not enough.
        for (size_t r = 1; !narrow(soft); r++) {
            bool any = false;
            for (size_t c = 0; c < cols; c++)
                if (rank_[c] == r && shown[c]) shown[c] = false, any = true;
            // A rank may hide nothing, for instance when its name matched no header, so the loop
            // ends only past the last rank. The cut to `floor` is the last resort, and its result
            // is not checked: a line may still be wider than `width`.
            if (!any && r > last_rank) {
                narrow(floor);
                break;
            }
        }
    }
    std::string out;
    size_t last_shown = 0;
    for (size_t c = 0; c < cols; c++)
        if (shown[c]) last_shown = c;
    auto line = [&](const std::vector<std::string> &r) {
        std::string l;
        bool first = true;
        for (size_t c = 0; c < cols; c++) {
            if (!shown[c]) continue;
            const std::string cell = cut_[c] ? fit(r[c], w[c]) : r[c];
            // The inner min keeps the unsigned subtraction from wrapping if a cell is wider than
            // its column.
            size_t pad = w[c] - std::min(w[c], display_width(cell));
            bool last = c == last_shown;
            if (!first) l += "  ";
            first = false;
            if (right_[c]) l += std::string(pad, ' ');
            l += cell;
            if (!right_[c] && !last) l += std::string(pad, ' ');
        }
        // The last column gets no padding, but empty cells at the end of a row would still leave
        // blanks behind.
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
