// The list operation: the root listing (one folder per feed) and the folder
// listing (a feed's playable episodes, newest first).
#include <cstdio>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "ovpod_cpu.h"
#include "ovpod_feed_ext.h"
#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

// An episode as listed: a view of the feed's item whose url is the resolved
// locator, with its other addresses resolved the same way (all owned).
struct listed {
    feed_item it;
    char *image;
    char *chapters;
    char *transcript;
    const char *summary; // in the listing's block of summaries
    size_t slen;
    // The extension's: alternates a player can stream (the node and its
    // locator), persons (the node and the image, NULL when none), and
    // whether the entry is a live item that is live or pending.
    short alt_at[kListAlternates];
    char *alt_loc[kListAlternates];
    int nalt;
    short per_at[kListPersons];
    char *per_img[kListPersons];
    int nper;
    bool live;
};

// At most the bytes the JSON writer makes of s: a quote or backslash
// escaped to two, a control byte to six, a byte that may be ill-formed
// UTF-8 to three (U+FFFD).
size_t escaped_bound(const char *s, size_t n) {
    size_t b = n, i = 0;
#ifdef __SSE2__
    if (ovpod_cpu_path() >= simd_path::sse2) {
        // Each byte's extra weight summed in the vector unit: a popcount of the
        // masks would be a library call on baseline x86-64.
        const __m128i zero = _mm_setzero_si128();
        __m128i acc = zero;
        for (; i + 16 <= n; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            __m128i esc = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
            __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
            __m128i high = _mm_cmplt_epi8(x, zero); // 0x80 and above
            __m128i w = _mm_or_si128(_mm_and_si128(esc, _mm_set1_epi8(1)),
                                     _mm_or_si128(_mm_and_si128(ctl, _mm_set1_epi8(5)),
                                                  _mm_and_si128(high, _mm_set1_epi8(2))));
            acc = _mm_add_epi64(acc, _mm_sad_epu8(w, zero));
        }
        b += static_cast<size_t>(_mm_cvtsi128_si64(acc)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
    }
#endif
    for (; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        b += c == '"' || c == '\\' ? 1 : c < 0x20 ? 5 : c >= 0x80 ? 2 : 0;
    }
    return b;
}

void listed_free(listed *l) {
    free(l->it.url);
    free(l->image);
    free(l->chapters);
    free(l->transcript);
    for (int i = 0; i < l->nalt; i++)
        free(l->alt_loc[i]);
    for (int i = 0; i < l->nper; i++)
        free(l->per_img[i]);
}

// The extension's addresses of an entry, resolved against base; false when
// memory ran out.
bool take_ext(listed *l, const char *base) {
    l->nalt = l->nper = 0;
    const ns_ext *e = l->it.ext;
    if (!ns_has(e, NK_ALTERNATE) && !ns_has(e, NK_PERSON)) return true;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        int nm = 0;
        if (n->kind == NK_ALTERNATE && l->nalt < kListAlternates) {
            char *loc = podns::ns_alternate_locator(e, i, base, &nm);
            if (nm) return false;
            if (!loc) continue;
            l->alt_at[l->nalt] = static_cast<short>(i);
            l->alt_loc[l->nalt++] = loc;
        } else if (n->kind == NK_PERSON && l->nper < kListPersons) {
            char *img = ovpod_playable_url(ns_attr_of(n, "img"), base, &nm);
            if (nm) return false;
            l->per_at[l->nper] = static_cast<short>(i);
            l->per_img[l->nper++] = img;
        }
    }
    return true;
}

struct epi_key {
    const listed *l;
    const char *feedurl;
};

bool is_cont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

size_t utf8_len_of_lead(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

// Bytes an address path segment carries as they are: A-Z a-z 0-9 - . _ ~
constexpr bool unreserved_rule(unsigned c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}
struct unreserved_table {
    bool v[256];
    constexpr unreserved_table() : v() {
        for (unsigned c = 0; c < 256; c++)
            v[c] = unreserved_rule(c);
    }
};
constexpr unreserved_table kUnreserved;

inline bool unreserved(unsigned char c) {
    return kUnreserved.v[c];
}

// A hash of an id for the duplicate check, eight bytes a step (equal hashes
// are compared in full, so only the spread matters).
uint64_t id_hash(const char *id) {
    const size_t n = strlen(id);
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, id + i, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
    }
    uint64_t w = 0;
    memcpy(&w, id + i, n - i);
    h = (h ^ w) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

} // namespace

// The display name of a title into o (kSegMax + 4 bytes): at most 256 bytes
// are taken, '/' as U+2215, control bytes as spaces, and a cut never leaves
// half a character behind. Returns its length.
constexpr long kSegMax = 256;

static size_t seg_name_into(const char *s, char *o) {
    size_t n = 0, i = 0;
    // Start and expected length of the last multi-byte character copied.
    size_t lead_at = 0, lead_need = 0, lead_have = 0;
    while (s[i] && n < static_cast<size_t>(kSegMax)) {
        // Printable ASCII goes in runs; it ends any open character.
        size_t j = i;
        while (n + (j - i) < static_cast<size_t>(kSegMax)) {
            unsigned char c = static_cast<unsigned char>(s[j]);
            if (c < 0x20 || c >= 0x7F || c == '/') break;
            j++;
        }
        if (j > i) {
            memcpy(o + n, s + i, j - i);
            n += j - i;
            i = j;
            lead_need = 0;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i++]);
        if (c == '/') {
            memcpy(o + n, "\xE2\x88\x95", 3);
            n += 3;
            lead_need = 0;
        } else if (c < 0x20 || c == 0x7F) {
            o[n++] = ' ';
            lead_need = 0;
        } else {
            if (c >= 0xC0) {
                lead_at = n;
                lead_need = utf8_len_of_lead(c);
                lead_have = 1;
            } else if (is_cont(c) && lead_need) {
                lead_have++;
            } else {
                lead_need = 0;
            }
            o[n++] = static_cast<char>(c);
        }
    }
    if (s[i] && lead_need && lead_have < lead_need && is_cont(static_cast<unsigned char>(s[i])))
        n = lead_at;
    o[n] = 0;
    return n;
}

char *seg_name(const char *s, size_t *outn) {
    *outn = 0;
    char *o = static_cast<char *>(ov_malloc(kSegMax + 4));
    if (!o) return nullptr;
    *outn = seg_name_into(s, o);
    return o;
}

char *pct_encode(const char *s) {
    static const char hex[] = "0123456789ABCDEF";
    size_t n = strlen(s);
    char *o = static_cast<char *>(ov_malloc(n * 3 + 1));
    if (!o) return nullptr;
    char *w = o;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (unreserved(c)) {
            *w++ = static_cast<char>(c);
        } else {
            *w++ = '%';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 15];
        }
    }
    *w = 0;
    return o;
}

// The episode path: the feed address, '/', and the id percent-encoded, each
// written straight into the answer (an id may be megabytes long).
static void put_path(jwriter &w, const char *url, size_t ulen, const char *id) {
    static const char hex[] = "0123456789ABCDEF";
    char chunk[1024];
    w.str_open();
    w.str_part(url, ulen);
    w.str_part("/", 1);
    const char *p = id;
    while (*p) {
        // Unreserved runs (all of most ids) go in one piece.
        const char *q = p;
        while (*q && unreserved(static_cast<unsigned char>(*q)))
            q++;
        if (q > p) w.str_part(p, static_cast<size_t>(q - p));
        size_t k = 0;
        for (p = q; *p && !unreserved(static_cast<unsigned char>(*p)) && k + 3 <= sizeof chunk;
             p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            chunk[k++] = '%';
            chunk[k++] = hex[c >> 4];
            chunk[k++] = hex[c & 15];
        }
        if (k) w.str_part(chunk, k);
    }
    w.str_close();
}

int cmp_mtime_desc(const void *a, const void *b) {
    const feed_item *x = &static_cast<const epi_key *>(a)->l->it;
    const feed_item *y = &static_cast<const epi_key *>(b)->l->it;
    int xk = x->mtime != -1, yk = y->mtime != -1;
    if (xk != yk) return yk - xk;
    if (!xk || x->mtime == y->mtime) return x->seq - y->seq;
    return x->mtime < y->mtime ? 1 : -1;
}

char *root_json(source_ctx *c) {
    jwriter w;
    w.begin_array();
    for (int i = 0; i < c->nroots; i++) {
        const source_t *s = &c->roots[i];
        if (s->bad || s->page) continue;
        if (!s->url) return nullptr;
        const char *title = s->feed.format ? s->feed.title : s->title_hint;
        if (!title || !*title) title = s->url;
        size_t nlen = 0;
        char *name = seg_name(title, &nlen);
        if (!name) return nullptr;
        w.begin_object();
        w.key("name");
        w.str(name, nlen);
        w.key("path");
        w.str(s->url);
        w.key("id");
        w.str(s->url);
        w.key("folder");
        w.boolean(true);
        w.key("size");
        w.i64(-1);
        int nm = 0;
        char *image = ovpod_playable_url(s->feed.image, s->url, &nm);
        if (image) {
            w.key("image");
            w.str(image);
            free(image);
        }
        if (s->feed.author) w.member_str("author", s->feed.author);
        char summary[kSummaryMax + 1];
        size_t slen = ovpod_summary(s->feed.description, summary);
        if (slen) w.member_str("summary", summary, slen);
        if (const ns_ext *e = s->feed.ext) {
            if (const ns_node *md = ns_first(e, NK_MEDIUM)) w.member_str("medium", md->text);
            if (podns::ns_complete(e)) w.member_bool("complete", true);
            if (const ns_node *t = podns::ns_newest_trailer(e)) {
                int tnm = 0;
                char *u = ovpod_playable_url(ns_attr_of(t, "url"), s->url, &tnm);
                if (u) w.member_str("trailer_url", u);
                free(u);
                nm = nm || tnm;
            }
            if (const char *cat = podns::ns_first_category(e)) w.member_str("category", cat);
        }
        w.end_object();
        free(name);
        if (nm) return nullptr;
        if (!w.ok()) return nullptr;
    }
    w.end_array();
    return w.take();
}

// Up to this bound, the folder listing is written in one pass into a block
// of the bound; the slack is then below it.
constexpr size_t kSmallAnswer = size_t{2} << 20;

// At most what write_episodes can write: each text what its bytes can
// escape to (escaped_bound); the display name, which holds no control byte,
// three per byte of its longest cut; the id in the path percent-encoded
// (three per byte, nothing to escape); the markup and numbers of an entry
// within 768, details included. Tight enough that a listing of 500 usual
// episodes is written in one pass.
static size_t answer_bound(const source_t *s, const epi_key *order, int n) {
    auto e = [](const char *x) { return x ? escaped_bound(x, strlen(x)) : 0; };
    const size_t url = e(s->url);
    size_t b = 16;
    for (int i = 0; i < n; i++) {
        const listed *l = order[i].l;
        const feed_item *it = &l->it;
        b += 768 + 3 * (kSegMax + 4) + url + 3 * strlen(it->id) + e(it->id) + e(it->url) +
             e(it->title) + e(it->enclosure_type) + escaped_bound(l->summary, l->slen) +
             e(l->image) + e(l->chapters) + e(l->transcript);
        if (const ns_ext *x = it->ext) {
            // Markup and numbers: 160 an alternate, 64 a person, 96 the rest.
            if (const ns_node *sn = ns_first(x, NK_SEASON)) b += 32 + e(ns_attr_of(sn, "name"));
            if (const ns_node *en = ns_first(x, NK_EPISODE)) b += 32 + e(ns_attr_of(en, "display"));
            b += 96;
            for (int k = 0; k < l->nalt; k++) {
                const ns_node *a = &x->nodes[l->alt_at[k]];
                b += 160 + e(ns_attr_of(a, "type")) + e(ns_attr_of(a, "title")) +
                     e(ns_attr_of(a, "lang")) + e(l->alt_loc[k]);
            }
            for (int k = 0; k < l->nper; k++) {
                const ns_node *p = &x->nodes[l->per_at[k]];
                b += 64 + e(p->text) + e(ns_attr_of(p, "role")) + e(l->per_img[k]);
            }
        }
        if (b > SIZE_MAX / 2) return SIZE_MAX / 2;
    }
    return b;
}

// The episode details, each only when the feed gives it.
static void write_details(jwriter &w, const listed *l) {
    const feed_item *it = &l->it;
    if (l->slen) w.member_str("summary", l->summary, l->slen);
    if (l->image) w.member_str("image", l->image);
    if (it->season) w.member_i64("season", it->season);
    if (it->episode) w.member_i64("episode", it->episode);
    const char *et = ovpod_episode_type_name(it->episode_type);
    if (et) w.member_str("episode_type", et);
    if (it->explicit_flag) w.member_bool("explicit", it->explicit_flag == TRI_TRUE);
    if (l->chapters) w.member_str("chapters_url", l->chapters);
    if (l->transcript) w.member_str("transcript_url", l->transcript);
    const ns_ext *e = it->ext;
    if (!e) return;
    if (const ns_node *n = ns_first(e, NK_SEASON)) w.member_str("season_name", ns_attr_of(n, "name"));
    if (const ns_node *n = ns_first(e, NK_EPISODE))
        w.member_str("episode_display", ns_attr_of(n, "display"));
    if (l->nalt) {
        w.key("alternates");
        w.begin_array();
        for (int k = 0; k < l->nalt; k++) {
            const ns_node *a = &e->nodes[l->alt_at[k]];
            w.begin_object();
            w.member_str("type", ns_attr_of(a, "type"));
            if (a->a >= 0) w.member_i64("size", a->a);
            if (a->b >= 0) w.member_i64("bitrate", a->b);
            if (const char *t = ns_attr_of(a, "title")) w.member_str("title", t);
            if (const char *g = ns_attr_of(a, "lang")) w.member_str("lang", g);
            w.member_str("locator", l->alt_loc[k]);
            w.end_object();
        }
        w.end_array();
    }
    if (l->nper) {
        w.key("persons");
        w.begin_array();
        for (int k = 0; k < l->nper; k++) {
            const ns_node *p = &e->nodes[l->per_at[k]];
            w.begin_object();
            w.member_str("name", p->text);
            if (const char *r = ns_attr_of(p, "role")) w.member_str("role", r);
            if (l->per_img[k]) w.member_str("img", l->per_img[k]);
            w.end_object();
        }
        w.end_array();
    }
    if (l->live) {
        w.key("live");
        w.begin_object();
        w.member_str("status", ovpod_live_status_name(e->live_status));
        w.member_i64("start_ms", e->live_start_ms);
        w.member_i64("end_ms", e->live_end_ms);
        w.end_object();
    }
}

// The folder listing's entries, once per writer: a measuring one, then the
// one that keeps the text. Both passes must write the same bytes.
static void write_episodes(jwriter &w, const source_t *s, const epi_key *order, int n) {
    w.begin_array();
    char numbered[64], name[kSegMax + 4];
    size_t ulen = strlen(s->url);
    for (int i = 0; i < n && w.ok(); i++) {
        const feed_item *it = &order[i].l->it;
        const char *title;
        if (it->title && *it->title) {
            title = it->title;
        } else if (*it->id && !it->id_fallback) {
            title = it->id;
        } else {
            snprintf(numbered, sizeof numbered, "episode %d", i + 1);
            title = numbered;
        }
        size_t nlen = seg_name_into(title, name);
        {
            w.begin_object();
            w.member_str("name", name, nlen);
            w.key("path");
            put_path(w, s->url, ulen, it->id);
            w.member_bool("folder", false);
            w.member_i64("size", it->size);
            w.member_i64("mtime_ms", it->mtime);
            w.member_str("id", it->id);
            w.member_str("locator", it->url);
            w.member_i64("duration_s", it->dur);
            w.member_bool("guid_fallback", it->id_fallback != 0);
            if (it->title) w.member_str("title", it->title);
            if (it->enclosure_type) w.member_str("enclosure_type", it->enclosure_type);
            write_details(w, order[i].l);
            w.end_object();
        }
    }
    w.end_array();
}

// Writes the folder listing of s; *counts tells what it added to the
// statistics. NULL when out of memory.
static char *write_listing(const source_t *s, size_t *len, memo_listing *counts) {
    // An entry whose texts could not be made is left out by the writer; the
    // answer must then be "out of memory", not a shorter list.
    const long failures = ov_alloc_failures();
    const feed_t *f = &s->feed;
    // Live items that are live, pending or ended are entries too.
    const int nlive = f->ext ? f->ext->nlive : 0;
    int cap = f->nitems + nlive > 1 ? f->nitems + nlive : 1;
    // One block: the taken items, a hash of each id and an open-addressing
    // table of them (at least twice the items, a power of two), so that the
    // duplicate check compares whole strings only when the hashes agree.
    size_t slots = 2;
    while (slots < 2 * static_cast<size_t>(cap))
        slots *= 2;
    // The summaries are made once here, for the bound and the writing.
    void *mem = ov_malloc((sizeof(listed) + sizeof(uint64_t)) * static_cast<size_t>(cap) +
                          sizeof(int) * slots + (kSummaryMax + 1) * static_cast<size_t>(cap));
    if (!mem) return nullptr;
    listed *taken = static_cast<listed *>(mem);
    uint64_t *hash = reinterpret_cast<uint64_t *>(taken + cap);
    int *table = reinterpret_cast<int *>(hash + cap);
    char *sums = reinterpret_cast<char *>(table + slots);
    memset(table, 0xFF, sizeof(int) * slots); // -1: empty
    int n = 0;
    bool nomem = false;
    for (int i = 0; i < f->nitems + nlive && !nomem; i++) {
        const feed_item *it = i < f->nitems ? &f->items[i] : &f->ext->live[i - f->nitems];
        if (!it->id) continue;
        bool live = false;
        if (i >= f->nitems) {
            const ns_ext *x = it->ext;
            if (!x || !x->live_status) continue;
            live = x->live_status != LIVE_ENDED;
        }
        uint64_t h = id_hash(it->id);
        size_t at = static_cast<size_t>(h) & (slots - 1);
        bool dup = false;
        for (; table[at] >= 0 && !dup; at = (at + 1) & (slots - 1))
            dup = hash[table[at]] == h && strcmp(taken[table[at]].it.id, it->id) == 0;
        if (dup) continue;
        // The locator is the address resolved against the feed's; an item
        // whose address no player can stream is left out like one without.
        int nm = 0;
        char *loc = ovpod_playable_url(it->url, s->url, &nm);
        nomem = nm != 0;
        if (!loc) continue;
        table[at] = n;
        hash[n] = h;
        listed *l = &taken[n++];
        l->it = *it;
        l->it.url = loc; // owned here, released below
        l->live = live;
        if (live) l->it.mtime = it->ext->live_start_ms; // ordered by its start
        l->nalt = l->nper = 0;
        // The other addresses, like the locator, only when a player can
        // fetch them.
        l->image = ovpod_playable_url(it->image, s->url, &nm);
        nomem = nomem || nm;
        l->chapters = ovpod_playable_url(it->chapters_url, s->url, &nm);
        nomem = nomem || nm;
        l->transcript =
            it->ntranscripts ? ovpod_playable_url(it->transcripts[0].url, s->url, &nm) : nullptr;
        nomem = nomem || nm;
        nomem = nomem || !take_ext(l, s->url);
        char *sum = sums + (kSummaryMax + 1) * static_cast<size_t>(n - 1);
        l->slen = ovpod_summary(it->description, sum);
        l->summary = sum;
    }
    if (nomem) {
        for (int i = 0; i < n; i++)
            listed_free(&taken[i]);
        free(taken);
        return nullptr;
    }

    // The entries are written in the order of keys: only the keys move.
    epi_key *keys = static_cast<epi_key *>(ov_malloc(sizeof(epi_key) * static_cast<size_t>(cap)));
    if (!keys) {
        for (int i = 0; i < n; i++)
            listed_free(&taken[i]);
        free(taken);
        return nullptr;
    }
    for (int i = 0; i < n; i++)
        keys[i] = {&taken[i], s->url};
    if (n > 1) qsort(keys, static_cast<size_t>(n), sizeof(epi_key), cmp_mtime_desc);

    ovpod_stats *st = ovpod_stats_get();
    unsigned long fallback = 0;
    for (int i = 0; i < n; i++)
        fallback += taken[i].it.id_fallback != 0;
    stat_add(st->items_kept, static_cast<unsigned long>(n));
    stat_add(st->items_fallback, fallback);
    counts->items_kept = static_cast<unsigned long>(n);
    counts->items_fallback = fallback;

    // The answer is held once, in one block that never grows: one pass into
    // a block of the bound when that is small, else a pass that only counts
    // and one that writes into a block of exactly the count.
    size_t need = answer_bound(s, keys, n);
    bool sized = true;
    if (need > kSmallAnswer) {
        jwriter m(true);
        write_episodes(m, s, keys, n);
        sized = m.ok();
        need = m.size();
    }
    jwriter w;
    if (sized) w.reserve(need);
    write_episodes(w, s, keys, n);
    free(keys);
    for (int i = 0; i < n; i++)
        listed_free(&taken[i]);
    free(taken);
    if (!sized || ov_alloc_failures() != failures) return nullptr;
    // What take gives back of the block is no part of the answer: a failure
    // there leaves it whole.
    return w.take(len);
}

shared_text *episodes_json(source_t *s) {
    // The answer depends on the feed and on the address its own addresses
    // are resolved against, and the memo holds the one feed of one body.
    memo_listing l{};
    if (s->memo && ovpod_memo_listing(s->memo, s->url, &l)) {
        ovpod_stats *st = ovpod_stats_get();
        stat_add(st->items_kept, l.items_kept);
        stat_add(st->items_fallback, l.items_fallback);
        return l.text;
    }
    size_t len = 0;
    char *json = write_listing(s, &len, &l);
    if (!json) return nullptr;
    l.text = shared_text_new(json, len);
    if (l.text && s->memo) ovpod_memo_keep_listing(s->memo, s->url, &l);
    return l.text;
}

int op_list(const telvane_io *io, const char *settings_json, const char *folder_id, char *out,
            int cap) {
    op_sources o;
    int rc = open_sources(&o, io, settings_json, out, cap);
    if (rc != OVRCH_OK) return rc;
    source_ctx *c = o.c;

    if (!folder_id || !*folder_id) {
        bool any = false;
        for (int i = 0; i < c->nroots && !any; i++)
            any = !c->roots[i].bad;
        if (!any) {
            if (c->last_fail) return result_fail(c->last_fail, out, cap, "%s", c->last_err);
            return result_fail(OVRCH_E_PROTOCOL, out, cap, "no feeds found");
        }
        char *json = root_json(c);
        if (!json) return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
        return result_emit(json, out, cap);
    }

    int idx = source_find(c, folder_id);
    if (idx < 0) {
        // Folder identifiers are feed addresses; private feeds carry tokens.
        char red[256];
        ovpod_redact_url(folder_id, red, sizeof red);
        return result_fail(OVRCH_E_NOTFOUND, out, cap, "folder not found: %s", red);
    }
    int frc = fetch_feed(c, idx);
    if (c->nomem) return result_fail(OVRCH_E_PROTOCOL, out, cap, "out of memory");
    if (frc != OVRCH_OK) {
        const source_t *s = &c->roots[idx];
        int code = s->bad ? s->code : frc;
        if (code == 0) code = OVRCH_E_NETWORK;
        return result_fail(code, out, cap, "%s", s->err[0] ? s->err : "feed fetch failed");
    }
    return result_emit_shared(episodes_json(&c->roots[idx]), out, cap);
}
