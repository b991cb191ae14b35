/*
 * Decodes version 5 datagrams, taking the header's sampling rate first.
 */
#include "decode/decode_fixed.h"
#include "decode/exporter_sampling.h"

int decode_v5(WorkerCollector* collector, FlowCallback callback) {
  // The sampling field ends at byte 24; shorter input announces 0.
  collector->announced_rate =
      collector->data != nullptr && collector->length >= 24 ? exporter_sampling_from_v5(collector->data) : 0;
  return decode_detail::decode_fixed<5, 24, 48, decode_detail::fill_v5_record>(collector, callback);
}
