// The feed model's extension: what Podcasting 2.0 and Apple's channel tags
// add to an item or to the feed. Each element the extension keeps is a node
// with its attributes (names folded to the answers' snake case) and its text;
// the answers read them by kind. One block holds an item's (or the feed's)
// nodes, attributes and texts, released whole and counted from its first
// word. Absent (NULL) when the feed gives none of these tags.
#ifndef OVPOD_FEED_EXT_H
#define OVPOD_FEED_EXT_H

#include <cstddef>
#include <cstdint>

struct feed_item;

// Node kinds (the elements kept).
enum : unsigned char {
    NK_NONE = 0,
    NK_SEASON,       // podcast:season (attribute name)
    NK_EPISODE,      // podcast:episode (attribute display)
    NK_PERSON,       // podcast:person
    NK_ALTERNATE,    // podcast:alternateEnclosure
    NK_SOURCE,       // podcast:source, under an alternate
    NK_INTEGRITY,    // podcast:integrity, under an alternate
    NK_SOUNDBITE,    // podcast:soundbite: a start_ms, b duration_ms
    NK_SUBTITLE,     // itunes:subtitle
    NK_KEYWORDS,     // itunes:keywords
    NK_ITUNES_TITLE, // itunes:title
    NK_VALUE,        // podcast:value
    NK_RECIPIENT,    // podcast:valueRecipient, under a value
    NK_TIME_SPLIT,   // podcast:valueTimeSplit, under a value
    NK_IMAGE,        // podcast:image
    NK_IMAGES,       // podcast:images (srcset)
    NK_LOCATION,     // podcast:location
    NK_LICENSE,      // podcast:license
    NK_SOCIAL,       // podcast:socialInteract
    NK_CHAT,         // podcast:chat
    NK_TXT,          // podcast:txt
    NK_CATEGORY,     // itunes:category: level 1 to 3
    NK_OWNER,        // itunes:owner
    NK_OWNER_NAME,   // itunes:name, under the owner
    NK_OWNER_EMAIL,  // itunes:email, under the owner
    NK_COMPLETE,     // itunes:complete
    NK_UPDATE_FREQ,  // podcast:updateFrequency
    NK_MEDIUM,       // podcast:medium, text in its canonical spelling
    NK_TRAILER,      // podcast:trailer: a mtime_ms (-1 none), b size (-1 none)
    NK_PODROLL,      // podcast:podroll
    NK_PUBLISHER,    // podcast:publisher
    NK_REMOTE_ITEM,  // podcast:remoteItem
    NK_ITUNES_BLOCK, // itunes:block
    NK_BLOCK,        // podcast:block
    NK_COUNT
};

struct ns_attr {
    const char *name; // snake case: feedGuid is feed_guid, aspect-ratio aspect_ratio
    const char *value;
};

struct ns_node {
    unsigned char kind;
    unsigned char level; // categories: 1 to 3
    short parent;        // the node this one stands under, -1 none
    unsigned short nattrs;
    ns_attr *attrs;
    const char *text; // trimmed; NULL when none
    int64_t a, b;     // readings of the kind (see the kinds)
};

// Live item status.
enum : signed char { LIVE_NONE = 0, LIVE_PENDING, LIVE_LIVE, LIVE_ENDED };

inline const char *ovpod_live_status_name(int s) {
    return s == LIVE_PENDING ? "pending" : s == LIVE_LIVE ? "live" : s == LIVE_ENDED ? "ended" : nullptr;
}

struct ns_ext {
    size_t bytes; // the block's size, this header included
    ns_node *nodes;
    int nnodes;
    uint64_t kinds; // bit k: a node of kind k is there (the answers skip what is not)
    // An item's live reading (live items only).
    bool is_live;
    signed char live_status;
    int64_t live_start_ms, live_end_ms;
    // The feed's live items (the feed's extension only): an array of its
    // own, each item with its block and extension.
    feed_item *live;
    int nlive;
};

// Caps on the lists: what lies beyond is read and dropped.
constexpr int kMaxPersons = 32;
constexpr int kMaxAlternates = 16;
constexpr int kMaxSources = 8;
constexpr int kMaxSoundbites = 32;
constexpr int kMaxKeywords = 32;
constexpr int kMaxValues = 4;
constexpr int kMaxRecipients = 32;
constexpr int kMaxTimeSplits = 32;
constexpr int kMaxImages = 16;
constexpr int kMaxLocations = 4;
constexpr int kMaxSocial = 16;
constexpr int kMaxChats = 4;
constexpr int kMaxTxt = 16;
constexpr int kMaxCategoryPaths = 16;
constexpr int kMaxCategoryNodes = 48;
constexpr int kMaxTrailers = 16;
constexpr int kMaxRemoteItems = 64;
constexpr int kMaxBlocks = 8;
constexpr int kMaxLiveItems = 8;
// In the listings.
constexpr int kListAlternates = 8;
constexpr int kListPersons = 4;

// The value of the first attribute named name, or NULL.
inline const char *ns_attr_of(const ns_node *n, const char *name) {
    for (unsigned i = 0; i < n->nattrs; i++) {
        const char *a = n->attrs[i].name, *b = name;
        while (*a && *a == *b) {
            a++;
            b++;
        }
        if (*a == *b) return n->attrs[i].value;
    }
    return nullptr;
}

static_assert(NK_COUNT <= 64, "a kind's bit in ns_ext::kinds");

inline bool ns_has(const ns_ext *e, int kind) {
    return e && (e->kinds >> kind & 1);
}

// The first node of a kind, or NULL.
inline const ns_node *ns_first(const ns_ext *e, int kind) {
    if (!ns_has(e, kind)) return nullptr;
    for (int i = 0; i < e->nnodes; i++)
        if (e->nodes[i].kind == kind) return &e->nodes[i];
    return nullptr;
}

// Readings shared by the answers (ovpod_podcast_ns.cpp; a namespace of its
// own, which the reference parser's build renames with the mapping's).
namespace podns {
// Readings shared by the answers (ovpod_podcast_ns.cpp).
// Digits with an optional fraction, rounded to an integer; -1 when not.
int64_t ns_read_number(const char *s);
// The address of an alternate a player can stream: its first source that
// resolves (against base) to an absolute http(s) address without control
// bytes and is no torrent; malloc'd, NULL when none (*nomem when memory ran
// out).
char *ns_alternate_locator(const ns_ext *e, int alt, const char *base, int *nomem);
// Whether the feed says it is complete.
bool ns_complete(const ns_ext *e);
// The newest trailer (the first of equal or no dates), or NULL.
const ns_node *ns_newest_trailer(const ns_ext *e);
// The top name of the first category path, or NULL.
const char *ns_first_category(const ns_ext *e);

void ns_ext_free(ns_ext *e);      // the feed's (live items included)
size_t ns_ext_bytes(const ns_ext *e); // the feed's (live items included)
} // namespace podns

#endif
