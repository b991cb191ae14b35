#include "filter/filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collector/worker_collector.h"
#include "core/avltree.h"

namespace {

constexpr int kError = kFilterCapacity + 1;

std::string list_of(int n) {
  std::string s = "dpL";
  for (int i = 0; i < n; ++i) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "I" + std::string.
    if (i > 0) s += 'I';
    s += std::to_string(i);
  }
  return s;
}

TEST(FilterParse, Syntax) {
  struct Case {
    std::string text;
    int expected;
  } cases[] = {
      {"", 0},
      {"dpA80", 1},
      {"protoA6,dpL80I443I8080", 2},
      {"bytesD1000000", 1},
      {"dpL", 1},  // an empty list
      {"dpM", 1},
      {list_of(255), 1},
      {"dpA80,", 1},  // a comma at the end closes the text
      {"dpA18446744073709551615", 1},
      {"sipA1,sipA2,sipA3,sipA4,sipA5,sipA6,sipA7,sipA8,sipA9,sipA10", 9},
      {"sipA1,sipA2,sipA3,sipA4,sipA5,sipA6,sipA7,sipA8,sipA9,bogus", 9},  // past the ninth: ignored
      {"spA80x", kError},
      {"foA1", kError},   // unknown column
      {"dp80", kError},   // missing operator
      {"dp", kError},     // nothing after the name
      {"dpG80", kError},  // not an operator letter
      {"dpA", kError},    // empty number
      {"dpA-1", kError},  // non-digits
      {"dpA+1", kError},
      {"dpA 1", kError},
      {"dpA0x10", kError},
      {"dpA18446744073709551616", kError},  // above 64 bits
      {"dpA99999999999999999999999999", kError},
      {list_of(256), kError},
      {"dpL80I", kError},  // empty list value
      {"dpLI80", kError},
      {"dpL80II443", kError},
      {"dpL80Ix", kError},
      {",dpA80", kError},  // empty item
      {"dpA80,,spA1", kError},
      {"dpA80,foA1", kError},
      {"DPA80", kError},
  };
  for (const Case& c : cases) {
    FilterCondition out[kFilterCapacity];
    EXPECT_EQ(filter_parse(c.text.c_str(), out, kFilterCapacity), c.expected) << c.text;
  }
  FilterCondition out[kFilterCapacity];
  EXPECT_EQ(filter_parse(nullptr, out, kFilterCapacity), 0);
}

TEST(FilterParse, ItemsNameTheirFieldAndValues) {
  FilterCondition out[kFilterCapacity];
  ASSERT_EQ(filter_parse("protoA6,dpL80I443I8080,smaskF24,rtM", out, kFilterCapacity), 4);
  EXPECT_EQ(out[0].column, 5);
  EXPECT_EQ(out[0].op, FILTER_EQ);
  EXPECT_EQ(out[0].value, 6u);
  EXPECT_EQ(out[0].size, 1);
  EXPECT_EQ(out[0].offset, offsetof(FlowBody, proto));
  EXPECT_EQ(out[1].column, 8);
  EXPECT_EQ(out[1].op, FILTER_IN);
  EXPECT_EQ(out[1].size, 2);
  EXPECT_EQ(out[1].offset, offsetof(FlowBody, dp));
  ASSERT_EQ(out[1].list_count, 3);
  EXPECT_EQ(out[1].list[0], 80u);
  EXPECT_EQ(out[1].list[1], 443u);
  EXPECT_EQ(out[1].list[2], 8080u);
  EXPECT_EQ(out[2].offset, offsetof(FlowBody, smask));
  EXPECT_EQ(out[2].op, FILTER_GE);
  EXPECT_EQ(out[3].offset, offsetof(FlowBody, rt));
  EXPECT_EQ(out[3].op, FILTER_NOT_IN);
  EXPECT_EQ(out[3].list_count, 0);
}

TEST(FilterParse, ColumnTableMatchesFlowBody) {
  const size_t offsets[] = {
      offsetof(FlowBody, st),    offsetof(FlowBody, bytes), offsetof(FlowBody, pck), offsetof(FlowBody, sip),
      offsetof(FlowBody, dip),   offsetof(FlowBody, proto), offsetof(FlowBody, app), offsetof(FlowBody, sp),
      offsetof(FlowBody, dp),    offsetof(FlowBody, nh),    offsetof(FlowBody, sif), offsetof(FlowBody, dif),
      offsetof(FlowBody, flags), offsetof(FlowBody, tos),   offsetof(FlowBody, sas), offsetof(FlowBody, das),
      offsetof(FlowBody, smask), offsetof(FlowBody, dmask), offsetof(FlowBody, ver), offsetof(FlowBody, rt)};
  for (int i = 0; i < kFilterColumnCount; ++i) {
    EXPECT_EQ(kFilterColumns[i].offset, offsets[i]) << kFilterColumns[i].name;
    std::string text = std::string(kFilterColumns[i].name) + "A1";
    FilterCondition out[kFilterCapacity];
    ASSERT_EQ(filter_parse(text.c_str(), out, kFilterCapacity), 1) << text;
    EXPECT_EQ(out[0].column, i) << text;
  }
}

struct RuleSpec {
  int32_t prio;
  int32_t id;
  FilterAction action;
  const char* cond;
  const char* param;
};

class FilterApply : public ::testing::Test {
 protected:
  void SetUp() override { c_ = std::make_unique<WorkerCollector>(); }
  void TearDown() override { filter_free(c_.get()); }

  void load(const std::vector<RuleSpec>& rules) {
    filter_free(c_.get());
    for (const RuleSpec& s : rules) {
      FilterRule* r = nullptr;
      ASSERT_EQ(filter_rule_make(&r, s.prio, s.id, s.action, s.cond, s.param, c_.get()), 0) << s.cond;
      ASSERT_EQ(filter_add(c_.get(), r), 0);
    }
  }
  std::unique_ptr<WorkerCollector> c_;
};

FlowBody tcp_flow() {
  FlowBody f{};
  f.sip = 0x0A000001;  // 10.0.0.1
  f.dip = 0x0A000002;
  f.proto = 6;
  f.sp = 40000;
  f.dp = 80;
  f.bytes = 1500;
  f.pck = 3;
  return f;
}

TEST_F(FilterApply, Rules) {
  struct Case {
    const char* name;
    std::vector<RuleSpec> rules;
    std::function<void(FlowBody&)> flow;
    int dropped;
    std::function<void(const FlowBody&)> check;
  } cases[] = {
      {"no rules keep the flow", {}, [](FlowBody&) {}, 0, nullptr},
      {"address as its decimal host-order value",
       {{1, 1, FILTER_DENY, "sipA167772161", nullptr}},
       [](FlowBody&) {},
       1,
       nullptr},
      {"other address",
       {{1, 1, FILTER_DENY, "sipA167772161", nullptr}},
       [](FlowBody& f) { f.sip = 0x0A000003; },
       0,
       nullptr},
      {"empty list never matches", {{1, 1, FILTER_DENY, "dpL", nullptr}}, [](FlowBody&) {}, 0, nullptr},
      {"empty exclusion list always matches",
       {{1, 1, FILTER_DENY, "dpM", nullptr}},
       [](FlowBody&) {},
       1,
       nullptr},
      {"list hit", {{1, 1, FILTER_DENY, "protoA6,dpL443I80I8080", nullptr}}, [](FlowBody&) {}, 1, nullptr},
      {"exclusion list hit", {{1, 1, FILTER_DENY, "dpM443I80", nullptr}}, [](FlowBody&) {}, 0, nullptr},
      {"every condition must hold",
       {{1, 1, FILTER_DENY, "protoA6,dpA81", nullptr}},
       [](FlowBody&) {},
       0,
       nullptr},
      {"empty cond matches every flow", {{1, 1, FILTER_DENY, "", nullptr}}, [](FlowBody&) {}, 1, nullptr},
      {"not equal", {{1, 1, FILTER_DENY, "dpB80", nullptr}}, [](FlowBody&) {}, 0, nullptr},
      {"less than is strict", {{1, 1, FILTER_DENY, "dpC80", nullptr}}, [](FlowBody&) {}, 0, nullptr},
      {"greater than is strict", {{1, 1, FILTER_DENY, "dpD80", nullptr}}, [](FlowBody&) {}, 0, nullptr},
      {"less or equal", {{1, 1, FILTER_DENY, "dpE80", nullptr}}, [](FlowBody&) {}, 1, nullptr},
      {"greater or equal", {{1, 1, FILTER_DENY, "dpF80", nullptr}}, [](FlowBody&) {}, 1, nullptr},
      {"8-byte field",
       {{1, 1, FILTER_DENY, "bytesD1000000", nullptr}},
       [](FlowBody& f) { f.bytes = 1000001; },
       1,
       nullptr},
      {"8-byte field at the bound",
       {{1, 1, FILTER_DENY, "bytesD1000000", nullptr}},
       [](FlowBody& f) { f.bytes = 1000000; },
       0,
       nullptr},
      {"value cut to a 1-byte field",
       {{1, 1, FILTER_DENY, "protoA256", nullptr}},
       [](FlowBody& f) { f.proto = 0; },
       1,
       nullptr},
      {"value cut to a 2-byte field",
       {{1, 1, FILTER_DENY, "dpA65616", nullptr}},
       [](FlowBody&) {},
       1,
       nullptr},
      {"list values cut to the field",
       {{1, 1, FILTER_DENY, "protoL262", nullptr}},
       [](FlowBody&) {},
       1,
       nullptr},
      {"allow stops before a later deny",
       {{1, 1, FILTER_ALLOW, "", nullptr}, {2, 2, FILTER_DENY, "", nullptr}},
       [](FlowBody&) {},
       0,
       nullptr},
      {"prio 1 runs before prio 2",
       {{2, 1, FILTER_ALLOW, "", nullptr}, {1, 2, FILTER_DENY, "", nullptr}},
       [](FlowBody&) {},
       1,
       nullptr},
      {"equal prio: lower id first",
       {{5, 9, FILTER_ALLOW, "", nullptr}, {5, 3, FILTER_DENY, "", nullptr}},
       [](FlowBody&) {},
       1,
       nullptr},
      {"negative prio sorts after positive",
       {{-1, 1, FILTER_DENY, "", nullptr}, {7, 2, FILTER_ALLOW, "", nullptr}},
       [](FlowBody&) {},
       0,
       nullptr},
      {"modify feeds the next rule",
       {{1, 1, FILTER_MODIFY, "", "tosA16"},
        {2, 2, FILTER_ALLOW, "tosA16", nullptr},
        {3, 3, FILTER_DENY, "", nullptr}},
       [](FlowBody&) {},
       0,
       [](const FlowBody& f) { EXPECT_EQ(f.tos, 16); }},
      {"modify writes the whole value",
       {{1, 1, FILTER_ALLOW, "", "dpA443"}},
       [](FlowBody&) {},
       0,
       [](const FlowBody& f) { EXPECT_EQ(f.dp, 443); }},
      {"modify cuts the value to the field",
       {{1, 1, FILTER_ALLOW, "", "protoA300,sipA4294967298"}},
       [](FlowBody&) {},
       0,
       [](const FlowBody& f) {
         EXPECT_EQ(f.proto, 44);
         EXPECT_EQ(f.sip, 2u);
         EXPECT_EQ(f.dip, 0x0A000002u);  // the next field is untouched
       }},
      {"modify of an 8-byte field",
       {{1, 1, FILTER_ALLOW, "", "bytesA5000000000"}},
       [](FlowBody&) {},
       0,
       [](const FlowBody& f) { EXPECT_EQ(f.bytes, 5000000000u); }},
      {"list modification writes 0",
       {{1, 1, FILTER_ALLOW, "", "dpL80I443"}},
       [](FlowBody&) {},
       0,
       [](const FlowBody& f) { EXPECT_EQ(f.dp, 0); }},
      {"allow without a match leaves the flow",
       {{1, 1, FILTER_ALLOW, "dpA81", "dpA443"}},
       [](FlowBody&) {},
       0,
       [](const FlowBody& f) { EXPECT_EQ(f.dp, 80); }},
      {"deny does not modify",
       {{1, 1, FILTER_DENY, "", "dpA443"}},
       [](FlowBody&) {},
       1,
       [](const FlowBody& f) { EXPECT_EQ(f.dp, 80); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    load(tc.rules);
    c_->flow = tcp_flow();
    tc.flow(c_->flow);
    EXPECT_EQ(filter_apply(c_.get()), tc.dropped);
    if (tc.check) tc.check(c_->flow);
  }
}

// IPv6 addresses and prefixes; rules on IPv4 addresses never match an IPv6 flow and rules on IPv6
// addresses never match an IPv4 flow, whatever their operator. Many rules on ports make the rule
// index answer instead of the walk, which the family check must survive too.
TEST_F(FilterApply, Ipv6Rules) {
  struct Case {
    const char* name;
    std::vector<RuleSpec> rules;
    bool ipv6;  // the flow: 2001:db8:1::5 -> 2001:db8:2::9, or tcp_flow()
    int dropped;
  } cases[] = {
      {"exact source", {{1, 1, FILTER_DENY, "sip6A2001:db8:1::5", nullptr}}, true, 1},
      {"other source", {{1, 1, FILTER_DENY, "sip6A2001:db8:1::6", nullptr}}, true, 0},
      {"source prefix", {{1, 1, FILTER_DENY, "sip6A2001:db8::/32", nullptr}}, true, 1},
      {"prefix of 72 bits", {{1, 1, FILTER_DENY, "sip6A2001:db8:1:0:ff00::/72", nullptr}}, true, 0},
      {"prefix of 0 bits", {{1, 1, FILTER_DENY, "dip6A::/0", nullptr}}, true, 1},
      {"not in prefix", {{1, 1, FILTER_DENY, "dip6B2001:db8:2::/48", nullptr}}, true, 0},
      {"prefix list", {{1, 1, FILTER_DENY, "dip6L2001:db8:9::/48I2001:db8:2::/48", nullptr}}, true, 1},
      {"exclusion list", {{1, 1, FILTER_DENY, "dip6M2001:db8:9::/48I2001:db8:2::/48", nullptr}}, true, 0},
      {"with a port", {{1, 1, FILTER_DENY, "sip6A2001:db8:1::/48,dpA80", nullptr}}, true, 1},
      {"IPv6 rule, IPv4 flow", {{1, 1, FILTER_DENY, "sip6B2001:db8:1::/48", nullptr}}, false, 0},
      {"IPv4 rule, IPv6 flow: sip 0", {{1, 1, FILTER_DENY, "sipA0", nullptr}}, true, 0},
      {"IPv4 exclusion, IPv6 flow", {{1, 1, FILTER_DENY, "dipB5", nullptr}}, true, 0},
      {"IPv4 rule, IPv4 flow", {{1, 1, FILTER_DENY, "dipB5", nullptr}}, false, 1},
      {"rule without addresses: both", {{1, 1, FILTER_DENY, "dpA80", nullptr}}, true, 1},
      {"rule writing an IPv4 address leaves IPv6 flows alone",
       {{1, 1, FILTER_MODIFY, "", "sipA7"}, {2, 2, FILTER_DENY, "sipA7", nullptr}},
       true,
       0},
      {"rule writing an IPv4 address, IPv4 flow",
       {{1, 1, FILTER_MODIFY, "", "sipA7"}, {2, 2, FILTER_DENY, "sipA7", nullptr}},
       false,
       1},
      {"index: IPv4 rule skipped, next rule matches",
       {{1, 1, FILTER_DENY, "sipB1,dpA80", nullptr},
        {2, 2, FILTER_DENY, "dpA81", nullptr},
        {3, 3, FILTER_DENY, "dpA82", nullptr},
        {4, 4, FILTER_DENY, "spA40000,protoA6", nullptr}},
       true,
       1},
      {"index: IPv4 rule skipped, allow first",
       {{1, 1, FILTER_DENY, "sipB1,dpA80", nullptr},
        {2, 2, FILTER_ALLOW, "dpA80", nullptr},
        {3, 3, FILTER_DENY, "dpA82", nullptr},
        {4, 4, FILTER_DENY, "", nullptr}},
       true,
       0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    load(tc.rules);
    c_->flow = tcp_flow();
    c_->flow6 = FlowExt{};
    if (tc.ipv6) {
      c_->flow.kind = kFlowIpv6;
      c_->flow.sip = 0;
      c_->flow.dip = 0;
      const uint8_t s6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
      const uint8_t d6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
      memcpy(c_->flow6.sip6, s6, 16);
      memcpy(c_->flow6.dip6, d6, 16);
      c_->flow6.kind = kFlowExtSlot;
    }
    EXPECT_EQ(filter_apply(c_.get()), tc.dropped);
  }
}

TEST(FilterParse, Ipv6Items) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"sip6A2001:db8::1", 1},
      {"dip6L2001:db8::/32I::/0", 1},
      {"sip6M", 1},
      {"sip6A::ffff:10.0.0.1", 1},
      {"sip6C2001:db8::1", kError},
      {"sip6A2001:db8::/129", kError},
      {"sip6A2001:db8::x", kError},
      {"sip6A", kError},
      {"sip6A/64", kError},
      {"dip6L2001:db8::I", kError},
      {"sip6", kError},
      {"sip6A10.0.0.1", kError},
  };
  for (const Case& k : cases) {
    FilterCondition out[kFilterCapacity];
    EXPECT_EQ(filter_parse(k.text, out, kFilterCapacity), k.expected) << k.text;
  }
  FilterCondition out[kFilterCapacity];
  ASSERT_EQ(filter_parse("dip6L2001:db8::/32I::1", out, kFilterCapacity), 1);
  EXPECT_EQ(out[0].column, kFilterColumnDip6);
  EXPECT_EQ(out[0].size, kFilterAddress6Size);
  EXPECT_EQ(out[0].list_count, 6);
  EXPECT_EQ(out[0].list[0], 0x20010db800000000ull);
  EXPECT_EQ(out[0].list[2], 32u);
  EXPECT_EQ(out[0].list[4], 1u);
  EXPECT_EQ(out[0].list[5], 128u);
  // A modification cannot write an IPv6 address: the rule is refused like a syntax error.
  auto c = std::make_unique<WorkerCollector>();
  FilterRule* r = nullptr;
  EXPECT_EQ(filter_rule_make(&r, 1, 1, FILTER_MODIFY, "", "sip6A::1", c.get()), 1);
}

TEST_F(FilterApply, RuleMaking) {
  FilterRule* r = nullptr;
  EXPECT_EQ(filter_rule_make(&r, 1, 1, FILTER_DENY, "spA80x", nullptr, c_.get()), 1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(filter_rule_make(&r, 1, 1, FILTER_DENY, "dpA80", "tosX1", c_.get()), 1);
  ASSERT_EQ(filter_rule_make(&r, 1, 1, FILTER_MODIFY, "dpL1I2I3,spM4I5", "tosA1,protoL9I10", c_.get()), 0);
  EXPECT_EQ(r->condition_count, 2);
  EXPECT_EQ(r->modification_count, 2);
  EXPECT_EQ(r->conditions[0].field, reinterpret_cast<uint8_t*>(&c_->flow.dp));
  ASSERT_EQ(r->conditions[1].list_count, 2);
  EXPECT_EQ(r->conditions[1].list[1], 5u);
  EXPECT_EQ(r->modifications[1].field, &c_->flow.proto);
  EXPECT_EQ(r->modifications[1].value, 0u);
  ASSERT_EQ(filter_add(c_.get(), r), 0);
  FilterRule* twin = nullptr;
  ASSERT_EQ(filter_rule_make(&twin, 1, 1, FILTER_DENY, "", nullptr, c_.get()), 0);
  EXPECT_EQ(filter_add(c_.get(), twin), 1);  // the same (prio, id)
  free(twin);
  EXPECT_EQ(avltree_count(c_->filters), 1);
}

TEST_F(FilterApply, Counters) {
  load({{1, 1, FILTER_MODIFY, "protoA6", "tosA1"},
        {2, 2, FILTER_DENY, "dpA22", nullptr},
        {3, 3, FILTER_ALLOW, "dpA80", nullptr}});
  c_->flow = tcp_flow();
  EXPECT_EQ(filter_apply(c_.get()), 0);  // modify + allow
  c_->flow = tcp_flow();
  c_->flow.dp = 22;
  EXPECT_EQ(filter_apply(c_.get()), 1);  // modify + deny
  c_->flow = tcp_flow();
  c_->flow.proto = 17;
  c_->flow.dp = 53;
  EXPECT_EQ(filter_apply(c_.get()), 0);  // nothing matches
  for (const CounterSet* s : {&c_->counters.total, &c_->counters.hour}) {
    EXPECT_EQ(s->num_filter, 4u);
    EXPECT_EQ(s->num_filter_modify, 2u);
    EXPECT_EQ(s->num_filter_deny, 1u);
    EXPECT_EQ(s->num_filter_allow, 1u);
  }
}

}  // namespace
