#include "decode/decode.h"

#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "decode/decode_fixed.h"
#include "decode/decode_sflow.h"
#include "flow/process_flow.h"

namespace {

// With a large conversation cache, classifying a flow waits for memory several times, and on a
// virtual machine even a prefetch waits while its address is translated. So the flows of a datagram
// are decoded first, up to kBatch at a time; then all of them ask for their cache slots, then for
// the entries those slots point at, each in a tight loop where the waits overlap, and only then are
// they processed, in datagram order. With a small cache the flows go straight to process_flow.
constexpr unsigned kBatch = 64;

// A waiting flow keeps what process_flow reads besides its body: the decoder overwrites them with
// the next record.
struct Pending {
  FlowBody flows[kBatch];
  FlowExt flows6[kBatch];
  uint32_t rates[kBatch];
  unsigned count = 0;
};
Pending g_pending;

void process_pending(WorkerCollector* c) {
  const unsigned n = g_pending.count;
  g_pending.count = 0;
  for (unsigned j = 0; j < n; ++j) app_prefetch(c, g_pending.flows[j], AppPrefetch::kSlots);
  for (unsigned j = 0; j < n; ++j) app_prefetch(c, g_pending.flows[j], AppPrefetch::kEntry);
  for (unsigned j = 0; j < n; ++j) {
    c->flow = g_pending.flows[j];
    if (c->flow.kind == kFlowIpv6) c->flow6 = g_pending.flows6[j];
    c->announced_rate = g_pending.rates[j];
    process_flow(c);
  }
}

// The decoders' callback: the flow waits for the rest of its datagram.
void decoded(WorkerCollector* c) {
  const unsigned j = g_pending.count++;
  g_pending.flows[j] = c->flow;
  if (c->flow.kind == kFlowIpv6) g_pending.flows6[j] = c->flow6;
  g_pending.rates[j] = c->announced_rate;
  if (g_pending.count == kBatch) process_pending(c);
}

}  // namespace

DecodeFn decoder_for_version(uint32_t version) {
  switch (version) {
    case 1:
      return decode_v1;
    case 5:
      return decode_v5;
    case 6:
      return decode_v6;
    case 7:
      return decode_v7;
    case 9:
      return decode_v9;
    case 10:
      return decode_v10;
    default:
      return nullptr;
  }
}

int decode_datagram(WorkerCollector* c) {
  if (c->data == nullptr || c->length < kMinDatagramLength) return kDecodeTooShort;
  DecodeFn decode =
      sflow_recognised(c->data, c->length) ? decode_sflow : decoder_for_version(decode_detail::be16(c->data));
  if (decode == nullptr) return kDecodeUnsupportedVersion;
  c->announced_rate = 0;
  // Every flow asks whether its exporter sent over IPv6 (for a second ring slot with its address).
  c->exporter6 = exporter_is_v6(c->exporter);
  if (!app_cache_is_large(c)) return decode(c, process_flow);
  const int result = decode(c, decoded);
  // Flows decoded before a fault in the datagram are kept.
  process_pending(c);
  return result;
}
