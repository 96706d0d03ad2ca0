// The mapping of feed elements into the feed model: the item's media
// element among its candidates, the feed's artwork, the newest items kept
// when a feed holds more than the cap, and the ids of items without one.

#include "ovpod_feed_map.h"
#include "ovpod_xml_refs.h"

namespace fmap {

// Decoded copy of an already validated value. NULL when memory is exhausted.
static char *decode_dup(const char *v, size_t n) {
    char *d = static_cast<char *>(ov_malloc(n + 1)); // decoding never grows a value
    if (d) xrefs::decode_value(v, n, d);
    return d;
}

static char *attr_dup(const attr *a) {
    return a->amp ? decode_dup(a->v, a->vl) : xstrndup_u(a->v, a->vl);
}

// The n bytes at s (1 to 8, known when compiling) as a little-endian word,
// in at most two loads that may overlap: no narrow stores for a wide load
// to wait for.
static inline uint64_t load_le(const char *s, size_t n) {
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
template <size_t N> static inline bool attr_is(const attr *a, const char (&lit)[N]) {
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
// which is what ovpod_ci_lit tells.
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
template <ci_word L> static inline bool ci_bytes(const char *s) {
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
static char *trim_dup(const char *s, size_t n) {
    if (!s || !n) return nullptr;
    const char *e = s + n;
    while (s < e && ovpod_is_space(*s))
        s++;
    while (e > s && ovpod_is_space(e[-1]))
        e--;
    if (s == e) return nullptr;
    return xstrndup_u(s, static_cast<size_t>(e - s));
}

template <ci_word L> static bool value_is(const attr *a) {
    if (!a->amp) return a->vl == L.len && ci_bytes<L>(a->v);
    char *d = decode_dup(a->v, a->vl);
    bool r = d && ovpod_ci_lit(d, strlen(d), L.c, L.len);
    free(d);
    return r;
}

// Whether a type attribute names audio/* or video/* (ASCII case ignored).
static bool is_media_type(const attr *a) {
    if (!a) return false;
    if (!a->amp) return a->vl >= 6 && (ci_bytes<"audio/">(a->v) || ci_bytes<"video/">(a->v));
    char buf[6];
    size_t n = 0;
    char *d = decode_dup(a->v, a->vl);
    if (d) {
        n = strnlen(d, 6);
        memcpy(buf, d, n);
    }
    free(d);
    return n == 6 && (ovpod_ci_lit(buf, 6, "audio/", 6) || ovpod_ci_lit(buf, 6, "video/", 6));
}

// ---------------------------------------------------------------------------
// The item's media element. Address, type and length all come from one
// element: the highest-ranked candidate with a non-empty address, the first
// of equal rank. Any enclosure, enclosure link or media-typed Atom link
// outranks every media:content; an audio/video type outranks none; the text
// of an Atom link counts only when no candidate gave an address.

static int64_t read_length_attr(const attr *a) {
    if (!a->amp) return ovpod_read_length(a->v, a->vl);
    char *d = decode_dup(a->v, a->vl);
    int64_t v = d ? ovpod_read_length(d, strlen(d)) : -1;
    free(d);
    return v;
}

// Makes the element the item's media element when it outranks the current
// one; len_name names its length attribute (lower case).
template <size_t N>
static void offer_media(mapping *m, int rank, const attr *url, const attr *type, const attr *at,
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

static void map_enclosure(mapping *m, const attr *at, int na) {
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
static void map_atom_link(mapping *m, const attr *at, int na) {
    bool has_rel = false, enc = false;
    const attr *href = nullptr, *type = nullptr;
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (attr_is(a, "rel")) {
            has_rel = true;
            if (value_is<"enclosure">(a)) enc = true;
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
static void map_media_content(mapping *m, const attr *at, int na) {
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
            av = av || value_is<"audio">(a) || value_is<"video">(a);
    }
    bool media = is_media_type(type);
    if (media || av) offer_media(m, R_MEDIA_CONTENT + media, url, type, at, na, "filesize");
}

void map_media(mapping *m, kind k, const attr *at, int na) {
    if (k == K_ENCLOSURE)
        map_enclosure(m, at, na);
    else if (k == K_LINK)
        map_atom_link(m, at, na);
    else if (k == K_MEDIA_CONTENT)
        map_media_content(m, at, na);
}

static void map_artwork(feed_t *f, const attr *at, int na) {
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (!a->vl || !attr_is(a, "href")) continue;
        free(f->image);
        f->image = attr_dup(a);
    }
}

// ---------------------------------------------------------------------------
// Episode details and the feed's facts. First wins unless a rank says which
// form is fuller; readings that do not fit leave the detail absent.

// The first attribute of that name with a non-empty value, or NULL.
template <size_t N> static const attr *attr_find(const attr *at, int na, const char (&lit)[N]) {
    for (int i = 0; i < na; i++)
        if (at[i].vl && attr_is(&at[i], lit)) return &at[i];
    return nullptr;
}

// The value of a, decoded, into buf (cap bytes); false when it does not fit.
static bool attr_text(const attr *a, char *buf, size_t cap, size_t *len) {
    if (a->vl >= cap) return false;
    if (!a->amp) {
        memcpy(buf, a->v, a->vl);
        *len = a->vl;
    } else {
        char *d = decode_dup(a->v, a->vl);
        if (!d) return false;
        *len = strlen(d);
        memcpy(buf, d, *len);
        free(d);
    }
    buf[*len] = 0;
    return true;
}

// An Atom link to a web page: rel "alternate", or no rel and no media type.
static const attr *alt_href(const attr *at, int na) {
    const attr *rel = nullptr, *href = nullptr, *type = nullptr;
    for (int i = 0; i < na; i++) {
        const attr *a = &at[i];
        if (!rel && attr_is(a, "rel"))
            rel = a;
        else if (!href && attr_is(a, "href"))
            href = a;
        else if (!type && a->vl && attr_is(a, "type"))
            type = a;
    }
    if (!href || !href->vl) return nullptr;
    if (rel ? value_is<"alternate">(rel) : !is_media_type(type)) return href;
    return nullptr;
}

// The href of a link with rel "next" (paging, RFC 5005), or NULL.
static const attr *next_href(const attr *at, int na) {
    const attr *rel = attr_find(at, na, "rel");
    if (!rel || !value_is<"next">(rel)) return nullptr;
    return attr_find(at, na, "href");
}

void map_item_attrs(mapping *m, kind k, const cell &c, const attr *at, int na) {
    switch (k) {
    case K_ITUNES_IMAGE:
    case K_MEDIA_THUMBNAIL: {
        if (c.rank <= m->rank[F_IMAGE]) break;
        const attr *a = k == K_ITUNES_IMAGE ? attr_find(at, na, "href") : attr_find(at, na, "url");
        if (a) {
            m->pimage = *a;
            m->rank[F_IMAGE] = c.rank;
        }
        break;
    }
    case K_LINK:
        if (m->atom && !m->palt.vl) {
            const attr *a = alt_href(at, na);
            if (a) m->palt = *a;
        }
        break;
    case K_CHAPTERS:
        if (!m->pchap_url.vl) {
            const attr *u = attr_find(at, na, "url");
            const attr *t = attr_find(at, na, "type");
            if (u) {
                m->pchap_url = *u;
                m->pchap_type = t ? *t : attr{};
            }
        }
        break;
    case K_PSC_CHAPTER: {
        if (m->npsc >= kMaxPscChapters) break;
        const attr *st = attr_find(at, na, "start");
        char buf[48];
        size_t bl;
        if (!st || !attr_text(st, buf, sizeof buf, &bl)) break;
        int64_t ms = ovpod_read_npt(buf, bl);
        if (ms < 0) break;
        if (m->npsc == m->cpsc) {
            int nc = m->cpsc ? 2 * m->cpsc : 16;
            if (nc > kMaxPscChapters) nc = kMaxPscChapters;
            void *g = ov_realloc(m->ppsc, sizeof(pend_psc) * static_cast<size_t>(nc));
            if (!g) break;
            m->ppsc = static_cast<pend_psc *>(g);
            m->cpsc = nc;
        }
        const attr *t = attr_find(at, na, "title");
        const attr *h = attr_find(at, na, "href");
        m->ppsc[m->npsc++] = pend_psc{ms, t ? *t : attr{}, h ? *h : attr{}};
        break;
    }
    case K_TRANSCRIPT: {
        if (m->ntr >= kMaxTranscripts) break;
        const attr *u = attr_find(at, na, "url");
        if (!u) break;
        const attr *t = attr_find(at, na, "type");
        const attr *l = attr_find(at, na, "language");
        const attr *r = attr_find(at, na, "rel");
        m->ptr[m->ntr++] = pend_transcript{*u, t ? *t : attr{}, l ? *l : attr{}, r ? *r : attr{}};
        break;
    }
    default:
        break;
    }
}

static void set_first(char **field, const char *b, size_t n) {
    if (!*field) *field = xstrndup_u(b, n);
}

static void set_ranked(char **field, signed char *have, int rank, const char *b, size_t n) {
    if (rank <= *have) return;
    char *d = xstrndup_u(b, n);
    if (!d) return;
    free(*field);
    *field = d;
    *have = static_cast<signed char>(rank);
}

void map_feed_attrs(mapping *m, kind k, const attr *at, int na) {
    feed_t *f = m->feed;
    if (k == K_ITUNES_IMAGE) {
        map_artwork(f, at, na);
    } else if (k == K_LINK || k == K_ATOM_LINK) {
        if (!f->next_page) {
            const attr *h = next_href(at, na);
            if (h) f->next_page = attr_dup(h);
        }
        if (k == K_LINK && m->atom && !f->link) {
            const attr *h = alt_href(at, na);
            if (h) f->link = attr_dup(h);
        }
    } else if (k == K_FUNDING) {
        m->funding_open = false;
        const attr *u = attr_find(at, na, "url");
        if (!u || f->nfunding >= kMaxFunding) return;
        if (!f->funding) {
            f->funding = static_cast<funding_link *>(ov_calloc(kMaxFunding, sizeof(funding_link)));
            if (!f->funding) return;
        }
        char *url = attr_dup(u);
        if (!url) return;
        f->funding[f->nfunding++].url = url;
        m->funding_open = true;
    }
}

// Show notes: the reader's buffer is taken whole, not copied; it gets the
// one that waited here in exchange.
static void take_notes(mapping *m, int rank, gbuf *owner, char *b, size_t n) {
    if (!owner) { // a text the reader keeps: copied
        m->pdesc.n = 0;
        m->pdesc.bad = 0;
        gb_put(&m->pdesc, b, n);
        if (m->pdesc.bad) return; // counted as a failed allocation
        b = m->pdesc.p;
    } else {
        gbuf t = m->pdesc;
        m->pdesc = *owner;
        *owner = t;
        owner->n = 0;
        owner->bad = 0;
        if (owner->p) owner->p[0] = 0;
    }
    m->pdesc_off = static_cast<size_t>(b - m->pdesc.p);
    m->pdesc_len = n;
    m->rank[F_NOTES] = static_cast<signed char>(rank);
}

void map_text(mapping *m, const cell &c, where w, gbuf *owner, char *b, size_t n) {
    feed_item *it = m->it;
    feed_t *f = m->feed;
    switch (c.f) {
    case F_NOTES:
        if (c.rank > m->rank[F_NOTES]) take_notes(m, c.rank, owner, b, n);
        break;
    case F_SEASON:
        if (!it->season) it->season = ovpod_read_count(b, n);
        break;
    case F_EPISODE:
        if (!it->episode) it->episode = ovpod_read_count(b, n);
        break;
    case F_EPISODE_TYPE:
        if (!it->episode_type) it->episode_type = ovpod_read_episode_type(b, n);
        break;
    case F_EXPLICIT:
        if (!it->explicit_flag) it->explicit_flag = ovpod_read_explicit(b, n);
        break;
    case F_FEED_TITLE:
        if (!f->title) f->title = trim_dup(b, n);
        break;
    case F_FEED_IMAGE:
        // Only url gives an image's address (its link is the site's page),
        // and only the feed's own image: under the channel, or the root in RDF.
        if (w.top >= 1 && !f->image && w.parent == K_IMAGE && (w.grand == K_CHANNEL || w.top == 1))
            f->image = trim_dup(b, n);
        break;
    case F_FEED_DESCRIPTION:
        set_ranked(&f->description, &m->rank[F_FEED_DESCRIPTION], c.rank, b, n);
        break;
    case F_FEED_AUTHOR:
        set_ranked(&f->author, &m->rank[F_FEED_AUTHOR], c.rank, b, n);
        break;
    case F_FEED_LINK:
        set_first(&f->link, b, n);
        break;
    case F_FEED_LANGUAGE:
        set_first(&f->language, b, n);
        break;
    case F_NEW_FEED_URL:
        set_first(&f->new_feed_url, b, n);
        break;
    case F_PODCAST_GUID:
        set_first(&f->podcast_guid, b, n);
        break;
    case F_LOCKED:
        if (!f->locked) f->locked = ovpod_read_yes_no(b, n);
        break;
    case F_SHOW_TYPE:
        if (!f->itunes_type) f->itunes_type = ovpod_read_show_type(b, n);
        break;
    case F_FUNDING_TEXT:
        if (m->funding_open) {
            f->funding[f->nfunding - 1].text = xstrndup_u(b, n);
            m->funding_open = false;
        }
        break;
    default:
        break;
    }
}

void map_root(mapping *m, int format, const attr *at, int na) {
    m->atom = format == 3;
    m->feed->format = format;
    if (!m->atom) return;
    const attr *l = attr_find(at, na, "xml:lang");
    if (l) m->feed->language = attr_dup(l);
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

static void pend_reset(mapping *m) {
    gbuf *bufs[] = {&m->ptitle, &m->pid, &m->plink, &m->pweb};
    for (gbuf *g : bufs) {
        g->n = 0;
        g->bad = 0;
    }
    m->purl = attr{};
    m->ptype = attr{};
    m->media_rank = R_NONE;
    m->doomed = false;
    memset(m->rank, 0, kItemFields); // the item's fields start again
    m->palt = attr{};
    m->pimage = attr{};
    m->pchap_url = attr{};
    m->pchap_type = attr{};
    m->npsc = 0;
    m->ntr = 0;
    if (m->pi) podns::item_reset(m);
}

// The kept item's texts, in the order they lie in its block: put(field,
// bytes, length, amp) for each, amp telling a value whose references are to
// be decoded. Without Fill only the sizes are wanted and no field is named
// (the arrays do not exist yet).
template <bool Fill, class F> static void item_pieces(mapping *m, feed_item *it, F &&put) {
    auto span = [&](char **field, const gbuf *g) {
        if (g->n) put(field, g->p, g->n, 0);
    };
    auto val = [&](char **field, const attr *a) { put(field, a->v, a->vl, a->amp); };
    span(&it->title, &m->ptitle);
    span(&it->id, &m->pid);
    if (m->media_rank > R_LINK_TEXT) {
        val(&it->url, &m->purl);
        if (m->ptype.vl) val(&it->enclosure_type, &m->ptype);
    } else if (m->media_rank == R_LINK_TEXT) {
        span(&it->url, &m->plink);
    }
    if (m->rank[F_NOTES] > 0) put(&it->description, m->pdesc.p + m->pdesc_off, m->pdesc_len, 0);
    if (m->palt.vl)
        val(&it->link, &m->palt);
    else
        span(&it->link, &m->pweb);
    if (m->rank[F_IMAGE] > 0) val(&it->image, &m->pimage);
    if (m->pchap_url.vl) {
        val(&it->chapters_url, &m->pchap_url);
        if (m->pchap_type.vl) val(&it->chapters_type, &m->pchap_type);
    }
    for (int i = 0; i < m->npsc; i++) {
        const pend_psc *c = &m->ppsc[i];
        if (c->title.vl) val(Fill ? &it->psc[i].title : nullptr, &c->title);
        if (c->href.vl) val(Fill ? &it->psc[i].href : nullptr, &c->href);
    }
    for (int i = 0; i < m->ntr; i++) {
        const pend_transcript *t = &m->ptr[i];
        transcript *o = Fill ? &it->transcripts[i] : nullptr;
        val(Fill ? &o->url : nullptr, &t->url);
        if (t->type.vl) val(Fill ? &o->type : nullptr, &t->type);
        if (t->language.vl) val(Fill ? &o->language : nullptr, &t->language);
        if (t->rel.vl) val(Fill ? &o->rel : nullptr, &t->rel);
    }
}

constexpr size_t kFallbackIdLen = 20; // "enc:" and 16 hex digits

// The id of an item that has an address only, written into out (room for
// kFallbackIdLen + 1 bytes). Whether one is due is the caller's.
static void fallback_id(const char *url, char *out) {
    uint64_t h = ovpod_fnv1a(url, strlen(url), kFnvOffset);
    memcpy(out, "enc:", 4);
    for (int i = 0; i < 16; i++) // what "%016llx" writes, without the formatter
        out[4 + i] = "0123456789abcdef"[(h >> (60 - 4 * i)) & 15];
    out[kFallbackIdLen] = 0;
}

// The kept item takes its own copies of the waiting texts, all in one block:
// one allocation per item instead of one per text, and one release. An item
// with an address but no id gets its fallback id there too.
static void item_fill(mapping *m, feed_item *it) {
    if (m->pi) podns::item_fill(m, it);
    const size_t npsc = static_cast<size_t>(m->npsc), ntr = static_cast<size_t>(m->ntr);
    size_t bytes = sizeof(size_t) + npsc * sizeof(psc_chapter) + ntr * sizeof(transcript);
    // Each text: its length, its bytes and a NUL.
    constexpr size_t kLen = sizeof(uint32_t);
    item_pieces<false>(m, it, [&](char **, const char *, size_t n, int) { bytes += kLen + n + 1; });
    const bool no_id = !m->pid.n || !m->pid.p[0];
    if (no_id && m->media_rank >= R_LINK_TEXT) bytes += kLen + kFallbackIdLen + 1;
    char *blk = static_cast<char *>(ov_malloc(bytes));
    if (!blk) { // the item keeps no text; the failure is counted
        if (m->media_rank > R_LINK_TEXT) it->size = -1; // the element is dropped whole
        return;
    }
    memcpy(blk, &bytes, sizeof bytes);
    char *o = blk + sizeof bytes;
    it->block = blk;
    if (npsc) {
        it->psc = reinterpret_cast<psc_chapter *>(o);
        it->npsc = m->npsc;
        for (size_t i = 0; i < npsc; i++)
            it->psc[i] = psc_chapter{m->ppsc[i].start_ms, nullptr, nullptr};
        o += npsc * sizeof(psc_chapter);
    }
    if (ntr) {
        it->transcripts = reinterpret_cast<transcript *>(o);
        it->ntranscripts = m->ntr;
        for (size_t i = 0; i < ntr; i++)
            it->transcripts[i] = transcript{};
        o += ntr * sizeof(transcript);
    }
    // A text is at most a feed's 16 MB after references are expanded.
    auto put_len = [&](size_t n) {
        const uint32_t k = static_cast<uint32_t>(n);
        memcpy(o, &k, kLen);
    };
    item_pieces<true>(m, it, [&](char **field, const char *s, size_t n, int amp) {
        char *t = o + kLen;
        *field = t;
        if (amp) {
            n = xrefs::decode_value(s, n, t);
        } else {
            memcpy(t, s, n);
            t[n] = 0;
        }
        put_len(n);
        o = t + n + 1;
    });
    if (no_id && it->url && it->url[0]) {
        put_len(kFallbackIdLen);
        fallback_id(it->url, o + kLen);
        it->id = o + kLen;
        it->id_fallback = 1;
    }
}

void item_release(feed_item *it) {
    if (it->ext) free(it->ext);
    if (it->block) {
        free(it->block);
        return;
    }
    free(it->title);
    free(it->id);
    free(it->url);
    free(it->enclosure_type);
    free(it->description);
    free(it->link);
    free(it->image);
    free(it->chapters_url);
    free(it->chapters_type);
    for (int i = 0; i < it->npsc; i++) {
        free(it->psc[i].title);
        free(it->psc[i].href);
    }
    free(it->psc);
    for (int i = 0; i < it->ntranscripts; i++) {
        transcript *t = &it->transcripts[i];
        free(t->url);
        free(t->type);
        free(t->language);
        free(t->rel);
    }
    free(it->transcripts);
}

static void item_clear(feed_item *it) {
    item_release(it);
    memset(it, 0, sizeof *it);
}

static void heap_down(mapping *m, int i) {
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

bool item_begin(mapping *m) {
    feed_t *f = m->feed;
    if (m->spare >= m->cap) {
        // The array grows with the feed up to the cap and its spare slot, so
        // a short feed never holds room for the longest.
        int cap = m->cap * 2 < kFeedMaxItems + 1 ? m->cap * 2 : kFeedMaxItems + 1;
        void *g = ov_realloc(f->items, sizeof(feed_item) * static_cast<size_t>(cap));
        if (!g) return false;
        f->items = static_cast<feed_item *>(g);
        m->cap = cap;
    }
    // Order among the kept is needed only once an item beyond the cap
    // comes: one heapify then, none for a feed within the cap.
    if (m->kept == kFeedMaxItems && !m->heaped) {
        for (int i = kFeedMaxItems / 2 - 1; i >= 0; i--)
            heap_down(m, i);
        m->heaped = true;
    }
    feed_item *it = &f->items[m->spare];
    // The array is not cleared when made: a slot is, on its first use.
    if (m->spare >= f->nitems) memset(it, 0, sizeof *it);
    it->size = it->mtime = it->dur = -1;
    it->seq = m->started++;
    // Slots in use, so that a failed parse releases every one of them.
    if (m->spare >= f->nitems) f->nitems = m->spare + 1;
    m->it = it;
    m->item_k = m->atom ? K_ENTRY : K_ITEM;
    pend_reset(m);
    return true;
}

// The current item is complete: keep it, or drop it or the oldest kept one.
void item_end(mapping *m) {
    feed_item *items = m->feed->items;
    feed_item *it = m->it;
    m->it = nullptr;
    if (m->item_k == K_LIVE_ITEM) {
        // A live item leaves the slot it was read in empty for the next.
        if (!m->doomed) item_fill(m, it);
        if (m->doomed || !podns::live_keep(m, it)) item_release(it);
        memset(it, 0, sizeof *it);
        m->item_k = m->atom ? K_ENTRY : K_ITEM;
        return;
    }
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
static void items_finish(mapping *m) {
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
    podns::feed_finish(m);
}

// An id for every item that has an address only (a kept item got its own
// with its texts; this serves the others).
static void fallback_ids(feed_t *f) {
    for (int i = 0; i < f->nitems; i++) {
        feed_item *it = &f->items[i];
        // A kept item's block holds its fallback id already.
        if (it->block || (it->id && it->id[0]) || !it->url || !it->url[0]) continue;
        char buf[kFallbackIdLen + 1];
        fallback_id(it->url, buf);
        char *id = xstrdup_u(buf);
        if (!id) continue; // the item keeps no id; the parse goes on
        free(it->id);
        it->id = id;
        it->id_fallback = 1;
    }
}

// Item slots before the array first grows.
constexpr int kItemsFirst = 64;

bool map_begin(mapping *m, feed_t *f) {
    m->feed = f;
    m->it = nullptr;
    m->media_rank = R_NONE;
    m->doomed = false;
    m->atom = 0;
    memset(m->rank, 0, sizeof m->rank);
    gb_init(&m->ptitle);
    gb_init(&m->pid);
    gb_init(&m->plink);
    gb_init(&m->pweb);
    gb_init(&m->pdesc);
    m->pdesc_off = m->pdesc_len = 0;
    m->purl = attr{};
    m->ptype = attr{};
    m->palt = attr{};
    m->pimage = attr{};
    m->pchap_url = attr{};
    m->pchap_type = attr{};
    m->ppsc = nullptr;
    m->npsc = m->cpsc = 0;
    m->ntr = 0;
    m->funding_open = false;
    m->kept = m->spare = m->started = 0;
    m->evicted = m->heaped = false;
    m->item_k = K_ITEM;
    m->pi = m->pc = nullptr;
    m->live = nullptr;
    m->nlive = 0;
    // The item array starts small and grows as items come (one spare slot
    // beyond the cap holds the item being read). Slots are cleared as they
    // are taken.
    f->items = static_cast<feed_item *>(ov_malloc(sizeof(feed_item) * kItemsFirst));
    m->cap = f->items ? kItemsFirst : 0;
    return f->items != nullptr;
}

void map_end(mapping *m) {
    items_finish(m);
    feed_t *f = m->feed;
    fallback_ids(f);
    // Only the slots in use are kept (in the cache too). Shrinking cannot
    // lose anything, so a refusal just keeps the larger block.
    if (f->nitems < m->cap) {
        size_t keep = sizeof(feed_item) * static_cast<size_t>(f->nitems > 0 ? f->nitems : 1);
        if (void *q = realloc(f->items, keep)) f->items = static_cast<feed_item *>(q);
    }
}

void map_free(mapping *m) {
    gb_free(&m->ptitle);
    gb_free(&m->pid);
    gb_free(&m->plink);
    gb_free(&m->pweb);
    gb_free(&m->pdesc);
    free(m->ppsc);
    m->ppsc = nullptr;
    podns::state_free(m);
}

} // namespace fmap

void ovpod_feed_free(feed_t *f) {
    if (!f) return;
    free(f->title);
    free(f->image);
    if (f->items) {
        for (int i = 0; i < f->nitems; i++)
            fmap::item_release(&f->items[i]);
        free(f->items);
    }
    free(f->author);
    free(f->description);
    free(f->link);
    free(f->language);
    free(f->new_feed_url);
    free(f->podcast_guid);
    free(f->next_page);
    for (int i = 0; i < f->nfunding; i++) {
        free(f->funding[i].url);
        free(f->funding[i].text);
    }
    free(f->funding);
    podns::ns_ext_free(f->ext);
    memset(f, 0, sizeof *f);
}

size_t ovpod_feed_bytes(const feed_t *f) {
    auto t = [](const char *s) { return s ? strlen(s) + 1 : 0; };
    size_t n = t(f->title) + t(f->image) + t(f->author) + t(f->description) + t(f->link) +
               t(f->language) + t(f->new_feed_url) + t(f->podcast_guid) + t(f->next_page);
    if (f->items) n += sizeof(feed_item) * static_cast<size_t>(f->nitems > 0 ? f->nitems : 1);
    if (f->funding) n += sizeof(funding_link) * kMaxFunding;
    for (int i = 0; i < f->nfunding; i++)
        n += t(f->funding[i].url) + t(f->funding[i].text);
    n += podns::ns_ext_bytes(f->ext);
    for (int i = 0; i < f->nitems; i++) {
        const feed_item *it = &f->items[i];
        if (it->ext) n += it->ext->bytes;
        if (it->block) {
            size_t b;
            memcpy(&b, it->block, sizeof b);
            n += b;
            continue;
        }
        n += t(it->title) + t(it->id) + t(it->url) + t(it->enclosure_type) + t(it->description) +
             t(it->link) + t(it->image) + t(it->chapters_url) + t(it->chapters_type);
        n += sizeof(psc_chapter) * static_cast<size_t>(it->npsc);
        for (int j = 0; j < it->npsc; j++)
            n += t(it->psc[j].title) + t(it->psc[j].href);
        n += sizeof(transcript) * static_cast<size_t>(it->ntranscripts);
        for (int j = 0; j < it->ntranscripts; j++) {
            const transcript *x = &it->transcripts[j];
            n += t(x->url) + t(x->type) + t(x->language) + t(x->rel);
        }
    }
    return n;
}
