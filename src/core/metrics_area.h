// The live figures of every process, in one shared mapping that the master makes before it forks
// its children. Each child writes its own slots without locks (one writer per slot, a sequence
// word around each update); the master's metrics endpoint reads them. Nothing here needs the
// database, so the figures stay readable while it is away.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr int kMetricsProcSlots = 512;
constexpr int kMetricsCollectorSlots = 4096;
constexpr int kMetricsValues = 40;
constexpr int kMetricsChildren = 512;
// sFlow interface series over all workers; a worker keeps at most this many too.
constexpr int kMetricsInterfaceSlots = 8192;
constexpr int kMetricsInterfaceValues = 9;

// The figures of one process (worker, data, aggregation, anomalies, master).
enum MetricsGauge : int {
  MG_DB_UP = 0,    // 1 while the last database statement or connection attempt worked
  MG_DB_KNOWN,     // 1 once the process has tried the database at all
  MG_LAST_INSERT,  // seconds since the epoch of the last stored flow batch (data process)
  MG_CPU_MS,       // user + system processor time, milliseconds
  MG_UPDATED,      // seconds since the epoch of the last publication
  MG_START,        // seconds since the epoch the process started
  // The network anomalies process: incidents and their hooks.
  MG_INCIDENTS_RAISED,    // incidents created since the process started
  MG_INCIDENTS_CRITICAL,  // incidents that became critical (created so or raised to it)
  MG_INCIDENTS_OPEN_1,    // incidents in state 'new' of severity 1 .. 5
  MG_INCIDENTS_OPEN_2,
  MG_INCIDENTS_OPEN_3,
  MG_INCIDENTS_OPEN_4,
  MG_INCIDENTS_OPEN_5,
  MG_HOOK_RUNS,
  MG_HOOK_FAILURES,
  MG_HOOK_TIMEOUTS,
  MG_HOOK_REFUSED,
  MG_COUNT
};

struct MetricsProc {
  uint32_t seq;
  int32_t pid;     // 0: free
  int32_t family;  // 'w', 'd', 'a', 'n'
  int32_t id;
  int64_t gauge[MG_COUNT];
};

// Collector figures, by kind: a worker's ('w') or a data process's ('d').
struct MetricsCollector {
  uint32_t seq;
  int32_t pid;  // owner; 0: free
  int32_t kind;
  int32_t cid;
  int32_t port;
  int32_t id_db;
  uint64_t value[kMetricsValues];
};

// One interface an sFlow agent reports counters for, as a worker keeps it for one collector.
struct MetricsInterface {
  uint32_t seq;
  int32_t pid;  // owner; 0: free
  int32_t cid;
  int32_t port;
  uint32_t sub_agent;
  uint32_t if_index;
  uint8_t agent[16];  // an IPv4 agent as ::ffff:a.b.c.d
  uint64_t value[kMetricsInterfaceValues];
};

// What the master's loop publishes about itself and its children for the endpoint's thread.
struct MetricsChild {
  int32_t family;  // pool family, -1: unused
  int32_t id;
  int32_t pid;
  int32_t state;  // pool run state
  uint64_t restarts;
};

struct MetricsMaster {
  uint32_t seq;
  int32_t pid;
  int64_t start_time;
  uint64_t ring_fill;
  uint64_t ring_capacity;
  uint64_t ring_fill_max;
  uint64_t pool_full;
  uint64_t auto_refused;
  uint64_t auto_seen;
  int32_t child_count;
  MetricsChild child[kMetricsChildren];
};

struct MetricsArea {
  MetricsMaster master;
  MetricsProc proc[kMetricsProcSlots];
  MetricsCollector collector[kMetricsCollectorSlots];
  MetricsInterface interfaces[kMetricsInterfaceSlots];
};

// Master start-up: maps the area (shared with every child forked later). Returns 0 or -1.
int metrics_area_create();
void metrics_area_destroy();
MetricsArea* metrics_area();  // nullptr when none was made

// Child side. The process claims its slot once (from child_start); every other call does nothing
// without one, so code shared with the master or tests needs no checks.
void metrics_proc_claim(char family, int id);
void metrics_proc_set(MetricsGauge gauge, int64_t value);
// The database outcome of this process: 1 up, 0 down.
void metrics_db_state(int up);
// Stamps the publication time and the process's processor time.
void metrics_proc_touch();

// A publication pass of collector figures: begin, one put per collector, end. The end frees the
// slots of collectors this process no longer has.
void metrics_collectors_begin();
void metrics_collector_put(char kind, int cid, int port, int id_db, const uint64_t* values, int count);
void metrics_collectors_end();

// The same for interface series: begin, one put per interface, end (which frees the slots of
// interfaces not put in this pass). A put finds no slot when the area's interface slots are all
// taken; it returns false then.
void metrics_interfaces_begin();
bool metrics_interface_put(int cid, int port, const uint8_t* agent, uint32_t sub_agent, uint32_t if_index,
                           const uint64_t* values, int count);
void metrics_interfaces_end();

// Reader side: a consistent copy of one slot, false when the slot is free or its owner is gone.
bool metrics_read_proc(const MetricsArea* area, int index, MetricsProc* out);
bool metrics_read_collector(const MetricsArea* area, int index, MetricsCollector* out);
// An interface slot: false when it is free. Whether its owner still runs is the caller's to check
// (once per owner rather than once per slot).
bool metrics_read_interface(const MetricsArea* area, int index, MetricsInterface* out);
bool metrics_pid_alive(int32_t pid);
void metrics_read_master(const MetricsArea* area, MetricsMaster* out);
// The master's clean-up: frees every slot whose owner is neither the caller nor one of `pids` (its
// children), so that a pid the system hands to an unrelated process later shows nothing stale.
void metrics_release_others(const int32_t* pids, int count);
// Writer of the master's record (the master's loop only).
void metrics_write_master(MetricsArea* area, const MetricsMaster& figures);
