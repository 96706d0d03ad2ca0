// The export of the feed model's extension (ovpod_feed_ext.h): the members
// an item and the feed add after today's, each only when the feed gives it.
// Written by the export's two passes (sizing, writing) through the same
// writer interface: raw, i64, str, text.
#ifndef OVPOD_EXPORT_NS_H
#define OVPOD_EXPORT_NS_H

#include "ovpod_feed_ext.h"
#include "ovpod_internal.h"
#include "ovpod_values.h"

namespace nsx {

// Every piece goes through these few calls, out of line: the writers' own
// members stay inlined where the export of every feed uses them.
template <class W> __attribute__((noinline)) void o_raw(W &w, const char *s, size_t k) {
    w.raw(s, k);
}
// The array bound counts the closing NUL, hence N - 1: the key ,"role": is an array of 9 and goes
// out as 8 bytes. The length is known while compiling, so markup is never measured at run time.
template <class W, size_t N> inline void o_lit(W &w, const char (&s)[N]) {
    o_raw(w, s, N - 1);
}
// One byte takes the same route as longer markup, so the sizing pass counts it through raw just as
// the writing pass copies it.
template <class W> inline void o_chr(W &w, char c) {
    o_raw(w, &c, 1);
}
// The writers turn a null text into an empty JSON string, quotes included. Members that must be
// present can therefore pass an attribute or text on without testing it first. The length is
// measured here in both passes; the stored item lengths are not used for extension texts.
template <class W> __attribute__((noinline)) void o_str(W &w, const char *s) {
    w.str(s);
}
// For slices of a longer text, which have no NUL at their end: the caller gives the length in
// bytes, and quotes and escapes are added by the writer.
template <class W> __attribute__((noinline)) void o_text(W &w, const char *s, size_t k) {
    w.text(s, k);
}
// The sizing pass counts 20 bytes for a number whatever its value, the width of the longest
// int64_t, -9223372036854775808.
template <class W> __attribute__((noinline)) void o_i64(W &w, int64_t v) {
    w.i64(v);
}

// A member for an attribute when it is there: ,"key":"value"
template <class W, size_t N> void attr_member(W &w, const ns_node *n, const char (&key)[N], const char *name) {
    // The key brings its own leading comma, so this must follow a member already written in the
    // same object. A value that is empty but not null still gives a member.
    const char *v = ns_attr_of(n, name);
    if (!v) return;
    o_lit(w, key);
    o_str(w, v);
}

// Opens a list member the first time, else writes the separator.
template <class W, size_t N> void list_next(W &w, bool &open, const char (&key)[N]) {
    if (!open) {
        // The key holds the comma, the name and the opening bracket. The caller keeps the flag for
        // the whole list and writes the closing bracket if the flag was set; with no entries
        // neither bracket appears.
        o_lit(w, key);
        open = true;
    } else {
        o_chr(w, ',');
    }
}

// A node as data: each attribute under its key, then its text.
template <class W> void node_data(W &w, const ns_ext *e, int i);

// Attributes the namespace defines as whole numbers, and fee as a flag: a
// value written plainly so is given as a number (or true/false); anything
// else stays the text as written.
inline bool ns_int_attr(const char *name) {
    return strcmp(name, "split") == 0 || strcmp(name, "width") == 0 ||
           strcmp(name, "height") == 0 || strcmp(name, "priority") == 0 ||
           strcmp(name, "remote_percentage") == 0;
}
inline bool ns_plain_int(const char *v, int64_t *out) {
    size_t n = strlen(v);
    // At most 15 digits means at most 999999999999999, so the sum below cannot overflow, and the
    // number also stays exact for JSON readers that hold numbers as doubles. A longer run of
    // digits stays text.
    if (n == 0 || n > 15) return false;
    int64_t x = 0;
    for (size_t i = 0; i < n; i++) {
        // A sign, a point, a blank or a percent mark refuses the whole value, so "50" becomes 50
        // while "-5" and "50%" stay strings. Leading zeros are accepted and lost: "007" becomes 7.
        if (v[i] < '0' || v[i] > '9') return false;
        x = x * 10 + (v[i] - '0');
    }
    *out = x;
    // The result is stored on success alone; after a false return the caller must not read it.
    return true;
}

// Decides the JSON type of one attribute value. The choice needs both the name and the form of the
// value, so an attribute with a listed name may come out as a number in one feed and as a string
// in another.
template <class W> void node_value(W &w, const ns_attr *a) {
    int64_t x;
    if (ns_int_attr(a->name) && ns_plain_int(a->value, &x)) {
        o_i64(w, x);
    } else if (strcmp(a->name, "fee") == 0 && ovpod_ci_lit(a->value, strlen(a->value), "true", 4)) {
        o_lit(w, "true");
    } else if (strcmp(a->name, "fee") == 0 && ovpod_ci_lit(a->value, strlen(a->value), "false", 5)) {
        o_lit(w, "false");
    } else {
        o_str(w, a->value);
    }
}

// Writes members without the surrounding braces. The flag first belongs to node_data and is handed
// on to the child lists after this, so that a comma is placed correctly even when a node has no
// attributes and no text.
template <class W> void node_members(W &w, const ns_node *n, bool &first) {
    for (unsigned j = 0; j < n->nattrs; j++) {
        const ns_attr *a = &n->attrs[j];
        // Names the answer gives to something else are not repeated.
        if (strcmp(a->name, "text") == 0 || strcmp(a->name, "recipients") == 0 ||
            strcmp(a->name, "time_splits") == 0 || strcmp(a->name, "remote_item") == 0)
            continue;
        // With two attributes the first goes out bare and clears the flag, the second gets a comma
        // in front. Skipped names are passed over before this point and so leave no stray comma.
        if (!first) o_chr(w, ',');
        first = false;
        // The name comes from the feed, so it goes through the escaping string writer and not out
        // as markup.
        o_str(w, a->name);
        o_chr(w, ':');
        node_value(w, a);
    }
    if (n->text) {
        if (!first) o_chr(w, ',');
        first = false;
        o_lit(w, "\"text\":");
        o_str(w, n->text);
    }
}

// The children of node i of a kind, as a list member.
template <class W, size_t N>
void children_list(W &w, const ns_ext *e, int i, int kind, const char (&key)[N], bool &first) {
    bool open = false;
    // The nodes lie in one array with a subtree directly behind its root, so the scan may stop at
    // the first parent below i. With i = 2 and the parents of nodes 3 to 6 being 2, 3, 2 and -1,
    // it looks at 3, 4 and 5 and stops at 6.
    for (int j = i + 1; j < e->nnodes && e->nodes[j].parent >= i; j++) {
        // Deeper descendants keep the scan going but are not written here; they belong to their
        // own parent's data.
        if (e->nodes[j].parent != i || e->nodes[j].kind != kind) continue;
        if (!open) {
            // list_next does not fit here: its keys start with a comma, but this list may be the
            // first member of its object.
            if (!first) o_chr(w, ',');
            first = false;
            o_lit(w, key);
            open = true;
        } else {
            o_chr(w, ',');
        }
        node_data(w, e, j);
    }
    if (open) o_chr(w, ']');
}

// Writes one node as a complete object and calls itself for children through children_list. The
// recursion ends because a child always has a higher index than the node it is called from.
template <class W> void node_data(W &w, const ns_ext *e, int i) {
    const ns_node *n = &e->nodes[i];
    bool first = true;
    o_chr(w, '{');
    node_members(w, n, first);
    if (n->kind == NK_VALUE) {
        children_list(w, e, i, NK_RECIPIENT, "\"recipients\":[", first);
        children_list(w, e, i, NK_TIME_SPLIT, "\"time_splits\":[", first);
    } else if (n->kind == NK_TIME_SPLIT) {
        // A time split shows its first direct remote item as a single object, not as a list; the
        // break leaves any further ones out.
        for (int j = i + 1; j < e->nnodes && e->nodes[j].parent >= i; j++) {
            if (e->nodes[j].parent != i || e->nodes[j].kind != NK_REMOTE_ITEM) continue;
            if (!first) o_chr(w, ',');
            first = false;
            o_lit(w, "\"remote_item\":");
            node_data(w, e, j);
            break;
        }
    }
    o_chr(w, '}');
}

// Every node of a kind that stands at the top, as a list member.
template <class W, size_t N> void data_list(W &w, const ns_ext *e, int kind, const char (&key)[N]) {
    if (!ns_has(e, kind)) return;
    bool open = false;
    for (int i = 0; i < e->nnodes; i++) {
        // A node with a parent is left to whoever writes that parent. A remote item inside a
        // podroll, for example, does not turn up again in the feed's own list of remote items.
        if (e->nodes[i].kind != kind || e->nodes[i].parent >= 0) continue;
        list_next(w, open, key);
        node_data(w, e, i);
    }
    if (open) o_chr(w, ']');
}

// The first node of a kind as an object member.
template <class W, size_t N> void data_one(W &w, const ns_ext *e, int kind, const char (&key)[N]) {
    if (!ns_has(e, kind)) return;
    for (int i = 0; i < e->nnodes; i++) {
        // Unlike data_list this does not look at the parent: the first node of the kind in array
        // order is taken, at whatever depth, and later ones are ignored.
        if (e->nodes[i].kind != kind) continue;
        o_lit(w, key);
        node_data(w, e, i);
        return;
    }
}

template <class W> void persons(W &w, const ns_ext *e) {
    if (!ns_has(e, NK_PERSON)) return;
    bool open = false;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind != NK_PERSON) continue;
        list_next(w, open, ",\"persons\":[");
        o_lit(w, "{\"name\":");
        // The name is written even when the node has no text, as an empty string, which also gives
        // the optional members below something to follow with their commas.
        o_str(w, n->text);
        attr_member(w, n, ",\"role\":", "role");
        attr_member(w, n, ",\"group\":", "group");
        attr_member(w, n, ",\"img\":", "img");
        attr_member(w, n, ",\"href\":", "href");
        o_chr(w, '}');
    }
    if (open) o_chr(w, ']');
}

template <class W> void alternates(W &w, const ns_ext *e) {
    if (!ns_has(e, NK_ALTERNATE)) return;
    bool open = false;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind != NK_ALTERNATE) continue;
        list_next(w, open, ",\"alternates\":[");
        o_lit(w, "{\"type\":");
        // Type is the one member present in each entry, empty if the attribute is missing; the
        // commas of all the others rely on it.
        o_str(w, ns_attr_of(n, "type"));
        // A negative number stands for no value here and below, so the member is left out, while 0
        // is a value and is written.
        if (n->a >= 0) {
            o_lit(w, ",\"length\":");
            o_i64(w, n->a);
        }
        if (n->b >= 0) {
            o_lit(w, ",\"bitrate\":");
            o_i64(w, n->b);
        }
        // Height is read from the attribute while writing, not taken from a field of the node, and
        // so is read again in each of the two passes.
        int64_t h = podns::ns_read_number(ns_attr_of(n, "height"));
        if (h >= 0) {
            o_lit(w, ",\"height\":");
            o_i64(w, h);
        }
        attr_member(w, n, ",\"lang\":", "lang");
        attr_member(w, n, ",\"title\":", "title");
        attr_member(w, n, ",\"rel\":", "rel");
        attr_member(w, n, ",\"codecs\":", "codecs");
        const char *d = ns_attr_of(n, "default");
        // Just the exact lower-case words give the member; with other spellings, or no attribute,
        // it is absent and the reader of the answer can tell that from false.
        if (d && strcmp(d, "true") == 0) o_lit(w, ",\"default\":true");
        if (d && strcmp(d, "false") == 0) o_lit(w, ",\"default\":false");
        bool src = false;
        const ns_node *integrity = nullptr;
        for (int j = i + 1; j < e->nnodes && e->nodes[j].parent >= i; j++) {
            const ns_node *s = &e->nodes[j];
            if (s->parent != i) continue;
            // The integrity node may stand between two sources, whose array could then still be
            // open. It is only remembered here and written after that array is closed. If there
            // are several, the last one wins.
            if (s->kind == NK_INTEGRITY) integrity = s;
            if (s->kind != NK_SOURCE) continue;
            list_next(w, src, ",\"sources\":[");
            o_lit(w, "{\"uri\":");
            o_str(w, ns_attr_of(s, "uri"));
            attr_member(w, s, ",\"type\":", "type");
            o_chr(w, '}');
        }
        if (src) o_chr(w, ']');
        if (integrity) {
            bool first = true;
            o_lit(w, ",\"integrity\":{");
            if (const char *t = ns_attr_of(integrity, "type")) {
                o_lit(w, "\"type\":");
                o_str(w, t);
                first = false;
            }
            if (const char *v = ns_attr_of(integrity, "value")) {
                // The comma depends on whether a type was written: with a value alone the object
                // starts directly with that member.
                if (!first) o_chr(w, ',');
                o_lit(w, "\"value\":");
                o_str(w, v);
            }
            o_chr(w, '}');
        }
        o_chr(w, '}');
    }
    if (open) o_chr(w, ']');
}

template <class W> void soundbites(W &w, const ns_ext *e) {
    if (!ns_has(e, NK_SOUNDBITE)) return;
    bool open = false;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind != NK_SOUNDBITE) continue;
        list_next(w, open, ",\"soundbites\":[");
        o_lit(w, "{\"start_ms\":");
        // Both times are written without a test for negative numbers, unlike the optional numbers
        // of an alternate or a trailer.
        o_i64(w, n->a);
        o_lit(w, ",\"duration_ms\":");
        o_i64(w, n->b);
        if (n->text) {
            o_lit(w, ",\"title\":");
            o_str(w, n->text);
        }
        o_chr(w, '}');
    }
    if (open) o_chr(w, ']');
}

// itunes:keywords: split on ",", trimmed, empties dropped, at most 32.
template <class W> void keywords(W &w, const ns_ext *e) {
    const ns_node *n = ns_first(e, NK_KEYWORDS);
    if (!n) return;
    bool open = false;
    int k = 0;
    // The walk slices the text in place, without copying. "a, ,b" gives "a" and "b": the middle
    // piece is trimmed to nothing, writes nothing and does not count toward the limit.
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
            // Cutting at commas and ASCII blanks cannot split a UTF-8 sequence, whose later bytes
            // are all 0x80 or above. The writer's escaping relies on getting whole sequences.
            o_text(w, b, static_cast<size_t>(t - b));
            k++;
        }
        // Without a further comma p moves onto the closing NUL, which ends the loop.
        p = q ? q + 1 : end;
    }
    if (open) o_chr(w, ']');
}

// podcast:image, and each entry of a podcast:images srcset ("url 1500w"),
// at most 16 together.
template <class W> void images(W &w, const ns_ext *e) {
    if (!ns_has(e, NK_IMAGE) && !ns_has(e, NK_IMAGES)) return;
    bool open = false;
    int k = 0;
    // The limit is tested here and again in the srcset loop, because one srcset can yield many
    // entries. Both node kinds share one count and one open list, so they come out mixed in array
    // order.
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
        // A missing srcset gives a null p and the node adds nothing.
        while (p && *p && k < kMaxImages) {
            const char *q = strchr(p, ',');
            const char *end = q ? q : p + strlen(p);
            const char *b = p;
            while (b < end && (*b == ' ' || *b == '\t' || *b == '\n' || *b == '\r'))
                b++;
            const char *u = b;
            while (u < end && *u != ' ' && *u != '\t' && *u != '\n' && *u != '\r')
                u++;
            // An entry of nothing but blanks, as between two commas in a row, has no address and
            // is dropped.
            if (u > b) {
                list_next(w, open, ",\"images\":[");
                o_lit(w, "{\"href\":");
                o_text(w, b, static_cast<size_t>(u - b));
                const char *d = u;
                while (d < end && (*d == ' ' || *d == '\t' || *d == '\n' || *d == '\r'))
                    d++;
                const char *de = d;
                while (de < end && *de >= '0' && *de <= '9')
                    de++;
                // The digits count as a width only if w follows them directly: "a.jpg 1500w" has
                // the width 1500, while "a.jpg 2x" and a bare "a.jpg" give the address alone.
                if (de > d && de < end && *de == 'w') {
                    o_lit(w, ",\"width\":");
                    o_text(w, d, static_cast<size_t>(de - d));
                }
                o_chr(w, '}');
                k++;
            }
            p = q ? q + 1 : end;
        }
    }
    if (open) o_chr(w, ']');
}

template <class W, size_t N> void text_member(W &w, const ns_ext *e, int kind, const char (&key)[N]) {
    const ns_node *n = ns_first(e, kind);
    if (!n || !n->text) return;
    o_lit(w, key);
    o_str(w, n->text);
}

// After an item's members; title is the item's own. Out of line: the
// export of a feed without these tags stays as small as it was.
template <class W> __attribute__((noinline)) void item_ext(W &w, const ns_ext *e, const char *title) {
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
            o_lit(w, ",\"itunes_title\":");
            o_str(w, n->text);
        }
    data_list(w, e, NK_VALUE, ",\"value\":[");
    images(w, e);
    data_list(w, e, NK_LOCATION, ",\"locations\":[");
    data_one(w, e, NK_LICENSE, ",\"license\":");
    data_list(w, e, NK_SOCIAL, ",\"social_interact\":[");
    data_list(w, e, NK_CHAT, ",\"chat\":[");
    data_list(w, e, NK_TXT, ",\"txt\":[");
    if (e->is_live) {
        // The status depends on there being a name for it; the two times below are written for
        // every live item.
        if (const char *st = ovpod_live_status_name(e->live_status)) {
            o_lit(w, ",\"status\":");
            o_str(w, st);
        }
        o_lit(w, ",\"start_ms\":");
        o_i64(w, e->live_start_ms);
        o_lit(w, ",\"end_ms\":");
        o_i64(w, e->live_end_ms);
    }
}

// The itunes:category tree as paths from the top, one per leaf, at most 16.
template <class W> void categories(W &w, const ns_ext *e) {
    if (!ns_has(e, NK_CATEGORY)) return;
    bool open = false;
    int k = 0;
    for (int i = 0; i < e->nnodes && k < kMaxCategoryPaths; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind != NK_CATEGORY) continue;
        bool leaf = true;
        // Searches for a child category and stops at the first one found. A category with children
        // gets no path of its own, since it appears as the start of each child's path.
        for (int j = i + 1; j < e->nnodes && leaf; j++)
            leaf = !(e->nodes[j].kind == NK_CATEGORY && e->nodes[j].parent == i);
        if (!leaf) continue;
        const ns_node *path[3];
        int depth = 0;
        // The walk goes upward, so path holds the leaf first and the top last. The depth test
        // keeps it within the three slots.
        for (int at = i; at >= 0 && depth < 3; at = e->nodes[at].parent)
            path[depth++] = &e->nodes[at];
        list_next(w, open, ",\"categories\":[");
        o_chr(w, '[');
        // Read backward to put the top first. If node 1 "Books" has the parent 0 "Arts", path is
        // {1, 0} and the answer is ["Arts","Books"]; d is 0 at the leaf, which so gets no comma
        // after it.
        for (int d = depth - 1; d >= 0; d--) {
            o_str(w, ns_attr_of(path[d], "text"));
            if (d) o_chr(w, ',');
        }
        o_chr(w, ']');
        k++;
    }
    if (open) o_chr(w, ']');
}

template <class W> void owner(W &w, const ns_ext *e) {
    if (!ns_has(e, NK_OWNER)) return;
    for (int i = 0; i < e->nnodes; i++) {
        if (e->nodes[i].kind != NK_OWNER) continue;
        const ns_node *name = nullptr, *email = nullptr;
        // This scan ends at the first node that is not a direct child of the owner, so it counts
        // on the name and email nodes standing directly behind it. Of repeated ones the last is
        // used.
        for (int j = i + 1; j < e->nnodes && e->nodes[j].parent == i; j++) {
            if (e->nodes[j].kind == NK_OWNER_NAME) name = &e->nodes[j];
            if (e->nodes[j].kind == NK_OWNER_EMAIL) email = &e->nodes[j];
        }
        // The first owner decides: if it has neither name nor email, no member is written and
        // later owners are not looked at.
        if (!name && !email) return;
        o_lit(w, ",\"owner\":{");
        if (name) {
            o_lit(w, "\"name\":");
            o_str(w, name->text);
        }
        if (email) {
            if (name) o_chr(w, ',');
            o_lit(w, "\"email\":");
            o_str(w, email->text);
        }
        o_chr(w, '}');
        return;
    }
}

template <class W> void trailers(W &w, const ns_ext *e) {
    if (!ns_has(e, NK_TRAILER)) return;
    bool open = false;
    for (int i = 0; i < e->nnodes; i++) {
        const ns_node *n = &e->nodes[i];
        if (n->kind != NK_TRAILER) continue;
        list_next(w, open, ",\"trailers\":[");
        o_lit(w, "{\"url\":");
        o_str(w, ns_attr_of(n, "url"));
        if (n->text) {
            o_lit(w, ",\"title\":");
            o_str(w, n->text);
        }
        // As with alternates, a negative number means that the feed gave none, and the member is
        // left out.
        if (n->a >= 0) {
            o_lit(w, ",\"mtime_ms\":");
            o_i64(w, n->a);
        }
        if (n->b >= 0) {
            o_lit(w, ",\"size\":");
            o_i64(w, n->b);
        }
        attr_member(w, n, ",\"type\":", "type");
        const char *s = ns_attr_of(n, "season");
        int64_t season = podns::ns_read_number(s);
        // Takes whole numbers from 1 to INT32_MAX. The point is searched for in the text itself
        // because the number alone may no longer show it: "2.5" and "2.0" both give no season. The
        // search comes last, so it runs only once a positive number has been read.
        if (season > 0 && season <= INT32_MAX && !strchr(s, '.')) {
            o_lit(w, ",\"season\":");
            o_i64(w, season);
        }
        o_chr(w, '}');
    }
    if (open) o_chr(w, ']');
}

// The remote items under the first node of a kind (podroll, publisher).
template <class W, size_t N> void remote_under(W &w, const ns_ext *e, int kind, const char (&key)[N]) {
    const ns_node *p = ns_first(e, kind);
    if (!p) return;
    // ns_first yields a pointer into the node array, so the difference is the node's index, which
    // the children's parent fields are compared with.
    int i = static_cast<int>(p - e->nodes);
    bool open = false;
    for (int j = i + 1; j < e->nnodes && e->nodes[j].parent >= i; j++) {
        if (e->nodes[j].parent != i || e->nodes[j].kind != NK_REMOTE_ITEM) continue;
        list_next(w, open, key);
        node_data(w, e, j);
    }
    if (open) o_chr(w, ']');
}

template <class W> void block(W &w, const ns_ext *e) {
    if (!ns_has(e, NK_ITUNES_BLOCK) && !ns_has(e, NK_BLOCK)) return;
    const ns_node *it = ns_first(e, NK_ITUNES_BLOCK);
    // Two flags drive the punctuation: open for the object, list for the array inside it. With an
    // iTunes text of "yes" and two podcast nodes the result is
    // "block":{"itunes":"yes","podcast":[{...},{...}]}; without the iTunes node the object is
    // opened by the first podcast node and needs no comma.
    bool open = false;
    if (it) {
        o_lit(w, ",\"block\":{\"itunes\":");
        o_str(w, it->text);
        open = true;
    }
    bool list = false;
    for (int i = 0; i < e->nnodes; i++) {
        if (e->nodes[i].kind != NK_BLOCK) continue;
        if (!open) {
            o_lit(w, ",\"block\":{");
            open = true;
        } else if (!list) {
            o_chr(w, ',');
        }
        if (!list) {
            o_lit(w, "\"podcast\":[");
            list = true;
        } else {
            o_chr(w, ',');
        }
        node_data(w, e, i);
    }
    if (list) o_chr(w, ']');
    if (open) o_chr(w, '}');
}

// The null test stays inline at the call, so an item without an extension costs one comparison and
// no call.
template <class W> inline void write_item_ext(W &w, const ns_ext *e, const char *title) {
    if (e) item_ext(w, e, title);
}

// After the feed's members, but for the live items (the export writes them
// last, as items).
template <class W> __attribute__((noinline)) void feed_ext(W &w, const ns_ext *e) {
    // The order of the calls is the order of the members in the answer. The feed's object has its
    // title and items before this, so the leading comma each helper writes is always right.
    persons(w, e);
    categories(w, e);
    text_member(w, e, NK_SUBTITLE, ",\"subtitle\":");
    owner(w, e);
    keywords(w, e);
    if (podns::ns_complete(e)) o_lit(w, ",\"complete\":true");
    text_member(w, e, NK_MEDIUM, ",\"medium\":");
    trailers(w, e);
    data_one(w, e, NK_UPDATE_FREQ, ",\"update_frequency\":");
    remote_under(w, e, NK_PODROLL, ",\"podroll\":[");
    if (const ns_node *p = ns_first(e, NK_PUBLISHER)) {
        int i = static_cast<int>(p - e->nodes);
        // The first child, if there is one, stands directly behind its parent, so looking at a
        // single node is enough. It is written as one object; a publisher without children gives
        // no member.
        if (i + 1 < e->nnodes && e->nodes[i + 1].parent == i) {
            o_lit(w, ",\"publisher\":");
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
}

// Called once per pass, after the feed's own members and before the live items, which are taken
// from the same extension.
template <class W> inline void write_feed_ext(W &w, const ns_ext *e) {
    if (e) feed_ext(w, e);
}

} // namespace nsx

#endif
