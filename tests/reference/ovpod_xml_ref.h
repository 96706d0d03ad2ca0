// The reference feed parser: an unchanged copy of the reader's source from
// before the scanner's shortcuts (ovpod_xml_ref.cpp), built with the mapping
// and the export's JSON writer from their own sources, all under renamed
// entry points. The tests, the differential fuzz target and the benchmark's
// baseline rows hold the parser to it.
#ifndef OVPOD_XML_REF_H
#define OVPOD_XML_REF_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovpod_internal.h"

int ovpod_feed_parse_ref(const char *body, size_t len, feed_t *out, char *err, int n);
void ovpod_feed_free_ref(feed_t *f);
// ovpod_parse_feed on the reference parser (the same JSON writer).
extern "C" int ovpod_parse_feed_ref(const char *xml, int64_t len, char **out_json, char *err,
                                    int n);

// Parses body with both parsers and compares the answers, the messages and
// the whole feed models. NULL when they agree, else what differs first.
inline const char *ovpod_feed_diff(const char *body, size_t len) {
    static thread_local char why[400];
    feed_t a, b;
    char ea[160], eb[160];
    memset(ea, 0x55, sizeof ea);
    memset(eb, 0x55, sizeof eb);
    int ra = ovpod_feed_parse(body, len, &a, ea, sizeof ea);
    int rb = ovpod_feed_parse_ref(body, len, &b, eb, sizeof eb);
    auto same = [](const char *x, const char *y) {
        return x == y || (x && y && strcmp(x, y) == 0);
    };
    const char *d = nullptr;
    if (ra != rb)
        d = "answer";
    else if (strcmp(ea, eb) != 0)
        d = "message";
    else if (!same(a.title, b.title) || !same(a.image, b.image) || a.format != b.format ||
             a.nitems != b.nitems || (a.items == nullptr) != (b.items == nullptr))
        d = "feed fields";
    for (int i = 0; !d && i < a.nitems; i++) {
        const feed_item &x = a.items[i], &y = b.items[i];
        if (!same(x.title, y.title) || !same(x.id, y.id) || x.id_fallback != y.id_fallback ||
            !same(x.url, y.url) || !same(x.enclosure_type, y.enclosure_type) || x.size != y.size ||
            x.mtime != y.mtime || x.dur != y.dur || x.seq != y.seq)
            d = "item fields";
    }
    ovpod_feed_free(&a);
    ovpod_feed_free_ref(&b);
    if (!d && ra == 0) {
        // The rest of the model (details, the feed's facts, whatever is
        // added later) as the export writes it.
        char *ja = nullptr, *jb = nullptr;
        int xa = ovpod_parse_feed(body, static_cast<int64_t>(len), &ja, ea, sizeof ea);
        int xb = ovpod_parse_feed_ref(body, static_cast<int64_t>(len), &jb, eb, sizeof eb);
        if (xa != xb || !same(ja, jb)) d = "exported models";
        free(ja);
        free(jb);
    }
    if (d) snprintf(why, sizeof why, "%s differ: \"%s\" vs reference \"%s\"", d, ea, eb);
    return d ? why : nullptr;
}

#endif
