// Byte-exact checks of the export datagrams against the published Cisco NetFlow v1/v5/v6/v7 layouts
// and RFC 3954 (version 9).
#include "nfgen_encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint32_t be32(const Bytes& b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 | b[off + 3];
}
uint16_t be16(const Bytes& b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

NfFlow flow_a() {
  NfFlow f;
  f.sip = 0x0A000001;  // 10.0.0.1
  f.dip = 0xC0A80102;  // 192.168.1.2
  f.nh = 0x0A0000FE;
  f.sif = 3;
  f.dif = 4;
  f.pck = 10;
  f.bytes = 1500;
  f.first = 3000999;
  f.last = 3600000;
  f.sp = 1025;
  f.dp = 80;
  f.proto = 6;
  f.tos = 0x10;
  f.flags = 0x1b;
  f.sas = 64512;
  f.das = 65001;
  f.smask = 16;
  f.dmask = 24;
  return f;
}

NfFlow flow_b() {
  NfFlow f;
  f.sip = 0x0A000002;
  f.dip = 0x08080808;
  f.pck = 1;
  f.bytes = 64;
  f.first = 3599000;
  f.last = 3599000;
  f.dp = 0x0800;  // ICMP echo request
  f.proto = 1;
  return f;
}

NfHeader header() {
  NfHeader h;
  h.sys_uptime = 3600500;
  h.unix_secs = 1000000000;
  h.unix_nsecs = 123000000;
  h.sequence = 77;
  h.source_id = 0x01020304;
  h.engine_type = 1;
  h.engine_id = 2;
  return h;
}

// Bytes 0-35 of flow_a in every fixed format.
const Bytes kPrefixA = {
    0x0A, 0x00, 0x00, 0x01,  // srcaddr
    0xC0, 0xA8, 0x01, 0x02,  // dstaddr
    0x0A, 0x00, 0x00, 0xFE,  // nexthop
    0x00, 0x03,              // input
    0x00, 0x04,              // output
    0x00, 0x00, 0x00, 0x0A,  // dPkts
    0x00, 0x00, 0x05, 0xDC,  // dOctets
    0x00, 0x2D, 0xCA, 0xA7,  // First 3000999
    0x00, 0x36, 0xEE, 0x80,  // Last 3600000
    0x04, 0x01,              // srcport
    0x00, 0x50,              // dstport
};

// Bytes 36-47 of flow_a in versions 5, 6 and 7.
const Bytes kV5TailA = {
    0x00,        // pad1 (v7: validity flags)
    0x1B,        // tcp_flags
    0x06,        // prot
    0x10,        // tos
    0xFC, 0x00,  // src_as
    0xFD, 0xE9,  // dst_as
    0x10,        // src_mask
    0x18,        // dst_mask
    0x00, 0x00,  // pad2
};

const Bytes kClock = {
    0x00, 0x36, 0xF0, 0x74,  // sysUptime 3600500
    0x3B, 0x9A, 0xCA, 0x00,  // unix_secs 1000000000
};

Bytes encode(int version, std::span<const NfFlow> flows, const NfV9Layout& layout = {},
             NfV9Extras extras = {}) {
  Bytes out(kNfMaxDatagram);
  const int n = nf_encode(version, header(), layout, extras, flows, out);
  EXPECT_GT(n, 0) << "version " << version;
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(NfEncodeFixed, Version5Exact) {
  const NfFlow flows[] = {flow_a()};
  const Bytes expected = cat({
      {0x00, 0x05, 0x00, 0x01},  // version, count
      kClock,
      {0x07, 0x54, 0xD4, 0xC0},  // unix_nsecs
      {0x00, 0x00, 0x00, 0x4D},  // flow_sequence 77
      {0x01, 0x02, 0x00, 0x00},  // engine_type, engine_id, sampling_interval
      kPrefixA,
      kV5TailA,
  });
  EXPECT_EQ(encode(5, flows), expected);
}

TEST(NfEncodeFixed, Version1Exact) {
  const NfFlow flows[] = {flow_a()};
  const Bytes expected = cat({
      {0x00, 0x01, 0x00, 0x01},
      kClock,
      {0x07, 0x54, 0xD4, 0xC0},
      kPrefixA,
      {0x00, 0x00,                                 // pad1
       0x06,                                       // prot
       0x10,                                       // tos
       0x1B,                                       // tcp_flags
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // pad2, reserved
  });
  EXPECT_EQ(encode(1, flows), expected);
}

TEST(NfEncodeFixed, Version7Exact) {
  const NfFlow flows[] = {flow_a()};
  const Bytes expected = cat({
      {0x00, 0x07, 0x00, 0x01},
      kClock,
      {0x07, 0x54, 0xD4, 0xC0},
      {0x00, 0x00, 0x00, 0x4D},  // flow_sequence
      {0x00, 0x00, 0x00, 0x00},  // reserved
      kPrefixA,
      kV5TailA,
      {0x00, 0x00, 0x00, 0x00},  // router_sc
  });
  EXPECT_EQ(encode(7, flows), expected);
}

TEST(NfEncodeFixed, Version6Exact) {
  const NfFlow flows[] = {flow_a()};
  const Bytes expected = cat({
      {0x00, 0x06, 0x00, 0x01},
      kClock,
      {0x07, 0x54, 0xD4, 0xC0},
      {0x00, 0x00, 0x00, 0x4D},
      {0x01, 0x02, 0x00, 0x00},
      kPrefixA,
      kV5TailA,
      {0x00, 0x00, 0x00, 0x00},  // peer_nexthop
  });
  EXPECT_EQ(encode(6, flows), expected);
}

// Datagram size, count field, limits and the time base of each fixed format, filled to its maximum.
TEST(NfEncodeFixed, LimitsAndTimes) {
  struct Case {
    int version, header, record, max;
  };
  const Case cases[] = {{1, 16, 48, 24}, {5, 24, 48, 30}, {6, 24, 52, 27}, {7, 24, 52, 27}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<NfFlow> flows(c.max + 1, flow_a());
    flows[c.max - 1] = flow_b();
    const Bytes d = encode(c.version, std::span(flows).first(c.max));
    ASSERT_EQ(d.size(), static_cast<size_t>(c.header + c.max * c.record));
    EXPECT_EQ(be16(d, 0), c.version);
    EXPECT_EQ(be16(d, 2), c.max);
    // The collector's time base: unix_secs - sysUptime / 1000.
    const uint32_t base = be32(d, 8) - be32(d, 4) / 1000;
    EXPECT_EQ(base, 999996400u);
    EXPECT_EQ(base + be32(d, c.header + 24) / 1000, 999999400u);
    EXPECT_EQ(base + be32(d, c.header + 28) / 1000, 1000000000u);
    const size_t last = c.header + (c.max - 1) * c.record;
    EXPECT_EQ(be32(d, last + 0), flow_b().sip);
    EXPECT_EQ(be32(d, last + 16), 1u);   // dPkts
    EXPECT_EQ(be32(d, last + 20), 64u);  // dOctets
    EXPECT_EQ(be16(d, last + 34), 0x0800);

    Bytes out(kNfMaxDatagram);
    EXPECT_EQ(nf_encode(c.version, header(), {}, {}, flows, out), kNfErrTooMany);
    out.resize(d.size() - 1);
    EXPECT_EQ(nf_encode(c.version, header(), {}, {}, std::span(flows).first(c.max), out), kNfErrNoRoom);
  }
}

// Template flowset (id 0) of the data records, 18 fields.
Bytes template_set(bool bytes8) {
  return {
      0x00, 0x00,
      0x00, 0x50,                                        // flowset id 0, length 80
      0x01, static_cast<uint8_t>(bytes8 ? 0x01 : 0x00),  // template id 256 / 257
      0x00, 0x12,                                        // field count 18
      0x00, 0x08,
      0x00, 0x04,  // IPV4_SRC_ADDR
      0x00, 0x0C,
      0x00, 0x04,  // IPV4_DST_ADDR
      0x00, 0x0F,
      0x00, 0x04,  // IPV4_NEXT_HOP
      0x00, 0x0A,
      0x00, 0x02,  // INPUT_SNMP
      0x00, 0x0E,
      0x00, 0x02,  // OUTPUT_SNMP
      0x00, 0x02,
      0x00, 0x04,  // IN_PKTS
      0x00, 0x01,
      0x00, static_cast<uint8_t>(bytes8 ? 8 : 4),  // IN_BYTES
      0x00, 0x16,
      0x00, 0x04,  // FIRST_SWITCHED
      0x00, 0x15,
      0x00, 0x04,  // LAST_SWITCHED
      0x00, 0x07,
      0x00, 0x02,  // L4_SRC_PORT
      0x00, 0x0B,
      0x00, 0x02,  // L4_DST_PORT
      0x00, 0x06,
      0x00, 0x01,  // TCP_FLAGS
      0x00, 0x04,
      0x00, 0x01,  // PROTOCOL
      0x00, 0x05,
      0x00, 0x01,  // SRC_TOS
      0x00, 0x10,
      0x00, 0x02,  // SRC_AS
      0x00, 0x11,
      0x00, 0x02,  // DST_AS
      0x00, 0x09,
      0x00, 0x01,  // SRC_MASK
      0x00, 0x0D,
      0x00, 0x01,  // DST_MASK
  };
}

// flow_a as a data record of that template (45 bytes).
const Bytes kV9RecordA = {
    0x0A, 0x00, 0x00, 0x01, 0xC0, 0xA8, 0x01, 0x02, 0x0A, 0x00, 0x00, 0xFE,  // addresses
    0x00, 0x03, 0x00, 0x04,                                                  // interfaces
    0x00, 0x00, 0x00, 0x0A,                                                  // IN_PKTS
    0x00, 0x00, 0x05, 0xDC,                                                  // IN_BYTES
    0x00, 0x2D, 0xCA, 0xA7, 0x00, 0x36, 0xEE, 0x80,                          // FIRST, LAST
    0x04, 0x01, 0x00, 0x50,                                                  // ports
    0x1B, 0x06, 0x10,                                                        // flags, protocol, tos
    0xFC, 0x00, 0xFD, 0xE9,                                                  // AS
    0x10, 0x18,                                                              // masks
};

const Bytes kV9RecordB = {
    0x0A, 0x00, 0x00, 0x02, 0x08, 0x08, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00, 0x36, 0xEA, 0x98, 0x00, 0x36,
    0xEA, 0x98, 0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

Bytes v9_header(uint16_t count) {
  return cat({
      {0x00, 0x09, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)},
      kClock,
      {0x00, 0x00, 0x00, 0x4D},  // package sequence
      {0x01, 0x02, 0x03, 0x04},  // source id
  });
}

TEST(NfEncodeV9, TemplateAndDataExact) {
  const NfFlow flows[] = {flow_a(), flow_b()};
  NfV9Layout layout;
  layout.padding = kNfPadAlign;
  const Bytes expected = cat({
      v9_header(3),  // records: one template, two data records
      template_set(false),
      {0x01, 0x00, 0x00, 0x60},  // data flowset 256, length 4 + 90 + 2
      kV9RecordA,
      kV9RecordB,
      {0x00, 0x00},
  });
  EXPECT_EQ(encode(9, flows, layout, {true, false}), expected);
  EXPECT_EQ(nf_v9_datagram_length(layout, {true, false}, 2), static_cast<int>(expected.size()));

  layout.count_flowsets = true;
  const Bytes d = encode(9, flows, layout, {true, false});
  EXPECT_EQ(be16(d, 2), 2);  // template flowset and data flowset
}

TEST(NfEncodeV9, DataWithoutTemplateUnpadded) {
  const NfFlow flows[] = {flow_a()};
  const Bytes expected = cat({v9_header(1), {0x01, 0x00, 0x00, 0x31}, kV9RecordA});
  EXPECT_EQ(encode(9, flows), expected);
}

TEST(NfEncodeV9, OptionsExact) {
  NfV9Layout layout;
  layout.sampling_interval = 100;
  const Bytes expected = cat({
      v9_header(2),             // options template record and options data record
      {0x00, 0x01, 0x00, 0x20,  // flowset id 1, length 32
       0x01, 0x02,              // template id 258
       0x00, 0x04,              // scope fields: 4 bytes
       0x00, 0x10,              // option fields: 16 bytes
       0x00, 0x01, 0x00, 0x04,  // scope System
       0x00, 0x22, 0x00, 0x04,  // SAMPLING_INTERVAL
       0x00, 0x23, 0x00, 0x01,  // SAMPLING_ALGORITHM
       0x00, 0x24, 0x00, 0x02,  // FLOW_ACTIVE_TIMEOUT
       0x00, 0x25, 0x00, 0x02,  // FLOW_INACTIVE_TIMEOUT
       0x00, 0x00},             // padding
      {0x01, 0x02, 0x00, 0x14,  // options data flowset 258, length 20
       0x01, 0x02, 0x03, 0x04,  // System: the source id
       0x00, 0x00, 0x00, 0x64,  // sampling interval 100
       0x01,                    // deterministic
       0x00, 0x3C, 0x00, 0x0F,  // 60 s active, 15 s inactive
       0x00, 0x00, 0x00},       // padding
  });
  EXPECT_EQ(encode(9, {}, layout, {false, true}), expected);
}

TEST(NfEncodeV9, FlowsetOrderWithEverything) {
  const NfFlow flows[] = {flow_a()};
  const Bytes d = encode(9, flows, {}, {true, true});
  ASSERT_EQ(d.size(), 20u + 80 + 32 + 20 + 4 + 45);
  EXPECT_EQ(be16(d, 2), 4);  // template, options template, options data, one data record
  EXPECT_EQ(be16(d, 20), 0);
  EXPECT_EQ(be16(d, 100), 1);
  EXPECT_EQ(be16(d, 132), 258);
  EXPECT_EQ(be16(d, 152), 256);
  EXPECT_EQ(Bytes(d.begin() + 156, d.end()), kV9RecordA);
}

// Samplers: the data records end in the FLOW_SAMPLER_ID they name, under a template id of their
// own, and the options carry a second options template with one record per sampler.
TEST(NfEncodeV9, SamplersExact) {
  NfFlow a = flow_a();
  a.sampler = 2;
  const NfFlow flows[] = {a};
  NfV9Layout layout;
  layout.sampling_interval = 100;
  layout.sampler_count = 2;
  layout.sampler_rates[0] = 10;
  layout.sampler_rates[1] = 1000;
  const Bytes d = encode(9, flows, layout, {true, true});
  ASSERT_EQ(nf_v9_datagram_length(layout, {true, true}, 1), static_cast<int>(d.size()));
  EXPECT_EQ(be16(d, 2), 1 + 2 + 1 + 2 + 1);  // templates, options data, sampler records, data
  // Template flowset: 19 fields, the last FLOW_SAMPLER_ID of one byte.
  EXPECT_EQ(be16(d, 24), 256 + kNfV9SamplerTemplateStep);
  EXPECT_EQ(be16(d, 26), 19);
  EXPECT_EQ(be16(d, 28 + 18 * 4), 48);
  EXPECT_EQ(be16(d, 30 + 18 * 4), 1);
  const size_t options = 20 + 84;
  ASSERT_EQ(be16(d, options), 1);
  EXPECT_EQ(be16(d, options + 2), 52);  // both options templates
  const Bytes sampler_template = {
      0x01, 0x09,              // template id 265
      0x00, 0x04,              // scope fields: 4 bytes
      0x00, 0x0C,              // option fields: 12 bytes
      0x00, 0x01, 0x00, 0x04,  // scope System
      0x00, 0x30, 0x00, 0x01,  // FLOW_SAMPLER_ID
      0x00, 0x31, 0x00, 0x01,  // FLOW_SAMPLER_MODE
      0x00, 0x32, 0x00, 0x04,  // FLOW_SAMPLER_RANDOM_INTERVAL
  };
  EXPECT_EQ(Bytes(d.begin() + options + 30, d.begin() + options + 52), sampler_template);
  const size_t samplers = options + 52 + 20;
  const Bytes sampler_data = {
      0x01, 0x09, 0x00, 0x18,                            // flowset 265, length 4 + 2 * 10 (no padding)
      0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0, 0, 0, 10,   // sampler 1: random, 1 in 10
      0x01, 0x02, 0x03, 0x04, 0x02, 0x02, 0, 0, 3, 232,  // sampler 2: 1 in 1000
  };
  EXPECT_EQ(Bytes(d.begin() + samplers, d.begin() + samplers + 24), sampler_data);
  const size_t data = samplers + 24;
  EXPECT_EQ(be16(d, data), 256 + kNfV9SamplerTemplateStep);
  EXPECT_EQ(be16(d, data + 2), 4 + 46);
  EXPECT_EQ(Bytes(d.begin() + data + 4, d.begin() + data + 49), kV9RecordA);
  EXPECT_EQ(d[data + 49], 2);
}

TEST(NfEncodeV9, ChosenPaddingAndEightByteCounter) {
  NfFlow f = flow_a();
  f.bytes = 5000000000ull;
  const NfFlow flows[] = {f};
  NfV9Layout layout;
  layout.bytes8 = true;
  layout.padding = 7;
  const Bytes d = encode(9, flows, layout, {true, false});
  EXPECT_EQ(Bytes(d.begin() + 20, d.begin() + 100), template_set(true));
  ASSERT_EQ(d.size(), 20u + 80 + 4 + 49 + 7);
  EXPECT_EQ(be16(d, 100), 257);
  EXPECT_EQ(be16(d, 102), 4 + 49 + 7);
  const size_t rec = 104;
  EXPECT_EQ(be32(d, rec + 20), 0x1u);  // IN_BYTES high word
  EXPECT_EQ(be32(d, rec + 24), 0x2A05F200u);
  EXPECT_EQ(be32(d, rec + 28), 3000999u);  // FIRST_SWITCHED follows the 8-byte counter
  EXPECT_EQ(Bytes(d.end() - 7, d.end()), Bytes(7, 0));

  // Padding of a whole record would decode as one more record.
  layout.padding = 49;
  Bytes out(kNfMaxDatagram);
  EXPECT_EQ(nf_encode_v9(header(), layout, {}, flows, out), kNfErrBadArg);
  layout.padding = 48;
  EXPECT_GT(nf_encode_v9(header(), layout, {}, flows, out), 0);
}

TEST(NfEncodeV9, FittingIntoBudget) {
  struct Case {
    NfV9Extras extras;
    int padding;
    size_t expected;
  };
  const Case cases[] = {
      {{false, false}, 0, 30},  // 20 + 4 + 30 * 45 = 1374
      {{true, false}, 0, 28},   // + 80
      {{true, true}, 0, 27},    // + 80 + 52
      {{false, false}, kNfPadAlign, 30},
      {{false, false}, 44, 29},  // 1374 + 44 > 1400
  };
  for (const Case& c : cases) {
    NfV9Layout layout;
    layout.padding = c.padding;
    const size_t n = nf_v9_flows_fitting(layout, c.extras, 1400);
    EXPECT_EQ(n, c.expected);
    EXPECT_LE(nf_v9_datagram_length(layout, c.extras, n), 1400);
    EXPECT_GT(nf_v9_datagram_length(layout, c.extras, n + 1), 1400);
  }
  EXPECT_EQ(nf_v9_datagram_length({}, {}, 1456), kNfErrTooMany);  // beyond a UDP datagram
  EXPECT_GT(nf_v9_datagram_length({}, {}, 1455), 0);
}

// IPv6 flows go into records of their own template after the IPv4 ones; --v9-wide widens AS
// numbers and interface indexes to 4 bytes.
TEST(NfEncodeV9, Ipv6AndWideRecords) {
  NfFlow v4 = flow_a();
  v4.sas = 4200000001u;
  v4.sif = 70000;
  NfFlow v6 = flow_b();
  v6.ipv6 = true;
  v6.sip = 0;
  v6.dip = 0;
  for (int i = 0; i < 16; ++i) {
    v6.sip6[i] = static_cast<uint8_t>(0x20 + i);
    v6.dip6[i] = static_cast<uint8_t>(0x40 + i);
  }
  v6.smask = 64;
  const NfFlow flows[] = {v6, v4};
  NfV9Layout layout;
  layout.wide = true;
  layout.ipv6 = true;
  EXPECT_EQ(nf_v9_record_length(layout), 53);   // 45 + 4 * 2
  EXPECT_EQ(nf_v9_record_length6(layout), 89);  // + 3 * 12 address bytes
  const Bytes d = encode(9, flows, layout, {true, false});
  // Header, one template flowset with both templates, the IPv4 set, the IPv6 set.
  ASSERT_EQ(d.size(), 20u + 4 + 2 * (4 + 18 * 4) + (4 + 53) + (4 + 89));
  EXPECT_EQ(be16(d, 2), 4);  // records: two templates, two data records
  EXPECT_EQ(be16(d, 24), nf_v9_template_id(layout));
  EXPECT_EQ(be16(d, 24 + 76), nf_v9_template_id6(layout));
  EXPECT_EQ(be16(d, 24 + 76 + 4), 27);  // the IPv6 source address first, 16 bytes
  EXPECT_EQ(be16(d, 24 + 76 + 6), 16);
  size_t set4 = 20 + 4 + 2 * 76;
  EXPECT_EQ(be16(d, set4), nf_v9_template_id(layout));
  EXPECT_EQ(be32(d, set4 + 4), 0x0A000001u);
  EXPECT_EQ(be32(d, set4 + 4 + 12), 70000u);  // input interface, 4 bytes
  EXPECT_EQ(be32(d, set4 + 4 + 12 + 8 + 16 + 4 + 3),
            4200000001u);  // source AS after ports, flags, proto, tos
  size_t set6 = set4 + 4 + 53;
  EXPECT_EQ(be16(d, set6), nf_v9_template_id6(layout));
  EXPECT_EQ(d[set6 + 4], 0x20);
  EXPECT_EQ(d[set6 + 4 + 16], 0x40);
  EXPECT_EQ(d[set6 + 4 + 88], 0);   // dmask
  EXPECT_EQ(d[set6 + 4 + 87], 64);  // smask: the prefix length
  // Sizes are planned for IPv6 records when the layout may carry them.
  EXPECT_EQ(nf_v9_datagram_length(layout, {true, false}, 2), 20 + 4 + 2 * 76 + 4 + 2 * 89);
  // An IPv6 flow needs a layout that announces its template.
  layout.ipv6 = false;
  Bytes out(kNfMaxDatagram);
  EXPECT_EQ(nf_encode_v9(header(), layout, {}, flows, out), kNfErrBadArg);
}

TEST(NfEncodeV9, RejectsEmptyAndSmallBuffers) {
  Bytes out(kNfMaxDatagram);
  EXPECT_EQ(nf_encode_v9(header(), {}, {}, {}, out), kNfErrBadArg);
  const NfFlow flows[] = {flow_a()};
  out.resize(20 + 4 + 44);
  EXPECT_EQ(nf_encode_v9(header(), {}, {}, flows, out), kNfErrNoRoom);
  EXPECT_EQ(nf_encode(8, header(), {}, {}, flows, out), kNfErrBadArg);
}

}  // namespace

namespace {

// Walks an IPFIX message by its own set lengths: every set ends inside the message, the message
// length is the datagram's, and the data set holds the expected records.
TEST(NfEncodeV10, MessagesFrameThemselvesInEveryLayout) {
  NfHeader h;
  h.sys_uptime = 3600500;
  h.unix_secs = 1000000000;
  h.source_id = 42;
  h.sequence = 7;
  const NfFlow flows[] = {flow_a(), flow_a(), flow_a()};
  struct Case {
    NfV10Layout layout;
    NfV9Extras extras;
  };
  const Case cases[] = {
      {{NfV10Times::kMillis, 8, false, false}, {true, true}},
      {{NfV10Times::kSeconds, 4, true, false}, {true, false}},
      {{NfV10Times::kNanos, 2, false, true}, {false, false}},
      {{NfV10Times::kUptime, 8, true, true}, {true, true}},
  };
  for (const Case& k : cases) {
    Bytes out(4096);
    const int len = nf_encode_v10(h, k.layout, 100, k.extras, flows, out);
    ASSERT_GT(len, 0);
    EXPECT_EQ(len, nf_v10_datagram_length(k.layout, k.extras, 3));
    EXPECT_EQ(be16(out, 0), 10);
    EXPECT_EQ(be16(out, 2), len);
    EXPECT_EQ(be32(out, 4), h.unix_secs);
    EXPECT_EQ(be32(out, 8), 7u);
    EXPECT_EQ(be32(out, 12), 42u);
    size_t at = 16;
    int data_sets = 0;
    while (at < static_cast<size_t>(len)) {
      const uint16_t id = be16(out, at);
      const uint16_t set_length = be16(out, at + 2);
      ASSERT_GE(set_length, 4);
      ASSERT_LE(at + set_length, static_cast<size_t>(len));
      if (id == kNfV10TemplateId) data_sets++;
      at += set_length;
    }
    EXPECT_EQ(at, static_cast<size_t>(len));
    EXPECT_EQ(data_sets, 1);
  }
  // A counter that does not fit its reduced size is refused, not cut.
  NfFlow big = flow_a();
  big.bytes = 70000;
  Bytes out(4096);
  EXPECT_EQ(nf_encode_v10(h, {NfV10Times::kMillis, 2, false, false}, 1, {}, {&big, 1}, out), kNfErrBadArg);
  EXPECT_GT(nf_encode_v10(h, {NfV10Times::kMillis, 3, false, false}, 1, {}, {&big, 1}, out), 0);
}

}  // namespace

namespace {

// IPv6 flows in IPFIX: the template set describes the IPv4 and the IPv6 template, each family goes
// in a data set of its own, and the IPv6 records carry 16-byte addresses with 4-byte AS numbers.
TEST(NfEncodeV10, Ipv6Records) {
  NfHeader h;
  h.sys_uptime = 3600500;
  h.unix_secs = 1000000000;
  NfFlow v4 = flow_a();
  v4.sas = 4200000001u;
  NfFlow v6 = flow_b();
  v6.ipv6 = true;
  v6.sip = v6.dip = v6.nh = 0;
  for (int i = 0; i < 16; ++i) {
    v6.sip6[i] = static_cast<uint8_t>(0x20 + i);
    v6.dip6[i] = static_cast<uint8_t>(0x40 + i);
    v6.nh6[i] = static_cast<uint8_t>(0x60 + i);
  }
  v6.smask = 64;
  v6.dmask = 128;
  const NfFlow flows[] = {v6, v4, v6};
  NfV10Layout layout;  // milliseconds, 8-byte counters
  layout.ipv6 = true;
  Bytes out(4096);
  const int len = nf_encode_v10(h, layout, 1, {true, false}, flows, out);
  constexpr int kRecord4 = 70, kRecord6 = 106, kTemplate4 = 4 + 18 * 4;
  ASSERT_EQ(len, 16 + (4 + 2 * kTemplate4) + (4 + kRecord4) + (4 + 2 * kRecord6));
  EXPECT_EQ(be16(out, 2), len);
  // Sizes are planned for IPv6 records in a set of their own.
  EXPECT_EQ(nf_v10_datagram_length(layout, {true, false}, 3), 16 + 4 + 2 * kTemplate4 + 8 + 3 * kRecord6);
  EXPECT_EQ(be16(out, 16), 2);
  EXPECT_EQ(be16(out, 20), kNfV10TemplateId);
  const size_t t6 = 20 + kTemplate4;
  EXPECT_EQ(be16(out, t6), kNfV10TemplateId6);
  EXPECT_EQ(be16(out, t6 + 2), 18);
  EXPECT_EQ(be16(out, t6 + 4), 27);  // sourceIPv6Address, 16 bytes
  EXPECT_EQ(be16(out, t6 + 6), 16);
  const size_t set4 = 16 + 4 + 2 * kTemplate4;
  EXPECT_EQ(be16(out, set4), kNfV10TemplateId);
  EXPECT_EQ(be16(out, set4 + 2), 4 + kRecord4);
  EXPECT_EQ(be32(out, set4 + 4), 0x0A000001u);
  const size_t set6 = set4 + 4 + kRecord4;
  EXPECT_EQ(be16(out, set6), kNfV10TemplateId6);
  EXPECT_EQ(be16(out, set6 + 2), 4 + 2 * kRecord6);
  for (size_t r = set6 + 4; r < set6 + 4 + 2 * kRecord6; r += kRecord6) {
    EXPECT_EQ(out[r], 0x20);
    EXPECT_EQ(out[r + 15], 0x2F);
    EXPECT_EQ(out[r + 16], 0x40);
    EXPECT_EQ(out[r + 32], 0x60);
    EXPECT_EQ(out[r + kRecord6 - 2], 64);  // prefix lengths last
    EXPECT_EQ(out[r + kRecord6 - 1], 128);
  }
  // An IPv6 flow needs a layout that announces its template.
  layout.ipv6 = false;
  EXPECT_EQ(nf_encode_v10(h, layout, 1, {true, false}, flows, out), kNfErrBadArg);
}

}  // namespace
