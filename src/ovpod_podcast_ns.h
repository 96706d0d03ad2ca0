// The readers of the Podcasting 2.0 and Apple tags the feed model's
// extension holds (ovpod_feed_ext.h). While an item (or the channel) is
// read, its nodes wait in a collector that is reused from item to item, so
// that a dropped item allocates nothing; a kept one takes them in one block.
#ifndef OVPOD_PODCAST_NS_H
#define OVPOD_PODCAST_NS_H

#include "ovpod_feed_ext.h"
#include "ovpod_internal.h"

namespace fmap {
struct mapping;
struct attr;
struct where;
} // namespace fmap

namespace podns {

struct collector;

// Open tag of an extension element (a row of the mapping's table with A_NS):
// gather (the row's gathering) when it is kept, kGatherNone when not (past
// its cap, outside a kept container, missing what it needs), -1 when memory
// ran out.
int on_open(fmap::mapping *m, int k, const fmap::where &w, const fmap::attr *at, int na,
            int gather);
// Its trimmed text, when it gathered any.
void on_text(fmap::mapping *m, int k, const fmap::where &w, const char *b, size_t n);

// A new item begins: its collector is emptied.
void item_reset(fmap::mapping *m);
// The current item is kept: it takes its extension (none when it has no
// node or memory ran out, the failure counted), and podcast:season and
// podcast:episode where Apple's tags gave none.
void item_fill(fmap::mapping *m, feed_item *it);
// A live item ends, filled: kept among the feed's when there is room.
// False when it is not kept (the caller releases it).
bool live_keep(fmap::mapping *m, feed_item *it);
// After the walk: the feed takes its extension and its live items.
void feed_finish(fmap::mapping *m);
void state_free(fmap::mapping *m);

// Exposed for tests.
const char *read_medium(const char *s, size_t n); // canonical spelling or NULL
// The key an attribute name is written under, into out (room for 2n + 1
// bytes); its length.
size_t snake_name(const char *s, size_t n, char *out);

} // namespace podns

#endif
