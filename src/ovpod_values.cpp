// Readings of feed values; what each accepts is told in ovpod_values.h.

#include "ovpod_values.h"

#include <cstring>

#include "ovpod_internal.h"

int64_t ovpod_read_length(const char *s, size_t n) {
    size_t i = 0;
    while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= n || s[i] < '0' || s[i] > '9') return -1;
    uint64_t v = 0;
    bool big = false;
    // Eighteen digits cannot overflow: those need no check. Eight of them
    // at once when there are: the usual length of a media file.
    const size_t e = n - i > 18 ? i + 18 : n;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n - i >= 8) {
        uint64_t x;
        memcpy(&x, s + i, 8);
        // High nibbles all 3, and no byte beyond '9'.
        if (((x & 0xF0F0F0F0F0F0F0F0u) |
             (((x + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) == 0x3333333333333333u) {
            x &= 0x0F0F0F0F0F0F0F0Fu; // the first digit is the lowest byte
            x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFu;
            x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFu;
            v = (x * 10000 + (x >> 32)) & 0xFFFFFFFFu;
            i += 8;
        }
    }
#endif
    for (; i < e && s[i] >= '0' && s[i] <= '9'; i++)
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
        if (v > (UINT64_MAX - 9) / 10)
            big = true;
        else
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (neg) return -1; // every negative length is refused alike
    if (big || v > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(v);
}

int ovpod_read_count(const char *s, size_t n) {
    if (n == 0 || n > 20) return 0;
    int64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return 0;
        v = v * 10 + (s[i] - '0');
        if (v > INT32_MAX) return 0;
    }
    return static_cast<int>(v);
}

signed char ovpod_read_explicit(const char *s, size_t n) {
    if (ovpod_ci_lit(s, n, "yes", 3) || ovpod_ci_lit(s, n, "true", 4) ||
        ovpod_ci_lit(s, n, "explicit", 8))
        return TRI_TRUE;
    if (ovpod_ci_lit(s, n, "no", 2) || ovpod_ci_lit(s, n, "false", 5) ||
        ovpod_ci_lit(s, n, "clean", 5))
        return TRI_FALSE;
    return TRI_NONE;
}

signed char ovpod_read_episode_type(const char *s, size_t n) {
    if (ovpod_ci_lit(s, n, "full", 4)) return EP_FULL;
    if (ovpod_ci_lit(s, n, "trailer", 7)) return EP_TRAILER;
    if (ovpod_ci_lit(s, n, "bonus", 5)) return EP_BONUS;
    return EP_NONE;
}

// Normal play time as Podlove chapters write it: hh:mm:ss, mm:ss or ss,
// each with an optional fraction; minutes and seconds after a colon stay
// below 60. Milliseconds, or -1.
int64_t ovpod_read_npt(const char *s, size_t n) {
    int64_t part[3];
    int np = 0;
    size_t i = 0;
    while (i < n && ovpod_is_space(s[i]))
        i++;
    for (;;) {
        if (i >= n || s[i] < '0' || s[i] > '9' || np == 3) return -1;
        int64_t v = 0;
        size_t d = 0;
        for (; i < n && s[i] >= '0' && s[i] <= '9'; i++, d++) {
            if (d >= 10) return -1;
            v = v * 10 + (s[i] - '0');
        }
        if (np > 0 && v >= 60) return -1;
        part[np++] = v;
        if (i < n && s[i] == ':') {
            i++;
            continue;
        }
        break;
    }
    int64_t ms = 0;
    if (i < n && s[i] == '.') {
        i++;
        if (i >= n || s[i] < '0' || s[i] > '9') return -1;
        int64_t scale = 100;
        for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
            ms += (s[i] - '0') * scale;
            scale /= 10;
        }
    }
    while (i < n && ovpod_is_space(s[i]))
        i++;
    if (i != n) return -1;
    int64_t sec = 0;
    for (int k = 0; k < np; k++)
        sec = sec * 60 + part[k];
    return sec * 1000 + ms;
}

signed char ovpod_read_yes_no(const char *s, size_t n) {
    if (ovpod_ci_lit(s, n, "yes", 3)) return TRI_TRUE;
    if (ovpod_ci_lit(s, n, "no", 2)) return TRI_FALSE;
    return TRI_NONE;
}

signed char ovpod_read_show_type(const char *s, size_t n) {
    if (ovpod_ci_lit(s, n, "episodic", 8)) return 1;
    if (ovpod_ci_lit(s, n, "serial", 6)) return 2;
    return 0;
}
