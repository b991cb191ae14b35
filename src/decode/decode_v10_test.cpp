/*
 * Builds IPFIX messages byte by byte, runs them through decode_v10 and compares the decoded flows,
 * counters, stored templates and sampling rates with expected values. A template or data record is
 * wrapped in a set, the sets in a message, and run() hands the message to the decoder, which
 * passes its flows to collect. Templates and counters live in the fixture's collector and carry
 * over from one run() to the next within a test, while decoded flows are cleared before each run.
 * Sampling rates are kept outside the collector, so tests that check them call
 * exporter_sampling_clear() themselves. A template has to reach the decoder before the data that
 * use it, either earlier in the same message or in an earlier run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "byte_writer.h"
#include "collector/worker_collector.h"
#include "core/avltree.h"
#include "decode/decode.h"
#include "decode/decoded_flows_test.h"
#include "decode/exporter_sampling.h"
#include "decode/undecodable.h"
#include "decode/v9_ipfix_template_store.h"

namespace {

using test_support::Bytes;

// Seconds since 1970, written to every header that message() builds. The expected flow times are
// offsets from it, so changing it keeps the tests consistent.
constexpr uint32_t kExportTime = 1700000000;
// The domain message() uses unless a test passes another one. Templates and announced rates belong
// to a domain, so a test passes 7 or 8 to show that they stay apart.
constexpr uint32_t kDomain = 42;

// One field of a template as it goes on the wire. The length may also be kVariableLength, in which
// case each record carries the actual length in front of the value.
struct Element {
  uint32_t id;
  uint32_t length;
  uint32_t enterprise = 0;  // non-zero: an enterprise-specific element
};

// A whole message: header with the right length, then the sets.
Bytes message(const Bytes& sets, uint32_t domain = kDomain) {
  // The length field counts the 16-byte header as well as the sets: a lone template set for kSmall
  // is 4 + 4 + 3 * 4 = 20 bytes, so the field holds 36. The sequence number is 1 in every message.
  Bytes b = Bytes().u16(10).u16(static_cast<uint32_t>(16 + sets.size())).u32(kExportTime).u32(1).u32(domain);
  return b.append(sets);
}

// The length includes the set's own 4-byte header, so one kSmall record of 14 bytes gives 18. No
// padding is added; tests that want some fill it into the content.
Bytes set(uint32_t id, const Bytes& content) {
  return Bytes().u16(id).u16(static_cast<uint32_t>(content.size() + 4)).append(content);
}

// The count is the number of elements, not of bytes, so the extra four bytes of an enterprise
// element do not show in it. An empty list would give a count of 0, which means a withdrawal.
Bytes template_record(uint32_t id, const std::vector<Element>& elements) {
  Bytes b = Bytes().u16(id).u16(static_cast<uint32_t>(elements.size()));
  for (const Element& e : elements) {
    if (e.enterprise != 0) {
      // The top bit of the id tells the reader that a four-byte enterprise number follows the
      // length. {1, 8, 29305} is written as 0x8001, 8, 29305.
      b.u16(e.id | 0x8000).u16(e.length).u32(e.enterprise);
    } else {
      b.u16(e.id).u16(e.length);
    }
  }
  return b;
}

// Records of bytes (8), packets (4) and a numbering source port.
const std::vector<Element> kSmall = {{1, 8}, {2, 4}, {7, 2}};
// The values must keep the order and widths of kSmall: 8 + 4 + 2 = 14 bytes a record. The source
// ports run first, first + 1 and so on, which tells the records apart.
Bytes small_records(uint32_t first, uint32_t n) {
  Bytes b;
  for (uint32_t i = 0; i < n; ++i) b.u64(1000).u32(10).u16(first + i);
  return b;
}

// Holds a collector with its own template store, and takes from DecodedFlows the callback and the
// lists that gather what the decoder emits.
class DecodeV10Test : public ::testing::Test, protected DecodedFlows {
 protected:
  // Every test starts with an empty template store and a new collector, so tests can use the same
  // template ids without seeing each other's layouts.
  void SetUp() override {
    c_ = std::make_unique<WorkerCollector>();
    c_->id = 5;
    c_->exporter = exporter_from_v4(0xC0000202);
    c_->matched_device = -1;
    c_->templates = v9_templates_create();
    flows().clear();
  }
  // The store is held as a plain handle and has to be released by hand. c_ lives until the fixture
  // is destroyed, so the handle can still be read here.
  void TearDown() override { v9_templates_destroy(c_->templates); }
  // Decodes one datagram and returns the decoder's result. Only the decoded flows are reset;
  // counters add up over several calls unless the test resets them. The collector borrows the
  // buffer of d, so c_->data must not be used once d is gone.
  int run(const Bytes& d) {
    clear_decoded();
    c_->data = d.data();
    c_->length = static_cast<uint32_t>(d.size());
    return decode_v10(c_.get(), collect);
  }
  // The running totals; the same counters are also kept per hour, which the bad input test
  // compares.
  const CounterSet& counts() const { return c_->counters.total; }
  std::unique_ptr<WorkerCollector> c_;
};

// One record with many elements at once, in an order unlike the numeric one, so that a value read
// at a wrong offset lands in a wrong field. The values below must follow the template's order
// exactly.
TEST_F(DecodeV10Test, FlowElementsLandInTheFlowBody) {
  const std::vector<Element> elements = {{8, 4},  {12, 4}, {9, 1}, {13, 1}, {15, 4},  {7, 2},
                                         {11, 2}, {4, 1},  {6, 2}, {5, 1},  {10, 4},  {14, 4},
                                         {16, 4}, {17, 4}, {1, 8}, {2, 8},  {152, 8}, {153, 8}};
  Bytes record;
  record.u32(0x0A000001).u32(0xC0A80102).u8(24).u8(16).u32(0x0A0000FE).u16(40000).u16(443).u8(6);
  record.u16(0x0112).u8(0x20).u32(0x00010003).u32(7).u32(65001).u32(0x00012345).u64(150000).u64(100);
  // The start carries 999 extra milliseconds and is still expected as kExportTime - 70:
  // milliseconds are cut off, not rounded.
  record.u64(uint64_t{kExportTime - 70} * 1000 + 999).u64(uint64_t{kExportTime - 10} * 1000);
  // The template set comes first in the same message, so the decoder must store the template
  // before it reaches the data set.
  ASSERT_EQ(run(message(set(2, template_record(300, elements)).append(set(300, record)))), 0);
  ASSERT_EQ(flows().size(), 1u);
  const FlowBody& f = flows()[0];
  EXPECT_EQ(f.ver, 10);
  // No element in the template carries this value; it comes from the exporter set in the
  // collector.
  EXPECT_EQ(f.rt, exporter_v4(c_->exporter));
  EXPECT_EQ(f.sip, 0x0A000001u);
  EXPECT_EQ(f.dip, 0xC0A80102u);
  EXPECT_EQ(f.smask, 24);
  EXPECT_EQ(f.dmask, 16);
  EXPECT_EQ(f.nh, 0x0A0000FEu);
  EXPECT_EQ(f.sp, 40000);
  EXPECT_EQ(f.dp, 443);
  EXPECT_EQ(f.proto, 6);
  EXPECT_EQ(f.flags, 0x12);  // the low byte of the two-byte tcpControlBits
  EXPECT_EQ(f.tos, 0x20);
  EXPECT_EQ(flow_sif(f), 0x00010003u);  // 32-bit interfaces and AS numbers whole
  EXPECT_EQ(flow_dif(f), 7u);
  EXPECT_EQ(flow_sas(f), 65001u);
  EXPECT_EQ(flow_das(f), 0x00012345u);
  EXPECT_EQ(f.bytes, 150000u);
  EXPECT_EQ(f.pck, 100u);
  EXPECT_EQ(f.st, static_cast<int32_t>(kExportTime - 70));
  EXPECT_EQ(f.et, static_cast<int32_t>(kExportTime - 10));
}

// ICMP and ICMPv6 type and code: their own elements (32, 139) land in the destination port; in the
// source port (some exporters), byte-swapped, they are moved there.
TEST_F(DecodeV10Test, IcmpTypeAndCode) {
  // One record per case: the protocol, one 16-bit element, and the ports expected from them.
  struct Case {
    uint16_t element;  // 7: the source port
    uint8_t proto;
    uint16_t value;
    uint16_t want_sp, want_dp;
  };
  // Type 8, code 0 is 0x0800 in element 32. Written byte-swapped into the source port it is
  // 0x0008, and the result must be destination port 0x0800 with source port 0. The last case is
  // UDP, where the same kind of value is a real port and stays in place.
  const Case cases[] = {
      {32, 1, 0x0800, 0, 0x0800}, {139, 58, 0x8000, 0, 0x8000}, {7, 1, 0x0008, 0, 0x0800},
      {7, 58, 0x0080, 0, 0x8000}, {7, 17, 0x0080, 0x0080, 0},
  };
  // Each case defines a template under a new id, so no case depends on redefinition working.
  uint32_t id = 400;
  for (const Case& k : cases) {
    Bytes record = Bytes().u8(k.proto).u16(k.value).u32(100).u32(1);
    ASSERT_EQ(
        run(message(
            set(2, template_record(id, {{4, 1}, {k.element, 2}, {1, 4}, {2, 4}})).append(set(id, record)))),
        0);
    ASSERT_EQ(flows().size(), 1u) << k.element << "/" << int{k.proto};
    EXPECT_EQ(flows()[0].sp, k.want_sp) << k.element << "/" << int{k.proto};
    EXPECT_EQ(flows()[0].dp, k.want_dp) << k.element << "/" << int{k.proto};
    ++id;
  }
}

// Each case gives the flow's start and end in another pair of elements, and all must come out as
// whole seconds since 1970.
TEST_F(DecodeV10Test, EveryTimeForm) {
  // Seconds from 1900, where NTP time begins, to 1970. With it added, the times used here still
  // fit in 32 bits.
  constexpr uint32_t kNtp = 2208988800u;
  const uint32_t st = kExportTime - 90;
  const uint32_t et = kExportTime - 30;
  const uint64_t init_ms = uint64_t{kExportTime - 86400} * 1000;  // booted a day ago
  struct Case {
    const char* name;
    std::vector<Element> elements;
    Bytes values;
    int32_t st, et;
  };
  // Parts of a second are dropped downwards. A delta of 29500000 microseconds is 29.5 s before the
  // export, which falls in second kExportTime - 30. An NTP fraction of 0xFFFFFFFF, almost a full
  // second, adds nothing. An uptime of (86400 - 90) * 1000 ms after a boot one day ago gives
  // kExportTime - 90. Without a boot time, the last uptime 65000 is taken as the export time, and
  // 5000 lies 60 s before it.
  const Case cases[] = {
      {"seconds", {{150, 4}, {151, 4}}, Bytes().u32(st).u32(et), int32_t(st), int32_t(et)},
      {"milliseconds",
       {{152, 8}, {153, 8}},
       Bytes().u64(uint64_t{st} * 1000 + 500).u64(uint64_t{et} * 1000),
       int32_t(st),
       int32_t(et)},
      {"microseconds (NTP)",
       {{154, 8}, {155, 8}},
       Bytes().u32(st + kNtp).u32(0x80000000).u32(et + kNtp).u32(0),
       int32_t(st),
       int32_t(et)},
      {"nanoseconds (NTP)",
       {{156, 8}, {157, 8}},
       Bytes().u32(st + kNtp).u32(1).u32(et + kNtp).u32(0xFFFFFFFF),
       int32_t(st),
       int32_t(et)},
      {"delta microseconds",
       {{158, 4}, {159, 4}},
       Bytes().u32(90000000).u32(29500000),
       int32_t(st),
       int32_t(et)},
      {"uptime with systemInitTimeMilliseconds",
       {{160, 8}, {22, 4}, {21, 4}},
       Bytes().u64(init_ms).u32((86400 - 90) * 1000).u32((86400 - 30) * 1000 + 999),
       int32_t(st),
       int32_t(et)},
      {"init time after the uptimes",
       {{22, 4}, {21, 4}, {160, 8}},
       Bytes().u32((86400 - 90) * 1000).u32((86400 - 30) * 1000).u64(init_ms),
       int32_t(st),
       int32_t(et)},
      {"uptime alone ends at the export time",
       {{22, 4}, {21, 4}},
       Bytes().u32(5000).u32(65000),
       int32_t(kExportTime - 60),
       int32_t(kExportTime)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The time elements go behind the kSmall fields, and the record is put together in the same
    // order. Template 256 is redefined with a new layout in each round.
    std::vector<Element> elements = kSmall;
    elements.insert(elements.end(), k.elements.begin(), k.elements.end());
    Bytes record = small_records(1, 1).append(k.values);
    ASSERT_EQ(run(message(set(2, template_record(256, elements)).append(set(256, record)))), 0);
    ASSERT_EQ(flows().size(), 1u);
    EXPECT_EQ(flows()[0].st, k.st);
    EXPECT_EQ(flows()[0].et, k.et);
  }
}

TEST_F(DecodeV10Test, ReducedSizeEncodings) {
  // Integers may be sent in fewer bytes than their full type. Each width from 1 to 8 must give the
  // same number back.
  for (uint32_t width = 1; width <= 8; ++width) {
    SCOPED_TRACE(width);
    // Sets the top bit of the chosen width, so a sign extension or a lost leading byte would
    // change the result: width 2 gives 32768 + 77 = 32845.
    const uint64_t bytes = width == 1 ? 200 : (uint64_t{1} << (8 * width - 1)) + 77;
    // 1000 + width needs two bytes, so width 1 gets a value that fits in one.
    const uint64_t packets = width == 1 ? 3 : 1000 + width;
    // Interfaces and AS numbers are 32-bit elements, so their width stops at 4 while the counters
    // go on to 8.
    const std::vector<Element> elements = {
        {1, width}, {2, width}, {10, width < 4 ? width : 4}, {16, width < 4 ? width : 4}};
    Bytes record = Bytes().value(bytes, width).value(packets, width);
    record.value(9, width < 4 ? width : 4).value(201, width < 4 ? width : 4);
    ASSERT_EQ(run(message(set(2, template_record(256, elements)).append(set(256, record)))), 0);
    ASSERT_EQ(flows().size(), 1u);
    EXPECT_EQ(flows()[0].bytes, bytes);
    EXPECT_EQ(flows()[0].pck, packets);
    // 9 and 201 fit in a single byte and are read from the plain fields. The larger values further
    // down are read through flow_sif and its siblings.
    EXPECT_EQ(flows()[0].sif, 9);
    EXPECT_EQ(flows()[0].sas, 201);
  }
  // Three-byte interfaces and AS numbers above 16 bits stay whole.
  const std::vector<Element> wide = {{1, 4}, {10, 3}, {14, 3}, {16, 3}, {17, 3}};
  Bytes record = Bytes().u32(500).value(0x012345, 3).value(0xABCDEF, 3).value(0x020001, 3).value(70000, 3);
  ASSERT_EQ(run(message(set(2, template_record(256, wide)).append(set(256, record)))), 0);
  ASSERT_EQ(flows().size(), 1u);
  EXPECT_EQ(flow_sif(flows()[0]), 0x012345u);
  EXPECT_EQ(flow_dif(flows()[0]), 0xABCDEFu);
  EXPECT_EQ(flow_sas(flows()[0]), 0x020001u);
  EXPECT_EQ(flow_das(flows()[0]), 70000u);
}

// Elements 85 and 86 are running totals, 1 and 2 are the deltas for the flow. The totals serve
// only when a record has no deltas.
TEST_F(DecodeV10Test, TotalCountersOnlyWhereDeltasAreAbsent) {
  const std::vector<Element> totals = {{85, 8}, {86, 8}};
  const std::vector<Element> both = {{85, 8}, {1, 4}, {86, 8}, {2, 4}};
  Bytes d = set(2, template_record(256, totals).append(template_record(257, both)));
  d.append(set(256, Bytes().u64(5000).u64(50)));
  // The totals stand before their deltas and hold 999999, so a decoder that kept the first value
  // it met would show that number instead of 4000 and 40.
  d.append(set(257, Bytes().u64(999999).u32(4000).u64(999999).u32(40)));
  ASSERT_EQ(run(message(d)), 0);
  ASSERT_EQ(flows().size(), 2u);
  EXPECT_EQ(flows()[0].bytes, 5000u);
  EXPECT_EQ(flows()[0].pck, 50u);
  EXPECT_EQ(flows()[1].bytes, 4000u);
  EXPECT_EQ(flows()[1].pck, 40u);
}

TEST_F(DecodeV10Test, VariableLengthAndEnterpriseElementsAreSkipped) {
  // A variable-length element and enterprise elements (one of them variable too) between known ones.
  const std::vector<Element> elements = {
      {8, 4},  {82, kVariableLength},        {1, 8, 29305}, {2, 4}, {7, 4, 9},
      {12, 4}, {100, kVariableLength, 6871}, {1, 8}};
  // Writes one record for the template above. The short form puts the length in one byte; the long
  // form puts 255 there and the length in the next two. The long form is needed from 255 bytes up,
  // but is also valid for shorter values, as the record of length 2 below shows.
  auto record = [](uint32_t var_length, bool long_form, uint32_t sip) {
    Bytes b = Bytes().u32(sip);
    if (long_form) {
      b.u8(255).u16(var_length);
    } else {
      b.u8(var_length);
    }
    // The all-ones value belongs to enterprise element 1 and 0x01020304 to enterprise element 7.
    // Both have the numbers of known elements and would show up in bytes or source port if the
    // enterprise bit were ignored.
    b.fill(var_length, 'x').u64(0xFFFFFFFFFFFFFFFF).u32(7).u32(0x01020304).u32(0xC0A80001);
    // The real byte count depends on sip, so records 1 to 4 give 701 to 704 and a record read at a
    // wrong offset is noticed.
    return b.u8(2).u16(0xAAAA).u64(700 + sip % 16);
  };
  Bytes records = record(0, false, 1).append(record(5, false, 2)).append(record(300, true, 3));
  records.append(record(2, true, 4)).fill(2);  // padding shorter than any record
  // The shortest possible record of this template is 34 bytes, with both variable values empty.
  // The two bytes left at the end are therefore padding and not a malformed set.
  ASSERT_EQ(run(message(set(2, template_record(256, elements)).append(set(256, records)))), 0);
  ASSERT_EQ(flows().size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(flows()[i].sip, i + 1);
    EXPECT_EQ(flows()[i].dip, 0xC0A80001u);
    EXPECT_EQ(flows()[i].pck, 7u);
    EXPECT_EQ(flows()[i].bytes, 700u + i + 1);  // never the enterprise element of id 1
  }
  EXPECT_EQ(counts().num_set_malformed, 0u);

  // A variable-length value longer than the rest of its set: the record before it is kept.
  Bytes cut = record(4, false, 1).append(Bytes().u32(2).u8(200).fill(40));
  // The template is still stored from the run before. The second record claims 200 bytes where
  // only 40 follow; the set is counted as malformed, but the message as a whole still returns 0.
  ASSERT_EQ(run(message(set(256, cut))), 0);
  EXPECT_EQ(flows().size(), 1u);
  EXPECT_EQ(counts().num_set_malformed, 1u);
}

TEST_F(DecodeV10Test, TemplatesAreRedefinedAndWithdrawn) {
  ASSERT_EQ(run(message(set(2, template_record(256, kSmall).append(template_record(257, kSmall))))), 0);
  // Each template id has its own entry in the store.
  EXPECT_EQ(avltree_count(c_->templates), 2);
  // Redefined under the same id: the new layout reads the data.
  Bytes d = set(2, template_record(256, {{7, 2}, {2, 4}, {1, 8}}));
  // The old and the new layout are both 14 bytes long, so the record length would not reveal a
  // stale template; only the values do. The old layout would read the first eight bytes as the
  // byte count.
  d.append(set(256, Bytes().u16(9).u32(10).u64(2000)));
  ASSERT_EQ(run(message(d)), 0);
  ASSERT_EQ(flows().size(), 1u);
  EXPECT_EQ(flows()[0].sp, 9);
  EXPECT_EQ(flows()[0].bytes, 2000u);
  // The redefinition replaced the entry for 256 instead of adding a third.
  EXPECT_EQ(avltree_count(c_->templates), 2);

  // Withdrawal of one template: its data are then unknown.
  ASSERT_EQ(run(message(set(2, Bytes().u16(256).u16(0)).append(set(256, small_records(1, 1))))), 0);
  EXPECT_TRUE(flows().empty());
  // A field count of 0 withdrew template 256, so the data set behind it in the same message has
  // nothing to be read with.
  EXPECT_EQ(counts().num_tmpl_unknown, 1u);
  // Only 257 of the default domain is left. The next run adds 256 of domain 7, making two, and the
  // withdrawal after it removes 257, which leaves one again.
  EXPECT_EQ(avltree_count(c_->templates), 1);
  // Another domain's templates stay when all of one domain's are withdrawn.
  ASSERT_EQ(run(message(set(2, template_record(256, kSmall)), 7)), 0);
  ASSERT_EQ(run(message(set(2, Bytes().u16(2).u16(0)))), 0);
  EXPECT_EQ(avltree_count(c_->templates), 1);
  ASSERT_EQ(run(message(set(256, small_records(4, 1)), 7)), 0);
  EXPECT_EQ(flows().size(), 1u);
}

// An options template describes records about the exporter rather than flows. When these carry
// sampling fields, the rate must appear in announced_rate.
TEST_F(DecodeV10Test, OptionsDataAnnounceTheSamplingRate) {
  struct Case {
    const char* name;
    std::vector<Element> options;  // after the scope
    Bytes values;
    uint32_t rate;
  };
  // With interval and space the rate is (interval + space) / interval: (1 + 99) / 1 = 100 and (2 +
  // 18) / 2 = 10. The last case has no sampling field and must leave the rate at 0.
  const Case cases[] = {
      {"packet interval and space", {{305, 4}, {306, 4}}, Bytes().u32(1).u32(99), 100},
      {"two in ten", {{305, 4}, {306, 4}}, Bytes().u32(2).u32(18), 10},
      {"samplingInterval", {{34, 4}}, Bytes().u32(64), 64},
      {"samplerRandomInterval, reduced size", {{50, 2}}, Bytes().u16(1000), 1000},
      {"with a variable-length sampler name",
       {{84, kVariableLength}, {34, 4}},
       Bytes().u8(3).fill(3, 'a').u32(32),
       32},
      {"nothing about sampling", {{36, 2}}, Bytes().u16(60), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Rates outlive a message, so without this the last case would still find the 32 announced by
    // the case before it.
    exporter_sampling_clear();
    // An options template has a total field count, then the number of scope fields, then the
    // fields with the scope first. The scope here is the observation domain, so the count is 1
    // plus the options.
    Bytes options = Bytes().u16(400).u16(static_cast<uint32_t>(1 + k.options.size())).u16(1).u16(149).u16(4);
    for (const Element& e : k.options) options.u16(e.id).u16(e.length);
    Bytes d = set(3, options).append(set(400, Bytes().u32(kDomain).append(k.values)));
    // The flow data follow the options data, so the rate is already known when the flow is
    // decoded.
    d.append(set(2, template_record(256, kSmall))).append(set(256, small_records(1, 1)));
    ASSERT_EQ(run(message(d)), 0);
    EXPECT_EQ(flows().size(), 1u);
    EXPECT_EQ(c_->announced_rate, k.rate);
    // This message has no options data; the rate can only come from what was stored before.
    ASSERT_EQ(run(message(set(256, small_records(2, 1)))), 0);
    EXPECT_EQ(c_->announced_rate, k.rate);  // remembered for the domain
  }
  exporter_sampling_clear();
}

// Options scoped by a selector (selectorId 302, RFC 5476) or a sampler (samplerId 48) give each
// its rate; data records name theirs in the same element. The samplers of a withdrawn options
// template fall back to the domain's rate.
TEST_F(DecodeV10Test, SelectorsAndSamplersGiveEachRecordItsRate) {
  exporter_sampling_clear();
  // Template 500 names its selector, 501 its sampler, 256 neither.
  std::vector<Element> by_selector = kSmall, by_sampler = kSmall;
  // The naming element goes behind the kSmall fields, so small_records() followed by the id makes
  // a matching record.
  by_selector.push_back({302, 2});
  by_sampler.push_back({48, 1});
  Bytes templates = set(2, template_record(256, kSmall)
                               .append(template_record(500, by_selector))
                               .append(template_record(501, by_sampler)));
  // Selectors: packet interval and space; samplers: a random interval; the domain: samplingInterval.
  Bytes options = Bytes().u16(400).u16(3).u16(1).u16(302).u16(2).u16(305).u16(4).u16(306).u16(4);
  // Template 401 is scoped by a one-byte sampler id, 402 by the domain. All three options
  // templates share one set.
  options.u16(401).u16(2).u16(1).u16(48).u16(1).u16(50).u16(4);
  options.u16(402).u16(2).u16(1).u16(149).u16(4).u16(34).u16(4);
  Bytes announce = set(3, options);
  announce.append(set(400, Bytes().u16(1).u32(1).u32(99).u16(2).u32(1).u32(9)));  // 1 in 100, 1 in 10
  announce.append(set(401, Bytes().u8(7).u32(500)));
  // Gives the domain a rate of 4, the fallback for records that name no sampler or an unknown one.
  announce.append(set(402, Bytes().u32(kDomain).u32(4)));
  // One record for each selector, then one for the sampler, then one that names neither. The rates
  // checked below come in this order.
  auto data = [](std::initializer_list<int> selectors, int sampler) {
    Bytes d;
    for (int selector : selectors)
      d.append(set(500, small_records(1, 1).u16(static_cast<uint32_t>(selector))));
    d.append(set(501, small_records(2, 1).u8(static_cast<uint32_t>(sampler))));
    d.append(set(256, small_records(3, 1)));
    return d;
  };
  // Selector 3 was never announced, so its record takes the domain's 4, as does the plain record
  // at the end. The templates are copied first because append() changes its object and they are
  // used again below.
  ASSERT_EQ(run(message(Bytes(templates).append(announce).append(data({1, 2, 3}, 7)))), 0);
  EXPECT_EQ(rates(), (std::vector<uint32_t>{100, 10, 4, 500, 4}));
  // Sampler ids are the exporter's own: another domain's data name none of these.
  ASSERT_EQ(run(message(Bytes(templates).append(data({1}, 7)), 8)), 0);
  EXPECT_EQ(rates(), (std::vector<uint32_t>{0, 0, 0}));

  // Withdrawing the selectors' options template takes their rates along; the samplers' stay.
  ASSERT_EQ(run(message(set(3, Bytes().u16(400).u16(0)).append(data({1}, 7)))), 0);
  EXPECT_EQ(rates(), (std::vector<uint32_t>{4, 500, 4}));
  // Withdrawing all data templates of the domain keeps the samplers' rates; withdrawing all options
  // templates takes every sampler's and the domain's.
  ASSERT_EQ(run(message(set(2, Bytes().u16(2).u16(0)).append(templates).append(data({1}, 7)))), 0);
  EXPECT_EQ(rates(), (std::vector<uint32_t>{4, 500, 4}));
  ASSERT_EQ(run(message(set(3, Bytes().u16(3).u16(0)).append(templates).append(data({1}, 7)))), 0);
  EXPECT_EQ(rates(), (std::vector<uint32_t>{0, 0, 0}));
  exporter_sampling_clear();
}

// A withdrawal of all templates names their kind: 2 in a template set takes the data templates of
// the domain, 3 in an options template set the options templates; the other kind stays.
TEST_F(DecodeV10Test, WithdrawalOfAllTemplatesTakesOnlyItsKind) {
  exporter_sampling_clear();
  // Scope: observationDomainId (149); samplingInterval (34).
  const Bytes options = set(3, Bytes().u16(400).u16(2).u16(1).u16(149).u16(4).u16(34).u16(4));
  // Both kinds of template in one piece, so each case can restore what the case before it
  // withdrew.
  const Bytes defined = Bytes(options).append(set(2, template_record(256, kSmall)));
  struct Case {
    const char* what;
    Bytes withdrawal;
    bool data_kept, options_kept;
  };
  const Case cases[] = {
      {"all data templates", set(2, Bytes().u16(2).u16(0)), false, true},
      {"all options templates", set(3, Bytes().u16(3).u16(0)), true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(run(message(Bytes(defined).append(set(400, Bytes().u32(kDomain).u32(100))))), 0);
    // Makes sure the rate was really there before the withdrawal; otherwise a later 0 would prove
    // nothing.
    ASSERT_EQ(exporter_sampling_rate(c_->exporter, kDomain, 10), 100u);
    ASSERT_EQ(run(message(k.withdrawal)), 0);
    // The store is searched by exporter, domain, template id and protocol version; a null result
    // means the template is gone.
    EXPECT_EQ(v9_template_find(c_->templates, c_->exporter, kDomain, 256, 10) != nullptr, k.data_kept);
    EXPECT_EQ(v9_template_find(c_->templates, c_->exporter, kDomain, 400, 10) != nullptr, k.options_kept);
    // The rate goes with the options template that announced it.
    EXPECT_EQ(exporter_sampling_rate(c_->exporter, kDomain, 10), k.options_kept ? 100u : 0u);
    ASSERT_EQ(run(message(set(256, small_records(1, 1)))), 0);
    EXPECT_EQ(flows().size(), k.data_kept ? 1u : 0u);
  }
  exporter_sampling_clear();
}

// Records of an options template must not be emitted as flows, even when they stand between a
// template and its flow data.
TEST_F(DecodeV10Test, OptionsDataAreNotFlows) {
  // Scope: observationDomainId (149); then samplingPacketInterval (305) and samplingPacketSpace (306).
  Bytes options = Bytes().u16(400).u16(3).u16(1).u16(149).u16(4).u16(305).u16(4).u16(306).u16(4);
  Bytes d = set(3, options).append(set(2, template_record(256, kSmall)));
  d.append(set(400, Bytes().u32(kDomain).u32(1).u32(99))).append(set(256, small_records(1, 2)));
  ASSERT_EQ(run(message(d)), 0);
  EXPECT_EQ(flows().size(), 2u);
  EXPECT_EQ(counts().num_set_malformed + counts().num_tmpl_unknown, 0u);
}

// Each bad message is counted and skipped; what can still be framed is used.
TEST_F(DecodeV10Test, BadInputIsCountedAndSkipped) {
  // The bad part stands between two good records, so the number of flows tells whether decoding
  // could go on after it.
  struct Case {
    const char* name;
    Bytes sets;
    int message_length_change;  // added to the header's message length
    size_t flows;               // of the two good records around the bad part
    uint64_t malformed, unknown, cut_short;
  };
  std::vector<Element> many(300, Element{8, 4});
  // A bad template or an unknown id costs only its own set, because the set length still leads to
  // the next one: both good records survive. A set length that is wrong itself hides where the
  // next set begins, so the second record is lost. The change of -18 is the size of the last data
  // set, 4 + 14, so the message ends just before it. The change of 40 claims bytes that did not
  // arrive, and both records are still decoded.
  const Case cases[] = {
      {"data before any template", set(600, small_records(1, 1)), 0, 2, 0, 1, 0},
      {"template id below 256", set(2, template_record(255, kSmall)), 0, 2, 1, 0, 0},
      {"options template with scope count 0", set(3, Bytes().u16(401).u16(1).u16(0).u16(305).u16(4)), 0, 2, 1,
       0, 0},
      {"options template with scope past its fields", set(3, Bytes().u16(401).u16(1).u16(2).u16(305).u16(4)),
       0, 2, 1, 0, 0},
      {"template longer than its set", set(2, Bytes().u16(300).u16(65535).u16(8).u16(4)), 0, 2, 1, 0, 0},
      {"enterprise number past the set", set(2, Bytes().u16(300).u16(1).u16(0x8001).u16(4).u16(0)), 0, 2, 1,
       0, 0},
      {"reserved set id", set(4, Bytes().u32(0)), 0, 2, 1, 0, 0},
      {"withdrawal of an id below 256", set(2, Bytes().u16(17).u16(0)), 0, 2, 1, 0, 0},
      {"set running past the message", Bytes().u16(256).u16(200).fill(8), 0, 1, 1, 0, 0},
      {"set length below 4", Bytes().u16(256).u16(2).fill(8), 0, 1, 1, 0, 0},
      {"message longer than the datagram", Bytes(), 40, 2, 0, 0, 1},
      {"message shorter than the datagram", Bytes(), -18, 1, 1, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // run() leaves the counters alone, so they are reset here to give each case its own numbers.
    c_->counters = CollectorCounters{};
    Bytes d = set(2, template_record(256, kSmall)).append(set(256, small_records(1, 1))).append(k.sets);
    d.append(set(256, small_records(2, 1)));
    Bytes m = message(d);
    // The message length is the 16-bit field at offset 2, behind the version.
    m.put16(2, static_cast<uint32_t>(static_cast<int>(m.size()) + k.message_length_change));
    run(m);
    EXPECT_EQ(flows().size(), k.flows);
    EXPECT_EQ(counts().num_set_malformed, k.malformed);
    EXPECT_EQ(counts().num_tmpl_unknown, k.unknown);
    EXPECT_EQ(counts().num_dgram_short, k.cut_short);
    EXPECT_EQ(c_->counters.hour.num_set_malformed, k.malformed);
  }
  // More fields than a template keeps is refused, and its data stay unknown.
  c_->counters = CollectorCounters{};
  // The 300 fields of 4 bytes make records of 1200 bytes, so the data set holds exactly one. The
  // template is counted as refused, not as malformed.
  ASSERT_EQ(run(message(set(2, template_record(900, many)).append(set(900, Bytes().fill(1200))))), 0);
  EXPECT_TRUE(flows().empty());
  EXPECT_EQ(counts().num_tmpl_refused, 1u);
  EXPECT_EQ(counts().num_tmpl_unknown, 1u);
  // A header whose length is below its own size.
  Bytes tiny = message(Bytes());
  // 8 is less than the 16 bytes of the header. Unlike a bad set, this makes the whole message fail
  // with -1.
  tiny.put16(2, 8);
  EXPECT_EQ(run(tiny), -1);
}

// NetFlow version 9 and IPFIX may use the same template id for different layouts, so the version
// is part of the lookup.
TEST_F(DecodeV10Test, Version9AndIpfixTemplatesOfOneExporterAreApart) {
  ASSERT_EQ(run(message(set(2, template_record(256, kSmall)))), 0);
  EXPECT_NE(v9_template_find(c_->templates, c_->exporter, kDomain, 256, 10), nullptr);
  EXPECT_EQ(v9_template_find(c_->templates, c_->exporter, kDomain, 256, 9), nullptr);
}

// A full 16-byte address in network byte order whose last byte alone varies, so one number is
// enough to name it in the cases.
Bytes address6(uint8_t last) {
  return Bytes().u32(0x20010DB8).u32(0).u32(0).u32(last);
}

// The bytes not listed in want start as zero, so only the prefix and the last byte have to be set.
bool same_address(const uint8_t* a, uint8_t last) {
  uint8_t want[16] = {0x20, 0x01, 0x0D, 0xB8};
  want[15] = last;
  return memcmp(a, want, 16) == 0;
}

bool zero_address(const uint8_t* a) {
  static const uint8_t zero[16] = {};
  return memcmp(a, zero, 16) == 0;
}

// The IPv6 elements as version 9 reads them: an IPv6 flow keeps its addresses in the extension
// slot and none in its IPv4 fields; a record with both families is an IPv4 flow; IPv6 elements of
// any other length, reduced or variable, are skipped.
TEST_F(DecodeV10Test, Ipv6Elements) {
  struct Case {
    const char* name;
    std::vector<Element> fields;
    Bytes record;
    bool ipv6;
    uint32_t sip, dip, nh;
    uint8_t sip6, dip6, nh6;  // last byte of 2001:db8::x; 0: all zero
    uint8_t smask, dmask;
  };
  const std::vector<Element> counters = {{1, 8}, {2, 4}};
  // Used together with counted(): one appends the byte and packet fields to the template, the
  // other their values to the record. Leaving out either would make the two disagree.
  auto with_counters = [&](std::vector<Element> f) {
    f.insert(f.end(), counters.begin(), counters.end());
    return f;
  };
  auto counted = [](Bytes b) { return b.u64(1500).u32(3); };
  // The next hop wins even when the BGP next hop comes first in the record. A prefix length of 129
  // is expected back as read, not limited to 128. With both families the mask is 24 from the IPv4
  // element, not 64 from the IPv6 one. Fields of a wrong length hold 0xFF bytes, which would be
  // visible if taken over, and the IPv4 address behind them shows that they were skipped by their
  // exact length.
  const Case cases[] = {
      {"IPv6 only, with prefix lengths and next hop",
       with_counters({{27, 16}, {28, 16}, {29, 1}, {30, 1}, {62, 16}, {15, 4}}),
       counted(address6(1).append(address6(2)).u8(48).u8(129).append(address6(3)).u32(0x0A000001)), true, 0,
       0, 0, 1, 2, 3, 48, 129},
      {"BGP next hop stands in for a missing next hop", with_counters({{27, 16}, {28, 16}, {63, 16}}),
       counted(address6(1).append(address6(2)).append(address6(9))), true, 0, 0, 0, 1, 2, 9, 0, 0},
      {"next hop wins over the BGP next hop", with_counters({{63, 16}, {27, 16}, {62, 16}}),
       counted(address6(9).append(address6(1)).append(address6(4))), true, 0, 0, 0, 1, 0, 4, 0, 0},
      {"variable-length element before the addresses",
       with_counters({{82, kVariableLength}, {27, 16}, {28, 16}}),
       counted(Bytes().u8(255).u16(3).fill(3, 'x').append(address6(5)).append(address6(6))), true, 0, 0, 0, 5,
       6, 0, 0, 0},
      {"both families: an IPv4 flow",
       with_counters({{8, 4}, {12, 4}, {9, 1}, {27, 16}, {28, 16}, {29, 1}, {15, 4}}),
       counted(Bytes()
                   .u32(0x0A000001)
                   .u32(0x0A000002)
                   .u8(24)
                   .append(address6(1))
                   .append(address6(2))
                   .u8(64)
                   .u32(0x0A0000FE)),
       false, 0x0A000001, 0x0A000002, 0x0A0000FE, 0, 0, 0, 24, 0},
      {"addresses of the wrong length are skipped",
       with_counters({{27, 4}, {28, 8}, {62, 15}, {29, 2}, {8, 4}}),
       counted(Bytes().u32(0xFFFFFFFF).u64(0xFFFFFFFFFFFFFFFF).fill(15, 0xFF).u16(0xFFFF).u32(0x0A000007)),
       false, 0x0A000007, 0, 0, 0, 0, 0, 0, 0},
      {"variable-length addresses are skipped",
       with_counters({{27, kVariableLength}, {28, kVariableLength}, {12, 4}}),
       counted(Bytes().u8(16).append(address6(1)).u8(4).u32(0xFFFFFFFF).u32(0x0A000008)), false, 0,
       0x0A000008, 0, 0, 0, 0, 0, 0},
      {"enterprise elements of the IPv6 ids are not IANA ones",
       with_counters({{27, 16, 9}, {28, 16, 9}, {8, 4}}),
       counted(address6(1).append(address6(2)).u32(0x0A000009)), false, 0x0A000009, 0, 0, 0, 0, 0, 0, 0},
  };
  uint32_t template_id = 400;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes d = set(2, template_record(template_id, k.fields));
    // One byte is less than any record of these templates, so it must not produce a second flow.
    d.append(set(template_id, Bytes(k.record).fill(1)));  // padding after the record
    ASSERT_EQ(run(message(d)), 0);
    ASSERT_EQ(flows().size(), 1u);
    const FlowBody& f = flows()[0];
    // The extension has the same index as its flow. Its contents are compared only for IPv6 flows.
    const FlowExt& x = flows6()[0];
    EXPECT_EQ(f.ver, 10);
    EXPECT_EQ(f.kind, k.ipv6 ? kFlowIpv6 : 0);
    EXPECT_EQ(f.sip, k.sip);
    EXPECT_EQ(f.dip, k.dip);
    EXPECT_EQ(f.nh, k.nh);
    EXPECT_EQ(f.smask, k.smask);
    EXPECT_EQ(f.dmask, k.dmask);
    EXPECT_EQ(f.bytes, 1500u);
    EXPECT_EQ(f.pck, 3u);
    if (k.ipv6) {
      EXPECT_EQ(x.kind, kFlowExtSlot);
      // An expected 0 means the address was not in the record and all 16 bytes must be zero, not
      // just the last.
      EXPECT_TRUE(k.sip6 ? same_address(x.sip6, k.sip6) : zero_address(x.sip6));
      EXPECT_TRUE(k.dip6 ? same_address(x.dip6, k.dip6) : zero_address(x.dip6));
      EXPECT_TRUE(k.nh6 ? same_address(x.nh6, k.nh6) : zero_address(x.nh6));
    }
    ++template_id;
  }
}

// IPv4 and IPv6 templates side by side in one message, their data sets interleaved; the
// extension of one IPv6 flow never leaks into the next.
TEST_F(DecodeV10Test, Ipv4AndIpv6TemplatesInOneMessage) {
  const std::vector<Element> v4 = {{8, 4}, {12, 4}, {1, 4}, {2, 4}};
  const std::vector<Element> v6 = {{27, 16}, {28, 16}, {1, 4}, {2, 4}};
  Bytes d = set(2, template_record(256, v4).append(template_record(257, v6)));
  // Two records in one set: sources 1 and 3, each with the next number as its destination. An IPv4
  // set and another IPv6 set follow.
  d.append(set(257, address6(1)
                        .append(address6(2))
                        .u32(100)
                        .u32(1)
                        .append(address6(3))
                        .append(address6(4))
                        .u32(200)
                        .u32(2)));
  d.append(set(256, Bytes().u32(0x0A000001).u32(0x0A000002).u32(300).u32(3)));
  d.append(set(257, address6(5).append(address6(6)).u32(400).u32(4)));
  ASSERT_EQ(run(message(d)), 0);
  ASSERT_EQ(flows().size(), 4u);
  const uint8_t kinds[] = {kFlowIpv6, kFlowIpv6, 0, kFlowIpv6};
  // The 0 stands for the IPv4 flow and is not compared.
  const uint8_t sources[] = {1, 3, 0, 5};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(flows()[i].kind, kinds[i]);
    // The byte counts 100, 200, 300 and 400 show that flows come out in the order of the message,
    // across the sets.
    EXPECT_EQ(flows()[i].bytes, 100u * (i + 1));
    if (kinds[i] == kFlowIpv6) {
      EXPECT_TRUE(same_address(flows6()[i].sip6, sources[i]));
      EXPECT_TRUE(same_address(flows6()[i].dip6, static_cast<uint8_t>(sources[i] + 1)));
      EXPECT_EQ(flows()[i].sip, 0u);
    } else {
      EXPECT_EQ(flows()[i].sip, 0x0A000001u);
    }
  }
  // Redefined as IPv4 under the same id: its records are IPv4 flows again.
  d = set(2, template_record(257, v4))
          .append(set(257, Bytes().u32(0x0A000003).u32(0x0A000004).u32(5).u32(1)));
  // Under the old layout a record of 257 took 40 bytes, now it takes 16, so the new record can
  // only be read with the new template.
  ASSERT_EQ(run(message(d)), 0);
  ASSERT_EQ(flows().size(), 1u);
  EXPECT_EQ(flows()[0].kind, 0);
  EXPECT_EQ(flows()[0].sip, 0x0A000003u);
}

}  // namespace
