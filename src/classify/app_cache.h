// The conversation cache of a collector's application classification: classified conversations by
// their full key, and the conversations of each address pair and protocol (a run) for continuation.
#pragma once

#include <cstdint>

// A conversation, the same for both directions: the side with the smaller address (the source when
// the addresses are equal) is the lower side. Within a run, entries rank by lower_port, then
// higher_port.
struct AppKey {
  uint32_t lower;
  uint32_t higher;
  uint8_t proto;
  uint16_t lower_port;
  uint16_t higher_port;
};

struct AppCacheEntry {
  AppKey key;
  uint32_t app;
  bool provisional;   // only guessed from the ports; the next flow sharing a port settles it
  int32_t last_used;  // seconds since the epoch
};

struct AppCache;

// Entries a cache holds at most. A flood of new conversations (a scan, spoofed sources) would
// otherwise grow it for as long as entries are young; at the bound the least recently used go
// first. About 200 MiB of memory when reached by distinct address pairs, 265 MiB at worst.
constexpr uint32_t kAppCacheLimit = 3000000;

// Entries a run (the conversations of one address pair and protocol) keeps at most. A flow that
// shares no port with its run walks the run; beyond this many the walk cuts it back, the least
// recently used first. Two hosts rarely hold more conversations than this at once.
constexpr uint32_t kAppRunLimit = 256;

// A new empty cache, or nullptr when memory runs out.
AppCache* app_cache_create();

// A new empty cache whose hashes use these secrets instead of random ones: for tests, which can
// make hashes collide that way.
AppCache* app_cache_create_seeded(const uint64_t (&seeds)[8]);

// Frees the cache and every entry; nullptr is accepted.
void app_cache_destroy(AppCache* cache);

// The entry with exactly this key, or nullptr. Entry pointers stay valid while entries are added,
// until the next app_cache_prune, app_cache_clear or app_cache_destroy, or a continuation that cuts
// a run back (which keeps the entry it returns).
AppCacheEntry* app_cache_find(AppCache* cache, const AppKey& key);

// The entry with this key; a new one (zero-filled but for the key) when there is none. nullptr when
// memory runs out, in which case nothing is stored. A full cache first drops a 64th of its bound,
// the least recently used as far as its last count of ages tells, which ends the validity of entry
// pointers as app_cache_prune does.
AppCacheEntry* app_cache_insert(AppCache* cache, const AppKey& key);

// Starts loading the slots of the tables that a lookup or insertion of `key` will read first, and
// with `ports` those that a continuation reads; it changes nothing. Issued a few flows ahead, it lets
// their memory waits overlap.
void app_cache_prefetch(const AppCache* cache, const AppKey& key, bool ports);

// The second step of that, once the slots have arrived: starts loading the entries they point at,
// when they look like the key's. It changes nothing.
void app_cache_prefetch_entry(const AppCache* cache, const AppKey& key, bool ports);

// The entry that continues the conversation `key` among the entries of its run (the same lower,
// higher and proto): the first in rank that shares the key's lower-side port or its higher-side port
// (*shared set), else the one used last, the first in rank among equal times (*shared cleared).
// nullptr without a run.
AppCacheEntry* app_cache_continuation(AppCache* cache, const AppKey& key, bool* shared);

// Changes the bound on the number of entries (kAppCacheLimit for a new cache); at least 16.
void app_cache_set_limit(AppCache* cache, uint32_t limit);

// Changes the bound on the entries of one run (kAppRunLimit for a new cache); at least 2.
void app_cache_set_run_limit(AppCache* cache, uint32_t limit);

// Entries visited so far by continuations that walked their run, and entries dropped from runs
// beyond the run bound; 0 for no cache.
uint64_t app_cache_walked(const AppCache* cache);
uint64_t app_cache_trimmed(const AppCache* cache);

// Entries dropped so far because the cache was full or a run too long; 0 for no cache.
uint64_t app_cache_evicted(const AppCache* cache);

// Number of entries; 0 for no cache.
uint32_t app_cache_count(const AppCache* cache);

// Visits every entry once, in no particular order:
//   uint32_t pos = 0; while (AppCacheEntry* e = app_cache_next(cache, &pos)) ...
// nullptr at the end. A walk that inserts or removes entries may miss some.
AppCacheEntry* app_cache_next(AppCache* cache, uint32_t* position);

// Removes every entry whose last use lies before `oldest` or after `now`, then gives memory back
// when the cache has shrunk to a fraction of its capacity. Returns the number of entries removed.
uint32_t app_cache_prune(AppCache* cache, int64_t oldest, int64_t now);

// Removes every entry; the cache stays usable.
void app_cache_clear(AppCache* cache);
