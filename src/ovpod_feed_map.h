// The mapping of feed elements into the feed model, apart from the XML
// readers (ovpod_xml_reader.h, and the differential reference in tests). What
// each element means is one row of the table of field rules below; the
// readers reach the mapping only through the seam at the end of this file.
#ifndef OVPOD_FEED_MAP_H
#define OVPOD_FEED_MAP_H

#include "ovpod_internal.h"
#include "ovpod_xml_seam.h"
#include "ovpod_podcast_ns.h"
#include "ovpod_values.h"

namespace fmap {

// ---------------------------------------------------------------------------
// Element kinds the mapping tells apart, found once per open tag.

enum kind : unsigned char {
    K_OTHER,
    K_ITEM,
    K_ENTRY,
    K_LIVE_ITEM, // podcast:liveItem: next to the others that open an item
    K_ENCLOSURE,
    K_LINK,
    K_ITUNES_IMAGE,
    K_IMAGE,
    K_TITLE,
    K_GUID,
    K_ID,
    K_DURATION, // itunes:duration, duration
    K_DATE,     // pubdate, published, issued, updated
    K_DC_DATE,  // dc:date, a date element outside Atom
    K_URL,
    K_CHANNEL,
    K_MEDIA_CONTENT,
    // episode details and the feed's facts
    K_DESCRIPTION,
    K_CONTENT_ENCODED,
    K_ITUNES_SUMMARY,
    K_CONTENT, // Atom
    K_SUMMARY, // Atom
    K_SUBTITLE,
    K_ITUNES_AUTHOR,
    K_MANAGING_EDITOR,
    K_AUTHOR,
    K_NAME,
    K_LANGUAGE, // language, dc:language
    K_NEW_FEED_URL,
    K_PODCAST_GUID,
    K_LOCKED,
    K_ITUNES_TYPE,
    K_ATOM_LINK,
    K_FUNDING,
    K_MEDIA_THUMBNAIL,
    K_SEASON,
    K_EPISODE,
    K_EPISODE_TYPE,
    K_EXPLICIT,
    K_CHAPTERS,
    K_PSC_CHAPTER,
    K_TRANSCRIPT,
    // The extension's elements (ovpod_podcast_ns.cpp), in the order of its
    // node kinds.
    K_NS_FIRST,
    K_PC_SEASON = K_NS_FIRST,
    K_PC_EPISODE,
    K_PERSON,
    K_ALTERNATE,
    K_SOURCE,
    K_INTEGRITY,
    K_SOUNDBITE,
    K_ITUNES_SUBTITLE,
    K_ITUNES_KEYWORDS,
    K_ITUNES_TITLE,
    K_VALUE,
    K_RECIPIENT,
    K_TIME_SPLIT,
    K_PC_IMAGE,
    K_PC_IMAGES,
    K_LOCATION,
    K_LICENSE,
    K_SOCIAL,
    K_CHAT,
    K_TXT,
    K_CATEGORY,
    K_OWNER,
    K_OWNER_NAME,
    K_OWNER_EMAIL,
    K_COMPLETE,
    K_UPDATE_FREQ,
    K_MEDIUM,
    K_TRAILER,
    K_PODROLL,
    K_PUBLISHER,
    K_REMOTE_ITEM,
    K_ITUNES_BLOCK,
    K_PC_BLOCK,
    kKinds
};
static_assert(K_PC_BLOCK - K_NS_FIRST + 1 == NK_BLOCK, "element kinds follow the node kinds");

// Names of up to 15 bytes are packed into two little-endian words with bit 5
// set in every byte. For name characters that is exactly ASCII lower-casing
// ('_' turns into 0x7F, which no keyword holds), so a keyword test is one
// comparison of words.
struct key {
    uint64_t a, b;
    constexpr bool operator==(const key &o) const { return a == o.a && b == o.b; }
};

template <size_t N> constexpr key K(const char (&lit)[N]) {
    key k{0, 0};
    for (size_t i = 0; i + 1 < N; i++)
        (i < 8 ? k.a : k.b) |= static_cast<uint64_t>(static_cast<unsigned char>(lit[i]))
                               << (8 * (i % 8));
    return k;
}

// The bytes of a name of l bytes (0 to 15) within its two words.
struct name_masks {
    key m[16];
    constexpr name_masks() : m() {
        for (size_t l = 0; l < 16; l++) {
            const size_t la = l < 8 ? l : 8, lb = l - la;
            m[l].a = la == 8 ? ~0ull : (1ull << (8 * la)) - 1;
            m[l].b = (1ull << (8 * lb)) - 1;
        }
    }
};
inline constexpr name_masks kNameMasks;

inline key name_key(const char *n, size_t l, size_t avail) {
    uint64_t a, b;
    if (avail >= 16) {
        memcpy(&a, n, 8);
        memcpy(&b, n + 8, 8);
    } else {
        unsigned char t[16] = {};
        memcpy(t, n, l);
        memcpy(&a, t, 8);
        memcpy(&b, t + 8, 8);
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    a = __builtin_bswap64(a);
    b = __builtin_bswap64(b);
#endif
    const uint64_t lower = 0x2020202020202020ull;
    // Masks looked up, not branched on: the length of a name is anyone's
    // guess.
    const key &mk = kNameMasks.m[l];
    return key{(a | lower) & mk.a, (b | lower) & mk.b};
}

// Names of 16 to 23 bytes as three words: the first 16 bytes and the last 8
// (overlapping), lower-cased the same way.
struct long_key {
    uint64_t a, b, c;
};
template <size_t N> constexpr long_key LK(const char (&lit)[N]) {
    static_assert(N - 1 >= 16 && N - 1 <= 23);
    auto word = [&](size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; i++)
            v |= static_cast<uint64_t>(static_cast<unsigned char>(lit[at + i])) << (8 * i);
        return v | 0x2020202020202020ull;
    };
    return long_key{word(0), word(8), word(N - 1 - 8)};
}

// Names longer than a key: few, but one of them stands in every item.
// The one name beyond three words, out of the way of the others.
__attribute__((noinline)) inline kind classify_26(const char *n) {
    static const char kAlt[] = "podcast:alternateenclosure";
    for (size_t i = 0; i < 26; i++)
        if ((static_cast<unsigned char>(n[i]) | 0x20) != static_cast<unsigned char>(kAlt[i]))
            return K_OTHER;
    return K_ALTERNATE;
}

inline kind classify_long(const char *n, size_t l) {
    if (l > 23) return l == 26 ? classify_26(n) : K_OTHER;
    uint64_t w[3];
    memcpy(&w[0], n, 8);
    memcpy(&w[1], n + 8, 8);
    memcpy(&w[2], n + l - 8, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (uint64_t &x : w)
        x = __builtin_bswap64(x);
#endif
    for (uint64_t &x : w)
        x |= 0x2020202020202020ull;
    auto is = [&w](const long_key &k) { return w[0] == k.a && w[1] == k.b && w[2] == k.c; };
    switch (l) {
    case 16:
        if (is(LK("podcast:chapters"))) return K_CHAPTERS;
        if (is(LK("podcast:location"))) return K_LOCATION;
        if (is(LK("podcast:liveitem"))) return K_LIVE_ITEM;
        break;
    case 17:
        if (is(LK("podcast:soundbite"))) return K_SOUNDBITE;
        if (is(LK("podcast:integrity"))) return K_INTEGRITY;
        if (is(LK("podcast:publisher"))) return K_PUBLISHER;
        break;
    case 18:
        if (is(LK("itunes:episodetype"))) return K_EPISODE_TYPE;
        if (is(LK("podcast:transcript"))) return K_TRANSCRIPT;
        if (is(LK("podcast:remoteitem"))) return K_REMOTE_ITEM;
        break;
    case 19:
        if (is(LK("itunes:new-feed-url"))) return K_NEW_FEED_URL;
        break;
    case 22:
        if (is(LK("podcast:valuerecipient"))) return K_RECIPIENT;
        if (is(LK("podcast:valuetimesplit"))) return K_TIME_SPLIT;
        if (is(LK("podcast:socialinteract"))) return K_SOCIAL;
        break;
    case 23:
        if (is(LK("podcast:updatefrequency"))) return K_UPDATE_FREQ;
        break;
    default:
        break;
    }
    return K_OTHER;
}

// The keywords of up to 15 bytes and their kinds.
struct keyword {
    key k;
    kind kd;
};
inline constexpr keyword kKeywords[] = {
    {K("id"), K_ID},
    {K("url"), K_URL},
    {K("item"), K_ITEM},
    {K("link"), K_LINK},
    {K("guid"), K_GUID},
    {K("name"), K_NAME},
    {K("title"), K_TITLE},
    {K("entry"), K_ENTRY},
    {K("image"), K_IMAGE},
    {K("issued"), K_DATE},
    {K("author"), K_AUTHOR},
    {K("pubdate"), K_DATE},
    {K("updated"), K_DATE},
    {K("dc:date"), K_DC_DATE},
    {K("channel"), K_CHANNEL},
    {K("content"), K_CONTENT},
    {K("summary"), K_SUMMARY},
    {K("duration"), K_DURATION},
    {K("subtitle"), K_SUBTITLE},
    {K("language"), K_LANGUAGE},
    {K("enclosure"), K_ENCLOSURE},
    {K("published"), K_DATE},
    {K("atom:link"), K_ATOM_LINK},
    {K("description"), K_DESCRIPTION},
    {K("dc:language"), K_LANGUAGE},
    {K("itunes:type"), K_ITUNES_TYPE},
    {K("psc:chapter"), K_PSC_CHAPTER},
    {K("itunes:image"), K_ITUNES_IMAGE},
    {K("podcast:guid"), K_PODCAST_GUID},
    {K("media:content"), K_MEDIA_CONTENT},
    {K("itunes:author"), K_ITUNES_AUTHOR},
    {K("itunes:season"), K_SEASON},
    {K("itunes:summary"), K_ITUNES_SUMMARY},
    {K("managingeditor"), K_MANAGING_EDITOR},
    {K("podcast:locked"), K_LOCKED},
    {K("itunes:episode"), K_EPISODE},
    {K("itunes:duration"), K_DURATION},
    {K("content:encoded"), K_CONTENT_ENCODED},
    {K("podcast:funding"), K_FUNDING},
    {K("media:thumbnail"), K_MEDIA_THUMBNAIL},
    {K("itunes:explicit"), K_EXPLICIT},
    {K("podcast:season"), K_PC_SEASON},
    {K("podcast:episode"), K_PC_EPISODE},
    {K("podcast:person"), K_PERSON},
    {K("podcast:source"), K_SOURCE},
    {K("itunes:subtitle"), K_ITUNES_SUBTITLE},
    {K("itunes:keywords"), K_ITUNES_KEYWORDS},
    {K("itunes:title"), K_ITUNES_TITLE},
    {K("podcast:value"), K_VALUE},
    {K("podcast:image"), K_PC_IMAGE},
    {K("podcast:images"), K_PC_IMAGES},
    {K("podcast:license"), K_LICENSE},
    {K("podcast:chat"), K_CHAT},
    {K("podcast:txt"), K_TXT},
    {K("itunes:category"), K_CATEGORY},
    {K("itunes:owner"), K_OWNER},
    {K("itunes:name"), K_OWNER_NAME},
    {K("itunes:email"), K_OWNER_EMAIL},
    {K("itunes:complete"), K_COMPLETE},
    {K("podcast:medium"), K_MEDIUM},
    {K("podcast:trailer"), K_TRAILER},
    {K("podcast:podroll"), K_PODROLL},
    {K("itunes:block"), K_ITUNES_BLOCK},
    {K("podcast:block"), K_PC_BLOCK},
};

// A multiplicative hash that sends every keyword to a slot of its own among
// 128, so a name needs one look-up and one key comparison. A key holds its
// length (its bytes past the name are zero, its name bytes never are), so
// equal keys mean equal names.
constexpr uint64_t kKeywordMul = 0x936346638bc0ce49ull;
constexpr unsigned keyword_slot(key k) {
    return static_cast<unsigned>(((k.a ^ k.b) * kKeywordMul) >> 57);
}

// Slot to its keyword. A slot no keyword takes holds a key no name gives
// (every byte set: a name's key ends in a zero byte), so the look-up needs
// no test of its own.
struct keyword_slots {
    keyword at[128];
    bool clash;
};
constexpr keyword_slots make_keyword_slots() {
    keyword_slots t{};
    for (keyword &w : t.at)
        w = keyword{key{~0ull, ~0ull}, K_OTHER};
    for (const keyword &w : kKeywords) {
        unsigned s = keyword_slot(w.k);
        if (t.at[s].kd != K_OTHER) t.clash = true;
        t.at[s] = w;
    }
    return t;
}
inline constexpr keyword_slots kKeywordSlots = make_keyword_slots();
static_assert(!kKeywordSlots.clash, "two keywords share a slot: pick another multiplier");

// The kind of the element named [n, n+l); avail: bytes of input from n on
// (the name may be read in whole words).
inline kind classify(const char *n, size_t l, size_t avail) {
    if (l == 0) return K_OTHER;
    if (l > 15) return classify_long(n, l);
    const key k = name_key(n, l, avail);
    const keyword &w = kKeywordSlots.at[keyword_slot(k)];
    return w.k == k ? w.kd : K_OTHER;
}

// ---------------------------------------------------------------------------
// The table of field rules

// Where an element stands as the rules tell it apart, once for RSS and once
// for Atom (plus kContexts): in an item, right under it (Atom: the entry) or
// deeper; outside items, right under the channel (Atom: the root), right
// under an element that stands there, or anywhere else.
enum : int { C_ITEM_TOP, C_ITEM_IN, C_FEED_TOP, C_FEED_SUB, C_OUT, kContexts };

constexpr uint16_t at_ctx(int c, int atom) {
    return static_cast<uint16_t>(1u << (c + (atom ? kContexts : 0)));
}
// Scopes of a row: sets of contexts.
enum : uint16_t {
    S_ITEM = at_ctx(C_ITEM_TOP, 0),
    S_ENTRY = at_ctx(C_ITEM_TOP, 1),
    S_IN_ITEM = S_ITEM | at_ctx(C_ITEM_IN, 0),
    S_IN_ENTRY = S_ENTRY | at_ctx(C_ITEM_IN, 1),
    S_CHANNEL = at_ctx(C_FEED_TOP, 0),
    S_FEED = at_ctx(C_FEED_TOP, 1),
    S_UNDER_CHANNEL = at_ctx(C_FEED_SUB, 0),
    S_UNDER_FEED = at_ctx(C_FEED_SUB, 1),
    S_OUT_RSS = S_CHANNEL | S_UNDER_CHANNEL | at_ctx(C_OUT, 0),
    S_OUT_ATOM = S_FEED | S_UNDER_FEED | at_ctx(C_OUT, 1),
    S_TOP_ITEMS = S_ITEM | S_ENTRY,
    S_IN_ITEMS = S_IN_ITEM | S_IN_ENTRY,
    S_TOP_FEEDS = S_CHANNEL | S_FEED,
    S_OUT = S_OUT_RSS | S_OUT_ATOM,
    S_DEEP_ITEMS = at_ctx(C_ITEM_IN, 0) | at_ctx(C_ITEM_IN, 1),
    S_UNDER_FEEDS = S_UNDER_CHANNEL | S_UNDER_FEED,
};

// What an element feeds. The item's fields come first: their ranks start
// again with every item. F_NONE with a gathering: the text is read (and so
// checked) but kept nowhere.
enum field : unsigned char {
    F_NONE,
    F_TITLE,
    F_ID,
    F_LINK_TEXT, // an Atom link's text: the address when no candidate gave one
    F_WEB,       // the episode's web page (RSS)
    F_DURATION,
    F_DATE,
    F_NOTES,
    F_IMAGE,
    F_SEASON,
    F_EPISODE,
    F_EPISODE_TYPE,
    F_EXPLICIT,
    F_NS, // a node of the item's extension (ovpod_podcast_ns.cpp)
    kItemFields,
    F_FEED_TITLE = kItemFields,
    F_FEED_IMAGE, // the url of the channel's image
    F_FEED_DESCRIPTION,
    F_FEED_AUTHOR,
    F_FEED_LINK,
    F_FEED_LANGUAGE,
    F_NEW_FEED_URL,
    F_PODCAST_GUID,
    F_LOCKED,
    F_SHOW_TYPE,
    F_FUNDING_TEXT,
    F_FEED_NS, // a node of the feed's extension
    kFields
};

// Readers of an element's attributes (or-ed).
enum : unsigned char {
    A_MEDIA = 1, // a candidate for the item's media element (map_media)
    A_ITEM = 2,  // an episode detail (map_item_attrs)
    A_FEED = 4,  // a fact of the feed (map_feed_attrs)
    A_NS = 32,   // a node of the extension, or a live item (podns::on_open)
};

// One rule: where the element counts, what it feeds, its rank against the
// other sources of that field (higher wins whatever the order; 0: the first
// wins), how its text is gathered, which readers take its attributes, and
// for a child of a detail element the kind its parent must be. A row with no
// gathering and readers only is an element whose attributes alone matter.
struct rule {
    kind k;
    uint16_t scope;
    field f;
    signed char rank;
    unsigned char gather;
    unsigned char attrs;
    kind under = K_OTHER;
};

constexpr unsigned char G0 = kGatherNone, GS = kGatherStrict, GL = kGatherLenient;

// A new element: its kind (enum kind, and its name in kKeywords or, past 15
// bytes, classify_long), then a row here. A new field besides: its name in
// enum field (an item's before kItemFields) and its reading in map_text (a
// text) or map_item_attrs / map_feed_attrs (attributes); a repeated one is
// kept in a bounded list there, as transcripts and funding are. A new place
// (a live item, say) is a context: enum C_*, its scopes and context().

inline constexpr rule kRules[] = {
    // kind              scope            field               rank gather attrs
    {K_TITLE, S_IN_ITEMS, F_TITLE, 0, GS, 0},
    {K_TITLE, S_OUT, F_FEED_TITLE, 0, GS, 0},
    {K_GUID, S_IN_ITEMS, F_ID, 0, GS, 0},
    {K_GUID, S_OUT, F_NONE, 0, GS, 0},
    {K_ID, S_IN_ENTRY, F_ID, 0, GS, 0},
    {K_ID, S_OUT_ATOM, F_NONE, 0, GS, 0},
    {K_DURATION, S_IN_ITEMS, F_DURATION, 0, GS, 0},
    {K_DURATION, S_OUT, F_NONE, 0, GS, 0},
    {K_DATE, S_IN_ITEMS, F_DATE, 0, GS, 0},
    {K_DATE, S_OUT, F_NONE, 0, GS, 0},
    {K_DC_DATE, S_IN_ITEM, F_DATE, 0, GL, 0},
    {K_DC_DATE, S_OUT_RSS, F_NONE, 0, GL, 0},
    {K_URL, S_IN_ITEMS, F_NONE, 0, GS, 0},
    {K_URL, S_OUT, F_FEED_IMAGE, 0, GS, 0},
    {K_LINK, S_ITEM, F_WEB, 0, GS, 0},
    {K_LINK, S_IN_ENTRY, F_LINK_TEXT, 0, GS, A_MEDIA | A_ITEM},
    {K_LINK, S_CHANNEL, F_FEED_LINK, 0, GS, A_FEED},
    {K_LINK, S_FEED, F_NONE, 0, GS, A_FEED},
    {K_LINK, S_OUT_ATOM & ~S_FEED, F_NONE, 0, GS, 0},
    {K_ATOM_LINK, S_TOP_FEEDS, F_NONE, 0, G0, A_FEED},
    {K_ENCLOSURE, S_IN_ITEMS, F_NONE, 0, G0, A_MEDIA},
    {K_MEDIA_CONTENT, S_IN_ITEMS, F_NONE, 0, G0, A_MEDIA},
    // show notes: the fullest form wins
    {K_CONTENT_ENCODED, S_ITEM, F_NOTES, 3, GL, 0},
    {K_DESCRIPTION, S_ITEM, F_NOTES, 2, GL, 0},
    {K_CONTENT, S_ENTRY, F_NOTES, 3, GL, 0},
    {K_SUMMARY, S_ENTRY, F_NOTES, 2, GL, 0},
    {K_ITUNES_SUMMARY, S_TOP_ITEMS, F_NOTES, 1, GL, 0},
    {K_ITUNES_IMAGE, S_IN_ITEMS, F_IMAGE, 2, G0, A_ITEM},
    {K_MEDIA_THUMBNAIL, S_IN_ITEMS, F_IMAGE, 1, G0, A_ITEM},
    {K_SEASON, S_TOP_ITEMS, F_SEASON, 0, GL, 0},
    {K_EPISODE, S_TOP_ITEMS, F_EPISODE, 0, GL, 0},
    {K_EPISODE_TYPE, S_TOP_ITEMS, F_EPISODE_TYPE, 0, GL, 0},
    {K_EXPLICIT, S_TOP_ITEMS, F_EXPLICIT, 0, GL, 0},
    {K_CHAPTERS, S_IN_ITEMS, F_NONE, 0, G0, A_ITEM},
    {K_PSC_CHAPTER, S_IN_ITEMS, F_NONE, 0, G0, A_ITEM},
    {K_TRANSCRIPT, S_IN_ITEMS, F_NONE, 0, G0, A_ITEM},
    // the feed's facts
    {K_ITUNES_IMAGE, S_TOP_FEEDS, F_NONE, 0, G0, A_FEED},
    {K_DESCRIPTION, S_CHANNEL, F_FEED_DESCRIPTION, 2, GL, 0},
    {K_SUBTITLE, S_FEED, F_FEED_DESCRIPTION, 2, GL, 0},
    {K_ITUNES_SUMMARY, S_TOP_FEEDS, F_FEED_DESCRIPTION, 1, GL, 0},
    {K_ITUNES_AUTHOR, S_TOP_FEEDS, F_FEED_AUTHOR, 2, GL, 0},
    {K_MANAGING_EDITOR, S_CHANNEL, F_FEED_AUTHOR, 1, GL, 0},
    {K_NAME, S_UNDER_FEED, F_FEED_AUTHOR, 1, GL, 0, K_AUTHOR},
    {K_LANGUAGE, S_CHANNEL, F_FEED_LANGUAGE, 0, GL, 0},
    {K_NEW_FEED_URL, S_TOP_FEEDS, F_NEW_FEED_URL, 0, GL, 0},
    {K_PODCAST_GUID, S_TOP_FEEDS, F_PODCAST_GUID, 0, GL, 0},
    {K_LOCKED, S_TOP_FEEDS, F_LOCKED, 0, GL, 0},
    {K_ITUNES_TYPE, S_TOP_FEEDS, F_SHOW_TYPE, 0, GL, 0},
    {K_FUNDING, S_TOP_FEEDS, F_FUNDING_TEXT, 0, GL, A_FEED},
    // Podcasting 2.0 and Apple's tags: the extension's reader keeps each
    // within its cap (and a child only under a kept container)
    {K_PC_SEASON, S_TOP_ITEMS, F_NS, 0, GL, A_NS},
    {K_PC_EPISODE, S_TOP_ITEMS, F_NS, 0, GL, A_NS},
    {K_PERSON, S_TOP_ITEMS, F_NS, 0, GL, A_NS},
    {K_PERSON, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_ALTERNATE, S_TOP_ITEMS, F_NONE, 0, G0, A_NS},
    {K_SOURCE, S_DEEP_ITEMS, F_NONE, 0, G0, A_NS, K_ALTERNATE},
    {K_INTEGRITY, S_DEEP_ITEMS, F_NONE, 0, G0, A_NS, K_ALTERNATE},
    {K_SOUNDBITE, S_TOP_ITEMS, F_NS, 0, GL, A_NS},
    {K_ITUNES_SUBTITLE, S_TOP_ITEMS, F_NS, 0, GL, A_NS},
    {K_ITUNES_SUBTITLE, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_ITUNES_KEYWORDS, S_TOP_ITEMS, F_NS, 0, GL, A_NS},
    {K_ITUNES_KEYWORDS, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_ITUNES_TITLE, S_TOP_ITEMS, F_NS, 0, GL, A_NS},
    {K_VALUE, S_TOP_ITEMS | S_TOP_FEEDS, F_NONE, 0, G0, A_NS},
    {K_RECIPIENT, S_DEEP_ITEMS | S_UNDER_FEEDS, F_NONE, 0, G0, A_NS, K_VALUE},
    {K_TIME_SPLIT, S_DEEP_ITEMS | S_UNDER_FEEDS, F_NONE, 0, G0, A_NS, K_VALUE},
    {K_REMOTE_ITEM, S_DEEP_ITEMS | at_ctx(C_OUT, 0) | at_ctx(C_OUT, 1), F_NONE, 0, G0, A_NS,
     K_TIME_SPLIT},
    {K_REMOTE_ITEM, S_TOP_FEEDS | S_UNDER_FEEDS, F_NONE, 0, G0, A_NS}, // podroll's, publisher's
    {K_PC_IMAGE, S_TOP_ITEMS | S_TOP_FEEDS, F_NONE, 0, G0, A_NS},
    {K_PC_IMAGES, S_TOP_ITEMS | S_TOP_FEEDS, F_NONE, 0, G0, A_NS},
    {K_LOCATION, S_TOP_ITEMS, F_NS, 0, GL, A_NS},
    {K_LOCATION, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_LICENSE, S_TOP_ITEMS, F_NS, 0, GL, A_NS},
    {K_LICENSE, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_SOCIAL, S_TOP_ITEMS, F_NONE, 0, G0, A_NS},
    {K_CHAT, S_TOP_ITEMS | S_TOP_FEEDS, F_NONE, 0, G0, A_NS},
    {K_TXT, S_TOP_ITEMS, F_NS, 0, GL, A_NS},
    {K_TXT, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_CATEGORY, S_CHANNEL, F_NONE, 0, G0, A_NS},
    {K_CATEGORY, S_UNDER_CHANNEL | at_ctx(C_OUT, 0), F_NONE, 0, G0, A_NS, K_CATEGORY},
    {K_OWNER, S_TOP_FEEDS, F_NONE, 0, G0, A_NS},
    {K_OWNER_NAME, S_UNDER_FEEDS, F_FEED_NS, 0, GL, A_NS, K_OWNER},
    {K_OWNER_EMAIL, S_UNDER_FEEDS, F_FEED_NS, 0, GL, A_NS, K_OWNER},
    {K_COMPLETE, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_UPDATE_FREQ, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_MEDIUM, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_TRAILER, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_PODROLL, S_TOP_FEEDS, F_NONE, 0, G0, A_NS},
    {K_PUBLISHER, S_TOP_FEEDS, F_NONE, 0, G0, A_NS},
    {K_ITUNES_BLOCK, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    {K_PC_BLOCK, S_TOP_FEEDS, F_FEED_NS, 0, GL, A_NS},
    // a live item is read as an item, kept apart from the newest
    {K_LIVE_ITEM, S_CHANNEL, F_NONE, 0, G0, A_NS},
};

// A row as the hooks read it, per context and kind: four bytes, one load.
// Most elements need neither a rank, a parent nor an attribute reader, and
// one test of extra tells.
enum : unsigned char { X_RANK = 8, X_UNDER = 16 }; // beside the A_* bits
struct cell {
    field f;
    unsigned char gather;
    unsigned char extra; // A_* | X_RANK | X_UNDER
    signed char rank;
};

struct rule_cells {
    cell at[2 * kContexts][kKinds];
    kind under[2 * kContexts][kKinds]; // where X_UNDER
    bool clash;                        // two rows give one element two meanings in one context
    bool misplaced; // an item's field outside items, a feed's inside, a rank of nothing
};
constexpr rule_cells make_rule_cells() {
    rule_cells t{};
    for (const rule &r : kRules)
        for (int c = 0; c < 2 * kContexts; c++) {
            if (!(r.scope & (1u << c))) continue;
            cell &x = t.at[c][r.k];
            if (x.f != F_NONE || x.gather != G0 || x.extra != 0) t.clash = true;
            const bool in_item = c % kContexts <= C_ITEM_IN;
            if (r.f != F_NONE && (r.f < kItemFields) != in_item) t.misplaced = true;
            if (r.rank > 0 && r.f == F_NONE) t.misplaced = true;
            const unsigned char extra = static_cast<unsigned char>(
                r.attrs | (r.rank > 0 ? X_RANK : 0) | (r.under != K_OTHER ? X_UNDER : 0));
            x = cell{r.f, r.gather, extra, r.rank};
            t.under[c][r.k] = r.under;
        }
    return t;
}
inline constexpr rule_cells kRuleCells = make_rule_cells();
static_assert(!kRuleCells.clash, "two rules for one element in one place: merge them into one row");
static_assert(!kRuleCells.misplaced, "a rule feeds a field where there is none to feed");

// ---------------------------------------------------------------------------
// Mapping state

// A Podlove chapter waiting for its item to be kept.
struct pend_psc {
    int64_t start_ms;
    attr title, href;
};

struct pend_transcript {
    attr url, type, language, rel;
};

struct mapping {
    feed_t *feed;
    feed_item *it;
    kind item_k; // the element that opened the current item (a live item's too)
    int media_rank; // rank of the element the current item's address came from
    bool doomed;    // the current item is already known to be dropped
    int atom;
    // The rank each field holds so far (kRules); the item's start again
    // with every item.
    signed char rank[kFields];
    // Until the item ends, its texts wait here, so that a dropped item costs
    // no allocation and a kept one takes them all in one block: title, id,
    // RSS link and an Atom link's text in reused buffers (first wins), the
    // show notes in a buffer taken from the reader (off/len: the part without
    // surrounding white space), and attribute values as spans of the input.
    gbuf ptitle, pid, plink, pweb;
    gbuf pdesc;
    size_t pdesc_off, pdesc_len;
    attr purl, ptype;
    attr palt;   // the web page of an Atom entry
    attr pimage; // the item's artwork
    attr pchap_url, pchap_type;
    pend_psc *ppsc; // grown on the first chapter, reused
    int npsc, cpsc;
    pend_transcript ptr[kMaxTranscripts];
    int ntr;
    bool funding_open; // the last funding entry waits for its element's text
    // The newest items: a min-heap of slots (oldest on top) while more than
    // the cap are read; the item being read lives in the spare slot.
    int kept;
    int spare;
    int cap;     // slots allocated in the feed's item array
    int started; // items met so far, in document order
    bool evicted;
    bool heaped;
    short heap[kFeedMaxItems];
    // The extension's nodes of the current item and of the channel, made
    // when the first is met, and the live items read so far.
    podns::collector *pi, *pc;
    feed_item *live;
    int nlive;
};

// ---------------------------------------------------------------------------
// The readers of the rules (ovpod_feed_map.cpp)

// Ranks of the item's media element among its candidates.
enum : int {
    R_NONE = -1,
    R_LINK_TEXT = 0,
    R_MEDIA_CONTENT = 1, // +1 with an audio/video type
    R_CANDIDATE = 3,     // +1 with an audio/video type
    R_BEST = 4,
};

// Attribute readers, by the A_* bits of a cell (A_MEDIA, A_ITEM, A_FEED).
void map_media(mapping *m, kind k, const attr *at, int na);
void map_item_attrs(mapping *m, kind k, const cell &c, const attr *at, int na);
void map_feed_attrs(mapping *m, kind k, const attr *at, int na);
// Texts of the fields the close hook leaves to a call.
void map_text(mapping *m, const cell &c, where w, gbuf *owner, char *b, size_t n);

// A new item begins: it takes the spare slot. False when the item array
// could not grow.
bool item_begin(mapping *m);
// The current item is complete: keep it, or drop it or the oldest kept one.
void item_end(mapping *m);
// Whether a counts older than b among the newest items.
bool older(const feed_item *a, const feed_item *b);
// Releases what an item holds (the item itself is not cleared).
void item_release(feed_item *it);

// Keeps the first text of a field; a copy that cannot grow is dropped.
inline void pend_set(gbuf *g, const char *s, size_t n) {
    if (g->n) return;
    gb_put(g, s, n);
    if (g->bad) g->n = 0;
}

__attribute__((always_inline)) inline int context(const mapping *m, where w) {
    int c;
    if (m->it)
        c = w.parent == m->item_k ? C_ITEM_TOP : C_ITEM_IN;
    else if (m->atom ? w.top == 0 : w.parent == K_CHANNEL)
        c = C_FEED_TOP;
    else if (m->atom ? w.top == 1 : w.grand == K_CHANNEL)
        c = C_FEED_SUB;
    else
        c = C_OUT;
    return c + (m->atom ? kContexts : 0);
}

// ---------------------------------------------------------------------------
// The seam. A reader drives the mapping with these calls and no others:
//
//   map_begin(m, feed)              before the document; false: out of memory
//   map_root(m, format, at, na)     the root element (1 RSS, 2 RDF, 3 Atom)
//   map_open(m, kind, where, at, na)  every other open tag, before it is
//                                   pushed; returns how its text is gathered
//                                   (kGather*), or -1 when memory ran out
//   map_close(m, kind, where, text) every close tag, after the element is
//                                   popped, with the text it gathered
//   map_end(m)                      the root closed: the items are finished
//   map_free(m)                     always, last
//
// where is the element's place as the open tag saw it (the same at both
// ends). The per-element hooks are forced inline: the compiler's own choice
// left them out of line, which cost 2 to 5% of a parse.

bool map_begin(mapping *m, feed_t *f);
void map_root(mapping *m, int format, const attr *at, int na);
void map_end(mapping *m);
void map_free(mapping *m);

__attribute__((always_inline)) inline int map_open(mapping *m, kind k, where w, const attr *at,
                                                   int na) {
    if (!m->it && k == (m->atom ? K_ENTRY : K_ITEM) && !item_begin(m)) return -1;
    if (m->it && m->doomed) return kGatherNone; // nothing of it is kept
    const int x = context(m, w);
    const cell c = kRuleCells.at[x][k];
    if (!c.extra) return c.gather;
    if ((c.extra & X_UNDER) && w.parent != kRuleCells.under[x][k]) return kGatherNone;
    // The extension's rows have no other reader: a tail call, out of the way.
    if (c.extra & A_NS) return podns::on_open(m, k, w, at, na, c.gather);
    // nothing outranks an audio/video enclosure
    if ((c.extra & A_MEDIA) && m->media_rank < R_BEST) map_media(m, k, at, na);
    if ((c.extra & A_ITEM) && na > 0) map_item_attrs(m, k, c, at, na);
    if (c.extra & A_FEED) map_feed_attrs(m, k, at, na);
    if ((c.extra & X_RANK) && c.rank <= m->rank[c.f]) return kGatherNone;
    return c.gather;
}

// The gathered text of an element (writable, NUL-terminated at tlen).
// owner, when not NULL, is the reader's buffer that holds the text: the
// mapping may take it and leave another of its own in exchange.
__attribute__((always_inline)) inline void map_text_in(mapping *m, kind k, where w, char *text,
                                                       size_t tlen, gbuf *owner) {
    char *b = text, *e = text + tlen;
    // Nothing above ' ' is white space: most texts stop both loops at once.
    while (b < e && static_cast<unsigned char>(*b) <= ' ' && ovpod_is_space(*b))
        b++;
    while (e > b && static_cast<unsigned char>(e[-1]) <= ' ' && ovpod_is_space(e[-1]))
        e--;
    if (b == e) return;
    if (m->it && m->doomed) return;
    const int x = context(m, w);
    const cell c = kRuleCells.at[x][k];
    if ((c.extra & X_UNDER) && w.parent != kRuleCells.under[x][k]) return;
    size_t n = static_cast<size_t>(e - b);
    feed_item *it = m->it;
    switch (c.f) {
    case F_NONE:
        break;
    case F_NS:
    case F_FEED_NS:
        podns::on_text(m, k, w, b, n);
        break;
    case F_TITLE:
        pend_set(&m->ptitle, b, n);
        break;
    case F_ID:
        pend_set(&m->pid, b, n);
        break;
    case F_LINK_TEXT:
        if (m->media_rank < R_LINK_TEXT) {
            pend_set(&m->plink, b, n);
            if (m->plink.n) m->media_rank = R_LINK_TEXT;
        }
        break;
    case F_WEB:
        pend_set(&m->pweb, b, n);
        break;
    case F_DURATION: {
        *e = 0;
        int64_t d = ovpod_parse_duration(b);
        if (d >= 0) it->dur = d;
        break;
    }
    case F_DATE:
        if (it->mtime == -1) {
            *e = 0;
            it->mtime = ovpod_parse_date(b);
            // With the cap reached, an item older than every kept one
            // needs nothing more read.
            if (it->mtime != -1 && m->kept == kFeedMaxItems && m->item_k != K_LIVE_ITEM)
                m->doomed = older(it, &m->feed->items[m->heap[0]]);
        }
        break;
    default:
        map_text(m, c, w, owner, b, n);
        break;
    }
}

// The element's text is consumed: its buffer is left empty (and may be
// another one than before).
__attribute__((always_inline)) inline void map_close(mapping *m, kind k, where w, gbuf *text) {
    // K_ITEM, K_ENTRY and K_LIVE_ITEM are neighbours: one test for the three.
    static_assert(K_ENTRY == K_ITEM + 1 && K_LIVE_ITEM == K_ITEM + 2);
    if (m->it && static_cast<unsigned>(k - K_ITEM) <= 2u && (k != K_LIVE_ITEM || m->item_k == k))
        item_end(m);
    if (!text->n) return;
    map_text_in(m, k, w, text->p, text->n, text);
    text->n = 0;
}

} // namespace fmap

#endif
