/*
 * Generates synthetic network flows for NetFlow test traffic from a seeded random generator. A
 * shape is checked once by nf_shape_prepare, which also stores the protocol weight total and the
 * feasible packet range that nf_flow_make reads for each flow, so preparing comes first.
 * nf_flow_make builds either an attack flow or an ordinary one, and both paths end in set_times,
 * which places the flow shortly before the export second. The boot second passed there must be the
 * one given to nf_header_clock, since flow times are offsets from it.
 */
#include "nfgen_flowgen.h"

#include <algorithm>
#include <utility>

namespace {

// Advances x by a fixed odd step and returns a scrambled copy; x is a reference, so successive
// calls give successive values.
uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int fail(std::string& why, const char* reason) {
  why = reason;
  return -1;
}

inline uint64_t rotl(uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

// Expects a non-empty list, since size() - 1 would wrap on an empty one. A /32 returns its address
// as it stands, without a host draw.
inline uint32_t pick_address(const std::vector<NfNet>& nets, NfRng& rng, uint8_t& prefix) {
  const NfNet& net = nets[nets.size() == 1 ? 0 : nf_rng_range(rng, 0, nets.size() - 1)];
  prefix = net.prefix;
  if (net.prefix >= 32) return net.addr;
  // Computed in 64 bits because a /0 needs 1 << 32. The mask on the next line treats /0 apart, as
  // shifting a 32-bit value by 32 is undefined.
  const uint64_t size = 1ull << (32 - net.prefix);
  const uint32_t mask = net.prefix == 0 ? 0 : ~0u << (32 - net.prefix);
  // Keep off the network and broadcast addresses where the net has hosts besides them.
  const uint64_t host = net.prefix <= 30 ? nf_rng_range(rng, 1, size - 2) : nf_rng_range(rng, 0, size - 1);
  return (net.addr & mask) | static_cast<uint32_t>(host);
}

// Host bits at random below the prefix; the network bits as given.
inline void pick_address6(const std::vector<NfNet6>& nets, NfRng& rng, uint8_t* out, uint8_t& prefix) {
  const NfNet6& net = nets[nets.size() == 1 ? 0 : nf_rng_range(rng, 0, nets.size() - 1)];
  prefix = net.prefix;
  // Both halves are drawn whatever the prefix length, so the prefix doesn't change how many
  // numbers are consumed.
  const uint64_t hi = nf_rng_next(rng);
  const uint64_t lo = nf_rng_next(rng);
  for (int i = 0; i < 16; ++i) {
    const int first_bit = 8 * i;
    const uint8_t random = static_cast<uint8_t>(i < 8 ? hi >> (56 - 8 * i) : lo >> (56 - 8 * (i - 8)));
    uint8_t keep = 0;  // bits of this byte that belong to the network
    if (net.prefix >= first_bit + 8) {
      keep = 0xFF;
    } else if (net.prefix > first_bit) {
      // The prefix ends inside this byte. With a /20, byte 2 starts at bit 16, so 0xFF << 4 keeps
      // the upper four bits and the lower four are random.
      keep = static_cast<uint8_t>(0xFF << (8 - (net.prefix - first_bit)));
    }
    out[i] = static_cast<uint8_t>((net.addr[i] & keep) | (random & ~keep));
  }
}

// Draws a range by its index and then a port inside it, so a range's width has no bearing on
// whether it is chosen.
inline uint16_t pick_port(const std::vector<NfPortRange>& ranges, NfRng& rng) {
  const NfPortRange& r = ranges[ranges.size() == 1 ? 0 : nf_rng_range(rng, 0, ranges.size() - 1)];
  return static_cast<uint16_t>(nf_rng_range(rng, r.lo, r.hi));
}

// Cumulative flag sets of ordinary TCP conversations, half-open attempts and resets.
constexpr uint8_t kTcpFlags[] = {0x1b, 0x1b, 0x1f, 0x18, 0x10, 0x02, 0x12, 0x11, 0x14, 0x04};
// Echo request, echo reply, port unreachable, time exceeded: type * 256 + code.
constexpr uint16_t kIcmpTypes[] = {0x0800, 0x0000, 0x0303, 0x0b00};

}  // namespace

void nf_rng_seed(NfRng& rng, uint64_t seed) {
  uint64_t x = seed;
  // The mixing is one-to-one and x moves on each time, so the state words differ from one another,
  // even for seed 0.
  for (uint64_t& s : rng.s) s = splitmix64(x);
}

// Returns 0, or -1 with the reason in why. The list, order and weight checks here are what let the
// pick functions and nf_flow_make index and draw without checks of their own.
int nf_shape_prepare(NfShape& shape, std::string& why) {
  if (shape.src_nets.empty() || shape.dst_nets.empty()) return fail(why, "no address range");
  for (const auto* nets : {&shape.src_nets, &shape.dst_nets}) {
    for (const NfNet& n : *nets) {
      if (n.prefix > 32) return fail(why, "prefix length above 32");
    }
  }
  if (shape.src_ports.empty() || shape.dst_ports.empty()) return fail(why, "no port range");
  for (const auto* ports : {&shape.src_ports, &shape.dst_ports}) {
    for (const NfPortRange& r : *ports) {
      if (r.lo > r.hi) return fail(why, "port range with its low end above its high end");
    }
  }
  // Starts from zero so that preparing the same shape again doesn't add the weights twice.
  shape.proto_weight_total = 0;
  for (const NfProtoWeight& p : shape.protos) shape.proto_weight_total += p.weight;
  if (shape.proto_weight_total == 0) return fail(why, "protocol mix without weight");
  if (shape.bytes_min > shape.bytes_max) return fail(why, "byte range with its low end above its high end");
  if (shape.pck_min > shape.pck_max) return fail(why, "packet range with its low end above its high end");
  // A minimum of 1 also keeps the two divisions below from dividing by zero.
  if (shape.bpp_min < 1 || shape.bpp_min > shape.bpp_max || shape.bpp_max > kNfMaxBpp) {
    return fail(why, "bytes per packet must be a range within 1-1000000");
  }
  if (shape.dur_min > shape.dur_max || shape.dur_max > kNfMaxDuration) {
    return fail(why, "flow duration must be a range within 0-86400 seconds");
  }
  if (shape.as_min > shape.as_max) return fail(why, "AS range with its low end above its high end");
  if (shape.ipv6_percent > 100) return fail(why, "IPv6 share above 100 percent");
  if (shape.ipv6_percent != 0 && (shape.src_nets6.empty() || shape.dst_nets6.empty())) {
    return fail(why, "no IPv6 address range");
  }
  for (const auto* nets : {&shape.src_nets6, &shape.dst_nets6}) {
    for (const NfNet6& n : *nets) {
      if (n.prefix > 128) return fail(why, "IPv6 prefix length above 128");
    }
  }

  // The fewest packets that can carry bytes_min, rounded up, and the most that bytes_max allows,
  // rounded down. Bytes 3000-10000 at 100-1500 per packet give (3000 + 1499) / 1500 = 2 and 10000
  // / 100 = 100.
  const uint64_t lo =
      std::max<uint64_t>(shape.pck_min, (shape.bytes_min + shape.bpp_max - 1) / shape.bpp_max);
  const uint64_t hi = std::min<uint64_t>(shape.pck_max, shape.bytes_max / shape.bpp_min);
  if (lo > hi)
    return fail(why, "no packet count gives a byte count within both the byte range and bytes per packet");
  shape.eff_pck_min = static_cast<uint32_t>(lo);
  shape.eff_pck_max = static_cast<uint32_t>(hi);
  return 0;
}

int64_t nf_exporter_boot(NfRng& rng, int64_t start_s) {
  // Up for one to twenty days: flows of a day fit after the boot and sysUptime does not wrap
  // for the next four weeks.
  return start_s - static_cast<int64_t>(nf_rng_range(rng, 86400, 20 * 86400));
}

// Splits one instant into the header's clock fields: 1700000000123 ms becomes 1700000000 seconds
// and 123000000 nanoseconds. The uptime is cut to 32 bits and so wraps after about 49.7 days.
void nf_header_clock(int64_t boot_s, int64_t now_ms, NfHeader& h) {
  h.sys_uptime = static_cast<uint32_t>(now_ms - boot_s * 1000);
  h.unix_secs = static_cast<uint32_t>(now_ms / 1000);
  h.unix_nsecs = static_cast<uint32_t>(now_ms % 1000) * 1000000u;
}

namespace {
void set_times(const NfShape& shape, NfRng& rng, int64_t boot_s, uint32_t unix_secs, uint64_t duration,
               NfFlow& f);
}  // namespace

// Needs a shape that passed nf_shape_prepare. The order and number of draws decide what a seed
// produces, so an added or moved draw changes the flows after it. Each exit must store rng back
// into state, or the next call would repeat the same numbers.
void nf_flow_make(const NfShape& shape, NfRng& state, int64_t boot_s, uint32_t unix_secs, NfFlow& f) {
  NfRng rng = state;  // a local copy stays in registers
  // Without attacks the test stops before drawing. A draw of 0-99 makes 0 percent never and 100
  // percent always choose an attack.
  if (!shape.attacks.empty() && nf_rng_range(rng, 0, 99) < shape.attack_percent) {
    const NfAttack& a = shape.attacks[nf_rng_range(rng, 0, shape.attacks.size() - 1)];
    nf_attack_flow(a, rng, f);
    f.ipv6 = false;
    if (shape.attack_ipv6) nf_attack_ipv6(f);
    f.nh = shape.nexthop;
    f.tos = shape.tos;
    f.sif = shape.ifaces == 0 ? 0 : 1;
    f.dif = shape.ifaces == 0 ? 0 : 1;
    f.sas = shape.as_min;
    f.das = shape.as_min;
    // The one-second length still passes through the minute rule, so an attack flow ending on
    // second 0 may get length zero.
    set_times(shape, rng, boot_s, unix_secs, 1, f);
    state = rng;
    return;
  }
  // Walks the weights until w falls inside one. With weights 70, 20 and 10, w = 75 leaves 5 after
  // the first and selects the second. As w is below the total the loop ends within the list, and
  // an entry of weight 0 is passed over.
  uint64_t w = nf_rng_range(rng, 0, shape.proto_weight_total - 1);
  size_t pi = 0;
  while (w >= shape.protos[pi].weight) w -= shape.protos[pi++].weight;
  f.proto = shape.protos[pi].proto;

  // The family is drawn only when IPv6 is asked for, so that IPv4-only mixes stay what they were.
  f.ipv6 = shape.ipv6_percent != 0 && nf_rng_range(rng, 0, 99) < shape.ipv6_percent;
  if (f.ipv6) {
    f.sip = 0;
    f.dip = 0;
    pick_address6(shape.src_nets6, rng, f.sip6, f.smask);
    pick_address6(shape.dst_nets6, rng, f.dip6, f.dmask);
  } else {
    f.sip = pick_address(shape.src_nets, rng, f.smask);
    f.dip = pick_address(shape.dst_nets, rng, f.dmask);
  }
  f.nh = shape.nexthop;
  f.tos = shape.tos;
  // Cleared first because f may hold an earlier flow, and protocols other than TCP, UDP and ICMP
  // set none of these.
  f.flags = 0;
  f.sp = 0;
  f.dp = 0;
  if (f.proto == 6 || f.proto == 17) {
    f.sp = pick_port(shape.src_ports, rng);
    f.dp = pick_port(shape.dst_ports, rng);
    if (f.proto == 6) f.flags = kTcpFlags[nf_rng_range(rng, 0, sizeof(kTcpFlags) - 1)];
  } else if (f.proto == 1) {
    // ICMP has no ports; type and code travel in the destination port, so port unreachable is 3 *
    // 256 + 3 = 771.
    f.dp = kIcmpTypes[nf_rng_range(rng, 0, sizeof(kIcmpTypes) / sizeof(kIcmpTypes[0]) - 1)];
  }
  f.sif = shape.ifaces == 0 ? 0 : static_cast<uint32_t>(nf_rng_range(rng, 1, shape.ifaces));
  f.dif = shape.ifaces == 0 ? 0 : static_cast<uint32_t>(nf_rng_range(rng, 1, shape.ifaces));
  f.sas = static_cast<uint32_t>(nf_rng_range(rng, shape.as_min, shape.as_max));
  f.das = static_cast<uint32_t>(nf_rng_range(rng, shape.as_min, shape.as_max));

  const uint64_t p = nf_rng_range(rng, shape.eff_pck_min, shape.eff_pck_max);
  f.pck = static_cast<uint32_t>(p);
  // The prepared packet range guarantees that this interval isn't empty. In the 3000-10000
  // example, 5 packets allow from max(3000, 500) = 3000 to min(10000, 7500) = 7500 bytes.
  f.bytes = nf_rng_range(rng, std::max<uint64_t>(shape.bytes_min, shape.bpp_min * p),
                         std::min<uint64_t>(shape.bytes_max, shape.bpp_max * p));

  set_times(shape, rng, boot_s, unix_secs, nf_rng_range(rng, shape.dur_min, shape.dur_max), f);
  state = rng;
}

namespace {

// Start and end in the exporter's uptime: the flow ended one to three seconds before unix_secs.
void set_times(const NfShape& shape, NfRng& rng, int64_t boot_s, uint32_t unix_secs, uint64_t duration,
               NfFlow& f) {
  int64_t d = static_cast<int64_t>(duration);
  const int64_t et = static_cast<int64_t>(unix_secs) - 1 - static_cast<int64_t>(nf_rng_range(rng, 0, 2));
  // Keeps a flow shorter than a minute within one clock minute; longer ones cannot fit and stay as
  // drawn.
  if (!shape.cross_minute && d < 60) {
    const int64_t pos = et % 60;  // epoch seconds are positive here
    if (d >= 1 && pos < d) {
      // Moves the start up to the minute's first second: an end at second 10 with a length of 25
      // is shortened to 10.
      d = pos;
    } else if (d == 0 && pos == 59) {
      d = 1;  // a collector stretches a zero length to one second, into the next minute
    }
  }
  const int64_t st = et - d;
  uint32_t ms_first = static_cast<uint32_t>(nf_rng_range(rng, 0, 999));
  uint32_t ms_last = static_cast<uint32_t>(nf_rng_range(rng, 0, 999));
  // Only a flow starting and ending in the same second can get its milliseconds reversed;
  // otherwise the start second is already earlier.
  if (d == 0 && ms_first > ms_last) std::swap(ms_first, ms_last);
  // With boot at second 1000, a start at second 1060 plus 250 ms gives an uptime of 60250.
  f.first = static_cast<uint32_t>((st - boot_s) * 1000 + ms_first);
  f.last = static_cast<uint32_t>((et - boot_s) * 1000 + ms_last);
}

}  // namespace
