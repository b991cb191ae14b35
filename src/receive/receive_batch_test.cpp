// The worker's receive batches against a real System V ring: the flows of many datagrams reach the
// ring per collector in one lock hold, with the same records, counters and per-collector order as
// datagrams handled one at a time, also when the ring fills up in the middle of a batch.
#include "receive/receive_batch.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "byte_writer.h"
#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/log_sink.h"
#include "decode/decode.h"
#include "flow/process_flow.h"
#include "ring/ring.h"
#include "worker/worker_tasks.h"

namespace {

constexpr int32_t kNow = 1000000000;
constexpr uint32_t kRouterX = 0xC0000201;
constexpr uint32_t kRouterY = 0xC0000202;
constexpr uint32_t kStranger = 0xC0000209;

void quiet_log(int, const char*) {}

// A key that names no semaphore set and no segment right now.
key_t unused_key() {
  for (uint32_t i = 0; i < 4096; ++i) {
    const key_t key =
        static_cast<key_t>(0x76530000u + ((static_cast<uint32_t>(getpid()) * 131u + i) & 0xffffu));
    if (semget(key, 1, 0600) < 0 && errno == ENOENT && shmget(key, 0, 0600) < 0 && errno == ENOENT)
      return key;
  }
  return IPC_PRIVATE;
}

using test_support::put16;
using test_support::put32;

// A version 5 datagram of `n` flows numbered from `first`: the number is in the source address and
// sets the counts, so every flow is told apart in the ring.
std::vector<uint8_t> v5_datagram(uint32_t first, uint32_t n) {
  std::vector<uint8_t> b;
  put16(b, 5);
  put16(b, n);
  put32(b, 3600000);
  put32(b, kNow);
  put32(b, 0);
  put32(b, first);
  put32(b, 0);
  for (uint32_t seq = first; seq < first + n; ++seq) {
    put32(b, 0x0A000000 + seq);
    put32(b, 0xC0A80001 + seq % 3);
    put32(b, 0);
    put16(b, 1);
    put16(b, 2);
    const uint32_t packets = 1 + seq % 7;
    put32(b, packets);
    put32(b, packets * 64 + seq % 50);
    put32(b, 3500000);
    put32(b, 3590000);
    put16(b, 1024 + seq % 5000);
    put16(b, seq % 3 == 0 ? 80 : 40000 + seq % 17);
    b.push_back(0);
    b.push_back(0x1B);
    b.push_back(seq % 4 == 0 ? 17 : 6);
    b.push_back(0);
    put16(b, 0);
    put16(b, 0);
    b.push_back(24);
    b.push_back(24);
    put16(b, 0);
  }
  return b;
}

struct Sent {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<ReceivedDatagram> datagrams;
};

// 64 datagrams, as one full receive call takes them: mostly full ones from two routers, and one each
// from a stranger, of an unknown version and too short to decode.
Sent traffic(uint32_t first_seq) {
  Sent s;
  uint32_t seq = first_seq;
  for (int i = 0; i < 64; ++i) {
    const ExporterAddress exporter =
        exporter_from_v4(i == 7 ? kStranger : (i % 3 == 0 ? kRouterY : kRouterX));
    std::vector<uint8_t> d;
    if (i == 20) {
      d = v5_datagram(seq, 2);
      d[1] = 8;  // version 8: no decoder
    } else if (i == 40) {
      d.assign(15, 5);
    } else {
      const uint32_t n = i % 5 == 0 ? 1 + i % 29 : 30;
      d = v5_datagram(seq, n);
      seq += n;
    }
    s.bytes.push_back(std::move(d));
    s.datagrams.push_back(ReceivedDatagram{nullptr, 0, exporter, static_cast<uint16_t>(2000 + i % 2)});
  }
  for (size_t i = 0; i < s.bytes.size(); ++i) {
    s.datagrams[i].data = s.bytes[i].data();
    s.datagrams[i].length = static_cast<uint32_t>(s.bytes[i].size());
  }
  return s;
}

void unused_flush(WorkerCollector*, FlowBatch*) {
  ADD_FAILURE() << "a collector's flows went to the shared batch";
}

// What one run left behind: every record in ring order and each collector's counters.
struct Outcome {
  std::vector<FlowRecord> ring;
  std::map<int32_t, CollectorCounters> counters;
};

// A worker with three collectors on a ring of `slot_count` slots: 11 takes router X, 12 both routers,
// 13 router Y; 11 and 13 sit on different databases.
class ReceiveBatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_init(); }

  void SetUp() override {
    log_set_syslog_function(quiet_log);
    log_open("t", LOG_TARGET_SYSLOG, 0);
    log_set_level(7);
    process_flow_set_clock([]() -> int32_t { return kNow; });
  }
  void TearDown() override {
    stop();
    process_flow_set_clock(nullptr);
    log_close();
    log_set_syslog_function(nullptr);
  }

  void start(uint32_t slot_count) {
    memset(&g_worker, 0, sizeof g_worker);
    shared_.count = 0;
    shared_.flush = unused_flush;
    g_worker.batch = &shared_;
    bool sem_created = false;
    bool shm_created = false;
    const uint32_t shm_size = kRingOverhead + slot_count * static_cast<uint32_t>(sizeof(FlowRecord));
    ASSERT_EQ(0, ring_create(unused_key(), shm_size, slot_count, &g_worker.ring, &sem_created, &shm_created));
    ASSERT_EQ(0, ring_map(&g_worker.ring));
    g_worker.collectors = avltree_create(nullptr, avl_cmp_i32, collector_destroy);
    add_collector(13, 2, {kRouterY});
    add_collector(11, 1, {kRouterX});
    add_collector(12, 1, {kRouterX, kRouterY});
  }

  void stop() {
    if (g_worker.collectors == nullptr) return;
    avltree_destroy(g_worker.collectors);
    g_worker.collectors = nullptr;
    ring_detach(&g_worker.ring);
    ring_destroy(&g_worker.ring, true, true);
  }

  void add_collector(int32_t id, uint32_t id_db, std::initializer_list<uint32_t> devices) {
    std::vector<ExporterAddress> addresses;
    for (uint32_t a : devices) addresses.push_back(exporter_from_v4(a));
    add_collector(id, id_db, addresses);
  }
  void add_collector(int32_t id, uint32_t id_db, const std::vector<ExporterAddress>& devices) {
    auto* c = static_cast<WorkerCollector*>(zalloc(sizeof(WorkerCollector)));
    c->id = id;
    c->id_db = id_db;
    c->matched_device = -1;
    c->fwd_socket = -1;
    c->batch = g_worker.batch;
    c->templates = v9_templates_create();
    ASSERT_EQ(0, app_state_init(c));
    for (const ExporterAddress& a : devices) c->devices[c->device_count++] = DeviceEntry{a, 0, 0, 0};
    ASSERT_EQ(0, avltree_insert(g_worker.collectors, c));
    g_worker.collector_count++;
  }

  // Everything queued, taken as the data processes of databases 1 and 2 would, in ring order.
  std::vector<FlowRecord> drain() {
    std::vector<FlowRecord> all;
    std::vector<FlowRecord> taken(kRingTakeMax);
    for (bool more = true; more;) {
      more = false;
      for (uint32_t db : {1u, 2u}) {
        const int n = ring_take(&g_worker.ring, db, taken.data());
        all.insert(all.end(), taken.begin(), taken.begin() + n);
        more |= n > 0;
      }
    }
    return all;
  }

  Outcome outcome(std::vector<FlowRecord> ring) {
    Outcome o;
    o.ring = std::move(ring);
    AvlIterator it{};
    for (void* p = avltree_first(&it, g_worker.collectors); p != nullptr; p = avltree_next(&it)) {
      auto* c = static_cast<WorkerCollector*>(p);
      o.counters[c->id] = c->counters;
    }
    return o;
  }

  // The traffic handled one datagram per receive call: one lock hold per datagram and collector.
  Outcome one_at_a_time(const Sent& s, uint32_t slot_count) {
    start(slot_count);
    for (const ReceivedDatagram& d : s.datagrams) EXPECT_EQ(0, receive_batch(&d, 1));
    Outcome o = outcome(drain());
    stop();
    return o;
  }

  FlowBatch shared_{};
};

std::vector<FlowRecord> of_collector(const std::vector<FlowRecord>& ring, uint32_t cid) {
  std::vector<FlowRecord> out;
  for (const FlowRecord& r : ring) {
    if (r.cid == cid) out.push_back(r);
  }
  return out;
}

void expect_same_records(const std::vector<FlowRecord>& want, const std::vector<FlowRecord>& got, size_t n) {
  ASSERT_LE(n, want.size());
  ASSERT_EQ(n, got.size());
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(0, memcmp(&want[i], &got[i], sizeof(FlowRecord)))
        << "record " << i << " of collector " << got[i].cid;
  }
}

// Runs of consecutive records of one collector in ring order.
size_t runs_of_collectors(const std::vector<FlowRecord>& ring) {
  size_t runs = 0;
  for (size_t i = 0; i < ring.size(); ++i) runs += i == 0 || ring[i].cid != ring[i - 1].cid;
  return runs;
}

TEST_F(ReceiveBatchTest, BatchGivesTheSameRecordsCountersAndOrderAsOneDatagramAtATime) {
  const Sent s = traffic(0);
  const Outcome want = one_at_a_time(s, 20000);

  start(20000);
  ASSERT_EQ(0, receive_batch(s.datagrams.data(), static_cast<int>(s.datagrams.size())));
  const Outcome got = outcome(drain());

  for (int32_t cid : {11, 12, 13}) {
    SCOPED_TRACE(cid);
    const auto w = of_collector(want.ring, static_cast<uint32_t>(cid));
    expect_same_records(w, of_collector(got.ring, static_cast<uint32_t>(cid)), w.size());
    EXPECT_EQ(0, memcmp(&want.counters.at(cid), &got.counters.at(cid), sizeof(CollectorCounters)));
  }
  // Collector 12 takes both routers, more than one batch of flows: its records go in two holds.
  EXPECT_GT(of_collector(got.ring, 12).size(), static_cast<size_t>(kFlowBatchSize));
  size_t holds = 0;
  for (uint32_t cid : {11u, 12u, 13u})
    holds += (of_collector(got.ring, cid).size() + kFlowBatchSize - 1) / kFlowBatchSize;
  EXPECT_LE(runs_of_collectors(got.ring), holds);
  EXPECT_GT(runs_of_collectors(want.ring), 40u);
  // The stranger, the unknown version and the short datagram were counted as before.
  EXPECT_EQ(1u, got.counters.at(11).total.num_badsrc);
  EXPECT_EQ(1u, got.counters.at(12).total.num_badver);
  EXPECT_EQ(0u, got.counters.at(11).total.num_fullbuf);
  // Nothing is left waiting for the next batch.
  EXPECT_EQ(0, receive_batch_flush());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ReceiveBatchTest, RingFullInTheMiddleOfABatchDropsAndCountsTheRestPerCollector) {
  const Sent s = traffic(0);
  const Outcome all = one_at_a_time(s, 20000);
  // Room for a little more than half of the flows: the ring fills during collector 12's second hold.
  const uint32_t slot_count = 1901;

  start(slot_count);
  ASSERT_EQ(0, receive_batch(s.datagrams.data(), static_cast<int>(s.datagrams.size())));
  const Outcome got = outcome(drain());
  ASSERT_EQ(slot_count - 1, got.ring.size());

  for (int32_t cid : {11, 12, 13}) {
    SCOPED_TRACE(cid);
    const auto w = of_collector(all.ring, static_cast<uint32_t>(cid));
    const auto g = of_collector(got.ring, static_cast<uint32_t>(cid));
    // What reached the ring is the collector's flows in order up to the point the ring was full.
    expect_same_records(w, g, g.size());
    const CounterSet& t = got.counters.at(cid).total;
    EXPECT_EQ(w.size() - g.size(), t.num_fullbuf);
    uint64_t bytes = 0;
    uint64_t packets = 0;
    for (size_t i = g.size(); i < w.size(); ++i) {
      bytes += w[i].body.bytes;
      packets += w[i].body.pck;
    }
    EXPECT_EQ(bytes, t.num_fullbufb);
    EXPECT_EQ(packets, t.num_fullbufp);
    EXPECT_EQ(bytes, got.counters.at(cid).hour.num_fullbufb);
    // Every other counter is untouched by the full ring.
    CollectorCounters same = got.counters.at(cid);
    same.total.num_fullbuf = same.total.num_fullbufb = same.total.num_fullbufp = 0;
    same.hour.num_fullbuf = same.hour.num_fullbufb = same.hour.num_fullbufp = 0;
    EXPECT_EQ(0, memcmp(&all.counters.at(cid), &same, sizeof(CollectorCounters)));
  }
  EXPECT_GT(got.counters.at(12).total.num_fullbuf, 0u);

  // Emptied by the consumers, the ring takes the next batch again.
  const Sent more = traffic(100000);
  ASSERT_EQ(0, receive_batch(more.datagrams.data(), 5));
  const auto next = drain();
  EXPECT_FALSE(next.empty());
  for (const FlowRecord& r : next) EXPECT_GE(r.body.sip, 0x0A000000u + 100000);
}

// An sFlow agent names itself: collectors take its datagrams by the agent's address wherever they
// come from, so an IPv6 agent that no collector lists is refused even from a listed sender.
TEST_F(ReceiveBatchTest, SflowDatagramsGoToTheCollectorsOfTheirAgent) {
  auto sflow = [](bool agent6, uint32_t agent) {
    std::vector<uint8_t> b;
    put32(b, 5);
    put32(b, agent6 ? 2 : 1);
    if (agent6) {
      for (int i = 0; i < 4; ++i) put32(b, 0x20010db8 + i);
    } else {
      put32(b, agent);
    }
    for (uint32_t v : {0u, 1u, 1000u, 1u}) put32(b, v);  // sub-agent, sequence, uptime, samples
    // One flow sample with a sampled IPv4 record of a 500-byte TCP packet, 1 in 10.
    const std::vector<uint32_t> sample = {1,  0,   10, 10,         0,          1,    2,  1,    3,
                                          32, 500, 6,  0x0A000001, 0x0A000002, 1234, 80, 0x10, 0};
    put32(b, 1);
    put32(b, static_cast<uint32_t>(sample.size() * 4));
    for (uint32_t v : sample) put32(b, v);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t source;
    std::vector<uint32_t> collectors;
    uint64_t refused;  // num_badsrc of each collector
  };
  const Case cases[] = {
      {"agent X from a stranger's address", sflow(false, kRouterX), kStranger, {11, 12}, 0},
      {"agent Y from X's address", sflow(false, kRouterY), kRouterX, {12, 13}, 0},
      {"IPv6 agent from Y", sflow(true, 0), kRouterY, {}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start(100);
    const ReceivedDatagram d{k.bytes.data(), static_cast<uint32_t>(k.bytes.size()),
                             exporter_from_v4(k.source), 6343};
    ASSERT_EQ(0, receive_batch(&d, 1));
    const Outcome got = outcome(drain());
    ASSERT_EQ(k.collectors.size(), got.ring.size());
    for (size_t i = 0; i < k.collectors.size(); ++i) {
      EXPECT_EQ(k.collectors[i], got.ring[i].cid);
      EXPECT_EQ(5000u, got.ring[i].body.bytes);
      EXPECT_EQ(10u, got.ring[i].body.pck);
    }
    for (int32_t cid : {11, 12, 13}) EXPECT_EQ(k.refused, got.counters.at(cid).total.num_badsrc);
    stop();
  }
}

// Exporters that sent over IPv6 are told apart by their whole address: a device row of either textual
// form takes its own exporter's datagrams and no other's, an IPv4 exporter reaching a dual-stack
// socket (IPv4-mapped) is the IPv4 device, and every flow of an IPv6 exporter carries its address in
// an extension slot with rt 0, while an IPv4 exporter's flows stay single slots with rt set.
TEST_F(ReceiveBatchTest, ExportersOverIpv6AreDevicesOfTheirOwn) {
  start(20000);
  ExporterAddress router6{};
  ExporterAddress other6{};
  ExporterAddress mapped{};
  ASSERT_EQ(exporter_parse("2001:DB8:0::1", &router6), kExporterParseOk);
  ASSERT_EQ(exporter_parse("2001:db8::2", &other6), kExporterParseOk);
  ASSERT_EQ(exporter_parse("::ffff:192.0.2.1", &mapped), kExporterParseOk);  // kRouterX
  add_collector(14, 1, std::vector<ExporterAddress>{router6});
  add_collector(15, 2, std::vector<ExporterAddress>{mapped});

  const std::vector<uint8_t> d6 = v5_datagram(0, 3);
  const std::vector<uint8_t> dx = v5_datagram(10, 2);
  const ReceivedDatagram sent[] = {
      {d6.data(), static_cast<uint32_t>(d6.size()), router6, 4000},
      {d6.data(), static_cast<uint32_t>(d6.size()), other6, 4000},
      {dx.data(), static_cast<uint32_t>(dx.size()), exporter_from_v4(kRouterX), 4001},
  };
  ASSERT_EQ(0, receive_batch(sent, 3));
  const Outcome got = outcome(drain());

  const auto of14 = of_collector(got.ring, 14);
  ASSERT_EQ(of14.size(), 6u);  // three flows, each with its extension
  for (size_t i = 0; i < of14.size(); i += 2) {
    EXPECT_EQ(of14[i].body.kind, kFlowExporter6);
    EXPECT_EQ(of14[i].body.rt, 0u);
    EXPECT_NE(of14[i].body.sip, 0u);  // an IPv4 flow keeps its addresses in the body
    ASSERT_EQ(of14[i + 1].body.kind, kFlowExtSlot);
    const FlowExt x = flow_ext_of(of14[i + 1]);
    EXPECT_EQ(memcmp(x.rt6, router6.bytes, 16), 0);
  }
  const auto of15 = of_collector(got.ring, 15);
  ASSERT_EQ(of15.size(), 2u);
  for (const FlowRecord& r : of15) {
    EXPECT_EQ(r.body.kind, 0);
    EXPECT_EQ(r.body.rt, kRouterX);
  }
  // The other IPv6 sender is no device of any collector with devices.
  EXPECT_EQ(got.counters.at(14).total.num_badsrc, 1u);
  EXPECT_EQ(got.counters.at(14).total.num_pcks, 1u);
  EXPECT_EQ(got.counters.at(11).total.num_pcks, 1u);  // router X over IPv4, as ever
}

}  // namespace
