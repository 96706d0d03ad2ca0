// Declarations shared inside the library. Nothing here is exported.
#ifndef OVPOD_INTERNAL_H
#define OVPOD_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "ovpod.h"

// ---------------------------------------------------------------------------
// Allocation. Every allocation of the library goes through these so that the
// allocation-failure tests can fail the n-th one; release with free().

void *ov_malloc(size_t n);
void *ov_calloc(size_t count, size_t size);
void *ov_realloc(void *p, size_t n);

// Test hook: fail the n-th allocation made on this thread from now on
// (0 turns it off). ov_alloc_count tells how many were attempted.
void ov_alloc_fail_at(long n);
long ov_alloc_count();
// Allocations that have failed on this thread so far (real or injected).
long ov_alloc_failures();

// ---------------------------------------------------------------------------
// Growable, always NUL-terminated byte buffer with a sticky failure flag.

struct gbuf {
    char *p;
    size_t n;
    size_t cap;
    int bad;
};

inline void gb_init(gbuf *b) {
    b->p = nullptr;
    b->n = 0;
    b->cap = 0;
    b->bad = 0;
}

int gb_grow(gbuf *b, size_t need); // slow path of gb_reserve

inline int gb_reserve(gbuf *b, size_t add) {
    if (b->bad) return 0;
    size_t need = b->n + add + 1;
    if (need < add) { // overflow
        b->bad = 1;
        return 0;
    }
    if (need <= b->cap) return 1;
    return gb_grow(b, need);
}

inline void gb_put(gbuf *b, const void *s, size_t len) {
    if (!gb_reserve(b, len)) return;
    if (len) memcpy(b->p + b->n, s, len);
    b->n += len;
    b->p[b->n] = 0;
}

inline void gb_putchr(gbuf *b, char c) {
    if (!gb_reserve(b, 1)) return;
    b->p[b->n++] = c;
    b->p[b->n] = 0;
}

inline void gb_puts(gbuf *b, const char *s) {
    gb_put(b, s, strlen(s));
}

inline void gb_free(gbuf *b) {
    free(b->p);
    b->p = nullptr;
    b->n = b->cap = 0;
}

// ---------------------------------------------------------------------------
// Small utilities.

char *xstrdup_u(const char *s);
char *xstrndup_u(const char *s, size_t n); // copy of n bytes plus NUL
uint64_t ovpod_fnv1a(const void *p, size_t n, uint64_t h);
uint64_t ovpod_now_ms();

constexpr uint64_t kFnvOffset = 14695981039346656037ull;

// Bounded formatting into a caller buffer that may be NULL or empty.
void ov_msg(char *buf, int n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

typedef pthread_mutex_t ovpod_lock_t;
#define OVPOD_LOCK_INIT PTHREAD_MUTEX_INITIALIZER

class lock_guard_t {
  public:
    explicit lock_guard_t(ovpod_lock_t *l) : l_(l) { pthread_mutex_lock(l_); }
    ~lock_guard_t() { pthread_mutex_unlock(l_); }
    lock_guard_t(const lock_guard_t &) = delete;
    lock_guard_t &operator=(const lock_guard_t &) = delete;

  private:
    ovpod_lock_t *l_;
};

// Owning pointer for malloc'd memory.
struct free_deleter {
    void operator()(void *p) const { free(p); }
};

// ---------------------------------------------------------------------------
// URL utilities.

int ovpod_url_is_http(const char *s);
void ovpod_redact_url(const char *url, char *out, size_t n);
char *ovpod_resolve_url(const char *ref, const char *base);
// The address a player can stream for ref as a feed writes it: ref resolved
// against base (the feed's own address; NULL: none) when that gives an
// absolute http(s) address without control bytes (C0, DEL), as a malloc'd
// copy. NULL otherwise, with *nomem set when memory ran out.
char *ovpod_playable_url(const char *ref, const char *base, int *nomem);

// ---------------------------------------------------------------------------
// Dates and durations. -1 when the text is not accepted.

int64_t ovpod_parse_date(const char *s);
// ovpod_parse_duration is exported (ovpod.h).

// ---------------------------------------------------------------------------
// Feed model.

// Episode details, present when the feed gives them (NULL, 0 or empty when
// not).
enum : signed char { TRI_NONE = 0, TRI_FALSE = 1, TRI_TRUE = 2 };
enum : signed char { EP_NONE = 0, EP_FULL, EP_TRAILER, EP_BONUS };

// The answers' name of an episode type; NULL for none.
inline const char *ovpod_episode_type_name(int t) {
    return t == EP_FULL ? "full" : t == EP_TRAILER ? "trailer" : t == EP_BONUS ? "bonus" : nullptr;
}

struct ns_ext;

struct psc_chapter {
    int64_t start_ms;
    char *title;
    char *href;
};

struct transcript {
    char *url;
    char *type;
    char *language;
    char *rel;
};

struct feed_item {
    char *title;
    char *id;
    int id_fallback;
    char *url;
    char *enclosure_type;
    int64_t size;
    int64_t mtime;
    int64_t dur;
    int seq;
    char *description; // the show notes as written
    char *link;
    char *image;
    int season;  // 1 to 2^31-1; 0: none
    int episode; // likewise
    signed char episode_type;
    signed char explicit_flag; // TRI_*
    char *chapters_url;
    char *chapters_type;
    psc_chapter *psc;
    int npsc;
    transcript *transcripts;
    int ntranscripts;
    ns_ext *ext; // Podcasting 2.0 and Apple's tags (ovpod_feed_ext.h), NULL: none
    // When not NULL, the one allocation that holds every text and array
    // above (the parser's items): released whole, and its size counted from
    // its first word; each text there follows its length (4 bytes). NULL:
    // each is a block of its own.
    void *block;
};

// The length of an item's text s: read from the item's block when s lies
// there, measured otherwise (a text set apart from the parser's block).
inline size_t ovpod_item_text_len(const feed_item *it, const char *s) {
    const char *b = static_cast<const char *>(it->block);
    if (b) {
        size_t bytes;
        memcpy(&bytes, b, sizeof bytes);
        const size_t at = reinterpret_cast<uintptr_t>(s) - reinterpret_cast<uintptr_t>(b);
        if (at >= sizeof bytes + sizeof(uint32_t) && at < bytes) {
            uint32_t k;
            memcpy(&k, b + at - sizeof k, sizeof k);
            return k;
        }
    }
    return strlen(s);
}

struct funding_link {
    char *url;
    char *text;
};

struct feed_t {
    char *title;
    char *image;
    int format; // 0 none, 1 rss2, 2 rdf, 3 atom
    feed_item *items;
    int nitems;
    char *author;
    char *description;
    char *link;
    char *language;
    char *new_feed_url;
    char *podcast_guid;
    signed char locked;      // TRI_*
    signed char itunes_type; // 0 none, 1 episodic, 2 serial
    char *next_page;
    funding_link *funding;
    int nfunding;
    ns_ext *ext; // Podcasting 2.0 and Apple's channel tags, live items included
    // Set by the parser when the body held no NUL byte: then each item
    // text's stored length is its strlen. False: not known.
    bool nul_free;
};

// Caps on the repeated details: what lies beyond is read and dropped.
constexpr int kMaxPscChapters = 500;
constexpr int kMaxTranscripts = 16;
constexpr int kMaxFunding = 16;

constexpr int kFeedMaxItems = 500;
constexpr size_t kFeedMaxBytes = 16777216;

int ovpod_feed_parse(const char *body, size_t len, feed_t *out, char *err, int n);
void ovpod_feed_free(feed_t *f);
// Bytes the feed's texts and arrays hold (for the cache's budget).
size_t ovpod_feed_bytes(const feed_t *f);
// The listing's "summary" of show notes: tags removed, references decoded,
// white space squashed, at most 300 bytes cut on a character boundary with
// "\u2026" added. Reads a bounded prefix of s. Writes into out (at least
// kSummaryMax + 1 bytes) and returns the length; 0 when nothing is left.
constexpr size_t kSummaryMax = 300 + 3;
size_t ovpod_summary(const char *s, char *out);

constexpr int kMaxRoots = 256;

// ---------------------------------------------------------------------------
// Statistics and the fetch cache.

struct ovpod_stats {
    std::atomic<unsigned long> http_gets;
    std::atomic<unsigned long> http_304;
    std::atomic<unsigned long> http_err;
    std::atomic<unsigned long> cache_hits;
    std::atomic<unsigned long> cache_misses;
    std::atomic<unsigned long> cache_entries;
    std::atomic<unsigned long> feeds_parsed;
    std::atomic<unsigned long> feeds_rejected;
    std::atomic<unsigned long> items_kept;
    std::atomic<unsigned long> items_fallback;
};

inline void stat_add(std::atomic<unsigned long> &c, unsigned long v = 1) {
    c.fetch_add(v, std::memory_order_relaxed);
}

// On success *out_body is a read-only body shared with the cache: release it
// with ovpod_body_release (not free); ovpod_body_len tells its length.
int ovpod_get(const telvane_io *io, const char *url, char **out_body, long *http_code, char *emsg,
              size_t en);
void ovpod_body_release(char *body);
size_t ovpod_body_len(const char *body);
// The feed parsed from a body the last time it was loaded, with a reference
// for the caller, or NULL. ovpod_memo_put attaches a freshly parsed feed to
// its body, taking over *f's contents (zeroing *f), and returns the memo to
// use with a reference (another one when a concurrent load attached first),
// or NULL when out of memory (*f untouched). Memos are read-only, and they
// count against the cache's budget while their body is stored.
struct feed_memo;
feed_memo *ovpod_memo_get(const char *body);
feed_memo *ovpod_memo_put(const char *body, feed_t *f);
const feed_t *ovpod_memo_feed(const feed_memo *m);
void ovpod_memo_release(feed_memo *m);

struct shared_text;
// A folder listing written from a memo's feed for one address: the answer
// and what it adds to the statistics each time it is served.
struct memo_listing {
    shared_text *text;
    unsigned long items_kept;
    unsigned long items_fallback;
};
// The listing kept with m for the address url, its text with a reference
// for the caller: true, or false when none is kept for that address.
bool ovpod_memo_listing(feed_memo *m, const char *url, memo_listing *out);
// Keeps l (a reference of its own) with m for url, counted against the
// budget, when m's body is still cached, nothing is kept for it yet and l
// fits; otherwise nothing happens. l must be a whole answer.
void ovpod_memo_keep_listing(feed_memo *m, const char *url, const memo_listing *l);

// The cache's byte budget: stored bodies, the feeds parsed from them and
// the folder listings written from those.
constexpr size_t kCacheBudget = size_t{128} << 20;
// Test hook: a smaller budget, so that eviction is reached with small
// bodies (0: kCacheBudget again). Evicts at once what no longer fits.
void ovpod_cache_budget_for_tests(size_t bytes);
// What the cache counts against its budget now (for tests).
size_t ovpod_cache_bytes();

int ovpod_cache_max_age();
int ovpod_cache_entry_count();
ovpod_stats *ovpod_stats_get();

// ---------------------------------------------------------------------------
// Transports.

const telvane_io *ovpod_io_fake();
const telvane_io *ovpod_io_curl(); // NULL: no built-in network transport
const telvane_io *ovpod_io_current();

// Releases a body or error text handed out by a transport.
inline void io_release(const telvane_io *io, void *p) {
    if (!p) return;
    if (io && io->free_buf)
        io->free_buf(io->ctx, p);
    else
        free(p);
}

// ---------------------------------------------------------------------------
// Result channel (per thread).

const ovrch_handler *ovpod_handler_get();
int result_fail(int code, char *out, int cap, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
int result_emit(char *json, char *out, int cap); // takes ownership of json
void result_set(char *json);

// An answer shared read-only between the cache and the result channels, so
// that a kept answer is held once however many hold it; the last release
// frees it.
struct shared_text {
    std::atomic<long> refs;
    size_t len;
    char *text; // malloc'd, NUL-terminated
};
// Takes over text (len bytes and a NUL) with one reference for the caller;
// NULL, text freed, when out of memory.
shared_text *shared_text_new(char *text, size_t len);
inline shared_text *shared_text_ref(shared_text *t) {
    t->refs.fetch_add(1, std::memory_order_relaxed);
    return t;
}
void shared_text_release(shared_text *t);
// result_emit for a shared answer: takes the caller's reference (NULL: out of
// memory).
int result_emit_shared(shared_text *t, char *out, int cap);
void result_set_needed(uint64_t needed);

// ---------------------------------------------------------------------------
// Settings.

struct jdoc;

struct ovpod_settings {
    jdoc *doc;
    char *urls[64];
    int nurls;
    char *id;
};

int settings_url_ok(const char *u);
int ovpod_read_settings(const char *json, ovpod_settings *s, char *emsg, size_t en);
void ovpod_free_settings(ovpod_settings *s);

// ---------------------------------------------------------------------------
// Source loading.

struct source_t {
    char *url;
    char *title_hint;
    int page;
    int bad;
    char err[256];
    int code;
    // A read-only view of memo's feed (memo owns what it points to).
    feed_t feed;
    feed_memo *memo;
};

struct source_ctx {
    const telvane_io *io;
    source_t roots[kMaxRoots];
    int nroots;
    int last_fail;
    char last_err[256];
    // An allocation failed while loading: the roots may be missing a feed,
    // a field or a discovered link, so no answer may be drawn from them.
    int nomem;
};

// The common start of validate, list and stream URL: the settings read, the
// transport checked and every configured address loaded into the context.
// Releases everything when it goes out of scope.
struct op_sources {
    ovpod_settings st;
    source_ctx *c;
    op_sources() : st(), c(nullptr) {}
    ~op_sources();
    op_sources(const op_sources &) = delete;
    op_sources &operator=(const op_sources &) = delete;
};
// OVRCH_OK with o ready, or the code after result_fail() has written the answer.
int open_sources(op_sources *o, const telvane_io *io, const char *settings_json, char *out,
                 int cap);

void load_roots(source_ctx *c, char *const *urls, int nurls);
int load_source(source_ctx *c, const char *url, source_t *s);
int source_find(const source_ctx *c, const char *folder_id);
int fetch_feed(source_ctx *c, int idx);
void source_free(source_t *s);
void source_ctx_free(source_ctx *c);

// ---------------------------------------------------------------------------
// Operations (the handler record's slots).

int op_validate(const telvane_io *io, const char *settings_json, char *out, int cap);
int op_list(const telvane_io *io, const char *settings_json, const char *folder_id, char *out,
            int cap);
int op_stream_url(const telvane_io *io, const char *settings_json, const char *entry_json,
                  char *out, int cap);
// Parts of the operations that tests reach directly.
void random16(unsigned char b[16]);
void make_uuid4(char out[40], const char *random_source); // NULL: /dev/urandom
char *seg_name(const char *s, size_t *outn);
char *pct_encode(const char *s);
int cmp_mtime_desc(const void *a, const void *b);
char *root_json(source_ctx *c);
// The folder listing of s, kept with its feed the first time it is written
// and served from there after; NULL when out of memory.
shared_text *episodes_json(source_t *s);

int op_download(const telvane_io *io, const char *settings_json, const char *config_json, char *out,
                int cap);

#endif
