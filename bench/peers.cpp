/*
 * Turns a feed into the feed_t model through expat or pugixml, and does barer work on the same
 * kind of bytes: a rapidxml tree, a simdjson minify and two scans that only count. Both full
 * parsers drive one mapper, which gets open() with the attributes when an element starts and
 * close() with the gathered text when it ends; finish() runs once after the last element. Expat
 * feeds it from callbacks over a stack of frames, pugixml from a recursive walk of the finished
 * tree. Strings kept in the model are malloc'd copies, so feed_release() can free them after the
 * parser is gone.
 */
#include "peers.h"

#include "ovpod_values.h"
#include "ovpod_simd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include <expat.h>
#include <pugixml.hpp>
#include <rapidxml/rapidxml.hpp>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace peers {
namespace {

// Folds only ASCII A-Z, on both sides, so keywords may be written in either case. Both strings
// must be non-null and NUL-terminated; a shorter one ends the loop at its NUL, which differs from
// the other's byte.
bool ci_eq(const char *a, const char *kw) {
    for (;; a++, kw++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*kw);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
        if (!x) return true;
    }
}

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives a malloc'd copy that the caller owns, or null when nothing but whitespace is left, so a
// blank element counts as absent. For "  ab \n" (n = 6) a stops at 2 and b at 4, and 3 bytes are
// allocated for "ab" and its NUL.
char *trim_dup(const char *s, size_t n) {
    if (!s || !n) return nullptr;
    size_t a = 0, b = n;
    while (a < b && is_ws(s[a]))
        a++;
    while (b > a && is_ws(s[b - 1]))
        b--;
    if (a == b) return nullptr;
    char *p = static_cast<char *>(malloc(b - a + 1));
    if (!p) return nullptr;
    memcpy(p, s + a, b - a);
    p[b - a] = 0;
    return p;
}

// Borrowed pointers into the parser's own storage; whatever the mapper keeps has to be duplicated.
struct attr {
    const char *name;
    const char *value;
};

// The library's field mapping, driven by start and end events.
const char *find(const attr *a, int na, const char *name) {
    // An attribute with an empty value is passed over, so href="" is the same as no href and a
    // later filled one can still match.
    for (int i = 0; i < na; i++)
        if (*a[i].value && ci_eq(a[i].name, name)) return a[i].value;
    return nullptr;
}

char *dup_or_null(const char *s) {
    return s ? strdup(s) : nullptr;
}

// The show notes' rank, as the library ranks them.
int notes_rank(const char *nm, bool atom) {
    // A higher rank wins, and 0 means the element holds no notes. The iTunes summary ranks lowest
    // in both formats, so it serves only until something better turns up.
    if (ci_eq(nm, "itunes:summary")) return 1;
    if (atom) return ci_eq(nm, "content") ? 3 : ci_eq(nm, "summary") ? 2 : 0;
    return ci_eq(nm, "content:encoded") ? 3 : ci_eq(nm, "description") ? 2 : 0;
}

// An Atom link to a web page: rel "alternate", or no rel and no media type.
const char *alt_href(const attr *a, int na) {
    // The rel is looked up by hand because find() skips empty values: rel="" still counts as a rel
    // here, is not "alternate", and so gives null. The result is borrowed from the attributes.
    const char *rel = nullptr, *href = find(a, na, "href"), *type = find(a, na, "type");
    for (int i = 0; i < na; i++)
        if (ci_eq(a[i].name, "rel")) rel = a[i].value;
    if (!href) return nullptr;
    if (rel) return ci_eq(rel, "alternate") ? href : nullptr;
    bool media =
        type && (strncasecmp(type, "audio/", 6) == 0 || strncasecmp(type, "video/", 6) == 0);
    return media ? nullptr : href;
}

const char *next_href(const attr *a, int na) {
    const char *rel = find(a, na, "rel");
    return rel && ci_eq(rel, "next") ? find(a, na, "href") : nullptr;
}

// The library's field mapping, driven by start and end events.
struct mapper {
    // While an item is open, it points into f->items and fields go there; null sends them to the
    // feed. The array is allocated at full size by begin(), so the pointer stays good while nitems
    // grows.
    feed_t *f;
    feed_item *it = nullptr;
    bool atom = false;
    // Ranks of what is stored so far, 0 for nothing. notes and image belong to the open item and
    // are reset by item_done(); fnotes and fauthor last for the whole feed.
    int notes = 0, image = 0, fnotes = 0, fauthor = 0;
    // Chapters and transcripts collect here while the item is open, and item_done() copies them
    // into arrays of the exact size.
    std::vector<psc_chapter> psc;
    std::vector<transcript> tr;
    // True between a funding element that got a slot and the text that belongs to it, so the text
    // of a skipped one cannot land on the previous link.
    bool funding_open = false;

    explicit mapper(feed_t *out) : f(out) {}

    bool item_parent(const char *parent) const {
        return parent && ci_eq(parent, atom ? "entry" : "item");
    }
    // Feed fields of Atom sit directly under the root, which is depth 1; in the RSS forms they are
    // recognised by their channel parent instead.
    bool feed_parent(const char *parent, int depth) const {
        return atom ? depth == 1 : parent && ci_eq(parent, "channel");
    }

    // The episode details and feed facts given by attributes.
    void open_details(const char *nm, const char *parent, int depth, const attr *a, int na) {
        // An open item takes the whole branch and returns, so an item's links and images never
        // reach the feed's fields below.
        if (it) {
            // The iTunes image (rank 2) beats a thumbnail (rank 1) in either order: after a
            // thumbnail it frees that string and takes over, and a thumbnail that follows it finds
            // image at 2 and is skipped.
            if (ci_eq(nm, "itunes:image") && image < 2) {
                if (const char *h = find(a, na, "href")) {
                    free(it->image);
                    it->image = strdup(h);
                    image = 2;
                }
            } else if (ci_eq(nm, "media:thumbnail") && image < 1) {
                // Nothing to free here: image is 0 only while the item has no picture.
                if (const char *u = find(a, na, "url")) {
                    it->image = strdup(u);
                    image = 1;
                }
            } else if (atom && ci_eq(nm, "link") && !it->link) {
                it->link = dup_or_null(alt_href(a, na));
            } else if (ci_eq(nm, "podcast:chapters") && !it->chapters_url) {
                if (const char *u = find(a, na, "url")) {
                    it->chapters_url = strdup(u);
                    it->chapters_type = dup_or_null(find(a, na, "type"));
                }
            } else if (ci_eq(nm, "psc:chapter") && psc.size() < kMaxPscChapters) {
                // A missing start counts as -1, and a negative time drops the chapter, so the list
                // holds only chapters with a start of 0 ms or later.
                const char *st = find(a, na, "start");
                int64_t ms = st ? ovpod_read_npt(st, strlen(st)) : -1;
                if (ms >= 0)
                    psc.push_back(
                        {ms, dup_or_null(find(a, na, "title")), dup_or_null(find(a, na, "href"))});
            } else if (ci_eq(nm, "podcast:transcript") && tr.size() < kMaxTranscripts) {
                if (const char *u = find(a, na, "url"))
                    tr.push_back({strdup(u), dup_or_null(find(a, na, "type")),
                                  dup_or_null(find(a, na, "language")),
                                  dup_or_null(find(a, na, "rel"))});
            }
            return;
        }
        if (!feed_parent(parent, depth)) return;
        if (ci_eq(nm, "link") || ci_eq(nm, "atom:link")) {
            // The first next-page link wins. This applies to RSS as well, where it usually comes
            // as atom:link.
            if (!f->next_page) f->next_page = dup_or_null(next_href(a, na));
            if (atom && ci_eq(nm, "link") && !f->link) f->link = dup_or_null(alt_href(a, na));
        } else if (ci_eq(nm, "podcast:funding")) {
            // Cleared before the checks, so a funding element without a url, or one past
            // kMaxFunding, leaves no slot open for its text.
            funding_open = false;
            const char *u = find(a, na, "url");
            if (!u || f->nfunding >= kMaxFunding) return;
            // The array is allocated once, at full size and zeroed, so a link that never gets text
            // keeps a null there.
            if (!f->funding)
                f->funding = static_cast<funding_link *>(calloc(kMaxFunding, sizeof(funding_link)));
            f->funding[f->nfunding++].url = strdup(u);
            funding_open = true;
        }
    }

    // Whether an element's text gives a detail or fact.
    bool detail_text(const char *nm, const char *parent, int depth) const {
        // Called from open() to decide whether text is gathered at all; a name that
        // close_details() handles must be accepted here or by is_text_field(), or its text arrives
        // empty.
        if (it) {
            if (!item_parent(parent)) return false;
            // Notes that cannot beat the rank already held are not gathered, which spares copying
            // long text: once content:encoded (3) is in, a description (2) is passed over.
            if (notes_rank(nm, atom) > notes) return true;
            return ci_eq(nm, "itunes:season") || ci_eq(nm, "itunes:episode") ||
                   ci_eq(nm, "itunes:episodetype") || ci_eq(nm, "itunes:explicit") ||
                   (!atom && ci_eq(nm, "link"));
        }
        // The feed's author name lies at root, author, name, hence depth 2. An entry's own author
        // cannot match, because the item branch above has already returned.
        if (atom && depth == 2 && parent && ci_eq(parent, "author") && ci_eq(nm, "name"))
            return true;
        if (!feed_parent(parent, depth)) return false;
        return ci_eq(nm, atom ? "subtitle" : "description") || ci_eq(nm, "itunes:summary") ||
               ci_eq(nm, "itunes:author") || (!atom && ci_eq(nm, "managingeditor")) ||
               (!atom &&
                (ci_eq(nm, "link") || ci_eq(nm, "language") || ci_eq(nm, "dc:language"))) ||
               ci_eq(nm, "itunes:new-feed-url") || ci_eq(nm, "podcast:guid") ||
               ci_eq(nm, "podcast:locked") || ci_eq(nm, "itunes:type") ||
               ci_eq(nm, "podcast:funding");
    }

    // Takes ownership of t either way: it replaces the field or is freed. The rank must be
    // strictly higher, so among equals the first in the document stays.
    static void ranked(char **field, int *have, int rank, char *t) {
        if (rank > *have) {
            free(*field);
            *field = t;
            *have = rank;
        } else {
            free(t);
        }
    }

    // Takes t (the trimmed text) when it is a detail or fact.
    bool close_details(const char *nm, const char *parent, int depth, char *t) {
        // The return value settles who owns t: after true it has been stored or freed, after false
        // it is still the caller's. t must be non-null, which close() ensures.
        size_t n = strlen(t);
        if (it) {
            if (!item_parent(parent)) return false;
            int r = notes_rank(nm, atom);
            if (r) {
                ranked(&it->description, &notes, r, t);
                return true;
            }
            // Zero stands for "not set" in these number fields: the first non-zero reading stays,
            // and one that gives 0 leaves room for a later element.
            if (ci_eq(nm, "itunes:season")) {
                if (!it->season) it->season = ovpod_read_count(t, n);
            } else if (ci_eq(nm, "itunes:episode")) {
                if (!it->episode) it->episode = ovpod_read_count(t, n);
            } else if (ci_eq(nm, "itunes:episodetype")) {
                if (!it->episode_type) it->episode_type = ovpod_read_episode_type(t, n);
            } else if (ci_eq(nm, "itunes:explicit")) {
                if (!it->explicit_flag) it->explicit_flag = ovpod_read_explicit(t, n);
            } else if (!atom && ci_eq(nm, "link") && !it->link) {
                it->link = t;
                return true;
            } else {
                // Names such as title, guid or the dates are left to close(), which still owns t
                // and stores or frees it.
                return false;
            }
            free(t);
            return true;
        }
        if (atom && depth == 2 && parent && ci_eq(parent, "author") && ci_eq(nm, "name")) {
            ranked(&f->author, &fauthor, 1, t);
            return true;
        }
        if (!feed_parent(parent, depth)) return false;
        // The format's own description ranks above the iTunes summary, while for the author the
        // iTunes field ranks above managingeditor and Atom's author name. With a managingeditor
        // first, itunes:author (2 against 1) frees and replaces it; the other way round, the
        // managingeditor text is freed.
        if (ci_eq(nm, atom ? "subtitle" : "description")) {
            ranked(&f->description, &fnotes, 2, t);
        } else if (ci_eq(nm, "itunes:summary")) {
            ranked(&f->description, &fnotes, 1, t);
        } else if (ci_eq(nm, "itunes:author")) {
            ranked(&f->author, &fauthor, 2, t);
        } else if (!atom && ci_eq(nm, "managingeditor")) {
            ranked(&f->author, &fauthor, 1, t);
        } else if (!atom && ci_eq(nm, "link") && !f->link) {
            f->link = t;
        } else if (!atom && (ci_eq(nm, "language") || ci_eq(nm, "dc:language")) && !f->language) {
            f->language = t;
        } else if (ci_eq(nm, "itunes:new-feed-url") && !f->new_feed_url) {
            f->new_feed_url = t;
        } else if (ci_eq(nm, "podcast:guid") && !f->podcast_guid) {
            f->podcast_guid = t;
        } else if (ci_eq(nm, "podcast:locked")) {
            // Text other than yes or no leaves 0, so a later element may still decide.
            if (!f->locked) f->locked = ci_eq(t, "yes") ? TRI_TRUE : ci_eq(t, "no") ? TRI_FALSE : 0;
            free(t);
        } else if (ci_eq(nm, "itunes:type")) {
            if (!f->itunes_type)
                f->itunes_type = ci_eq(t, "episodic") ? 1 : ci_eq(t, "serial") ? 2 : 0;
            free(t);
        } else if (ci_eq(nm, "podcast:funding") && funding_open) {
            // Joins the slot that open_details() filled last; closing the flag keeps a second text
            // from overwriting this one.
            f->funding[f->nfunding - 1].text = t;
            funding_open = false;
        } else {
            free(t);
        }
        return true;
    }

    // The copies are shallow: the strings inside pass to the item along with the structs, so the
    // vectors are cleared without freeing them. Clearing keeps their capacity for the next item.
    void item_done() {
        if (!psc.empty()) {
            it->psc = static_cast<psc_chapter *>(malloc(sizeof(psc_chapter) * psc.size()));
            memcpy(it->psc, psc.data(), sizeof(psc_chapter) * psc.size());
            it->npsc = static_cast<int>(psc.size());
        }
        if (!tr.empty()) {
            it->transcripts = static_cast<transcript *>(malloc(sizeof(transcript) * tr.size()));
            memcpy(it->transcripts, tr.data(), sizeof(transcript) * tr.size());
            it->ntranscripts = static_cast<int>(tr.size());
        }
        psc.clear();
        tr.clear();
        // The ranks must start at 0 again, or the next item's notes and image would be refused in
        // favour of ones it does not have.
        notes = image = 0;
        it = nullptr;
    }

    // Returns whether the element's text is wanted.
    bool open(const char *nm, const char *parent, int depth, const attr *a, int na) {
        // The item is opened before open_details() runs, so that call already works on it. An item
        // inside an open item does not start another, and none is started past kFeedMaxItems.
        if (!it && ci_eq(nm, atom ? "entry" : "item") && f->nitems < kFeedMaxItems) {
            it = &f->items[f->nitems];
            // -1 marks these three as unknown; the rest of the slot is zero from begin().
            it->size = it->mtime = it->dur = -1;
            it->seq = f->nitems++;
        }
        open_details(nm, parent, depth, a, na);
        if (detail_text(nm, parent, depth)) return true;
        if (it && ci_eq(nm, "enclosure")) {
            for (int i = 0; i < na; i++) {
                if (!*a[i].value) continue;
                if (ci_eq(a[i].name, "url")) {
                    if (!it->url) it->url = strdup(a[i].value);
                } else if (ci_eq(a[i].name, "type")) {
                    if (!it->enclosure_type) it->enclosure_type = strdup(a[i].value);
                } else if (ci_eq(a[i].name, "length")) {
                    char *end;
                    long long v = strtoll(a[i].value, &end, 10);
                    // Accepts 1 to 2^62 - 1 and otherwise leaves the size as it was. Digits are
                    // read up to the first other character, so "12,345" gives 12; a number too big
                    // for strtoll comes back as its maximum and fails the upper bound.
                    if (end != a[i].value && v >= 1 && v <= 4611686018427387903ll) it->size = v;
                }
            }
        }
        if (it && atom && ci_eq(nm, "link")) {
            // A link gives the episode's url when its rel is "enclosure" or when it has no rel at
            // all. An empty rel counts as present, so such a link is not taken. The first usable
            // link stays.
            bool has_rel = false, enc = false;
            const char *href = nullptr;
            for (int i = 0; i < na; i++) {
                if (ci_eq(a[i].name, "rel")) {
                    has_rel = true;
                    if (ci_eq(a[i].value, "enclosure")) enc = true;
                } else if (ci_eq(a[i].name, "href")) {
                    href = a[i].value;
                }
            }
            if (href && *href && !it->url && (enc || !has_rel)) it->url = strdup(href);
        }
        // Replaces whatever image the feed has, while close() takes an image element's url only if
        // none is set. The iTunes artwork therefore wins in either order.
        if (!it && ci_eq(nm, "itunes:image")) {
            for (int i = 0; i < na; i++) {
                if (ci_eq(a[i].name, "href") && *a[i].value) {
                    free(f->image);
                    f->image = strdup(a[i].value);
                }
            }
        }
        return is_text_field(nm);
    }

    bool is_text_field(const char *nm) const {
        // Setting bit 0x20 lowers an ASCII letter, so one switch on the first character rules out
        // most names before a full comparison. An empty name becomes a space and falls to the
        // default.
        switch (nm[0] | 0x20) {
        case 't':
            return ci_eq(nm, "title");
        case 'g':
            return ci_eq(nm, "guid");
        case 'l':
            return ci_eq(nm, "link");
        case 'i':
            return ci_eq(nm, "itunes:duration") || ci_eq(nm, "issued") || (atom && ci_eq(nm, "id"));
        case 'd':
            return ci_eq(nm, "duration");
        case 'p':
            return ci_eq(nm, "pubdate") || ci_eq(nm, "published");
        case 'u':
            return ci_eq(nm, "updated") || ci_eq(nm, "url");
        default:
            return false;
        }
    }

    void close(const char *nm, const char *parent, int depth, const char *text, size_t tlen) {
        // Has to come before the text check: an item element gathers no text of its own, so the
        // early return below would leave it open and the next item would never start.
        if (it && (ci_eq(nm, "item") || ci_eq(nm, "entry"))) item_done();
        char *t = trim_dup(text, tlen);
        if (!t) return;
        if (close_details(nm, parent, depth, t)) return;
        if (it) {
            if (ci_eq(nm, "title") && !it->title) {
                it->title = t;
                return;
            }
            if (ci_eq(nm, "guid") && !it->id) {
                it->id = t;
                return;
            }
            // Atom's id shares the field with guid, and the first non-blank one wins.
            if (atom && ci_eq(nm, "id") && !it->id) {
                it->id = t;
                return;
            }
            if (atom && ci_eq(nm, "link") && !it->url) {
                it->url = t;
                return;
            }
            // An unreadable duration (negative) changes nothing, while a later readable one
            // overwrites an earlier one.
            if (ci_eq(nm, "itunes:duration") || ci_eq(nm, "duration")) {
                int64_t d = ovpod_parse_duration(t);
                if (d >= 0) it->dur = d;
            } else if ((ci_eq(nm, "pubdate") || ci_eq(nm, "published") || ci_eq(nm, "issued") ||
                        ci_eq(nm, "updated")) &&
                       it->mtime == -1) {
                // The first date in document order is kept, whichever of the four names it has; a
                // result of -1 leaves the field open for the next.
                it->mtime = ovpod_parse_date(t);
            }
            free(t);
            return;
        }
        if (ci_eq(nm, "title") && !f->title) {
            f->title = t;
            return;
        }
        if ((ci_eq(nm, "url") || ci_eq(nm, "link")) && parent && ci_eq(parent, "image") &&
            !f->image) {
            f->image = t;
            return;
        }
        free(t);
    }

    // Gives items without an id one derived from their url, as "enc:" and 16 hex digits: 20
    // characters and a NUL, within the 32-byte buffer. It waits until the document is read because
    // a guid may come after the enclosure. Items with neither id nor url stay without.
    void finish() {
        for (int i = 0; i < f->nitems; i++) {
            feed_item *x = &f->items[i];
            if ((x->id && *x->id) || !x->url || !*x->url) continue;
            uint64_t h = ovpod_fnv1a(x->url, strlen(x->url), kFnvOffset);
            char buf[32];
            snprintf(buf, sizeof buf, "enc:%016llx", static_cast<unsigned long long>(h));
            free(x->id);
            x->id = strdup(buf);
            x->id_fallback = 1;
        }
    }
};

// 1 is RSS, 2 is RDF, 3 is Atom, and 0 makes both parsers refuse the document. The mapper's atom
// flag is set from the 3.
int root_format(const char *nm) {
    if (ci_eq(nm, "feed")) return 3;
    if (ci_eq(nm, "rss")) return 1;
    if (ci_eq(nm, "rdf:RDF")) return 2;
    return 0;
}

// The items are zeroed at full capacity, so unset pointers are null and the array never moves. On
// failure out holds nothing to release.
bool begin(feed_t *out) {
    memset(out, 0, sizeof *out);
    out->items = static_cast<feed_item *>(calloc(kFeedMaxItems, sizeof(feed_item)));
    return out->items != nullptr;
}

// ---------------------------------------------------------------------------
// expat

struct xframe {
    std::string name;
    std::string text;
    bool collect = false;
};

// Passed to the expat callbacks as user data. top is the index of the innermost open element in
// stk, -1 before the root.
struct xstate {
    XML_Parser parser;
    mapper m;
    std::vector<xframe> stk;
    int top = -1;
    int format = 0;
    bool bad = false;
    // The frames are made once and reused, so their strings keep their capacity from one element
    // to the next. Their number is also the nesting limit.
    explicit xstate(feed_t *out) : parser(nullptr), m(out) { stk.resize(40); }
};

void XMLCALL x_start(void *ud, const XML_Char *name, const XML_Char **atts) {
    xstate *x = static_cast<xstate *>(ud);
    bool collect = false;
    // The first element decides the format. An unknown root stops the parser for good, and bad
    // makes expat_parse() fail.
    if (x->top < 0) {
        x->format = root_format(name);
        if (!x->format) {
            x->bad = true;
            XML_StopParser(x->parser, XML_FALSE);
            return;
        }
        x->m.atom = x->format == 3;
        for (int i = 0; x->m.atom && atts[i]; i += 2)
            if (ci_eq(atts[i], "xml:lang") && *atts[i + 1] && !x->m.f->language)
                x->m.f->language = strdup(atts[i + 1]);
    } else {
        // Attributes come as name and value pairs ended by a null; those past the sixteenth are
        // ignored, as in p_walk(). The pointers last only for this callback.
        attr a[16];
        int na = 0;
        for (int i = 0; atts[i] && na < 16; i += 2)
            a[na++] = attr{atts[i], atts[i + 1]};
        collect =
            x->m.open(name, x->stk[static_cast<size_t>(x->top)].name.c_str(), x->top + 1, a, na);
    }
    // The root takes frame 0, so 40 levels fit; the 41st brings top to 40, and the document is
    // refused.
    if (++x->top >= static_cast<int>(x->stk.size())) {
        x->bad = true;
        XML_StopParser(x->parser, XML_FALSE);
        return;
    }
    xframe &fr = x->stk[static_cast<size_t>(x->top)];
    fr.name.assign(name);
    fr.text.clear();
    fr.collect = collect;
}

void XMLCALL x_text(void *ud, const XML_Char *s, int len) {
    xstate *x = static_cast<xstate *>(ud);
    // Expat may deliver one run of text in several pieces, so each is appended. Going outwards to
    // the nearest gathering frame puts the text of nested markup, such as inline tags within
    // notes, into the field around it. Frame 0, the root, never gathers.
    for (int i = x->top; i > 0; i--) {
        xframe &fr = x->stk[static_cast<size_t>(i)];
        if (fr.collect) {
            fr.text.append(s, static_cast<size_t>(len));
            return;
        }
    }
}

void XMLCALL x_end(void *ud, const XML_Char *name) {
    xstate *x = static_cast<xstate *>(ud);
    xframe &fr = x->stk[static_cast<size_t>(x->top)];
    // After the decrement, top + 1 is the same depth open() was given: a child of the root opens
    // with top at 0 and closes with top back at 0, depth 1 both times. The root itself has no
    // parent and is not passed on.
    x->top--;
    if (x->top < 0) return;
    const char *parent = x->stk[static_cast<size_t>(x->top)].name.c_str();
    x->m.close(name, parent, x->top + 1, fr.text.empty() ? nullptr : fr.text.data(),
               fr.text.size());
}

// ---------------------------------------------------------------------------
// pugixml

void p_walk(mapper &m, pugi::xml_node node, int depth, std::string &scratch) {
    // Calls open() before an element's children and close() after them, so the mapper sees the
    // same order of events as from expat. depth is that of the children, 1 for those of the root.
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        attr a[16];
        int na = 0;
        for (pugi::xml_attribute at = c.first_attribute(); at && na < 16; at = at.next_attribute())
            a[na++] = attr{at.name(), at.value()};
        bool collect = m.open(c.name(), node.name(), depth, a, na);
        const char *text = nullptr;
        size_t tlen = 0;
        if (collect) {
            pugi::xml_node t = c.first_child();
            // A lone text node is used in place, from the tree. Anything else, CDATA included, is
            // joined in the scratch from the direct children only; text inside nested elements is
            // not added.
            if (t && t.type() == pugi::node_pcdata && !t.next_sibling()) {
                text = t.value(); // the usual case: one run of text
                tlen = strlen(text);
            } else {
                scratch.clear();
                for (; t; t = t.next_sibling())
                    if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata)
                        scratch += t.value();
                text = scratch.data();
                tlen = scratch.size();
            }
        }
        // The text is taken before the children are walked: a child's
        // gathering reuses the scratch.
        std::string own;
        if (collect && text == scratch.data()) {
            own = scratch;
            text = own.data();
        }
        p_walk(m, c, depth + 1, scratch);
        m.close(c.name(), node.name(), depth, text, tlen);
    }
}

} // namespace

void feed_release(feed_t *f) {
    ovpod_feed_free(f); // the same model, all malloc'd
}

// Returns 0 with a model the caller must release, or -1 with nothing left to free.
int expat_parse(const char *body, size_t len, feed_t *out) {
    if (!begin(out)) return -1;
    xstate x(out);
    x.parser = XML_ParserCreate("UTF-8");
    if (!x.parser) {
        feed_release(out);
        return -1;
    }
    XML_SetUserData(x.parser, &x);
    XML_SetElementHandler(x.parser, x_start, x_end);
    XML_SetCharacterDataHandler(x.parser, x_text);
    // The whole body goes in as the one and final piece, so an unfinished document is an error
    // here. The encoding named at creation overrides the one the document declares.
    XML_Status st = XML_Parse(x.parser, body, static_cast<int>(len), XML_TRUE);
    XML_ParserFree(x.parser);
    // A stopped or failed parse may leave a partly filled model, which is released before
    // returning.
    if (st != XML_STATUS_OK || x.bad || !x.format) {
        feed_release(out);
        return -1;
    }
    x.m.finish();
    out->format = x.format;
    return 0;
}

// Same contract as expat_parse(): 0 hands over a model to release, -1 leaves none.
int pugixml_parse(const char *body, size_t len, feed_t *out) {
    if (!begin(out)) return -1;
    pugi::xml_document doc;
    // The minimal mode drops CDATA and leaves entities unexpanded, so both are switched back on;
    // without them, show notes would be lost or stay escaped. load_buffer() works on its own copy
    // and leaves body unchanged.
    pugi::xml_parse_result r =
        doc.load_buffer(body, len, pugi::parse_minimal | pugi::parse_cdata | pugi::parse_escapes,
                        pugi::encoding_utf8);
    pugi::xml_node root = doc.document_element();
    int format = r ? root_format(root.name()) : 0;
    if (!format) {
        feed_release(out);
        return -1;
    }
    mapper m(out);
    m.atom = format == 3;
    // A missing attribute yields an empty string rather than null, so looking at the first
    // character is enough.
    const char *lang = root.attribute("xml:lang").value();
    if (m.atom && *lang) out->language = strdup(lang);
    std::string scratch;
    p_walk(m, root, 1, scratch);
    m.finish();
    out->format = format;
    return 0;
}

long rapidxml_parse(const char *body, size_t len) {
    // rapidxml parses in place and needs a terminating NUL, so it gets a fresh copy each call. The
    // buffer is static and only grows, which saves allocating on repeated calls but means two
    // threads must not be in here at once.
    static std::vector<char> copy;
    if (copy.size() < len + 1) copy.resize(len + 1);
    memcpy(copy.data(), body, len);
    copy[len] = 0;
    rapidxml::xml_document<> doc;
    try {
        doc.parse<0>(copy.data());
    } catch (const rapidxml::parse_error &) {
        return -1;
    }
    // Builds the tree but maps no fields; the result counts the children of the top-level nodes,
    // so an rss root with a single channel and nothing else gives 1.
    long n = 0;
    for (const rapidxml::xml_node<> *c = doc.first_node(); c; c = c->next_sibling())
        for (const rapidxml::xml_node<> *k = c->first_node(); k; k = k->next_sibling())
            n++;
    return n;
}

// dst must have room for len bytes. Returns the minified length, or -1 when simdjson reports an
// error.
long json_minify(const char *json, size_t len, char *dst) {
    size_t n = 0;
    if (simdjson::minify(json, len, dst, n) != simdjson::SUCCESS) return -1;
    return static_cast<long>(n);
}

namespace {

inline bool ascii8(const unsigned char *p) {
    // memcpy allows any alignment. The mask keeps the top bit of each of the eight bytes, which is
    // set only outside ASCII.
    uint64_t w;
    memcpy(&w, p, 8);
    return (w & 0x8080808080808080ull) == 0;
}

bool utf8_valid(const unsigned char *s, size_t n) {
    // Goes over ASCII in steps of 32 and 8 bytes and drops to single bytes only around other
    // characters.
    size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        while (i + 32 <= n) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 16));
            // The OR of both halves has a top bit set if any of the 32 bytes has one; the narrower
            // loops then find the place.
            if (_mm_movemask_epi8(_mm_or_si128(a, b))) break;
            i += 32;
        }
#endif
        while (i + 8 <= n && ascii8(s + i))
            i += 8;
        // Bytewise through the non-ASCII stretch and back to ASCII.
        while (i < n) {
            unsigned char c = s[i];
            if (c < 0x80) {
                i++;
                // Back to the wide steps only once eight ASCII bytes lie ahead, so a lone space
                // between non-ASCII words does not cause a switch.
                if (i + 8 <= n && ascii8(s + i)) break;
                continue;
            }
            // k is the number of continuation bytes the lead byte calls for. A stray continuation
            // byte, C0, C1 and anything from F5 up are refused as leads.
            size_t k;
            if (c >= 0xC2 && c <= 0xDF)
                k = 1;
            else if (c >= 0xE0 && c <= 0xEF)
                k = 2;
            else if (c >= 0xF0 && c <= 0xF4)
                k = 3;
            else
                return false;
            // Refuses a sequence cut off by the end before its bytes are read: with E2 as the last
            // byte but one, 1 byte is left and 2 are needed.
            if (n - i - 1 < k) return false;
            for (size_t j = 1; j <= k; j++)
                if ((s[i + j] & 0xC0) != 0x80) return false;
            i += k + 1;
        }
    }
    return true;
}

} // namespace

long floor_scan(const char *body, size_t len) {
    // Returns the number of '<' bytes, 0 for an empty body, or -1 when the UTF-8 check fails.
    if (!utf8_valid(reinterpret_cast<const unsigned char *>(body), len)) return -1;
    long count = 0;
    const char *p = body, *end = body + len;
    while (p < end) {
        const char *q = static_cast<const char *>(memchr(p, '<', static_cast<size_t>(end - p)));
        if (!q) break;
        count++;
        p = q + 1;
    }
    return count;
}

#if defined(__x86_64__)
namespace {

__attribute__((target("avx2"))) inline uint64_t eq64(__m256i a, __m256i b, char c) {
    // Bit i of the result stands for byte i of the block, a in the low half and b in the high. The
    // casts to uint32_t matter: a match at byte 31 makes the int mask negative, and widening it
    // directly would set all the upper 32 bits too.
    __m256i v = _mm256_set1_epi8(c);
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, v))) |
           static_cast<uint64_t>(
               static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, v))))
               << 32;
}

// The structural masks of n whole blocks; returns the count of marked bytes.
__attribute__((target("avx2"))) long index_avx2(const unsigned char *s, size_t n) {
    // n counts 64-byte blocks, not bytes. The CPU must have AVX2, which stage1_floor() checks
    // before calling.
    long count = 0;
    for (size_t k = 0; k < n; k++, s += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 32));
        uint64_t m = eq64(a, b, '<') | eq64(a, b, '>') | eq64(a, b, '&') | eq64(a, b, '"') |
                     eq64(a, b, '\'');
        count += __builtin_popcountll(m);
    }
    return count;
}

} // namespace
#endif

long stage1_floor(const char *body, size_t len) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(body);
#if defined(__x86_64__)
    // -2 means the AVX2 path cannot run on this machine, -1 that the UTF-8 check failed; otherwise
    // the result is a count of 0 or more.
    if (!ovpod_cpu_has(simd_path::avx2)) return -2;
    if (ovpod_utf8_check(s, len)) return -1;
    long count = index_avx2(s, len / 64);
    // The tail is copied into a zeroed block so that the 64-byte load does not read past the body;
    // the zero padding matches none of the five characters. With len = 130, two blocks are read
    // directly and the 2 bytes from offset 128 go through pad.
    if (len % 64) {
        unsigned char pad[64] = {};
        memcpy(pad, s + len / 64 * 64, len % 64);
        count += index_avx2(pad, 1);
    }
    return count;
#else
    (void)s;
    return -2;
#endif
}

} // namespace peers
