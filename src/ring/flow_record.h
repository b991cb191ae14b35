// The record of one flow as it travels through the ring, and its 72-byte body.
#pragma once

#include <cstddef>
#include <cstdint>

// Field order and sizes are fixed: filters and flow-table columns address fields by body offset.
struct FlowBody {
  int32_t st;  // flow start, seconds since the epoch
  uint32_t reserved0;
  uint64_t bytes;
  uint64_t pck;
  uint32_t sip;  // host order, first octet most significant
  uint32_t dip;
  uint8_t proto;
  uint8_t reserved1[3];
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
  uint8_t reserved2[3];
  uint32_t rt;  // exporter address
  int32_t et;   // flow end, seconds since the epoch
};

struct FlowRecord {
  uint32_t id_db;
  uint32_t cid;
  FlowBody body;
};

static_assert(sizeof(FlowBody) == 72);
static_assert(sizeof(FlowRecord) == 80);
static_assert(offsetof(FlowRecord, id_db) == 0);
static_assert(offsetof(FlowRecord, cid) == 4);
static_assert(offsetof(FlowRecord, body) == 8);
static_assert(offsetof(FlowBody, st) == 0);
static_assert(offsetof(FlowBody, reserved0) == 4);
static_assert(offsetof(FlowBody, bytes) == 8);
static_assert(offsetof(FlowBody, pck) == 16);
static_assert(offsetof(FlowBody, sip) == 24);
static_assert(offsetof(FlowBody, dip) == 28);
static_assert(offsetof(FlowBody, proto) == 32);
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
static_assert(offsetof(FlowBody, rt) == 64);
static_assert(offsetof(FlowBody, et) == 68);
