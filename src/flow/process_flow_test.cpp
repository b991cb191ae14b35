#include "flow/process_flow.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collector/worker_collector.h"
#include "core/log.h"
#include "core/log_sink.h"

namespace {

constexpr int32_t kNow = 1000000000;

std::vector<FlowRecord> g_ring;
std::vector<std::string> g_log;

void flush_to_ring(WorkerCollector*, FlowBatch* b) {
  g_ring.insert(g_ring.end(), b->records, b->records + b->count);
  b->count = 0;
}

void capture_log(int, const char* line) {
  g_log.emplace_back(line);
}

class ProcessFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ring.clear();
    g_log.clear();
    process_flow_set_clock([]() -> int32_t { return kNow; });
    log_set_syslog_function(capture_log);
    log_open("t", LOG_TARGET_SYSLOG, 0);
    log_set_level(7);
    batch_ = std::make_unique<FlowBatch>();
    batch_->flush = flush_to_ring;
    c_ = std::make_unique<WorkerCollector>();
    c_->id = 12;
    c_->id_db = 3;
    c_->matched_device = -1;
    c_->batch = batch_.get();
  }
  void TearDown() override {
    process_flow_set_clock(nullptr);
    log_close();
    log_set_syslog_function(nullptr);
  }

  // Feeds one flow through process_flow.
  void feed(int32_t st, int32_t et, uint64_t bytes, uint64_t pck, uint16_t sp = 0) {
    FlowBody& f = c_->flow;
    f = FlowBody{};
    f.st = st;
    f.et = et;
    f.bytes = bytes;
    f.pck = pck;
    f.sp = sp;
    f.sip = 0x0A000001;
    f.dip = 0x0A000002;
    f.proto = 6;
    f.rt = 0xC0000201;
    f.ver = 5;
    process_flow(c_.get());
  }
  // The records stored so far, the batch flushed into the ring.
  const std::vector<FlowRecord>& stored() {
    flush_to_ring(c_.get(), batch_.get());
    return g_ring;
  }
  void add_device(int32_t sampling, int32_t resampling) {
    c_->devices[c_->device_count] = DeviceEntry{exporter_from_v4(0xC0000201), resampling, sampling, 0};
    c_->matched_device = c_->device_count++;
  }

  std::unique_ptr<FlowBatch> batch_;
  std::unique_ptr<WorkerCollector> c_;
};

TEST_F(ProcessFlowTest, StoredRecordCarriesCollectorAndBody) {
  feed(kNow - 10, kNow - 5, 1500, 10, 80);
  ASSERT_EQ(stored().size(), 1u);
  const FlowRecord& r = g_ring[0];
  EXPECT_EQ(r.id_db, 3u);
  EXPECT_EQ(r.cid, 12u);
  EXPECT_EQ(r.body.st, kNow - 10);
  EXPECT_EQ(r.body.et, kNow - 5);
  EXPECT_EQ(r.body.bytes, 1500u);
  EXPECT_EQ(r.body.sp, 80);
  EXPECT_EQ(r.body.rt, 0xC0000201u);
  EXPECT_EQ(c_->counters.total.num_flows, 1u);
  EXPECT_EQ(c_->counters.hour.num_flows, 1u);
}

TEST_F(ProcessFlowTest, ZeroLengthFlowsLastOneSecond) {
  struct Case {
    int32_t st;
    int32_t want_et;
  };
  for (const Case& k : {Case{1000, 1001}, Case{0, 1}, Case{-1, 0}}) {
    g_ring.clear();
    feed(k.st, k.st, 100, 1);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(g_ring[0].body.st, k.st);
    EXPECT_EQ(g_ring[0].body.et, k.want_et);
  }
  EXPECT_EQ(c_->counters.total.num_flen_min, 1u);
  EXPECT_EQ(c_->counters.total.num_flen_max, 1u);
}

// Reversed times pass up to 3999 s apart, forward times up to 4000 s; no packets never pass.
TEST_F(ProcessFlowTest, TimeCheck) {
  struct Case {
    int32_t st, et;
    uint64_t pck;
    bool kept;
    int32_t want_st, want_et;
  };
  const Case cases[] = {
      {5000, 2000, 10, true, 2000, 5000},
      {5999, 2000, 10, true, 2000, 5999},
      {6000, 2000, 10, false, 0, 0},
      {2000, 6000, 10, true, 2000, 6000},
      {2000, 6001, 10, false, 0, 0},
      {2000, 2100, 0, false, 0, 0},
      {2100, 2000, 0, false, 0, 0},
      {1000, 1000, 0, false, 0, 0},
      {2000000000, -2000000000, 10, false, 0, 0},  // 32-bit wrap must not make these look close
      {-2147483647, 2147483647, 10, false, 0, 0},
  };
  uint64_t bad = 0;
  for (const Case& k : cases) {
    g_ring.clear();
    feed(k.st, k.et, 100 * (k.pck == 0 ? 1 : k.pck), k.pck);
    if (!k.kept) ++bad;
    ASSERT_EQ(stored().size(), k.kept ? 1u : 0u) << k.st << " " << k.et << " " << k.pck;
    if (k.kept) {
      EXPECT_EQ(g_ring[0].body.st, k.want_st);
      EXPECT_EQ(g_ring[0].body.et, k.want_et);
    }
    EXPECT_EQ(c_->counters.total.num_badflows, bad);
    EXPECT_EQ(c_->counters.hour.num_badflows, bad);
  }
}

TEST_F(ProcessFlowTest, BytesPerPacketCheck) {
  struct Case {
    uint64_t bytes, pck;
    bool kept;
  };
  const Case cases[] = {{15, 1, false}, {16, 1, true},        {10000, 1, true}, {10001, 1, false},
                        {31, 2, false}, {32, 2, true},        {20001, 2, true}, {20002, 2, false},
                        {0, 5, false},  {~0ull, ~0ull, false}};
  for (const Case& k : cases) {
    g_ring.clear();
    feed(kNow - 60, kNow, k.bytes, k.pck);
    EXPECT_EQ(stored().size(), k.kept ? 1u : 0u) << k.bytes << "/" << k.pck;
  }
}

TEST_F(ProcessFlowTest, BadFlowMessagesOncePerThousand) {
  feed(6000, 2000, 100, 1);     // corrupted time: logged with the times as received
  feed(5000, 2000, 10, 1);      // corrupted size after the exchange
  ASSERT_EQ(g_log.size(), 1u);  // the second is the 2nd bad flow: not logged
  EXPECT_EQ(g_log[0],
            "t<WARN>: collector 12 - corrupted flow time st=6000 et=2000 rt=3221225985 bytes=100 pck=1 "
            "sip=167772161 dip=167772162 proto=6");
  for (int i = 2; i < 1000; ++i) feed(kNow, kNow, 1, 1);
  EXPECT_EQ(g_log.size(), 1u);
  feed(5000, 2000, 10, 1);  // the 1001st: logged
  ASSERT_EQ(g_log.size(), 2u);
  EXPECT_EQ(g_log[1],
            "t<WARN>: collector 12 - corrupted flow bytes/pck st=2000 et=5000 rt=3221225985 bytes=10 pck=1 "
            "sip=167772161 dip=167772162 proto=6");
  EXPECT_EQ(c_->counters.total.num_badflows, 1001u);
}

TEST_F(ProcessFlowTest, FlowLengthStatisticsInTotalAndHourForms) {
  for (int32_t len : {1, 2, 6}) feed(kNow - len, kNow, 100, 1);
  const CounterSet& t = c_->counters.total;
  EXPECT_EQ(t.num_flen_min, 1u);
  EXPECT_EQ(t.num_flen_max, 6u);
  EXPECT_DOUBLE_EQ(t.num_flen_avg, 3.0);
  EXPECT_DOUBLE_EQ(c_->counters.hour.num_flen_avg, 3.0);

  // A new hour: the hour form averages over its own flows only. Dropped flows count too.
  c_->counters.hour = CounterSet{};
  feed(kNow - 10, kNow, 100, 0);
  EXPECT_EQ(stored().size(), 3u);
  EXPECT_DOUBLE_EQ(t.num_flen_avg, 19.0 / 4);
  EXPECT_EQ(t.num_flen_min, 1u);
  EXPECT_EQ(t.num_flen_max, 10u);
  EXPECT_DOUBLE_EQ(c_->counters.hour.num_flen_avg, 10.0);
  EXPECT_EQ(c_->counters.hour.num_flen_min, 10u);
}

TEST_F(ProcessFlowTest, FlowAgeStatistics) {
  struct Case {
    int32_t et;
    uint64_t future;
    uint64_t age;  // recorded age, 0 when none
  };
  const Case cases[] = {
      {kNow - 99, 0, 100}, {kNow, 0, 1},      {kNow + 1, 0, 0},    {kNow + 5, 0, 10},
      {kNow + 11, 0, 10},  {kNow + 12, 1, 0}, {kNow + 5000, 1, 0},
  };
  for (const Case& k : cases) {
    c_->counters = CollectorCounters{};
    feed(k.et - 1, k.et, 100, 1);
    const CounterSet& t = c_->counters.total;
    EXPECT_EQ(t.num_flat_future, k.future) << k.et - kNow;
    EXPECT_EQ(c_->counters.hour.num_flat_future, k.future);
    EXPECT_EQ(t.num_flat_min, k.age) << k.et - kNow;
    EXPECT_EQ(t.num_flat_max, k.age) << k.et - kNow;
    EXPECT_DOUBLE_EQ(t.num_flat_avg, static_cast<double>(k.age));
  }
}

TEST_F(ProcessFlowTest, FutureFlowsLeaveAgeStatisticsAlone) {
  feed(kNow - 30, kNow - 19, 100, 1);  // age 20
  feed(kNow - 30, kNow - 9, 100, 1);   // age 10
  feed(kNow, kNow + 12, 100, 1);       // future
  const CounterSet& t = c_->counters.total;
  EXPECT_EQ(t.num_flat_min, 10u);
  EXPECT_EQ(t.num_flat_max, 20u);
  EXPECT_DOUBLE_EQ(t.num_flat_avg, 15.0);
  EXPECT_EQ(t.num_flat_future, 1u);
}

TEST_F(ProcessFlowTest, SamplingMultipliesAfterTheSizeCheck) {
  add_device(100, 0);
  feed(kNow - 10, kNow, 1500, 2);
  feed(kNow - 10, kNow, 10, 1);  // 10 bytes per packet: dropped before sampling would make it plausible
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(g_ring[0].body.bytes, 150000u);
  EXPECT_EQ(g_ring[0].body.pck, 200u);
}

TEST_F(ProcessFlowTest, ResamplingKeepsOneFlowInRate) {
  add_device(0, 3);
  for (uint16_t i = 1; i <= 10; ++i) feed(kNow - 10, kNow, 1000, 10, i);
  ASSERT_EQ(stored().size(), 3u);
  const uint16_t kept[] = {4, 7, 10};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g_ring[i].body.sp, kept[i]);
    EXPECT_EQ(g_ring[i].body.bytes, 3000u);
    EXPECT_EQ(g_ring[i].body.pck, 30u);
  }
  EXPECT_EQ(c_->devices[0].resampling_counter, 1);
  EXPECT_EQ(c_->counters.total.num_badflows, 0u);
}

TEST_F(ProcessFlowTest, SamplingAndResamplingCombine) {
  add_device(10, 2);
  for (int i = 0; i < 3; ++i) feed(kNow - 10, kNow, 1000, 10);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(g_ring[0].body.bytes, 20000u);
  EXPECT_EQ(g_ring[0].body.pck, 200u);
}

// The exporter's announced rate counts like a configured one where the device row sets none; a
// configured rate always wins, resampling still applies, and the setting turns it off.
TEST_F(ProcessFlowTest, AnnouncedSamplingStandsInForAnUnconfiguredDevice) {
  struct Case {
    const char* what;
    bool device;
    int32_t sampling, resampling;
    bool setting;
    uint64_t bytes;  // of the one flow stored, 1000 bytes announced at 1 in 50
    size_t stored;
  };
  const Case cases[] = {
      {"no device row", false, 0, 0, true, 50000, 1},   {"device without a rate", true, 0, 0, true, 50000, 1},
      {"device rate 1", true, 1, 0, true, 50000, 1},    {"configured rate wins", true, 10, 0, true, 10000, 1},
      {"with resampling", true, 0, 2, true, 100000, 1}, {"setting off", true, 0, 0, false, 1000, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    g_ring.clear();
    c_->device_count = 0;
    c_->matched_device = -1;
    if (k.device) add_device(k.sampling, k.resampling);
    process_flow_set_exporter_sampling(k.setting);
    c_->announced_rate = 50;
    for (int i = 0; i < (k.resampling > 1 ? k.resampling + 1 : 1); ++i) feed(kNow - 10, kNow, 1000, 10);
    ASSERT_EQ(stored().size(), k.stored);
    EXPECT_EQ(g_ring[0].body.bytes, k.bytes);
    EXPECT_EQ(g_ring[0].body.pck, k.bytes / 100);
  }
  process_flow_set_exporter_sampling(true);
  c_->announced_rate = 0;
}

TEST_F(ProcessFlowTest, RatesApplyOnlyThroughTheMatchedDevice) {
  struct Case {
    int device_count;
    int matched;
  };
  for (const Case& k : {Case{0, 0}, Case{1, -1}, Case{1, 5}}) {
    g_ring.clear();
    c_->devices[0] = DeviceEntry{exporter_from_v4(1), 0, 100, 0};
    c_->device_count = k.device_count;
    c_->matched_device = k.matched;
    feed(kNow - 10, kNow, 1000, 10);
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(g_ring[0].body.bytes, 1000u);
  }
  c_->device_count = 2;
  c_->devices[1] = DeviceEntry{exporter_from_v4(2), 0, 7, 0};
  c_->matched_device = 1;
  g_ring.clear();
  feed(kNow - 10, kNow, 1000, 10);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(g_ring[0].body.bytes, 7000u);
}

TEST_F(ProcessFlowTest, FullBatchIsFlushedBeforeAppending) {
  for (uint32_t i = 0; i < 2500; ++i) feed(kNow - 10, kNow, 1000 + i, 1);
  EXPECT_EQ(g_ring.size(), 2000u);  // two full batches handed on while decoding
  EXPECT_EQ(batch_->count, 500);
  ASSERT_EQ(stored().size(), 2500u);
  for (uint32_t i = 0; i < 2500; ++i) ASSERT_EQ(g_ring[i].body.bytes, 1000u + i);
}

// An IPv6 flow takes two places, its record and its addresses, and never ends a batch half.
TEST_F(ProcessFlowTest, Ipv6FlowKeepsItsExtensionInTheSameBatch) {
  for (uint32_t i = 0; i < 999; ++i) feed(kNow - 10, kNow, 1000 + i, 1);
  EXPECT_EQ(batch_->count, 999);
  FlowBody& f = c_->flow;
  f = FlowBody{};
  f.st = kNow - 10;
  f.et = kNow;
  f.bytes = 5000;
  f.pck = 5;
  f.proto = 6;
  f.dp = 443;
  f.kind = kFlowIpv6;
  c_->flow6 = FlowExt{};
  c_->flow6.kind = kFlowExtSlot;
  c_->flow6.sip6[15] = 9;
  process_flow(c_.get());
  // The 999 went on first; the pair starts the next batch.
  EXPECT_EQ(g_ring.size(), 999u);
  ASSERT_EQ(batch_->count, 2);
  EXPECT_EQ(batch_->records[0].body.kind, kFlowIpv6);
  EXPECT_EQ(batch_->records[0].cid, 12u);
  EXPECT_EQ(batch_->records[1].id_db, 3u);
  EXPECT_EQ(flow_ext_of(batch_->records[1]).kind, kFlowExtSlot);
  EXPECT_EQ(flow_ext_of(batch_->records[1]).sip6[15], 9);
}

TEST_F(ProcessFlowTest, WithoutFlushAFullBatchDropsTheRest) {
  batch_->flush = nullptr;
  for (uint32_t i = 0; i < 1200; ++i) feed(kNow - 10, kNow, 1000 + i, 1);
  EXPECT_EQ(batch_->count, kFlowBatchSize);
  EXPECT_EQ(batch_->records[kFlowBatchSize - 1].body.bytes, 1999u);
  c_->batch = nullptr;
  feed(kNow - 10, kNow, 1000, 1);
  EXPECT_EQ(c_->counters.total.num_flows, 1201u);
}

TEST_F(ProcessFlowTest, FlowWithoutTimesPasses) {
  feed(0, 0, 100, 1);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(g_ring[0].body.st, 0);
  EXPECT_EQ(g_ring[0].body.et, 1);
}

}  // namespace
