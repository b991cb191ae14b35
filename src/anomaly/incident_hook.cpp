/*
 * Counts incident events for the metrics and runs the configured program for them through a
 * bounded queue. incident_event() only counts and queues; incident_hook_poll() reaps ended runs,
 * then takes events from the front, and start() builds the document and environment for the hook
 * runner. An incident is read from the database when its hook starts, not when its event was
 * queued. Queue, counters and the cached check are process-wide and have no lock, so the calls
 * belong on one thread.
 */
#include "anomaly/incident_hook.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "anomaly/correlation_sql.h"
#include "anomaly/hook_runner.h"
#include "anomaly/incident_json.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/metrics_area.h"
#include "core/settings.h"

namespace {

constexpr int kSeverityCritical = 5;

// The new severity is not kept: start() reads the current one from the database.
struct Event {
  int64_t incident;
  int previous_severity;  // 0: a new incident
};

// Oldest first, with each incident in it at most once and never more than kIncidentHookQueue
// entries.
std::deque<Event> g_waiting;
uint64_t g_raised = 0;
uint64_t g_critical = 0;
uint64_t g_refused = 0;
bool g_checked = false;
bool g_enabled = false;

int clamp(int value, int low, int high) {
  return std::min(std::max(value, low), high);
}

int timeout_seconds() {
  return clamp(g_settings.incident_hook_timeout, 1, 3600);
}
// At least 1, since a limit of 0 would leave the queue waiting forever: a setting of 0 gives 1,
// 100 gives 64.
int max_running() {
  return clamp(g_settings.incident_hook_max, 1, 64);
}

// The program is checked once per process; a relative path is refused, because the process's
// working directory is no place an operator chose.
bool hook_enabled() {
  if (g_checked) return g_enabled;
  // Set before the checks, so a refused path is logged once and g_enabled stays false for the rest
  // of the process.
  g_checked = true;
  const char* path = g_settings.incident_hook;
  if (path == nullptr || path[0] == '\0') return false;
  if (path[0] != '/') {
    log_write(3, "incident_hook '%s' is not an absolute path - incident hooks are off", path);
    return false;
  }
  // Only a warning: the hook stays on, so a program made executable later runs without a restart.
  if (access(path, X_OK) != 0) log_write(4, "incident_hook '%s' is not executable by this account", path);
  log_write(5, "incident hook %s: at most %d at once, killed after %d s", path, max_running(),
            timeout_seconds());
  g_enabled = true;
  return true;
}

// The event has already left the queue, so one that fails here is dropped, not tried again.
void start(DbSession** db, const Event& e) {
  const char* event = e.previous_severity == 0 ? "new" : "severity";
  std::string json;
  IncidentSummary summary;
  const int status = incident_json(db, e.incident, event, e.previous_severity, &json, &summary);
  if (status == -1) return;  // removed meanwhile: nothing to tell
  const std::string label = "incident " + std::to_string(static_cast<long long>(e.incident));
  if (status != 0) {
    log_write(3, "incident hook for %s not started: the incident could not be read", label.c_str());
    return;
  }
  // The severity is the one just read, the previous one comes from the event: queued for 2 to 3
  // and raised to 5 while waiting, it shows 2 and 5.
  const std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "VELMD_EVENT=" + std::string(event),
      "VELMD_INCIDENT_ID=" + summary.id,
      "VELMD_SEVERITY=" + summary.severity,
      "VELMD_PREVIOUS_SEVERITY=" + std::to_string(e.previous_severity),
      "VELMD_SOURCE=" + summary.source,
      "VELMD_DESTINATION=" + summary.destination,
      "VELMD_UNIT=" + std::to_string(g_settings.unit_id),
  };
  hook_start(g_settings.incident_hook, json, env, label, timeout_seconds());
}

}  // namespace

void incident_event(int64_t incident, int previous_severity, int severity) {
  if (previous_severity == 0) ++g_raised;
  // Counts crossings into critical: 0 to 5 and 3 to 5 count, 5 to 4 does not, and a later 4 to 5
  // counts again.
  if (severity >= kSeverityCritical && previous_severity < kSeverityCritical) ++g_critical;
  metrics_proc_set(MG_INCIDENTS_RAISED, static_cast<int64_t>(g_raised));
  metrics_proc_set(MG_INCIDENTS_CRITICAL, static_cast<int64_t>(g_critical));
  if (!hook_enabled()) return;
  // An incident already waiting is told once, as what it was when it started waiting.
  for (const Event& e : g_waiting) {
    if (e.incident == incident) return;
  }
  // Tested after the search above, so an incident already waiting is not counted as refused when
  // the queue is full.
  if (static_cast<int>(g_waiting.size()) >= kIncidentHookQueue) {
    ++g_refused;
    metrics_proc_set(MG_HOOK_REFUSED, static_cast<int64_t>(g_refused));
    // A burst of incidents would fill the log with these: one line per thousand.
    if (g_refused % 1000 == 1) {
      log_write(4, "incident hook for incident %lld refused: %d hooks running and %d waiting (%llu refused)",
                static_cast<long long>(incident), hook_running(), kIncidentHookQueue,
                static_cast<unsigned long long>(g_refused));
    }
    return;
  }
  g_waiting.push_back(Event{incident, previous_severity});
}

void incident_hook_poll(DbSession** db) {
  if (!hook_enabled()) return;
  // Reaping comes first, so that places freed by ended runs are filled in this same call.
  hook_poll();
  while (!g_waiting.empty() && hook_running() < max_running()) {
    const Event e = g_waiting.front();
    g_waiting.pop_front();
    start(db, e);
  }
  const HookFigures& f = hook_figures();
  metrics_proc_set(MG_HOOK_RUNS, static_cast<int64_t>(f.runs));
  metrics_proc_set(MG_HOOK_FAILURES, static_cast<int64_t>(f.failures));
  metrics_proc_set(MG_HOOK_TIMEOUTS, static_cast<int64_t>(f.timeouts));
}

void incident_figures_publish(DbSession** db) {
  SqlResult result =
      sql_select(db, "SELECT severity,count(*) FROM x_na_inc WHERE state='new' GROUP BY severity");
  if (result == nullptr) return;  // the last figures stay
  // Severities without a row stay 0, so a gauge falls back to 0 once its last open incident is
  // gone.
  int64_t open[5] = {0, 0, 0, 0, 0};
  while (MYSQL_ROW row = db_fetch_row(result.get())) {
    const int64_t severity = field_to_int64(row[0]);
    if (severity >= 1 && severity <= 5) open[severity - 1] += field_to_int64(row[1]);
  }
  // Relies on the five gauges following one another in the enum, severity 1 first.
  for (int i = 0; i < 5; ++i) metrics_proc_set(static_cast<MetricsGauge>(MG_INCIDENTS_OPEN_1 + i), open[i]);
}

void incident_hook_stop() {
  hook_kill_all();
}
