// Byte readers shared by the decoders, and the record loop of the fixed-layout export versions.
#pragma once

#include <cstdint>
#include <cstring>

#include "collector/worker_collector.h"
#include "decode/decode.h"

namespace decode_detail {

// Export fields are big-endian and may sit at any alignment inside the datagram.
inline uint16_t be16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap16(v);
}
inline uint32_t be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
inline uint64_t be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

// The export clock of one datagram: its unix_secs and sysUptime (milliseconds). A router uptime U
// of a flow becomes epoch seconds through the time base unix_secs - sysUptime / 1000; the offset of
// U from sysUptime is taken modulo 2^32, as the exporter means it, so that times taken before the
// 32-bit uptime wrapped (every 49.7 days) and exported after it stay just before the export.
struct ExportClock {
  uint32_t unix_secs;
  uint32_t uptime_ms;
};
inline ExportClock export_clock(const uint8_t* header) {
  return ExportClock{be32(header + 8), be32(header + 4)};
}
inline int32_t uptime_to_epoch(const ExportClock& clock, uint32_t uptime_ms) {
  const auto offset = static_cast<int32_t>(uptime_ms - clock.uptime_ms);
  const int64_t unwrapped = static_cast<int64_t>(clock.uptime_ms) + offset;  // below 0 across a wrap
  // Whole seconds of the uptime, rounded down also before the wrap, so that they match the time
  // base's truncated sysUptime / 1000.
  const int64_t seconds = unwrapped >= 0 ? unwrapped / 1000 : -((-unwrapped + 999) / 1000);
  const uint32_t base = clock.unix_secs - clock.uptime_ms / 1000u;
  return static_cast<int32_t>(base + static_cast<uint32_t>(seconds));
}

// The first 36 bytes, which versions 1, 5, 6 and 7 lay out alike.
inline void fill_common_record(FlowBody& f, const uint8_t* r, const ExportClock& base) {
  f.sip = be32(r);
  f.dip = be32(r + 4);
  f.nh = be32(r + 8);
  f.sif = be16(r + 12);
  f.dif = be16(r + 14);
  f.pck = be32(r + 16);
  f.bytes = be32(r + 20);
  f.st = uptime_to_epoch(base, be32(r + 24));
  f.et = uptime_to_epoch(base, be32(r + 28));
  f.sp = be16(r + 32);
  f.dp = be16(r + 34);
}

// The record layout of versions 5, 6 and 7 (6 and 7 carry 4 more bytes that are not read).
inline void fill_v5_record(FlowBody& f, const uint8_t* r, const ExportClock& base) {
  fill_common_record(f, r, base);
  f.flags = r[37];
  f.proto = r[38];
  f.tos = r[39];
  f.sas = be16(r + 40);
  f.das = be16(r + 42);
  f.smask = r[44];
  f.dmask = r[45];
}

using FillFn = void (*)(FlowBody& flow, const uint8_t* record, const ExportClock& clock);

// The record count follows from the datagram length alone; a trailing partial record is ignored.
template <uint8_t Version, uint32_t HeaderLength, uint32_t RecordLength, FillFn Fill>
int decode_fixed(WorkerCollector* c, FlowCallback callback) {
  const uint8_t* data = c->data;
  if (data == nullptr || c->length < HeaderLength) return -1;
  const ExportClock base = export_clock(data);
  const uint32_t records = (c->length - HeaderLength) / RecordLength;
  const uint8_t* r = data + HeaderLength;
  for (uint32_t i = 0; i < records; ++i, r += RecordLength) {
    FlowBody& f = c->flow;
    f = FlowBody{};
    f.ver = Version;
    f.rt = exporter_v4(c->exporter);
    Fill(f, r, base);
    callback(c);
  }
  return 0;
}

}  // namespace decode_detail
