// Pieces of the ring shared by its own sources and its unit test; not for other modules.
#pragma once

#include <atomic>
#include <cstdint>

#include "ring/ring.h"

namespace ring_detail {

inline RingHeader* header(const Ring* ring) {
  return static_cast<RingHeader*>(ring->addr);
}

inline FlowRecord* slots(const Ring* ring) {
  return reinterpret_cast<FlowRecord*>(static_cast<char*>(ring->addr) + kRingSlotOffset);
}

inline std::atomic_ref<uint32_t> read_index(const Ring* ring) {
  return std::atomic_ref<uint32_t>(header(ring)->read_index);
}
inline std::atomic_ref<uint32_t> write_index(const Ring* ring) {
  return std::atomic_ref<uint32_t>(header(ring)->write_index);
}

inline RingLane* lanes(const Ring* ring) {
  return reinterpret_cast<RingLane*>(slots(ring));
}

// The part of the ring one database id's records go through: a lane of a split ring, or the whole
// shared ring. Indexes count from `slots`.
struct View {
  FlowRecord* slots;
  uint32_t size;
  uint32_t* read_index;
  uint32_t* write_index;
  RingLane* lane;  // nullptr on a shared ring
};

// Returns false when the ring is split and `id_db` has no lane.
inline bool view_of(const Ring* ring, uint32_t id_db, View* out) {
  RingHeader* h = header(ring);
  const uint32_t lane_count = std::atomic_ref<uint32_t>(h->lane_count).load(std::memory_order_acquire);
  if (lane_count == 0) {
    *out = View{slots(ring), ring->slot_count, &h->read_index, &h->write_index, nullptr};
    return true;
  }
  RingLane* table = lanes(ring);
  const uint32_t n = lane_count < static_cast<uint32_t>(kRingLaneMax) ? lane_count : kRingLaneMax;
  for (uint32_t i = 0; i < n; ++i) {
    if (table[i].id_db != id_db) continue;
    if (std::atomic_ref<uint32_t>(table[i].released).load(std::memory_order_acquire) != 0) continue;
    const uint32_t shares = std::atomic_ref<uint32_t>(table[i].shares).load(std::memory_order_acquire);
    RingLane* host = shares != 0 && shares <= n ? &table[shares - 1] : &table[i];
    *out = View{slots(ring) + host->base, host->size, &host->read_index, &host->write_index, &table[i]};
    return true;
  }
  return false;
}

// ring_take for a consumer that found `read_index` at the read position: the value may already be
// stale when the consumer goes on, which this must survive.
int take_from(Ring* ring, uint32_t own_id_db, FlowRecord* dest, uint32_t read_index);

}  // namespace ring_detail
