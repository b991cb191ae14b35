/*
 * Decodes version 5 datagrams, with a 24-byte header and 48-byte records.
 */
#include "collect/decode_fixed.h"

int decode_v5(WorkerCollector* collector, FlowCallback callback) {
  return decode_detail::decode_fixed<5, 24, 48, decode_detail::fill_v5_record>(collector, callback);
}
