/*
 * Decodes version 1 datagrams by giving decode_fixed the 16-byte header size, the 48-byte record
 * size and fill_v1_record, which reads each field at a fixed offset.
 */
#include "collect/decode_fixed.h"

namespace {

using namespace decode_detail;

void fill_v1_record(FlowBody& f, const uint8_t* r, uint32_t base) {
  f.sip = be32(r);
  f.dip = be32(r + 4);
  f.nh = be32(r + 8);
  f.sif = be16(r + 12);
  f.dif = be16(r + 14);
  f.pck = be32(r + 16);
  f.bytes = be32(r + 20);
  // Record times are uptime values; base turns them into epoch time.
  f.st = uptime_to_epoch(base, be32(r + 24));
  f.et = uptime_to_epoch(base, be32(r + 28));
  f.sp = be16(r + 32);
  f.dp = be16(r + 34);
  f.proto = r[38];
  f.tos = r[39];
  f.flags = r[40];
}

}  // namespace

int decode_v1(WorkerCollector* collector, FlowCallback callback) {
  return decode_fixed<1, 16, 48, fill_v1_record>(collector, callback);
}
