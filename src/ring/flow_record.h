// The record of one flow as it travels through the ring, and its 72-byte body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Field order and sizes are fixed: filters and flow-table columns address fields by body offset.
// AS numbers and interface indexes are 32 bits wide; their high halves live in bytes that once were
// reserved, so that every field an IPv4 flow had before keeps its offset and meaning.
struct FlowBody {
  int32_t st;  // flow start, seconds since the epoch
  uint16_t sas_hi;
  uint16_t das_hi;
  uint64_t bytes;
  uint64_t pck;
  uint32_t sip;  // host order, first octet most significant
  uint32_t dip;
  uint8_t proto;
  uint8_t kind;  // kFlowIpv6, kFlowExporter6: a FlowExt slot follows this record in the ring
  uint16_t sif_hi;
  uint32_t app;
  uint16_t sp;
  uint16_t dp;  // ICMP: type * 256 + code
  uint32_t nh;
  uint16_t sif;
  uint16_t dif;
  uint8_t flags;
  uint8_t tos;
  uint16_t sas;
  uint16_t das;
  uint8_t smask;
  uint8_t dmask;
  uint8_t ver;
  uint8_t reserved2;
  uint16_t dif_hi;
  uint32_t rt;  // exporter address
  int32_t et;   // flow end, seconds since the epoch
};

// FlowBody::kind. An IPv6 flow keeps its counts, ports and times in its FlowBody (its sip, dip and
// nh stay 0) and its addresses in a FlowExt that the producer puts into the very next slot of the
// same batch; both travel and are taken together. IPv4 records stay one plain slot.
constexpr uint8_t kFlowIpv6 = 1;
constexpr uint8_t kFlowExtSlot = 2;  // this slot is the FlowExt of the record before it
// An IPv4 flow of an exporter that sent over IPv6: its FlowExt slot follows as for kFlowIpv6 and
// carries only the exporter's address (rt6); the flow's own addresses stay in the body.
constexpr uint8_t kFlowExporter6 = 3;

// Whether a FlowExt slot follows the record.
inline bool flow_has_ext(uint8_t kind) {
  return kind == kFlowIpv6 || kind == kFlowExporter6;
}

// The addresses of an IPv6 flow, as the body of the slot after its record. `kind` sits where the
// body's own kind does, so that a reader of any slot can tell the two apart.
struct FlowExt {
  uint8_t sip6[16];  // network order
  uint8_t dip6[16];
  uint8_t reserved0;
  uint8_t kind;  // kFlowExtSlot
  uint8_t reserved1[2];
  uint8_t nh6[16];
  uint8_t rt6[16];  // the exporter's address when it sent over IPv6 (its rt is 0 then), else zero
  uint8_t reserved2[4];
};

struct FlowRecord {
  uint32_t id_db;
  uint32_t cid;
  FlowBody body;
};

inline FlowExt flow_ext_of(const FlowRecord& slot) {
  FlowExt e;
  std::memcpy(&e, &slot.body, sizeof e);
  return e;
}
inline void put_flow_ext(FlowRecord& slot, const FlowExt& e) {
  std::memcpy(&slot.body, &e, sizeof e);
}

inline uint32_t flow_sas(const FlowBody& f) {
  return static_cast<uint32_t>(f.sas_hi) << 16 | f.sas;
}
inline uint32_t flow_das(const FlowBody& f) {
  return static_cast<uint32_t>(f.das_hi) << 16 | f.das;
}
inline uint32_t flow_sif(const FlowBody& f) {
  return static_cast<uint32_t>(f.sif_hi) << 16 | f.sif;
}
inline uint32_t flow_dif(const FlowBody& f) {
  return static_cast<uint32_t>(f.dif_hi) << 16 | f.dif;
}
inline void set_flow_sas(FlowBody& f, uint32_t v) {
  f.sas = static_cast<uint16_t>(v);
  f.sas_hi = static_cast<uint16_t>(v >> 16);
}
inline void set_flow_das(FlowBody& f, uint32_t v) {
  f.das = static_cast<uint16_t>(v);
  f.das_hi = static_cast<uint16_t>(v >> 16);
}
inline void set_flow_sif(FlowBody& f, uint32_t v) {
  f.sif = static_cast<uint16_t>(v);
  f.sif_hi = static_cast<uint16_t>(v >> 16);
}
inline void set_flow_dif(FlowBody& f, uint32_t v) {
  f.dif = static_cast<uint16_t>(v);
  f.dif_hi = static_cast<uint16_t>(v >> 16);
}

static_assert(sizeof(FlowBody) == 72);
static_assert(sizeof(FlowRecord) == 80);
static_assert(offsetof(FlowRecord, id_db) == 0);
static_assert(offsetof(FlowRecord, cid) == 4);
static_assert(offsetof(FlowRecord, body) == 8);
static_assert(offsetof(FlowBody, st) == 0);
static_assert(offsetof(FlowBody, sas_hi) == 4);
static_assert(offsetof(FlowBody, das_hi) == 6);
static_assert(offsetof(FlowBody, bytes) == 8);
static_assert(offsetof(FlowBody, pck) == 16);
static_assert(offsetof(FlowBody, sip) == 24);
static_assert(offsetof(FlowBody, dip) == 28);
static_assert(offsetof(FlowBody, proto) == 32);
static_assert(offsetof(FlowBody, kind) == 33);
static_assert(offsetof(FlowBody, sif_hi) == 34);
static_assert(offsetof(FlowBody, app) == 36);
static_assert(offsetof(FlowBody, sp) == 40);
static_assert(offsetof(FlowBody, dp) == 42);
static_assert(offsetof(FlowBody, nh) == 44);
static_assert(offsetof(FlowBody, sif) == 48);
static_assert(offsetof(FlowBody, dif) == 50);
static_assert(offsetof(FlowBody, flags) == 52);
static_assert(offsetof(FlowBody, tos) == 53);
static_assert(offsetof(FlowBody, sas) == 54);
static_assert(offsetof(FlowBody, das) == 56);
static_assert(offsetof(FlowBody, smask) == 58);
static_assert(offsetof(FlowBody, dmask) == 59);
static_assert(offsetof(FlowBody, ver) == 60);
static_assert(offsetof(FlowBody, dif_hi) == 62);
static_assert(offsetof(FlowBody, rt) == 64);
static_assert(offsetof(FlowBody, et) == 68);
static_assert(sizeof(FlowExt) == sizeof(FlowBody));
static_assert(offsetof(FlowExt, kind) == offsetof(FlowBody, kind));
static_assert(offsetof(FlowExt, nh6) == 36);
static_assert(offsetof(FlowExt, rt6) == 52);
