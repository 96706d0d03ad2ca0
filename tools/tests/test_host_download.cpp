// File names made from titles a feed chose.
#include <gtest/gtest.h>

#include <string>

#include "download.h"

using namespace ovhost;

namespace {

TEST(SafeFileName, HostileTitles) {
    struct Case {
        std::string feed, episode, ext, name;
    } cases[] = {
        {"Harbour Light", "Fog Signals", "mp3", "Harbour Light - Fog Signals.mp3"},
        {"../../etc", "passwd", "", "etc - passwd"},
        {"a/b\\c", "d:e*f?g\"h<i>j|k", "m4a", "a-b-c - d-e-f-g-h-i-j-k.m4a"},
        {"", ".hidden", "ogg", "hidden.ogg"},
        {"", "..", "", "episode"},
        {"", "", "mp3", "episode.mp3"},
        {"-rf", "x", "", "rf - x"},
        {"esc\x1b[2J", "bel\x07 nl\nend", "", "esc [2J - bel nl end"},
        {"rlo\u202Eevil\u2066", "lrm\u200Ex", "", "rlo evil - lrm x"},
        {"bad\xFF utf", "cut\xE7\x81", "", "bad utf - cut"},
        {"  spaced\t\tout  ", "end. ", "mp3", "spaced out - end.mp3"},
        {"灯台の夜", "Café", "mp3", "灯台の夜 - Café.mp3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(safe_file_name(c.feed, c.episode, c.ext), c.name) << c.feed << " | " << c.episode;
}

TEST(SafeFileName, CapOnACharacterBoundary) {
    std::string title;
    for (int i = 0; i < 100; i++)
        title += "灯";
    std::string n = safe_file_name(title, "", "mp3");
    EXPECT_LE(n.size(), kNameCap + 4);
    EXPECT_EQ((n.size() - 4) % 3, 0u) << n; // whole three-byte characters
    EXPECT_EQ(n.substr(n.size() - 4), ".mp3");
}

TEST(SafeFileName, ExtensionFromTheAddress) {
    EXPECT_EQ(url_extension("https://a.example/x/ep.mp3?sig=1"), "mp3");
    EXPECT_EQ(url_extension("https://a.example/x/ep.M4A#t"), "M4A");
    EXPECT_EQ(url_extension("https://a.example/x.d/ep"), "");
    EXPECT_EQ(url_extension("https://a.example/ep.mp3%2F..%2F"), "");
    EXPECT_EQ(url_extension("https://a.example/ep.toolong"), "");
}

} // namespace
