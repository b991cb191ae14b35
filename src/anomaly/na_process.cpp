#include "anomaly/na_process.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "anomaly/correlation.h"
#include "anomaly/early_correlation.h"
#include "anomaly/incident_hook.h"
#include "core/child.h"
#include "core/clock_guard.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/stats.h"
#include "db/child_session.h"

namespace {

void na_exit(int status) {
  incident_hook_stop();
  db_close(&g_child.db, 0);
  log_write(0, "Netwok anomalies process %d finished", g_child.id);
  exit(status);
}

void publish_pid() {
  std::string statement;
  stat_append_int(statement, g_child.stat_id, "pid", static_cast<int32_t>(g_child.pid));
  db_query(&g_child.db, statement.c_str(), 1);
}

void run_pass() {
  correlation_pass(&g_child.db, g_settings.unit_id, static_cast<int32_t>(time(nullptr)));
  incident_figures_publish(&g_child.db);
  // A stop that arrived during a long pass is acted on before anything else starts.
  child_poll_signals();
}

}  // namespace

void network_anomalies_main(int id) {
  child_start('n', id, "Network anomalies process id=%d started ...", na_exit);
  child_open_session();
  // Give the data processes a moment to write what they queued before the first pass looks; a stop
  // meanwhile is acted on within a second, well inside the master's grace period.
  for (int32_t waited = 0; waited < scaled_seconds(5); ++waited) {
    sleep_seconds(1);
    child_poll_signals();
  }
  run_pass();

  clock_guard stats{};
  clock_guard parent{};
  clock_guard pass{};
  clock_guard_start(&stats, 20, publish_pid);
  clock_guard_start(&parent, 5, child_parent_check);
  clock_guard_start(&pass, 60, run_pass);
  for (;;) {
    sleep_seconds(1);
    child_poll_signals();
    // Hooks are reaped, killed at their time and started from the queue here, between passes.
    incident_hook_poll(&g_child.db);
    // Early flood findings become alerts and incidents now, not at the next pass.
    early_correlation_poll(&g_child.db, g_settings.unit_id);
    clock_guard_poll(&stats);
    clock_guard_poll(&parent);
    clock_guard_poll(&pass);
  }
}
