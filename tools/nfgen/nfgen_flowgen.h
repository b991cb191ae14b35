// Deterministic flow synthesis for the NetFlow generator: random source (seeded), exporter clock
// and flow shapes whose times and sizes a collector accepts by default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nfgen_attack.h"
#include "nfgen_encode.h"

// xoshiro256** generator: fixed output for a given seed on every platform.
struct NfRng {
  uint64_t s[4];
};

void nf_rng_seed(NfRng& rng, uint64_t seed);

inline uint64_t nf_rng_next(NfRng& rng) {
  uint64_t* s = rng.s;
  const uint64_t x = s[1] * 5;
  const uint64_t result = ((x << 7) | (x >> 57)) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = (s[3] << 45) | (s[3] >> 19);
  return result;
}

// Inclusive bounds, lo <= hi. A single-value range takes nothing from the generator.
inline uint64_t nf_rng_range(NfRng& rng, uint64_t lo, uint64_t hi) {
  if (lo == hi) return lo;
  const uint64_t span = hi - lo + 1;
  if (span == 0) return nf_rng_next(rng);  // the full 64-bit range
  return lo + static_cast<uint64_t>((static_cast<unsigned __int128>(nf_rng_next(rng)) * span) >> 64);
}

struct NfNet {
  uint32_t addr = 0;  // host order
  uint8_t prefix = 32;
};

struct NfNet6 {
  uint8_t addr[16] = {};  // network order
  uint8_t prefix = 128;
};

struct NfPortRange {
  uint16_t lo = 0;
  uint16_t hi = 0;
};

struct NfProtoWeight {
  uint8_t proto = 0;
  uint32_t weight = 0;
};

// What the flows look like. nf_shape_prepare must run once before nf_flow_make.
struct NfShape {
  std::vector<NfNet> src_nets{{0x0A000000u, 16}};
  std::vector<NfNet> dst_nets{{0xC0A80000u, 16}};
  std::vector<NfPortRange> src_ports{{1024, 65535}};
  std::vector<NfPortRange> dst_ports{{20, 23},   {25, 25},   {53, 53},     {80, 80},
                                     {110, 110}, {123, 123}, {143, 143},   {443, 443},
                                     {993, 993}, {995, 995}, {3306, 3306}, {8080, 8080}};
  std::vector<NfProtoWeight> protos{{6, 70}, {17, 25}, {1, 5}};
  uint64_t bytes_min = 40;
  uint64_t bytes_max = 150000;
  uint32_t pck_min = 1;
  uint32_t pck_max = 100;
  uint32_t bpp_min = 40;  // bytes per packet (integer quotient) kept within these bounds
  uint32_t bpp_max = 1500;
  uint32_t dur_min = 1;  // seconds from first to last packet
  uint32_t dur_max = 5;
  bool cross_minute = false;  // otherwise a flow starts and ends within one clock minute
  uint32_t ifaces = 8;        // interface indexes 1..ifaces
  uint32_t as_min = 0;
  uint32_t as_max = 0;
  // This share (in percent) of the ordinary flows are IPv6 flows between these ranges (version 9).
  uint32_t ipv6_percent = 0;
  std::vector<NfNet6> src_nets6{{{0x20, 0x01, 0x0d, 0xb8, 0, 1}, 48}};
  std::vector<NfNet6> dst_nets6{{{0x20, 0x01, 0x0d, 0xb8, 0, 2}, 48}};
  uint32_t nexthop = 0;
  uint8_t tos = 0;
  // Attack flows replace this share (in percent) of the flows, the kinds taking turns at random.
  std::vector<NfAttack> attacks;
  uint32_t attack_percent = 0;
  bool attack_ipv6 = false;  // attack flows as IPv6 flows (nf_attack_ipv6)

  // Filled by nf_shape_prepare.
  uint32_t eff_pck_min = 0;
  uint32_t eff_pck_max = 0;
  uint64_t proto_weight_total = 0;
};

constexpr uint32_t kNfMaxDuration = 86400;
constexpr uint32_t kNfMaxBpp = 1000000;

// Checks the shape and narrows the packet range to the counts for which a byte count within both
// the byte range and the bytes-per-packet bounds exists. Returns 0, or -1 with a reason in why.
int nf_shape_prepare(NfShape& shape, std::string& why);

// A simulated exporter's clock: it booted at a whole epoch second, so that a collector's
// time base unix_secs - sysUptime / 1000 is exactly boot_s for every datagram.
int64_t nf_exporter_boot(NfRng& rng, int64_t start_s);
void nf_header_clock(int64_t boot_s, int64_t now_ms, NfHeader& h);

// One flow that ended one to three seconds before the header's unix_secs. Unless cross_minute is
// set, its start and end second (as the collector reconstructs them, after it turns a zero
// length into one second) lie in the same minute; near a minute start the duration is shortened.
void nf_flow_make(const NfShape& shape, NfRng& rng, int64_t boot_s, uint32_t unix_secs, NfFlow& out);
