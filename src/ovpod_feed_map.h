// The mapping of feed elements into the feed model, apart from the XML
// reader (ovpod_xml.cpp). The reader hands over, per element, its kind
// (classify, once per open tag), its attributes as spans of the input and,
// when the element closes, its gathered text; plus where it stands (the kinds
// of its parent and grandparent). The per-element hooks are inline so the
// reader's loop pays no call for elements the mapping ignores.
#ifndef OVPOD_FEED_MAP_H
#define OVPOD_FEED_MAP_H

#include "ovpod_internal.h"

namespace fmap {

// ---------------------------------------------------------------------------
// Element kinds the mapping tells apart, found once per open tag.

enum kind : unsigned char {
    K_OTHER,
    K_ITEM,
    K_ENTRY,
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
};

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
inline kind classify_long(const char *n, size_t l) {
    if (l > 23) return K_OTHER;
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
        break;
    case 18:
        if (is(LK("itunes:episodetype"))) return K_EPISODE_TYPE;
        if (is(LK("podcast:transcript"))) return K_TRANSCRIPT;
        break;
    case 19:
        if (is(LK("itunes:new-feed-url"))) return K_NEW_FEED_URL;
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
};

// A multiplicative hash that sends every keyword to a slot of its own among
// 128, so a name needs one look-up and one key comparison. A key holds its
// length (its bytes past the name are zero, its name bytes never are), so
// equal keys mean equal names.
constexpr uint64_t kKeywordMul = 0x8e903fd93433b60dull;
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
// What the reader hands over

// An attribute pair: name and raw value as spans of the input; amp tells that
// the value holds references (already validated) and must be decoded.
struct attr {
    const char *n;
    size_t nl;
    const char *v;
    size_t vl;
    int amp;
};

// Where an element stands: top is the index of its parent among the open
// elements (0: the root; -1: it is the root), parent and grand the kinds of
// its parent and grandparent (K_OTHER where there is none).
struct where {
    int top;
    kind parent;
    kind grand;
};

// Decoded copy of an already validated value (the reader's decoder). NULL
// when memory is exhausted.
char *decode_dup(const char *v, size_t n);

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

struct state {
    feed_t *feed;
    feed_item *it;
    int media_rank; // rank of the element the current item's address came from
    bool doomed;    // the current item is already known to be dropped
    // Until the item ends, its texts wait here, so that a dropped item costs
    // no allocation and a kept one takes them all in one block: title, id,
    // RSS link and an Atom link's text in reused buffers (first wins), the
    // show notes in a buffer taken from the reader (off/len: the part without
    // surrounding white space), and attribute values as spans of the input.
    gbuf ptitle, pid, plink, pweb;
    gbuf pdesc;
    size_t pdesc_off, pdesc_len;
    int desc_rank;
    attr purl, ptype;
    attr palt;   // the web page of an Atom entry
    attr pimage; // the item's artwork
    int image_rank;
    attr pchap_url, pchap_type;
    pend_psc *ppsc; // grown on the first chapter, reused
    int npsc, cpsc;
    pend_transcript ptr[kMaxTranscripts];
    int ntr;
    int atom;
    // The feed's own facts
    int feed_desc_rank, feed_author_rank;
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
};

// Ready for a parse into f (zeroed, with items allocated, cleared or not);
// atom is set by the reader once the root is known.
void state_init(state *m, feed_t *f);
// Releases the waiting texts.
void state_free(state *m);

// ---------------------------------------------------------------------------
// Small helpers

inline bool ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline unsigned char lower(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return static_cast<unsigned char>(u >= 'A' && u <= 'Z' ? u + 32 : u);
}
// Whole-text comparison ignoring ASCII case; lit is lower case.
inline bool ci_lit(const char *a, size_t an, const char *lit, size_t ln) {
    if (an != ln) return false;
    for (size_t i = 0; i < an; i++)
        if (lower(a[i]) != static_cast<unsigned char>(lit[i])) return false;
    return true;
}

inline char *attr_dup(const attr *a) {
    return a->amp ? decode_dup(a->v, a->vl) : xstrndup_u(a->v, a->vl);
}

// The n bytes at s (1 to 8, known when compiling) as a little-endian word,
// in at most two loads that may overlap: no narrow stores for a wide load
// to wait for.
inline uint64_t load_le(const char *s, size_t n) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint64_t v = 0;
    for (size_t j = 0; j < n; j++)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(s[j])) << (8 * j);
    return v;
#endif
    if (n == 8) {
        uint64_t x;
        memcpy(&x, s, 8);
        return x;
    }
    if (n >= 4) {
        uint32_t lo, hi;
        memcpy(&lo, s, 4);
        memcpy(&hi, s + n - 4, 4);
        return lo | static_cast<uint64_t>(hi) << (8 * (n - 4));
    }
    if (n >= 2) {
        uint16_t lo, hi;
        memcpy(&lo, s, 2);
        memcpy(&hi, s + n - 2, 2);
        return lo | static_cast<uint64_t>(hi) << (8 * (n - 2));
    }
    return static_cast<unsigned char>(*s);
}

// An attribute's name holds name characters only, for which setting bit 5
// is ASCII lower-casing as far as a lower-case literal can tell.
template <size_t N> inline bool attr_is(const attr *a, const char (&lit)[N]) {
    if (a->nl != N - 1) return false;
    if constexpr (N - 1 <= 8) { // one load; the literal's word folds to a constant
        uint64_t x = load_le(a->n, N - 1), want = 0, fold = 0;
        for (size_t i = 0; i + 1 < N; i++) {
            want |= static_cast<uint64_t>(static_cast<unsigned char>(lit[i])) << (8 * i);
            fold |= uint64_t{0x20} << (8 * i);
        }
        return (x | fold) == want;
    }
    unsigned diff = 0;
    for (size_t i = 0; i + 1 < N; i++)
        diff |= (static_cast<unsigned char>(a->n[i]) | 0x20u) ^ static_cast<unsigned char>(lit[i]);
    return diff == 0;
}

// A lower-case literal as template argument, with its bytes as words for
// ci_bytes: letters match with bit 5 set, every other byte only as itself,
// which is what ci_lit tells.
template <size_t N> struct ci_word {
    char c[N];
    constexpr ci_word(const char (&s)[N]) : c() {
        for (size_t i = 0; i < N; i++)
            c[i] = s[i];
    }
    static constexpr size_t len = N - 1;
    constexpr uint64_t word(size_t k, bool fold) const {
        uint64_t v = 0;
        for (size_t j = 0; j < 8 && k + j < len; j++) {
            unsigned char b = static_cast<unsigned char>(c[k + j]);
            uint64_t x = fold ? (b >= 'a' && b <= 'z' ? 0x20 : 0) : b;
            v |= x << (8 * j);
        }
        return v;
    }
};

// Whether the ci_word's length of bytes at s are L ignoring ASCII case.
template <ci_word L> inline bool ci_bytes(const char *s) {
    constexpr size_t n = L.len;
    static_assert(n >= 1 && n <= 16);
    constexpr size_t m0 = n < 8 ? n : 8;
    constexpr uint64_t w0 = L.word(0, false), f0 = L.word(0, true);
    uint64_t diff = (load_le(s, m0) | f0) ^ w0;
    if constexpr (n > 8) {
        constexpr uint64_t w1 = L.word(8, false), f1 = L.word(8, true);
        diff |= (load_le(s + 8, n - 8) | f1) ^ w1;
    }
    return diff == 0;
}

// Copy of n bytes without leading and trailing white space; NULL when nothing
// is left or memory is exhausted.
char *trim_dup(const char *s, size_t n);

// ---------------------------------------------------------------------------
// The item's media element and the newest items (ovpod_feed_map.cpp)

enum : int {
    R_NONE = -1,
    R_LINK_TEXT = 0,
    R_MEDIA_CONTENT = 1, // +1 with an audio/video type
    R_CANDIDATE = 3,     // +1 with an audio/video type
    R_BEST = 4,
};

void map_enclosure(state *m, const attr *at, int na);
void map_atom_link(state *m, const attr *at, int na);
void map_media_content(state *m, const attr *at, int na);
void map_artwork(feed_t *f, const attr *at, int na);
// Episode details and feed facts given by attributes.
void map_item_attrs(state *m, kind k, const attr *at, int na);
void map_feed_attrs(state *m, kind k, const attr *at, int na);
// Episode details and feed facts given by text.
void map_item_text(state *m, kind k, gbuf *owner, char *b, size_t n);
void map_feed_text(state *m, kind k, char *b, size_t n);
// The root element's attributes.
void on_root(state *m, const attr *at, int na);

bool older(const feed_item *a, const feed_item *b);
// Keeps the first text of a field; a copy that cannot grow is dropped.
inline void pend_set(gbuf *g, const char *s, size_t n) {
    if (g->n) return;
    gb_put(g, s, n);
    if (g->bad) g->n = 0;
}
// A new item begins: it takes the spare slot.
// False when the item array could not grow.
bool item_begin(state *m);
// The current item is complete: keep it, or drop it or the oldest kept one.
void item_end(state *m);
// After the walk: the kept items in document order, numbered from 0.
void items_finish(state *m);
// After a successful parse: an id for every item that has an address only
// (a kept item got its own with its texts; this serves the others).
void fallback_ids(feed_t *f);
// Releases what an item holds (the item itself is not cleared).
void item_release(feed_item *it);

// Readings of episode details (exposed for tests).
int read_count(const char *s, size_t n);
signed char read_explicit(const char *s, size_t n);
signed char read_episode_type(const char *s, size_t n);
int64_t read_npt(const char *s, size_t n);

// ---------------------------------------------------------------------------
// The hooks

// How an element's text is gathered. The fields an episode needs to be
// listed gather strictly: a reference that does not decode fails the parse.
// Texts only details read (show notes, the feed's facts, dc:date) gather
// leniently: a reference is decoded as far as it can be and otherwise kept
// as written, so an optional detail never costs a feed.
enum : int { kGatherNone = 0, kGatherStrict = 1, kGatherLenient = 2 };

inline int is_text_field(kind k, int atom) {
    switch (k) {
    case K_TITLE:
    case K_GUID:
    case K_DURATION:
    case K_DATE:
    case K_URL:
        return kGatherStrict;
    case K_ID:
    case K_LINK:
        return atom != 0 ? kGatherStrict : kGatherNone;
    case K_DC_DATE:
        return atom == 0 ? kGatherLenient : kGatherNone;
    default:
        return kGatherNone;
    }
}

// A detail's gathering: a link is one of the gathered fields wherever it
// stands, every other detail text is lenient.
inline int detail_gather(kind k) {
    return k == K_LINK ? kGatherStrict : kGatherLenient;
}

// Rank of show notes: the fullest form wins whatever the order.
inline int desc_rank(kind k, int atom) {
    switch (k) {
    case K_CONTENT_ENCODED:
        return atom ? 0 : 3;
    case K_DESCRIPTION:
        return atom ? 0 : 2;
    case K_CONTENT:
        return atom ? 3 : 0;
    case K_SUMMARY:
        return atom ? 2 : 0;
    case K_ITUNES_SUMMARY:
        return 1;
    default:
        return 0;
    }
}

// Whether an element right under the item gives a detail by its text.
inline bool item_text_detail(state *m, kind k) {
    switch (k) {
    case K_SEASON:
    case K_EPISODE:
    case K_EPISODE_TYPE:
    case K_EXPLICIT:
        return true;
    case K_LINK:
        return !m->atom;
    default:
        return desc_rank(k, m->atom) > m->desc_rank;
    }
}

// Whether an element right under the channel (Atom: the root) gives a fact
// by its text.
inline bool feed_text_detail(state *m, kind k) {
    switch (k) {
    case K_DESCRIPTION:
        return !m->atom && m->feed_desc_rank < 2;
    case K_SUBTITLE:
        return m->atom && m->feed_desc_rank < 2;
    case K_ITUNES_SUMMARY:
        return m->feed_desc_rank < 1;
    case K_ITUNES_AUTHOR:
        return m->feed_author_rank < 2;
    case K_MANAGING_EDITOR:
        return !m->atom && m->feed_author_rank < 1;
    case K_LINK:
    case K_LANGUAGE:
        return !m->atom;
    case K_NEW_FEED_URL:
    case K_PODCAST_GUID:
    case K_LOCKED:
    case K_ITUNES_TYPE:
    case K_FUNDING:
        return true;
    default:
        return false;
    }
}

// The kinds map_item_attrs reads attributes of: for the others (titles,
// summaries, categories, ...) the call is spared.
inline bool item_attr_kind(kind k) {
    switch (k) {
    case K_ITUNES_IMAGE:
    case K_MEDIA_THUMBNAIL:
    case K_LINK:
    case K_CHAPTERS:
    case K_PSC_CHAPTER:
    case K_TRANSCRIPT:
        return true;
    default:
        return false;
    }
}

// Open tag: runs before the element is pushed. Returns how its text is
// gathered (kGather*), or -1 when memory ran out.
inline int on_start(state *m, kind k, where w, const attr *at, int na) {
    if (!m->it && k == (m->atom ? K_ENTRY : K_ITEM) && !item_begin(m)) return -1;
    if (m->it) {
        if (m->doomed) return 0;      // nothing of it is kept
        if (m->media_rank < R_BEST) { // nothing outranks an audio/video enclosure
            if (k == K_ENCLOSURE)
                map_enclosure(m, at, na);
            else if (k == K_LINK && m->atom)
                map_atom_link(m, at, na);
            else if (k == K_MEDIA_CONTENT)
                map_media_content(m, at, na);
        }
        if (k >= K_DESCRIPTION || k == K_ITUNES_IMAGE || k == K_LINK) {
            if (na > 0 && item_attr_kind(k)) map_item_attrs(m, k, at, na); // each needs one
            if (w.parent == (m->atom ? K_ENTRY : K_ITEM) && item_text_detail(m, k))
                return detail_gather(k);
        }
    } else if (w.top >= 0 && (m->atom ? w.top == 0 : w.parent == K_CHANNEL)) {
        // The feed's own facts stand right under the channel (or Atom's root).
        if (k == K_ITUNES_IMAGE) map_artwork(m->feed, at, na);
        if (k >= K_DESCRIPTION || k == K_LINK) {
            map_feed_attrs(m, k, at, na);
            if (feed_text_detail(m, k)) return detail_gather(k);
        }
    } else if (k == K_NAME && m->atom && w.top == 1 && w.parent == K_AUTHOR) {
        return m->feed_author_rank < 1 ? kGatherLenient : kGatherNone; // the Atom feed's author
    }
    return is_text_field(k, m->atom);
}

// Close: runs after the element is closed, with its gathered text (writable,
// NUL-terminated at tlen). owner, when not NULL, is the reader's buffer that
// holds the text: the mapping may take it and leave another of its own in
// exchange (the reader reuses whatever buffer it finds there).
inline void on_text(state *m, kind k, where w, char *text, size_t tlen, gbuf *owner) {
    char *b = text, *e = text + tlen;
    // Nothing above ' ' is white space: most texts stop both loops at once.
    while (b < e && static_cast<unsigned char>(*b) <= ' ' && ws(*b))
        b++;
    while (e > b && static_cast<unsigned char>(e[-1]) <= ' ' && ws(e[-1]))
        e--;
    if (b == e) return;
    size_t n = static_cast<size_t>(e - b);
    feed_item *it = m->it;
    if (it) {
        if (m->doomed) return;
        switch (k) {
        case K_TITLE:
            pend_set(&m->ptitle, b, n);
            break;
        case K_GUID:
            pend_set(&m->pid, b, n);
            break;
        case K_ID:
            if (m->atom) pend_set(&m->pid, b, n);
            break;
        case K_LINK:
            if (m->atom && m->media_rank < R_LINK_TEXT) {
                pend_set(&m->plink, b, n);
                if (m->plink.n) m->media_rank = R_LINK_TEXT;
            } else if (!m->atom && w.parent == K_ITEM) {
                pend_set(&m->pweb, b, n);
            }
            break;
        case K_DURATION: {
            *e = 0;
            int64_t d = ovpod_parse_duration(b);
            if (d >= 0) it->dur = d;
            break;
        }
        case K_DATE:
        case K_DC_DATE:
            if (it->mtime == -1) {
                *e = 0;
                it->mtime = ovpod_parse_date(b);
                // With the cap reached, an item older than every kept one
                // needs nothing more read.
                if (it->mtime != -1 && m->kept == kFeedMaxItems)
                    m->doomed = older(it, &m->feed->items[m->heap[0]]);
            }
            break;
        default:
            if (k >= K_DESCRIPTION && w.parent == (m->atom ? K_ENTRY : K_ITEM))
                map_item_text(m, k, owner, b, n);
            break;
        }
        return;
    }
    feed_t *f = m->feed;
    if (k == K_TITLE) {
        if (!f->title) f->title = trim_dup(b, n);
    } else if (k == K_URL && w.top >= 1 && !f->image) {
        // Only url gives an image's address (its link is the site's page),
        // and only the feed's own image: under the channel, or the root in RDF.
        if (w.parent == K_IMAGE && (w.grand == K_CHANNEL || w.top == 1)) f->image = trim_dup(b, n);
    } else if (k >= K_DESCRIPTION || k == K_LINK) {
        if (m->atom ? w.top == 0 : w.parent == K_CHANNEL)
            map_feed_text(m, k, b, n);
        else if (k == K_NAME && m->atom && w.top == 1 && w.parent == K_AUTHOR)
            map_feed_text(m, k, b, n);
    }
}

} // namespace fmap

#endif
