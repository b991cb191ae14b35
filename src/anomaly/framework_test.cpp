// What all detectors share: configuration loads, the finding buffer, exclusions and the bound on
// the state of one window.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ctime>

#include "anomaly/detector_common.h"
#include "anomaly/findings_capture.h"

namespace {

constexpr uint32_t kCid = 3;
constexpr uint32_t kVictim = 0xc0a80101;

class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    capture.install();
    exclusions = exclusion_list_create();
    ASSERT_NE(exclusions, nullptr);
    anomaly_attach(nullptr, exclusions);
    ASSERT_EQ(detectors_init(&d, kCid), 0);
  }
  void TearDown() override {
    detectors_destroy(&d);
    anomaly_attach(nullptr, nullptr);
    avltree_destroy(exclusions);
    anomaly_set_sender(nullptr, nullptr);
    detector_set_entry_limit(0);
  }
  // `sources` sources with 40 SYN packets each to the victim's port 80.
  void syn_flood(uint32_t sources, uint32_t first = 0x0a000000) {
    for (uint32_t i = 0; i < sources; ++i)
      detectors_feed(&d, make_row(6, first + i, kVictim, 40000, 80, 40, 0, 2));
  }
  void exclude(uint32_t id, std::vector<const char*> columns) {
    const std::string id_text = std::to_string(id);
    const char* texts[8] = {id_text.c_str(), columns[0], columns[1], columns[2],
                            columns[3],      columns[4], columns[5], columns[6]};
    auto* e = static_cast<AnomalyExclusion*>(malloc(sizeof(AnomalyExclusion)));
    *e = exclusion_from_texts(texts);
    ASSERT_EQ(avltree_insert(exclusions, e), 0);
  }
  CollectorDetectors d{};
  FlushCapture capture;
  avltree* exclusions = nullptr;
};

TEST_F(Framework, LoadWithoutSessionSwitchesDetectionOff) {
  EXPECT_EQ(d.configured_count, -1);
  for (const DetectorConfig& c : d.config) EXPECT_EQ(c.state, 0);
}

TEST_F(Framework, TypesOutsideTheRangeAreNotCountedUnknownTypesAre) {
  configure(&d, {{0, {}}, {256, {}}, {-12, {}}});
  EXPECT_EQ(d.configured_count, 0);
  configure(&d, {{3, {}}});
  EXPECT_EQ(d.configured_count, 1);
  // Rows are fed (the count is above 0) but no detector uses type 3.
  syn_flood(10);
  detectors_analyse(&d);
  EXPECT_TRUE(capture.statements.empty());
  configure(&d, {{12, {"5"}}, {12, {"100"}}});
  EXPECT_EQ(d.configured_count, 2);
  EXPECT_EQ(d.config[12].p[0], 100);
}

TEST_F(Framework, RemovingOneTypeResetsItOnlyAndAFailedLoadResetsAll) {
  configure(&d, {{1, {"20"}}, {12, {"100"}}});
  for (uint32_t h = 0; h < 30; ++h)
    detectors_feed(&d, make_row(6, 0x0a0000aa, 0xc0a80000 + h, 40000, 445, 1, 0, 2));
  syn_flood(10);
  configure(&d, {{1, {"20"}}});
  EXPECT_EQ(d.config[12].state, 0);
  configure(&d, {{1, {"20"}}, {12, {"100"}}});
  detectors_analyse(&d);
  ASSERT_EQ(capture.findings.size(), 1u);  // the scan kept its counters, the flood lost its own
  EXPECT_EQ(capture.findings[0].na, 1u);

  capture.clear();
  syn_flood(10);
  detectors_apply_config(&d, nullptr, 0, true);
  EXPECT_EQ(d.configured_count, -1);
  configure(&d, {{12, {"100"}}});
  detectors_analyse(&d);
  EXPECT_TRUE(capture.findings.empty());
}

TEST_F(Framework, ParametersOfAnyTextNeverBreakADetector) {
  const char* values[] = {nullptr, "", "-5", "1e308", "-1e308", "nan", "inf", "abc", "99999999999999999999"};
  for (const char* v : values) {
    std::vector<std::string> p(10, v == nullptr ? std::string() : std::string(v));
    std::vector<ConfigEntry> all;
    for (int na : {1, 2, 11, 12, 13, 21, 22}) all.push_back({na, p});
    configure(&d, all);
    if (v == nullptr) {
      DetectorConfigRow row{"12", {}};
      detectors_apply_config(&d, &row, 1, false);
      EXPECT_EQ(d.config[12].p[0], 0);
      configure(&d, all);
    }
    syn_flood(200);
    for (int i = 0; i < 50; ++i) {
      detectors_feed(&d, make_row(17, 1, 2, 5000, 27015, 5000));
      detectors_feed(&d, make_row(1, 1, 2, 0, 2048, 5000));
      detectors_feed(&d, make_row(6, 1, 2, 5000, 6881, 5000));
      detectors_feed(&d, make_row(6, 9, 2, 5000, static_cast<uint16_t>(i), 1));
    }
    detectors_analyse(&d);
    for (const Finding& f : capture.findings) {
      EXPECT_GE(f.prb, 0) << (v ? v : "NULL");
      EXPECT_LE(f.prb, 1) << (v ? v : "NULL");
    }
    for (const std::string& s : capture.statements) EXPECT_EQ(s.find("nan"), std::string::npos) << s;
    capture.clear();
  }
}

TEST_F(Framework, ExclusionsSuppressMatchingFindings) {
  configure(&d, {{12, {"100"}}, {2, {"5"}}});
  auto window = [&] {
    capture.clear();
    syn_flood(3);
    for (int p = 1; p <= 6; ++p) detectors_feed(&d, make_row(17, 0x0a000001, kVictim, 40000, p, 1));
    detectors_analyse(&d);
    std::vector<unsigned> na;
    for (const Finding& f : capture.findings) na.push_back(f.na);
    return na;
  };
  EXPECT_EQ(window(), (std::vector<unsigned>{2, 12}));
  exclude(5, {"*", "12", "*", "*", "*", "*", "*"});
  EXPECT_EQ(window(), (std::vector<unsigned>{2}));
  // A rule of another collector or another source does not match.
  exclude(1, {"4", "*", "*", "*", "*", "*", "*"});
  exclude(2, {"*", "2", "*", "1", "167772162", "*", "*"});
  EXPECT_EQ(window(), (std::vector<unsigned>{2}));
  exclude(3, {"3", "2", "0", "1", "167772161", "1", std::to_string(kVictim).c_str()});
  EXPECT_EQ(window(), (std::vector<unsigned>{}));
  EXPECT_TRUE(capture.statements.empty());  // every record suppressed: nothing sent
  EXPECT_EQ(anomaly_pending(), 0);
  avltree_clear(exclusions);
  exclude(9, {"*", "*", "*", "*", "*", "*", "*"});
  EXPECT_EQ(window(), (std::vector<unsigned>{}));
}

// IPv6 findings: the same host scan, once from an IPv4 source and once from 2001:db8:1::1 and
// 2001:db9::1 against 2001:db8:ff::1.
TEST_F(Framework, ExclusionsByIpv6AddressOrPrefix) {
  configure(&d, {{2, {"5"}}});
  auto feed6 = [&](const char* src, const char* dst) {
    FlowExt ext{};
    ASSERT_EQ(inet_pton(AF_INET6, src, ext.sip6), 1);
    ASSERT_EQ(inet_pton(AF_INET6, dst, ext.dip6), 1);
    for (int p = 1; p <= 6; ++p) {
      DetectorRow r = make_row(17, 0, 0, 40000, p, 1);
      r.kind = kFlowIpv6;
      detectors_feed(&d, r, &ext);
    }
  };
  auto window = [&] {
    capture.clear();
    for (int p = 1; p <= 6; ++p) detectors_feed(&d, make_row(17, 0x0a000001, kVictim, 40000, p, 1));
    feed6("2001:db8:1::1", "2001:db8:ff::1");
    feed6("2001:db9::1", "2001:db8:ff::1");
    detectors_analyse(&d);
    std::vector<std::string> sources;  // "4" for the IPv4 finding, else the src6 hex
    for (const Finding& f : capture.findings) sources.push_back(f.srct == 2 ? f.src6.substr(0, 8) : "4");
    return sources;
  };
  using Sources = std::vector<std::string>;
  EXPECT_EQ(window(), (Sources{"4", "20010db8", "20010db9"}));
  // A number never matches an IPv6 host, not even 0 (which src holds for one).
  exclude(1, {"*", "*", "*", "*", "0", "*", "*"});
  exclude(2, {"*", "*", "*", "*", "167772162", "*", "*"});
  // An address or prefix never matches an IPv4 host; a text that is neither matches nothing.
  exclude(3, {"*", "*", "*", "*", "::/0", "*", "*"});
  exclude(4, {"*", "*", "*", "*", "2001:db8::/200", "*", "*"});
  exclude(5, {"*", "*", "*", "*", "2001:zz8::/32", "*", "*"});
  avltree_clear(exclusions);
  exclude(1, {"*", "*", "*", "*", "0", "*", "*"});
  exclude(2, {"*", "*", "*", "*", "167772162", "*", "*"});
  exclude(4, {"*", "*", "*", "*", "2001:db8::/200", "*", "*"});
  exclude(5, {"*", "*", "*", "*", "2001:zz8::/32", "*", "*"});
  EXPECT_EQ(window(), (Sources{"4", "20010db8", "20010db9"}));
  exclude(6, {"*", "*", "*", "2", "2001:db8::/32", "*", "*"});
  EXPECT_EQ(window(), (Sources{"4", "20010db9"}));
  // A prefix that ends inside a byte, and a whole address on the destination side.
  exclude(7, {"*", "*", "*", "*", "2001:db8:ff::1/128", "*", "*"});
  EXPECT_EQ(window(), (Sources{"4", "20010db9"}));
  exclude(8, {"*", "*", "*", "*", "*", "2", "2001:db8:ff::1"});
  EXPECT_EQ(window(), (Sources{"4"}));
  avltree_clear(exclusions);
  exclude(9, {"*", "*", "*", "*", "2001:db8::/31", "*", "*"});  // 2001:db8:: and 2001:db9::
  EXPECT_EQ(window(), (Sources{"4"}));
  avltree_clear(exclusions);
  exclude(10, {"*", "*", "*", "*", "::/0", "*", "*"});
  EXPECT_EQ(window(), (Sources{"4"}));
  avltree_clear(exclusions);
  exclude(11, {"*", "*", "*", "*", "*", "*", "*"});
  EXPECT_EQ(window(), (Sources{}));
}

TEST_F(Framework, ExclusionTextsConvertAsNumbers) {
  const char* texts[8] = {"42", "*any", "", nullptr, "junk", "4294967295", "*", "-1"};
  const AnomalyExclusion e = exclusion_from_texts(texts);
  EXPECT_EQ(e.id, 42u);
  EXPECT_EQ(e.wildcard[0], 1);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(e.wildcard[i], 0);
  EXPECT_EQ(e.value[1], 0u);
  EXPECT_EQ(e.value[2], 0u);
  EXPECT_EQ(e.value[3], 0u);
  EXPECT_EQ(e.value[4], 4294967295u);
  EXPECT_EQ(e.wildcard[5], 1);
  EXPECT_EQ(e.value[6], 4294967295u);
}

TEST_F(Framework, FiveHundredFindingsPerEvaluationTheRestDropped) {
  configure(&d, {{2, {"5"}}});
  for (uint32_t pair = 0; pair < 501; ++pair) {
    for (int p = 1; p <= 5; ++p) detectors_feed(&d, make_row(6, 0x0a000000 + pair, kVictim, 40000, p, 1));
  }
  const auto before = static_cast<unsigned>(time(nullptr));
  detectors_analyse(&d);
  const auto after = static_cast<unsigned>(time(nullptr));
  ASSERT_EQ(capture.statements.size(), 1u);
  ASSERT_EQ(capture.findings.size(), 500u);
  EXPECT_EQ(capture.findings.back().src, 0x0a000000u + 499);
  for (const Finding& f : capture.findings) {
    EXPECT_GE(f.dt, before);  // the time of the flush, not of any flow
    EXPECT_LE(f.dt, after);
  }
  EXPECT_EQ(anomaly_pending(), 0);
}

TEST_F(Framework, TopFiveKeepsTheFirstMetOnTies) {
  TopFive top;
  const uint64_t counts[] = {3, 5, 5, 1, 7, 5, 2, 7};
  for (int i = 0; i < 8; ++i) top.offer({0, 6, i, 0, counts[i]});
  const int order[] = {4, 7, 1, 2, 5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(top.slot[i].port, order[i]) << i;
  TopFive partial;
  partial.offer({0, 6, 1, 0, 2});
  EXPECT_EQ(partial.filled(), 1);
}

TEST_F(Framework, FullStateStopsCountingNewEntriesButKeepsFindings) {
  detector_set_entry_limit(1000);
  configure(&d, {{12, {"100"}}, {2, {"5"}}});
  syn_flood(3);  // the real attackers come first
  syn_flood(5000, 0x20000000);
  EXPECT_GT(d.num_untracked, 0u);
  EXPECT_EQ(d.num_untracked, d.num_untracked_hour);
  detectors_sync();
  EXPECT_EQ(d.entries_peak, 1000u);  // what the metrics endpoint shows against the bound
  detectors_analyse(&d);
  ASSERT_GE(capture.findings.size(), 1u);
  const Finding& f = capture.findings[0];
  EXPECT_EQ(f.na, 12u);
  EXPECT_EQ(f.dst, kVictim);
  // The next window has its whole budget again.
  const uint64_t untracked = d.num_untracked;
  d.entries_peak = 0;
  syn_flood(300, 0x30000000);
  EXPECT_EQ(d.num_untracked, untracked);
  detectors_sync();
  EXPECT_LT(d.entries_peak, 1000u);
}

// Millions of spoofed sources against one host: every detector's tables stop growing at the bound.
TEST_F(Framework, SpoofedFloodMemoryStaysBounded) {
  configure(&d, {{1, {}}, {2, {}}, {11, {}}, {12, {}}, {13, {}}, {21, {}}, {22, {}}});
  detector_set_entry_limit(100000);
  for (uint32_t i = 0; i < 2000000; ++i) {
    const uint32_t src = 0x01000000 + i * 7919u;
    detectors_feed(&d, make_row(6, src, kVictim, 1024 + (i & 0x3fff), 1 + (i & 0x3ff), 1, 60, 2));
    if ((i & 3) == 0) detectors_feed(&d, make_row(17, src, kVictim, 5000, 27015, 500));
  }
  const size_t held = detectors_memory(&d);
  EXPECT_GT(d.num_untracked, 1000000u);
  // Each table holds at most the limit; at most three tables a detector, 16-byte keys with values
  // of at most 16 bytes, doubled by growth and the load factor.
  EXPECT_LT(held, size_t{7} * 3 * 100000 * 33 * 3);
  detectors_analyse(&d);
  // The tables stay for a window of similar traffic; after a quiet window they are given back.
  detectors_analyse(&d);
  EXPECT_LT(detectors_memory(&d), size_t{7} * 3 * 4096 * 33);
}

// The same flood from random IPv6 sources: the hosts of the window stop at the bound, the real
// attacker that came first is still found, and each row costs a bounded probe.
TEST_F(Framework, SpoofedIpv6FloodStaysBounded) {
  configure(&d, {{1, {}}, {2, {}}, {11, {}}, {12, {"100"}}, {13, {}}, {21, {}}, {22, {}}});
  detector_set_entry_limit(50000);
  FlowExt ext{};
  ext.sip6[0] = 0x20;
  ext.sip6[1] = 0x01;
  ext.dip6[0] = 0x20;
  ext.dip6[15] = 1;
  auto feed = [&](uint64_t source, int pck) {
    for (int i = 0; i < 8; ++i) ext.sip6[8 + i] = static_cast<uint8_t>(source >> (56 - 8 * i));
    DetectorRow r = make_row(6, 0, 0, 40000, 80, static_cast<uint64_t>(pck), 0, 2);
    r.kind = kFlowIpv6;
    detectors_feed(&d, r, &ext);
  };
  feed(1, 200);  // the attacker
  uint64_t x = 88172645463325252ULL;
  for (uint32_t i = 0; i < 400000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    feed(x, 1);
  }
  detectors_sync();
  EXPECT_EQ(d.hosts6_peak, 50000u);
  EXPECT_GT(d.num_untracked, 300000u);
  const HostTable6* h = hosts6_of(&d);
  EXPECT_LT(h->probes(), uint64_t{400001} * 2 * kMapMaxProbe);
  EXPECT_LT(detectors_memory(&d), size_t{7} * 3 * 50000 * 33 * 3 + size_t{50000} * 200);
  detectors_analyse(&d);
  bool attacker = false;
  for (const Finding& f : capture.findings)
    attacker |= f.na == 12 && f.srct == 2 && f.src6 == "20010000000000000000000000000001";
  EXPECT_TRUE(attacker);
  EXPECT_EQ(hosts6_of(&d)->size(), 0u);
}

}  // namespace
