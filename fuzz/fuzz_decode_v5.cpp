// Version 5, 6 and 7 datagrams through the decoders and the per-flow step. The first input byte
// picks the version and whether the collector samples; the rest is the datagram.
#include <cstddef>
#include <cstdint>

#include "collector/worker_collector.h"
#include "core/log.h"
#include "decode/decode.h"
#include "flow/process_flow.h"

namespace {

void drain(WorkerCollector*, FlowBatch* batch) {
  batch->count = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* batch = new FlowBatch();
  static auto* c = [] {
    log_set_level(-1);
    auto* w = new WorkerCollector();
    w->batch = batch;
    return w;
  }();
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  static const DecodeFn decoders[] = {decode_v5, decode_v6, decode_v7};
  batch->count = 0;
  batch->flush = drain;
  c->matched_device = -1;
  c->device_count = 0;
  if (selector & 0x4) {
    c->devices[0] = DeviceEntry{exporter_from_v4(0x7F000001), (selector >> 4) & 0x3, selector >> 6, 0};
    c->device_count = 1;
    c->matched_device = 0;
  }
  c->data = data + 1;
  c->length = static_cast<uint32_t>(size - 1);
  c->exporter = exporter_from_v4(0x7F000001);
  decoders[(selector & 0x3) % 3](c, process_flow);
  return 0;
}
