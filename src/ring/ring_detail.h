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

// ring_take for a consumer that found `read_index` at the read position: the value may already be
// stale when the consumer goes on, which this must survive.
int take_from(Ring* ring, uint32_t own_id_db, FlowRecord* dest, uint32_t read_index);

}  // namespace ring_detail
