#include "core/metrics_area.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace {

MetricsArea* g_area = nullptr;

// This process's own slots (a child's; the master has none).
int g_proc_index = -1;
MetricsProc g_proc{};
std::unordered_map<uint64_t, int> g_collector_slots;  // (kind, cid) -> slot
std::unordered_map<uint64_t, bool> g_seen;
// Interface series: (cid, agent, sub-agent, ifIndex) -> slot, and the slots put in this pass.
using InterfaceKey = std::array<uint32_t, 7>;
std::map<InterfaceKey, int> g_interface_slots;
std::map<InterfaceKey, bool> g_interfaces_seen;
int g_interface_cursor = 0;  // where this pass's claims go on looking for a free slot

static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(sizeof(MetricsProc) % 4 == 0 && sizeof(MetricsCollector) % 4 == 0 &&
              sizeof(MetricsMaster) % 4 == 0 && sizeof(MetricsInterface) % 4 == 0);

// The slots are copied as 32-bit words through atomics: a reader racing a writer sees a changed
// sequence word and tries again, and neither side touches memory the other writes non-atomically.
// An odd sequence word means "being written". A writer killed in the middle leaves it odd: the
// next write starts from there (still odd) and ends on the even word after it, rather than
// turning it even while it writes and odd for good after.
template <typename T>
void seq_write(T* shared, const T& local) {
  auto* words = reinterpret_cast<uint32_t*>(shared);
  const auto* from = reinterpret_cast<const uint32_t*>(&local);
  std::atomic_ref<uint32_t> seq(words[0]);
  const uint32_t writing = seq.load(std::memory_order_relaxed) | 1u;
  seq.store(writing, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 1; i < sizeof(T) / 4; ++i)
    std::atomic_ref<uint32_t>(words[i]).store(from[i], std::memory_order_relaxed);
  seq.store(writing + 1, std::memory_order_release);
}

template <typename T>
bool seq_read(const T* shared, T* out) {
  auto* words = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(shared));
  auto* to = reinterpret_cast<uint32_t*>(out);
  std::atomic_ref<uint32_t> seq(words[0]);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint32_t s1 = seq.load(std::memory_order_acquire);
    if (s1 & 1u) continue;
    for (size_t i = 1; i < sizeof(T) / 4; ++i)
      to[i] = std::atomic_ref<uint32_t>(words[i]).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == s1) {
      to[0] = s1;
      return true;
    }
  }
  return false;
}

bool pid_alive(int32_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// Takes a free slot, or one whose owner is gone. Returns its index or -1. The slot's sequence word
// is marked "being written" at once: whatever the last owner left there (half of a write it was
// killed in, or figures of another process) is not readable as the new owner's until its first
// write is complete.
template <typename T>
int claim(T* slots, int count, int from = 0) {
  const int32_t self = getpid();
  for (int i = from; i < count; ++i) {
    std::atomic_ref<int32_t> owner(slots[i].pid);
    int32_t seen = owner.load(std::memory_order_acquire);
    if (seen == self || (seen != 0 && pid_alive(seen))) continue;
    if (owner.compare_exchange_strong(seen, self, std::memory_order_acq_rel)) {
      std::atomic_ref<uint32_t> seq(slots[i].seq);
      seq.store(seq.load(std::memory_order_relaxed) | 1u, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

uint64_t collector_key(char kind, int cid) {
  return (static_cast<uint64_t>(static_cast<uint8_t>(kind)) << 32) | static_cast<uint32_t>(cid);
}

// A child forked from the master holds the master's slot index until it claims its own: it must
// not write there.
bool own_slot() {
  return g_area != nullptr && g_proc_index >= 0 && g_proc.pid == getpid();
}

void write_proc() {
  if (own_slot()) seq_write(&g_area->proc[g_proc_index], g_proc);
}

}  // namespace

int metrics_area_create() {
  if (g_area != nullptr) return 0;
  void* p = mmap(nullptr, sizeof(MetricsArea), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -1;
  g_area = static_cast<MetricsArea*>(p);
  return 0;
}

void metrics_area_destroy() {
  if (g_area == nullptr) return;
  munmap(g_area, sizeof(MetricsArea));
  g_area = nullptr;
}

MetricsArea* metrics_area() {
  return g_area;
}

void metrics_proc_claim(char family, int id) {
  g_collector_slots.clear();
  g_interface_slots.clear();
  if (g_area == nullptr) return;
  // A second claim of the same process keeps its slot.
  if (g_proc_index < 0 || std::atomic_ref<int32_t>(g_area->proc[g_proc_index].pid).load() != getpid()) {
    g_proc_index = claim(g_area->proc, kMetricsProcSlots);
  }
  if (g_proc_index < 0) return;
  g_proc = MetricsProc{};
  g_proc.pid = getpid();
  g_proc.family = family;
  g_proc.id = id;
  g_proc.gauge[MG_UPDATED] = time(nullptr);
  g_proc.gauge[MG_START] = g_proc.gauge[MG_UPDATED];
  write_proc();
}

void metrics_proc_set(MetricsGauge gauge, int64_t value) {
  if (!own_slot() || g_proc.gauge[gauge] == value) return;
  g_proc.gauge[gauge] = value;
  write_proc();
}

void metrics_db_state(int up) {
  if (!own_slot()) return;
  if (g_proc.gauge[MG_DB_KNOWN] == 1 && g_proc.gauge[MG_DB_UP] == up) return;
  g_proc.gauge[MG_DB_KNOWN] = 1;
  g_proc.gauge[MG_DB_UP] = up;
  write_proc();
}

void metrics_proc_touch() {
  if (!own_slot()) return;
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    g_proc.gauge[MG_CPU_MS] = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000LL +
                              (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
  }
  g_proc.gauge[MG_UPDATED] = time(nullptr);
  write_proc();
}

void metrics_collectors_begin() {
  g_seen.clear();
}

void metrics_collector_put(char kind, int cid, int port, int id_db, const uint64_t* values, int count) {
  if (!own_slot()) return;
  const uint64_t key = collector_key(kind, cid);
  int index;
  auto it = g_collector_slots.find(key);
  if (it != g_collector_slots.end()) {
    index = it->second;
  } else {
    index = claim(g_area->collector, kMetricsCollectorSlots);
    if (index < 0) return;  // more collectors than slots: the rest are not shown
    g_collector_slots.emplace(key, index);
  }
  g_seen[key] = true;
  MetricsCollector c{};
  c.pid = g_proc.pid;
  c.kind = kind;
  c.cid = cid;
  c.port = port;
  c.id_db = id_db;
  if (count > kMetricsValues) count = kMetricsValues;
  for (int i = 0; i < count; ++i) c.value[i] = values[i];
  seq_write(&g_area->collector[index], c);
}

void metrics_interfaces_begin() {
  g_interfaces_seen.clear();
  g_interface_cursor = 0;
}

bool metrics_interface_put(int cid, int port, const uint8_t* agent, uint32_t sub_agent, uint32_t if_index,
                           const uint64_t* values, int count) {
  if (!own_slot()) return false;
  InterfaceKey key{static_cast<uint32_t>(cid), 0, 0, 0, 0, sub_agent, if_index};
  std::memcpy(&key[1], agent, 16);
  int index;
  auto it = g_interface_slots.find(key);
  if (it != g_interface_slots.end()) {
    index = it->second;
  } else {
    // Slots are claimed in rising order within a pass: those passed over are taken.
    index = claim(g_area->interfaces, kMetricsInterfaceSlots, g_interface_cursor);
    if (index < 0) {
      g_interface_cursor = kMetricsInterfaceSlots;
      return false;
    }
    g_interface_cursor = index + 1;
    g_interface_slots.emplace(key, index);
  }
  g_interfaces_seen[key] = true;
  MetricsInterface m{};
  m.pid = g_proc.pid;
  m.cid = cid;
  m.port = port;
  m.sub_agent = sub_agent;
  m.if_index = if_index;
  std::memcpy(m.agent, agent, sizeof m.agent);
  if (count > kMetricsInterfaceValues) count = kMetricsInterfaceValues;
  for (int i = 0; i < count; ++i) m.value[i] = values[i];
  seq_write(&g_area->interfaces[index], m);
  return true;
}

void metrics_interfaces_end() {
  if (!own_slot()) return;
  for (auto it = g_interface_slots.begin(); it != g_interface_slots.end();) {
    if (g_interfaces_seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    std::atomic_ref<int32_t>(g_area->interfaces[it->second].pid).store(0, std::memory_order_release);
    it = g_interface_slots.erase(it);
  }
}

void metrics_collectors_end() {
  if (!own_slot()) return;
  for (auto it = g_collector_slots.begin(); it != g_collector_slots.end();) {
    if (g_seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    std::atomic_ref<int32_t>(g_area->collector[it->second].pid).store(0, std::memory_order_release);
    it = g_collector_slots.erase(it);
  }
}

bool metrics_read_proc(const MetricsArea* area, int index, MetricsProc* out) {
  if (!seq_read(&area->proc[index], out)) return false;
  return pid_alive(out->pid);
}

bool metrics_read_collector(const MetricsArea* area, int index, MetricsCollector* out) {
  if (!seq_read(&area->collector[index], out)) return false;
  if (std::atomic_ref<int32_t>(const_cast<int32_t&>(area->collector[index].pid))
          .load(std::memory_order_acquire) != out->pid) {
    return false;
  }
  return pid_alive(out->pid);
}

bool metrics_read_interface(const MetricsArea* area, int index, MetricsInterface* out) {
  if (std::atomic_ref<int32_t>(const_cast<int32_t&>(area->interfaces[index].pid))
          .load(std::memory_order_acquire) == 0) {
    return false;
  }
  if (!seq_read(&area->interfaces[index], out)) return false;
  return out->pid != 0 && std::atomic_ref<int32_t>(const_cast<int32_t&>(area->interfaces[index].pid))
                                  .load(std::memory_order_acquire) == out->pid;
}

bool metrics_pid_alive(int32_t pid) {
  return pid_alive(pid);
}

namespace {

template <typename T>
void release_unknown(T* slots, int count, const std::unordered_set<int32_t>& known) {
  for (int i = 0; i < count; ++i) {
    std::atomic_ref<int32_t> owner(slots[i].pid);
    int32_t seen = owner.load(std::memory_order_acquire);
    if (seen != 0 && known.count(seen) == 0)
      owner.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
  }
}

}  // namespace

void metrics_release_others(const int32_t* pids, int count) {
  if (g_area == nullptr) return;
  std::unordered_set<int32_t> known(pids, pids + count);
  known.insert(getpid());
  release_unknown(g_area->proc, kMetricsProcSlots, known);
  release_unknown(g_area->collector, kMetricsCollectorSlots, known);
  release_unknown(g_area->interfaces, kMetricsInterfaceSlots, known);
}

void metrics_read_master(const MetricsArea* area, MetricsMaster* out) {
  if (!seq_read(&area->master, out)) memset(out, 0, sizeof *out);
}

void metrics_write_master(MetricsArea* area, const MetricsMaster& figures) {
  seq_write(&area->master, figures);
}
