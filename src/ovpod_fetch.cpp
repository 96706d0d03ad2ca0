// Every fetch goes through ovpod_get: a small process-wide cache of bodies in
// front of the transport, status mapping, and the statistics counters.
#include <climits>
#include <new>
#include <cstdio>

#include "ovpod_internal.h"

namespace {

// As many slots as one operation has roots, so that a listing never evicts
// what it loaded itself; bytes are the bound instead.
constexpr int kSlots = kMaxRoots;
constexpr int kMaxAgeLimit = 2592000; // 30 days

} // namespace

// A feed parsed from a cached body, shared read-only by every operation that
// loads that body; the last holder frees it. The folder listing written
// from it is kept with it, for the address it was written for (the answer
// resolves the feed's addresses against that one).
struct feed_memo {
    std::atomic<long> refs;
    size_t bytes; // what it holds on the heap, counted against the budget
    feed_t feed;
    // Set once, under g_cache_lock, while the memo's body is cached; holds
    // a reference to the text.
    memo_listing listing;
    char *listing_url;
};

namespace {

// Bodies are shared between the cache and the callers it hands them to, so
// that serving a cached feed copies nothing; the last holder frees it. The
// text follows the header. A body never changes, so the feed parsed from it
// (memo) can never be stale; a new body at the same address is a new block
// without one. Once a feed is attached, the slot keeps a stand-in instead:
// an empty text that carries the feed, so the cache holds the parse and not
// the text it came from (the callers still reading the text hold their own
// references to it).
struct body_hdr {
    std::atomic<long> refs;
    size_t len;
    feed_memo *memo; // set once, under g_cache_lock; holds a reference
    bool stand_in;   // the text is gone, only the feed is left
};

struct cslot {
    char *url;      // NULL: free slot
    uint64_t hash;  // of url, compared before the text
    body_hdr *body; // the stored body (never NULL in a used slot)
    long code;
    size_t bytes;     // url, body and memo, counted against the budget
    uint64_t used;    // g_tick when last stored or served
    uint64_t fetched; // ovpod_now_ms() when last written
};

// g_cache_lock guards g_cache, g_bytes and the memo pointers of bodies; it
// is never held across a transport call, and no other lock is taken while
// it is held.
ovpod_lock_t g_cache_lock = OVPOD_LOCK_INIT;
cslot g_cache[kSlots];
size_t g_bytes = 0;
size_t g_budget = kCacheBudget; // smaller only in tests
std::atomic<uint64_t> g_tick{0};
std::atomic<int> g_max_age{21600};
ovpod_stats g_stats;

void memo_release(feed_memo *m) {
    if (m && m->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ovpod_feed_free(&m->feed);
        shared_text_release(m->listing.text);
        free(m->listing_url);
        m->~feed_memo();
        free(m);
    }
}

void release(body_hdr *h) {
    if (h && h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        memo_release(h->memo);
        h->~body_hdr();
        free(h);
    }
}

uint64_t url_hash(const char *url) {
    return ovpod_fnv1a(url, strlen(url), kFnvOffset);
}

cslot *slot_find(const char *url) {
    const uint64_t h = url_hash(url);
    for (int i = 0; i < kSlots; i++)
        if (g_cache[i].url && g_cache[i].hash == h && strcmp(g_cache[i].url, url) == 0)
            return &g_cache[i];
    return nullptr;
}

void slot_clear(cslot *c) {
    g_bytes -= c->bytes;
    free(c->url);
    release(c->body);
    memset(c, 0, sizeof *c);
}

// The least recently used slot in use other than keep, or NULL.
cslot *slot_lru(const cslot *keep) {
    cslot *v = nullptr;
    for (int i = 0; i < kSlots; i++) {
        cslot *c = &g_cache[i];
        if (c->url && c != keep && (!v || c->used < v->used)) v = c;
    }
    return v;
}

// Evicts the least recently used entries other than keep until `add` more
// bytes fit in the budget or nothing else is left.
void make_room(size_t add, const cslot *keep) {
    while (g_bytes + add > g_budget) {
        cslot *v = slot_lru(keep);
        if (!v) return;
        slot_clear(v);
    }
}

cslot *slot_free() {
    for (int i = 0; i < kSlots; i++)
        if (!g_cache[i].url) return &g_cache[i];
    cslot *v = slot_lru(nullptr);
    slot_clear(v);
    return v;
}

bool is_2xx(long code) {
    return code >= 200 && code <= 299;
}

int map_status(long code) {
    if (code == 401 || code == 403) return OVRCH_E_AUTH;
    if (code == 404 || code == 410) return OVRCH_E_NOTFOUND;
    if (code == 429) return OVRCH_E_RATE;
    if (code >= 500) return OVRCH_E_NETWORK;
    return OVRCH_E_PROTOCOL;
}

body_hdr *hdr_of(const char *b) {
    return reinterpret_cast<body_hdr *>(const_cast<char *>(b)) - 1;
}

const char *text_of(const body_hdr *h) {
    return reinterpret_cast<const char *>(h + 1);
}

body_hdr *body_new(const char *src, size_t len) {
    void *mem = ov_malloc(sizeof(body_hdr) + len + 1);
    if (!mem) return nullptr;
    body_hdr *h = new (mem) body_hdr;
    h->refs.store(1, std::memory_order_relaxed);
    h->len = len;
    h->memo = nullptr;
    h->stand_in = false;
    memcpy(reinterpret_cast<char *>(h + 1), src, len + 1);
    return h;
}

// A reference for a caller; taken under the lock, while the slot still
// holds its own.
char *body_ref(body_hdr *h) {
    h->refs.fetch_add(1, std::memory_order_relaxed);
    return reinterpret_cast<char *>(h + 1);
}

// The stored body of url for the caller, taken under the lock so that a
// concurrent eviction cannot release it first. *found tells whether there
// was a body.
char *cached_copy(const char *url, bool *found) {
    lock_guard_t g(&g_cache_lock);
    cslot *c = slot_find(url);
    *found = c && c->body;
    if (!*found) return nullptr;
    c->used = g_tick.load(std::memory_order_relaxed);
    return body_ref(c->body);
}

// Stores a 2xx body and returns the caller's copy of what was stored, made
// under the same lock hold: read back in a second hold, a concurrent
// eviction could take the entry in between and fail a good fetch. A body
// that cannot stay within the budget is still handed out, unstored.
char *store(const char *url, const char *body, long code) {
    size_t len = strlen(body);
    lock_guard_t g(&g_cache_lock);
    const uint64_t now = ovpod_now_ms(), tick = g_tick.load(std::memory_order_relaxed);
    cslot *c = slot_find(url);
    if (c && !c->body->stand_in && c->body->len == len &&
        memcmp(text_of(c->body), body, len) == 0) {
        // Unchanged: the stored block stays, and the feed parsed from it.
        c->code = code;
        c->fetched = now;
        c->used = tick;
        return body_ref(c->body);
    }
    if (c) slot_clear(c); // what it held is stale now
    body_hdr *h = body_new(body, len);
    if (!h) return nullptr;
    size_t ulen = strlen(url);
    size_t need = sizeof(body_hdr) + len + 1 + ulen + 1;
    // Too large to stay: the caller's reference is the only one, and what
    // is stored stays.
    if (need > g_budget) return reinterpret_cast<char *>(h + 1);
    make_room(need, nullptr);
    c = slot_free();
    c->url = xstrndup_u(url, ulen);
    c->hash = url_hash(url);
    if (!c->url) { // the slot stays free
        release(h);
        return nullptr;
    }
    c->body = h; // the slot's reference
    c->code = code;
    c->bytes = need;
    c->fetched = now;
    c->used = tick;
    g_bytes += need;
    return body_ref(h);
}

int msg_len(size_t en) {
    return en > INT_MAX ? INT_MAX : static_cast<int>(en);
}

} // namespace

int ovpod_get(const telvane_io *io, const char *url, char **out_body, long *http_code, char *emsg,
              size_t en) {
    const int n = msg_len(en);
    *out_body = nullptr;
    *http_code = 0;
    ov_msg(emsg, n, "%s", "");
    if (!io || !url || !io->http_get) {
        ov_msg(emsg, n, "%s", "no telvane_io transport");
        return OVRCH_E_CONFIG;
    }
    g_tick.fetch_add(1, std::memory_order_relaxed);

    const int max_age = g_max_age.load(std::memory_order_relaxed);
    if (max_age > 0) {
        uint64_t now = ovpod_now_ms();
        char *copy = nullptr;
        long code = 0;
        bool hit = false;
        {
            lock_guard_t g(&g_cache_lock);
            cslot *c = slot_find(url);
            if (c && c->body && now >= c->fetched &&
                (now - c->fetched) / 1000 < static_cast<uint64_t>(max_age)) {
                hit = true;
                code = c->code;
                c->used = g_tick.load(std::memory_order_relaxed);
                copy = body_ref(c->body);
            }
        }
        if (hit) {
            stat_add(g_stats.cache_hits);
            *out_body = copy; // shared, so a hit cannot fail
            *http_code = code;
            return OVRCH_OK;
        }
    }

    stat_add(g_stats.cache_misses);
    char *body = nullptr;
    long code = 0;
    char *err = nullptr;
    int rc = io->http_get(io->ctx, url, &body, &code, &err);

    char *served = nullptr;
    bool stored = false;
    if (rc == 0 && body) {
        if (is_2xx(code)) {
            served = store(url, body, code);
            stored = true;
        }
        io_release(io, body);
    }

    if (rc == 0 && code == 304) {
        io_release(io, err);
        bool found = false;
        char *copy = cached_copy(url, &found);
        if (found) stat_add(g_stats.http_304);
        if (copy) {
            *out_body = copy;
            *http_code = 200;
            return OVRCH_OK;
        }
        ov_msg(emsg, n, "%s", "304 without a cached body");
        stat_add(g_stats.http_err);
        return OVRCH_E_PROTOCOL;
    }

    if (rc != 0) {
        stat_add(g_stats.http_gets);
        stat_add(g_stats.http_err);
        char red[256];
        ovpod_redact_url(url, red, sizeof red);
        ov_msg(emsg, n, "transport failure for %s: %s", red, err ? err : "(no message)");
        io_release(io, err);
        return OVRCH_E_NETWORK;
    }

    io_release(io, err);
    stat_add(g_stats.http_gets);
    if (!is_2xx(code)) {
        char red[256];
        ovpod_redact_url(url, red, sizeof red);
        ov_msg(emsg, n, "HTTP %ld from %s", code, red);
        return map_status(code);
    }

    // What is handed out is what the cache holds, so a 2xx without a body
    // serves the one stored earlier.
    char *copy = served;
    if (!stored) {
        bool found = false;
        copy = cached_copy(url, &found);
    }
    if (!copy) {
        stat_add(g_stats.http_err);
        ov_msg(emsg, n, "%s", "cache write failure");
        return OVRCH_E_PROTOCOL;
    }
    *out_body = copy;
    *http_code = code;
    return OVRCH_OK;
}

void ovpod_body_release(char *body) {
    if (body) release(hdr_of(body));
}

// What a parsed feed holds on the heap, with the memo around it.
static size_t feed_bytes(const feed_t *f) {
    return sizeof(feed_memo) + ovpod_feed_bytes(f);
}

feed_memo *ovpod_memo_get(const char *body) {
    lock_guard_t g(&g_cache_lock);
    feed_memo *m = hdr_of(body)->memo;
    if (m) m->refs.fetch_add(1, std::memory_order_relaxed);
    return m;
}

feed_memo *ovpod_memo_put(const char *body, feed_t *f) {
    void *mem = ov_malloc(sizeof(feed_memo));
    if (!mem) return nullptr;
    feed_memo *m = new (mem) feed_memo;
    m->refs.store(1, std::memory_order_relaxed); // the caller's
    m->listing = memo_listing{nullptr, 0, 0};
    m->listing_url = nullptr;
    // The item array is made for the cap; kept, it needs only what it holds.
    if (f->items && f->nitems < kFeedMaxItems) {
        size_t keep = sizeof(feed_item) * static_cast<size_t>(f->nitems > 0 ? f->nitems : 1);
        if (void *p = ov_realloc(f->items, keep)) f->items = static_cast<feed_item *>(p);
    }
    m->feed = *f;
    m->bytes = feed_bytes(f);
    memset(f, 0, sizeof *f);

    body_hdr *h = hdr_of(body);
    feed_memo *use = m;
    {
        lock_guard_t g(&g_cache_lock);
        if (h->memo) {
            // Parsed meanwhile by another operation: share that one.
            use = h->memo;
            use->refs.fetch_add(1, std::memory_order_relaxed);
        } else {
            h->memo = m;
            m->refs.fetch_add(1, std::memory_order_relaxed); // the body's
            cslot *c = nullptr;
            for (int i = 0; i < kSlots && !c; i++)
                if (g_cache[i].body == h) c = &g_cache[i];
            body_hdr *in = c ? body_new("", 0) : nullptr;
            if (in) {
                in->stand_in = true;
                in->memo = m;
                m->refs.fetch_add(1, std::memory_order_relaxed); // the stand-in's
                size_t now = c->bytes - h->len + m->bytes;
                g_bytes = g_bytes - c->bytes + now;
                c->bytes = now;
                c->body = in;
                release(h); // the slot's reference to the text
            } else if (c) { // no stand-in: the slot keeps the text too
                c->bytes += m->bytes;
                g_bytes += m->bytes;
            }
            if (c) {
                make_room(0, c);
                if (g_bytes > g_budget) slot_clear(c); // too large to stay
            }
        }
    }
    if (use != m) memo_release(m);
    return use;
}

const feed_t *ovpod_memo_feed(const feed_memo *m) {
    return &m->feed;
}

bool ovpod_memo_listing(feed_memo *m, const char *url, memo_listing *out) {
    lock_guard_t g(&g_cache_lock);
    if (!m->listing.text || strcmp(m->listing_url, url) != 0) return false;
    *out = m->listing;
    shared_text_ref(out->text);
    return true;
}

void ovpod_memo_keep_listing(feed_memo *m, const char *url, const memo_listing *l) {
    const size_t ulen = strlen(url);
    const size_t need = sizeof(shared_text) + l->text->len + 1 + ulen + 1;
    lock_guard_t g(&g_cache_lock);
    // A share of the budget at most, so that one large listing does not
    // push out the feeds of a whole browse.
    if (m->listing.text || need > g_budget / 8) return;
    cslot *c = nullptr;
    for (int i = 0; i < kSlots && !c; i++)
        if (g_cache[i].url && g_cache[i].body->memo == m) c = &g_cache[i];
    // Evicted meanwhile: the memo leaves with its last holder, and what is
    // attached to it then would be counted nowhere.
    if (!c || c->bytes + need > g_budget) return;
    char *key = xstrndup_u(url, ulen);
    if (!key) return;
    make_room(need, c);
    m->listing = *l;
    m->listing_url = key;
    shared_text_ref(l->text);
    c->bytes += need;
    g_bytes += need;
}

void ovpod_memo_release(feed_memo *m) {
    memo_release(m);
}

size_t ovpod_body_len(const char *body) {
    return hdr_of(body)->len;
}

void ovpod_cache_budget_for_tests(size_t bytes) {
    lock_guard_t g(&g_cache_lock);
    g_budget = bytes ? bytes : kCacheBudget;
    make_room(0, nullptr);
}

size_t ovpod_cache_bytes() {
    lock_guard_t g(&g_cache_lock);
    return g_bytes;
}

int ovpod_cache_max_age() {
    return g_max_age.load(std::memory_order_relaxed);
}

int ovpod_cache_entry_count() {
    lock_guard_t g(&g_cache_lock);
    int k = 0;
    for (int i = 0; i < kSlots; i++)
        if (g_cache[i].url) k++;
    return k;
}

ovpod_stats *ovpod_stats_get() {
    return &g_stats;
}

extern "C" {

void ovpod_cache_clear(void) {
    lock_guard_t g(&g_cache_lock);
    for (int i = 0; i < kSlots; i++)
        if (g_cache[i].url) slot_clear(&g_cache[i]);
    g_stats.cache_entries.store(0, std::memory_order_relaxed);
}

int ovpod_cache_set_max_age(int seconds) {
    if (seconds < 1) seconds = 0;
    if (seconds > kMaxAgeLimit) seconds = kMaxAgeLimit;
    g_max_age.store(seconds, std::memory_order_relaxed);
    return OVRCH_OK;
}

// Per thread, so a concurrent caller cannot overwrite the text being read.
const char *ovpod_stats_json(void) {
    static thread_local char buf[512];
    auto v = [](const std::atomic<unsigned long> &c) { return c.load(std::memory_order_relaxed); };
    unsigned long gets = v(g_stats.http_gets), n304 = v(g_stats.http_304),
                  errs = v(g_stats.http_err), hits = v(g_stats.cache_hits),
                  misses = v(g_stats.cache_misses), parsed = v(g_stats.feeds_parsed),
                  rejected = v(g_stats.feeds_rejected), kept = v(g_stats.items_kept),
                  fallback = v(g_stats.items_fallback);
    snprintf(buf, sizeof buf,
             "{\"http\":{\"gets\":%lu,\"304\":%lu,\"errors\":%lu},\"cache\":{\"entries\":%d,"
             "\"hits\":%lu,\"misses\":%lu},\"feeds\":{\"parsed\":%lu,\"rejected\":%lu},"
             "\"items\":{\"kept\":%lu,\"guid_fallback\":%lu}}",
             gets, n304, errs, ovpod_cache_entry_count(), hits, misses, parsed, rejected, kept,
             fallback);
    return buf;
}

} // extern "C"
