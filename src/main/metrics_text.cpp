// The Prometheus text exposition of the metrics area.
#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/metrics_area.h"
#include "core/metrics_names.h"
#include "core/process_pool.h"
#include "main/metrics.h"

namespace {

// Writes the two header lines of a metric. The exposition format wants them once per metric with
// its samples together, which is why the renderers below loop over metrics first and over
// processes or collectors inside. The name is passed without the velmd_ prefix, and the help text
// goes in as it is, so it must hold no line break.
void family(std::string& out, const char* name, const char* help, bool counter) {
  out += "# HELP velmd_";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE velmd_";
  out += name;
  out += counter ? " counter\n" : " gauge\n";
}

// Writes one sample line. Null or empty labels leave out the braces, as in "velmd_ring_records
// 12". Nothing is escaped here: callers must pass label values free of quotes, backslashes and
// line breaks.
void sample(std::string& out, const char* name, const char* labels, const char* value) {
  out += "velmd_";
  out += name;
  if (labels != nullptr && labels[0] != '\0') {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// The largest 64-bit value has 20 digits, so the buffer has room to spare.
void sample_u64(std::string& out, const char* name, const char* labels, uint64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%" PRIu64, value);
  sample(out, name, labels, text);
}

void sample_i64(std::string& out, const char* name, const char* labels, int64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%" PRId64, value);
  sample(out, name, labels, text);
}

// Keeps six significant digits and turns to exponent form for large values: 1234567 becomes
// 1.23457e+06, which the format allows.
void sample_double(std::string& out, const char* name, const char* labels, double value) {
  char text[48];
  snprintf(text, sizeof text, "%.6g", value);
  sample(out, name, labels, text);
}

// The family letters a process may claim its slot with. The area is writable by every child, so
// what it holds there is only ever used through this table, never copied into the text: a slot
// with anything else is left out.
constexpr struct {
  int32_t family;
  const char* letter;
} kProcessFamilies[] = {{'w', "w"}, {'d', "d"}, {'a', "a"}, {'n', "n"}, {'m', "m"}};

// Family 'w' with id 2055 gives "w2055". For a family not in the table it returns false and leaves
// out untouched, so the buffer may only be used after a true result. A letter, an int of up to 11
// characters and the final zero fit the 24 bytes callers provide.
bool process_label(char* out, size_t size, int32_t family, int id) {
  for (const auto& f : kProcessFamilies) {
    if (f.family != family) continue;
    snprintf(out, size, "%s%d", f.letter, id);
    return true;
  }
  return false;
}

// Takes the FAMILY_ numbers of the master's child list, not the letters process slots carry. An
// unknown number becomes "other", so the label stays well formed.
const char* family_name(int family) {
  switch (family) {
    case FAMILY_WORKER:
      return "worker";
    case FAMILY_DATA:
      return "data";
    case FAMILY_AGGREGATE:
      return "aggregation";
    case FAMILY_ANOMALY:
      return "anomalies";
    default:
      return "other";
  }
}

// An agent's address as text: only digits, hex digits, dots and colons, whatever the slot holds.
void agent_text(const uint8_t* a, char* out, size_t size) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(a, kMapped, sizeof kMapped) == 0) {
    snprintf(out, size, "%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
  } else if (inet_ntop(AF_INET6, a, out, static_cast<socklen_t>(size)) == nullptr) {
    // Leaves a terminated string even when the conversion fails, since the caller prints the
    // buffer without a check.
    snprintf(out, size, "?");
  }
}

// The letters stand in the order of the FAMILY_ numbers and must be kept in step with them. The
// range is checked before the index is used; anything outside gives '?', the counterpart of
// "other" in family_name.
char family_letter(int family) {
  static const char letters[] = {'w', 'd', 'a', 'n'};
  return family >= 0 && family < 4 ? letters[family] : '?';
}

// What the area holds, read once: the slots of known process families, the collectors of the
// workers and of the data processes, the sFlow interfaces of running workers, the master's figures.
struct AreaSnapshot {
  // Holds only slots whose family process_label accepted; process_labels depends on this.
  std::vector<MetricsProc> procs;
  std::vector<MetricsCollector> workers;
  std::vector<MetricsCollector> stores;
  std::vector<MetricsInterface> interfaces;
  // Zeroed, so it has a defined content, with no children, when there is no area to read.
  MetricsMaster master{};
};

// Copies the area once, so every metric of one exposition is built from the same set of slots and
// a collector cannot show up under one name and be missing under the next. A null area gives an
// empty snapshot.
AreaSnapshot read_area(const MetricsArea* area) {
  AreaSnapshot snap;
  if (area == nullptr) return snap;
  MetricsProc p{};
  for (int i = 0; i < kMetricsProcSlots; ++i) {
    char process[24];
    // The order matters: p is filled by the read and may be judged only after it succeeded. The
    // label built here is thrown away, only the verdict on the family counts.
    if (metrics_read_proc(area, i, &p) && process_label(process, sizeof process, p.family, p.id))
      snap.procs.push_back(p);
  }
  MetricsCollector c{};
  for (int i = 0; i < kMetricsCollectorSlots; ++i) {
    if (!metrics_read_collector(area, i, &c)) continue;
    // The kind is compared, not copied: a collector of any other kind ends up in neither list.
    if (c.kind == 'w') snap.workers.push_back(c);
    if (c.kind == 'd') snap.stores.push_back(c);
  }
  // Whether an owner runs is asked once per owner: the interface slots are many.
  std::unordered_map<int32_t, bool> alive;
  MetricsInterface m{};
  for (int i = 0; i < kMetricsInterfaceSlots; ++i) {
    if (!metrics_read_interface(area, i, &m)) continue;
    auto known = alive.find(m.pid);
    if (known == alive.end()) known = alive.emplace(m.pid, metrics_pid_alive(m.pid)).first;
    // A slot can outlast its process; the interfaces of an owner that has ended are dropped here
    // even if the slot itself read well.
    if (known->second) snap.interfaces.push_back(m);
  }
  metrics_read_master(area, &snap.master);
  return snap;
}

// Writes the headers of every metric even when no collector has a sample for it, so the set of
// metric names does not change with what is running.
void render_collectors(std::string& out, const AreaSnapshot& snap) {
  // The interface labels are the longest: 65 fixed characters, three ints of up to 11, two
  // unsigned numbers of up to 10 and an address of up to 45 make 163.
  char labels[256];
  for (int v = 0; v < WV_COUNT; ++v) {
    // The same index picks the name and the value, so kWorkerValueNames must keep the order of the
    // WV_ constants; the SV_ and DV_ tables below follow the same rule.
    const MetricsName& n = kWorkerValueNames[v];
    family(out, n.name, n.help, n.counter);
    for (const MetricsCollector& c : snap.workers) {
      // The process name is built from the port, not looked up by pid: the worker on port 2055 is
      // w2055.
      snprintf(labels, sizeof labels, "collector=\"%d\",port=\"%d\",database_id=\"%d\",process=\"w%d\"",
               c.cid, c.port, c.id_db, c.port);
      sample_u64(out, n.name, labels, c.value[v]);
    }
  }
  // Interface counters of sFlow agents, per collector.
  for (int v = 0; v < SV_COUNT; ++v) {
    const MetricsName& n = kSflowInterfaceValueNames[v];
    family(out, n.name, n.help, n.counter);
    for (const MetricsInterface& m : snap.interfaces) {
      char agent[INET6_ADDRSTRLEN];
      agent_text(m.agent, agent, sizeof agent);
      snprintf(labels, sizeof labels,
               "collector=\"%d\",port=\"%d\",process=\"w%d\",agent=\"%s\",sub_agent=\"%u\",ifindex=\"%u\"",
               m.cid, m.port, m.port, agent, m.sub_agent, m.if_index);
      sample_u64(out, n.name, labels, m.value[v]);
    }
  }
  for (int v = 0; v < DV_COUNT; ++v) {
    const MetricsName& n = kDataValueNames[v];
    family(out, n.name, n.help, n.counter);
    for (const MetricsCollector& c : snap.stores) {
      // Data processes are named after their database id, so id_db 4 gives both database_id="4"
      // and process="d4".
      snprintf(labels, sizeof labels, "collector=\"%d\",database_id=\"%d\",process=\"d%d\"", c.cid, c.id_db,
               c.id_db);
      sample_u64(out, n.name, labels, c.value[v]);
    }
  }
}

// Expects a slot from the snapshot's procs. The result of process_label is not checked, and for an
// unknown family the local buffer would be printed without ever having been filled.
void process_labels(char* labels, size_t size, const MetricsProc& p) {
  char process[24];
  process_label(process, sizeof process, p.family, p.id);
  snprintf(labels, size, "process=\"%s\"", process);
}

// A gauge every process keeps, one sample per process.
void render_process_gauge(std::string& out, const std::vector<MetricsProc>& procs, const char* name,
                          const char* help, MetricsGauge gauge) {
  char labels[160];
  family(out, name, help, false);
  for (const MetricsProc& p : procs) {
    process_labels(labels, sizeof labels, p);
    sample_i64(out, name, labels, p.gauge[gauge]);
  }
}

void render_processes(std::string& out, const std::vector<MetricsProc>& procs) {
  char labels[160];
  family(out, "process_database_up",
         "1 while the process's last database statement or connection worked, 0 while the database is away.",
         false);
  for (const MetricsProc& p : procs) {
    // A process that has not yet reported on its database gets no sample; a 0 would claim that the
    // database is away.
    if (p.gauge[MG_DB_KNOWN] == 0) continue;
    process_labels(labels, sizeof labels, p);
    sample_i64(out, "process_database_up", labels, p.gauge[MG_DB_UP]);
  }
  family(out, "process_cpu_seconds_total", "User and system processor time of the process.", true);
  for (const MetricsProc& p : procs) {
    process_labels(labels, sizeof labels, p);
    // Kept in milliseconds, exposed in seconds: 1500 becomes 1.5. The conversion to double comes
    // before the division so that the fraction survives.
    sample_double(out, "process_cpu_seconds_total", labels, static_cast<double>(p.gauge[MG_CPU_MS]) / 1000.0);
  }
  render_process_gauge(out, procs, "process_start_time_seconds",
                       "When the process started, seconds since the epoch.", MG_START);
  render_process_gauge(out, procs, "process_last_update_timestamp_seconds",
                       "When the process last published its figures.", MG_UPDATED);
  family(out, "data_last_insert_timestamp_seconds",
         "When the data process of the database id last stored a batch of flow rows (0: not yet).", false);
  for (const MetricsProc& p : procs) {
    // Other families have no rows to store; a sample of 0 from them would read as a data process
    // that has not stored anything yet.
    if (p.family != 'd') continue;
    snprintf(labels, sizeof labels, "database_id=\"%d\",process=\"d%d\"", p.id, p.id);
    sample_i64(out, "data_last_insert_timestamp_seconds", labels, p.gauge[MG_LAST_INSERT]);
  }
}

// The network anomalies processes: incidents and their hooks.
void render_anomalies(std::string& out, const std::vector<MetricsProc>& procs) {
  char labels[160];
  // Ties each exposed name to the gauge that feeds it; a new counter of this sort needs only a row
  // in the table below.
  struct AnomalyFigure {
    const char* name;
    const char* help;
    MetricsGauge gauge;
  };
  static constexpr AnomalyFigure kAnomalyFigures[] = {
      {"incidents_raised_total", "Incidents the correlation created since the process started.",
       MG_INCIDENTS_RAISED},
      {"incidents_critical_total",
       "Incidents that became critical (severity 5), created so or raised to it, since the process started.",
       MG_INCIDENTS_CRITICAL},
      {"incident_hook_runs_total", "Incident hooks started.", MG_HOOK_RUNS},
      {"incident_hook_failures_total",
       "Incident hooks that could not be started or ended with a non-zero status or a signal.",
       MG_HOOK_FAILURES},
      {"incident_hook_timeouts_total", "Incident hooks killed at incident_hook_timeout.", MG_HOOK_TIMEOUTS},
      {"incident_hook_refused_total", "Incident events refused because the hook queue was full.",
       MG_HOOK_REFUSED},
  };
  for (const AnomalyFigure& figure : kAnomalyFigures) {
    // The values lie among the process gauges but are declared counters: they count from the start
    // of the process and begin again with a new one.
    family(out, figure.name, figure.help, true);
    for (const MetricsProc& p : procs) {
      if (p.family != 'n') continue;
      snprintf(labels, sizeof labels, "unit=\"%d\",process=\"n%d\"", p.id, p.id);
      sample_i64(out, figure.name, labels, p.gauge[figure.gauge]);
    }
  }
  // Index 0 is severity 1 and index 4 is severity 5, "critical".
  static constexpr const char* kSeverityNames[] = {"info", "warning", "important", "urgent", "critical"};
  family(out, "incidents_open", "Incidents in state 'new', by severity (as of the last correlation pass).",
         false);
  for (const MetricsProc& p : procs) {
    if (p.family != 'n') continue;
    for (int s = 0; s < 5; ++s) {
      snprintf(labels, sizeof labels, "unit=\"%d\",process=\"n%d\",severity=\"%s\"", p.id, p.id,
               kSeverityNames[s]);
      // Needs the five open-incident gauges to follow one another from MG_INCIDENTS_OPEN_1 in
      // order of severity; s = 4 reads the one for critical.
      sample_i64(out, "incidents_open", labels, p.gauge[MG_INCIDENTS_OPEN_1 + s]);
    }
  }
}

// A data child with id 4 gives family="data",process="d4", the same process value its own slot is
// shown with, so the two can be joined. A family out of range with id 2 gives
// family="other",process="?2".
void child_labels(char* labels, size_t size, const MetricsChild& c) {
  snprintf(labels, size, "family=\"%s\",process=\"%c%d\"", family_name(c.family), family_letter(c.family),
           c.id);
}

// The master: ring, children, own counters.
void render_master(std::string& out, const MetricsMaster& master) {
  char labels[160];
  family(out, "master_start_time_seconds", "When the master started, seconds since the epoch.", false);
  sample_i64(out, "master_start_time_seconds", nullptr, master.start_time);
  family(out, "ring_records", "Flow records queued in the ring.", false);
  sample_u64(out, "ring_records", nullptr, master.ring_fill);
  family(out, "ring_capacity_records", "Flow records the ring can hold.", false);
  sample_u64(out, "ring_capacity_records", nullptr, master.ring_capacity);
  family(out, "ring_records_max", "Largest ring fill the master has sampled since it started.", false);
  sample_u64(out, "ring_records_max", nullptr, master.ring_fill_max);
  family(out, "pool_full_total", "Children not started for want of a free process slot.", true);
  sample_u64(out, "pool_full_total", nullptr, master.pool_full);
  family(out, "autocoll_refused_total", "Automatic collectors refused by their bounds.", true);
  sample_u64(out, "autocoll_refused_total", nullptr, master.auto_refused);
  family(out, "autocoll_seen_total", "Datagrams inspected for automatic collector creation.", true);
  sample_u64(out, "autocoll_seen_total", nullptr, master.auto_seen);
  family(out, "child_running", "1 while the child runs, 0 while it waits to be started or is being stopped.",
         false);
  // The count comes out of the shared area, so it is capped before it serves as a bound for the
  // child array. A count of zero or less writes the headers alone.
  const int children = master.child_count < kMetricsChildren ? master.child_count : kMetricsChildren;
  for (int i = 0; i < children; ++i) {
    child_labels(labels, sizeof labels, master.child[i]);
    sample_i64(out, "child_running", labels, master.child[i].state == RUN_RUNNING ? 1 : 0);
  }
  family(out, "child_restarts_total", "Times the master started the child again after it ended.", true);
  // A second pass over the children, because writing both metrics in one loop would mix their
  // samples.
  for (int i = 0; i < children; ++i) {
    child_labels(labels, sizeof labels, master.child[i]);
    sample_u64(out, "child_restarts_total", labels, master.child[i].restarts);
  }
}

// The host's UDP figures (what the kernel dropped before any worker could read it) and load.
void render_host(std::string& out, const HostFigures& host) {
  // Figures that could not be read are left out together with their headers; zeros would look like
  // counters that had been reset. Load has a flag of its own, so one group can be shown without
  // the other.
  if (host.udp_known) {
    family(out, "host_udp_datagrams_total", "UDP datagrams the host received (Udp InDatagrams).", true);
    sample_u64(out, "host_udp_datagrams_total", nullptr, host.udp_in);
    family(out, "host_udp_no_port_total", "UDP datagrams to a port nobody listened on (Udp NoPorts).", true);
    sample_u64(out, "host_udp_no_port_total", nullptr, host.udp_noport);
    family(out, "host_udp_receive_errors_total", "UDP datagrams the kernel could not deliver (Udp InErrors).",
           true);
    sample_u64(out, "host_udp_receive_errors_total", nullptr, host.udp_errors);
    family(out, "host_udp_receive_buffer_errors_total",
           "UDP datagrams dropped at a full receive buffer (Udp RcvbufErrors).", true);
    sample_u64(out, "host_udp_receive_buffer_errors_total", nullptr, host.udp_rcvbuf_errors);
  }
  if (host.load_known) {
    family(out, "host_load1", "Load average over one minute.", false);
    sample_double(out, "host_load1", nullptr, host.load1);
    family(out, "host_load5", "Load average over five minutes.", false);
    sample_double(out, "host_load5", nullptr, host.load5);
    family(out, "host_load15", "Load average over fifteen minutes.", false);
    sample_double(out, "host_load15", nullptr, host.load15);
  }
}

}  // namespace

// Builds the whole exposition from one snapshot of the area and the host figures the caller hands
// in. With a null area it still gives the collector and process headers and the host part.
std::string metrics_render(const MetricsArea* area, const HostFigures& host) {
  std::string out;
  // Only spares repeated growth of the string; longer texts still fit.
  out.reserve(64 * 1024);
  const AreaSnapshot snap = read_area(area);
  render_collectors(out, snap);
  render_processes(out, snap.procs);
  render_anomalies(out, snap.procs);
  // Without an area the master's figures would be plain zeros that look like measurements, so the
  // section is skipped.
  if (area != nullptr) render_master(out, snap.master);
  render_host(out, host);
  return out;
}

// Starts from cleared figures and reads two independent sources; one that cannot be opened leaves
// its known flag false, and render_host then skips that group.
void metrics_read_host(HostFigures* out) {
  *out = HostFigures{};
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    // All three averages must parse. After a partial match some fields may be set, but load_known
    // stays false and they are not shown.
    out->load_known = fscanf(f, "%lf %lf %lf", &out->load1, &out->load5, &out->load15) == 3;
    fclose(f);
  }
  if (FILE* f = fopen("/proc/net/snmp", "r")) {
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
      unsigned long long in = 0, noport = 0, err = 0, out_dg = 0, rcvbuf = 0;
      // The file has two lines starting with "Udp:", the column names and then the numbers. The
      // first fails at the first number, and "UdpLite:" does not match the prefix. "Udp: 100 2 3
      // 90 1" gives 100 received, 2 without a port, 3 errors and 1 buffer error; the 90 sent are
      // read only to reach the fifth column.
      if (sscanf(line, "Udp: %llu %llu %llu %llu %llu", &in, &noport, &err, &out_dg, &rcvbuf) == 5) {
        out->udp_known = true;
        out->udp_in = in;
        out->udp_noport = noport;
        out->udp_errors = err;
        out->udp_rcvbuf_errors = rcvbuf;
      }
    }
    fclose(f);
  }
}
