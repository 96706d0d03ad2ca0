// Publication dates and episode lengths as feeds write them. Pure functions:
// no state, no locale (a host that sets a locale with a decimal comma must
// not change what "1.5h" means).
#include "ovpod_decimal.h"
#include "ovpod_internal.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

const char *skip_space(const char *p) {
    while (is_space(*p))
        p++;
    return p;
}

// Reads 1 to max decimal digits; a longer run is refused rather than cut.
// *ndig gets the count read.
bool read_uint(const char **pp, int max, int *out, int *ndig = nullptr) {
    const char *p = *pp;
    int v = 0, n = 0;
    while (is_digit(*p)) {
        if (++n > max) return false;
        v = v * 10 + (*p++ - '0');
    }
    if (n == 0) return false;
    *pp = p;
    *out = v;
    if (ndig) *ndig = n;
    return true;
}

const char *const mon_names[12] = {"january",   "february", "march",    "april",
                                   "may",       "june",     "july",     "august",
                                   "september", "october",  "november", "december"};
const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool leap(int y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// Days since 1970-01-01 of a valid proleptic Gregorian date (y >= 1).
int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    const int era = y / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<int64_t>(era) * 146097 + doe - 719468;
}

struct fields {
    int year, mon, day, hour, min, sec;
    int off; // seconds east of UTC
};

int64_t to_ms(const fields &f) {
    if (f.year < 1970 || f.year > 2100 || f.mon < 1 || f.mon > 12 || f.day < 1) return -1;
    int dim = mdays[f.mon - 1] + (f.mon == 2 && leap(f.year));
    if (f.day > dim || f.hour > 23 || f.min > 59 || f.sec > 60) return -1;
    int64_t secs =
        days_from_civil(f.year, f.mon, f.day) * 86400 + f.hour * 3600 + f.min * 60 + f.sec - f.off;
    return secs * 1000;
}

// "+hh:mm", "+hhmm" or "+hh" (or '-'), p at the sign. A sign followed by
// anything else is a malformed offset, not a missing one.
bool read_offset(const char **pp, int *off) {
    const char *p = *pp;
    int sign = *p++ == '-' ? -1 : 1;
    auto two = [&p](int *v) {
        if (!is_digit(p[0]) || !is_digit(p[1])) return false;
        *v = (p[0] - '0') * 10 + (p[1] - '0');
        p += 2;
        return true;
    };
    int h, m = 0;
    if (!two(&h)) return false;
    bool colon = *p == ':';
    if (colon) p++;
    if ((colon || is_digit(*p)) && !two(&m)) return false;
    if (is_digit(*p)) return false;
    if (h > 23 || m > 59) return false;
    *off = sign * (h * 3600 + m * 60);
    *pp = p;
    return true;
}

bool word_is(const char *w, size_t n, const char *lit) {
    if (strlen(lit) != n) return false;
    for (size_t i = 0; i < n; i++)
        if (lower(w[i]) != lit[i]) return false;
    return true;
}

// Three letters packed into one word, lower-cased: for letters, setting
// bit 5 is exactly that.
constexpr uint32_t word3(const char *w) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(w[0])) |
            static_cast<uint32_t>(static_cast<unsigned char>(w[1])) << 8 |
            static_cast<uint32_t>(static_cast<unsigned char>(w[2])) << 16) |
           0x202020u;
}

// Month of a name written as three letters, in full or as "Sept"; 0 when
// it is none of them. w holds n letters.
int month_of(const char *w, size_t n) {
    if (n < 3) return 0;
    // Every name starts with its three-letter form; the rest must match the
    // full name or "Sept".
    static constexpr uint32_t abbr[12] = {word3("jan"), word3("feb"), word3("mar"), word3("apr"),
                                          word3("may"), word3("jun"), word3("jul"), word3("aug"),
                                          word3("sep"), word3("oct"), word3("nov"), word3("dec")};
    const uint32_t k = word3(w);
    int m = 0;
    for (int i = 0; i < 12; i++)
        m = abbr[i] == k ? i + 1 : m;
    if (!m) return 0;
    if (n == 3) return m;
    if (word_is(w, n, mon_names[m - 1])) return m;
    return m == 9 && word_is(w, n, "sept") ? 9 : 0;
}

size_t alpha_run(const char *p) {
    size_t n = 0;
    while (is_alpha(p[n]))
        n++;
    return n;
}

// hh:mm[:ss], each field a run of up to four digits (range-checked later).
bool read_time(const char **pp, fields *f) {
    const char *p = *pp;
    // The common "hh:mm:ss" in one go; the same fields the loops would read.
    // Each test stops at the first byte that fails, so none reads past the
    // terminator.
    if (is_digit(p[0]) && is_digit(p[1]) && p[2] == ':' && is_digit(p[3]) && is_digit(p[4]) &&
        p[5] == ':' && is_digit(p[6]) && is_digit(p[7]) && !is_digit(p[8])) {
        f->hour = (p[0] - '0') * 10 + (p[1] - '0');
        f->min = (p[3] - '0') * 10 + (p[4] - '0');
        f->sec = (p[6] - '0') * 10 + (p[7] - '0');
        *pp = p + 8;
        return true;
    }
    if (!read_uint(&p, 4, &f->hour) || *p++ != ':' || !read_uint(&p, 4, &f->min)) return false;
    if (*p == ':' && is_digit(p[1])) {
        p++;
        if (!read_uint(&p, 4, &f->sec)) return false;
    }
    *pp = p;
    return true;
}

int year_of(int y, int ndig) {
    if (ndig == 2) return y + (y < 50 ? 2000 : 1900);
    if (ndig == 3) return y + 1900;
    return y;
}

// The zone after an RFC 822 time. Names other than those listed mean UTC,
// as does no zone at all.
bool read_zone(const char *p, int *off) {
    *off = 0;
    p = skip_space(p);
    if (*p == '+' || *p == '-') return read_offset(&p, off);
    size_t n = 0;
    while (is_alpha(p[n]))
        n++;
    if (n != 3) return true;
    static constexpr struct {
        uint32_t name;
        int hours;
    } zones[] = {{word3("est"), -5}, {word3("edt"), -4}, {word3("cst"), -6}, {word3("cdt"), -5},
                 {word3("mst"), -7}, {word3("mdt"), -6}, {word3("pst"), -8}, {word3("pdt"), -7}};
    const uint32_t k = word3(p);
    for (const auto &z : zones)
        if (z.name == k) *off = z.hours * 3600;
    return true;
}

// The C library's asctime form after its weekday: month day hh:mm:ss year,
// in UTC.
int64_t parse_asctime(const char *p) {
    fields f = {};
    size_t n = alpha_run(p);
    f.mon = month_of(p, n);
    if (!f.mon || !is_space(p[n])) return -1;
    p = skip_space(p + n);
    if (!read_uint(&p, 4, &f.day) || !is_space(*p)) return -1;
    p = skip_space(p);
    if (!read_time(&p, &f) || !is_space(*p)) return -1;
    p = skip_space(p);
    int ydig;
    if (!read_uint(&p, 4, &f.year, &ydig)) return -1;
    f.year = year_of(f.year, ydig);
    if (*skip_space(p)) return -1;
    return to_ms(f);
}

// "Www, dd Mmm yyyy hh:mm:ss", the form nearly every feed writes, read at
// fixed places: the same fields the general walk below reads from it. Each
// test stops at the first byte that fails, so none reads past the
// terminator. False when p is not in that form.
bool rfc822_fixed(const char *p, fields *f, const char **rest) {
    auto d = [p](int i) { return is_digit(p[i]); };
    if (!(is_alpha(p[0]) && is_alpha(p[1]) && is_alpha(p[2]) && p[3] == ',' && p[4] == ' ' &&
          d(5) && d(6) && p[7] == ' ' && is_alpha(p[8]) && is_alpha(p[9]) && is_alpha(p[10]) &&
          p[11] == ' ' && d(12) && d(13) && d(14) && d(15) && p[16] == ' ' && d(17) && d(18) &&
          p[19] == ':' && d(20) && d(21) && p[22] == ':' && d(23) && d(24) && !d(25)))
        return false;
    f->mon = month_of(p + 8, 3);
    if (!f->mon) return false;
    auto two = [p](int i) { return (p[i] - '0') * 10 + (p[i + 1] - '0'); };
    f->day = two(5);
    f->year = two(12) * 100 + two(14);
    f->hour = two(17);
    f->min = two(20);
    f->sec = two(23);
    *rest = p + 25;
    return true;
}

// [weekday[,]] day month year [hh:mm[:ss] [zone]]; a date alone is midnight
// UTC.
int64_t parse_rfc822(const char *p) {
    fields f = {};
    const char *rest;
    if (rfc822_fixed(p, &f, &rest)) {
        if (!read_zone(rest, &f.off)) return -1;
        return to_ms(f);
    }
    // The weekday is whatever stands before a comma ahead of the first digit,
    // however it is written ("Mon", "Mon.", "Thurs").
    const char *comma = nullptr;
    for (const char *q = p; *q && !is_digit(*q); q++)
        if (*q == ',') comma = q;
    if (comma) {
        p = skip_space(comma + 1);
    } else if (is_alpha(*p)) {
        p = skip_space(p + alpha_run(p));
        if (is_alpha(*p)) return parse_asctime(p);
    }
    if (!read_uint(&p, 4, &f.day) || !is_space(*p)) return -1;
    p = skip_space(p);
    size_t n = alpha_run(p);
    f.mon = month_of(p, n);
    if (!f.mon || !is_space(p[n])) return -1;
    p = skip_space(p + n);
    int ydig;
    if (!read_uint(&p, 4, &f.year, &ydig) || (*p && !is_space(*p))) return -1;
    f.year = year_of(f.year, ydig);
    p = skip_space(p);
    if (!*p) return to_ms(f);
    if (!read_time(&p, &f)) return -1;
    if (!read_zone(p, &f.off)) return -1;
    return to_ms(f);
}

// yyyy-mm-dd[(T|t|space|tab)hh:mm[:ss[.fff]][Z|z|+hh:mm|+hhmm|+hh]]
int64_t parse_iso(const char *p) {
    fields f = {};
    f.year = (p[0] - '0') * 1000 + (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
    f.mon = (p[5] - '0') * 10 + (p[6] - '0');
    f.day = (p[8] - '0') * 10 + (p[9] - '0');
    p += 10;
    if (!*p) return to_ms(f); // a date alone is midnight UTC
    if (*p != 'T' && *p != 't' && !is_blank(*p)) return -1;
    p++;
    if (!read_uint(&p, 4, &f.hour) || *p++ != ':' || !read_uint(&p, 4, &f.min)) return -1;
    if (*p == ':') {
        p++;
        if (!read_uint(&p, 4, &f.sec)) return -1;
        if ((*p == '.' || *p == ',') && is_digit(p[1])) {
            p++;
            while (is_digit(*p))
                p++;
        }
    }
    while (is_blank(*p))
        p++;
    if ((*p == '+' || *p == '-') && !read_offset(&p, &f.off)) return -1;
    return to_ms(f);
}

bool iso_prefix(const char *p) {
    for (int i = 0; i < 10; i++) {
        bool dash = i == 4 || i == 7;
        if (dash ? p[i] != '-' : !is_digit(p[i])) return false;
    }
    return true;
}

constexpr double kYear = 31536000.0;

// A plain decimal number of seconds, minutes or hours: "3600", "1.5h",
// "90min", "2 hours", "1e3s".
int64_t parse_seconds(const char *p) {
    p = skip_space(p);
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    // Find the extent of the number and its decimal magnitude, so that the
    // conversion below never meets an out-of-range value.
    const char *num = p;
    int64_t nint = 0, frac_zeros = 0;
    bool nonzero = false, any = false;
    while (is_digit(*p)) {
        if (*p != '0' || nonzero) {
            nonzero = true;
            nint++;
        }
        p++;
        any = true;
    }
    if (*p == '.') {
        p++;
        while (is_digit(*p)) {
            if (!nonzero) {
                if (*p == '0')
                    frac_zeros++;
                else
                    nonzero = true;
            }
            p++;
            any = true;
        }
    }
    if (!any) return -1;
    const char *num_end = p;
    int64_t exp = 0;
    if (*p == 'e' || *p == 'E') {
        const char *q = p + 1;
        bool eneg = false;
        if (*q == '+' || *q == '-') eneg = *q++ == '-';
        if (is_digit(*q)) {
            while (is_digit(*q)) {
                if (exp < 100000) exp = exp * 10 + (*q - '0');
                q++;
            }
            if (eneg) exp = -exp;
            p = num_end = q;
        }
    }
    if (neg && nonzero) return -1;

    double v = 0;
    if (nonzero) {
        // The value lies in [10^(mag-1), 10^mag).
        int64_t mag = (nint > 0 ? nint : -frac_zeros) + exp;
        if (mag > 8) return -1; // at least 10^8, beyond a year
        if (mag >= -20 && !ov_read_decimal(num, num_end, &v)) return -1;
    }
    if (v >= kYear) return -1;

    while (is_blank(*p))
        p++;
    double unit;
    switch (*p) {
    case 0:
    case 's':
        unit = 1;
        break;
    case 'm':
        unit = 60;
        break;
    case 'h':
        unit = 3600;
        break;
    default:
        return -1;
    }
    return static_cast<int64_t>(v * unit + 0.5);
}

// [[h:]m:]s with colons; the leading digits of each field count.
int64_t parse_clock(const char *p, int colons) {
    if (colons > 2 || strlen(p) >= 64) return -1;
    long v[3];
    int nf = 0;
    while (*p) {
        while (*p == ':')
            p++; // a run of colons is one separator
        if (!*p) break;
        if (!is_digit(*p)) return -1;
        long x = 0;
        while (is_digit(*p)) {
            if (x < 100000) x = x * 10 + (*p - '0');
            p++;
        }
        v[nf++] = x;
        while (*p && *p != ':')
            p++;
    }
    if (nf != colons + 1) return -1;
    if (v[0] > 999 || v[1] > 59 || (nf == 3 && v[2] > 59)) return -1;
    if (nf == 2) return v[0] * 60 + v[1];
    return v[0] * 3600 + v[1] * 60 + v[2];
}

// The forms nearly every feed writes, read in one pass: "ssss" and
// "ssss.fff" (up to 8 and 3 digits), "m:ss" and "h:mm:ss" (up to 3 digits
// before the first colon). -2 when s is none of them; otherwise what the
// general readings above give for it: a whole number of seconds below 10^8
// is exact, and with at most three decimals the rounding to the nearest
// second cannot be moved by the conversion to double.
int64_t duration_fixed(const char *s) {
    const char *p = s;
    int64_t v = 0;
    while (is_digit(*p) && p - s < 8)
        v = v * 10 + (*p++ - '0');
    const int nd = static_cast<int>(p - s);
    if (nd == 0 || is_digit(*p)) return -2;
    if (!*p) return v < kYear ? v : -1;
    if (*p == '.') {
        const char *f = ++p;
        int frac = 0;
        while (is_digit(*p) && p - f < 3)
            frac = frac * 10 + (*p++ - '0');
        const int nf = static_cast<int>(p - f);
        if (nf == 0 || *p) return -2;
        if (v >= kYear) return -1;
        static constexpr int half[4] = {0, 5, 50, 500};
        return v + (frac >= half[nf]);
    }
    if (*p != ':' || nd > 3) return -2;
    auto two = [](const char *q, int64_t *out) {
        if (!is_digit(q[0]) || !is_digit(q[1]) || is_digit(q[2])) return false;
        *out = (q[0] - '0') * 10 + (q[1] - '0');
        return true;
    };
    int64_t a, b;
    if (!two(p + 1, &a)) return -2;
    if (!p[3]) return a > 59 ? -1 : v * 60 + a;
    if (p[3] != ':' || !two(p + 4, &b) || p[6]) return -2;
    return a > 59 || b > 59 ? -1 : v * 3600 + a * 60 + b;
}

} // namespace

int64_t ovpod_parse_date(const char *s) {
    if (!s) return -1;
    while (is_blank(*s))
        s++;
    if (!*s) return -1;
    if (iso_prefix(s)) return parse_iso(s);
    return parse_rfc822(s);
}

int64_t ovpod_parse_duration(const char *s) {
    if (!s) return -1;
    while (is_blank(*s))
        s++;
    if (!*s) return -1;
    int64_t fixed = duration_fixed(s);
    if (fixed != -2) return fixed;
    int colons = 0;
    for (const char *p = s; *p; p++)
        colons += *p == ':';
    return colons ? parse_clock(s, colons) : parse_seconds(s);
}
