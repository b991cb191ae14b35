/*
 * Decodes version 7's 52-byte records through fill_v5_record, itself setting no announced_rate.
 */
#include "decode/decode_fixed.h"

int decode_v7(WorkerCollector* collector, FlowCallback callback) {
  return decode_detail::decode_fixed<7, 24, 52, decode_detail::fill_v5_record>(collector, callback);
}
