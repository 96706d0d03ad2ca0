// The export of the feed model's extension (ovpod_feed_ext.h): the members
// an item and the feed add after today's, each only when the feed gives it.
// Written by the export's two passes (sizing, writing) through the same
// writer interface: lit, chr, i64, str.
#ifndef OVPOD_EXPORT_NS_H
#define OVPOD_EXPORT_NS_H

#include "ovpod_feed_ext.h"
#include "ovpod_internal.h"

namespace nsx {

// A member for an attribute when it is there: ,"key":"value"
template <class W, size_t N> void attr_member(W &w, const ns_node *n, const char (&key)[N], const char *name) {
    const char *v = ns_attr_of(n, name);
    if (!v) return;
    w.lit(key);
    w.str(v);
}

// Opens a list member the first time, else writes the separator.
template <class W, size_t N> void list_next(W &w, bool &open, const char (&key)[N]) {
    if (!open) {
        w.lit(key);
        open = true;
    } else {
        w.chr(',');
    }
}

// A node as data: each attribute under its key, then its text.
template <class W> void node_data(W &w, const ns_ext *e, int i);

template <class W> void node_members(W &w, const ns_node *n, bool &first) {
    for (unsigned j = 0; j < n->nattrs; j++) {
        const ns_attr *a = &n->attrs[j];
        // Names the answer gives to something else are not repeated.
        if (strcmp(a->name, "text") == 0 || strcmp(a->name, "recipients") == 0 ||
            strcmp(a->name, "time_splits") == 0 || strcmp(a->name, "remote_item") == 0)
            continue;
        if (!first) w.chr(',');
        first = false;
        w.str(a->name);
        w.chr(':');
        w.str(a->value);
    }
    if (n->text) {
        if (!first) w.chr(',');
        first = false;
        w.lit("\"text\":");
        w.str(n->text);
    }
}

// The children of node i of a kind, as a list member.
template <class W, size_t N>
void children_list(W &w, const ns_ext *e, int i, int kind, const char (&key)[N], bool &first) {
    bool open = false;
    for (int j = i + 1; j < e->nnodes && e->nodes[j].parent >= i; j++) {
        if (e->nodes[j].parent != i || e->nodes[j].kind != kind) continue;
        if (!open) {
            if (!first) w.chr(',');
            first = false;
            w.lit(key);
            open = true;
        } else {
            w.chr(',');
        }
        node_data(w, e, j);
    }
    if (open) w.chr(']');
}

template <class W> void node_data(W &w, const ns_ext *e, int i) {
    const ns_node *n = &e->nodes[i];
    bool first = true;
    w.chr('{');
    node_members(w, n, first);
    if (n->kind == NK_VALUE) {
        children_list(w, e, i, NK_RECIPIENT, "\"recipients\":[", first);
        children_list(w, e, i, NK_TIME_SPLIT, "\"time_splits\":[", first);
    } else if (n->kind == NK_TIME_SPLIT) {
        for (int j = i + 1; j < e->nnodes && e->nodes[j].parent >= i; j++) {
            if (e->nodes[j].parent != i || e->nodes[j].kind != NK_REMOTE_ITEM) continue;
            if (!first) w.chr(',');
            first = false;
            w.lit("\"remote_item\":");
            node_data(w, e, j);
            break;
        }
    }
    w.chr('}');
}

// Every node of a kind that stands at the top, as a list member.
template <class W, size_t N> void data_list(W &w, const ns_ext *e, int kind, const char (&key)[N]) {
    bool open = false;
    for (int i = 0; i < e->nnodes; i++) {
        if (e->nodes[i].kind != kind || e->nodes[i].parent >= 0) continue;
        list_next(w, open, key);
        node_data(w, e, i);
    }
    if (open) w.chr(']');
}

// The first node of a kind as an object member.
template <class W, size_t N> void data_one(W &w, const ns_ext *e, int kind, const char (&key)[N]) {
    for (int i = 0; i < e->nnodes; i++) {
        if (e->nodes[i].kind != kind) continue;
        w.lit(key);
        node_data(w, e, i);
        return;
    }
}

template <class W> void persons(W &w, const ns_ext *e) {
    bool open = false;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind != NK_PERSON) continue;
        list_next(w, open, ",\"persons\":[");
        w.lit("{\"name\":");
        w.str(n->text);
        attr_member(w, n, ",\"role\":", "role");
        attr_member(w, n, ",\"group\":", "group");
        attr_member(w, n, ",\"img\":", "img");
        attr_member(w, n, ",\"href\":", "href");
        w.chr('}');
    }
    if (open) w.chr(']');
}

template <class W> void alternates(W &w, const ns_ext *e) {
    bool open = false;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind != NK_ALTERNATE) continue;
        list_next(w, open, ",\"alternates\":[");
        w.lit("{\"type\":");
        w.str(ns_attr_of(n, "type"));
        if (n->a >= 0) {
            w.lit(",\"length\":");
            w.i64(n->a);
        }
        if (n->b >= 0) {
            w.lit(",\"bitrate\":");
            w.i64(n->b);
        }
        int64_t h = podns::ns_read_number(ns_attr_of(n, "height"));
        if (h >= 0) {
            w.lit(",\"height\":");
            w.i64(h);
        }
        attr_member(w, n, ",\"lang\":", "lang");
        attr_member(w, n, ",\"title\":", "title");
        attr_member(w, n, ",\"rel\":", "rel");
        attr_member(w, n, ",\"codecs\":", "codecs");
        const char *d = ns_attr_of(n, "default");
        if (d && strcmp(d, "true") == 0) w.lit(",\"default\":true");
        if (d && strcmp(d, "false") == 0) w.lit(",\"default\":false");
        bool src = false;
        const ns_node *integrity = nullptr;
        for (int j = i + 1; j < e->nnodes && e->nodes[j].parent >= i; j++) {
            const ns_node *s = &e->nodes[j];
            if (s->parent != i) continue;
            if (s->kind == NK_INTEGRITY) integrity = s;
            if (s->kind != NK_SOURCE) continue;
            list_next(w, src, ",\"sources\":[");
            w.lit("{\"uri\":");
            w.str(ns_attr_of(s, "uri"));
            attr_member(w, s, ",\"type\":", "type");
            w.chr('}');
        }
        if (src) w.chr(']');
        if (integrity) {
            bool first = true;
            w.lit(",\"integrity\":{");
            if (const char *t = ns_attr_of(integrity, "type")) {
                w.lit("\"type\":");
                w.str(t);
                first = false;
            }
            if (const char *v = ns_attr_of(integrity, "value")) {
                if (!first) w.chr(',');
                w.lit("\"value\":");
                w.str(v);
            }
            w.chr('}');
        }
        w.chr('}');
    }
    if (open) w.chr(']');
}

template <class W> void soundbites(W &w, const ns_ext *e) {
    bool open = false;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind != NK_SOUNDBITE) continue;
        list_next(w, open, ",\"soundbites\":[");
        w.lit("{\"start_ms\":");
        w.i64(n->a);
        w.lit(",\"duration_ms\":");
        w.i64(n->b);
        if (n->text) {
            w.lit(",\"title\":");
            w.str(n->text);
        }
        w.chr('}');
    }
    if (open) w.chr(']');
}

// itunes:keywords: split on ",", trimmed, empties dropped, at most 32.
template <class W> void keywords(W &w, const ns_ext *e) {
    const ns_node *n = ns_first(e, NK_KEYWORDS);
    if (!n) return;
    bool open = false;
    int k = 0;
    for (const char *p = n->text; *p && k < kMaxKeywords;) {
        const char *q = strchr(p, ',');
        const char *end = q ? q : p + strlen(p);
        const char *b = p, *t = end;
        while (b < t && (*b == ' ' || *b == '\t' || *b == '\n' || *b == '\r'))
            b++;
        while (t > b && (t[-1] == ' ' || t[-1] == '\t' || t[-1] == '\n' || t[-1] == '\r'))
            t--;
        if (t > b) {
            list_next(w, open, ",\"keywords\":[");
            w.text(b, static_cast<size_t>(t - b));
            k++;
        }
        p = q ? q + 1 : end;
    }
    if (open) w.chr(']');
}

// podcast:image, and each entry of a podcast:images srcset ("url 1500w"),
// at most 16 together.
template <class W> void images(W &w, const ns_ext *e) {
    bool open = false;
    int k = 0;
    for (int i = 0; i < e->nnodes && k < kMaxImages; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind == NK_IMAGE) {
            list_next(w, open, ",\"images\":[");
            node_data(w, e, i);
            k++;
            continue;
        }
        if (n->kind != NK_IMAGES) continue;
        const char *p = ns_attr_of(n, "srcset");
        while (p && *p && k < kMaxImages) {
            const char *q = strchr(p, ',');
            const char *end = q ? q : p + strlen(p);
            const char *b = p;
            while (b < end && (*b == ' ' || *b == '\t' || *b == '\n' || *b == '\r'))
                b++;
            const char *u = b;
            while (u < end && *u != ' ' && *u != '\t' && *u != '\n' && *u != '\r')
                u++;
            if (u > b) {
                list_next(w, open, ",\"images\":[");
                w.lit("{\"href\":");
                w.text(b, static_cast<size_t>(u - b));
                const char *d = u;
                while (d < end && (*d == ' ' || *d == '\t' || *d == '\n' || *d == '\r'))
                    d++;
                const char *de = d;
                while (de < end && *de >= '0' && *de <= '9')
                    de++;
                if (de > d && de < end && *de == 'w') {
                    w.lit(",\"width\":");
                    w.text(d, static_cast<size_t>(de - d));
                }
                w.chr('}');
                k++;
            }
            p = q ? q + 1 : end;
        }
    }
    if (open) w.chr(']');
}

template <class W, size_t N> void text_member(W &w, const ns_ext *e, int kind, const char (&key)[N]) {
    const ns_node *n = ns_first(e, kind);
    if (!n || !n->text) return;
    w.lit(key);
    w.str(n->text);
}

// After an item's members; title is the item's own.
template <class W> void write_item_ext(W &w, const ns_ext *e, const char *title) {
    if (!e) return;
    if (const ns_node *n = ns_first(e, NK_SEASON)) attr_member(w, n, ",\"season_name\":", "name");
    if (const ns_node *n = ns_first(e, NK_EPISODE))
        attr_member(w, n, ",\"episode_display\":", "display");
    persons(w, e);
    alternates(w, e);
    soundbites(w, e);
    text_member(w, e, NK_SUBTITLE, ",\"subtitle\":");
    keywords(w, e);
    if (const ns_node *n = ns_first(e, NK_ITUNES_TITLE))
        if (!title || strcmp(title, n->text) != 0) {
            w.lit(",\"itunes_title\":");
            w.str(n->text);
        }
    data_list(w, e, NK_VALUE, ",\"value\":[");
    images(w, e);
    data_list(w, e, NK_LOCATION, ",\"locations\":[");
    data_one(w, e, NK_LICENSE, ",\"license\":");
    data_list(w, e, NK_SOCIAL, ",\"social_interact\":[");
    data_list(w, e, NK_CHAT, ",\"chat\":[");
    data_list(w, e, NK_TXT, ",\"txt\":[");
    if (e->is_live) {
        if (const char *st = ovpod_live_status_name(e->live_status)) {
            w.lit(",\"status\":");
            w.str(st);
        }
        w.lit(",\"start_ms\":");
        w.i64(e->live_start_ms);
        w.lit(",\"end_ms\":");
        w.i64(e->live_end_ms);
    }
}

// The itunes:category tree as paths from the top, one per leaf, at most 16.
template <class W> void categories(W &w, const ns_ext *e) {
    bool open = false;
    int k = 0;
    for (int i = 0; i < e->nnodes && k < kMaxCategoryPaths; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind != NK_CATEGORY) continue;
        bool leaf = true;
        for (int j = i + 1; j < e->nnodes && leaf; j++)
            leaf = !(e->nodes[j].kind == NK_CATEGORY && e->nodes[j].parent == i);
        if (!leaf) continue;
        const ns_node *path[3];
        int depth = 0;
        for (int at = i; at >= 0 && depth < 3; at = e->nodes[at].parent)
            path[depth++] = &e->nodes[at];
        list_next(w, open, ",\"categories\":[");
        w.chr('[');
        for (int d = depth - 1; d >= 0; d--) {
            w.str(ns_attr_of(path[d], "text"));
            if (d) w.chr(',');
        }
        w.chr(']');
        k++;
    }
    if (open) w.chr(']');
}

template <class W> void owner(W &w, const ns_ext *e) {
    for (int i = 0; i < e->nnodes; i++) {
        if (e->nodes[i].kind != NK_OWNER) continue;
        const ns_node *name = nullptr, *email = nullptr;
        for (int j = i + 1; j < e->nnodes && e->nodes[j].parent == i; j++) {
            if (e->nodes[j].kind == NK_OWNER_NAME) name = &e->nodes[j];
            if (e->nodes[j].kind == NK_OWNER_EMAIL) email = &e->nodes[j];
        }
        if (!name && !email) return;
        w.lit(",\"owner\":{");
        if (name) {
            w.lit("\"name\":");
            w.str(name->text);
        }
        if (email) {
            if (name) w.chr(',');
            w.lit("\"email\":");
            w.str(email->text);
        }
        w.chr('}');
        return;
    }
}

template <class W> void trailers(W &w, const ns_ext *e) {
    bool open = false;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind != NK_TRAILER) continue;
        list_next(w, open, ",\"trailers\":[");
        w.lit("{\"url\":");
        w.str(ns_attr_of(n, "url"));
        if (n->text) {
            w.lit(",\"title\":");
            w.str(n->text);
        }
        if (n->a >= 0) {
            w.lit(",\"mtime_ms\":");
            w.i64(n->a);
        }
        if (n->b >= 0) {
            w.lit(",\"size\":");
            w.i64(n->b);
        }
        attr_member(w, n, ",\"type\":", "type");
        const char *s = ns_attr_of(n, "season");
        int64_t season = podns::ns_read_number(s);
        if (season > 0 && season <= INT32_MAX && !strchr(s, '.')) {
            w.lit(",\"season\":");
            w.i64(season);
        }
        w.chr('}');
    }
    if (open) w.chr(']');
}

// The remote items under the first node of a kind (podroll, publisher).
template <class W, size_t N> void remote_under(W &w, const ns_ext *e, int kind, const char (&key)[N]) {
    const ns_node *p = ns_first(e, kind);
    if (!p) return;
    int i = static_cast<int>(p - e->nodes);
    bool open = false;
    for (int j = i + 1; j < e->nnodes && e->nodes[j].parent >= i; j++) {
        if (e->nodes[j].parent != i || e->nodes[j].kind != NK_REMOTE_ITEM) continue;
        list_next(w, open, key);
        node_data(w, e, j);
    }
    if (open) w.chr(']');
}

template <class W> void block(W &w, const ns_ext *e) {
    const ns_node *it = ns_first(e, NK_ITUNES_BLOCK);
    bool open = false;
    if (it) {
        w.lit(",\"block\":{\"itunes\":");
        w.str(it->text);
        open = true;
    }
    bool list = false;
    for (int i = 0; i < e->nnodes; i++) {
        if (e->nodes[i].kind != NK_BLOCK) continue;
        if (!open) {
            w.lit(",\"block\":{");
            open = true;
        } else if (!list) {
            w.chr(',');
        }
        if (!list) {
            w.lit("\"podcast\":[");
            list = true;
        } else {
            w.chr(',');
        }
        node_data(w, e, i);
    }
    if (list) w.chr(']');
    if (open) w.chr('}');
}

// After the feed's members; item writes an item as the export does.
template <class W, class F> void write_feed_ext(W &w, const ns_ext *e, F &&item) {
    if (!e) return;
    persons(w, e);
    categories(w, e);
    text_member(w, e, NK_SUBTITLE, ",\"subtitle\":");
    owner(w, e);
    keywords(w, e);
    if (podns::ns_complete(e)) w.lit(",\"complete\":true");
    text_member(w, e, NK_MEDIUM, ",\"medium\":");
    trailers(w, e);
    data_one(w, e, NK_UPDATE_FREQ, ",\"update_frequency\":");
    remote_under(w, e, NK_PODROLL, ",\"podroll\":[");
    if (const ns_node *p = ns_first(e, NK_PUBLISHER)) {
        int i = static_cast<int>(p - e->nodes);
        if (i + 1 < e->nnodes && e->nodes[i + 1].parent == i) {
            w.lit(",\"publisher\":");
            node_data(w, e, i + 1);
        }
    }
    data_list(w, e, NK_REMOTE_ITEM, ",\"remote_items\":[");
    data_list(w, e, NK_VALUE, ",\"value\":[");
    images(w, e);
    data_list(w, e, NK_LOCATION, ",\"locations\":[");
    data_one(w, e, NK_LICENSE, ",\"license\":");
    data_list(w, e, NK_CHAT, ",\"chat\":[");
    data_list(w, e, NK_TXT, ",\"txt\":[");
    block(w, e);
    if (e->nlive) {
        w.lit(",\"live_items\":[");
        for (int i = 0; i < e->nlive; i++) {
            if (i) w.chr(',');
            item(&e->live[i]);
        }
        w.chr(']');
    }
}

} // namespace nsx

#endif
