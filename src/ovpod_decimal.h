// Decimal numbers read exactly, without the C library: no locale, no
// rounding mode, and no floating-point std::from_chars (which not every C++
// library the plug-in is built with has).
#ifndef OVPOD_DECIMAL_H
#define OVPOD_DECIMAL_H

// Reads the whole of [b, e) as an unsigned decimal number: digits with at
// most one '.' (at least one digit in all), then optionally 'e' or 'E', a
// sign and at least one digit. '.' is the decimal point whatever the locale.
// On success *out is the value rounded once to the nearest double, a tie
// going to the even one (as a correctly rounding strtod gives in the "C"
// locale), and the answer is true. Zero and the magnitudes from 1e-21 up to
// below 1e8 are read; any other value, and any other text, is refused
// (false, *out unchanged).
bool ov_read_decimal(const char *b, const char *e, double *out);

#endif
