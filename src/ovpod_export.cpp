// Feed-to-JSON export: the parser's view of one feed document, unfiltered.
//
// The answer is written straight into one block, sized once from the texts'
// lengths, with the JSON layer's string escaping (which also writes U+FFFD
// for ill-formed UTF-8), so that the export costs a fraction of the parse
// even for 500 long items.
#include "ovpod_internal.h"
#include "ovpod_json.h"

namespace {

const char *format_name(int format) {
    switch (format) {
    case 1:
        return "rss2";
    case 2:
        return "rdf";
    case 3:
        return "atom";
    default:
        return "none";
    }
}

// A literal piece of markup: a key with its quotes and colon, a brace.
template <size_t N> inline void lit(gbuf *b, const char (&s)[N]) {
    gb_put(b, s, N - 1);
}

inline void str(gbuf *b, const char *s) {
    gb_putchr(b, '"');
    if (s) json_put_escaped(b, s, strlen(s));
    gb_putchr(b, '"');
}

inline void i64(gbuf *b, int64_t v) {
    char t[24];
    char *e = t + sizeof t, *p = e;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    gb_put(b, p, static_cast<size_t>(e - p));
}

// A member written only when there is a value: ,"name":"value"
template <size_t N> inline void opt(gbuf *b, const char (&key)[N], const char *v) {
    if (!v) return;
    lit(b, key);
    str(b, v);
}

// The episode details, each only when the feed gives it.
void write_details(gbuf *b, const feed_item *it) {
    opt(b, ",\"description\":", it->description);
    opt(b, ",\"link\":", it->link);
    opt(b, ",\"image\":", it->image);
    if (it->season) {
        lit(b, ",\"season\":");
        i64(b, it->season);
    }
    if (it->episode) {
        lit(b, ",\"episode\":");
        i64(b, it->episode);
    }
    opt(b, ",\"episode_type\":", ovpod_episode_type_name(it->episode_type));
    if (it->explicit_flag == TRI_TRUE) lit(b, ",\"explicit\":true");
    if (it->explicit_flag == TRI_FALSE) lit(b, ",\"explicit\":false");
    if (it->chapters_url) {
        lit(b, ",\"chapters\":{\"url\":");
        str(b, it->chapters_url);
        opt(b, ",\"type\":", it->chapters_type);
        gb_putchr(b, '}');
    }
    if (it->npsc) {
        lit(b, ",\"psc_chapters\":[");
        for (int i = 0; i < it->npsc; i++) {
            const psc_chapter *c = &it->psc[i];
            if (i) gb_putchr(b, ',');
            lit(b, "{\"start_ms\":");
            i64(b, c->start_ms);
            opt(b, ",\"title\":", c->title);
            opt(b, ",\"href\":", c->href);
            gb_putchr(b, '}');
        }
        gb_putchr(b, ']');
    }
    if (it->ntranscripts) {
        lit(b, ",\"transcripts\":[");
        for (int i = 0; i < it->ntranscripts; i++) {
            const transcript *t = &it->transcripts[i];
            if (i) gb_putchr(b, ',');
            lit(b, "{\"url\":");
            str(b, t->url);
            opt(b, ",\"type\":", t->type);
            opt(b, ",\"language\":", t->language);
            opt(b, ",\"rel\":", t->rel);
            gb_putchr(b, '}');
        }
        gb_putchr(b, ']');
    }
}

// The feed's own facts, each only when the feed gives it.
void write_feed_facts(gbuf *b, const feed_t *f) {
    opt(b, ",\"author\":", f->author);
    opt(b, ",\"description\":", f->description);
    opt(b, ",\"link\":", f->link);
    opt(b, ",\"language\":", f->language);
    opt(b, ",\"new_feed_url\":", f->new_feed_url);
    opt(b, ",\"podcast_guid\":", f->podcast_guid);
    if (f->locked == TRI_TRUE) lit(b, ",\"locked\":true");
    if (f->locked == TRI_FALSE) lit(b, ",\"locked\":false");
    if (f->itunes_type == 1) lit(b, ",\"itunes_type\":\"episodic\"");
    if (f->itunes_type == 2) lit(b, ",\"itunes_type\":\"serial\"");
    opt(b, ",\"next_page\":", f->next_page);
    if (f->nfunding) {
        lit(b, ",\"funding\":[");
        for (int i = 0; i < f->nfunding; i++) {
            if (i) gb_putchr(b, ',');
            lit(b, "{\"url\":");
            str(b, f->funding[i].url);
            opt(b, ",\"text\":", f->funding[i].text);
            gb_putchr(b, '}');
        }
        gb_putchr(b, ']');
    }
}

inline size_t slen(const char *s) {
    return s ? strlen(s) : 0;
}

// About the size of the answer: the texts as they stand and the markup
// around them. Escapes may take a little more; sizing the block once from
// this keeps the writing from copying what it wrote.
size_t answer_estimate(const feed_t *f) {
    size_t n = 4096 + slen(f->title) + slen(f->image) + slen(f->author) + slen(f->description) +
               slen(f->link) + slen(f->language) + slen(f->new_feed_url) + slen(f->podcast_guid) +
               slen(f->next_page);
    for (int i = 0; i < f->nfunding; i++)
        n += 32 + slen(f->funding[i].url) + slen(f->funding[i].text);
    for (int i = 0; i < f->nitems; i++) {
        const feed_item *it = &f->items[i];
        n += 320 + slen(it->title) + slen(it->id) + slen(it->url) + slen(it->enclosure_type) +
             slen(it->description) + slen(it->link) + slen(it->image) + slen(it->chapters_url) +
             slen(it->chapters_type);
        for (int k = 0; k < it->npsc; k++)
            n += 64 + slen(it->psc[k].title) + slen(it->psc[k].href);
        for (int k = 0; k < it->ntranscripts; k++)
            n += 64 + slen(it->transcripts[k].url) + slen(it->transcripts[k].type) +
                 slen(it->transcripts[k].language) + slen(it->transcripts[k].rel);
    }
    // The escaping wants room for the worst case of a chunk at the end.
    return n + n / 16 + 32768;
}

void write_item(gbuf *b, const feed_item *it) {
    lit(b, "{\"title\":");
    str(b, it->title);
    lit(b, ",\"id\":");
    str(b, it->id);
    if (it->id_fallback)
        lit(b, ",\"id_fallback\":true,\"url\":");
    else
        lit(b, ",\"id_fallback\":false,\"url\":");
    str(b, it->url);
    lit(b, ",\"size\":");
    i64(b, it->size);
    lit(b, ",\"mtime_ms\":");
    i64(b, it->mtime);
    lit(b, ",\"duration_s\":");
    i64(b, it->dur);
    lit(b, ",\"enclosure_type\":");
    str(b, it->enclosure_type);
    write_details(b, it);
    gb_putchr(b, '}');
}

} // namespace

int ovpod_parse_feed(const char *xml, int64_t len, char **out_json, char *err, int n) {
    if (err && n > 0) err[0] = 0;
    if (!out_json) return -1;
    *out_json = nullptr;
    feed_t feed;
    // A negative length reads as a huge one and meets the size limit.
    if (ovpod_feed_parse(xml, static_cast<size_t>(len), &feed, err, n) != 0) return -1;
    gbuf b;
    gb_init(&b);
    // The block is allocated at the estimate itself, not rounded up, so that
    // nothing needs giving back at the end.
    size_t est = answer_estimate(&feed);
    b.p = static_cast<char *>(ov_malloc(est + 1));
    if (b.p) {
        b.cap = est + 1;
        b.p[0] = 0;
    } else {
        b.bad = 1;
    }
    lit(&b, "{\"title\":");
    str(&b, feed.title);
    lit(&b, ",\"image\":");
    str(&b, feed.image);
    lit(&b, ",\"format\":");
    str(&b, format_name(feed.format));
    lit(&b, ",\"items\":[");
    for (int i = 0; i < feed.nitems && !b.bad; i++) {
        if (i) gb_putchr(&b, ',');
        write_item(&b, &feed.items[i]);
    }
    gb_putchr(&b, ']');
    write_feed_facts(&b, &feed);
    gb_putchr(&b, '}');
    ovpod_feed_free(&feed);
    if (b.bad) {
        gb_free(&b);
        ov_msg(err, n, "%s", "out of memory");
        return -1;
    }
    *out_json = b.p;
    return 0;
}
