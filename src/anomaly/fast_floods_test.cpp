// The fast flood path: the sliding window, the scaled thresholds, one early finding per subject and
// window, the bound of its tables, and the flows it leaves to the minute's evaluation.
#include "anomaly/fast_floods.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "anomaly/findings_capture.h"

namespace {

constexpr uint32_t kCid = 7;
constexpr uint32_t A = 0x0a000001;  // 10.0.0.1
constexpr uint32_t B = 0x0a000002;
constexpr uint32_t V = 0xc0a80709;  // 192.168.7.9
constexpr int32_t kWall = 1800000000;

// A flow of `pck` packets that ended at the wall clock of the step it is fed at, lasting `seconds`.
struct Step {
  int64_t ms;  // monotonic time of the feed, from the start of the case
  FlowBody flow;
  int seconds = 1;
  int32_t age = 0;  // seconds the flow ended before the step
};

FlowBody flow(int proto, uint32_t sip, uint32_t dip, uint64_t pck, int flags = 0, int dp = 80) {
  FlowBody f{};
  f.proto = static_cast<uint8_t>(proto);
  f.sip = sip;
  f.dip = dip;
  f.pck = pck;
  f.bytes = pck * 60;
  f.flags = static_cast<uint8_t>(flags);
  f.dp = static_cast<uint16_t>(dp);
  return f;
}

FlowBody syn(uint32_t sip, uint32_t dip, uint64_t pck) {
  return flow(6, sip, dip, pck, 0x02);
}

struct Expected {
  unsigned na, nas, srct, src, dstt, dst;
};

struct Case {
  const char* name;
  std::vector<ConfigEntry> config;
  std::vector<Step> steps;
  std::vector<Expected> findings;
  uint32_t limit = 0;  // entry limit of the case, 0 the default
  uint64_t untracked = 0;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Step> repeat(const FlowBody& f, int n, int64_t from_ms, int64_t every_ms) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) out.push_back(Step{from_ms + i * every_ms, f});
  return out;
}

void sink(void* context, const PendingAnomaly& a) {
  static_cast<std::vector<PendingAnomaly>*>(context)->push_back(a);
}

class FastFloods : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(detectors_init(&d_, kCid), 0);
    // A 5-second window of thresholds given per minute: every threshold is a twelfth.
    fast_floods_configure(5, 60);
    fast_floods_set_sink(sink, &found_);
  }
  void TearDown() override {
    fast_floods_set_sink(nullptr, nullptr);
    fast_floods_set_entry_limit(0);
    fast_floods_configure(0, 60);
    detectors_destroy(&d_);
  }
  void feed(const Step& s, const FlowExt* ext = nullptr) {
    FlowBody f = s.flow;
    const int32_t wall = kWall + static_cast<int32_t>(s.ms / 1000);
    f.et = wall - s.age;
    f.st = f.et - (s.seconds - 1);
    // A monotonic clock at an odd offset: slots do not start at the case's start.
    fast_floods_feed(&d_, f, ext, FastTime{1000000123 + s.ms, wall});
  }
  CollectorDetectors d_{};
  std::vector<PendingAnomaly> found_;
};

// SYN threshold 120 a minute: 10 in the window.
const std::vector<ConfigEntry> kSyn = {{12, {"120"}}};

const Case kCases[] = {
    {"SynJustBelow", kSyn, repeat(syn(A, V, 1), 9, 0, 100), {}},
    {"SynJustAbove", kSyn, repeat(syn(A, V, 1), 10, 0, 100), {{12, 0, 1, A, 1, V}}},
    {"SynOncePerWindow", kSyn, repeat(syn(A, V, 5), 40, 0, 100), {{12, 0, 1, A, 1, V}}},
    // Spread thin: 6 packets a window never make 10; within one window they do.
    {"SynSpreadOverWindows", kSyn, {{0, syn(A, V, 6)}, {10000, syn(A, V, 6)}, {20000, syn(A, V, 6)}}, {}},
    {"SynWindowSlides", kSyn, {{0, syn(A, V, 6)}, {4000, syn(A, V, 6)}}, {{12, 0, 1, A, 1, V}}},
    // The slot before counts by the part of the window it still covers: 3.6 s into the next slot
    // its 6 packets weigh 1, and 1 + 6 stay below 10.
    {"SynOldSlotWeighsLess", kSyn, {{0, syn(A, V, 6)}, {8500, syn(A, V, 6)}}, {}},
    {"SynManySources",
     kSyn,
     {{0, syn(A, V, 4)}, {1, syn(B, V, 4)}, {2, syn(A + 5, V, 4)}},
     {{12, 0, 0, 0, 1, V}}},
    {"SynAckNotCounted", kSyn, repeat(flow(6, A, V, 20, 0x12), 3, 0, 100), {}},
    // A flow of 60 s counts by the window's part of it: 100 packets are 8, 130 are 10.
    {"LongFlowBelow", kSyn, {{0, syn(A, V, 100), 60}}, {}},
    {"LongFlowAbove", kSyn, {{0, syn(A, V, 130), 60}}, {{12, 0, 1, A, 1, V}}},
    // Exported after its window: the minute's evaluation alone counts it.
    {"LateFlowLeftToTheMinute", kSyn, {{0, syn(A, V, 500), 1, 6}}, {}},
    {"NotConfiguredNotCounted", {{11, {"120"}}}, repeat(syn(A, V, 50), 3, 0, 100), {}},
    // ICMP threshold 120 a minute: 10 echo requests in the window; echo replies need p4.
    {"IcmpEcho", {{11, {"120", "10000"}}}, {{0, flow(1, A, V, 10, 0, 0x0800)}}, {{11, 1, 1, A, 1, V}}},
    {"IcmpReplyIgnored", {{11, {"120", "10000"}}}, {{0, flow(1, A, V, 50, 0, 0)}}, {}},
    // UDP one to one: m = max(600, 1200) = 1200 a minute, 100 in the window; flows below k / 100 = 6
    // packets do not count, as rows below it do not in the minute.
    {"UdpOneToOne", {{13, {"1200", "600"}}}, {{0, flow(17, A, V, 100)}}, {{13, 0, 1, A, 1, V}}},
    {"UdpSmallFlowsIgnored", {{13, {"1200", "600"}}}, repeat(flow(17, A, V, 5), 40, 0, 10), {}},
    // Each destination is a new entry: at a bound of two the third is not counted.
    {"BoundReached",
     kSyn,
     {{0, syn(A, V, 20)}, {1, syn(A, V + 1, 20)}, {2, syn(A, V + 2, 20)}, {3, syn(A, V + 2, 20)}},
     {{12, 0, 1, A, 1, V}, {12, 0, 1, A, 1, V + 1}},
     2,
     2},
};

TEST_P(FastFloods, Case) {
  const Case& c = GetParam();
  fast_floods_set_entry_limit(c.limit);
  configure(&d_, c.config);
  for (const Step& s : c.steps) feed(s);
  ASSERT_EQ(found_.size(), c.findings.size());
  for (size_t i = 0; i < found_.size(); ++i) {
    const PendingAnomaly& a = found_[i];
    const Expected& e = c.findings[i];
    EXPECT_EQ(a.cid, kCid);
    EXPECT_EQ((std::vector<unsigned>{a.na, a.nas, a.srct, a.src, a.dstt, a.dst}),
              (std::vector<unsigned>{e.na, e.nas, e.srct, e.src, e.dstt, e.dst}))
        << "finding " << i;
    EXPECT_GT(a.prb, 0);
    EXPECT_LE(a.prb, 0.999);
  }
  EXPECT_EQ(d_.fast_untracked, c.untracked);
  EXPECT_EQ(d_.early_found, c.findings.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, FastFloods, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FastFloods, EvaluationStartsTheNextWindow) {
  configure(&d_, kSyn);
  for (const Step& s : repeat(syn(A, V, 5), 4, 0, 100)) feed(s);
  ASSERT_EQ(found_.size(), 1u);
  EXPECT_EQ(std::string(found_[0].p[1]), "10");
  // The minute's evaluation: the same flood is found early again in the next window, once.
  detectors_analyse(&d_);
  for (const Step& s : repeat(syn(A, V, 5), 4, 200, 100)) feed(s);
  EXPECT_EQ(found_.size(), 2u);
}

TEST_F(FastFloods, Ipv6HostsNamedByAddress) {
  configure(&d_, kSyn);
  FlowBody f = syn(0, 0, 20);
  f.kind = kFlowIpv6;
  FlowExt ext{};
  const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  memcpy(ext.sip6, src, 16);
  memcpy(ext.dip6, dst, 16);
  feed(Step{0, f}, nullptr);  // an IPv6 flow without its addresses counts nothing
  EXPECT_TRUE(found_.empty());
  feed(Step{0, f}, &ext);
  ASSERT_EQ(found_.size(), 1u);
  const PendingAnomaly& a = found_[0];
  EXPECT_EQ(a.srct, kHostIpv6);
  EXPECT_EQ(a.dstt, kHostIpv6);
  EXPECT_EQ(a.src, 0u);
  EXPECT_EQ(a.dst, 0u);
  EXPECT_EQ(memcmp(a.src6, src, 16), 0);
  EXPECT_EQ(memcmp(a.dst6, dst, 16), 0);
  EXPECT_EQ(std::string(a.p[2]), "2001:db8:a::1");
  // The IPv4 flood of the same numbers is a subject of its own.
  feed(Step{1, syn(1, 2, 20)});
  EXPECT_EQ(found_.size(), 2u);
}

TEST(FastWindow, SettingBounds) {
  EXPECT_EQ(fast_window_seconds(-3), 0);
  EXPECT_EQ(fast_window_seconds(0), 0);
  EXPECT_EQ(fast_window_seconds(5), 5);
  EXPECT_EQ(fast_window_seconds(31), kFastWindowMax);
}

TEST(FastWindow, OffCountsNothing) {
  CollectorDetectors d{};
  ASSERT_EQ(detectors_init(&d, kCid), 0);
  configure(&d, kSyn);
  fast_floods_configure(0, 60);
  FlowBody f = syn(A, V, 1000);
  f.st = f.et = kWall;
  fast_floods_feed(&d, f, nullptr, FastTime{0, kWall});
  EXPECT_EQ(d.fast, nullptr);
  detectors_destroy(&d);
}

}  // namespace
