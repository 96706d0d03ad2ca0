// Publication dates and durations as feeds write them.
#include <gtest/gtest.h>

#include <string>

#include "ovpod_internal.h"

namespace {

// ms is the expected instant in milliseconds since 1970, or -1 for a text that must be refused.
// Other negative values are real instants, such as the -3600000 in the table, so "less than zero"
// is no test for refusal.
struct date_case {
    const char *in;
    int64_t ms;
};

constexpr int64_t k150405 = 1136214245000; // 2006-01-02T15:04:05Z

// An offset is subtracted from the written time: 15:04:05 +0200 lies 7200000 ms before k150405, at
// 1136207045000. Two-digit years up to 49 mean 20xx and from 50 on 19xx, so 50 falls below 1970
// and is refused. The limits 1970 and 2100 apply to the year as written, before the offset.
// Fractions of a second are cut off, not rounded, and second 60 runs into the next minute:
// 15:04:60 is 1136214300000.
const date_case kDates[] = {
    // RFC 822 / 2822.
    {"Mon, 02 Jan 2006 15:04:05 GMT", k150405},
    {"Mon, 02 Jan 2006 15:04:05 +0200", 1136207045000},
    {"Mon, 02 Jan 2006 15:04:05 -0000", k150405},
    {"Mon, 02 Jan 2006 12:34:05 -0230", k150405},
    {"02 Jan 2006 15:04:05 GMT", k150405},
    {"02 Jan 2006 15:04:05", k150405},
    {"Monday 02 jan 2006 15:04:05", k150405},
    {"Mon,02 JAN 2006 15:04:05 gmt", k150405},
    {"  Mon, 2 Jan 2006 15:04:05 GMT", k150405},
    {"Mon, 02 Jan 2006 15:04 GMT", 1136214240000},
    {"Mon, 02 Jan 2006 15:04", 1136214240000},
    {"Mon, 02 Jan 06 15:04:05 GMT", k150405},
    {"Sun, 01 Jan 49 00:00:00 GMT", 2493072000000},
    {"Fri, 01 Jan 99 00:00:00 GMT", 915148800000},
    {"Sat, 01 Jan 100 00:00:00 GMT", 946684800000}, // three digits: 1900 added
    {"Thu, 01 Jan 70 00:00:00 GMT", 0},
    {"Mon, 02 Jan 2006 10:04:05 EST", k150405},
    {"Mon, 02 Jan 2006 11:04:05 EDT", k150405},
    {"Mon, 02 Jan 2006 09:04:05 CST", k150405},
    {"Mon, 02 Jan 2006 10:04:05 CDT", k150405},
    {"Mon, 02 Jan 2006 08:04:05 MST", k150405},
    {"Mon, 02 Jan 2006 09:04:05 MDT", k150405},
    {"Mon, 02 Jan 2006 07:04:05 PST", k150405},
    {"Mon, 02 Jan 2006 08:04:05 pdt", k150405},
    {"Mon, 02 Jan 2006 15:04:05 UT", k150405},
    {"Mon, 02 Jan 2006 15:04:05 UTC", k150405},
    {"Mon, 02 Jan 2006 15:04:05 Z", k150405},
    {"Mon, 02 Jan 2006 15:04:05 CEST", k150405}, // unknown zone: UTC
    {"Mon, 02 Jan 2006 15:04:05 +0000 (UTC)", k150405},
    {"Mon, 02 Jan 2006 17:04:05 +02:00", k150405}, // ISO-style offset
    {"Sat, 01 Jan 2000 00:30:00 +0100", 946683000000},
    {"Mon, 02 January 2006 15:04:05", k150405},
    {"Mon, 02 Sept 2006 15:04:05", 1157209445000},
    {"Tue, 10 January 2023 08:00:00 GMT", 1673337600000},
    {"08 July 2012 10:00:00 GMT", 1341741600000},
    {"Mon, 02 JANUARY 2006 15:04:05", k150405},
    {"Mon, 02 Janu 2006 15:04:05", -1},
    {"Mon, 02 Septe 2006 15:04:05", -1},
    // Fields of any length up to four digits, range-checked afterwards.
    {"Mon, 03 Jan 2011 012:31:50 CST", 1294079510000},
    {"Mon, 02 Jan 2006 0015:004:0005", k150405},
    {"Mon, 0002 Jan 2006 15:04:05", k150405},
    {"Mon, 02 Jan 2006 00015:04:05", -1},
    {"Mon, 02 Jan 2006 15:04:00005", -1},
    {"Mon, 02 Jan 2006 100:04:05", -1},
    // Whatever is written before the comma is the weekday.
    {"Mon., 03 Jan 2011 12:31:50 GMT", 1294057910000},
    {"Thurs, 06 Jan 2011 12:31:50 GMT", 1294317110000},
    {"Lundi 1er, 02 Jan 2006 15:04:05", -1}, // a digit before the comma
    {", 02 Jan 2006 15:04:05", k150405},
    {"foo, bar", -1},
    // The C library's asctime form, in UTC.
    {"Mon Jan  2 15:04:05 2006", k150405},
    {"Mon Jan 02 15:04:05 2006", k150405},
    {"Mon Jan  2 15:04:05 2006 GMT", -1},
    {"Mon Jan  2 15:04 2006", 1136214240000},
    {"Mon Foo  2 15:04:05 2006", -1},
    {"Mon Jan  2 2006", -1},
    {"Mon, 02 Foo 2006 15:04:05", -1},
    {"Mon, 02 Jan 2006 15:04:05 +2400", -1},
    {"Mon, 02 Jan 2006 15:04:05 +0260", -1},
    {"Mon, 02 Jan 2006 15:04:05 +2", -1},
    {"Mon, 32 Jan 2006 15:04:05", -1},
    {"Mon, 29 Feb 2006 15:04:05", -1},
    {"Mon, 02 Jan 2006 24:00:00", -1},
    {"Mon, 02 Jan 2006 15:60:00", -1},
    {"Mon, 02 Jan 2006 15:04:61", -1},
    {"Mon, 02 Jan 6 15:04:05", -1},
    {"Mon, 02 Jan 12006 15:04:05", -1},
    {"Mon, 02 Jan 2006", 1136160000000}, // a date alone is midnight UTC
    {"10 Jan 2023", 1673308800000},
    {"10 Jan 2023 ", 1673308800000},
    {"10 Jan 2023x", -1},
    {"Mon, 02 Jan 2006 15", -1},
    {"Mon, 02 Jan 50 00:00:00 GMT", -1}, // 1950
    {"Mon, 02 Jan 2101 00:00:00 GMT", -1},
    // ISO 8601 / RFC 3339.
    {"2006-01-02T15:04:05Z", k150405},
    {"2006-01-02t15:04:05z", k150405},
    {"2006-01-02 15:04:05.123", k150405},
    {"2006-01-02\t15:04:05,5Z", k150405},
    {"2006-01-02T15:04:05.999999999+00:00", k150405},
    {"2006-01-02T17:04:05+02:00", k150405},
    {"2006-01-02T15:04:05+0200", 1136207045000},
    {"2006-01-02T15:04:05+02", 1136207045000},
    {"2006-01-02T12:34:05-02:30", k150405},
    {"2006-01-02T15:04:05 +02:00", 1136207045000},
    {"2006-01-02T23:30:00-02:00", 1136251800000},
    {"2000-01-01T00:30:00+01:00", 946683000000}, // back across a year end
    {"2000-12-31T23:30:00-01:00", 978309000000}, // forward across one
    {"1970-01-01T00:00:00+01:00", -3600000},     // fields in range, instant before 1970
    {"2006-01-02T15:04Z", 1136214240000},
    {"2006-01-02T15:04:60Z", 1136214300000},
    {"  2006-01-02T15:04:05", k150405},
    {"2000-02-29T00:00:00Z", 951782400000},
    {"2100-12-31T23:59:59Z", 4133980799000},
    {"2006-01-02", 1136160000000},
    {"2023-01-10", 1673308800000},
    {"2006-01-02T0015:04:05Z", k150405},
    {"2006-01-02T00015:04:05Z", -1},
    {"2006-01-02T", -1},
    {"2006-01-02T15", -1},
    {"2006-01-02X15:04:05Z", -1},
    {"2006-01-02T24:00:00Z", -1},
    {"2006-01-02T15:04:05+24:00", -1},
    {"2006-01-02T15:04:05+02:60", -1},
    {"2006-01-02T15:04:05+2:00", -1},
    {"2006-01-02T15:04:05+020", -1},
    {"1969-12-31T23:59:59Z", -1},
    {"2101-01-01T00:00:00Z", -1},
    {"2001-02-29T00:00:00Z", -1},
    {"1900-02-29T00:00:00Z", -1},
    {"2006-04-31T00:00:00Z", -1},
    {"2006-13-01T00:00:00Z", -1},
    {"2006-00-01T00:00:00Z", -1},
    {"2006-01-00T00:00:00Z", -1},
    // Neither.
    {"", -1},
    {" \t ", -1},
    {"yesterday", -1},
    {"1136214245", -1},
    {"2006/01/02 15:04:05", -1},
};

TEST(ParseDate, Table) {
    for (const auto &c : kDates)
        EXPECT_EQ(ovpod_parse_date(c.in), c.ms) << '"' << c.in << '"';
    // Null is tested apart from the table, whose failure message streams the text and so needs a
    // real string.
    EXPECT_EQ(ovpod_parse_date(nullptr), -1);
}

TEST(ParseDate, StopsAtTheEndOfAShortText) {
    // Every prefix of a valid date is read without looking past its end
    // (the sanitizer build catches an overread).
    const char *full[] = {"Mon, 02 Jan 2006 15:04:05 +0200", "2006-01-02T15:04:05.5+02:00",
                          "Mon Jan  2 15:04:05 2006", "Mon., 03 Jan 2011"};
    for (const char *f : full) {
        std::string s(f);
        for (size_t n = 0; n <= s.size(); n++) {
            std::string cut = s.substr(0, n);
            // The block has room for exactly n characters and the terminator, so reading one byte
            // further leaves it. The buffer of a std::string may be larger than its text and would
            // hide that.
            char *heap = static_cast<char *>(malloc(n + 1));
            // Copying n + 1 bytes takes the terminator along. The result of the parse is ignored
            // because some prefixes are valid dates themselves: the first 16 characters of the
            // first text are "Mon, 02 Jan 2006".
            memcpy(heap, cut.c_str(), n + 1);
            (void)ovpod_parse_date(heap);
            free(heap);
        }
    }
}

// secs is in whole seconds, with -1 for a refused text; "-0" is accepted as 0.
struct duration_case {
    const char *in;
    int64_t secs;
};

// With a colon the text is read as clock fields, the first up to 999 and the later ones up to 59:
// 999:59 is 999 * 60 + 59 = 59999. Otherwise it is a decimal number with an optional unit, and
// halves round up, so 2.5 gives 3. The number must be below 31536000, the seconds of 365 days,
// before unit and rounding apply: 8760h passes and yields just that value, while a plain 31536000
// is refused.
const duration_case kDurations[] = {
    {"1:02:03", 3723},
    {"45:30", 2730},
    {"  45:30", 2730},
    {"00:00:00", 0},
    {"999:59:59", 3599999},
    {"999:59", 59999},
    {"1000:00:00", -1},
    {"1000:00", -1},
    {"1:60", -1},
    {"0:59:60", -1},
    {"0:60:00", -1},
    {"1::30", -1},
    {":30", -1},
    {"1:", -1},
    {"a:30", -1},
    {"1:2:3:4", -1},
    {"1:30 min", 90}, // the leading digits of a field count
    {"1:2x", 62},
    {"3600", 3600},
    {"1.5h", 5400},
    {"1.5 h", 5400},
    {"90min", 5400},
    {"2 hours", 7200},
    {"30s", 30},
    {"1e3s", 1000},
    {"1E3", 1000},
    {"2.5", 3},
    {"0.4", 0},
    {"0.5", 1},
    {"5.", 5},
    {".5", 1},
    {"+5", 5},
    {"-0", 0},
    {"31535999.4", 31535999},
    {"31535999.9", 31536000}, // below a year before the rounding
    {"8760h", 31536000},      // the year limit applies before the unit
    {"31535999.99999999", 31536000},
    {"31535999.999999999", -1}, // the nearest double is a year
    {"31535999.9999999981373548507690429687", 31536000},
    {"31535999.99999999813735485076904296875", -1},                 // a tie goes to the even double
    {"1.49999999999999988897769753748434595763683319091796875", 2}, // tie: 1.5
    {"1.49999999999999988897769753748434595763683319091796874", 1},
    {"0.0416666666666666608842550800773096852935850620269775390625m", 2}, // tie: even below
    {"0.04166666666666666088425508007730968529358506202697753906251m", 3},
    {"0.4999999999999999", 0},
    {"0.49999999999999994", 1}, // adding the half rounds to 1
    {"2.4999999999999999", 3},  // reads as 2.5
    {"0.000000000000000000001e21", 1},
    {"1e-21", 0},
    {"99999999.9999999999", -1},
    {"1e-400", 0},
    {"0.000000000000000000000000001", 0},
    {"-5", -1},
    {"-0.001", -1},
    {"31536000", -1},
    {"1e8", -1},
    {"1e400", -1},
    {"100000000000000000000000000000", -1},
    {"10x", -1},
    {"1.5H", -1},
    {"1,5h", -1}, // '.' is the decimal point whatever the locale
    {"0x10", -1}, // decimal only
    {".", -1},
    {"e5", -1},
    {"1e", -1},
    {"nan", -1},
    {"NaN", -1},
    {"+nan", -1},
    {"-nan", -1},
    {"nan(0x1)", -1},
    {"inf", -1},
    {"-inf", -1},
    {"Infinity", -1},
    {"", -1},
    {"   ", -1},
    {"\t", -1},
};

TEST(ParseDuration, Table) {
    for (const auto &c : kDurations)
        EXPECT_EQ(ovpod_parse_duration(c.in), c.secs) << '"' << c.in << '"';
    EXPECT_EQ(ovpod_parse_duration(nullptr), -1);
}

TEST(ParseDuration, LongDigitRuns) {
    // Lies exactly halfway between two neighbouring doubles near 1/24. Times 60, the lower one
    // stays under 2.5 and rounds to 2, while the upper one gives 3, so the result tells which was
    // chosen. The exact tie takes the lower.
    const std::string tie = "0.0416666666666666608842550800773096852935850620269775390625";
    // The exponents below depend on this length: "5" followed by z is 5 * 10^10000, so e-10000
    // brings it back to 5 and e-9999 to 50. Changing the length means changing them too.
    const std::string z(10000, '0'), nines(10000, '9');
    // In the row "0.5e" + z + "1" the zeros merely lead the exponent, which is 1, so the value is
    // 5. The nearest double to 1.999... is 2. The last row, 10^10000, is far above the year limit
    // and must be refused.
    const struct {
        std::string in;
        int64_t secs;
    } cases[] = {
        // Digits far past the last one that can matter still break a tie.
        {tie + z + "m", 2},
        {tie + z + "1m", 3},
        {"0." + z + "5", 0},
        {"1." + z + "1", 1},
        {z + "1", 1},
        {"1." + nines, 2},
        {"0.5" + z, 1},
        {"5" + z + "e-10000", 5},
        {"5" + z + "e-9999", 50},
        {"0.5e" + z + "1", 5},
        {"1" + z, -1},
    };
    // The message shows the first 80 characters, since each of these texts is more than ten
    // thousand long.
    for (const auto &c : cases)
        EXPECT_EQ(ovpod_parse_duration(c.in.c_str()), c.secs) << c.in.substr(0, 80);
}

TEST(ParseDuration, LongClockTextsAreRefused) {
    // A colon text of 64 bytes or more is refused, even when its fields are fine.
    std::string ok = std::string(60, '0') + "1:00"; // 64 bytes
    // One zero less makes 63 bytes, the longest length accepted, and reads as 1 minute and 0
    // seconds. The limit of 999 on the first field therefore concerns its value, not its number of
    // digits.
    EXPECT_EQ(ovpod_parse_duration(ok.substr(1).c_str()), 60);
    EXPECT_EQ(ovpod_parse_duration(ok.c_str()), -1);
}

} // namespace
