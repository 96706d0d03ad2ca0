// A host that sets a locale with a decimal comma (setlocale(LC_ALL, "") in a
// German environment) gets the same answers as in the "C" locale. Needs the
// de_DE.UTF-8 locale (scripts/test.sh generates it where it can).
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "ovpod.h"

namespace {

const char *kFeed = "https://pod.example/feed.xml";
const char *kSettings = "{\"URL\":\"https://pod.example/feed.xml\"}";

// Both failure returns give text without any duration_s, so the caller's first search fails and
// prints the reason.
std::string folder_listing() {
    // The durations need their decimal point read as such: 1.5h is 1.5 * 3600 = 5400 s, and 2.5e1m
    // is 25 * 60 = 1500 s.
    const std::string feed =
        "<?xml version=\"1.0\"?><rss version=\"2.0\" "
        "xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\"><channel><title>Show</title>"
        "<item><title>A</title><guid>a</guid><pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate>"
        "<enclosure url=\"https://c.example/a.mp3\" type=\"audio/mpeg\" length=\"12345\"/>"
        "<itunes:duration>1.5h</itunes:duration></item>"
        "<item><title>B</title><guid>b</guid><pubDate>2006-01-02T17:04:05.25+02:00</pubDate>"
        "<enclosure url=\"https://c.example/b.mp3\" type=\"audio/mpeg\" length=\"1\"/>"
        "<itunes:duration>2.5e1m</itunes:duration></item>"
        "</channel></rss>";
    // Without this, the second call could be answered from what was parsed under the first locale.
    ovpod_cache_clear();
    ovpod_fake_reset();
    if (ovpod_use_fake() != 0 || ovpod_fake_set(kFeed, 200, feed.c_str()) != 0) return "setup";
    std::vector<char> out(1 << 16);
    if (ovpod_list(kSettings, kFeed, out.data(), static_cast<int>(out.size())) != 0)
        return "list failed: " + std::string(out.data());
    return out.data();
}

TEST(Locale, DecimalCommaChangesNoAnswer) {
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    const std::string in_c = folder_listing();
    // Pins the baseline to real values, so that two equal failures cannot pass as equal answers.
    ASSERT_NE(in_c.find("\"duration_s\":5400"), std::string::npos) << in_c;
    ASSERT_NE(in_c.find("\"duration_s\":1500"), std::string::npos) << in_c;

    // A failed setlocale leaves the "C" locale in force, where the comparison would prove nothing.
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    ASSERT_STREQ(localeconv()->decimal_point, ",");
    EXPECT_EQ(folder_listing(), in_c);
    EXPECT_EQ(ovpod_parse_duration("1.5h"), 5400);
    // The fraction counts: .9 rounds up to 31536000, while a parse stopping at the point would
    // give 31535999.
    EXPECT_EQ(ovpod_parse_duration("31535999.9"), 31536000);
    // The comma stays invalid even where the locale makes it the decimal point.
    EXPECT_EQ(ovpod_parse_duration("1,5h"), -1);
    // The locale belongs to the whole process, so later tests would inherit the comma.
    setlocale(LC_ALL, "C");
}

} // namespace
