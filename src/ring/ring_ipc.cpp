// The IPC objects behind the ring: the master creates and removes them, the children look them
// up and attach the segment.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "core/log.h"
#include "core/velmd_process.h"
#include "ring/ring.h"
#include "ring/ring_detail.h"

namespace {

constexpr int kMode = 0600;

// Linux leaves the definition of semctl's fourth argument to the caller.
union SemArg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

unsigned key_bits(key_t key) {
  return static_cast<unsigned>(key);
}

// A set or segment left over under the key (by a crashed run, say) is opened, removed and made
// anew, so that every run starts with an empty ring. Returns the id or -1 after logging.
int create_semaphore(key_t key) {
  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kMode);
  if (id >= 0) return id;
  log_write(3, "cannot initialize semaphore [%d]", errno);
  const int old = semget(key, 1, kMode);
  if (old < 0) {
    log_write(3, "error while re-initializing semaphore [%d]", errno);
    return -1;
  }
  if (semctl(old, 0, IPC_RMID) != 0) {
    log_write(3, "error while removing semaphore [%d]", errno);
    return -1;
  }
  id = semget(key, 1, IPC_CREAT | IPC_EXCL | kMode);
  if (id < 0) {
    log_write(3, "error while initializing semaphore [%d]", errno);
    return -1;
  }
  return id;
}

int create_segment(key_t key, uint32_t shm_size) {
  int id = shmget(key, shm_size, IPC_CREAT | IPC_EXCL | kMode);
  if (id >= 0) return id;
  log_write(3, "cannot initialize shared memory [%d]", errno);
  const int old = shmget(key, shm_size, kMode);
  if (old < 0) {
    log_write(3, "error re-initializing shared memory [%d]", errno);
    return -1;
  }
  if (shmctl(old, IPC_RMID, nullptr) != 0) {
    log_write(3, "error while removing shared memory [%d]", errno);
    return -1;
  }
  id = shmget(key, shm_size, IPC_CREAT | IPC_EXCL | kMode);
  if (id < 0) {
    log_write(3, "error while initializing shared memory [%d]", errno);
    return -1;
  }
  return id;
}

}  // namespace

uint32_t ring_slot_count(uint32_t shm_size) {
  if (shm_size < kRingOverhead) return 0;
  return (shm_size - kRingOverhead) / sizeof(FlowRecord);
}

key_t ring_ipc_key(const char* path, int unit_id) {
  const key_t key = ftok(path, unit_id & 0xff);
  if (key == static_cast<key_t>(-1)) {
    log_write(3, "error while initializing IPC key [%d]; using static key 0xFEDC6789", errno);
    return kRingStaticKey;
  }
  return key;
}

int ring_keys_of(pid_t pid, key_t* keys, int max) {
  FILE* f = fopen("/proc/sysvipc/shm", "r");
  if (f == nullptr) return 0;
  int n = 0;
  char line[512];
  if (fgets(line, sizeof line, f) != nullptr) {  // the column names
    while (n < max && fgets(line, sizeof line, f) != nullptr) {
      long long key = 0;
      long long cpid = 0;
      if (sscanf(line, "%lld %*d %*o %*u %lld", &key, &cpid) == 2 && cpid == pid) {
        keys[n++] = static_cast<key_t>(key);
      }
    }
  }
  fclose(f);
  return n;
}

int ring_create(key_t key, uint32_t shm_size, uint32_t slot_count, Ring* out, bool* sem_created,
                bool* shm_created) {
  *out = Ring{-1, -1, nullptr, slot_count};
  *sem_created = false;
  *shm_created = false;

  // A leftover of a crashed run is made anew below; a ring in use by another running unit is not.
  if (const int live = shmget(key, 0, kMode); live >= 0) {
    shmid_ds ds{};
    if (shmctl(live, IPC_STAT, &ds) == 0 && ds.shm_cpid != getpid() && pid_is_velmd(ds.shm_cpid)) {
      log_write(3, "IPC key 0x%08x is in use by velmd %d - each unit on a machine needs a pidfile of its own",
                key_bits(key), static_cast<int>(ds.shm_cpid));
      return -1;
    }
  }

  const int sem_id = create_semaphore(key);
  if (sem_id < 0) return -1;
  out->sem_id = sem_id;
  *sem_created = true;
  log_write(6, "assigned semaphore with id %u (key: 0x%08x)", static_cast<unsigned>(sem_id), key_bits(key));
  unsigned short values[1] = {0};
  SemArg arg{};
  arg.array = values;
  if (semctl(sem_id, 0, SETALL, arg) != 0) {
    log_write(3, "error while setting semaphore [%d]", errno);
    return -1;
  }

  const int shm_id = create_segment(key, shm_size);
  if (shm_id < 0) return -2;
  out->shm_id = shm_id;
  *shm_created = true;
  log_write(6, "assigned shared memory with id %u (key: 0x%08x)", static_cast<unsigned>(shm_id),
            key_bits(key));

  if (ring_map(out) != 0) return -3;
  ring_detail::read_index(out).store(0, std::memory_order_release);
  ring_detail::write_index(out).store(0, std::memory_order_release);
  log_write(5, "prepared ring buffer for %u flows", slot_count - 1);
  ring_detach(out);
  return 0;
}

int ring_split(Ring* ring, const uint32_t* id_dbs, int count, uint32_t grace_seconds) {
  uint32_t ids[kRingLaneMax];
  int lanes = 0;
  for (int i = 0; i < count; ++i) {
    bool seen = false;
    for (int j = 0; j < lanes; ++j) seen = seen || ids[j] == id_dbs[i];
    if (seen) continue;
    if (lanes == kRingLaneMax) {
      log_write(3, "more than %d database ids - the ring stays shared by all of them", kRingLaneMax);
      return -1;
    }
    ids[lanes++] = id_dbs[i];
  }
  if (lanes == 0 || ring->slot_count < kRingLaneSlots + 2 * static_cast<uint32_t>(lanes)) return 0;
  RingHeader* header = ring_detail::header(ring);
  RingLane* table = ring_detail::lanes(ring);
  const uint32_t usable = ring->slot_count - kRingLaneSlots;
  uint32_t base = kRingLaneSlots;
  for (int i = 0; i < lanes; ++i) {
    // The remainder goes to the last lane.
    const uint32_t size = i + 1 == lanes ? ring->slot_count - base : usable / static_cast<uint32_t>(lanes);
    table[i] = RingLane{ids[i], base, size, 0, 0, 0, 0, 0, 0, 0, {}};
    base += size;
    log_write(5, "database id %u has %u flows of the ring buffer", ids[i], size - 1);
  }
  header->grace_seconds = grace_seconds;
  std::atomic_ref<uint32_t>(header->lane_count)
      .store(static_cast<uint32_t>(lanes), std::memory_order_release);
  return lanes;
}

namespace {

bool consumer_alive(const RingLane& lane) {
  const int32_t pid =
      std::atomic_ref<int32_t>(const_cast<int32_t&>(lane.consumer_pid)).load(std::memory_order_acquire);
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

bool released(const RingLane& lane) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(lane.released)).load(std::memory_order_acquire) != 0;
}

// Entries that take their records from the slots of entry `host`, itself included while active.
int members_of(const RingLane* table, uint32_t lane_count, uint32_t host) {
  int n = 0;
  for (uint32_t i = 0; i < lane_count; ++i) {
    if (released(table[i])) continue;
    if (table[i].shares == host + 1 || (i == host && table[i].shares == 0)) ++n;
  }
  return n;
}

// Makes entry `i` the lane of `id_db`: its own slots (emptied: what is left belonged to an id nobody
// takes any more), or those of entry `host`. Published by clearing `released` last.
void assign(RingLane* table, uint32_t i, uint32_t id_db, uint32_t shares) {
  RingLane& e = table[i];
  e.id_db = id_db;
  std::atomic_ref<uint32_t>(e.shares).store(shares, std::memory_order_relaxed);
  if (shares == 0) {
    std::atomic_ref<uint32_t>(e.read_index).store(0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(e.write_index).store(0, std::memory_order_relaxed);
  }
  std::atomic_ref<int32_t>(e.consumer_pid).store(0, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(e.orphan_since).store(0, std::memory_order_relaxed);
  std::atomic_ref<int32_t>(e.checked_at).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(e.released).store(0, std::memory_order_release);
}

}  // namespace

int ring_update_lanes(Ring* ring, const uint32_t* id_dbs, int count) {
  if (ring->addr == nullptr) return 0;
  RingHeader* header = ring_detail::header(ring);
  std::atomic_ref<uint32_t> lane_count_ref(header->lane_count);
  if (lane_count_ref.load(std::memory_order_acquire) == 0) return 0;
  // Producers are held off meanwhile; consumers take no lock and see each entry whole or not at all.
  if (ring_lock(ring) != 0) return -1;
  RingLane* table = ring_detail::lanes(ring);
  uint32_t lanes =
      std::min(lane_count_ref.load(std::memory_order_acquire), static_cast<uint32_t>(kRingLaneMax));
  int changes = 0;
  auto wanted = [&](uint32_t id) { return std::find(id_dbs, id_dbs + count, id) != id_dbs + count; };

  // Given back once the data process has gone (it stores what its lane holds before it ends).
  for (uint32_t i = 0; i < lanes; ++i) {
    if (released(table[i]) || wanted(table[i].id_db) || consumer_alive(table[i])) continue;
    std::atomic_ref<uint32_t>(table[i].released).store(1, std::memory_order_release);
    log_write(5, "database id %u gives its lane of the ring buffer back", table[i].id_db);
    ++changes;
  }

  for (int k = 0; k < count; ++k) {
    const uint32_t id = id_dbs[k];
    ring_detail::View view{};
    if (ring_detail::view_of(ring, id, &view)) continue;
    // Slots nobody uses any more, else the lane with the fewest ids (the largest among equals).
    int free_lane = -1;
    int host = -1;
    for (uint32_t i = 0; i < lanes; ++i) {
      if (released(table[i])) {
        if (table[i].shares == 0 && members_of(table, lanes, i) == 0 && free_lane < 0)
          free_lane = static_cast<int>(i);
        continue;
      }
      if (table[i].shares != 0) continue;
      if (host < 0 || members_of(table, lanes, i) < members_of(table, lanes, static_cast<uint32_t>(host)) ||
          (members_of(table, lanes, i) == members_of(table, lanes, static_cast<uint32_t>(host)) &&
           table[i].size > table[host].size)) {
        host = static_cast<int>(i);
      }
    }
    if (free_lane >= 0) {
      assign(table, static_cast<uint32_t>(free_lane), id, 0);
      log_write(5, "database id %u has %u flows of the ring buffer", id, table[free_lane].size - 1);
      ++changes;
      continue;
    }
    if (host < 0) {
      log_write(3, "no lane of the ring buffer for database id %u - its flows are dropped until a restart",
                id);
      continue;
    }
    // An entry given back by an id that shared, or a new one at the end of the table.
    int entry = -1;
    for (uint32_t i = 0; i < lanes && entry < 0; ++i) {
      // Not one that owns slots: ids that share them may still take from there.
      if (released(table[i]) && table[i].shares != 0) entry = static_cast<int>(i);
    }
    if (entry < 0 && lanes < static_cast<uint32_t>(kRingLaneMax)) {
      entry = static_cast<int>(lanes);
      table[entry] =
          RingLane{id, table[host].base, table[host].size, 0, 0, 0, 0, 0, 0, 1, {}};  // not seen yet
      assign(table, static_cast<uint32_t>(entry), id, static_cast<uint32_t>(host) + 1);
      lanes += 1;
      lane_count_ref.store(lanes, std::memory_order_release);
    } else if (entry >= 0) {
      table[entry].base = table[host].base;
      table[entry].size = table[host].size;
      assign(table, static_cast<uint32_t>(entry), id, static_cast<uint32_t>(host) + 1);
    }
    if (entry < 0) {
      log_write(3, "no lane of the ring buffer for database id %u - its flows are dropped until a restart",
                id);
      continue;
    }
    log_write(5, "database id %u shares the ring buffer lane of database id %u until a restart", id,
              table[host].id_db);
    ++changes;
  }
  if (ring_unlock(ring) != 0) return -1;
  return changes;
}

void ring_claim_lane(Ring* ring, uint32_t id_db, int pid) {
  ring_detail::View view{};
  if (ring->addr == nullptr || !ring_detail::view_of(ring, id_db, &view) || view.lane == nullptr) return;
  std::atomic_ref<int32_t> owner(view.lane->consumer_pid);
  if (pid == 0) {
    // A replacement may have claimed the lane already; only the claim of this process is given up.
    int32_t expected = static_cast<int32_t>(getpid());
    owner.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  } else {
    owner.store(pid, std::memory_order_release);
  }
  // Producers look at the consumer again on their next append.
  std::atomic_ref<int32_t>(view.lane->checked_at).store(0, std::memory_order_relaxed);
}

int ring_destroy(Ring* ring, bool sem_created, bool shm_created) {
  int rc = 0;
  if (shm_created) {
    if (shmctl(ring->shm_id, IPC_RMID, nullptr) != 0) {
      log_write(3, "error while destroying shared memory");
      rc = -1;
    }
    ring->shm_id = -1;
  }
  if (sem_created) {
    if (semctl(ring->sem_id, 0, IPC_RMID) != 0) {
      log_write(3, "error while destroying semaphore");
      rc = -1;
    }
    ring->sem_id = -1;
  }
  return rc;
}

int ring_attach(key_t key, uint32_t shm_size, uint32_t slot_count, Ring* out) {
  *out = Ring{-1, -1, nullptr, slot_count};
  out->sem_id = semget(key, 1, kMode);
  if (out->sem_id < 0) {
    log_write(3, "error while initializing semaphore [%d]", errno);
    return -1;
  }
  out->shm_id = shmget(key, shm_size, kMode);
  if (out->shm_id < 0) {
    log_write(3, "error while initializing shared memory [%d]", errno);
    return -1;
  }
  if (ring_map(out) != 0) return -1;
  // Map every page now: otherwise each process takes a page fault per 51 slots on its first pass
  // around the ring, inside the producers' lock hold. Only a hint; older kernels go on without it.
  const size_t used = kRingSlotOffset + static_cast<size_t>(slot_count) * sizeof(FlowRecord);
  if (used <= shm_size) madvise(out->addr, used, MADV_POPULATE_WRITE);
  return 0;
}

void ring_touch(const Ring* ring) {
  if (ring->addr == nullptr) return;
  // Where the hypervisor keeps its own page tables (shadow paging), a page the kernel has mapped
  // still takes an exit on this process's first touch: several microseconds a page, which the first
  // lap would otherwise pay under the lock. One read a page pays it here, once.
  size_t used = kRingSlotOffset + static_cast<size_t>(ring->slot_count) * sizeof(FlowRecord);
  shmid_ds segment{};
  if (shmctl(ring->shm_id, IPC_STAT, &segment) != 0) return;
  used = std::min(used, static_cast<size_t>(segment.shm_segsz));
  const auto* bytes = static_cast<const volatile char*>(ring->addr);
  for (size_t offset = 0; offset < used; offset += 4096) (void)bytes[offset];
}

int ring_map(Ring* ring) {
  if (ring->addr != nullptr) return 0;
  void* addr = shmat(ring->shm_id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    log_write(3, "error while attaching shared memory [%d]", errno);
    return -1;
  }
  ring->addr = addr;
  return 0;
}

int ring_detach(Ring* ring) {
  if (ring->addr == nullptr) return 0;
  const int rc = shmdt(ring->addr);
  // Forgotten either way: a failed shmdt means the address was no attachment of ours.
  ring->addr = nullptr;
  if (rc != 0) {
    log_write(3, "error while deattaching shared memory");
    return -1;
  }
  return 0;
}
