/*
 * Decodes version 6 datagrams as 52-byte records through version 5's record filler.
 */
#include "decode/decode_fixed.h"

int decode_v6(WorkerCollector* collector, FlowCallback callback) {
  return decode_detail::decode_fixed<6, 24, 52, decode_detail::fill_v5_record>(collector, callback);
}
