// The master's part of the metrics area: ring fill, its children and its own counters, published
// from its loop for the endpoint's thread (which never reads the master's structures itself).
#include <unistd.h>

#include <map>
#include <utility>

#include "core/metrics_area.h"
#include "core/settings.h"
#include "main/autocoll.h"
#include "main/master.h"
#include "main/metrics.h"

namespace {

struct ChildHistory {
  pid_t last_pid;
  uint64_t restarts;
};
std::map<std::pair<int, int>, ChildHistory> g_history;

}  // namespace

void metrics_master_tick() {
  MetricsArea* area = metrics_area();
  if (area == nullptr) return;
  metrics_proc_touch();
  static MetricsMaster figures;
  figures.pid = getpid();
  figures.start_time = g_master.start_time;
  figures.ring_capacity = g_settings.slot_count > 0 ? g_settings.slot_count - 1 : 0;
  if (ring_map(&g_master.ring) == 0) {
    figures.ring_fill = ring_occupancy(&g_master.ring);
    ring_detach(&g_master.ring);
  }
  figures.ring_fill_max = g_master.fill_max;
  figures.pool_full = g_master.pool_full;
  figures.auto_refused = autocoll_refused();
  figures.auto_seen = autocoll_inspected();
  int n = 0;
  static int32_t pids[kPoolSlots];
  int pid_count = 0;
  for (const PoolSlot& s : g_master.pool.slots) {
    if (s.claimed && s.pid > 0) pids[pid_count++] = s.pid;
  }
  metrics_release_others(pids, pid_count);
  for (const PoolSlot& s : g_master.pool.slots) {
    if (!s.claimed || n >= kMetricsChildren) continue;
    ChildHistory& h = g_history[{s.family, s.id}];
    // A new process under the same family and id is a restart; the first start is not.
    if (s.pid > 0 && s.pid != h.last_pid) {
      if (h.last_pid > 0) h.restarts++;
      h.last_pid = s.pid;
    }
    MetricsChild& c = figures.child[n++];
    c.family = s.family;
    c.id = s.id;
    c.pid = s.pid;
    c.state = s.run_state;
    c.restarts = h.restarts;
  }
  figures.child_count = n;
  metrics_write_master(area, figures);
}
