// Application classification of flows.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "classify/app_cache.h"
#include "db/db_session.h"
#include "ring/flow_record.h"

struct WorkerCollector;

// Application ids outside the rule range.
constexpr uint32_t kAppUdpBase = 100000;   // + port
constexpr uint32_t kAppIcmpBase = 200000;  // + dp (type * 256 + code)
constexpr uint32_t kAppRuleBase = 300000;  // + x_app.id
constexpr uint32_t kAppOtherBase = 90000;  // + protocol
constexpr uint32_t kAppUnknown = 99999;    // TCP/UDP with equal addresses or both ports 0

// Ports that the system services database lists, per protocol.
struct AppServices {
  std::bitset<65536> tcp;
  std::bitset<65536> udp;
};

// One row of x_appr joined with its x_app. Each pair of bounds is inclusive; 0 on a side: no limit.
struct AppRule {
  uint32_t app_id;
  uint8_t proto;  // 0: any
  uint32_t sipl, siph, dipl, diph;
  uint16_t spl, sph, dpl, dph;
};

// Entries the cache of IPv6 conversations holds at most (see kAppCacheLimit).
constexpr uint32_t kAppCache6Limit = kAppCacheLimit / 2;

struct AppState {
  AppCache* cache = nullptr;  // nullptr when it could not be created
  // IPv6 conversations, their addresses folded into the keys' 32 bits; made with the first IPv6
  // TCP or UDP flow (nullptr until then, and when it could not be made: cache6_failed).
  AppCache* cache6 = nullptr;
  bool cache6_failed = false;
  uint32_t pruned_size6 = 0;
  std::vector<AppRule> rules;      // in the order they are tried
  const AppServices* services;     // the worker's, or a test's own
  uint32_t pruned_size = 0;        // cache size after the last pruning
  uint64_t evictions_counted = 0;  // of the cache's evictions, those already in the counters
};

// Reads the system services database into the worker's port tables; once per worker, before
// app_state_init. Returns 0.
int app_init();

// The worker's port tables, as app_init read them.
const AppServices* app_services();

// Gives a new collector its classification state (no rules until the first app_reload); -1 after
// logging when the cache cannot be made, in which case flows are classified without caching.
int app_state_init(WorkerCollector* collector);

// Frees the collector's classification state (cache and rules) with the collector.
void app_state_free(WorkerCollector* collector);

// Adds the cache's evictions since the last call to the collector's num_app_evicted counters.
void app_count_evictions(WorkerCollector* collector);

// Every collector reload, for collectors that existed before it: reloads the rules, then prunes the
// cache. Returns 0; a failed rule query keeps the previous rules.
int app_reload(DbSession** session, WorkerCollector* collector);

// Drops cache entries that have not been used for longer than the age limit for the cache's size and
// growth, or that claim a use after `now`.
void app_prune(AppState* state, int32_t now);

// The age limit in seconds for a cache of `entries` that grew by `growth` since the last pruning.
int32_t app_age_limit(uint32_t entries, uint32_t growth);

// Sets the `app` field of the collector's current flow.
void app_classify(WorkerCollector* collector);

// True when the collector's conversation cache is so large that its lookups wait for memory.
bool app_cache_is_large(const WorkerCollector* collector);

// Starts loading what classifying `flow` on the collector will read from its cache, so that a caller
// holding several flows can let their memory waits overlap: first the index slots, then, once they
// have arrived, the entry a slot points at. It changes nothing.
enum class AppPrefetch { kSlots, kEntry };
void app_prefetch(const WorkerCollector* collector, const FlowBody& flow, AppPrefetch step);
