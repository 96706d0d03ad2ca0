// The readers of the Podcasting 2.0 and Apple tags of the feed model's
// extension: where each element may stand, its cap, what of it is read, and
// the one block a kept item (or the feed) takes.
#include "ovpod_podcast_ns.h"

#include "ovpod_decimal.h"
#include "ovpod_feed_map.h"
#include "ovpod_xml_refs.h"

namespace podns {

using fmap::attr;
using fmap::mapping;
using fmap::where;

namespace {

// A node while its scope is read: texts as offsets into the arena.
struct pnode {
    unsigned char kind, level;
    short parent;
    unsigned short nattrs;
    unsigned short kids[2]; // children counted against their caps
    bool has_text;
    uint32_t attr0;
    uint32_t text_off;
    int64_t a, b;
};

struct pattr {
    uint32_t name_off, val_off;
};

// Where an element may stand.
enum : unsigned char { S_ITEM = 1, S_FEED = 2 };

struct rule {
    unsigned char scope;  // S_* for an element right under the item or channel
    unsigned char parent; // the mapping's kind of the element it stands under, 0 none
    unsigned char slot;   // which of the parent's counters it takes
    unsigned short cap;   // at most this many (per parent for children)
};

constexpr rule kRules[NK_COUNT] = {
    /* NONE */ {0, 0, 0, 0},
    /* SEASON */ {S_ITEM, 0, 0, 1},
    /* EPISODE */ {S_ITEM, 0, 0, 1},
    /* PERSON */ {S_ITEM | S_FEED, 0, 0, kMaxPersons},
    /* ALTERNATE */ {S_ITEM, 0, 0, kMaxAlternates},
    /* SOURCE */ {0, fmap::K_ALTERNATE, 0, kMaxSources},
    /* INTEGRITY */ {0, fmap::K_ALTERNATE, 1, 1},
    /* SOUNDBITE */ {S_ITEM, 0, 0, kMaxSoundbites},
    /* SUBTITLE */ {S_ITEM | S_FEED, 0, 0, 1},
    /* KEYWORDS */ {S_ITEM | S_FEED, 0, 0, 1},
    /* ITUNES_TITLE */ {S_ITEM, 0, 0, 1},
    /* VALUE */ {S_ITEM | S_FEED, 0, 0, kMaxValues},
    /* RECIPIENT */ {0, fmap::K_VALUE, 0, kMaxRecipients},
    /* TIME_SPLIT */ {0, fmap::K_VALUE, 1, kMaxTimeSplits},
    /* IMAGE */ {S_ITEM | S_FEED, 0, 0, kMaxImages},
    /* IMAGES */ {S_ITEM | S_FEED, 0, 0, kMaxImages},
    /* LOCATION */ {S_ITEM | S_FEED, 0, 0, kMaxLocations},
    /* LICENSE */ {S_ITEM | S_FEED, 0, 0, 1},
    /* SOCIAL */ {S_ITEM, 0, 0, kMaxSocial},
    /* CHAT */ {S_ITEM | S_FEED, 0, 0, kMaxChats},
    /* TXT */ {S_ITEM | S_FEED, 0, 0, kMaxTxt},
    /* CATEGORY */ {S_FEED, fmap::K_CATEGORY, 0, kMaxCategoryNodes},
    /* OWNER */ {S_FEED, 0, 0, 1},
    /* OWNER_NAME */ {0, fmap::K_OWNER, 0, 1},
    /* OWNER_EMAIL */ {0, fmap::K_OWNER, 1, 1},
    /* COMPLETE */ {S_FEED, 0, 0, 1},
    /* UPDATE_FREQ */ {S_FEED, 0, 0, 1},
    /* MEDIUM */ {S_FEED, 0, 0, 1},
    /* TRAILER */ {S_FEED, 0, 0, kMaxTrailers},
    /* PODROLL */ {S_FEED, 0, 0, 1},
    /* PUBLISHER */ {S_FEED, 0, 0, 1},
    /* REMOTE_ITEM */ {S_FEED, 0, 0, kMaxRemoteItems},
    /* ITUNES_BLOCK */ {S_FEED, 0, 0, 1},
    /* BLOCK */ {S_FEED, 0, 0, kMaxBlocks},
};

// Images of both forms share one cap.
inline int cap_kind(int nk) {
    return nk == NK_IMAGES ? NK_IMAGE : nk;
}

} // namespace

// Room for a channel's or an item's few nodes comes with the collector, so
// that a feed with a few of these tags takes one allocation for them.
constexpr int kInlineNodes = 8, kInlineAttrs = 16;
constexpr short kPendingTitle = -2; // an itunes:title open, its node not made yet
constexpr size_t kInlineArena = 256;

struct collector {
    gbuf arena; // texts, each with its NUL (p starts at inl_arena)
    pnode *nodes;
    int nnodes, cnodes;
    pattr *attrs;
    int nattrs, cattrs;
    short cur[NK_COUNT]; // the last node of each kind (its children's parent), -1 none
    unsigned short count[NK_COUNT];
    short cat[4]; // the last category of each level
    int season, episode;
    bool is_live;
    signed char live_status;
    int64_t live_start, live_end;
    pnode inl_nodes[kInlineNodes];
    pattr inl_attrs[kInlineAttrs];
    char inl_arena[kInlineArena];
};
// Within what the allocator keeps ready in small sizes.
static_assert(sizeof(collector) <= 1024, "the collector's room is meant to stay small");

namespace {

void reset(collector *c) {
    c->arena.n = 0;
    c->arena.bad = 0;
    c->nnodes = c->nattrs = 0;
    for (short &x : c->cur)
        x = -1;
    memset(c->count, 0, sizeof c->count);
    for (short &x : c->cat)
        x = -1;
    c->season = c->episode = 0;
    c->is_live = false;
    c->live_status = LIVE_NONE;
    c->live_start = c->live_end = -1;
}

// The collector of the scope being read, made on first use (NULL when
// memory ran out: the failure is counted, the scope keeps no extension).
collector *scope(mapping *m) {
    collector **c = m->it ? &m->pi : &m->pc;
    if (!*c) {
        collector *n = static_cast<collector *>(ov_malloc(sizeof(collector)));
        if (!n) return nullptr;
        n->arena = gbuf{n->inl_arena, 0, kInlineArena, 0};
        n->nodes = n->inl_nodes;
        n->cnodes = kInlineNodes;
        n->attrs = n->inl_attrs;
        n->cattrs = kInlineAttrs;
        reset(n);
        *c = n;
    }
    return *c;
}

void collector_free(collector *c) {
    if (!c) return;
    if (c->arena.p != c->inl_arena) free(c->arena.p);
    if (c->nodes != c->inl_nodes) free(c->nodes);
    if (c->attrs != c->inl_attrs) free(c->attrs);
    free(c);
}

// Grows an array that starts in the collector: moved to the heap the first
// time, reallocated after. False when memory ran out (nothing changed).
bool grow(void **p, const void *inl, size_t used, size_t bytes) {
    void *g = *p == inl ? ov_malloc(bytes) : ov_realloc(*p, bytes);
    if (!g) return false;
    if (*p == inl) memcpy(g, inl, used);
    *p = g;
    return true;
}

// Appends n bytes and a NUL; false when the arena cannot grow.
bool put_text(collector *c, const char *s, size_t n, uint32_t *off, bool decode = false) {
    gbuf *a = &c->arena;
    if (a->bad) return false;
    if (a->cap - a->n < n + 1) {
        size_t cap = a->cap * 2 > a->n + n + 1 ? a->cap * 2 : a->n + n + 1;
        void *p = a->p;
        if (!grow(&p, c->inl_arena, a->n, cap)) {
            a->bad = 1;
            return false;
        }
        a->p = static_cast<char *>(p);
        a->cap = cap;
    }
    char *o = c->arena.p + c->arena.n;
    if (decode)
        n = xrefs::decode_value(s, n, o);
    else
        memcpy(o, s, n);
    o[n] = 0;
    *off = static_cast<uint32_t>(c->arena.n);
    c->arena.n += n + 1;
    return true;
}

inline bool is_upper(char ch) {
    return ch >= 'A' && ch <= 'Z';
}

// Lower-cases a stored text (ASCII) in place.
void lower_text(collector *c, uint32_t off) {
    for (char *p = c->arena.p + off; *p; p++)
        if (is_upper(*p)) *p = static_cast<char>(*p + 32);
}

// The node of the element, its attributes copied; -1 when memory ran out.
int add_node(collector *c, int nk, int parent, const attr *at, int na) {
    if (c->nnodes == c->cnodes) {
        int nc = 2 * c->cnodes;
        void *g = c->nodes;
        if (!grow(&g, c->inl_nodes, sizeof(pnode) * static_cast<size_t>(c->nnodes),
                  sizeof(pnode) * static_cast<size_t>(nc)))
            return -1;
        c->nodes = static_cast<pnode *>(g);
        c->cnodes = nc;
    }
    if (c->nattrs + na > c->cattrs) {
        int nc = 2 * c->cattrs;
        while (nc < c->nattrs + na)
            nc *= 2;
        void *g = c->attrs;
        if (!grow(&g, c->inl_attrs, sizeof(pattr) * static_cast<size_t>(c->nattrs),
                  sizeof(pattr) * static_cast<size_t>(nc)))
            return -1;
        c->attrs = static_cast<pattr *>(g);
        c->cattrs = nc;
    }
    pnode *n = &c->nodes[c->nnodes];
    *n = pnode{};
    n->kind = static_cast<unsigned char>(nk);
    n->parent = static_cast<short>(parent);
    n->attr0 = static_cast<uint32_t>(c->nattrs);
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (!a->vl || a->nl > 64) continue;
        char key[2 * 64 + 1];
        size_t kl = snake_name(a->n, a->nl, key);
        bool dup = false;
        for (unsigned j = 0; j < n->nattrs && !dup; j++)
            dup = strcmp(c->arena.p + c->attrs[n->attr0 + j].name_off, key) == 0;
        if (dup) continue;
        pattr *pa = &c->attrs[c->nattrs];
        if (!put_text(c, key, kl, &pa->name_off) || !put_text(c, a->v, a->vl, &pa->val_off, a->amp))
            return -1;
        if (nk == NK_PERSON && (strcmp(key, "role") == 0 || strcmp(key, "group") == 0))
            lower_text(c, pa->val_off);
        c->nattrs++;
        n->nattrs++;
    }
    return c->nnodes++;
}

// The stored value of the node's attribute, or NULL.
const char *pattr_of(const collector *c, const pnode *n, const char *name) {
    for (unsigned i = 0; i < n->nattrs; i++) {
        const pattr *a = &c->attrs[n->attr0 + i];
        if (strcmp(c->arena.p + a->name_off, name) == 0) return c->arena.p + a->val_off;
    }
    return nullptr;
}

// An attribute's name is the literal (lower case), ASCII case ignored.
template <size_t N> bool attr_is(const attr *a, const char (&lit)[N]) {
    return ovpod_ci_lit(a->n, a->nl, lit, N - 1);
}

template <size_t N> const attr *find(const attr *at, int na, const char (&lit)[N]) {
    for (int i = 0; i < na; i++)
        if (at[i].vl && attr_is(&at[i], lit)) return &at[i];
    return nullptr;
}

// A decoded attribute value into buf (cap bytes); false when absent or too long.
bool attr_into(const attr *a, char *buf, size_t cap) {
    if (!a || a->vl >= cap) return false;
    size_t n = a->amp ? xrefs::decode_value(a->v, a->vl, buf) : a->vl;
    if (!a->amp) memcpy(buf, a->v, n);
    buf[n] = 0;
    return true;
}

// Seconds as the decimal reader reads them, in milliseconds; -1 when not.
int64_t read_seconds_ms(const attr *a) {
    char buf[48];
    if (!attr_into(a, buf, sizeof buf)) return -1;
    const char *b = buf, *e = buf + strlen(buf);
    while (b < e && ovpod_is_space(*b))
        b++;
    while (e > b && ovpod_is_space(e[-1]))
        e--;
    double v;
    if (!ov_read_decimal(b, e, &v)) return -1;
    return static_cast<int64_t>(v * 1000.0 + 0.5);
}

int64_t read_date_attr(const attr *a) {
    char buf[80];
    if (!attr_into(a, buf, sizeof buf)) return -1;
    return ovpod_parse_date(buf);
}

int64_t read_number_attr(const attr *a) {
    char buf[48];
    if (!attr_into(a, buf, sizeof buf)) return -1;
    return ns_read_number(buf);
}

signed char read_live_status(const attr *a) {
    char buf[16];
    if (!attr_into(a, buf, sizeof buf)) return LIVE_NONE;
    size_t n = strlen(buf);
    if (ovpod_ci_lit(buf, n, "pending", 7)) return LIVE_PENDING;
    if (ovpod_ci_lit(buf, n, "live", 4)) return LIVE_LIVE;
    if (ovpod_ci_lit(buf, n, "ended", 5)) return LIVE_ENDED;
    return LIVE_NONE;
}

// A live item opens: it is read as an item, apart from the newest kept.
int live_begin(mapping *m, const attr *at, int na) {
    if (!fmap::item_begin(m)) return -1;
    m->item_k = fmap::K_LIVE_ITEM;
    if (m->nlive >= kMaxLiveItems) {
        m->doomed = true; // read and dropped, allocating nothing
        return 0;
    }
    collector *c = scope(m);
    if (!c) return 0;
    c->is_live = true;
    c->live_status = read_live_status(find(at, na, "status"));
    c->live_start = read_date_attr(find(at, na, "start"));
    c->live_end = read_date_attr(find(at, na, "end"));
    return 0;
}

} // namespace

size_t snake_name(const char *s, size_t n, char *out) {
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        char ch = s[i];
        if (is_upper(ch)) {
            if (k && out[k - 1] != '_') out[k++] = '_';
            out[k++] = static_cast<char>(ch + 32);
        } else if (ch == '-' || ch == ':' || ch == '.') {
            out[k++] = '_';
        } else {
            out[k++] = ch;
        }
    }
    out[k] = 0;
    return k;
}

const char *read_medium(const char *s, size_t n) {
    static const char *const kMedia[] = {
        "podcast",   "music",    "video",       "film",     "audiobook", "newsletter",
        "blog",      "publisher", "course",     "mixed",    "podcastL",  "musicL",
        "videoL",    "filmL",    "audiobookL",  "newsletterL", "blogL",  "publisherL",
        "courseL",
    };
    for (const char *c : kMedia) {
        size_t l = strlen(c);
        if (l != n) continue;
        size_t i = 0;
        while (i < n && ovpod_lower(s[i]) == ovpod_lower(c[i]))
            i++;
        if (i == n) return c;
    }
    return nullptr;
}

int on_open(mapping *m, int k, const where &w, const attr *at, int na, int gather) {
    if (k == fmap::K_LIVE_ITEM) {
        if (m->it || m->atom || w.parent != fmap::K_CHANNEL) return 0;
        return live_begin(m, at, na);
    }
    const int nk = k - fmap::K_NS_FIRST + 1;
    const rule &r = kRules[nk];
    bool top = m->it ? w.parent == m->item_k
                     : w.top >= 0 && (m->atom ? w.top == 0 : w.parent == fmap::K_CHANNEL);
    int level = 0;
    if (top) {
        if (!(r.scope & (m->it ? S_ITEM : S_FEED))) return 0;
        level = 1;
    } else if (nk == NK_REMOTE_ITEM) {
        // A split's stands in items too; a podroll's and a publisher's only
        // in the channel.
        if (w.parent != fmap::K_TIME_SPLIT &&
            (m->it || (w.parent != fmap::K_PODROLL && w.parent != fmap::K_PUBLISHER)))
            return 0;
    } else if (!r.parent || w.parent != r.parent) {
        return 0;
    } else if (nk == NK_CATEGORY) {
        // Its depth below the channel: the channel stands at 1 in RSS.
        level = w.top;
        if (level > 3) return 0;
    }
    collector *c = scope(m);
    if (!c) return 0;
    const int ck = cap_kind(nk);
    // The node it stands under, and the counters it is held to.
    int parent = -1;
    int kid_slot = -1; // a counter of the parent's instead of the scope's
    unsigned have = c->count[ck], cap = r.cap;
    if (nk == NK_CATEGORY) {
        c->cur[nk] = -1;
        if (level > 1) parent = c->cat[level - 1];
        if (level > 1 && parent < 0) return 0;
    } else if (!top) {
        int pk = nk == NK_REMOTE_ITEM ? w.parent - fmap::K_NS_FIRST + 1 : r.parent - fmap::K_NS_FIRST + 1;
        parent = c->cur[pk];
        if (parent < 0) return 0;
        if (nk == NK_REMOTE_ITEM && c->count[NK_REMOTE_ITEM] >= kMaxRemoteItems) return 0;
        if (nk != NK_REMOTE_ITEM || pk == NK_TIME_SPLIT) {
            kid_slot = nk == NK_REMOTE_ITEM ? 0 : r.slot;
            have = c->nodes[parent].kids[kid_slot];
            cap = nk == NK_REMOTE_ITEM ? 1 : r.cap;
        }
    }
    c->cur[nk] = -1;
    if (have >= cap) return 0;
    // What each kind needs to be kept at all.
    int64_t a = -1, b = -1;
    switch (nk) {
    case NK_ALTERNATE:
        if (!find(at, na, "type")) return 0;
        a = read_number_attr(find(at, na, "length"));
        b = read_number_attr(find(at, na, "bitrate"));
        break;
    case NK_SOURCE:
        if (!find(at, na, "uri")) return 0;
        break;
    case NK_SOUNDBITE:
        a = read_seconds_ms(find(at, na, "starttime"));
        b = read_seconds_ms(find(at, na, "duration"));
        if (a < 0 || b <= 0) return 0;
        break;
    case NK_TRAILER:
        if (!find(at, na, "url")) return 0;
        a = read_date_attr(find(at, na, "pubdate"));
        b = read_number_attr(find(at, na, "length"));
        break;
    case NK_CATEGORY:
        if (!find(at, na, "text")) return 0;
        break;
    case NK_IMAGE:
        if (!find(at, na, "href")) return 0;
        break;
    case NK_IMAGES:
        if (!find(at, na, "srcset")) return 0;
        break;
    default:
        break;
    }
    if (nk == NK_ITUNES_TITLE) { // made with its text (on_text)
        c->cur[nk] = kPendingTitle;
        return gather;
    }
    int idx = add_node(c, nk, parent, at, na);
    if (idx < 0) return 0; // left out, the failure counted
    pnode *n = &c->nodes[idx];
    n->a = a;
    n->b = b;
    n->level = static_cast<unsigned char>(level);
    if (kid_slot >= 0) {
        c->nodes[parent].kids[kid_slot]++;
        if (nk == NK_REMOTE_ITEM) c->count[NK_REMOTE_ITEM]++; // the scope's cap holds too
    } else {
        c->count[ck]++;
    }
    c->cur[nk] = static_cast<short>(idx);
    if (nk == NK_CATEGORY) {
        c->cat[level] = static_cast<short>(idx);
        for (int l = level + 1; l < 4; l++)
            c->cat[l] = -1;
    }
    return gather;
}

void on_text(mapping *m, int k, const where &, const char *b, size_t n) {
    if (k == fmap::K_LIVE_ITEM) return;
    collector *c = m->it ? m->pi : m->pc;
    const int nk = k - fmap::K_NS_FIRST + 1;
    if (nk == NK_ITUNES_TITLE) {
        // Most feeds repeat the title there: the node is made only when the
        // text differs from the title read so far.
        if (!c || c->cur[nk] != kPendingTitle) return;
        c->cur[nk] = -1;
        if (m->ptitle.n == n && memcmp(m->ptitle.p, b, n) == 0) return;
        int idx = add_node(c, nk, -1, nullptr, 0);
        uint32_t off;
        if (idx < 0 || !put_text(c, b, n, &off)) return; // a node without text is left out
        c->count[nk]++;
        c->nodes[idx].text_off = off;
        c->nodes[idx].has_text = true;
        return;
    }
    if (!c || c->cur[nk] < 0) return;
    pnode *nd = &c->nodes[c->cur[nk]];
    if (nd->has_text) return;
    switch (nk) {
    case NK_SEASON:
        if (!c->season) c->season = ovpod_read_count(b, n);
        return;
    case NK_EPISODE:
        if (!c->episode) c->episode = ovpod_read_count(b, n);
        return;
    case NK_MEDIUM:
        if (const char *md = read_medium(b, n)) {
            b = md;
            n = strlen(md);
        } else {
            return;
        }
        break;
    default:
        break;
    }
    uint32_t off;
    if (!put_text(c, b, n, &off)) return; // counted as a failed allocation
    nd->text_off = off;
    nd->has_text = true;
}

void item_reset(mapping *m) {
    if (m->pi) reset(m->pi);
}

namespace {

// Whether a node is kept in the block: the kinds read for their text need one.
bool kept_node(const collector *c, const pnode *n) {
    switch (n->kind) {
    case NK_SEASON:
        return pattr_of(c, n, "name") != nullptr;
    case NK_EPISODE:
        return pattr_of(c, n, "display") != nullptr;
    case NK_PERSON:
    case NK_SUBTITLE:
    case NK_KEYWORDS:
    case NK_ITUNES_TITLE:
    case NK_OWNER_NAME:
    case NK_OWNER_EMAIL:
    case NK_COMPLETE:
    case NK_MEDIUM:
    case NK_ITUNES_BLOCK:
    case NK_TXT:
        return n->has_text;
    default:
        return true;
    }
}

// The scope's extension in one block; NULL when it has nothing or memory
// ran out (the failure counted).
ns_ext *build(collector *c, bool always) {
    const int nn = c ? c->nnodes : 0;
    short map[1024];
    short *remap = nn <= 1024 ? map : static_cast<short *>(ov_malloc(sizeof(short) * static_cast<size_t>(nn)));
    if (nn && !remap) return nullptr;
    int kept = 0, kattrs = 0;
    for (int i = 0; i < nn; i++) {
        const pnode *n = &c->nodes[i];
        bool keep = kept_node(c, n) && (n->parent < 0 || remap[n->parent] >= 0);
        remap[i] = keep ? static_cast<short>(kept++) : -1;
        if (keep) kattrs += n->nattrs;
    }
    if (!kept && !always && !(c && c->is_live)) {
        if (remap != map) free(remap);
        return nullptr;
    }
    const size_t arena = c ? c->arena.n : 0;
    const size_t bytes = sizeof(ns_ext) + sizeof(ns_node) * static_cast<size_t>(kept) +
                         sizeof(ns_attr) * static_cast<size_t>(kattrs) + arena;
    char *blk = static_cast<char *>(ov_malloc(bytes));
    if (!blk) {
        if (remap != map) free(remap);
        return nullptr;
    }
    ns_ext *e = reinterpret_cast<ns_ext *>(blk);
    *e = ns_ext{};
    e->bytes = bytes;
    e->nodes = reinterpret_cast<ns_node *>(blk + sizeof(ns_ext));
    e->nnodes = kept;
    ns_attr *ap = reinterpret_cast<ns_attr *>(e->nodes + kept);
    char *tx = reinterpret_cast<char *>(ap + kattrs);
    if (arena) memcpy(tx, c->arena.p, arena);
    for (int i = 0; i < nn; i++) {
        if (remap[i] < 0) continue;
        const pnode *n = &c->nodes[i];
        ns_node *o = &e->nodes[remap[i]];
        o->kind = n->kind;
        o->level = n->level;
        o->parent = n->parent < 0 ? -1 : remap[n->parent];
        o->nattrs = n->nattrs;
        o->attrs = ap;
        for (unsigned j = 0; j < n->nattrs; j++) {
            const pattr *pa = &c->attrs[n->attr0 + j];
            *ap++ = ns_attr{tx + pa->name_off, tx + pa->val_off};
        }
        o->text = n->has_text ? tx + n->text_off : nullptr;
        e->kinds |= uint64_t{1} << n->kind;
        o->a = n->a;
        o->b = n->b;
    }
    if (c && c->is_live) {
        e->is_live = true;
        e->live_status = c->live_status;
        e->live_start_ms = c->live_start;
        e->live_end_ms = c->live_end;
    }
    if (remap != map) free(remap);
    return e;
}

} // namespace

void item_fill(mapping *m, feed_item *it) {
    collector *c = m->pi;
    if (!c) return;
    if (!it->season) it->season = c->season;
    if (!it->episode) it->episode = c->episode;
    if (c->nnodes || c->is_live) it->ext = build(c, false);
}

bool live_keep(mapping *m, feed_item *it) {
    if (m->nlive >= kMaxLiveItems) return false;
    if (!m->live) {
        m->live = static_cast<feed_item *>(ov_malloc(sizeof(feed_item) * kMaxLiveItems));
        if (!m->live) return false;
    }
    m->live[m->nlive++] = *it;
    return true;
}

void feed_finish(mapping *m) {
    feed_t *f = m->feed;
    if (!m->pc && !m->nlive) return;
    ns_ext *e = build(m->pc, m->nlive > 0);
    if (!e) return; // the live items are released with the state
    for (int i = 0; i < m->nlive; i++)
        m->live[i].seq = f->nitems + i;
    e->live = m->nlive ? m->live : nullptr;
    e->nlive = m->nlive;
    if (!m->nlive) free(m->live);
    m->live = nullptr;
    m->nlive = 0;
    f->ext = e;
}

void state_free(mapping *m) {
    collector_free(m->pi);
    collector_free(m->pc);
    m->pi = m->pc = nullptr;
    for (int i = 0; i < m->nlive; i++)
        fmap::item_release(&m->live[i]);
    free(m->live);
    m->live = nullptr;
    m->nlive = 0;
}

// ---------------------------------------------------------------------------
// Readings the answers share

int64_t ns_read_number(const char *s) {
    if (!s) return -1;
    while (ovpod_is_space(*s))
        s++;
    if (*s < '0' || *s > '9') return -1;
    int64_t v = 0;
    int d = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (++d > 18) return -1;
        v = v * 10 + (*s - '0');
    }
    if (*s == '.') {
        s++;
        if (*s < '0' || *s > '9') return -1;
        if (*s >= '5') v++; // rounded half up: the digits are exact
        while (*s >= '0' && *s <= '9')
            s++;
    }
    while (ovpod_is_space(*s))
        s++;
    return *s ? -1 : v;
}

namespace {

bool ends_with_ci(const char *s, const char *suffix) {
    size_t n = strlen(s), k = strlen(suffix);
    if (n < k) return false;
    return ovpod_ci_lit(s + n - k, k, suffix, k);
}

bool is_torrent_type(const char *t) {
    return t && ovpod_ci_lit(t, strlen(t), "application/x-bittorrent", 24);
}

} // namespace

char *ns_alternate_locator(const ns_ext *e, int alt, const char *base, int *nomem) {
    *nomem = 0;
    if (is_torrent_type(ns_attr_of(&e->nodes[alt], "type"))) return nullptr;
    for (int j = alt + 1; j < e->nnodes && e->nodes[j].parent >= alt; j++) {
        const ns_node *s = &e->nodes[j];
        if (s->kind != NK_SOURCE || s->parent != alt) continue;
        const char *uri = ns_attr_of(s, "uri");
        if (!uri || is_torrent_type(ns_attr_of(s, "type"))) continue;
        // A torrent file's address without its type tells itself by its name.
        const char *q = strpbrk(uri, "?#");
        char path[16];
        size_t pl = q ? static_cast<size_t>(q - uri) : strlen(uri);
        if (pl >= 8) {
            memcpy(path, uri + pl - 8, 8);
            path[8] = 0;
            if (ends_with_ci(path, ".torrent")) continue;
        }
        char *u = ovpod_playable_url(uri, base, nomem);
        if (u || *nomem) return u;
    }
    return nullptr;
}

bool ns_complete(const ns_ext *e) {
    if (!ns_has(e, NK_COMPLETE) && !ns_has(e, NK_UPDATE_FREQ)) return false;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind == NK_COMPLETE && n->text && ovpod_ci_lit(n->text, strlen(n->text), "yes", 3))
            return true;
        if (n->kind == NK_UPDATE_FREQ) {
            const char *v = ns_attr_of(n, "complete");
            if (v && ovpod_ci_lit(v, strlen(v), "true", 4)) return true;
        }
    }
    return false;
}

const ns_node *ns_newest_trailer(const ns_ext *e) {
    const ns_node *best = nullptr;
    if (!ns_has(e, NK_TRAILER)) return nullptr;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind == NK_TRAILER && (!best || n->a > best->a)) best = n;
    }
    return best;
}

const char *ns_first_category(const ns_ext *e) {
    const ns_node *n = ns_first(e, NK_CATEGORY);
    return n ? ns_attr_of(n, "text") : nullptr;
}

void ns_ext_free(ns_ext *e) {
    if (!e) return;
    for (int i = 0; i < e->nlive; i++)
        fmap::item_release(&e->live[i]);
    free(e->live);
    free(e);
}

size_t ns_ext_bytes(const ns_ext *e) {
    if (!e) return 0;
    size_t n = e->bytes + sizeof(feed_item) * static_cast<size_t>(e->nlive);
    for (int i = 0; i < e->nlive; i++) {
        const feed_item *it = &e->live[i];
        if (it->ext) n += it->ext->bytes;
        if (it->block) {
            size_t b;
            memcpy(&b, it->block, sizeof b);
            n += b;
        }
    }
    return n;
}

} // namespace podns
