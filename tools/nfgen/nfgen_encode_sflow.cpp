/*
 * Builds one sFlow version 5 datagram from generated flows: a header, an optional counter sample,
 * then one flow sample per flow. The writing goes through a cursor that keeps counting past the
 * end of the buffer, so room is checked once, at the end. Samples and the records inside them
 * start with a length that is patched in when they are closed. The sizing functions repeat the
 * byte counts of the writing functions by hand, so a field added to one must be added to the
 * other.
 */
#include <algorithm>
#include <cstring>
#include <span>

#include "nfgen_encode.h"

namespace {

// Big-endian cursor over a buffer owned by the caller. Bytes past the end are not stored but still
// advance the position, so offsets stay consistent and overflow() can tell afterwards.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  void u8(uint32_t v) {
    if (at_ < out_.size()) out_[at_] = static_cast<uint8_t>(v);
    at_++;
  }
  void u16(uint32_t v) {
    // u8() keeps just the low byte, so neither half needs a mask; u32() relies on the same
    // truncation.
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) u8(p[i]);
  }
  void zeros(size_t n) {
    for (size_t i = 0; i < n; ++i) u8(0);
  }
  // Room for a 32-bit length, filled in by close() with what follows it.
  size_t open() {
    const size_t at = at_;
    u32(0);
    return at;
  }
  void close(size_t at) {
    // The length leaves out its own four bytes: opened at 32 and closed at 68, it is 68 - 32 - 4 =
    // 32. Pairs may nest, the inner one closed first.
    const uint32_t length = static_cast<uint32_t>(at_ - at - 4);
    // The length field itself may lie past the end of the buffer.
    if (at + 4 <= out_.size()) {
      for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
  }
  size_t size() const { return at_; }
  bool overflow() const { return at_ > out_.size(); }

 private:
  std::span<uint8_t> out_;
  size_t at_ = 0;
};

constexpr uint32_t kEthernetProtocol = 1;
constexpr uint32_t kCrc = 4;  // frame check sequence, stripped from the header

// Must equal what transport_header() writes for the protocol, because the announced header length
// and the smallest IP length are computed from it.
uint32_t transport_length(uint8_t proto) {
  return proto == 6 ? 20 : (proto == 17 || proto == 1 || proto == 58) ? 8 : 0;
}

void ip_header(Writer& w, const NfFlow& f, uint32_t ip_length) {
  if (f.ipv6) {
    w.u32(0x60000000u | static_cast<uint32_t>(f.tos) << 20);
    // IPv6 carries the payload length, without its 40-byte header. nf_sflow_ip_length() returns at
    // least 40 here, so this can't wrap.
    w.u16(ip_length - 40);
    w.u8(f.proto);
    w.u8(64);
    w.bytes(f.sip6, 16);
    w.bytes(f.dip6, 16);
    return;
  }
  w.u8(0x45);
  w.u8(f.tos);
  w.u16(ip_length);
  w.u16(0);
  w.u16(0x4000);  // don't fragment
  w.u8(64);
  w.u8(f.proto);
  w.u16(0);
  w.u32(f.sip);
  w.u32(f.dip);
}

void transport_header(Writer& w, const NfFlow& f) {
  switch (f.proto) {
    case 6:
      w.u16(f.sp);
      w.u16(f.dp);
      w.u32(1);
      w.u32(0);
      w.u8(0x50);
      w.u8(f.flags);
      w.u16(8192);
      w.u32(0);
      break;
    case 17:
      w.u16(f.sp);
      w.u16(f.dp);
      w.u16(8);
      w.u16(0);
      break;
    case 1:
    case 58:
      // ICMP flows keep type and code in the destination port: 0x0800 is type 8, code 0.
      w.u8(f.dp >> 8);
      w.u8(f.dp & 0xFF);
      w.u16(0);
      w.u32(0);
      break;
    default:
      break;
  }
}

void sampled_header(Writer& w, const NfSflowLayout& l, const NfFlow& f) {
  const uint32_t ip_length = nf_sflow_ip_length(f);
  const uint32_t link = 14 + 4 * l.vlans;
  const uint32_t header = link + (f.ipv6 ? 40 : 20) + transport_length(f.proto);
  w.u32(1);
  const size_t record = w.open();
  w.u32(kEthernetProtocol);
  // Length of the frame on the wire, CRC included, whereas the header length below counts just the
  // bytes copied into the record.
  w.u32(link + ip_length + kCrc);
  w.u32(kCrc);
  w.u32(header);
  for (int i = 0; i < 6; ++i) w.u8(0x02);
  for (int i = 0; i < 6; ++i) w.u8(0x04);
  for (uint32_t t = 0; t < l.vlans; ++t) {
    // With two tags the outer one is 0x88A8 with VLAN 100 and the inner one 0x8100 with VLAN 101;
    // a single tag is 0x8100.
    w.u16(t == 0 && l.vlans > 1 ? 0x88A8 : 0x8100);
    w.u16(100 + t);
  }
  w.u16(f.ipv6 ? 0x86DD : 0x0800);
  ip_header(w, f, ip_length);
  transport_header(w, f);
  // XDR pads opaque data to four bytes: an untagged IPv4 TCP header has 14 + 20 + 20 = 54 bytes
  // and gets 2 zeros. The record length includes them, the header length doesn't.
  w.zeros((4 - header % 4) % 4);
  w.close(record);
}

void sampled_ip(Writer& w, const NfFlow& f) {
  w.u32(f.ipv6 ? 4 : 3);
  const size_t record = w.open();
  w.u32(nf_sflow_ip_length(f));
  w.u32(f.proto);
  if (f.ipv6) {
    w.bytes(f.sip6, 16);
    w.bytes(f.dip6, 16);
  } else {
    w.u32(f.sip);
    w.u32(f.dip);
  }
  const bool icmp = f.proto == 1 || f.proto == 58;
  w.u32(icmp ? f.dp >> 8 : f.sp);
  w.u32(icmp ? f.dp & 0xFF : f.dp);
  w.u32(f.flags);
  w.u32(f.tos);
  w.close(record);
}

void address(Writer& w, const NfFlow& f, const uint8_t* v6, uint32_t v4) {
  if (f.ipv6) {
    w.u32(2);
    w.bytes(v6, 16);
  } else {
    w.u32(1);
    w.u32(v4);
  }
}

void extended(Writer& w, const NfFlow& f) {
  w.u32(1001);
  size_t record = w.open();
  w.u32(100);
  w.u32(0);
  w.u32(200);
  w.u32(0);
  w.close(record);
  w.u32(1002);
  record = w.open();
  address(w, f, f.nh6, f.nh);
  w.u32(f.smask);
  w.u32(f.dmask);
  w.close(record);
  w.u32(1003);
  record = w.open();
  address(w, f, f.nh6, f.nh);
  w.u32(64496);  // the router's own AS
  w.u32(f.sas);
  w.u32(64497);  // peer AS
  w.u32(1);      // one segment: AS_SEQUENCE of the peer and the destination AS
  w.u32(2);
  w.u32(2);
  w.u32(64497);
  w.u32(f.das);
  w.u32(0);  // communities
  w.u32(100);
  w.close(record);
}

// The largest flow sample of a layout: an IPv6 TCP packet, extended records with IPv6 next hops.
size_t max_flow_sample(const NfSflowLayout& l) {
  // Untagged, compact and with extended records: 74 header bytes pad to 76, the packet record
  // takes 8 + 16 + 76 = 100, the extended ones 24 + 36 + 68 = 128, so the sample is 8 + 32 + 100 +
  // 128 = 268.
  const size_t header = 14 + 4 * l.vlans + 40 + 20;
  const size_t packet = l.ip_records ? 8 + 56 : 8 + 16 + (header + 3) / 4 * 4;
  const size_t extended = l.extended ? (8 + 16) + (8 + 4 + 16 + 8) + (8 + 4 + 16 + 12 + 4 + 16 + 8) : 0;
  return 8 + (l.expanded ? 44 : 32) + packet + extended;
}
constexpr size_t kCounterSample = 8 + 12 + 8 + 88;

void u64(Writer& w, uint64_t v) {
  w.u32(static_cast<uint32_t>(v >> 32));
  w.u32(static_cast<uint32_t>(v));
}

void counter_sample(Writer& w, const NfSflowLayout& l, uint32_t seq) {
  const uint32_t index = nf_sflow_if_index(l, seq);
  const NfSflowIfCounters n = nf_sflow_if_counters(index, nf_sflow_if_round(l, seq));
  w.u32(2);
  const size_t sample = w.open();
  w.u32(nf_sflow_if_round(l, seq));  // each interface's samples in sequence
  w.u32(index & 0x00FFFFFF);         // source: the interface
  w.u32(1);
  w.u32(1);  // generic interface counters
  const size_t record = w.open();
  w.u32(index);
  w.u32(6);  // ethernetCsmacd
  u64(w, n.speed);
  w.u32(1);  // full duplex
  w.u32(3);  // admin and oper up
  u64(w, n.in_octets);
  w.u32(n.in_ucast);
  w.u32(n.in_mcast);
  w.u32(n.in_bcast);
  w.u32(n.in_discards);
  w.u32(n.in_errors);
  w.u32(0);  // unknown protocols
  u64(w, n.out_octets);
  w.u32(n.out_ucast);
  w.u32(n.out_mcast);
  w.u32(n.out_bcast);
  w.u32(n.out_discards);
  w.u32(n.out_errors);
  w.u32(0);  // promiscuous
  w.close(record);
  w.close(sample);
}

}  // namespace

NfSflowIfCounters nf_sflow_if_counters(uint32_t i, uint32_t r) {
  NfSflowIfCounters n{};
  n.speed = 1000000000;
  // The interface number sits above the low 32 bits, so the octet counters need their full 64-bit
  // width from the first round. Values depend on interface and round alone, so they can be
  // recomputed.
  n.in_octets = (uint64_t{i} << 32) + uint64_t{r} * 1500003;
  n.in_ucast = r * 10 + i;
  n.in_mcast = r * 2;
  n.in_bcast = r;
  n.in_discards = r;
  n.in_errors = r * 3;
  n.out_octets = (uint64_t{i} << 33) + uint64_t{r} * 1000003;
  n.out_ucast = r * 20 + i;
  n.out_mcast = r * 3;
  n.out_bcast = r * 4;
  n.out_discards = r * 2;
  n.out_errors = r * 5;
  return n;
}

uint32_t nf_sflow_if_index(const NfSflowLayout& l, uint32_t sequence) {
  // Interfaces take turns by datagram sequence: with 3 of them, sequence 7 reports interface 7 % 3
  // + 1 = 2 in round 7 / 3 + 1 = 3. Zero interfaces count as one.
  return sequence % (l.interfaces > 0 ? l.interfaces : 1) + 1;
}

uint32_t nf_sflow_if_round(const NfSflowLayout& l, uint32_t sequence) {
  return sequence / (l.interfaces > 0 ? l.interfaces : 1) + 1;
}

uint32_t nf_sflow_ip_length(const NfFlow& f) {
  // The average packet size stands for the sampled packet: 1500 bytes in 10 packets give 150.
  // Without a packet count the whole byte count is used. The clamp leaves room for the headers and
  // fits a 16-bit length.
  const uint64_t per_packet = f.pck > 0 ? f.bytes / f.pck : f.bytes;
  const uint32_t least = (f.ipv6 ? 40u : 20u) + transport_length(f.proto);
  return static_cast<uint32_t>(std::clamp<uint64_t>(per_packet, least, 65535));
}

size_t nf_sflow_flows_fitting(const NfSflowLayout& l, const NfSflowAgent& agent, size_t budget) {
  // Datagram header for either agent address family, plus the counter sample. With a budget of
  // 1400, an IPv4 agent, no counters and 268-byte samples, (1400 - 28) / 268 gives 5 flows.
  const size_t fixed = (agent.ipv6 ? 40 : 28) + (l.counters ? kCounterSample : 0);
  return budget > fixed ? (budget - fixed) / max_flow_sample(l) : 0;
}

int nf_encode_sflow(const NfHeader& h, const NfSflowLayout& l, const NfSflowAgent& agent, uint32_t sample_seq,
                    std::span<const NfFlow> flows, std::span<uint8_t> out) {
  if (l.vlans > 2 || l.rate == 0) return kNfErrBadArg;
  Writer w(out);
  w.u32(5);
  if (agent.ipv6) {
    w.u32(2);
    w.bytes(agent.ipv6_addr, 16);
  } else {
    w.u32(1);
    w.u32(agent.ipv4);
  }
  w.u32(agent.sub_agent);
  w.u32(h.sequence);
  w.u32(h.sys_uptime);
  w.u32(static_cast<uint32_t>(flows.size()) + (l.counters ? 1 : 0));
  if (l.counters) counter_sample(w, l, h.sequence);
  // The caller's number is not updated; to continue the series it has to add flows.size() for the
  // next datagram.
  uint32_t seq = sample_seq;
  for (const NfFlow& f : flows) {
    w.u32(l.expanded ? 3 : 1);
    const size_t sample = w.open();
    w.u32(seq++);
    if (l.expanded) {
      w.u32(0);
      w.u32(f.sif);
    } else {
      // The top byte of a compact source id is its type, 0 for an interface index, which leaves 24
      // bits for the index.
      w.u32(f.sif & 0x00FFFFFF);
    }
    w.u32(l.rate);
    // seq has already advanced, so the pool includes this sample: number 5 at rate 100 gives 600.
    // It wraps at 32 bits.
    w.u32(seq * l.rate);  // sample pool
    w.u32(0);             // drops
    if (l.expanded) {
      w.u32(0);
      w.u32(f.sif);
      w.u32(0);
      w.u32(f.dif);
    } else {
      // The top two bits of a compact interface field give its format; zero means a single
      // interface index.
      w.u32(f.sif & 0x3FFFFFFF);
      w.u32(f.dif & 0x3FFFFFFF);
    }
    // extended() writes three records, and the packet record makes four.
    w.u32(l.extended ? 4 : 1);
    if (l.extended) extended(w, f);
    if (l.ip_records) {
      sampled_ip(w, f);
    } else {
      sampled_header(w, l, f);
    }
    w.close(sample);
  }
  // On failure the buffer already holds the part that fitted.
  if (w.overflow()) return kNfErrNoRoom;
  return static_cast<int>(w.size());
}
