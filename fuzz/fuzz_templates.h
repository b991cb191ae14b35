// What the template-based decoders' fuzz targets share: a flow sink that checks what a decoder hands
// on, and the pieces from which they build well-framed datagrams out of fuzz input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_writer.h"
#include "collector/worker_collector.h"
#include "flow/process_flow.h"

namespace fuzz_templates {

inline void drain(WorkerCollector*, FlowBatch* batch) {
  batch->count = 0;
}

// Checks what the decoder may hand on: a body of export version `Version` from this exporter; an
// IPv6 flow with its extension and without IPv4 addresses.
template <int Version>
void check_flow(WorkerCollector* c) {
  if (c->flow.ver != Version || c->flow.rt != exporter_v4(c->exporter)) __builtin_trap();
  if (c->flow.kind == kFlowIpv6 &&
      (c->flow6.kind != kFlowExtSlot || c->flow.sip != 0 || c->flow.dip != 0 || c->flow.nh != 0)) {
    __builtin_trap();
  }
  if (c->flow.kind != 0 && c->flow.kind != kFlowIpv6) __builtin_trap();
  process_flow(c);
}

class Recipe {
 public:
  Recipe(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool more() const { return i_ < n_; }
  uint8_t next() { return i_ < n_ ? p_[i_++] : 0; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};

using test_support::put16;

// Writes the length of the set that begins at `start` into its header.
inline void close_set(std::vector<uint8_t>& out, size_t start) {
  const size_t length = out.size() - start;
  out[start + 2] = static_cast<uint8_t>(length >> 8);
  out[start + 3] = static_cast<uint8_t>(length);
}

}  // namespace fuzz_templates
