// The mapping of feed elements into the feed model: the item's media
// element among its candidates, the feed's artwork, the newest items kept
// when a feed holds more than the cap, and the ids of items without one.
#include <cstdio>

#include "ovpod_feed_map.h"

namespace fmap {

// Copy of n bytes without leading and trailing white space; NULL when nothing
// is left or memory is exhausted.
char *trim_dup(const char *s, size_t n) {
    if (!s || !n) return nullptr;
    const char *e = s + n;
    while (s < e && ws(*s))
        s++;
    while (e > s && ws(e[-1]))
        e--;
    if (s == e) return nullptr;
    return xstrndup_u(s, static_cast<size_t>(e - s));
}

// Reads an enclosure length like strtoll: leading white space and a sign,
// then digits; what follows is ignored. Saturates on overflow. -1 when no
// digit is found.
static int64_t read_length(const char *s, size_t n) {
    size_t i = 0;
    while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= n || s[i] < '0' || s[i] > '9') return -1;
    uint64_t v = 0;
    bool big = false;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
        if (v > (UINT64_MAX - 9) / 10)
            big = true;
        else
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (neg) return -1; // every negative length is refused alike
    if (big || v > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<int64_t>(v);
}

static bool value_is(const attr *a, const char *lit, size_t ln) {
    if (!a->amp) return ci_lit(a->v, a->vl, lit, ln);
    char *d = decode_dup(a->v, a->vl);
    bool r = d && ci_lit(d, strlen(d), lit, ln);
    free(d);
    return r;
}

// Whether a type attribute names audio/* or video/* (ASCII case ignored).
static bool is_media_type(const attr *a) {
    if (!a) return false;
    char buf[6];
    size_t n = 0;
    if (!a->amp) {
        n = a->vl < 6 ? a->vl : 6;
        memcpy(buf, a->v, n);
    } else {
        char *d = decode_dup(a->v, a->vl);
        if (d) {
            n = strnlen(d, 6);
            memcpy(buf, d, n);
        }
        free(d);
    }
    return n == 6 && (ci_lit(buf, 6, "audio/", 6) || ci_lit(buf, 6, "video/", 6));
}

// ---------------------------------------------------------------------------
// The item's media element. Address, type and length all come from one
// element: the highest-ranked candidate with a non-empty address, the first
// of equal rank. Any enclosure, enclosure link or media-typed Atom link
// outranks every media:content; an audio/video type outranks none; the text
// of an Atom link counts only when no candidate gave an address.

static int64_t read_length_attr(const attr *a) {
    if (!a->amp) return read_length(a->v, a->vl);
    char *d = decode_dup(a->v, a->vl);
    int64_t v = d ? read_length(d, strlen(d)) : -1;
    free(d);
    return v;
}

// Makes the element the item's media element when it outranks the current
// one; len_name names its length attribute (lower case).
template <size_t N>
static void offer_media(state *m, int rank, const attr *url, const attr *type, const attr *at,
                        int na, const char (&len_name)[N]) {
    if (!url || !url->vl || rank <= m->media_rank) return;
    feed_item *it = m->it;
    m->purl = *url;
    m->ptype = type ? *type : attr{};
    it->size = -1;
    for (int i = 0; i < na; i++) {
        if (!at[i].vl || !attr_is(&at[i], len_name)) continue;
        int64_t v = read_length_attr(&at[i]);
        if (v >= 1 && v <= 4611686018427387903ll) it->size = v;
    }
    m->media_rank = rank;
}

void map_enclosure(state *m, const attr *at, int na) {
    const attr *url = nullptr, *type = nullptr;
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (!a->vl) continue;
        if (!url && attr_is(a, "url"))
            url = a;
        else if (!type && attr_is(a, "type"))
            type = a;
    }
    offer_media(m, R_CANDIDATE + is_media_type(type), url, type, at, na, "length");
}

// An Atom link is a candidate with rel "enclosure", or without rel (an
// alternate page, RFC 4287) only when its type is audio/* or video/*.
void map_atom_link(state *m, const attr *at, int na) {
    bool has_rel = false, enc = false;
    const attr *href = nullptr, *type = nullptr;
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (attr_is(a, "rel")) {
            has_rel = true;
            if (value_is(a, "enclosure", 9)) enc = true;
        } else if (attr_is(a, "href")) {
            href = a;
        } else if (!type && a->vl && attr_is(a, "type")) {
            type = a;
        }
    }
    bool media = is_media_type(type);
    if (enc || (!has_rel && media))
        offer_media(m, R_CANDIDATE + media, href, type, at, na, "length");
}

// media:content (also inside media:group) counts when its type or its
// medium says audio or video.
void map_media_content(state *m, const attr *at, int na) {
    const attr *url = nullptr, *type = nullptr;
    bool av = false;
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (!a->vl) continue;
        if (!url && attr_is(a, "url"))
            url = a;
        else if (!type && attr_is(a, "type"))
            type = a;
        else if (attr_is(a, "medium"))
            av = av || value_is(a, "audio", 5) || value_is(a, "video", 5);
    }
    bool media = is_media_type(type);
    if (media || av) offer_media(m, R_MEDIA_CONTENT + media, url, type, at, na, "filesize");
}

void map_artwork(feed_t *f, const attr *at, int na) {
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (!a->vl || !attr_is(a, "href")) continue;
        free(f->image);
        f->image = attr_dup(a);
    }
}

// ---------------------------------------------------------------------------
// The newest items. Every item is read; past the cap the oldest of the kept
// ones and the new one compete for a place: undated counts older than any
// date, and of equal dates the later in the document counts older.

bool older(const feed_item *a, const feed_item *b) {
    bool ad = a->mtime != -1, bd = b->mtime != -1;
    if (ad != bd) return !ad;
    if (ad && a->mtime != b->mtime) return a->mtime < b->mtime;
    return a->seq > b->seq;
}

// Keeps the first text of a field; a copy that cannot grow is dropped.
void pend_set(gbuf *g, const char *s, size_t n) {
    if (g->n) return;
    gb_put(g, s, n);
    if (g->bad) g->n = 0;
}

static char *pend_dup(const gbuf *g) {
    return g->n ? xstrndup_u(g->p, g->n) : nullptr;
}

static void pend_reset(state *m) {
    gbuf *bufs[] = {&m->ptitle, &m->pid, &m->plink};
    for (gbuf *g : bufs) {
        g->n = 0;
        g->bad = 0;
    }
    m->purl = attr{};
    m->ptype = attr{};
    m->media_rank = R_NONE;
    m->doomed = false;
}

// The kept item takes its own copies of the waiting texts.
static void item_fill(state *m, feed_item *it) {
    if (!it->title) it->title = pend_dup(&m->ptitle);
    if (!it->id) it->id = pend_dup(&m->pid);
    if (m->media_rank > R_LINK_TEXT) {
        it->url = attr_dup(&m->purl);
        it->enclosure_type = it->url && m->ptype.vl ? attr_dup(&m->ptype) : nullptr;
        if (!it->url) it->size = -1; // the element is dropped whole
    } else if (m->media_rank == R_LINK_TEXT) {
        it->url = pend_dup(&m->plink);
    }
}

static void item_clear(feed_item *it) {
    free(it->title);
    free(it->id);
    free(it->url);
    free(it->enclosure_type);
    memset(it, 0, sizeof *it);
}

static void heap_down(state *m, int i) {
    const feed_item *items = m->feed->items;
    short *h = m->heap;
    const int n = m->kept;
    for (;;) {
        int l = 2 * i + 1, m = i;
        if (l < n && older(&items[h[l]], &items[h[m]])) m = l;
        if (l + 1 < n && older(&items[h[l + 1]], &items[h[m]])) m = l + 1;
        if (m == i) return;
        short t = h[i];
        h[i] = h[m];
        h[m] = t;
        i = m;
    }
}

void item_begin(state *m) {
    feed_t *f = m->feed;
    // Order among the kept is needed only once an item beyond the cap
    // comes: one heapify then, none for a feed within the cap.
    if (m->kept == kFeedMaxItems && !m->heaped) {
        for (int i = kFeedMaxItems / 2 - 1; i >= 0; i--)
            heap_down(m, i);
        m->heaped = true;
    }
    feed_item *it = &f->items[m->spare];
    it->size = it->mtime = it->dur = -1;
    it->seq = m->started++;
    // Slots in use, so that a failed parse releases every one of them.
    if (m->spare >= f->nitems) f->nitems = m->spare + 1;
    m->it = it;
    pend_reset(m);
}

// The current item is complete: keep it, or drop it or the oldest kept one.
void item_end(state *m) {
    feed_item *items = m->feed->items;
    feed_item *it = m->it;
    m->it = nullptr;
    short slot = static_cast<short>(it - items);
    if (m->kept < kFeedMaxItems) {
        item_fill(m, it);
        m->heap[m->kept++] = slot;
        m->spare = m->kept; // slots fill in order until the first drop
        return;
    }
    m->evicted = true;
    short top = m->heap[0];
    if (older(it, &items[top])) {
        item_clear(it);
        return;
    }
    item_fill(m, it);
    item_clear(&items[top]);
    m->heap[0] = slot;
    heap_down(m, 0);
    m->spare = top;
}

static int cmp_seq(const void *a, const void *b) {
    return static_cast<const feed_item *>(a)->seq - static_cast<const feed_item *>(b)->seq;
}

// After the walk: the kept items in document order, numbered from 0.
void items_finish(state *m) {
    feed_t *f = m->feed;
    if (m->it) item_end(m);
    if (m->evicted) {
        // Every slot is in use but the spare one; the last fills its gap.
        if (m->spare != kFeedMaxItems) {
            f->items[m->spare] = f->items[kFeedMaxItems];
            memset(&f->items[kFeedMaxItems], 0, sizeof(feed_item));
        }
        qsort(f->items, kFeedMaxItems, sizeof(feed_item), cmp_seq);
    }
    f->nitems = m->kept;
    for (int i = 0; i < f->nitems; i++)
        f->items[i].seq = i;
}

void fallback_ids(feed_t *f) {
    for (int i = 0; i < f->nitems; i++) {
        feed_item *it = &f->items[i];
        if ((it->id && it->id[0]) || !it->url || !it->url[0]) continue;
        char buf[24];
        unsigned long long h = ovpod_fnv1a(it->url, strlen(it->url), kFnvOffset);
        snprintf(buf, sizeof buf, "enc:%016llx", h);
        char *id = xstrdup_u(buf);
        if (!id) continue; // the item keeps no id; the parse goes on
        free(it->id);
        it->id = id;
        it->id_fallback = 1;
    }
}

void state_init(state *m, feed_t *f) {
    m->feed = f;
    m->it = nullptr;
    m->media_rank = R_NONE;
    m->doomed = false;
    gb_init(&m->ptitle);
    gb_init(&m->pid);
    gb_init(&m->plink);
    m->purl = attr{};
    m->ptype = attr{};
    m->atom = 0;
    m->kept = m->spare = m->started = 0;
    m->evicted = m->heaped = false;
}

void state_free(state *m) {
    gb_free(&m->ptitle);
    gb_free(&m->pid);
    gb_free(&m->plink);
}

} // namespace fmap

void ovpod_feed_free(feed_t *f) {
    if (!f) return;
    free(f->title);
    free(f->image);
    if (f->items) {
        for (int i = 0; i < f->nitems; i++) {
            feed_item *it = &f->items[i];
            free(it->title);
            free(it->id);
            free(it->url);
            free(it->enclosure_type);
        }
        free(f->items);
    }
    memset(f, 0, sizeof *f);
}
