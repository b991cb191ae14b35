/*
 * Runs the aggregation child from startup to exit. Startup fills the shared g_agg with the flow
 * session and the collector tree, runs maintenance once and checks the tables, then a one-second
 * loop polls five timers. The pass timer walks the tree and takes each collector through its
 * hourly, daily, weekly and monthly tables. Startup failures leave through aggregation_exit.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "aggregate/aggregation.h"
#include "aggregate/table_maintenance.h"
#include "aggregate/time_aggregation.h"
#include "core/child.h"
#include "core/clock_guard.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/stats.h"
#include "db/child_session.h"
#include "db/flow_session.h"

AggregationState g_agg;

namespace {

constexpr int32_t kStartPause = 15;
constexpr int32_t kPassPublishEvery = 20;

// Between the long steps of a pass: a lost master or a stop request ends the process here, and
// the pid row stays fresh even when one pass takes many minutes.
void between_steps() {
  child_poll_signals();
  child_parent_check();
  const auto now = static_cast<int32_t>(time(nullptr));
  if (now - g_agg.last_publish > kPassPublishEvery) {
    publish_pid();
    g_agg.last_publish = now;
  }
}

// plan_level returns 1 after the first target it has worked on, so each such result restarts the
// loop at the hourly level. The loop ends only when all three levels report 0.
void aggregate_collector(AggCollector* c) {
  const int32_t id = c->id;
  // Cleared once, before the loop: a source held in one round must still be held when a later
  // round drops tables.
  agg_holds_clear();
  for (;;) {
    between_steps();
    if (plan_level(c, "h", "d", 0, c->nd) != 0) {
      drop_old_tables(id, "h", c->nh, nullptr);
      continue;
    }
    between_steps();
    drop_old_tables(id, "h", c->nh, nullptr);
    between_steps();
    if (plan_level(c, "d", "w", 1, c->nw) != 0) continue;
    between_steps();
    if (plan_level(c, "d", "m", 2, c->nm) != 0) continue;
    between_steps();
    // Daily tables feed both the weekly and the monthly level, so they are pruned only after both
    // report nothing left to do.
    drop_old_tables(id, "d", c->nd, nullptr);
    drop_old_tables(id, "w", c->nw, nullptr);
    drop_old_tables(id, "m", c->nm, nullptr);
    return;
  }
}

void aggregation_start(int id_db) {
  // Must come before child_start, which is handed aggregation_exit: that function reads exiting,
  // flow and collectors.
  memset(&g_agg, 0, sizeof g_agg);
  g_agg.id_db = id_db;
  child_start('a', id_db, "Aggregation process id=%d started ...", aggregation_exit);
  // Aggregating a big table is one statement that answers only when it is done.
  g_settings.read_timeout = g_settings.aggregation_read_timeout;
  child_open_session();
  g_agg.flow = flow_session_open(id_db, &g_child.db, &g_agg.flow_separate);
  if (g_agg.flow == nullptr) aggregation_exit(1);
  g_agg.collectors = agg_collector_tree_create();
  if (g_agg.collectors == nullptr) {
    log_write(3, "error while initializing collector tree");
    aggregation_exit(1);
  }
  // The pause lets the data processes register their tables first; a stop during it is served at once.
  for (int32_t i = scaled_seconds(kStartPause); i > 0; --i) {
    sleep_seconds(1);
    child_poll_signals();
  }
  maintenance_cycle();
  if (check_all_tables() != 0) aggregation_exit(1);
}

}  // namespace

avltree* agg_collector_tree_create() {
  // The tree is given free as its release function, so entries must come from malloc or calloc,
  // not new.
  return avltree_create(nullptr, avl_cmp_i32, free);
}

void publish_pid() {
  std::string sql;
  stat_append_int(sql, g_child.stat_id, "pid", static_cast<int32_t>(getpid()));
  db_query(&g_child.db, sql.c_str(), 1);
}

void aggregation_pass() {
  g_agg.last_publish = 0;  // the first step of a pass publishes
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_agg.collectors); p != nullptr; p = avltree_next(&it)) {
    aggregate_collector(static_cast<AggCollector*>(p));
  }
}

void aggregation_main(int id_db) {
  aggregation_start(id_db);
  clock_guard pid{};
  clock_guard parent{};
  clock_guard maintenance{};
  clock_guard reload{};
  clock_guard pass{};
  clock_guard_start(&pid, 20, publish_pid);
  clock_guard_start(&parent, 5, child_parent_check);
  clock_guard_start(&maintenance, 600, maintenance_cycle);
  clock_guard_start(&reload, 10, reload_agg_collectors);
  clock_guard_start(&pass, 60, aggregation_pass);
  for (;;) {
    sleep_seconds(1);
    child_poll_signals();
    clock_guard_poll(&pid);
    clock_guard_poll(&parent);
    clock_guard_poll(&maintenance);
    clock_guard_poll(&reload);
    // A pass holds up this loop until it returns, which is why between_steps repeats the signal,
    // parent and pid duties.
    clock_guard_poll(&pass);
  }
}

void aggregation_exit(int status) {
  // A nested call returns here, so callers need their own return after calling it.
  if (g_agg.exiting) return;
  g_agg.exiting = true;
  avltree_destroy(g_agg.collectors);
  g_agg.collectors = nullptr;
  // The flow session is closed first because closing it still takes the child's session.
  if (g_agg.flow != nullptr) flow_session_close(g_agg.flow, &g_child.db);
  db_close(&g_child.db, 0);
  log_write(0, "Aggregation process %d finished", g_agg.id_db);
  exit(status);
}
