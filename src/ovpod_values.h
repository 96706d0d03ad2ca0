// Readings of feed values (lengths, counts, flags, play times) and the
// small text helpers they share with the reader and the mapping. Dates and
// durations are read by ovpod_date.cpp.
#ifndef OVPOD_VALUES_H
#define OVPOD_VALUES_H

#include <cstddef>
#include <cstdint>

// XML white space: space, tab, LF, CR.
inline bool ovpod_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline unsigned char ovpod_lower(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return static_cast<unsigned char>(u >= 'A' && u <= 'Z' ? u + 32 : u);
}
// Whole-text comparison ignoring ASCII case; lit is lower case.
inline bool ovpod_ci_lit(const char *a, size_t an, const char *lit, size_t ln) {
    if (an != ln) return false;
    for (size_t i = 0; i < an; i++)
        if (ovpod_lower(a[i]) != static_cast<unsigned char>(lit[i])) return false;
    return true;
}

// An enclosure length read like strtoll: leading white space and a sign,
// then digits; what follows is ignored. Saturates on overflow; -1 when no
// digit is found or the sign is negative.
int64_t ovpod_read_length(const char *s, size_t n);
// Digits only, 1 to 2^31-1; 0 otherwise.
int ovpod_read_count(const char *s, size_t n);
// TRI_TRUE, TRI_FALSE or TRI_NONE.
signed char ovpod_read_explicit(const char *s, size_t n);
// "yes" / "no": TRI_TRUE, TRI_FALSE or TRI_NONE.
signed char ovpod_read_yes_no(const char *s, size_t n);
// EP_FULL, EP_TRAILER, EP_BONUS or EP_NONE.
signed char ovpod_read_episode_type(const char *s, size_t n);
// The show's type: 1 episodic, 2 serial, 0 neither.
signed char ovpod_read_show_type(const char *s, size_t n);
// Normal play time (hh:mm:ss, mm:ss or ss, each with an optional fraction)
// in milliseconds, or -1.
int64_t ovpod_read_npt(const char *s, size_t n);

#endif
