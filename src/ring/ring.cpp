// The hot side of the ring: the producers' lock and append, the consumers' take, and the fill
// figures that anyone may read without the lock.
#include "ring/ring.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "ring/ring_detail.h"

namespace {

constexpr short kUndoNoWait = SEM_UNDO | IPC_NOWAIT;

// Asks for a line with the intent to write it: the store then needs no second request to take it
// from the readers' caches. The compiler's prefetch only asks to read unless built for processors
// that know the instruction, which every x86-64 processor treats at worst as a no-op.
inline void prefetch_line_for_write(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}

// Both cache lines that a record may straddle.
inline void prefetch_for_write(const FlowRecord* slot) {
  prefetch_line_for_write(slot);
  prefetch_line_for_write(reinterpret_cast<const char*>(slot) + sizeof(FlowRecord) - 1);
}

inline uint32_t next_slot(uint32_t index, uint32_t slot_count) {
  const uint32_t next = index + 1;
  return next == slot_count ? 0 : next;
}

void count_drop(const Ring* ring, CollectorCounters* counters, const FlowRecord& record) {
  if (counters->total.num_fullbuf % 10000 == 0) {
    log_write(6, "shared memory is full [%u items]", ring->slot_count);
  }
  counters->total.num_fullbuf++;
  counters->hour.num_fullbuf++;
  counters->total.num_fullbufb += record.body.bytes;
  counters->hour.num_fullbufb += record.body.bytes;
  counters->total.num_fullbufp += record.body.pck;
  counters->hour.num_fullbufp += record.body.pck;
}

}  // namespace

int ring_lock(const Ring* ring) {
  // Wait for zero and take the ring in one step, so that two producers never both see it free.
  sembuf ops[2] = {{0, 0, 0}, {0, 1, kUndoNoWait}};
  while (semop(ring->sem_id, ops, 2) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    log_write(3, "semaphore lock operation failed [%d]", error);
    return -1;
  }
  return 0;
}

int ring_unlock(const Ring* ring) {
  sembuf op = {0, -1, kUndoNoWait};
  if (semop(ring->sem_id, &op, 1) != 0) {
    log_write(3, "semaphore unlock operation failed [%d]", errno);
    return -1;
  }
  return 0;
}

namespace {

void count_no_consumer(CollectorCounters* counters, const FlowRecord& record) {
  if (counters->total.num_nocons % 10000 == 0) {
    log_write(4, "no data process takes the flows of database id %u - dropped", record.id_db);
  }
  counters->total.num_nocons++;
  counters->hour.num_nocons++;
}

// A lane whose consumer is gone keeps queueing for the grace period (a data process being replaced
// finds its records waiting), then its records are dropped as they come instead of filling the lane
// and being counted as a full ring. The consumer is looked at once a second at most.
bool consumer_absent(const Ring* ring, RingLane* lane) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const auto now = static_cast<int32_t>(ts.tv_sec + 1);
  std::atomic_ref<int32_t> checked(lane->checked_at);
  std::atomic_ref<int32_t> orphan(lane->orphan_since);
  if (checked.load(std::memory_order_relaxed) != now) {
    checked.store(now, std::memory_order_relaxed);
    const int32_t pid = std::atomic_ref<int32_t>(lane->consumer_pid).load(std::memory_order_acquire);
    const bool alive = pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
    if (alive) {
      orphan.store(0, std::memory_order_relaxed);
    } else if (orphan.load(std::memory_order_relaxed) == 0) {
      orphan.store(now, std::memory_order_relaxed);
    }
  }
  const int32_t since = orphan.load(std::memory_order_relaxed);
  const uint32_t grace = ring_detail::header(ring)->grace_seconds;
  return since != 0 && static_cast<uint32_t>(now - since) >= grace;
}

void drop_no_consumer(CollectorCounters* counters, const FlowRecord* records, int count) {
  for (int i = 0; i < count; ++i) {
    if (records[i].body.kind == kFlowExtSlot) continue;
    count_no_consumer(counters, records[i]);
  }
}

// Appends a run of records of one database id to its part of the ring; the caller holds the lock.
void append_run(const Ring* ring, const ring_detail::View& view, CollectorCounters* counters,
                const FlowRecord* records, int count) {
  const uint32_t slot_count = view.size;
  FlowRecord* slots = view.slots;
  std::atomic_ref<uint32_t> read(*view.read_index);
  std::atomic_ref<uint32_t> write(*view.write_index);
  constexpr uint32_t kWriteAhead = 64;

  // Only the holder of the semaphore stores write_index, so a local copy stays true.
  uint32_t w = write.load(std::memory_order_relaxed);
  // Both indexes sit on lines that the consumers read and write all the time: touching them per
  // record makes those lines travel between processors for every flow. The free room is read once
  // and again only when it runs out (a consumer may have freed slots meanwhile), and what is written
  // is published every kPublishEvery records and at the end.
  constexpr int kPublishEvery = 64;
  uint32_t room = 0;
  int unpublished = 0;
  for (int i = 0; i < count; ++i) {
    if (room == 0 && slot_count != 0) {
      // The acquire pairs with the consumers' release, so their copy of a slot is complete before
      // the slot is written again.
      const uint32_t r = read.load(std::memory_order_acquire);
      room = (r > w ? r - w : r + slot_count - w) - 1;
    }
    if (room == 0) {
      count_drop(ring, counters, records[i]);
      if (flow_has_ext(records[i].body.kind)) ++i;  // its extension goes with it
      continue;
    }
    if (i + kWriteAhead < static_cast<uint32_t>(count)) {
      const uint32_t ahead = w + kWriteAhead;
      prefetch_for_write(&slots[ahead < slot_count ? ahead : ahead - slot_count]);
    }
    if (flow_has_ext(records[i].body.kind)) {
      // A record and its extension are stored together or dropped together, and published
      // together: a consumer never sees one without the other.
      if (i + 1 >= count || records[i + 1].body.kind != kFlowExtSlot) continue;  // malformed batch
      if (room < 2) {
        const uint32_t r = read.load(std::memory_order_acquire);
        room = (r > w ? r - w : r + slot_count - w) - 1;
      }
      if (room < 2) {
        count_drop(ring, counters, records[i]);
        ++i;
        continue;
      }
      std::memcpy(&slots[w], &records[i], sizeof(FlowRecord));
      w = next_slot(w, slot_count);
      --room;
      ++i;
    } else if (records[i].body.kind == kFlowExtSlot) {
      continue;  // an extension without its record
    }
    std::memcpy(&slots[w], &records[i], sizeof(FlowRecord));
    w = next_slot(w, slot_count);
    --room;
    if (++unpublished == kPublishEvery) {
      write.store(w, std::memory_order_release);
      unpublished = 0;
    }
  }
  if (unpublished != 0) write.store(w, std::memory_order_release);
}

}  // namespace

int ring_append(Ring* ring, CollectorCounters* counters, const FlowRecord* records, int count) {
  if (count <= 0) return 0;
  // A batch is one collector's, so it normally is one run of one database id.
  ring_detail::View view{};
  const bool has_view = ring_detail::view_of(ring, records[0].id_db, &view);  // for the prefetch only
  // The slots about to be written were last touched a lap ago and are long out of the processor's
  // caches. Asked for now, they arrive while the semaphore call runs; should another producer take
  // them first, this was only a hint.
  constexpr uint32_t kWriteAhead = 64;
  if (has_view && view.size != 0) {
    uint32_t next = std::atomic_ref<uint32_t>(*view.write_index).load(std::memory_order_relaxed);
    for (int i = 0; i < count && i < static_cast<int>(kWriteAhead); ++i) {
      prefetch_for_write(&view.slots[next]);
      next = next_slot(next, view.size);
    }
  }
  if (ring_lock(ring) != 0) return -1;
  for (int begin = 0; begin < count;) {
    const uint32_t id_db = records[begin].id_db;
    int end = begin + 1;
    while (end < count && (records[end].id_db == id_db || records[end].body.kind == kFlowExtSlot)) ++end;
    // Looked up again under the lock: the master may have changed the lanes since the prefetch.
    if (!ring_detail::view_of(ring, id_db, &view)) {
      drop_no_consumer(counters, records + begin, end - begin);
    } else if (view.lane != nullptr && consumer_absent(ring, view.lane)) {
      drop_no_consumer(counters, records + begin, end - begin);
    } else {
      append_run(ring, view, counters, records + begin, end - begin);
    }
    begin = end;
  }
  return ring_unlock(ring);
}

namespace {

constexpr uint32_t kLostRace = 0xFFFFFFFFu;

// A lane shared by several database ids can hold, at its read position, records of an id that no
// longer has a consumer there (disabled, or given a lane of its own since): nobody would ever take
// them, and every id of the lane would wait behind them. They are passed over, with the same care
// for the read position as a take. Returns the new read position, or kLostRace when another
// consumer moved it first.
uint32_t skip_unserved(Ring* ring, const ring_detail::View& view, uint32_t own_id_db, uint32_t r,
                       uint32_t w) {
  std::atomic_ref<uint32_t> read(*view.read_index);
  const FlowRecord* slots = view.slots;
  for (int skipped = 0; r != w && slots[r].id_db != own_id_db && skipped < kRingTakeMax; ++skipped) {
    ring_detail::View other{};
    if (ring_detail::view_of(ring, slots[r].id_db, &other) && other.read_index == view.read_index) break;
    uint32_t next = next_slot(r, view.size);
    // A record and its extension were published together.
    if (flow_has_ext(slots[r].body.kind) && next != w) next = next_slot(next, view.size);
    uint32_t expected = r;
    if (!read.compare_exchange_strong(expected, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return kLostRace;
    }
    r = next;
  }
  return r;
}

}  // namespace

int ring_detail::take_from(Ring* ring, uint32_t own_id_db, FlowRecord* dest, uint32_t r) {
  View view{};
  if (!view_of(ring, own_id_db, &view)) return 0;
  const uint32_t slot_count = view.size;
  if (slot_count == 0) return 0;
  const FlowRecord* slots = view.slots;
  std::atomic_ref<uint32_t> read(*view.read_index);
  std::atomic_ref<uint32_t> write(*view.write_index);

  // write_index is loaded after read_index, so every slot from r up to it is complete, as long
  // as r is still the read position.
  uint32_t w = write.load(std::memory_order_acquire);
  if (r != w && slots[r].id_db != own_id_db && view.lane != nullptr) {
    r = skip_unserved(ring, view, own_id_db, r, w);
    if (r == kLostRace) return 0;
  }
  if (r == w || slots[r].id_db != own_id_db) return 0;

  // Consumers take no lock, so r may already be stale: the owner of the record that was at r can
  // have taken it, and a producer can have put one of ours into that slot since. Taking it would
  // move read_index backwards. So the first move is made only if read_index is still r; it only
  // moves forward, so it was r all along and the slots read meanwhile were stable. From then on
  // this consumer owns the read position: while the record there is its own nobody else moves
  // it, and the owner of the next record is read before letting go of the current one.
  bool owned = false;
  int count = 0;
  for (;;) {
    std::memcpy(&dest[count], &slots[r], sizeof(FlowRecord));
    ++count;
    const uint32_t next = next_slot(r, slot_count);
    // The extension of an IPv6 record is taken with it (its producer published both at once);
    // a record with an extension is only begun when both fit.
    const bool pair = flow_has_ext(dest[count - 1].body.kind);
    bool more = pair || (count < kRingTakeMax && static_cast<uint32_t>(count) < slot_count);
    if (more) {
      if (next == w) w = write.load(std::memory_order_acquire);
      more = next != w && slots[next].id_db == own_id_db;
      if (more && !pair && count == kRingTakeMax - 1 && flow_has_ext(slots[next].body.kind)) more = false;
    }
    // Release: the copy is complete before a producer may reuse the slot.
    if (owned) {
      read.store(next, std::memory_order_release);
    } else {
      uint32_t expected = r;
      if (!read.compare_exchange_strong(expected, next, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return 0;
      }
      owned = true;
    }
    if (!more) return count;
    r = next;
  }
}

int ring_take(Ring* ring, uint32_t own_id_db, FlowRecord* dest) {
  if (ring->slot_count == 0) return 0;
  ring_detail::View view{};
  if (!ring_detail::view_of(ring, own_id_db, &view)) return 0;
  const uint32_t r = std::atomic_ref<uint32_t>(*view.read_index).load(std::memory_order_acquire);
  return ring_detail::take_from(ring, own_id_db, dest, r);
}

uint32_t ring_fill_count(uint32_t read_index, uint32_t write_index, uint32_t slot_count) {
  uint32_t fill = write_index - read_index;
  if (read_index > write_index) fill += slot_count;
  return fill;
}

uint32_t ring_occupancy(const Ring* ring) {
  const uint32_t lane_count =
      std::atomic_ref<uint32_t>(ring_detail::header(ring)->lane_count).load(std::memory_order_acquire);
  if (lane_count == 0) {
    const uint32_t r = ring_detail::read_index(ring).load(std::memory_order_acquire);
    const uint32_t w = ring_detail::write_index(ring).load(std::memory_order_acquire);
    return ring_fill_count(r, w, ring->slot_count);
  }
  uint32_t fill = 0;
  RingLane* table = ring_detail::lanes(ring);
  for (uint32_t i = 0; i < lane_count && i < static_cast<uint32_t>(kRingLaneMax); ++i) {
    // A shared lane is counted once, through the entry that owns its slots.
    if (std::atomic_ref<uint32_t>(table[i].shares).load(std::memory_order_acquire) != 0) continue;
    const uint32_t r = std::atomic_ref<uint32_t>(table[i].read_index).load(std::memory_order_acquire);
    const uint32_t w = std::atomic_ref<uint32_t>(table[i].write_index).load(std::memory_order_acquire);
    fill += ring_fill_count(r, w, table[i].size);
  }
  return fill;
}

uint32_t ring_lane_occupancy(const Ring* ring, uint32_t id_db) {
  ring_detail::View view{};
  if (!ring_detail::view_of(ring, id_db, &view)) return 0;
  const uint32_t r = std::atomic_ref<uint32_t>(*view.read_index).load(std::memory_order_acquire);
  const uint32_t w = std::atomic_ref<uint32_t>(*view.write_index).load(std::memory_order_acquire);
  return ring_fill_count(r, w, view.size);
}

void ring_fill_update(uint32_t* max, uint32_t* avg, uint32_t* count, uint32_t fill) {
  if (fill > *max) *max = fill;
  if (*count == 0) {
    *avg = fill;
  } else {
    const uint64_t weighted = static_cast<uint64_t>(*avg) * *count + fill;
    *avg = static_cast<uint32_t>(weighted / (static_cast<uint64_t>(*count) + 1));
  }
  ++*count;
  // Back to weight 1/31 now and then, so that the average follows a changed load again.
  if (*count == 900) *count = 30;
}
