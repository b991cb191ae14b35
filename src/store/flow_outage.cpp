#include "store/flow_outage.h"

#include "core/child.h"
#include "core/log.h"
#include "core/metrics_area.h"
#include "store/collector_store.h"
#include "store/data_metrics.h"
#include "store/insert_streams.h"

namespace {

uint64_t rows_waiting() {
  uint64_t rows = 0;
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_data.collectors); p != nullptr; p = avltree_next(&it)) {
    for (const HourSlot& s : static_cast<CollectorStore*>(p)->slots) rows += s.row_count;
  }
  return rows + insert_streams_rows_pending();
}

}  // namespace

void wait_for_flow_database() {
  wait_for_flow_database(g_data.flow);
}

void wait_for_flow_database(DbSession** session) {
  g_data.database_away = true;
  log_write(4, "database away - %llu rows kept, no flows taken until it answers",
            static_cast<unsigned long long>(rows_waiting()));
  for (;;) {
    child_poll_signals();
    child_parent_check();
    if (db_reopen(session, 1) == 0) break;
    // The endpoint keeps showing this process's figures, and that its database is away.
    metrics_db_state(0);
    data_metrics_publish();
    // 50 ms apart for the first ten attempts, then one second.
    db_reopen_backoff(*session);
  }
  g_data.database_away = false;
}
