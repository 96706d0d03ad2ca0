// Feed-to-JSON export: the parser's view of one feed document, unfiltered.
//
// The description is written straight into one growing buffer with the JSON
// layer's string escaping (which also writes U+FFFD for ill-formed UTF-8), so
// that the export costs a fraction of the parse even for 500 long items.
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
    lit(&b, "]}");
    ovpod_feed_free(&feed);
    if (b.bad) {
        gb_free(&b);
        ov_msg(err, n, "%s", "out of memory");
        return -1;
    }
    *out_json = b.p;
    return 0;
}
