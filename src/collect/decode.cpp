#include "collect/decode.h"

#include "collect/app_classify.h"
#include "collect/decode_fixed.h"
#include "collect/process_flow.h"
#include "collect/worker_collector.h"

namespace {

// With a large conversation cache, flows are decoded this far ahead of the one being processed:
// classifying a flow then waits for memory several times, and started ahead, the waits of several
// flows overlap. With a small cache the flows go straight to process_flow.
constexpr unsigned kLookahead = 8;

// The decoded flows not yet processed, oldest first (one more than the lookahead: the newest is
// stored before the oldest is taken out).
struct Pending {
  FlowBody flows[kLookahead + 1];
  unsigned first = 0;
  unsigned count = 0;
};
Pending g_pending;

void process_oldest(WorkerCollector* c) {
  c->flow = g_pending.flows[g_pending.first];
  g_pending.first = (g_pending.first + 1) % (kLookahead + 1);
  --g_pending.count;
  process_flow(c);
}

// The decoders' callback: the flow waits while its cache lines load, and the oldest waiting flow is
// processed, in the order the datagram holds them.
void decoded(WorkerCollector* c) {
  app_prefetch(c, c->flow, AppPrefetch::kSlots);
  g_pending.flows[(g_pending.first + g_pending.count) % (kLookahead + 1)] = c->flow;
  ++g_pending.count;
  // Halfway, the slots of a flow have arrived and show where its entry lies.
  if (g_pending.count > kLookahead / 2) {
    const unsigned halfway = (g_pending.first + g_pending.count - 1 - kLookahead / 2) % (kLookahead + 1);
    app_prefetch(c, g_pending.flows[halfway], AppPrefetch::kEntry);
  }
  if (g_pending.count > kLookahead) process_oldest(c);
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
    default:
      return nullptr;
  }
}

int decode_datagram(WorkerCollector* c) {
  if (c->data == nullptr || c->length < kMinDatagramLength) return kDecodeTooShort;
  DecodeFn decode = decoder_for_version(decode_detail::be16(c->data));
  if (decode == nullptr) return kDecodeUnsupportedVersion;
  if (!app_cache_is_large(c)) return decode(c, process_flow);
  const int result = decode(c, decoded);
  // Flows decoded before a fault in the datagram are kept.
  while (g_pending.count > 0) process_oldest(c);
  return result;
}
