// Feed-to-JSON export: the parser's view of one feed document, unfiltered.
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

void write_item(jwriter &w, const feed_item *it) {
    w.begin_object();
    w.key("title");
    w.str(it->title);
    w.key("id");
    w.str(it->id);
    w.key("id_fallback");
    w.boolean(it->id_fallback != 0);
    w.key("url");
    w.str(it->url);
    w.key("size");
    w.i64(it->size);
    w.key("mtime_ms");
    w.i64(it->mtime);
    w.key("duration_s");
    w.i64(it->dur);
    w.key("enclosure_type");
    w.str(it->enclosure_type);
    w.end_object();
}

} // namespace

int ovpod_parse_feed(const char *xml, int64_t len, char **out_json, char *err, int n) {
    if (err && n > 0) err[0] = 0;
    if (!out_json) return -1;
    *out_json = nullptr;
    feed_t feed;
    // A negative length reads as a huge one and meets the size limit.
    if (ovpod_feed_parse(xml, static_cast<size_t>(len), &feed, err, n) != 0) return -1;
    char *text = nullptr;
    {
        jwriter w;
        w.begin_object();
        w.key("title");
        w.str(feed.title);
        w.key("image");
        w.str(feed.image);
        w.key("format");
        w.str(format_name(feed.format));
        w.key("items");
        w.begin_array();
        for (int i = 0; i < feed.nitems && w.ok(); i++)
            write_item(w, &feed.items[i]);
        w.end_array();
        w.end_object();
        text = w.take();
    }
    ovpod_feed_free(&feed);
    if (!text) {
        // The writer fails only for lack of memory.
        ov_msg(err, n, "%s", "out of memory");
        return -1;
    }
    *out_json = text;
    return 0;
}
