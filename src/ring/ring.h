// The shared-memory ring of flow records between the workers (producers, serialised by one
// System V semaphore) and the data processes (lock-free consumers), and the master's handling
// of the two IPC objects that carry it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/collector_counters.h"
#include "ring/flow_record.h"

// Offset 0 of the segment. The indexes are accessed through std::atomic_ref only.
struct RingHeader {
  uint32_t lane_count;     // 0: one shared ring for every database id (the header's indexes)
  uint32_t grace_seconds;  // how long a lane without a consumer still queues records
  uint8_t reserved[8];
  uint32_t read_index;   // next slot a consumer takes; written by consumers only
  uint32_t write_index;  // next slot a producer fills; written under the semaphore only
};

static_assert(sizeof(RingHeader) == 24);
static_assert(offsetof(RingHeader, read_index) == 16);
static_assert(offsetof(RingHeader, write_index) == 20);
// Other processes see the indexes through the same physical memory, so the atomic must be the
// plain 32-bit word itself, without a lock hidden beside it.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(uint32_t));

constexpr uint32_t kRingSlotOffset = sizeof(RingHeader);

// A split ring gives each database id a lane of its own: a slow or absent data process then fills
// only its own lane. The lane table takes the first kRingLaneSlots slots of the segment; each
// lane's indexes count from its first slot.
constexpr int kRingLaneMax = 16;
// How long a lane whose data process is gone still queues (a replacement finds the records there).
constexpr uint32_t kRingConsumerGraceSeconds = 10;
struct RingLane {
  uint32_t id_db;
  uint32_t base;  // first slot of the lane
  uint32_t size;  // slots in the lane
  uint32_t read_index;
  uint32_t write_index;
  int32_t consumer_pid;  // the data process draining the lane, 0 when none has claimed it
  int32_t orphan_since;  // monotonic second (+1) since which producers found no consumer, 0 if one
  int32_t checked_at;    // monotonic second (+1) of the last look at the consumer
  // A database id enabled while the daemon runs has no slots of its own: it shares those and the
  // indexes of entry `shares` - 1 (0: the lane's own slots), and its consumer takes its runs there.
  uint32_t shares;
  // Its database id was disabled and its data process is gone: the entry is free for another id,
  // and so are its slots once no other entry shares them.
  uint32_t released;
  uint32_t reserved[6];
};
static_assert(sizeof(RingLane) == 64);
constexpr uint32_t kRingLaneSlots =
    (kRingLaneMax * sizeof(RingLane) + sizeof(FlowRecord) - 1) / sizeof(FlowRecord);
// Header plus the 160 bytes at the end of the segment that are never used.
constexpr uint32_t kRingOverhead = 184;
constexpr int kRingTakeMax = 10000;
constexpr key_t kRingStaticKey = static_cast<key_t>(0xFEDC6789u);

// A process's view of the ring. A zeroed handle with sem_id and shm_id -1 holds nothing.
struct Ring {
  int sem_id;
  int shm_id;
  void* addr;  // attached segment, nullptr while detached
  uint32_t slot_count;
};

// (shm_size - 184) / 80; 0 for sizes that cannot hold a slot.
uint32_t ring_slot_count(uint32_t shm_size);

// ftok(path, low 8 bits of unit_id), or the static key after logging the failure.
key_t ring_ipc_key(const char* path, int unit_id);

// The keys of the System V segments that process `pid` created (from /proc/sysvipc/shm), at most
// `max`. Returns how many.
int ring_keys_of(pid_t pid, key_t* keys, int max);

// Master start-up: creates (replacing any left-over objects of the key) the semaphore set and the
// segment, empties the ring and leaves the segment detached. `*sem_created` / `*shm_created` are
// set as soon as the object exists, also on failure, so that the shutdown removes exactly those.
// Objects of the key that a running velmd other than this process created (another unit whose key
// is the same) are left alone: -1 after logging.
// Returns 0, or -1 (semaphore), -2 (segment), -3 (attach) after logging.
int ring_create(key_t key, uint32_t shm_size, uint32_t slot_count, Ring* out, bool* sem_created,
                bool* shm_created);
// Splits an attached, empty ring into equal lanes, one per database id in `id_dbs` (at most
// kRingLaneMax, duplicates ignored). Records of an id without a lane are then dropped and counted as
// having no consumer, as are records of a lane whose consumer has been absent for `grace_seconds`.
// Returns the number of lanes, or -1 when the ids do not fit (logged; the ring stays shared).
int ring_split(Ring* ring, const uint32_t* id_dbs, int count, uint32_t grace_seconds);
// Master, every supervision cycle, before it starts the data processes of `id_dbs` (the database ids
// enabled now; ring attached, lock not held): an id without a lane gets a released lane of its own
// or, failing that, shares the lane with the fewest ids; an id no longer enabled whose data process
// is gone gives its lane back. Nothing on a shared ring, which serves every id. Returns the number of
// changes, or -1 when the lock failed (logged).
int ring_update_lanes(Ring* ring, const uint32_t* id_dbs, int count);
// A data process claims (pid) or gives up (0) the lane of its database id; no-op on a shared ring.
void ring_claim_lane(Ring* ring, uint32_t id_db, int pid);

// Removes the objects this start-up created. Returns 0, or -1 when a removal failed (logged).
int ring_destroy(Ring* ring, bool sem_created, bool shm_created);

// Worker and data process start-up: looks up both objects and attaches the segment.
// Returns 0, or -1 after logging (the caller exits with status 1).
int ring_attach(key_t key, uint32_t shm_size, uint32_t slot_count, Ring* out);

// Reads every page of an attached ring once, so that the first lap costs no more than later ones
// (on a virtual machine the first touch of a page can cost microseconds). Long for a large ring:
// a worker calls it once its socket is open, so that the kernel queues what arrives meanwhile.
void ring_touch(const Ring* ring);
// Attaches the segment of ring->shm_id when it is not attached. Returns 0 or -1 (logged).
int ring_map(Ring* ring);
// Detaches the segment when it is attached. Returns 0 or -1 (logged).
int ring_detach(Ring* ring);

// Producer lock around one batch. Both return 0, or -1 after logging (the worker exits 1).
int ring_lock(const Ring* ring);
int ring_unlock(const Ring* ring);

// Appends `count` records in order under the lock, each into the lane of its database id; a record
// that meets a full lane is dropped and counted in `counters` (num_fullbuf), one whose database id
// has no consumer too (num_nocons). Returns 0, or -1 when the lock or unlock failed.
int ring_append(Ring* ring, CollectorCounters* counters, const FlowRecord* records, int count);

// Moves the run of records of `own_id_db` at the read position (at most kRingTakeMax) into
// `dest`, which must have room for kRingTakeMax records. Returns how many it moved.
int ring_take(Ring* ring, uint32_t own_id_db, FlowRecord* dest);

// Queued records by the fill formula, from indexes read without the lock.
uint32_t ring_fill_count(uint32_t read_index, uint32_t write_index, uint32_t slot_count);
uint32_t ring_occupancy(const Ring* ring);
// Queued records a consumer of `id_db` still has to wait for: its lane, or the whole shared ring.
uint32_t ring_lane_occupancy(const Ring* ring, uint32_t id_db);

// The master's running fill statistics: largest fill, running average over at most 899 samples.
void ring_fill_update(uint32_t* max, uint32_t* avg, uint32_t* count, uint32_t fill);
