/*
 * Hands fill_v1_record to the shared decode_fixed as a template argument, supplying version 1's
 * own offsets.
 */
#include "decode/decode_fixed.h"

namespace {

using namespace decode_detail;

void fill_v1_record(FlowBody& f, const uint8_t* r, const ExportClock& base) {
  fill_common_record(f, r, base);
  // Single bytes, so no byte-order conversion applies.
  f.proto = r[38];
  f.tos = r[39];
  f.flags = r[40];
}

}  // namespace

int decode_v1(WorkerCollector* collector, FlowCallback callback) {
  return decode_fixed<1, 16, 48, fill_v1_record>(collector, callback);
}
