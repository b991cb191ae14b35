/*
 * Builds sFlow datagrams byte by byte and checks what decode_sflow makes of them. The builders
 * nest from the inside out: a packet header goes into a sampled header, that into a record list,
 * the records into a flow or counter sample, and the samples behind a datagram header. The fixture
 * points one collector at the bytes, decodes them under a fixed clock and collects the flows,
 * their rates and their IPv6 halves for comparison. Agent sequences and interface counters live in
 * tables outside the collector, so they are cleared before each test. The last tests go through
 * decode_datagram and drive the agent table directly.
 */
#include "decode/decode_sflow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_writer.h"
#include "classify/app_cache.h"
#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "decode/decoded_flows_test.h"
#include "decode/sflow_agents.h"
#include "decode/sflow_counters.h"
#include "decode/sflow_packet.h"
#include "flow/process_flow.h"

namespace {

using test_support::Bytes;

// The clock is pinned to this value, so first and last seen can be compared exactly and the
// interface expiry can be tested one step either side of its limit.
constexpr int32_t kArrival = 1000000100;
// Differs from the exporter address set in SetUp, so a flow's `rt` shows which of the two the
// decoder took.
constexpr uint32_t kAgent = 0x0A0000FE;
// Serves twice: as the source address of the IPv6 packets and as the agent address of datagrams
// built with `agent_v6`.
const uint8_t kSrc6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
const uint8_t kDst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};

Bytes address6(const uint8_t* a) {
  Bytes b;
  for (int i = 0; i < 16; ++i) b.u8(a[i]);
  return b;
}

// Datagram header of an IPv4 agent (or an IPv6 one), then the samples.
Bytes datagram(uint32_t samples, bool agent_v6 = false, uint32_t sequence = 77, uint32_t sub_agent = 0,
               uint32_t agent = kAgent) {
  // The version and address type decide the layout of the rest. With an IPv4 agent the header is 7
  // words, 28 bytes; with an IPv6 agent it is 40. The tests for a short header cut these at 20 and
  // 30 bytes.
  Bytes b = Bytes().u32(5).u32(agent_v6 ? 2 : 1);
  if (agent_v6) {
    b.append(address6(kSrc6));
  } else {
    b.u32(agent);
  }
  // `samples` is only what the header claims. It is not tied to what the caller appends, so a test
  // can announce 3 samples and send one.
  return b.u32(sub_agent).u32(sequence).u32(123456).u32(samples);
}

// Samples and records share this framing: a format word, a length word, then the content. A
// `length` of 0 or more replaces the true size, for instance 4000 over 12 bytes of content.
// Nothing is padded here, so the content has to be a whole number of 4-byte words already.
Bytes framed(uint32_t format, const Bytes& content, int length = -1) {
  return Bytes().u32(format).u32(length < 0 ? static_cast<uint32_t>(content.size()) : length).append(content);
}

// Records are framed as they are added and kept apart until a sample is built, because the sample
// has to write their number in front of them. `add` returns the list itself, so calls can be
// chained inside one expression.
struct Records {
  std::vector<Bytes> list;
  Records& add(uint32_t format, const Bytes& content) {
    list.push_back(framed(format, content));
    return *this;
  }
};

Bytes flow_sample(const Records& records, uint32_t rate = 100, uint32_t in = 3, uint32_t out = 4,
                  int count = -1, uint32_t sequence = 9, uint32_t source = 3, uint32_t drops = 0) {
  // A compact sample has 8 words before its first record. Source id and interfaces take one word
  // each, and the top two bits of an interface word say how to read the rest, which is why the
  // tests can pass 0x40000102 as an output.
  Bytes b = Bytes().u32(sequence).u32(source).u32(rate).u32(5000).u32(drops).u32(in).u32(out);
  // A `count` given by the caller overrides the true number of records, to announce more of them
  // than the sample holds.
  b.u32(count < 0 ? static_cast<uint32_t>(records.list.size()) : count);
  for (const Bytes& r : records.list) b.append(r);
  return framed(1, b);
}

Bytes expanded_sample(const Records& records, uint32_t rate, uint32_t in_format, uint32_t in,
                      uint32_t out_format, uint32_t out) {
  // The expanded form splits what the compact one packs: the source id becomes type and index, and
  // each interface becomes a format word and a full 32-bit value. That makes 11 words before the
  // records and leaves room for indexes such as 70001.
  Bytes b = Bytes().u32(9).u32(0).u32(70000).u32(rate).u32(5000).u32(0);
  b.u32(in_format).u32(in).u32(out_format).u32(out).u32(static_cast<uint32_t>(records.list.size()));
  for (const Bytes& r : records.list) b.append(r);
  return framed(3, b);
}

// Generic interface counters (counter record 1) whose values follow from `base`; `unknown` marks the
// speed and the multicast counts as unknown (all ones), as agents do for what they do not count.
Bytes generic_interface(uint32_t index, uint32_t base, bool unknown = false) {
  // The record comes to 22 words, 88 bytes. One of the malformed cases cuts it to 84, so that just
  // its last word is missing.
  Bytes b = Bytes().u32(index).u32(6);
  if (unknown) {
    b.u32(0xFFFFFFFF).u32(0xFFFFFFFF);
  } else {
    // The speed is a 64-bit value, high word first: 2 * 4294967296 + 1410065408 = 10000000000.
    b.u32(2).u32(0x540BE400);  // 10 Gbit/s
  }
  b.u32(1).u32(3);
  b.u32(base).u32(7);  // ifInOctets beyond 32 bits
  b.u32(base + 1).u32(unknown ? 0xFFFFFFFF : base + 2).u32(base + 3);
  b.u32(base + 4).u32(base + 5).u32(base + 6);
  // The high word is a fixed 0, so `base * 1000` has to fit in 32 bits to agree with generic_want,
  // which multiplies in 64 bits. The bases in use stay at 200 or below.
  b.u32(0).u32(base * 1000);
  b.u32(base + 7).u32(unknown ? 0xFFFFFFFF : base + 8).u32(base + 9);
  return b.u32(base + 10).u32(base + 11).u32(0);
}

// The decoded form of generic_interface for the same arguments; the two have to be changed
// together.
SflowInterfaceCounters generic_want(uint32_t base, bool unknown = false) {
  SflowInterfaceCounters n{};
  n.speed = unknown ? 0 : 10000000000ull;
  // The high word is `base` and the low word 7, so a decoder that read just one of the two words
  // would not match.
  n.in_octets = uint64_t{base} << 32 | 7;
  // The packet count is the sum of three counters of the record, with an unknown one adding 0. For
  // base 100 that is 101 + 102 + 103 = 306, or 101 + 103 = 204 when the multicast count is
  // unknown.
  n.in_packets = uint64_t{base} + 1 + (unknown ? 0 : base + 2) + base + 3;
  n.in_discards = base + 4;
  n.in_errors = base + 5;
  n.out_octets = uint64_t{base} * 1000;
  n.out_packets = uint64_t{base} + 7 + (unknown ? 0 : base + 8) + base + 9;
  n.out_discards = base + 10;
  n.out_errors = base + 11;
  return n;
}

Bytes counter_sample(const Records& records, bool expanded = false, int count = -1) {
  // The source id written here (5, or 70000 in expanded form) is not what an interface is kept
  // under. The compact cases send source 5 with a record for ifIndex 3 and expect 3.
  Bytes b = Bytes().u32(12);
  if (expanded) {
    b.u32(0).u32(70000);
  } else {
    b.u32(5);
  }
  b.u32(count < 0 ? static_cast<uint32_t>(records.list.size()) : count);
  for (const Bytes& r : records.list) b.append(r);
  return framed(expanded ? 4 : 2, b);
}

// The interfaces kept for a collector, in their order.
std::vector<std::pair<SflowInterfaceKey, SflowInterfaceCounters>> interfaces(int32_t collector) {
  // The lambda captures nothing and gets `out` back through the untyped pointer handed in as the
  // last argument, so the cast has to name exactly the type of `out`.
  std::vector<std::pair<SflowInterfaceKey, SflowInterfaceCounters>> out;
  sflow_interfaces_each(
      collector,
      [](const SflowInterfaceKey& k, const SflowInterfaceCounters& n, void* v) {
        static_cast<std::vector<std::pair<SflowInterfaceKey, SflowInterfaceCounters>>*>(v)->emplace_back(k,
                                                                                                         n);
      },
      &out);
  return out;
}

bool same(const SflowInterfaceCounters& a, const SflowInterfaceCounters& b) {
  // Comparing the bytes of the whole struct means that a counter added later is compared without a
  // change here.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

Bytes sampled_header(uint32_t protocol, const Bytes& header, int header_length = -1) {
  // The frame length is written as the header plus the 4 stripped bytes, which is deliberately not
  // the packet's IP length. For the standard packet it says 58 while the flow must report 60, so
  // taking the wrong length shows up.
  Bytes b = Bytes().u32(protocol).u32(static_cast<uint32_t>(header.size()) + 4).u32(4);
  b.u32(header_length < 0 ? static_cast<uint32_t>(header.size()) : header_length).append(header);
  // The header length word keeps the unpadded size. A 54-byte header makes 70 bytes with the four
  // words before it and is padded to 72, and the record length then covers the padding too.
  return b.pad4();
}

// Two 6-byte addresses, then 4 bytes for each tag and the final type: 14 bytes without tags, 18
// with one. `type` names what follows the last tag.
Bytes ethernet(std::vector<uint16_t> tags, uint16_t type) {
  Bytes b = Bytes().fill(6, 0x02).fill(6, 0x04);
  for (uint16_t t : tags) b.u16(t).u16(0x0064);
  return b.u16(type);
}

// An IPv4 header with `options` words of options.
Bytes ipv4(uint8_t proto, uint32_t total, uint32_t src, uint32_t dst, uint32_t options = 0,
           uint16_t fragment = 0) {
  // The low half of the first byte is the header length in words: 5 plus `options`, so 3 option
  // words give 0x48 and a 32-byte header. It has room for 10 option words at most. `total` is what
  // the header claims and need not match the bytes that follow, as in a real sample cut short.
  Bytes b = Bytes().u8(0x45 + options).u8(0x10).u16(total).u16(1).u16(fragment).u8(64).u8(proto).u16(0);
  b.u32(src).u32(dst);
  return b.fill(options * 4, 0x01);
}

Bytes ipv6(uint8_t next, uint32_t payload) {
  // The payload length does not include the 40 bytes of this header, so the flow's bytes are
  // `payload` + 40: a payload of 20 gives 60.
  Bytes b = Bytes().u32(0x6A000000).u16(payload).u8(next).u8(64);
  return b.append(address6(kSrc6)).append(address6(kDst6));
}

// An IPv6 extension header of `units` 8-byte units.
Bytes extension(uint8_t next, uint32_t units = 1) {
  // The second byte counts the 8-byte units after the first one, so 2 units write a 1 and take 16
  // bytes. `units` must be at least 1, since 0 would wrap around in the subtraction.
  return Bytes().u8(next).u8(units - 1).fill(units * 8 - 2);
}

Bytes tcp(uint16_t sp, uint16_t dp, uint8_t flags) {
  // 20 bytes, with the ports in the first 4 and the flags at offset 13. A header cut in between
  // therefore has ports but no flags.
  return Bytes().u16(sp).u16(dp).u32(1).u32(0).u8(0x50).u8(flags).u16(1024).u32(0);
}

Bytes udp(uint16_t sp, uint16_t dp) {
  return Bytes().u16(sp).u16(dp).u16(8).u16(0);
}

// Keeps the first `n` bytes, or all of them if there are fewer, to imitate a header or datagram
// that stops early.
Bytes cut(const Bytes& b, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n && i < b.size(); ++i) out.u8(b.data()[i]);
  return out;
}

// The standard packet of these tests: 14 + 20 + 20 = 54 bytes of header for an IP length of 60.
// Tests that send several of them use the destination port to tell the flows apart.
Bytes eth_ipv4_tcp(uint16_t dp = 80, uint8_t flags = 0x02) {
  return ethernet({}, 0x0800).append(ipv4(6, 60, 0xC0A80001, 0xC0A80002)).append(tcp(40000, dp, flags));
}

class DecodeSflowTest : public ::testing::Test, protected DecodedFlows {
 protected:
  void SetUp() override {
    // A new collector per test gives each of them zero counters to start from.
    c_ = std::make_unique<WorkerCollector>();
    c_->id = 4;
    c_->exporter = exporter_from_v4(0xC0000201);
    c_->matched_device = -1;
    clear_decoded();
    // The clock is set for the process and not for this collector, which is why TearDown puts the
    // default back for whatever test runs next.
    process_flow_set_clock([]() -> int32_t { return kArrival; });
    // These tables are keyed by collector id, and each test starts with id 4. Without clearing,
    // sequences and interfaces of one test would count as earlier reports in the next.
    sflow_agents_clear();
    sflow_interfaces_clear();
  }
  void TearDown() override { process_flow_set_clock(nullptr); }

  int run(const Bytes& d) {
    // The collector only borrows the bytes: `data` points into `d` and is valid no longer than `d`
    // lives. It is set again before each decode.
    c_->data = d.data();
    c_->length = static_cast<uint32_t>(d.size());
    return decode_sflow(c_.get(), collect);
  }
  // Adds up over all decodes since the counters were last reset, so tests that loop over cases
  // reset `c_->counters` for each case.
  uint64_t malformed() const { return c_->counters.total.num_set_malformed; }

  std::unique_ptr<WorkerCollector> c_;
};

TEST_F(DecodeSflowTest, RecognisedByVersionWordAndAgentAddressType) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool sflow;
  };
  // The NetFlow rows begin with the words 0x00050001 and 0x00050000, neither of which is a 32-bit
  // 5. The 7-byte row has a good version word but ends inside the address type, so it must be
  // refused for its length.
  const Case cases[] = {
      {"IPv4 agent", datagram(0), true},
      {"IPv6 agent", datagram(0, true), true},
      {"NetFlow v5 with 1 record", Bytes().u16(5).u16(1).u32(1).fill(40), false},
      {"NetFlow v5 with 0 records", Bytes().u16(5).u16(0).u32(1).fill(40), false},
      {"agent address type 3", Bytes().u32(5).u32(3).fill(40), false},
      {"sFlow version 4", Bytes().u32(4).u32(1).fill(40), false},
      {"7 bytes", Bytes().u32(5).u16(0).u8(0), false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(sflow_recognised(k.bytes.data(), static_cast<uint32_t>(k.bytes.size())), k.sflow) << k.name;
  }
  Bytes v4 = datagram(0);
  const ExporterAddress one = exporter_from_v4(1);
  // `one` stands for the datagram's source address and must not come back here, because the
  // agent's address goes before it.
  EXPECT_EQ(sflow_device_address(v4.data(), static_cast<uint32_t>(v4.size()), one), exporter_from_v4(kAgent));
  Bytes v6 = datagram(0, true);
  const ExporterAddress agent6 = sflow_device_address(v6.data(), static_cast<uint32_t>(v6.size()), one);
  EXPECT_TRUE(exporter_is_v6(agent6));
  // The agent address starts at byte 8, after the version and the address type.
  EXPECT_EQ(std::memcmp(agent6.bytes, v6.data() + 8, 16), 0);
  Bytes v5 = Bytes().u16(5).u16(1).u32(1).fill(40);
  const ExporterAddress seven = exporter_from_v4(7);
  // A datagram that is not sFlow names no agent, so its source address is returned unchanged.
  EXPECT_EQ(sflow_device_address(v5.data(), static_cast<uint32_t>(v5.size()), seven), seven);
}

// One flow sample per case, decoded through a whole datagram.
TEST_F(DecodeSflowTest, FlowSampleCases) {
  struct Want {
    uint8_t kind;
    uint8_t proto;
    // ICMP has no ports, so type and code go into the destination port: echo request 8/0 becomes
    // 0x0800 and ICMPv6 128/0 becomes 0x8000. Later fragments have payload where the ports would
    // be, so both ports stay 0. The fragment field 0x00B9 means offset 185, while 0x2000 is offset
    // 0 with more to follow and still has ports.
    uint16_t sp, dp;
    // Two rows cut the TCP header. After 2 bytes not even the ports are whole, so ports and flags
    // are 0. After 6 bytes the ports are read and only the flags are 0. Both still give a flow and
    // count nothing as malformed.
    uint8_t flags;
    // Taken from the IP header's claim and not from the bytes sampled: the row cut inside the IPv6
    // extension chain has a payload length of 100 and expects 140.
    uint64_t bytes;
    uint32_t sip;  // IPv4 flows
  };
  struct Case {
    const char* name;
    Bytes sample;
    // False where the sample is well formed but describes no IP packet. Such rows must still
    // return 0 and leave the malformed count at 0, which separates them from broken input.
    bool flow;
    Want want;
    // 0 stands for no single known interface. In the compact form that covers the dropped output
    // 0x40000102, the multiple outputs 0x80000003 and the unknown input 0x3FFFFFFF; in the
    // expanded form a format word of 1 does the same for output 259.
    uint32_t sif, dif;
  };
  const uint32_t a = 0xC0A80001;
  const Case cases[] = {
      {"Ethernet IPv4 TCP",
       flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp()))),
       true,
       {0, 6, 40000, 80, 0x02, 60, a},
       3,
       4},
      {"802.1Q tag",
       flow_sample(Records().add(
           1,
           sampled_header(1, ethernet({0x8100}, 0x0800).append(ipv4(17, 100, a, 2)).append(udp(53, 5353))))),
       true,
       {0, 17, 53, 5353, 0, 100, a},
       3,
       4},
      {"QinQ stack",
       flow_sample(Records().add(
           1,
           sampled_header(
               1, ethernet({0x88A8, 0x8100, 0x8100}, 0x0800).append(ipv4(17, 100, a, 2)).append(udp(1, 2))))),
       true,
       {0, 17, 1, 2, 0, 100, a},
       3,
       4},
      {"IPv4 options",
       flow_sample(Records().add(
           1, sampled_header(
                  1, ethernet({}, 0x0800).append(ipv4(6, 1500, a, 2, 3)).append(tcp(22, 50000, 0x18))))),
       true,
       {0, 6, 22, 50000, 0x18, 1500, a},
       3,
       4},
      {"IPv4 first fragment",
       flow_sample(
           Records().add(1, sampled_header(11, ipv4(17, 1500, a, 2, 0, 0x2000).append(udp(500, 4500))))),
       true,
       {0, 17, 500, 4500, 0, 1500, a},
       3,
       4},
      {"IPv4 later fragment",
       flow_sample(
           Records().add(1, sampled_header(11, ipv4(17, 800, a, 2, 0, 0x00B9).append(udp(500, 4500))))),
       true,
       {0, 17, 0, 0, 0, 800, a},
       3,
       4},
      {"ICMP echo",
       flow_sample(
           Records().add(1, sampled_header(11, ipv4(1, 84, a, 2).append(Bytes().u8(8).u8(0).fill(6))))),
       true,
       {0, 1, 0, 0x0800, 0, 84, a},
       3,
       4},
      {"cut before transport",
       flow_sample(Records().add(1, sampled_header(1, cut(eth_ipv4_tcp(), 14 + 22)))),
       true,
       {0, 6, 0, 0, 0, 60, a},
       3,
       4},
      {"cut inside TCP before flags",
       flow_sample(Records().add(1, sampled_header(1, cut(eth_ipv4_tcp(), 14 + 20 + 6)))),
       true,
       {0, 6, 40000, 80, 0, 60, a},
       3,
       4},
      {"IPv6 TCP",
       flow_sample(Records().add(
           1, sampled_header(1, ethernet({}, 0x86DD).append(ipv6(6, 20)).append(tcp(1, 443, 0x12))))),
       true,
       {kFlowIpv6, 6, 1, 443, 0x12, 60, 0},
       3,
       4},
      {"IPv6 hop-by-hop, routing, destination options",
       flow_sample(Records().add(1, sampled_header(12, ipv6(0, 48)
                                                           .append(extension(43))
                                                           .append(extension(60, 2))
                                                           .append(extension(17))
                                                           .append(udp(7, 8))))),
       true,
       {kFlowIpv6, 17, 7, 8, 0, 88, 0},
       3,
       4},
      {"IPv6 first fragment",
       flow_sample(Records().add(
           1,
           sampled_header(12, ipv6(44, 1000).append(Bytes().u8(17).u8(0).u16(1).u32(9)).append(udp(7, 8))))),
       true,
       {kFlowIpv6, 17, 7, 8, 0, 1040, 0},
       3,
       4},
      {"IPv6 later fragment",
       flow_sample(Records().add(
           1, sampled_header(
                  12, ipv6(44, 1000).append(Bytes().u8(17).u8(0).u16(0x0100).u32(9)).append(udp(7, 8))))),
       true,
       {kFlowIpv6, 17, 0, 0, 0, 1040, 0},
       3,
       4},
      {"IPv6 cut inside extension chain",
       flow_sample(Records().add(1, sampled_header(12, ipv6(0, 100).append(Bytes().u8(6).u8(3).fill(6))))),
       true,
       {kFlowIpv6, 6, 0, 0, 0, 140, 0},
       3,
       4},
      {"ICMPv6",
       flow_sample(Records().add(1, sampled_header(12, ipv6(58, 64).append(Bytes().u8(128).u8(0).u16(0))))),
       true,
       {kFlowIpv6, 58, 0, 0x8000, 0, 104, 0},
       3,
       4},
      {"sampled IPv4 record",
       flow_sample(
           Records().add(3, Bytes().u32(576).u32(6).u32(a).u32(2).u32(1234).u32(25).u32(0x11).u32(0))),
       true,
       {0, 6, 1234, 25, 0x11, 576, a},
       3,
       4},
      {"sampled IPv6 record",
       flow_sample(Records().add(4,
                                 Bytes()
                                     .u32(1280)
                                     .u32(17)
                                     .append(address6(kSrc6))
                                     .append(address6(kDst6))
                                     .u32(5)
                                     .u32(6)
                                     .u32(0)
                                     .u32(0))),
       true,
       {kFlowIpv6, 17, 5, 6, 0, 1280, 0},
       3,
       4},
      {"unknown records skipped by length",
       flow_sample(Records()
                       .add(2, Bytes().fill(24))
                       .add(0x12345, Bytes().fill(12))
                       .add(1, sampled_header(1, eth_ipv4_tcp()))),
       true,
       {0, 6, 40000, 80, 0x02, 60, a},
       3,
       4},
      {"dropped packet: output is no interface",
       flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())), 100, 7, 0x40000102),
       true,
       {0, 6, 40000, 80, 0x02, 60, a},
       7,
       0},
      {"multiple outputs: 0",
       flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())), 100, 7, 0x80000003),
       true,
       {0, 6, 40000, 80, 0x02, 60, a},
       7,
       0},
      {"unknown input",
       flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())), 100, 0x3FFFFFFF, 9),
       true,
       {0, 6, 40000, 80, 0x02, 60, a},
       0,
       9},
      {"expanded sample, 32-bit interfaces",
       expanded_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())), 100, 0, 70001, 0, 70002),
       true,
       {0, 6, 40000, 80, 0x02, 60, a},
       70001,
       70002},
      {"expanded sample, dropped",
       expanded_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())), 100, 0, 5, 1, 259),
       true,
       {0, 6, 40000, 80, 0x02, 60, a},
       5,
       0},
      {"ARP frame: no flow",
       flow_sample(Records().add(1, sampled_header(1, ethernet({}, 0x0806).fill(28)))),
       false,
       {},
       0,
       0},
      {"only a switch record: no flow",
       flow_sample(Records().add(1001, Bytes().u32(10).u32(0).u32(20).u32(0))),
       false,
       {},
       0,
       0},
      {"header protocol not read: no flow",
       flow_sample(Records().add(1, sampled_header(7, Bytes().fill(40)))),
       false,
       {},
       0,
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Flows and counters pile up over decodes, so both are emptied to let the checks below speak
    // of this case alone.
    clear_decoded();
    c_->counters = {};
    ASSERT_EQ(run(datagram(1).append(k.sample)), 0);
    EXPECT_EQ(malformed(), 0u);
    ASSERT_EQ(flows().size(), k.flow ? 1u : 0u);
    if (!k.flow) continue;
    const FlowBody& f = flows()[0];
    EXPECT_EQ(f.ver, kSflowFlowVersion);
    EXPECT_EQ(f.rt, kAgent);
    EXPECT_EQ(f.st, kArrival);
    EXPECT_EQ(f.et, kArrival);
    EXPECT_EQ(f.pck, 1u);
    EXPECT_EQ(rates()[0], 100u);
    EXPECT_EQ(f.kind, k.want.kind);
    EXPECT_EQ(f.proto, k.want.proto);
    EXPECT_EQ(f.sp, k.want.sp);
    EXPECT_EQ(f.dp, k.want.dp);
    EXPECT_EQ(f.flags, k.want.flags);
    EXPECT_EQ(f.bytes, k.want.bytes);
    EXPECT_EQ(f.sip, k.want.sip);
    EXPECT_EQ(flow_sif(f), k.sif);
    EXPECT_EQ(flow_dif(f), k.dif);
    // A flow body has room for IPv4 addresses only. The IPv6 ones are in a companion record marked
    // kFlowExtSlot, and the body's own address fields stay 0.
    if (f.kind == kFlowIpv6) {
      EXPECT_EQ(memcmp(flows6()[0].sip6, kSrc6, 16), 0);
      EXPECT_EQ(memcmp(flows6()[0].dip6, kDst6, 16), 0);
      EXPECT_EQ(flows6()[0].kind, kFlowExtSlot);
      EXPECT_EQ(f.dip, 0u);
    }
  }
}

TEST_F(DecodeSflowTest, ExtendedRouterAndGatewayRecords) {
  // Two segments, each with a type, a length and its AS numbers: one holding 64500, then one of
  // three ending in 64512. Getting the destination AS right means stepping over the first segment
  // and taking the last number of the second.
  Bytes path = Bytes().u32(2).u32(1).u32(1).u32(64500).u32(2).u32(3).u32(64510).u32(64511).u32(64512);
  // The next hop here differs from the one in the router record, and 65000 and 64498 surround the
  // source AS 64999. A field read one word off would therefore give a visibly wrong number.
  Bytes gateway =
      Bytes().u32(1).u32(0x0A000009).u32(65000).u32(64999).u32(64498).append(path).u32(0).u32(100);
  Records r;
  r.add(1001, Bytes().u32(10).u32(0).u32(20).u32(0));
  r.add(1002, Bytes().u32(1).u32(0x0A000001).u32(24).u32(16));
  r.add(1003, gateway);
  // The packet itself comes last, so what the records before it say has to be held until the flow
  // is written.
  r.add(1, sampled_header(1, eth_ipv4_tcp()));
  ASSERT_EQ(run(datagram(1).append(flow_sample(r))), 0);
  ASSERT_EQ(flows().size(), 1u);
  const FlowBody& f = flows()[0];
  // The router record's next hop stands, although the gateway record after it carries another one.
  EXPECT_EQ(f.nh, 0x0A000001u);
  EXPECT_EQ(f.smask, 24);
  EXPECT_EQ(f.dmask, 16);
  EXPECT_EQ(flow_sas(f), 64999u);
  EXPECT_EQ(flow_das(f), 64512u);  // the last AS of the path

  // An IPv6 next hop goes with an IPv6 flow.
  flows().clear();
  flows6().clear();
  Records r6;
  r6.add(1002, Bytes().u32(2).append(address6(kDst6)).u32(48).u32(64));
  r6.add(1, sampled_header(12, ipv6(6, 20).append(tcp(1, 2, 0))));
  ASSERT_EQ(run(datagram(1).append(flow_sample(r6))), 0);
  ASSERT_EQ(flows().size(), 1u);
  // The 32-bit next hop stays 0, and the full address goes into the companion record next to the
  // IPv6 addresses.
  EXPECT_EQ(flows()[0].nh, 0u);
  EXPECT_EQ(memcmp(flows6()[0].nh6, kDst6, 16), 0);
  EXPECT_EQ(flows()[0].smask, 48);
}

TEST_F(DecodeSflowTest, IPv6AgentKeepsTheSourceAsExporter) {
  ASSERT_EQ(run(datagram(1, true).append(flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp()))))),
            0);
  ASSERT_EQ(flows().size(), 1u);
  // With an IPv4 agent `rt` is the agent's address. An IPv6 agent does not replace it, so the flow
  // still shows the collector's own exporter.
  EXPECT_EQ(flows()[0].rt, exporter_v4(c_->exporter));
}

// Every sample in order, each with its own rate; counter samples and unknown formats are skipped.
TEST_F(DecodeSflowTest, SamplesOfOneDatagramKeepTheirOwnRates) {
  // The count includes the counter sample and the unknown format, since each framed item takes one
  // place in it. Leaving them out would end the datagram before the last flow sample.
  Bytes d = datagram(4);
  d.append(flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp(1))), 10));
  d.append(framed(2, Bytes().u32(1).u32(3).u32(0)));
  d.append(framed(0x7777, Bytes().fill(20)));
  d.append(expanded_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp(2))), 2000, 0, 1, 0, 2));
  ASSERT_EQ(run(d), 0);
  ASSERT_EQ(flows().size(), 2u);
  EXPECT_EQ(flows()[0].dp, 1);
  EXPECT_EQ(rates()[0], 10u);
  EXPECT_EQ(flows()[1].dp, 2);
  EXPECT_EQ(rates()[1], 2000u);
}

// Counter samples, compact and expanded: the generic interface counters of each interface are kept
// per agent, sub-agent and ifIndex as last reported; other records are skipped by their length.
TEST_F(DecodeSflowTest, CounterSampleCases) {
  // Keys hold 16 bytes for either family. An IPv4 agent is kept in mapped form: ten zero bytes,
  // two of 0xFF, then the four bytes of kAgent.
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x0A, 0, 0, 0xFE};
  struct Want {
    const uint8_t* agent;
    uint32_t sub_agent, if_index;
    SflowInterfaceCounters counters;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<Want> want;
  };
  // The row with several interfaces reports ifIndex 9 before 2 and expects 2 before 9, because the
  // order is that of the keys and not of arrival. Its flow sample in the middle shows that the two
  // kinds of sample can be mixed.
  const Case cases[] = {
      {"compact, one interface",
       datagram(1).append(counter_sample(Records().add(1, generic_interface(3, 100)))),
       {{mapped, 0, 3, generic_want(100)}}},
      {"expanded, one interface",
       datagram(1).append(counter_sample(Records().add(1, generic_interface(70000, 5)), true)),
       {{mapped, 0, 70000, generic_want(5)}}},
      {"unknown counters count 0",
       datagram(1).append(counter_sample(Records().add(1, generic_interface(3, 100, true)))),
       {{mapped, 0, 3, generic_want(100, true)}}},
      {"other records skipped, several interfaces in order",
       datagram(3)
           .append(counter_sample(Records()
                                      .add(2, Bytes().fill(52))
                                      .add(0x12345, Bytes().fill(8))
                                      .add(1, generic_interface(9, 1))))
           .append(flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp()))))
           .append(counter_sample(Records().add(1, generic_interface(2, 7)))),
       {{mapped, 0, 2, generic_want(7)}, {mapped, 0, 9, generic_want(1)}}},
      {"the last report wins",
       datagram(2)
           .append(counter_sample(Records().add(1, generic_interface(3, 100))))
           .append(counter_sample(Records().add(1, generic_interface(3, 200)))),
       {{mapped, 0, 3, generic_want(200)}}},
      {"a longer record is read as far as its counters go",
       datagram(1).append(counter_sample(Records().add(1, generic_interface(3, 100).u32(0).u32(0)))),
       {{mapped, 0, 3, generic_want(100)}}},
      {"sub-agents apart",
       datagram(1, false, 77, 4).append(counter_sample(Records().add(1, generic_interface(3, 100)))),
       {{mapped, 4, 3, generic_want(100)}}},
      {"IPv6 agent",
       datagram(1, true).append(counter_sample(Records().add(1, generic_interface(3, 100)))),
       {{kSrc6, 0, 3, generic_want(100)}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sflow_interfaces_clear();
    flows().clear();
    c_->counters = {};
    ASSERT_EQ(run(k.datagram), 0);
    EXPECT_EQ(malformed(), 0u);
    EXPECT_EQ(c_->counters.total.num_sflow_if_refused, 0u);
    const auto kept = interfaces(c_->id);
    ASSERT_EQ(kept.size(), k.want.size());
    // The count is kept apart from the walk over the interfaces, so the two are checked against
    // each other.
    EXPECT_EQ(sflow_interfaces_kept(c_->id), k.want.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      const Want& w = k.want[i];
      EXPECT_EQ(kept[i].first.collector, c_->id) << i;
      EXPECT_EQ(std::memcmp(kept[i].first.agent, w.agent, 16), 0) << i;
      EXPECT_EQ(kept[i].first.sub_agent, w.sub_agent) << i;
      EXPECT_EQ(kept[i].first.if_index, w.if_index) << i;
      EXPECT_TRUE(same(kept[i].second, w.counters)) << i;
    }
  }
  // Another collector of the worker has interfaces of its own.
  EXPECT_TRUE(interfaces(c_->id + 1).empty());
}

// Interfaces beyond a collector's bound or the worker's are counted and not kept; those kept go on
// being updated; interfaces not reported for long, or of collectors the worker no longer has, are
// forgotten and give their room back.
TEST_F(DecodeSflowTest, InterfaceCountersAreBoundedAndExpire) {
  // Sends one counter sample for one interface. It uses whatever id the collector has at the time
  // of the call, so changing `c_->id` below moves the reports to another collector.
  auto report = [&](uint32_t sub_agent, uint32_t if_index, uint32_t base) {
    Bytes d = datagram(1, false, 77, sub_agent);
    d.append(counter_sample(Records().add(1, generic_interface(if_index, base))));
    return run(d);
  };
  // The interfaces are spread over three sub-agents to show that the bound holds for the collector
  // as a whole and not for each sub-agent.
  for (uint32_t i = 0; i < kMaxSflowInterfacesPerCollector; ++i) ASSERT_EQ(report(i % 3, i, 1), 0);
  EXPECT_EQ(sflow_interfaces_kept(c_->id), kMaxSflowInterfacesPerCollector);
  EXPECT_EQ(c_->counters.total.num_sflow_if_refused, 0u);
  // A new key in any case: the loop above gave an ifIndex to sub-agent 0 only when it was a
  // multiple of 3, and 5000 is not. Two refused reports count 2, even though they are for the same
  // interface.
  ASSERT_EQ(report(0, 5000, 1), 0);
  ASSERT_EQ(report(0, 5000, 2), 0);
  EXPECT_EQ(c_->counters.total.num_sflow_if_refused, 2u);
  EXPECT_EQ(c_->counters.hour.num_sflow_if_refused, 2u);
  // A refused interface is a matter of room and not of bad input, so it is neither malformed nor a
  // failure of the decode.
  EXPECT_EQ(malformed(), 0u);
  ASSERT_EQ(report(0, 0, 9), 0);  // kept: updated
  // Sub-agent 0 with ifIndex 0 has the lowest key, so it is the first in order.
  EXPECT_TRUE(same(interfaces(c_->id)[0].second, generic_want(9)));
  EXPECT_EQ(interfaces(c_->id).size(), kMaxSflowInterfacesPerCollector);

  // The worker's bound over all its collectors.
  const int32_t first = c_->id;
  // The first collector is already full, so filling the others up to this number reaches the
  // worker's bound. This needs that bound to be a whole multiple of the collector's.
  const uint32_t collectors = kMaxSflowInterfaces / kMaxSflowInterfacesPerCollector;
  for (uint32_t k = 1; k < collectors; ++k) {
    c_->id = first + static_cast<int32_t>(k);
    for (uint32_t i = 0; i < kMaxSflowInterfacesPerCollector; ++i) ASSERT_EQ(report(0, i, 1), 0);
  }
  c_->id = first + static_cast<int32_t>(collectors);
  c_->counters = {};
  ASSERT_EQ(report(0, 1, 1), 0);
  // This collector has nothing of its own yet and is refused all the same, so it is the worker's
  // bound that applies.
  EXPECT_EQ(c_->counters.total.num_sflow_if_refused, 1u);
  EXPECT_EQ(sflow_interfaces_kept(c_->id), 0u);

  // Expiry: the first collector's interfaces were last reported at kArrival.
  sflow_interfaces_expire(kArrival + kSflowInterfaceExpiry, [](int32_t) { return true; });
  // An interface exactly kSflowInterfaceExpiry old is still kept. The last call below goes one
  // further, and then they are all forgotten.
  EXPECT_EQ(sflow_interfaces_kept(first), kMaxSflowInterfacesPerCollector);
  // Static so that the lambda below can read it without a capture.
  static int32_t gone;
  gone = first + 1;
  // At kArrival nothing is old, so whatever goes now goes because its collector is reported as no
  // longer there.
  sflow_interfaces_expire(kArrival, [](int32_t cid) { return cid != gone; });
  EXPECT_EQ(sflow_interfaces_kept(gone), 0u);
  EXPECT_TRUE(interfaces(gone).empty());
  ASSERT_EQ(report(0, 1, 1), 0);  // the room the gone collector gave back
  EXPECT_EQ(sflow_interfaces_kept(c_->id), 1u);
  sflow_interfaces_expire(kArrival + kSflowInterfaceExpiry + 1, [](int32_t) { return true; });
  EXPECT_EQ(sflow_interfaces_kept(first), 0u);
  EXPECT_EQ(sflow_interfaces_kept(c_->id), 0u);
}

// Bad lengths: the sample is skipped (or the datagram ends where its framing breaks), counted, and
// no byte outside the datagram is read (the sanitizer build checks that).
TEST_F(DecodeSflowTest, UntrustedLengthsAreBoundedAndCounted) {
  // Placed after a broken sample in many cases: its single flow proves that decoding went on at
  // the right byte. Where the framing of the datagram breaks it comes first, and its flow must
  // survive the -1.
  const Bytes good = flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())));
  struct Case {
    const char* name;
    Bytes datagram;
    int rc;
    size_t flows;
    // A datagram too short for its own header is counted in `cut_short` and not as malformed;
    // every other case here is the reverse.
    uint64_t malformed, cut_short;
  };
  // The second sample claims 4000 bytes with 16 left. There is no way to find where the next
  // sample would start, so the datagram ends here with -1.
  Bytes long_sample = datagram(2).append(good).u32(1).u32(4000).fill(16);
  // Here the record claims 500 bytes with 16 left in its sample. The sample's own length still
  // holds, so only this sample is lost and the next one is found: 0 is returned.
  Bytes nested =
      datagram(2)
          .append(framed(
              1, Bytes().u32(9).u32(3).u32(100).u32(0).u32(0).u32(1).u32(2).u32(1).u32(1).u32(500).fill(16)))
          .append(good);
  // Its one record is complete and would make a flow, but the count of 1000000 does not hold
  // together with the sample's length. The whole sample is dropped, and the one flow expected is
  // that of `good`.
  Bytes records_beyond =
      datagram(2)
          .append(flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())), 100, 3, 4, 1000000))
          .append(good);
  Bytes header_beyond =
      datagram(2).append(flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp(), 4000)))).append(good);
  // One tag more than the decoder follows. The stack does end in a valid IPv4 packet, so it is the
  // bound itself that refuses it.
  std::vector<uint16_t> many(kMaxVlanTags + 1, 0x8100);
  Bytes vlans = datagram(1).append(flow_sample(Records().add(
      1, sampled_header(1, ethernet(many, 0x0800).append(ipv4(6, 60, 1, 2)).append(tcp(1, 2, 0))))));
  // Every header names another destination options header (60) as the next, and there is one more
  // of them than the decoder follows.
  Bytes chain = ipv6(60, 200);
  for (int i = 0; i < kMaxIpv6Extensions + 1; ++i) chain.append(extension(60));
  Bytes endless = datagram(1).append(flow_sample(Records().add(1, sampled_header(12, chain))));
  const Case cases[] = {
      {"header cut short", cut(datagram(1), 20), -1, 0, 0, 1},
      {"IPv6 agent header cut short", cut(datagram(1, true), 30), -1, 0, 0, 1},
      {"sample longer than the datagram", long_sample, -1, 1, 1, 0},
      {"more samples counted than sent", datagram(3).append(good), -1, 1, 1, 0},
      {"record longer than its sample", nested, 0, 1, 1, 0},
      {"more records counted than fit", records_beyond, 0, 1, 1, 0},
      {"sampled header longer than its record", header_beyond, 0, 1, 1, 0},
      {"sampling rate 0",
       datagram(2).append(flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())), 0)).append(good),
       0, 1, 1, 0},
      {"sample shorter than its fields", datagram(2).append(framed(1, Bytes().fill(12))).append(good), 0, 1,
       1, 0},
      {"IPv4 header cut before the addresses",
       datagram(1).append(flow_sample(Records().add(1, sampled_header(11, cut(ipv4(6, 60, 1, 2), 16))))), 0,
       0, 1, 0},
      {"IPv4 header length below 20",
       datagram(1).append(flow_sample(Records().add(1, sampled_header(11, Bytes().u8(0x44).fill(23))))), 0, 0,
       1, 0},
      {"Ethernet header cut short",
       datagram(1).append(flow_sample(Records().add(1, sampled_header(1, Bytes().fill(13))))), 0, 0, 1, 0},
      {"VLAN stack without end", vlans, 0, 0, 1, 0},
      {"IPv6 extension chain without end", endless, 0, 0, 1, 0},
      {"AS path longer than its record",
       datagram(1).append(flow_sample(
           Records().add(1003, Bytes().u32(1).u32(1).u32(1).u32(2).u32(3).u32(1).u32(2).u32(0x10000000)))),
       0, 0, 1, 0},
      {"unknown next-hop address type",
       datagram(1).append(flow_sample(Records().add(1002, Bytes().u32(9).u32(1).u32(2).u32(3)))), 0, 0, 1, 0},
      {"counter sample shorter than its fields", datagram(2).append(framed(2, Bytes().fill(8))).append(good),
       0, 1, 1, 0},
      {"expanded counter sample shorter than its fields",
       datagram(2).append(framed(4, Bytes().fill(8))).append(good), 0, 1, 1, 0},
      {"more counter records counted than fit",
       datagram(2)
           .append(counter_sample(Records().add(1, generic_interface(1, 1)), false, 100000))
           .append(good),
       0, 1, 1, 0},
      {"counter record longer than its sample",
       datagram(2)
           .append(framed(2, Bytes().u32(1).u32(5).u32(1).u32(1).u32(4000).append(generic_interface(1, 1))))
           .append(good),
       0, 1, 1, 0},
      {"generic interface record shorter than its counters",
       datagram(2).append(counter_sample(Records().add(1, cut(generic_interface(1, 1), 84)))).append(good), 0,
       1, 1, 0},
      {"counter sample longer than the datagram",
       datagram(2).append(good).append(framed(2, Bytes().u32(1).u32(5).u32(0), 4000)), -1, 1, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    flows().clear();
    c_->counters = {};
    // The datagram in a block of its own size, so that a read past its end is caught.
    std::vector<uint8_t> exact(k.datagram.data(), k.datagram.data() + k.datagram.size());
    // Set by hand and not through run(), so that the decoder reads from the exactly sized copy.
    c_->data = exact.data();
    c_->length = static_cast<uint32_t>(exact.size());
    EXPECT_EQ(decode_sflow(c_.get(), collect), k.rc);
    EXPECT_EQ(flows().size(), k.flows);
    EXPECT_EQ(malformed(), k.malformed);
    EXPECT_EQ(c_->counters.total.num_dgram_short, k.cut_short);
    // No malformed counter sample leaves an interface behind.
    EXPECT_LE(sflow_interfaces_kept(c_->id), 1u);
    sflow_interfaces_clear();
  }
}

// Through decode_datagram and process_flow: packets are the rate, bytes the IP length times it; a
// device's rate wins; with exporter sampling off the sample's rate is not applied. A large
// conversation cache makes flows wait before processing: each keeps its own rate and addresses.
TEST_F(DecodeSflowTest, RatesScaleFlowsThroughTheWorkerPath) {
  // Static because the flush lambda captures nothing and still has to reach it.
  static std::vector<FlowRecord> ring;
  auto batch = std::make_unique<FlowBatch>();
  batch->flush = [](WorkerCollector*, FlowBatch* b) {
    ring.insert(ring.end(), b->records, b->records + b->count);
    // Emptying the batch after copying makes it ready to be filled again; without this the next
    // flush would deliver the same records twice.
    b->count = 0;
  };
  c_->batch = batch.get();
  Bytes d = datagram(3);
  d.append(flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())), 10));
  d.append(flow_sample(Records().add(1, sampled_header(12, ipv6(6, 60).append(tcp(1, 2, 0)))), 400));
  Bytes other6 = ipv6(6, 60);
  // Byte 8 is the first byte of the source address. Changing it makes the two IPv6 flows differ,
  // so the checks at the end can tell if one got the other's addresses.
  other6[8] = 0xFE;
  d.append(flow_sample(Records().add(1, sampled_header(12, other6.append(tcp(1, 2, 0)))), 7));
  struct Case {
    const char* name;
    bool large_cache;
    // 0 is a device that is known but has no rate of its own, in which case the sample's rate is
    // used just as without a device.
    int32_t device_rate;  // -1: no device
    bool exporter_sampling;
    uint64_t pck[3];
  };
  const Case cases[] = {
      {"sample rates", false, -1, true, {10, 400, 7}},
      {"sample rates, large cache", true, -1, true, {10, 400, 7}},
      {"device rate wins", false, 50, true, {50, 50, 50}},
      {"device without rate", false, 0, true, {10, 400, 7}},
      {"exporter sampling off", false, -1, false, {1, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(app_state_init(c_.get()), 0);
    // More than enough distinct conversations to have the cache count as large. The check after
    // the loop confirms it, since otherwise the case would quietly test the ordinary path.
    for (uint32_t i = 0; k.large_cache && i < 70000; ++i) {
      ASSERT_NE(app_cache_insert(c_->app->cache, AppKey{0xC0000000 + i, 0xFFFFFFFF, 6, 1, 2}), nullptr);
    }
    ASSERT_EQ(app_cache_is_large(c_.get()), k.large_cache);
    c_->device_count = k.device_rate < 0 ? 0 : 1;
    c_->matched_device = k.device_rate < 0 ? -1 : 0;
    // The device is entered under the agent's address, and `matched_device` is its index in this
    // array.
    c_->devices[0] = DeviceEntry{exporter_from_v4(kAgent), 0, k.device_rate, 0};
    process_flow_set_exporter_sampling(k.exporter_sampling);
    ring.clear();
    c_->data = d.data();
    c_->length = static_cast<uint32_t>(d.size());
    EXPECT_EQ(decode_datagram(c_.get()), 0);
    // Delivers what is still waiting in the batch after the decode; without it the ring could lack
    // records.
    batch->flush(c_.get(), batch.get());
    ASSERT_EQ(ring.size(), 5u);  // IPv6 flows take two slots
    // The IPv4 flow takes slot 0, the first IPv6 flow slots 1 and 2, the second slots 3 and 4,
    // each body directly before its companion.
    const FlowRecord* flows[3] = {&ring[0], &ring[1], &ring[3]};
    const uint64_t lengths[3] = {60, 100, 100};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(flows[i]->body.pck, k.pck[i]) << i;
      // Both values scale by the same rate. At rate 400 a 100-byte packet becomes 400 packets and
      // 40000 bytes; at a device rate of 50 it becomes 50 and 5000.
      EXPECT_EQ(flows[i]->body.bytes, lengths[i] * k.pck[i]) << i;
      // On this path the end time comes out one above the arrival time, while the flows handed
      // over by decode_sflow itself had exactly kArrival.
      EXPECT_EQ(flows[i]->body.et, kArrival + 1);
    }
    EXPECT_EQ(flow_ext_of(ring[2]).sip6[0], 0x20);
    EXPECT_EQ(flow_ext_of(ring[4]).sip6[0], 0xFE);
    // The setting belongs to the process, so it is put back before the next case and the next
    // test.
    process_flow_set_exporter_sampling(true);
    app_state_free(c_.get());
  }
}

// Losses the agent reports: gaps in the datagram sequence per agent and sub-agent, gaps in the
// sample sequence per source id, and the growth of a source's drop count. A sequence that goes back
// is a restart and loses nothing.
TEST_F(DecodeSflowTest, AgentSideLossesAreCounted) {
  struct Step {
    uint32_t agent, sub_agent, datagram_seq, source, sample_seq, drops;
    uint64_t datagrams_lost, samples_lost, dropped;  // counted by this step
  };
  const uint32_t other = kAgent + 1;
  // Losses are the numbers skipped in between: 101 to 104 loses 102 and 103. A step is taken as a
  // 32-bit difference, so from 3 to 0xFFFFFFFF is 4 back and a restart, and from 0xFFFFFFFF to 1
  // is 2 ahead, with only 0 lost.
  const Step steps[] = {
      {kAgent, 0, 100, 3, 1000, 5, 0, 0, 0},               // first sight: the bases
      {kAgent, 0, 101, 3, 1001, 5, 0, 0, 0},               // in order
      {kAgent, 0, 104, 3, 1005, 9, 2, 3, 4},               // 2 datagrams, 3 samples lost, 4 more dropped
      {kAgent, 0, 105, 7, 50, 0, 0, 0, 0},                 // another source of the same agent: its base
      {kAgent, 0, 106, 7, 52, 0, 0, 1, 0},                 //   its own gap
      {kAgent, 1, 1, 3, 1, 0, 0, 0, 0},                    // a sub-agent has a sequence of its own
      {other, 0, 500, 3, 9, 0, 0, 0, 0},                   // so has another agent with the same source id
      {kAgent, 0, 2, 3, 2, 1, 0, 0, 0},                    // restart: sequences and drops went back
      {kAgent, 0, 3, 3, 3, 3, 0, 0, 2},                    //   and count on from the new base
      {kAgent, 0, 0xFFFFFFFF, 3, 0xFFFFFFFF, 3, 0, 0, 0},  // far ahead is taken as a restart
      {kAgent, 0, 1, 3, 1, 3, 1, 1, 0},                    // across the 32-bit wrap
  };
  // The counters are not reset between steps, so these sums grow along with them. At the end they
  // stand at 3 datagrams, 5 samples and 6 drops.
  uint64_t datagrams = 0, samples = 0, dropped = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& k = steps[i];
    SCOPED_TRACE(i);
    Bytes d = datagram(1, false, k.datagram_seq, k.sub_agent, k.agent);
    d.append(flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())), 100, 3, 4, -1, k.sample_seq,
                         k.source, k.drops));
    ASSERT_EQ(run(d), 0);
    datagrams += k.datagrams_lost;
    samples += k.samples_lost;
    dropped += k.dropped;
    for (const CounterSet* n : {&c_->counters.total, &c_->counters.hour}) {
      EXPECT_EQ(n->num_sflow_dgram_lost, datagrams);
      EXPECT_EQ(n->num_sflow_sample_lost, samples);
      EXPECT_EQ(n->num_sflow_drops, dropped);
    }
  }
  // Each collector follows its agents alone: the same datagram seen by another collector is news.
  c_->id = 5;
  c_->counters = {};
  // 9000 is far ahead of what collector 4 last saw from this agent. It must count nothing, because
  // for collector 5 it is the first sight and only sets the base.
  Bytes d = datagram(1, false, 9000);
  d.append(flow_sample(Records().add(1, sampled_header(1, eth_ipv4_tcp())), 100, 3, 4, -1, 9000));
  ASSERT_EQ(run(d), 0);
  EXPECT_EQ(c_->counters.total.num_sflow_dgram_lost, 0u);
  EXPECT_EQ(c_->counters.total.num_sflow_sample_lost, 0u);
}

// Agents and sources beyond the bounds are not followed, and lose nothing for it.
TEST_F(DecodeSflowTest, AgentStateIsBounded) {
  // Used again after the table has been filled, so the test also relies on an agent staying at its
  // address while others are added.
  SflowAgent* first = nullptr;
  for (uint32_t i = 0; i < kMaxSflowAgents; ++i) {
    SflowAgentKey k{1, {}, i};
    // Each agent starts from sequence 1. The keys differ in their last field alone, which is
    // enough to make them separate agents.
    sflow_note_datagram(sflow_agent(k), 1);
    if (i == 0) first = sflow_agent(k);
  }
  SflowAgentKey beyond{1, {}, kMaxSflowAgents};
  EXPECT_EQ(sflow_agent(beyond), nullptr);
  // With no agent there is nothing to compare with and the loss is 0, so a caller can pass on the
  // result of a failed lookup as it is.
  EXPECT_EQ(sflow_note_datagram(nullptr, 10).datagrams, 0u);
  // From 1 to 5 skips 2, 3 and 4.
  EXPECT_EQ(sflow_note_datagram(first, 5).datagrams, 3u);  // those kept go on
  // Goes one past the bound: the last source id, kMaxSflowSources, finds no room. The same step
  // from 1 to 5 then counts 0 for it and 3 for source 0.
  for (uint32_t s = 0; s < kMaxSflowSources + 1; ++s) sflow_note_sample(first, s, 1, 0);
  EXPECT_EQ(sflow_note_sample(first, kMaxSflowSources, 5, 0).samples, 0u);
  EXPECT_EQ(sflow_note_sample(first, 0, 5, 0).samples, 3u);
  // Source ids over all agents are bounded too: these fill the bound.
  for (uint32_t i = 1; i * kMaxSflowSources < kMaxSflowSourcesInAll; ++i) {
    // Starts at agent 1 because agent 0 was filled above, so the sources of all agents together
    // reach the common bound when the loop ends.
    SflowAgent* a = sflow_agent(SflowAgentKey{1, {}, i});
    for (uint32_t s = 0; s < kMaxSflowSources; ++s) sflow_note_sample(a, s, 1, 0);
  }
  // This agent is followed but has no sources yet, so its own bound cannot be the reason. The step
  // from 1 to 5 counts 0 because the room shared by all agents is used up.
  SflowAgent* late = sflow_agent(SflowAgentKey{1, {}, kMaxSflowAgents - 1});
  sflow_note_sample(late, 0, 1, 0);
  EXPECT_EQ(sflow_note_sample(late, 0, 5, 0).samples, 0u);
}

}  // namespace
