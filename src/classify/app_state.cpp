// The per-collector classification state: the conversation cache, its creation and its pruning.
#include <new>

#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "core/log.h"

// The failure messages still speak of a tree, the cache's first form: log watchers match them as they
// are.
int app_state_init(WorkerCollector* c) {
  c->app = new (std::nothrow) AppState;
  if (c->app == nullptr) {
    log_write(3, "error while alloc app avltree");
    return -1;
  }
  c->app->services = app_services();
  c->app->cache = app_cache_create();
  if (c->app->cache == nullptr) {
    log_write(3, "error while alloc app avltree");
    return -1;
  }
  return 0;
}

void app_state_free(WorkerCollector* c) {
  if (c->app == nullptr) return;
  app_cache_destroy(c->app->cache);
  app_cache_destroy(c->app->cache6);
  delete c->app;
  c->app = nullptr;
}

void app_count_evictions(WorkerCollector* c) {
  if (c->app == nullptr) return;
  const uint64_t evicted = app_cache_evicted(c->app->cache) + app_cache_evicted(c->app->cache6);
  const uint64_t fresh = evicted - c->app->evictions_counted;
  c->app->evictions_counted = evicted;
  c->counters.total.num_app_evicted += fresh;
  c->counters.hour.num_app_evicted += fresh;
}

int32_t app_age_limit(uint32_t n, uint32_t growth) {
  int32_t b = growth < 500 ? 500 : (growth > 30000 ? 30000 : static_cast<int32_t>(growth));
  if (n <= 99999) return 340000 / b + 240;
  if (n <= 199999) return 220000 / b + 200;
  if (n < 300000) return 44000 / b + 180;
  if (n < 400000) return 160;
  if (n < 500000) return 120;
  if (n < 700000) return 100;
  return 60;
}

namespace {

void prune_cache(AppCache* cache, uint32_t& pruned_size, int32_t now) {
  if (cache == nullptr) return;
  uint32_t n = app_cache_count(cache);
  uint32_t growth = n - pruned_size;
  // A fast-growing cache of moderate size is left alone: its entries are young anyway.
  if (growth > 500 && n <= 49999) {
    pruned_size = n;
    return;
  }
  int64_t oldest = static_cast<int64_t>(now) - app_age_limit(n, growth);
  app_cache_prune(cache, oldest, now);
  pruned_size = app_cache_count(cache);
}

}  // namespace

void app_prune(AppState* s, int32_t now) {
  if (s == nullptr) return;
  prune_cache(s->cache, s->pruned_size, now);
  prune_cache(s->cache6, s->pruned_size6, now);
}
