/*
 * Builds flow-export datagrams byte by byte, hands them to the decoders for versions 1, 5, 6, 7
 * and 9, and compares the decoded flows, return codes, template store and counters with known
 * values. The helpers nest: records go into flowsets, flowsets behind a header, and the fixture's
 * run() lends the bytes to a WorkerCollector and collects what the decoder passes to its callback.
 * Version 9 templates stay in the collector between datagrams, so many tests send one datagram to
 * announce and a second to use it. Sampling rates, clocks and the template expiry live outside the
 * collector, and tests that change them put them back. The large-datagram test goes through
 * decode_datagram and a FlowBatch instead of the callback.
 */
#include "decode/decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "byte_writer.h"
#include "classify/app_cache.h"
#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "core/avltree.h"
#include "decode/decoded_flows_test.h"
#include "decode/exporter_sampling.h"
#include "decode/v9_ipfix_template_store.h"
#include "flow/process_flow.h"

namespace {

using test_support::Bytes;

// One template entry. Both values go on the wire as 16 bits, see template_record; they are held as
// 32 bits so that case tables can pass them without casts.
struct Field {
  uint32_t type;
  uint32_t length;
};

// The 20-byte version 9 header: version, count, uptime in milliseconds, export time in seconds, a
// sequence number fixed at 1, and the source id. The default source 7 is the one later lookups
// with v9_template_find name, so changing it breaks them.
Bytes v9_header(uint32_t count, uint32_t uptime = 0, uint32_t secs = 1000000000, uint32_t source = 7) {
  return Bytes().u16(9).u16(count).u32(uptime).u32(secs).u32(1).u32(source);
}

// A flowset: id, length (header included, unless given), content.
Bytes flowset(uint32_t id, const Bytes& content, int length = -1) {
  // The 4 added bytes are the id and the length field themselves: one 10-byte small record gives a
  // length of 14. No padding is added here; a test that wants some fills the content first, and
  // the padding then counts in the length.
  return Bytes().u16(id).u16(length < 0 ? static_cast<uint32_t>(content.size() + 4) : length).append(content);
}

// The field count is taken from the vector, so a record built here agrees with itself and takes 4
// + 4 * fields bytes. Tests that need a count that disagrees with the content write the bytes by
// hand.
Bytes template_record(uint32_t id, const std::vector<Field>& fields) {
  Bytes b;
  b.u16(id).u16(static_cast<uint32_t>(fields.size()));
  for (const Field& f : fields) b.u16(f.type).u16(f.length);
  return b;
}

// Records holding bytes, packets and a source port that numbers them.
const std::vector<Field> kSmallTemplate = {{1, 4}, {2, 4}, {7, 2}};
// Each record is 10 bytes, the sum of the kSmallTemplate lengths. The source port runs first,
// first + 1 and so on, which lets a test tell from sp which records arrived and in what order.
Bytes small_records(uint32_t first, uint32_t n) {
  Bytes b;
  for (uint32_t i = 0; i < n; ++i) b.u32(1000).u32(10).u16(first + i);
  return b;
}

// A 48-byte version 5 record in which seed moves nothing but the source address. Versions 1, 6 and
// 7 borrow it where the tests look just at the parts they share.
Bytes v5_record(uint32_t seed, uint32_t length) {
  Bytes b;
  // Source address, destination address and next hop, then the input and output interface.
  b.u32(0x0A000001 + seed).u32(0xC0A80001).u32(0x0A0000FE).u16(3).u16(4);
  // Packets, bytes, then the First and Last uptimes in milliseconds, which sit at byte offsets 24
  // and 28. First is deliberately no whole second, so that rounding shows in the expected time.
  b.u32(10).u32(1500).u32(3000999).u32(3600000);
  // Ports, a pad byte, TCP flags, protocol and TOS. Version 1 has these in another order, so this
  // helper cannot serve to check them there.
  b.u16(1234).u16(80).u8(0).u8(0x1B).u8(6).u8(0x20);
  b.u16(65001).u16(65002).u8(24).u8(16).u16(0);
  // Versions 6 and 7 have 52-byte records. The tail is non-zero so that a decoder stepping by 48
  // instead of 52 would read 0xEE bytes as the start of the next source address.
  if (length > 48) b.fill(length - 48, 0xEE);
  return b;
}

// Gives each test a collector with an empty template store. Decoded flows pile up over several
// run() calls until a test clears flows(), so loops clear it at the top of each pass.
class DecodeTest : public ::testing::Test, protected DecodedFlows {
 protected:
  void SetUp() override {
    c_ = std::make_unique<WorkerCollector>();
    c_->id = 3;
    c_->exporter = exporter_from_v4(0xC0000201);
    c_->matched_device = -1;
    c_->templates = v9_templates_create();
    ASSERT_NE(c_->templates, nullptr);
    clear_decoded();
  }
  // Destroys whatever store the collector holds at the end, so a test that replaces the store must
  // leave a valid one in its place.
  void TearDown() override { v9_templates_destroy(c_->templates); }

  // The collector only borrows the bytes. A temporary datagram lives until the full expression
  // with the call ends, which is long enough for decoding, but c_->data must be set again before
  // anything reads it later.
  int run(DecodeFn decode, const Bytes& datagram) {
    c_->data = datagram.data();
    c_->length = static_cast<uint32_t>(datagram.size());
    return decode(c_.get(), collect);
  }

  std::unique_ptr<WorkerCollector> c_;
};

// The number of records is what fits in the length after the header. With 20 extra bytes version 5
// has 24 + 30 * 48 + 20 = 1484 bytes, and (1484 - 24) / 48 gives 30; the remainder is dropped
// without an error.
TEST_F(DecodeTest, FixedVersionsCountRecordsFromTheLength) {
  struct Case {
    DecodeFn decode;
    // extra is the number of bytes after the last whole record. It stays below one record length,
    // as in 47 of 48 or 51 of 52, or the expected count would be one higher.
    uint32_t header, record, extra;
    size_t records;
    int rc;
  };
  const Case cases[] = {
      {decode_v5, 24, 48, 0, 30, 0}, {decode_v5, 24, 48, 20, 30, 0}, {decode_v5, 24, 48, 47, 0, 0},
      {decode_v6, 24, 52, 51, 3, 0}, {decode_v7, 24, 52, 0, 2, 0},   {decode_v1, 16, 48, 30, 4, 0},
      {decode_v1, 16, 48, 0, 0, 0},
  };
  for (const Case& k : cases) {
    flows().clear();
    // The header's count field says 7 whatever the datagram holds.
    Bytes d = Bytes().u16(5).u16(7).u32(0).u32(1000000000).fill(k.header - 12);
    // The version field says 5 in all cases, also for the other decoders: they are called directly
    // here, and the choice by version is tested in DecoderForVersion.
    for (size_t i = 0; i < k.records; ++i) d.append(v5_record(0, k.record));
    d.fill(k.extra);
    EXPECT_EQ(run(k.decode, d), k.rc);
    EXPECT_EQ(flows().size(), k.records) << "header " << k.header << " record " << k.record;
  }
}

// Lengths 15, 23 and 19 are one byte short of the 16, 24 and 20 byte headers, so they pin the
// exact bound; 16 and 0 lie further below it.
TEST_F(DecodeTest, DatagramsShorterThanTheHeaderYieldNothing) {
  struct Case {
    DecodeFn decode;
    size_t length;
  };
  for (const Case& k : {Case{decode_v1, 15}, Case{decode_v5, 23}, Case{decode_v6, 16}, Case{decode_v7, 0},
                        Case{decode_v9, 19}}) {
    flows().clear();
    // The buffer has at least the 4 bytes of version and count even when the stated length is 0.
    // That is why run() is not used: the length must come from the case and not from the buffer.
    Bytes d = Bytes().u16(9).u16(1).fill(k.length > 4 ? k.length - 4 : 0);
    c_->data = d.data();
    c_->length = static_cast<uint32_t>(k.length);
    EXPECT_EQ(k.decode(c_.get(), collect), -1) << k.length;
    EXPECT_TRUE(flows().empty());
  }
}

// The three versions share the layout of the first 48 bytes of a record, so one set of
// expectations serves them all. The second record proves the step from one record to the next.
TEST_F(DecodeTest, Version5To7RecordFieldsAndTimeBase) {
  struct Case {
    DecodeFn decode;
    uint8_t version;
    uint32_t record;
  };
  for (const Case& k : {Case{decode_v5, 5, 48}, Case{decode_v6, 6, 52}, Case{decode_v7, 7, 52}}) {
    flows().clear();
    // Version, count, uptime and seconds take 12 bytes, and the fill completes the 24-byte header.
    // Uptime 3600500 counts as 3600 whole seconds, which puts the time base at 1000000000 - 3600 =
    // 999996400.
    Bytes d = Bytes().u16(k.version).u16(1).u32(3600500).u32(1000000000).fill(12);
    d.append(v5_record(0, k.record)).append(v5_record(1, k.record));
    ASSERT_EQ(run(k.decode, d), 0);
    ASSERT_EQ(flows().size(), 2u);
    const FlowBody& f = flows()[0];
    EXPECT_EQ(f.st, 999999400);  // time base 999996400 + 3000999 / 1000
    // 999996400 + 3600000 / 1000. Uptime and flow time are cut to seconds separately; rounding
    // their difference of -500 ms down would give 999999999 instead.
    EXPECT_EQ(f.et, 1000000000);
    EXPECT_EQ(f.sip, 0x0A000001u);
    // Seed 1 in the second record. With a wrong record length this address would be read from the
    // middle of a record.
    EXPECT_EQ(flows()[1].sip, 0x0A000002u);
    EXPECT_EQ(f.dip, 0xC0A80001u);
    EXPECT_EQ(f.nh, 0x0A0000FEu);
    EXPECT_EQ(f.sif, 3);
    EXPECT_EQ(f.dif, 4);
    EXPECT_EQ(f.pck, 10u);
    EXPECT_EQ(f.bytes, 1500u);
    EXPECT_EQ(f.sp, 1234);
    EXPECT_EQ(f.dp, 80);
    EXPECT_EQ(f.flags, 0x1B);
    EXPECT_EQ(f.proto, 6);
    EXPECT_EQ(f.tos, 0x20);
    EXPECT_EQ(f.sas, 65001);
    EXPECT_EQ(f.das, 65002);
    EXPECT_EQ(f.smask, 24);
    EXPECT_EQ(f.dmask, 16);
    EXPECT_EQ(f.ver, k.version);
    EXPECT_EQ(f.rt, 0xC0000201u);
    EXPECT_EQ(f.app, 0u);
  }
}

// A fixed-format record (versions 1, 5, 6, 7) with its First and Last uptimes replaced.
Bytes fixed_record(uint32_t length, uint32_t first, uint32_t last) {
  Bytes r = v5_record(0, length);
  // Writes both times in network byte order: i = 0 stores the top byte with a shift of 24, i = 3
  // the lowest with a shift of 0.
  for (int i = 0; i < 4; ++i) {
    r[24 + i] = static_cast<uint8_t>(first >> (24 - 8 * i));
    r[28 + i] = static_cast<uint8_t>(last >> (24 - 8 * i));
  }
  return r;
}

TEST_F(DecodeTest, TimeBaseWrapsAt32Bits) {
  // Uptime beyond unix_secs * 1000: the base wraps below zero, and flow times taken 600 s and 1 s
  // before the export come back above it.
  Bytes d = Bytes().u16(5).u16(1).u32(4000000000u).u32(1000).fill(12);
  // 3999400000 is 600000 ms before the uptime and 3999999000 is 1000 ms before it, so the flow
  // runs from 1000 - 600 = 400 to 1000 - 1 = 999.
  d.append(fixed_record(48, 3999400000u, 3999999000u));
  ASSERT_EQ(run(decode_v5, d), 0);
  ASSERT_EQ(flows().size(), 1u);
  EXPECT_EQ(flows()[0].st, 400);
  EXPECT_EQ(flows()[0].et, 999);
}

// Flow times are offsets from the export's uptime taken modulo 2^32: a flow switched just before
// the router's 32-bit millisecond uptime wrapped and exported just after it lies seconds before the
// export, not 49.7 days away.
struct UptimeCase {
  const char* what;
  // Milliseconds of router uptime as they stand on the wire; first and last may be numerically
  // above uptime without lying after it.
  uint32_t uptime, first, last;
  int32_t st, et;  // relative to unix_secs
};
// Below 2^31, so the casts to int32_t in the checks keep its value.
constexpr uint32_t kUnixSecs = 1700000000;
// In the first case 4294964296 is 3000 ms short of 2^32, and with 3000 ms since the wrap the flow
// started 6 s before the export. In the last case the distance is 2147484647 - 1000 = 2^31 - 1 ms,
// the longest that still reads as the past in a signed 32-bit difference. The expected seconds
// come from cutting both uptimes to whole seconds first.
const UptimeCase kUptimeCases[] = {
    {"3 s after the wrap, switched 3 and 2 s before it", 3000, 4294964296u, 4294965296u, -6, -5},
    {"0.5 s after the wrap, switched 1 ms before it", 500, 4294967295u, 4294967295u, -1, -1},
    {"first before the wrap, last after it", 2500, 4294960000u, 1500, -10, -1},
    {"no wrap: the time base of the export", 3600500, 3000999, 3600000, -600, 0},
    {"no wrap, last past the export", 1000, 1000, 5000, 0, 4},
    {"1 s before the wrap, last switched after it", 4294966296u, 4294965296u, 1000, -1, 2},
    {"just under 24.8 days before the export", 2147484647u, 1000, 1000, -2147483, -2147483},
};

// Runs the same uptime table through three fixed formats. They can share fixed_record because
// First and Last sit at the same record offsets in each.
TEST_F(DecodeTest, FixedVersionsReadFlowTimesAcrossTheUptimeWrap) {
  struct Version {
    DecodeFn decode;
    uint16_t version;
    uint32_t header, record;
  };
  for (const Version& v :
       {Version{decode_v1, 1, 16, 48}, Version{decode_v5, 5, 24, 48}, Version{decode_v7, 7, 24, 52}}) {
    for (const UptimeCase& k : kUptimeCases) {
      SCOPED_TRACE(testing::Message() << "version " << v.version << ": " << k.what);
      flows().clear();
      // The fill leaves 4 more header bytes for version 1 and 12 for versions 5 and 7, after the
      // 12 written here.
      Bytes d = Bytes().u16(v.version).u16(1).u32(k.uptime).u32(kUnixSecs).fill(v.header - 12);
      d.append(fixed_record(v.record, k.first, k.last));
      ASSERT_EQ(run(v.decode, d), 0);
      ASSERT_EQ(flows().size(), 1u);
      EXPECT_EQ(flows()[0].st - static_cast<int32_t>(kUnixSecs), k.st);
      EXPECT_EQ(flows()[0].et - static_cast<int32_t>(kUnixSecs), k.et);
    }
  }
}

// The same table through a template: version 9 has to give the same times as the fixed formats,
// from the header's uptime and seconds.
TEST_F(DecodeTest, Version9ReadsFlowTimesAcrossTheUptimeWrap) {
  // Field 22 sets the start and 21 the end of a flow, so the record holds first, then last, then
  // packets.
  const std::vector<Field> timed = {{22, 4}, {21, 4}, {2, 4}};
  for (const UptimeCase& k : kUptimeCases) {
    SCOPED_TRACE(k.what);
    flows().clear();
    Bytes d = v9_header(2, k.uptime, kUnixSecs).append(flowset(0, template_record(256, timed)));
    d.append(flowset(256, Bytes().u32(k.first).u32(k.last).u32(1)));
    ASSERT_EQ(run(decode_v9, d), 0);
    ASSERT_EQ(flows().size(), 1u);
    EXPECT_EQ(flows()[0].st - static_cast<int32_t>(kUnixSecs), k.st);
    EXPECT_EQ(flows()[0].et - static_cast<int32_t>(kUnixSecs), k.et);
  }
}

// Checks the version 1 layout on its own, since a decoder that treated it as version 5 would pick
// up AS numbers and masks from bytes that mean nothing here.
TEST_F(DecodeTest, Version1RecordLeavesAsAndMasksZero) {
  Bytes r;
  r.u32(0x01020304).u32(0x05060708).u32(0x090A0B0C).u16(11).u16(12);
  r.u32(7).u32(700).u32(5000).u32(9000).u16(53).u16(1024);
  r.u16(0).u8(17).u8(0x08).u8(0x12).fill(7, 0xFF);  // reserved bytes where v5 keeps AS and masks
  // Uptime 10000 ms puts the time base at 2000000000 - 10 = 1999999990; First 5000 and Last 9000
  // then give 1999999995 and 1999999999.
  Bytes d = Bytes().u16(1).u16(1).u32(10000).u32(2000000000).u32(0).append(r);
  ASSERT_EQ(run(decode_v1, d), 0);
  ASSERT_EQ(flows().size(), 1u);
  const FlowBody& f = flows()[0];
  EXPECT_EQ(f.sip, 0x01020304u);
  EXPECT_EQ(f.dip, 0x05060708u);
  EXPECT_EQ(f.nh, 0x090A0B0Cu);
  EXPECT_EQ(f.sif, 11);
  EXPECT_EQ(f.dif, 12);
  EXPECT_EQ(f.pck, 7u);
  EXPECT_EQ(f.bytes, 700u);
  EXPECT_EQ(f.st, 1999999995);
  EXPECT_EQ(f.et, 1999999999);
  EXPECT_EQ(f.sp, 53);
  EXPECT_EQ(f.dp, 1024);
  EXPECT_EQ(f.proto, 17);
  EXPECT_EQ(f.tos, 0x08);
  EXPECT_EQ(f.flags, 0x12);
  EXPECT_EQ(f.sas, 0);
  EXPECT_EQ(f.das, 0);
  EXPECT_EQ(f.smask, 0);
  EXPECT_EQ(f.dmask, 0);
  EXPECT_EQ(f.ver, 1);
}

// Each case: a template of the field under test followed by IPV4_DST_ADDR, so that skipped fields
// are seen to advance the record.
TEST_F(DecodeTest, Version9FieldMappings) {
  using Get = std::function<uint64_t(const FlowBody&)>;
  struct Case {
    uint32_t type, length;
    uint64_t value;
    Get get;
    uint64_t expected;
  };
  const Get bytes = [](const FlowBody& f) { return f.bytes; };
  const Get pck = [](const FlowBody& f) { return f.pck; };
  // Interfaces and AS numbers are read through the accessors, since the 4-byte cases expect the
  // full value back, such as 0x00010005, and not its low 16 bits.
  const Get sif = [](const FlowBody& f) { return flow_sif(f); };
  const Get dif = [](const FlowBody& f) { return flow_dif(f); };
  const Get sas = [](const FlowBody& f) { return flow_sas(f); };
  const Get das = [](const FlowBody& f) { return flow_das(f); };
  const Get dp = [](const FlowBody& f) { return f.dp; };
  // A type is stored only with the lengths accepted for it; with others the member keeps 0, as for
  // type 1 with 2 bytes. Types 11, 32 and 139 all end up in the destination port. The header's
  // uptime is 0 here, so time field 21 with 5999 ms gives 1000000000 + 5, the odd milliseconds
  // dropped.
  const Case cases[] = {
      {1, 4, 0xFFFFFFF0u, bytes, 0xFFFFFFF0u},
      {1, 8, 0x123456789ull, bytes, 0x123456789ull},
      {1, 2, 0x1234, bytes, 0},  // unaccepted length: skipped
      {2, 4, 77, pck, 77},
      {2, 8, 0x100000001ull, pck, 0x100000001ull},
      {4, 1, 17, [](const FlowBody& f) { return f.proto; }, 17},
      {5, 1, 0xB8, [](const FlowBody& f) { return f.tos; }, 0xB8},
      {6, 1, 0x12, [](const FlowBody& f) { return f.flags; }, 0x12},
      {7, 2, 443, [](const FlowBody& f) { return f.sp; }, 443},
      {8, 4, 0x0A010203, [](const FlowBody& f) { return f.sip; }, 0x0A010203},
      {9, 1, 22, [](const FlowBody& f) { return f.smask; }, 22},
      {10, 2, 0x0105, sif, 0x0105},
      {10, 4, 0x00010005, sif, 0x00010005},  // 32-bit indexes kept whole
      {10, 1, 9, sif, 0},
      {11, 2, 8080, dp, 8080},
      {13, 1, 30, [](const FlowBody& f) { return f.dmask; }, 30},
      {14, 2, 0x0203, dif, 0x0203},
      {14, 4, 0xABCD0203, dif, 0xABCD0203},
      {15, 4, 0xC0A80101, [](const FlowBody& f) { return f.nh; }, 0xC0A80101},
      {16, 2, 64512, sas, 64512},
      {16, 4, 0x0003FC00, sas, 0x0003FC00},  // 4-byte AS numbers kept whole
      {17, 2, 64513, das, 64513},
      {17, 4, 0x0001FC01, das, 0x0001FC01},
      {21, 4, 5999, [](const FlowBody& f) { return static_cast<uint32_t>(f.et); }, 1000000005},
      {22, 4, 3000, [](const FlowBody& f) { return static_cast<uint32_t>(f.st); }, 1000000003},
      {32, 2, 0x0800, dp, 0x0800},
      {32, 1, 8, dp, 0},
      {139, 2, 0x8000, dp, 0x8000},  // ICMPv6 type and code
      {139, 4, 0x8000, dp, 0},
      {99, 4, 0xFFFFFFFF, bytes, 0},
  };
  // A fresh id for each case, so none can be decoded with the template of the case before it.
  uint32_t template_id = 256;
  for (const Case& k : cases) {
    flows().clear();
    Bytes d = v9_header(2).append(flowset(0, template_record(template_id, {{k.type, k.length}, {12, 4}})));
    // The value takes as many bytes as the template declares. For type 1 with length 2 the record
    // is 6 bytes: 0x1234 is passed over and the address after it must still come out whole.
    d.append(flowset(template_id, Bytes().value(k.value, k.length).u32(0x0B0C0D0E)));
    ASSERT_EQ(run(decode_v9, d), 0) << "type " << k.type << " length " << k.length;
    ASSERT_EQ(flows().size(), 1u) << "type " << k.type << " length " << k.length;
    EXPECT_EQ(k.get(flows()[0]), k.expected) << "type " << k.type << " length " << k.length;
    EXPECT_EQ(flows()[0].dip, 0x0B0C0D0Eu) << "type " << k.type << " length " << k.length;
    EXPECT_EQ(flows()[0].ver, 9);
    EXPECT_EQ(flows()[0].rt, 0xC0000201u);
    ++template_id;
  }
}

// 16 bytes counting up from `first`.
Bytes address6(uint8_t first) {
  Bytes b;
  for (int i = 0; i < 16; ++i) b.u8(static_cast<uint8_t>(first + i));
  return b;
}

// Compares with the pattern address6 makes from the same first byte.
bool same_address(const uint8_t* a, uint8_t first) {
  for (int i = 0; i < 16; ++i) {
    if (a[i] != static_cast<uint8_t>(first + i)) return false;
  }
  return true;
}

// A check of its own, because same_address with 0 would expect the bytes 0, 1, 2 and so on, not
// all zeros.
bool zero_address(const uint8_t* a) {
  for (int i = 0; i < 16; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

// The template decides the family: a usable IPv6 address field makes an IPv6 flow unless an IPv4
// address field is there too. One IPv4 address is enough for IPv4, even when the source is IPv6;
// an IPv4 next hop alone does not count.
TEST_F(DecodeTest, Version9Ipv6Records) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    Bytes record;
    // Whether the flow is expected with kind kFlowIpv6; otherwise kind must be 0.
    bool ipv6;
    uint8_t sip6, dip6, nh6;  // first byte of the expected address, 0: all zero
    uint32_t sip, dip;
    uint8_t smask, dmask;
  };
  // Field 29 fills smask and field 30 dmask, so 64 and 48 differ to show a swap.
  const Bytes mask = Bytes().u8(64).u8(48);
  // Field 62, the next hop, wins over 63, the BGP next hop, even when 63 comes first in the
  // record. In the mixed case the IPv6 prefix length 200 must not leak into the smask of the IPv4
  // flow.
  const Case cases[] = {
      {"IPv6 only",
       {{27, 16}, {28, 16}, {29, 1}, {30, 1}, {62, 16}},
       Bytes().append(address6(0x20)).append(address6(0x30)).append(mask).append(address6(0x40)),
       true,
       0x20,
       0x30,
       0x40,
       0,
       0,
       64,
       48},
      {"BGP next hop stands in",
       {{27, 16}, {28, 16}, {63, 16}},
       Bytes().append(address6(0x20)).append(address6(0x30)).append(address6(0x50)),
       true,
       0x20,
       0x30,
       0x50,
       0,
       0,
       0,
       0},
      {"next hop before BGP next hop",
       {{27, 16}, {63, 16}, {62, 16}},
       Bytes().append(address6(0x20)).append(address6(0x50)).append(address6(0x40)),
       true,
       0x20,
       0,
       0x40,
       0,
       0,
       0,
       0},
      {"both families: IPv4",
       {{8, 4}, {12, 4}, {27, 16}, {28, 16}, {29, 1}},
       Bytes().u32(0x0A000001).u32(0x0A000002).append(address6(0x20)).append(address6(0x30)).u8(200),
       false,
       0,
       0,
       0,
       0x0A000001,
       0x0A000002,
       0,
       0},
      {"IPv6 source, IPv4 destination: IPv4",
       {{27, 16}, {12, 4}},
       Bytes().append(address6(0x20)).u32(0x0A000002),
       false,
       0,
       0,
       0,
       0,
       0x0A000002,
       0,
       0},
      {"address of the wrong length is skipped",
       {{27, 4}, {28, 16}},
       Bytes().u32(0x0A000001).append(address6(0x30)),
       true,
       0,
       0x30,
       0,
       0,
       0,
       0,
       0},
      {"prefix length above 128 stored as sent",
       {{27, 16}, {29, 1}, {30, 1}},
       Bytes().append(address6(0x20)).u8(200).u8(129),
       true,
       0x20,
       0,
       0,
       0,
       0,
       200,
       129},
      {"prefix length of the wrong width is skipped",
       {{27, 16}, {29, 2}},
       Bytes().append(address6(0x20)).u16(64),
       true,
       0x20,
       0,
       0,
       0,
       0,
       0,
       0},
      {"IPv4 next hop of an IPv6 flow is not read",
       {{27, 16}, {15, 4}, {62, 16}},
       Bytes().append(address6(0x20)).u32(0x0A0000FE).append(address6(0x40)),
       true,
       0x20,
       0,
       0x40,
       0,
       0,
       0,
       0},
      {"unspecified address stored as it stands",
       {{27, 16}, {28, 16}},
       Bytes().fill(16).append(address6(0x30)),
       true,
       0,
       0x30,
       0,
       0,
       0,
       0,
       0},
  };
  // Fresh ids again, so a case cannot be decoded with the template of its predecessor.
  uint32_t template_id = 400;
  for (const Case& k : cases) {
    flows().clear();
    // Cleared together with flows(): entry 0 of one list must describe the same flow as entry 0 of
    // the other.
    flows6().clear();
    Bytes d = v9_header(2).append(flowset(0, template_record(template_id, k.fields)));
    d.append(flowset(template_id, Bytes(k.record).u32(0)));  // padding after the record
    ASSERT_EQ(run(decode_v9, d), 0) << k.name;
    ASSERT_EQ(flows().size(), 1u) << k.name;
    const FlowBody& f = flows()[0];
    const FlowExt& x = flows6()[0];
    EXPECT_EQ(f.kind, k.ipv6 ? kFlowIpv6 : 0) << k.name;
    EXPECT_EQ(f.sip, k.sip) << k.name;
    EXPECT_EQ(f.dip, k.dip) << k.name;
    if (k.ipv6) {
      EXPECT_EQ(f.nh, 0u) << k.name;
    }
    EXPECT_EQ(f.smask, k.smask) << k.name;
    EXPECT_EQ(f.dmask, k.dmask) << k.name;
    // The extension is compared for IPv6 flows only. An expected first byte of 0 selects the
    // all-zero check, which covers an address that was not sent, was skipped or was sent as zeros.
    if (k.ipv6) {
      EXPECT_EQ(x.kind, kFlowExtSlot) << k.name;
      EXPECT_TRUE(k.sip6 ? same_address(x.sip6, k.sip6) : zero_address(x.sip6)) << k.name;
      EXPECT_TRUE(k.dip6 ? same_address(x.dip6, k.dip6) : zero_address(x.dip6)) << k.name;
      EXPECT_TRUE(k.nh6 ? same_address(x.nh6, k.nh6) : zero_address(x.nh6)) << k.name;
    }
    ++template_id;
  }
}

// Switches between an IPv4 and an IPv6 template within one datagram. Flows must come out in wire
// order, and neither kind nor addresses may carry over from one flowset to the next.
TEST_F(DecodeTest, Version9MixedTemplatesInOneDatagram) {
  Bytes d = v9_header(4);
  d.append(flowset(0, Bytes()
                          .append(template_record(500, {{8, 4}, {1, 4}, {2, 4}}))
                          .append(template_record(501, {{27, 16}, {1, 4}, {2, 4}}))));
  d.append(flowset(501, Bytes().append(address6(0x20)).u32(1000).u32(10)));
  // Two 12-byte records in one flowset; they become flows 1 and 2.
  d.append(flowset(500, Bytes().u32(0x0A000001).u32(2000).u32(20).u32(0x0A000002).u32(3000).u32(30)));
  d.append(flowset(501, Bytes().append(address6(0x60)).u32(4000).u32(40)));
  ASSERT_EQ(run(decode_v9, d), 0);
  ASSERT_EQ(flows().size(), 4u);
  const uint8_t kinds[] = {kFlowIpv6, 0, 0, kFlowIpv6};
  const uint64_t bytes[] = {1000, 2000, 3000, 4000};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(flows()[i].kind, kinds[i]) << i;
    EXPECT_EQ(flows()[i].bytes, bytes[i]) << i;
  }
  EXPECT_TRUE(same_address(flows6()[0].sip6, 0x20));
  // Index 3, not 1: the extension list has an entry for the IPv4 flows as well, so both lists
  // share their index.
  EXPECT_TRUE(same_address(flows6()[3].sip6, 0x60));
  EXPECT_EQ(flows()[1].sip, 0x0A000001u);
  EXPECT_EQ(flows()[2].sip, 0x0A000002u);
}

// Both fields write the same member in template order, so 2 replaces 1.
TEST_F(DecodeTest, Version9RepeatedTypeKeepsTheLaterValue) {
  Bytes d = v9_header(2).append(flowset(0, template_record(300, {{8, 4}, {8, 4}})));
  d.append(flowset(300, Bytes().u32(1).u32(2)));
  ASSERT_EQ(run(decode_v9, d), 0);
  ASSERT_EQ(flows().size(), 1u);
  EXPECT_EQ(flows()[0].sip, 2u);
}

// Some exporters put the ICMP type and code into the source port with the bytes swapped. For
// protocols 1 and 58 with destination port 0 they are swapped back and moved: 0x0103 becomes
// destination port 0x0301, type 3 and code 1, and the source port becomes 0. A destination port
// that is set wins, and nothing moves.
TEST_F(DecodeTest, Version9IcmpTypeInSourcePort) {
  struct Case {
    uint32_t proto, sp, dp;
    uint16_t want_sp, want_dp;
  };
  const Case cases[] = {
      {1, 0x0103, 0, 0, 0x0301},            // ICMP with the type and code in the source port
      {1, 0x0103, 0x0800, 0x0103, 0x0800},  // a destination port is kept
      {6, 0x0103, 0, 0x0103, 0},            // not ICMP
      {1, 0, 0, 0, 0},
      {58, 0x0080, 0, 0, 0x8000},  // ICMPv6 (echo request) alike
      {58, 0x0080, 0x8100, 0x0080, 0x8100},
      {17, 0x0080, 0, 0x0080, 0},
  };
  for (const Case& k : cases) {
    flows().clear();
    Bytes d = v9_header(2).append(flowset(0, template_record(400, {{4, 1}, {7, 2}, {11, 2}})));
    // The record is 5 bytes. The 3 bytes of padding are fewer than that, so they cannot pass for
    // another record.
    d.append(flowset(400, Bytes().u8(k.proto).u16(k.sp).u16(k.dp).fill(3)));
    ASSERT_EQ(run(decode_v9, d), 0);
    ASSERT_EQ(flows().size(), 1u);
    EXPECT_EQ(flows()[0].sp, k.want_sp);
    EXPECT_EQ(flows()[0].dp, k.want_dp);
  }
}

TEST_F(DecodeTest, Version9TemplateBeforeAndAfterItsData) {
  // Data first: skipped, the template after it is kept for the next datagram.
  Bytes first = v9_header(2).append(flowset(256, small_records(1, 2)));
  first.append(flowset(0, template_record(256, kSmallTemplate)));
  EXPECT_EQ(run(decode_v9, first), 0);
  EXPECT_TRUE(flows().empty());
  // Data without a template is no error: the return code is 0, and reading went on to the template
  // flowset behind it.
  EXPECT_EQ(avltree_count(c_->templates), 1);

  // Carries no template, so the three flows with ports 5 to 7 can only be decoded with what the
  // first datagram left in the store.
  Bytes second = v9_header(1).append(flowset(256, small_records(5, 3)));
  EXPECT_EQ(run(decode_v9, second), 0);
  ASSERT_EQ(flows().size(), 3u);
  EXPECT_EQ(flows()[0].sp, 5);
  EXPECT_EQ(flows()[2].sp, 7);
  EXPECT_EQ(flows()[0].bytes, 1000u);
  EXPECT_EQ(flows()[0].pck, 10u);
}

TEST_F(DecodeTest, Version9TemplatesBelongToExporterAndSource) {
  Bytes t = v9_header(1, 0, 1000000000, 7).append(flowset(0, template_record(256, kSmallTemplate)));
  ASSERT_EQ(run(decode_v9, t), 0);
  struct Case {
    uint32_t exporter, source;
    size_t flows;
  };
  for (const Case& k : {Case{0xC0000201, 7, 1}, Case{0xC0000202, 7, 0}, Case{0xC0000201, 8, 0}}) {
    flows().clear();
    c_->exporter = exporter_from_v4(k.exporter);
    // The datagram holds data alone; sending the template along would make each of the cases
    // succeed.
    EXPECT_EQ(run(decode_v9, v9_header(1, 0, 1000000000, k.source).append(flowset(256, small_records(1, 1)))),
              0);
    EXPECT_EQ(flows().size(), k.flows);
  }
}

// A redefinition reuses the stored node. The pointer taken before it must stay valid and show the
// new layout, and the count must stay at 1.
TEST_F(DecodeTest, Version9TemplateIsOverwrittenInPlace) {
  ASSERT_EQ(run(decode_v9, v9_header(1).append(flowset(0, template_record(256, {{8, 4}})))), 0);
  FlowTemplate* before = v9_template_find(c_->templates, c_->exporter, 7, 256);
  ASSERT_NE(before, nullptr);
  Bytes d = v9_header(2).append(flowset(0, template_record(256, {{12, 4}, {8, 4}})));
  // With the new field order 1 is the destination and 2 the source address; the old layout would
  // give a source of 1.
  d.append(flowset(256, Bytes().u32(1).u32(2)));
  ASSERT_EQ(run(decode_v9, d), 0);
  EXPECT_EQ(avltree_count(c_->templates), 1);
  EXPECT_EQ(v9_template_find(c_->templates, c_->exporter, 7, 256), before);
  EXPECT_EQ(before->field_count, 2);
  // Two 4-byte fields: the record length is recomputed with the redefinition, and a stale 4 would
  // split the data into two records.
  EXPECT_EQ(before->total_length, 8);
  ASSERT_EQ(flows().size(), 1u);
  EXPECT_EQ(flows()[0].dip, 1u);
  EXPECT_EQ(flows()[0].sip, 2u);
}

TEST_F(DecodeTest, Version9PaddingAfterTheLastRecordIsSkipped) {
  Bytes d = v9_header(3).append(flowset(0, template_record(256, kSmallTemplate)));
  // 20 bytes of records and 7 of padding. The 7 bytes are less than the 10 of a record, so
  // decoding must go to the end of the flowset and find the next one there.
  d.append(flowset(256, small_records(1, 2).fill(7)));
  d.append(flowset(256, small_records(3, 1)));
  ASSERT_EQ(run(decode_v9, d), 0);
  ASSERT_EQ(flows().size(), 3u);
  EXPECT_EQ(flows()[2].sp, 3);
}

TEST_F(DecodeTest, Version9OptionsFlowsetsAreIgnored) {
  // An options template (set id 1) announcing template 257, then data for 257 and for a real template.
  Bytes options = Bytes().u16(257).u16(4).u16(4).u16(1).u16(4).u16(8).u16(4);
  Bytes d = v9_header(4).append(flowset(1, options));
  d.append(flowset(0, template_record(256, kSmallTemplate)));
  // The option announced for 257 has type 8, which would be the source address in an ordinary
  // template. As 257 is an options template, no flow may come of it.
  d.append(flowset(257, Bytes().u32(1).u32(2).u32(3)));
  d.append(flowset(256, small_records(1, 1)));
  ASSERT_EQ(run(decode_v9, d), 0);
  ASSERT_EQ(flows().size(), 1u);
  EXPECT_EQ(flows()[0].sp, 1);
  // The options template is kept for the sampling rate its data may announce; its data are no flows.
  EXPECT_EQ(avltree_count(c_->templates), 2);
  // The options carry neither of the two sampling fields, so no rate is announced.
  EXPECT_EQ(c_->announced_rate, 0u);
}

// Version 9 options data (SAMPLING_INTERVAL, or FLOW_SAMPLER_RANDOM_INTERVAL) announce the rate of
// the exporter's source id; it holds for later datagrams too.
TEST_F(DecodeTest, Version9OptionsDataAnnounceTheSamplingRate) {
  // Rates are kept outside the collector, so a new fixture does not drop those of an earlier test.
  exporter_sampling_clear();
  struct Case {
    uint32_t type, length;
    uint64_t value;
    uint32_t rate;
  };
  // A rate of 1 is kept as 1, while 0 cannot be told from nothing announced. The third case also
  // covers a rate field of 2 bytes.
  const Case cases[] = {{34, 4, 100, 100}, {50, 4, 512, 512}, {34, 2, 1, 1}, {34, 4, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    exporter_sampling_clear();
    flows().clear();
    // Scope: System (1, 4 bytes); options: the rate field and SAMPLING_ALGORITHM (35).
    Bytes options = Bytes().u16(260).u16(4).u16(8).u16(1).u16(4).u16(k.type).u16(k.length).u16(35).u16(1);
    // One options record: 4 bytes of scope, the rate in the announced width, and 1 byte for the
    // algorithm.
    Bytes data = Bytes().u32(7).value(k.value, k.length).u8(2);
    // The options template comes to 18 bytes, and two more pad it to a multiple of 4. It has to
    // stand before its data, as data of an unknown template would be skipped.
    Bytes d = v9_header(4).append(flowset(1, options.fill(2))).append(flowset(260, data));
    d.append(flowset(0, template_record(256, kSmallTemplate))).append(flowset(256, small_records(1, 1)));
    ASSERT_EQ(run(decode_v9, d), 0);
    EXPECT_EQ(flows().size(), 1u);
    EXPECT_EQ(c_->announced_rate, k.rate);
    // No options this time, so the rate must come from what was remembered for the exporter and
    // source 7.
    ASSERT_EQ(run(decode_v9, v9_header(1).append(flowset(256, small_records(2, 1)))), 0);
    EXPECT_EQ(c_->announced_rate, k.rate);
    // Another source id of the exporter announced nothing.
    ASSERT_EQ(run(decode_v9, v9_header(1, 0, 1000000000, 8).append(flowset(256, small_records(2, 1)))), 0);
    EXPECT_EQ(c_->announced_rate, 0u);
  }
  exporter_sampling_clear();
}

// The time the template code sees once sampler_clock is installed. The test moves it by hand, so
// expiry can be checked to the second without waiting.
int32_t g_sampler_clock = 1000000000;
int32_t sampler_clock() {
  return g_sampler_clock;
}

// Options data announce a rate per sampler (FLOW_SAMPLER_ID 48 with FLOW_SAMPLER_MODE 49 and
// FLOW_SAMPLER_RANDOM_INTERVAL 50); a data record naming its sampler gets that sampler's rate, one
// naming an unknown sampler or none the source id's rate.
TEST_F(DecodeTest, Version9SamplerIdsGiveEachRecordItsSamplersRate) {
  // Differs from sampler id 0, which is a valid byte in a record: 0 uses the template with the
  // sampler field, -1 the one without.
  constexpr int kNoSampler = -1;  // a record of a template without FLOW_SAMPLER_ID
  struct Sampler {
    uint32_t id, rate;
  };
  struct Case {
    const char* name;
    std::vector<Sampler> samplers;  // announced in the first datagram
    uint32_t domain_rate;           // SAMPLING_INTERVAL without a sampler id; 0: none announced
    int32_t later;                  // seconds until the data datagram (0: in the same datagram)
    uint32_t data_source;           // source id of the data datagram
    std::vector<int> records;       // the sampler each data record names
    std::vector<uint32_t> rates;    // the rate each flow is handed on with
  };
  // Expiry is 600 s, so rates announced 599 s earlier still hold and those of 601 s earlier are
  // gone. With samplers but no rate for the source id, the last announced rate, 1000, also goes to
  // the record that names unknown sampler 9.
  const Case cases[] = {
      {"two samplers in one datagram", {{1, 100}, {2, 1000}}, 0, 0, 7, {1, 2, 1, 2}, {100, 1000, 100, 1000}},
      {"unknown sampler and none: the source id's rate",
       {{1, 100}},
       10,
       0,
       7,
       {3, 1, kNoSampler, 0},
       {10, 100, 10, 10}},
      {"only samplers announced: others get the last rate, as before sampler ids were read",
       {{1, 100}, {2, 1000}},
       0,
       0,
       7,
       {9, kNoSampler, 2},
       {1000, 1000, 1000}},
      {"a sampler announced unsampled", {{1, 1}}, 10, 0, 7, {1, 2}, {1, 10}},
      {"nothing announced", {}, 0, 0, 7, {1, kNoSampler}, {0, 0}},
      {"remembered for later datagrams", {{1, 100}, {2, 1000}}, 10, 599, 7, {2, 1}, {1000, 100}},
      {"expired: not announced again within the expiry", {{1, 100}}, 10, 601, 7, {1, kNoSampler}, {0, 0}},
      {"another source id has samplers of its own", {{1, 100}}, 0, 0, 8, {1, kNoSampler}, {0, 0}},
  };
  // Expiry and clock are global settings, not part of the collector, so they are set back at the
  // end of the test.
  templates_set_expiry(600);
  templates_set_clock(sampler_clock);
  // Scope System (1); FLOW_SAMPLER_ID, FLOW_SAMPLER_MODE, FLOW_SAMPLER_RANDOM_INTERVAL.
  const Bytes sampler_options =
      Bytes().u16(260).u16(4).u16(12).u16(1).u16(4).u16(48).u16(1).u16(49).u16(1).u16(50).u16(4);
  // Scope System (1); SAMPLING_INTERVAL.
  const Bytes domain_options = Bytes().u16(261).u16(4).u16(4).u16(1).u16(4).u16(34).u16(4);
  // The sampler id is appended last, which makes the record 11 bytes: a small record and one more
  // byte.
  std::vector<Field> with_sampler = kSmallTemplate;
  with_sampler.push_back({48, 1});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    exporter_sampling_clear();
    // A new store for each case: options templates 260 and 261 left from an earlier case could
    // otherwise interpret this one's data.
    v9_templates_destroy(c_->templates);
    c_->templates = v9_templates_create();
    g_sampler_clock = 1000000000;

    Bytes announce = v9_header(1).append(flowset(1, Bytes(sampler_options).append(domain_options)));
    if (!k.samplers.empty()) {
      Bytes records;
      // 10 bytes per sampler in the order of sampler_options: scope, sampler id, mode, and a
      // 4-byte rate.
      for (const Sampler& sampler : k.samplers) records.u32(7).u8(sampler.id).u8(2).u32(sampler.rate);
      announce.append(flowset(260, records));
    }
    if (k.domain_rate != 0) announce.append(flowset(261, Bytes().u32(7).u32(k.domain_rate)));
    Bytes data = v9_header(1, 0, 1000000000, k.data_source);
    // Announcement and data can share a datagram only if they have the same time and the same
    // source id, as the header holds a single source id. Otherwise the announcement is decoded
    // first on its own.
    if (k.later == 0 && k.data_source == 7) {
      data = announce;
    } else {
      ASSERT_EQ(run(decode_v9, announce), 0);
      g_sampler_clock += k.later;
    }
    // The flow templates travel with the data, so they are fresh even when the clock has moved 601
    // s. A missing rate then comes from the age of the announcement, not from a lost flow
    // template.
    data.append(flowset(0, template_record(256, kSmallTemplate).append(template_record(257, with_sampler))));
    for (size_t i = 0; i < k.records.size(); ++i) {
      if (k.records[i] == kNoSampler) {
        data.append(flowset(256, small_records(static_cast<uint32_t>(i), 1)));
      } else {
        // One flowset per record, so records with and without a sampler id can alternate. The 3
        // bytes of padding are shorter than the 11-byte record.
        data.append(flowset(257, small_records(static_cast<uint32_t>(i), 1).u8(k.records[i]).fill(3)));
      }
    }
    rates().clear();
    ASSERT_EQ(run(decode_v9, data), 0);
    EXPECT_EQ(rates(), k.rates);
    // A datagram's own rate, the one of records that name no sampler, is what stays for the next.
    EXPECT_EQ(c_->announced_rate, exporter_sampling_rate(c_->exporter, k.data_source, 9));
  }
  // Puts back the defaults for the tests after this one, which would otherwise run with the
  // stopped clock and the short expiry.
  templates_set_clock(nullptr);
  templates_set_expiry(kDefaultTemplateExpiry);
  exporter_sampling_clear();
}

// 0x4064 splits into mode 1 and interval 0x64, a rate of 100; 0x7FFF gives mode 1 and the largest
// interval, 16383. An interval of 1 is reported as 0 here, unlike the version 9 options, which
// keep a 1.
TEST_F(DecodeTest, Version5HeaderSamplingField) {
  struct Case {
    uint32_t field;
    uint32_t rate;
  };
  // Two bits of mode, fourteen of interval; mode 0 means unsampled whatever the interval.
  const Case cases[] = {{0x0000, 0}, {0x0064, 0}, {0x4064, 100}, {0x8064, 100}, {0x4001, 0}, {0x7FFF, 16383}};
  for (const Case& k : cases) {
    // The sampling field is the last two bytes of the 24-byte header, so the header is written out
    // here and not filled.
    Bytes d = Bytes().u16(5).u16(1).u32(0).u32(1000000000).u32(0).u32(0).u16(0).u16(k.field);
    d.append(v5_record(0, 48));
    ASSERT_EQ(run(decode_v5, d), 0);
    EXPECT_EQ(c_->announced_rate, k.rate) << k.field;
  }
}

// The header count only hints: exporters count records with templates, data records or flowsets.
TEST_F(DecodeTest, Version9ReadsEveryFlowsetWhateverTheCount) {
  struct Case {
    uint32_t count;
    bool counted_short;  // more flowsets than the count says
  };
  // A template flowset and two data flowsets of one record each: 3 flowsets, 3 records, 2 data records.
  const Case cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, false}, {65535, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.count);
    flows().clear();
    // The store and the counters outlive a pass, so the counters start again to let each case
    // expect exactly 0 or 1.
    c_->counters = CollectorCounters{};
    Bytes d = v9_header(k.count).append(flowset(0, template_record(256, kSmallTemplate)));
    d.append(flowset(256, small_records(1, 1))).append(flowset(256, small_records(2, 1)));
    ASSERT_EQ(run(decode_v9, d), 0);
    ASSERT_EQ(flows().size(), 2u);
    EXPECT_EQ(flows()[1].sp, 2);
    // A count of 3 or more is not reported, 65535 included; only a count below the flowsets
    // present is. The total and the hourly counter move together.
    EXPECT_EQ(c_->counters.total.num_v9_count_short, k.counted_short ? 1u : 0u);
    EXPECT_EQ(c_->counters.hour.num_v9_count_short, k.counted_short ? 1u : 0u);
  }
}

// Malformed input stops the datagram; what was decoded before stays with the callback.
TEST_F(DecodeTest, Version9MalformedInputStopsWithItsCode) {
  std::vector<Field> fifty_one(51, Field{8, 4});
  std::vector<Field> three = {{8, 4}, {12, 4}, {1, 4}};
  Bytes short_template = Bytes().u16(300).u16(3).u16(8).u16(4).u16(12).u16(4);  // 3 fields, 2 given
  struct Case {
    const char* name;
    Bytes tail;
    int rc;
  };
  // The codes tell the causes apart: -1 for a set whose length or id is unusable, -4 for too many
  // fields, -5 for a template running past its flowset, and -6 for a template flowset with too few
  // bytes left for another template. Sets embedded in a template flowset have the same length
  // rules as outer ones.
  const Case cases[] = {
      {"flowset length 0", Bytes().u16(256).u16(0).fill(8), -1},
      {"flowset length 1", Bytes().u16(256).u16(1).fill(8), -1},
      {"flowset length 3", Bytes().u16(256).u16(3).fill(8), -1},
      {"flowset length 5", Bytes().u16(256).u16(5).fill(8), -1},
      {"flowset longer than the datagram", Bytes().u16(256).u16(40).fill(8), -1},
      {"template with 51 fields", flowset(0, template_record(300, fifty_one)), -4},
      {"template longer than its flowset", flowset(0, short_template), -5},
      {"template flowset of 4 bytes", flowset(0, Bytes().u16(300).u16(0)), -6},
      {"template flowset with 3 bytes left", flowset(0, template_record(300, three).fill(3)), -6},
      {"embedded set shorter than 4", flowset(0, Bytes().u16(5).u16(2).fill(4)), -1},
      {"embedded set with id 0", flowset(0, Bytes().u16(0).u16(8).fill(4)), -1},
      {"embedded set longer than the flowset", flowset(0, Bytes().u16(5).u16(40).fill(4)), -1},
  };
  for (const Case& k : cases) {
    flows().clear();
    // Two good records stand before the malformed part and one after it. Two flows therefore prove
    // both that earlier work is kept and that reading stopped; three would mean the decoder went
    // on.
    Bytes d = v9_header(5).append(flowset(0, template_record(256, kSmallTemplate)));
    d.append(flowset(256, small_records(1, 2))).append(k.tail);
    d.append(flowset(256, small_records(3, 1)));
    EXPECT_EQ(run(decode_v9, d), k.rc) << k.name;
    EXPECT_EQ(flows().size(), 2u) << k.name;
  }
}

TEST_F(DecodeTest, Version9EmbeddedSetInTemplateFlowsetIsSkipped) {
  // A set with id 1 and length 8, header included, so 4 bytes of content are stepped over. The
  // template definition right behind it must still be read.
  Bytes content = Bytes().u16(1).u16(8).u32(0xFFFFFFFF).append(template_record(256, kSmallTemplate));
  Bytes d = v9_header(2).append(flowset(0, content)).append(flowset(256, small_records(1, 1)));
  ASSERT_EQ(run(decode_v9, d), 0);
  EXPECT_EQ(flows().size(), 1u);
}

// A record length of zero, from no fields or from fields of length 0, never advances through the
// data. The whole data flowset has to be skipped, and the one behind it read as usual.
TEST_F(DecodeTest, Version9ZeroLengthTemplateSkipsItsData) {
  for (const std::vector<Field>& fields : {std::vector<Field>{}, std::vector<Field>{{8, 0}, {1, 0}}}) {
    flows().clear();
    Bytes templates = template_record(256, fields).append(template_record(258, kSmallTemplate));
    Bytes d = v9_header(3).append(flowset(0, templates)).append(flowset(256, Bytes().fill(12)));
    d.append(flowset(258, small_records(1, 1)));
    EXPECT_EQ(run(decode_v9, d), 0);
    EXPECT_EQ(flows().size(), 1u) << fields.size() << " fields";
  }
}

TEST_F(DecodeTest, Version9TemplatesWithoutFieldsAreRefusedAndCounted) {
  // 300 zero-field templates, then a real one and its data, in one datagram.
  Bytes templates;
  // Ids 256 to 555, which makes the 300 refusals counted below. Each record is just 4 bytes, an id
  // and a zero count.
  for (uint32_t id = 256; id < 556; ++id) templates.append(template_record(id, {}));
  templates.append(template_record(600, kSmallTemplate));
  Bytes d = v9_header(2).append(flowset(0, templates)).append(flowset(600, small_records(1, 2)));
  ASSERT_EQ(run(decode_v9, d), 0);
  EXPECT_EQ(flows().size(), 2u);
  EXPECT_EQ(avltree_count(c_->templates), 1);
  EXPECT_EQ(c_->counters.total.num_tmpl_refused, 300u);
  EXPECT_EQ(c_->counters.hour.num_tmpl_refused, 300u);

  // A zero-field announcement leaves a known template as it was.
  flows().clear();
  // Template 600 is announced empty beside a good one, then used. Port 3 in the decoded flow shows
  // that the earlier layout still applied.
  Bytes empty = template_record(600, {}).append(template_record(700, kSmallTemplate));
  d = v9_header(2).append(flowset(0, empty)).append(flowset(600, small_records(3, 1)));
  ASSERT_EQ(run(decode_v9, d), 0);
  ASSERT_EQ(flows().size(), 1u);
  EXPECT_EQ(flows()[0].sp, 3);
}

TEST_F(DecodeTest, Version9TemplatesOfACollectorAreBounded) {
  // Many exporters, each below its own bound, fill the collector's.
  constexpr uint32_t kFirstExporter = 0x0A000001;
  // 4 source ids with 64 templates each. The exact equality after the loop holds only while
  // kMaxTemplatesPerCollector is a multiple of 256.
  constexpr uint32_t kPerExporter = 256;
  uint32_t exporter = kFirstExporter;
  while (avltree_count(c_->templates) < kMaxTemplatesPerCollector) {
    // The increment leaves exporter one past the last address used, which is why a case below
    // names exporter - 1.
    c_->exporter = exporter_from_v4(exporter++);
    for (uint32_t source = 1; source <= kPerExporter / 64; ++source) {
      Bytes templates;
      for (uint32_t id = 256; id < 256 + 64; ++id) templates.append(template_record(id, kSmallTemplate));
      ASSERT_EQ(run(decode_v9, v9_header(1, 0, 1000000000, source).append(flowset(0, templates))), 0);
    }
  }
  ASSERT_EQ(avltree_count(c_->templates), kMaxTemplatesPerCollector);
  EXPECT_EQ(c_->counters.total.num_tmpl_refused, 0u);

  // At the bound, templates no data set has used make room: every newcomer is kept, and the
  // collector stays within its bound.
  struct Case {
    const char* what;
    uint32_t exporter, source, template_id;
  };
  // The first three add a key to a full store, the last two announce one again. Source 4 and
  // template 300 of the last case lie within what the loop sent, sources 1 to 4 and ids 256 to
  // 319.
  const Case cases[] = {
      {"new exporter", 0x0B000001, 1, 256},
      {"new source id of a known exporter", kFirstExporter, 100000, 256},
      {"new template id of a known source", kFirstExporter, 1, 1000},
      {"redefinition of a known template", kFirstExporter, 1, 256},
      {"redefinition under the last exporter", exporter - 1, 4, 300},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    flows().clear();
    c_->exporter = exporter_from_v4(k.exporter);
    Bytes d = v9_header(2, 0, 1000000000, k.source);
    d.append(flowset(0, template_record(k.template_id, kSmallTemplate)));
    d.append(flowset(k.template_id, small_records(1, 1)));
    ASSERT_EQ(run(decode_v9, d), 0);
    EXPECT_EQ(c_->counters.total.num_tmpl_refused, 0u);
    EXPECT_EQ(flows().size(), 1u);
    // Less or equal, because making room may remove more templates than the one newcomer needs.
    EXPECT_LE(avltree_count(c_->templates), kMaxTemplatesPerCollector);
  }
  // The ones that made room are reported with the next sweep.
  EXPECT_GT(templates_sweep(c_->templates), 0u);
}

// One exporter flooding templates under ever new source ids takes no room from the others.
TEST_F(DecodeTest, TemplatesOfAnExporterAreBounded) {
  const uint32_t flooder = 0x0A0000FF;
  c_->exporter = exporter_from_v4(flooder);
  // 10 source ids with 64 templates each, 640 in all from one exporter.
  for (uint32_t source = 1; source <= 10; ++source) {
    Bytes templates;
    for (uint32_t id = 256; id < 256 + 64; ++id) templates.append(template_record(id, kSmallTemplate));
    ASSERT_EQ(run(decode_v9, v9_header(1, 0, 1000000000, source).append(flowset(0, templates))), 0);
  }
  // Its own templates made room for each other.
  EXPECT_LE(avltree_count(c_->templates), kMaxTemplatesPerExporter);
  EXPECT_EQ(c_->counters.total.num_tmpl_refused, 0u);
  // The number kept is not fixed by this test, so the later check works from what is there now.
  const int flooders = avltree_count(c_->templates);
  // Its templates are still refreshed and used; another exporter's are kept.
  flows().clear();
  Bytes d = v9_header(2, 0, 1000000000, 1).append(flowset(0, template_record(256, kSmallTemplate)));
  ASSERT_EQ(run(decode_v9, d.append(flowset(256, small_records(1, 1)))), 0);
  EXPECT_EQ(flows().size(), 1u);
  c_->exporter = exporter_from_v4(0x0A000001);
  d = v9_header(2).append(flowset(0, template_record(256, kSmallTemplate)));
  ASSERT_EQ(run(decode_v9, d.append(flowset(256, small_records(1, 1)))), 0);
  EXPECT_EQ(flows().size(), 2u);
  // Two more at most: template 256 of source 1 may have been dropped to make room and so be added
  // again, and the other exporter adds one.
  EXPECT_LE(avltree_count(c_->templates), flooders + 2);
  EXPECT_NE(v9_template_find(c_->templates, exporter_from_v4(0x0A000001), 7, 256), nullptr);
}

namespace expiry {
// A separate hand-set clock for the expiry test. It sits at namespace scope so that the plain
// function now() can read it.
int32_t g_now = 1000000000;
int32_t now() {
  return g_now;
}
}  // namespace expiry

TEST_F(DecodeTest, TemplatesExpireWhenNotAnnouncedAgain) {
  templates_set_clock(expiry::now);
  templates_set_expiry(600);
  struct Case {
    int32_t later;  // seconds after the last announcement
    size_t flows;
    uint64_t expired;
  };
  // The limit is inclusive: after exactly 600 s the template still decodes, one second later it
  // does not.
  const Case cases[] = {{0, 1, 0}, {600, 1, 0}, {601, 0, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.later);
    c_->counters = CollectorCounters{};
    // Starts each pass at the same time and announces the template again, so that k.later is its
    // exact age when the data arrive.
    expiry::g_now = 1000000000;
    ASSERT_EQ(run(decode_v9, v9_header(1).append(flowset(0, template_record(256, kSmallTemplate)))), 0);
    flows().clear();
    expiry::g_now += k.later;
    ASSERT_EQ(run(decode_v9, v9_header(1).append(flowset(256, small_records(1, 1)))), 0);
    EXPECT_EQ(flows().size(), k.flows);
    EXPECT_EQ(c_->counters.total.num_tmpl_expired, k.expired);
    // Data that find an expired template are counted twice over: once for the expiry and once as
    // data of an unknown template. The template is also gone from the store.
    EXPECT_EQ(c_->counters.total.num_tmpl_unknown, k.expired);
    EXPECT_EQ(avltree_count(c_->templates), k.expired != 0 ? 0 : 1);
  }
  // Global settings, put back for later tests.
  templates_set_expiry(kDefaultTemplateExpiry);
  templates_set_clock(nullptr);
}

TEST_F(DecodeTest, Version9LaterFlowsetsAfterMalformedTemplateAreNotRead) {
  // A failing template definition leaves earlier templates usable in the next datagram.
  Bytes d = v9_header(2).append(flowset(0, template_record(256, kSmallTemplate)));
  // 51 fields are refused with -4, which ends this datagram but must not undo template 256, stored
  // just before.
  d.append(flowset(0, template_record(257, std::vector<Field>(51, Field{8, 4}))));
  EXPECT_EQ(run(decode_v9, d), -4);
  EXPECT_EQ(avltree_count(c_->templates), 1);
  EXPECT_EQ(run(decode_v9, v9_header(1).append(flowset(256, small_records(1, 4)))), 0);
  EXPECT_EQ(flows().size(), 4u);
}

// A redefinition refused for its number of fields takes the old layout away: the data that follow
// are of the new layout and would be misread with the old one.
TEST_F(DecodeTest, Version9RefusedRedefinitionRemovesTheOldLayout) {
  const std::vector<Field> fifty_one(51, Field{8, 4});
  // Options templates: scope System (1), then SAMPLING_INTERVAL; the refused one has 51 fields.
  Bytes options = Bytes().u16(261).u16(4).u16(4).u16(1).u16(4).u16(34).u16(4);
  // The option length 200 is 50 options of 4 bytes; with the scope field that makes 51 fields. The
  // length agrees with the content, so the number of fields is the only ground for refusal.
  Bytes long_options = Bytes().u16(261).u16(4).u16(200).u16(1).u16(4);
  for (int i = 0; i < 50; ++i) long_options.u16(34).u16(4);
  struct Case {
    const char* what;
    Bytes define, redefine;
    uint32_t id;
    int rc;
  };
  // Refusing a template ends the datagram with -4, while a refused options template lets it finish
  // with 0. The stored layout has to go in both cases.
  const Case cases[] = {
      {"template", flowset(0, template_record(256, kSmallTemplate)),
       flowset(0, template_record(256, fifty_one)), 256, -4},
      {"options template", flowset(1, options), flowset(1, long_options), 261, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(run(decode_v9, v9_header(1).append(k.define)), 0);
    ASSERT_NE(v9_template_find(c_->templates, c_->exporter, 7, k.id), nullptr);
    EXPECT_EQ(run(decode_v9, v9_header(1).append(k.redefine)), k.rc);
    EXPECT_EQ(v9_template_find(c_->templates, c_->exporter, 7, k.id), nullptr);
    // Taken anew in each pass, since the counters are not reset between the two cases.
    const uint64_t unknown = c_->counters.total.num_tmpl_unknown;
    flows().clear();
    ASSERT_EQ(run(decode_v9, v9_header(1).append(flowset(k.id, small_records(1, 1)))), 0);
    EXPECT_TRUE(flows().empty());
    EXPECT_EQ(c_->counters.total.num_tmpl_unknown, unknown + 1);
  }
}

// Versions without a decoder give a null pointer. The full number is compared: 0x0905 ends in a 5
// but is not version 5.
TEST(DecodeSelect, DecoderForVersion) {
  struct Case {
    uint32_t version;
    DecodeFn fn;
  };
  const Case cases[] = {{1, decode_v1},   {5, decode_v5}, {6, decode_v6}, {7, decode_v7}, {9, decode_v9},
                        {10, decode_v10}, {0, nullptr},   {8, nullptr},   {11, nullptr},  {0x0905, nullptr}};
  for (const Case& k : cases) EXPECT_EQ(decoder_for_version(k.version), k.fn) << k.version;
}

// Every record of a datagram reaches the batch, however many there are: full batches are flushed.
// Every flow of a datagram reaches the batch in order, also when a fault ends the datagram early
// and when a large conversation cache makes the flows wait ahead of processing.
TEST_F(DecodeTest, LargeVersion9DatagramLosesNoFlow) {
  // Static so that the flush lambda, which captures nothing, can reach it.
  static std::vector<FlowRecord> ring;
  auto batch = std::make_unique<FlowBatch>();
  // Copies the records out before setting the count to 0, which frees the batch for the next ones.
  batch->flush = [](WorkerCollector*, FlowBatch* b) {
    ring.insert(ring.end(), b->records, b->records + b->count);
    b->count = 0;
  };
  c_->batch = batch.get();
  // A fixed clock makes all four passes see the same time, so that their records can be compared
  // byte for byte.
  process_flow_set_clock([]() -> int32_t { return 1000000100; });

  // 1500 records of 15 bytes are 22500 bytes, well within the 16-bit length of a flowset.
  const uint32_t n = 1500;
  // bytes, packets, source address, destination port, protocol: TCP flows between other hosts.
  Bytes d = v9_header(3, 50000, 1000000000)
                .append(flowset(0, template_record(256, {{1, 4}, {2, 4}, {8, 4}, {11, 2}, {4, 1}})));
  // The byte count 1000 + i numbers the records, so a lost, doubled or reordered flow shows up at
  // its index.
  Bytes records;
  for (uint32_t i = 0; i < n; ++i)
    records.u32(1000 + i).u32(10).u32(0x0A000000 + i % 97).u16(80 + i % 3).u8(6);
  d.append(flowset(256, records));
  EXPECT_EQ(decode_datagram(c_.get()), kDecodeTooShort);  // no datagram set yet

  // Holds the records of the first pass, small cache and intact datagram, as the reference for the
  // other three.
  std::vector<FlowRecord> first;
  for (bool large_cache : {false, true}) {
    SCOPED_TRACE(large_cache ? "large cache" : "small cache");
    ASSERT_EQ(app_state_init(c_.get()), 0);
    // Fills the cache until app_cache_is_large reports true, which the assertion after the loop
    // confirms. The keys start at 0xC0000000, away from the flows' 0x0A000000 addresses.
    for (uint32_t i = 0; large_cache && i < 70000; ++i) {
      ASSERT_NE(app_cache_insert(c_->app->cache, AppKey{0xC0000000 + i, 0xFFFFFFFF, 6, 1, 2}), nullptr);
    }
    ASSERT_EQ(app_cache_is_large(c_.get()), large_cache);
    for (bool fault : {false, true}) {
      Bytes datagram = d;
      // Appended behind all 1500 records, so the decoder meets it when their flows may still be
      // waiting. They must be handed on although the return code is -1.
      if (fault) datagram.append(Bytes().u16(256).u16(0).fill(8));  // flowset length 0
      ring.clear();
      c_->counters = {};
      c_->data = datagram.data();
      c_->length = static_cast<uint32_t>(datagram.size());
      EXPECT_EQ(decode_datagram(c_.get()), fault ? -1 : 0);
      // Moves out what is left in a partly filled batch; without it the last records would be
      // missing from ring.
      batch->flush(c_.get(), batch.get());
      ASSERT_EQ(ring.size(), n);
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(ring[i].body.bytes, 1000u + i);
      EXPECT_EQ(c_->counters.total.num_flows, n);
      if (first.empty()) first = ring;
      // Compares whole records, so a flow that waited for a large cache must be identical in each
      // byte to one processed at once.
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(memcmp(&ring[i], &first[i], sizeof ring[i]), 0) << i;
    }
    // Freed within the loop, as the next pass sets up its own state and cache.
    app_state_free(c_.get());
  }
  process_flow_set_clock(nullptr);
}

// 32 bytes with version 8 are long enough but have no decoder. The same bytes with a length of 15
// give kDecodeTooShort, so the length is judged before the version.
TEST_F(DecodeTest, DecodeDatagramReportsVersionsWithoutDecoder) {
  Bytes d = Bytes().u16(8).fill(30);
  c_->data = d.data();
  c_->length = static_cast<uint32_t>(d.size());
  EXPECT_EQ(decode_datagram(c_.get()), kDecodeUnsupportedVersion);
  c_->length = 15;
  EXPECT_EQ(decode_datagram(c_.get()), kDecodeTooShort);
}

}  // namespace
