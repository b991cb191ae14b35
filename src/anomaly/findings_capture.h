// Test support (no tests of its own): rows, configuration and the findings a flush would insert,
// read back from the statement text.
#pragma once

#include <string>
#include <vector>

#include "anomaly/detectors.h"

struct Finding {
  unsigned cid = 0, dt = 0, na = 0, nas = 0, srct = 0, src = 0, dstt = 0, dst = 0;
  double prb = 0;
  std::string p[10];
  std::string src6, dst6;  // 32 hex digits in an IPv6 row, else empty
};

// Statements sent by flushes since the last take, and the rows they carry.
struct FlushCapture {
  std::vector<std::string> statements;
  std::vector<Finding> findings;
  void install();
  void clear() { statements.clear(), findings.clear(); }
};

std::vector<Finding> parse_insert(const std::string& statement);

inline DetectorRow make_row(int proto, uint32_t sip, uint32_t dip, int sp, int dp, uint64_t pck,
                            uint64_t bytes = 0, int flags = 0) {
  DetectorRow r{};
  r.proto = static_cast<uint8_t>(proto);
  r.sip = sip;
  r.dip = dip;
  r.sp = static_cast<uint16_t>(sp);
  r.dp = static_cast<uint16_t>(dp);
  r.pck = pck;
  r.bytes = bytes != 0 ? bytes : pck * 100;
  r.flags = static_cast<uint8_t>(flags);
  return r;
}

// A collector's detectors with one configuration row per (na, parameters).
struct ConfigEntry {
  int na;
  std::vector<std::string> p;
};
void configure(CollectorDetectors* d, const std::vector<ConfigEntry>& entries);
