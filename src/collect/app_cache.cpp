// The per-collector classification state: the conversation cache, its creation and its pruning.
#include <new>

#include "collect/app_classify.h"
#include "collect/worker_collector.h"
#include "core/log.h"

namespace {

// Orders keys by addresses, then protocol, then ports, and returns 0 only when all five fields
// match. Comparing with < instead of subtracting keeps large unsigned differences from overflowing
// the int result.
int compare_keys(AvlKey a, AvlKey b) {
  const auto* x = reinterpret_cast<const AppKey*>(a);
  const auto* y = reinterpret_cast<const AppKey*>(b);
  if (x->lower != y->lower) return x->lower < y->lower ? -1 : 1;
  if (x->higher != y->higher) return x->higher < y->higher ? -1 : 1;
  if (x->proto != y->proto) return x->proto < y->proto ? -1 : 1;
  if (x->lower_port != y->lower_port) return x->lower_port < y->lower_port ? -1 : 1;
  if (x->higher_port != y->higher_port) return x->higher_port < y->higher_port ? -1 : 1;
  return 0;
}

}  // namespace

int app_state_init(WorkerCollector* c) {
  c->app = new (std::nothrow) AppState;
  if (c->app == nullptr) {
    log_write(3, "error while alloc app avltree");
    return -1;
  }
  c->app->services = app_services();
  c->app->cache = avltree_create(nullptr, compare_keys, nullptr);
  // On this path c->app stays allocated with a null cache, a state app_prune checks for.
  if (c->app->cache == nullptr) {
    log_write(3, "error while alloc app avltree");
    return -1;
  }
  return 0;
}

void app_state_free(WorkerCollector* c) {
  if (c->app == nullptr) return;
  avltree_destroy(c->app->cache);
  delete c->app;
  c->app = nullptr;
}

// The idle time an entry may reach, shorter as the cache fills and, below 300000 entries, as it
// grows faster. Clamping growth to 500..30000 also rules out division by zero: 50000 entries with
// growth 1000 give 340000 / 1000 + 240 = 580.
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

void app_prune(AppState* s, int32_t now) {
  if (s == nullptr || s->cache == nullptr) return;
  uint32_t n = static_cast<uint32_t>(avltree_count(s->cache));
  uint32_t growth = n - s->pruned_size;
  // A fast-growing cache of moderate size is left alone: its entries are young anyway.
  if (growth > 500 && n <= 49999) {
    // Moving the baseline here too makes the next growth count from this call, not from the last
    // real prune.
    s->pruned_size = n;
    return;
  }
  int64_t oldest = static_cast<int64_t>(now) - app_age_limit(n, growth);
  AvlIterator it;
  auto* e = static_cast<AppCacheEntry*>(avltree_first(&it, s->cache));
  while (e != nullptr) {
    // Entries stamped later than now, as after a clock set back, are removed as well.
    if (e->last_used >= oldest && e->last_used <= now) {
      e = static_cast<AppCacheEntry*>(avltree_next(&it));
      continue;
    }
    // Deleting invalidates the iterator: continue from where the removed key stood.
    AppKey gone = e->key;
    avltree_delete(s->cache, avl_key(&gone));
    e = static_cast<AppCacheEntry*>(avltree_seek(&it, s->cache, avl_key(&gone)));
    // The seek may land on a neighbour below the removed key, which was already checked, so step
    // past it.
    if (e != nullptr && compare_keys(avl_key(&e->key), avl_key(&gone)) < 0) {
      e = static_cast<AppCacheEntry*>(avltree_next(&it));
    }
  }
  s->pruned_size = static_cast<uint32_t>(avltree_count(s->cache));
}
