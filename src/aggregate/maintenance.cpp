/*
 * Checks the database as a whole, then repairs, recovers and prunes per collector, and finally
 * publishes utilization. A nonzero result from a checked step ends the process, even when it only
 * reports that something was cleaned up.
 */
#include <ctime>

#include "aggregate/agg_state.h"
#include "aggregate/table_maintenance.h"
#include "core/child.h"
#include "core/settings.h"
#include "store/utilization.h"

void maintenance_cycle() {
  maintenance_cycle_at(agg_now());
}

void maintenance_cycle_at(int32_t now) {
  if (clean_temp_tables() != 0 || check_system_tables() != 0 || drop_foreign_tables() != 0) {
    aggregation_exit(1);
    return;
  }
  // The data processes register their new hourly tables in the first minutes of every hour.
  const bool registry_repair = now % 3600 > 180;
  const int32_t util_history = util_history_kept(g_settings.util_history);
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_agg.collectors); p != nullptr; p = avltree_next(&it)) {
    const int32_t cid = static_cast<AggCollector*>(p)->id;
    // At 120 seconds past the hour the repair is skipped, at 181 it runs; recovery follows only if
    // it returned 0.
    if ((registry_repair && reconcile_registry_at(cid, now) != 0) || recover_dirty(cid) != 0 ||
        prune_utilization_at(&g_child.db, cid, now, util_history) != 0) {
      aggregation_exit(1);
      return;
    }
  }
  publish_util_whole_from(&g_child.db, g_child.stat_id, now, util_history);
}
