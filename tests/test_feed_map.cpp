// Element names to kinds: the hashed look-up agrees with a plain table over
// every name the mapping knows and the names next to them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovpod_feed_map.h"

namespace {

using namespace fmap;

const struct {
    const char *name;
    kind k;
} kNames[] = {
    {"id", K_ID},
    {"url", K_URL},
    {"item", K_ITEM},
    {"link", K_LINK},
    {"guid", K_GUID},
    {"name", K_NAME},
    {"title", K_TITLE},
    {"entry", K_ENTRY},
    {"image", K_IMAGE},
    {"issued", K_DATE},
    {"author", K_AUTHOR},
    {"pubdate", K_DATE},
    {"updated", K_DATE},
    {"dc:date", K_DC_DATE},
    {"channel", K_CHANNEL},
    {"content", K_CONTENT},
    {"summary", K_SUMMARY},
    {"duration", K_DURATION},
    {"subtitle", K_SUBTITLE},
    {"language", K_LANGUAGE},
    {"enclosure", K_ENCLOSURE},
    {"published", K_DATE},
    {"atom:link", K_ATOM_LINK},
    {"description", K_DESCRIPTION},
    {"dc:language", K_LANGUAGE},
    {"itunes:type", K_ITUNES_TYPE},
    {"psc:chapter", K_PSC_CHAPTER},
    {"itunes:image", K_ITUNES_IMAGE},
    {"podcast:guid", K_PODCAST_GUID},
    {"media:content", K_MEDIA_CONTENT},
    {"itunes:author", K_ITUNES_AUTHOR},
    {"itunes:season", K_SEASON},
    {"itunes:summary", K_ITUNES_SUMMARY},
    {"managingeditor", K_MANAGING_EDITOR},
    {"podcast:locked", K_LOCKED},
    {"itunes:episode", K_EPISODE},
    {"itunes:duration", K_DURATION},
    {"content:encoded", K_CONTENT_ENCODED},
    {"podcast:funding", K_FUNDING},
    {"media:thumbnail", K_MEDIA_THUMBNAIL},
    {"itunes:explicit", K_EXPLICIT},
    {"podcast:chapters", K_CHAPTERS},
    {"itunes:episodetype", K_EPISODE_TYPE},
    {"podcast:transcript", K_TRANSCRIPT},
    {"itunes:new-feed-url", K_NEW_FEED_URL},
};

// The plain reading: ASCII letters in either case, every other byte as it is.
kind plain(const std::string &n) {
    for (const auto &e : kNames) {
        std::string lit = e.name;
        if (lit.size() != n.size()) continue;
        bool same = true;
        for (size_t i = 0; i < n.size() && same; i++) {
            char c = n[i];
            same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == lit[i];
        }
        if (same) return e.k;
    }
    return K_OTHER;
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
}

// Each known name, in other cases, with one byte changed, cut short or
// lengthened; only names the reader could hand over.
std::vector<std::string> candidates() {
    std::vector<std::string> out;
    for (const auto &e : kNames) {
        const std::string n = e.name;
        out.push_back(n);
        std::string up = n, mixed = n;
        for (size_t i = 0; i < n.size(); i++) {
            if (up[i] >= 'a' && up[i] <= 'z') up[i] = static_cast<char>(up[i] - 32);
            if (i % 2 && mixed[i] >= 'a' && mixed[i] <= 'z')
                mixed[i] = static_cast<char>(mixed[i] - 32);
        }
        out.push_back(up);
        out.push_back(mixed);
        for (size_t i = 0; i < n.size(); i++) {
            for (char c : {static_cast<char>(n[i] - 1), static_cast<char>(n[i] + 1), '_', '-', '0',
                           ':', 'x'}) {
                std::string m = n;
                m[i] = c;
                if (name_char(c)) out.push_back(m);
            }
            out.push_back(n.substr(0, i));
            out.push_back(n.substr(i));
        }
        out.push_back(n + "s");
        out.push_back(n + "_");
        out.push_back("x" + n);
    }
    return out;
}

TEST(Classify, AgreesWithThePlainTable) {
    for (const std::string &n : candidates()) {
        // With whole words to read past the name, and with the name at the
        // very end of the input.
        std::string padded = n + std::string(16, 'q');
        EXPECT_EQ(classify(padded.data(), n.size(), padded.size()), plain(n)) << n;
        std::vector<char> exact(n.begin(), n.end());
        EXPECT_EQ(classify(exact.data(), n.size(), n.size()), plain(n)) << n;
    }
}

} // namespace
