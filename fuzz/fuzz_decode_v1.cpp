// Version 1 datagrams of any shape through the decoder and the per-flow step.
#include <cstddef>
#include <cstdint>

#include "collector/worker_collector.h"
#include "core/log.h"
#include "decode/decode.h"
#include "flow/process_flow.h"

namespace {

// Each input goes straight to decode_v1 with process_flow as its callback, on a collector and
// batch kept between inputs; flushing just zeroes the count.
void drain(WorkerCollector*, FlowBatch* batch) {
  batch->count = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* batch = new FlowBatch();
  static auto* c = [] {
    log_set_level(-1);
    auto* w = new WorkerCollector();
    w->matched_device = -1;
    w->batch = batch;
    return w;
  }();
  // The batch outlives the call, so records left from the previous input are discarded first.
  batch->count = 0;
  batch->flush = drain;
  c->data = data;
  c->length = static_cast<uint32_t>(size);
  c->exporter = exporter_from_v4(0x7F000001);
  decode_v1(c, process_flow);
  return 0;
}
