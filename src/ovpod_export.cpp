// Feed-to-JSON export: the parser's view of one feed document, unfiltered.
//
// The answer is written straight into one block, sized once from the texts'
// lengths (the items' as the parser stored them), with the JSON layer's
// string escaping (which also writes U+FFFD for ill-formed UTF-8), so that
// the export costs a fraction of the parse even for 500 long items.
#include "ovpod_export_ns.h"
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

// The answer is walked twice by the same code: first to size it, then to
// write it. An item's texts are not measured: their lengths lie with them in
// the item's block. A NUL byte, which the reader lets through, ends a text
// early for everyone who reads it as a C string, and the stored lengths run
// past it: a body with one has every text measured when it is written (and
// sized a little too large).

// Sizing: the markup exactly (numbers at their widest), the texts as they
// stand; escapes are left to the slack.
struct sizer {
    size_t n = 0;
    template <size_t N> void lit(const char (&)[N]) { n += N - 1; }
    void chr(char) { n++; }
    void i64(int64_t) { n += 20; }
    void str(const char *s) { n += (s ? strlen(s) : 0) + 2; }
    void str(const feed_item *it, const char *s) { n += (s ? ovpod_item_text_len(it, s) : 0) + 2; }
    void text(const char *, size_t k) { n += k + 2; }
    void raw(const char *, size_t k) { n += k; }
};

// Writing into the block sized beforehand. Markup goes in unchecked while the
// room lasts (escapes may have taken more than the slack: then it grows).
struct writer {
    gbuf *b;
    bool measure; // items' texts are measured too
    void put(const char *s, size_t k) {
        if (b->cap - b->n > k) {
            memcpy(b->p + b->n, s, k);
            b->n += k;
        } else {
            gb_put(b, s, k);
        }
    }
    template <size_t N> void lit(const char (&s)[N]) { put(s, N - 1); }
    void raw(const char *s, size_t k) { put(s, k); }
    void chr(char c) { put(&c, 1); }
    void i64(int64_t v) {
        if (b->cap - b->n > 24) { // straight into the block while room lasts
            b->n += json_i64(b->p + b->n, v);
            return;
        }
        char t[24];
        size_t k = json_i64(t, v);
        put(t, k);
    }
    void str(const feed_item *it, const char *s) {
        text(s, s && !measure ? ovpod_item_text_len(it, s) : s ? strlen(s) : 0);
    }
    void str(const char *s) { text(s, s ? strlen(s) : 0); }
    void text(const char *s, size_t k) {
        chr('"');
        if (k) json_put_escaped_whole(b, s, k); // the parser's texts are whole sequences
        chr('"');
    }
};

// A member written only when there is a value: ,"name":"value"
template <class W, size_t N> inline void opt(W &w, const char (&key)[N], const char *v) {
    if (!v) return;
    w.lit(key);
    w.str(v);
}
// The same for an item's text.
template <class W, size_t N>
inline void opt(W &w, const feed_item *it, const char (&key)[N], const char *v) {
    if (!v) return;
    w.lit(key);
    w.str(it, v);
}

// The episode details, each only when the feed gives it.
template <class W> void write_details(W &w, const feed_item *it) {
    opt(w, it, ",\"description\":", it->description);
    opt(w, it, ",\"link\":", it->link);
    opt(w, it, ",\"image\":", it->image);
    if (it->season) {
        w.lit(",\"season\":");
        w.i64(it->season);
    }
    if (it->episode) {
        w.lit(",\"episode\":");
        w.i64(it->episode);
    }
    opt(w, ",\"episode_type\":", ovpod_episode_type_name(it->episode_type));
    if (it->explicit_flag == TRI_TRUE) w.lit(",\"explicit\":true");
    if (it->explicit_flag == TRI_FALSE) w.lit(",\"explicit\":false");
    if (it->chapters_url) {
        w.lit(",\"chapters\":{\"url\":");
        w.str(it, it->chapters_url);
        opt(w, it, ",\"type\":", it->chapters_type);
        w.chr('}');
    }
    if (it->npsc) {
        w.lit(",\"psc_chapters\":[");
        for (int i = 0; i < it->npsc; i++) {
            const psc_chapter *c = &it->psc[i];
            if (i) w.chr(',');
            w.lit("{\"start_ms\":");
            w.i64(c->start_ms);
            opt(w, it, ",\"title\":", c->title);
            opt(w, it, ",\"href\":", c->href);
            w.chr('}');
        }
        w.chr(']');
    }
    if (it->ntranscripts) {
        w.lit(",\"transcripts\":[");
        for (int i = 0; i < it->ntranscripts; i++) {
            const transcript *t = &it->transcripts[i];
            if (i) w.chr(',');
            w.lit("{\"url\":");
            w.str(it, t->url);
            opt(w, it, ",\"type\":", t->type);
            opt(w, it, ",\"language\":", t->language);
            opt(w, it, ",\"rel\":", t->rel);
            w.chr('}');
        }
        w.chr(']');
    }
}

// The feed's own facts, each only when the feed gives it.
template <class W> void write_feed_facts(W &w, const feed_t *f) {
    opt(w, ",\"author\":", f->author);
    opt(w, ",\"description\":", f->description);
    opt(w, ",\"link\":", f->link);
    opt(w, ",\"language\":", f->language);
    opt(w, ",\"new_feed_url\":", f->new_feed_url);
    opt(w, ",\"podcast_guid\":", f->podcast_guid);
    if (f->locked == TRI_TRUE) w.lit(",\"locked\":true");
    if (f->locked == TRI_FALSE) w.lit(",\"locked\":false");
    if (f->itunes_type == 1) w.lit(",\"itunes_type\":\"episodic\"");
    if (f->itunes_type == 2) w.lit(",\"itunes_type\":\"serial\"");
    opt(w, ",\"next_page\":", f->next_page);
    if (f->nfunding) {
        w.lit(",\"funding\":[");
        for (int i = 0; i < f->nfunding; i++) {
            if (i) w.chr(',');
            w.lit("{\"url\":");
            w.str(f->funding[i].url);
            opt(w, ",\"text\":", f->funding[i].text);
            w.chr('}');
        }
        w.chr(']');
    }
}

// An item's members but the closing brace (the extension's come after).
template <class W> void write_item(W &w, const feed_item *it) {
    w.lit("{\"title\":");
    w.str(it, it->title);
    w.lit(",\"id\":");
    w.str(it, it->id);
    if (it->id_fallback)
        w.lit(",\"id_fallback\":true,\"url\":");
    else
        w.lit(",\"id_fallback\":false,\"url\":");
    w.str(it, it->url);
    w.lit(",\"size\":");
    w.i64(it->size);
    w.lit(",\"mtime_ms\":");
    w.i64(it->mtime);
    w.lit(",\"duration_s\":");
    w.i64(it->dur);
    w.lit(",\"enclosure_type\":");
    w.str(it, it->enclosure_type);
    write_details(w, it);
}

template <class W> void write_feed(W &w, const feed_t *f) {
    w.lit("{\"title\":");
    w.str(f->title);
    w.lit(",\"image\":");
    w.str(f->image);
    w.lit(",\"format\":");
    w.str(format_name(f->format));
    w.lit(",\"items\":[");
    // The items, then (after the feed's members) its live items, written by
    // the one call of write_item, which so stays inlined.
    const feed_item *list = f->items;
    int n = f->nitems;
    for (int pass = 0;; pass++) {
        for (int i = 0; i < n; i++) {
            if (i) w.chr(',');
            write_item(w, &list[i]);
            nsx::write_item_ext(w, list[i].ext, list[i].title);
            w.chr('}');
        }
        w.chr(']');
        if (pass) break;
        write_feed_facts(w, f);
        nsx::write_feed_ext(w, f->ext);
        if (!f->ext || !f->ext->nlive) break;
        w.lit(",\"live_items\":[");
        list = f->ext->live;
        n = f->ext->nlive;
    }
    w.chr('}');
}

} // namespace

int ovpod_parse_feed(const char *xml, int64_t len, char **out_json, char *err, int n) {
    if (err && n > 0) err[0] = 0;
    if (!out_json) return -1;
    *out_json = nullptr;
    feed_t feed;
    // A negative length reads as a huge one and meets the size limit.
    if (ovpod_feed_parse(xml, static_cast<size_t>(len), &feed, err, n) != 0) return -1;
    sizer m;
    write_feed(m, &feed);
    gbuf b;
    gb_init(&b);
    // The block is allocated at the estimate itself, not rounded up, so that
    // nothing needs giving back at the end; the slack is for the escapes, and
    // for the room the escaping wants at the end.
    size_t est = m.n + m.n / 16 + 32768;
    b.p = static_cast<char *>(ov_malloc(est + 1));
    if (b.p) {
        b.cap = est + 1;
        b.p[0] = 0;
        // Texts get their bytes from the body alone (neither references nor
        // conversions yield a NUL), so a body without one has texts without.
        writer w{&b, !feed.nul_free};
        write_feed(w, &feed);
        if (!b.bad) b.p[b.n] = 0;
    }
    ovpod_feed_free(&feed);
    if (!b.p || b.bad) {
        gb_free(&b);
        ov_msg(err, n, "%s", "out of memory");
        return -1;
    }
    *out_json = b.p;
    return 0;
}
