// The cost of a collector's in-filter and application rules: version 5 datagrams through decode_v5 and
// process_flow, on the plain path and on a collector with 20 filter rules and 200 application rules,
// in flows per second on one core.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "decode/decode.h"
#include "filter/filter.h"
#include "flow/process_flow.h"

namespace {

constexpr int kRecords = 30;
constexpr uint32_t kUptimeMs = 86400000;

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v);
}

// Plausible flows that pass every check: TCP and UDP between many hosts, to 443, 80 and 53.
std::vector<uint8_t> v5_datagram() {
  std::vector<uint8_t> b;
  put16(b, 5);
  put16(b, kRecords);
  put32(b, kUptimeMs);
  put32(b, static_cast<uint32_t>(time(nullptr)));
  put32(b, 0);
  put32(b, 1);
  put32(b, 0);
  for (uint32_t i = 0; i < kRecords; ++i) {
    uint32_t pck = 1 + i % 50;
    uint32_t last = kUptimeMs - 2000 - i % 10 * 1000;
    put32(b, 0x0A000000u + i * 7919 % 65536);    // sip
    put32(b, 0xC0A80000u + i * 104729 % 65536);  // dip
    put32(b, 0x0A0000FEu);                       // nh
    put16(b, 1 + i % 8);                         // sif
    put16(b, 9 + i % 8);                         // dif
    put32(b, pck);                               // packets
    put32(b, pck * (40 + i * 13 % 1460));        // bytes
    put32(b, last - 60000 - i % 5 * 30000);      // first
    put32(b, last);                              // last
    put16(b, 1024 + i * 31 % 60000);             // sp
    put16(b, i % 4 == 0 ? 443 : (i % 4 == 1 ? 80 : 53));
    b.push_back(0);
    b.push_back(0x1B);                 // flags
    b.push_back(i % 3 == 0 ? 17 : 6);  // proto
    b.push_back(0);                    // tos
    put16(b, 64512);
    put16(b, 64513);
    b.push_back(24);
    b.push_back(16);
    put16(b, 0);
  }
  return b;
}

void reset_batch(WorkerCollector*, FlowBatch* batch) {
  batch->count = 0;
}

struct BenchCollector {
  WorkerCollector c{};
  FlowBatch batch{};
  AppServices services;
  BenchCollector() {
    c.id = 1;
    c.id_db = 1;
    c.exporter = exporter_from_v4(0x7F000009);
    c.matched_device = -1;
    batch.flush = reset_batch;
    c.batch = &batch;
  }
  ~BenchCollector() {
    filter_free(&c);
    app_state_free(&c);
  }
};

// 19 rules that the bench flows reach but do not match, the last one allowing everything.
void add_filters(WorkerCollector* c) {
  for (int i = 0; i < 20; ++i) {
    std::string cond;
    std::string param;
    int32_t action = FILTER_DENY;
    switch (i % 5) {
      case 0:
        cond = "sipA" + std::to_string(0xAC100000u + i);  // 172.16.0.i
        break;
      case 1:
        cond = "protoA6,dpL22I23I25I110I143I" + std::to_string(3000 + i);
        break;
      case 2:
        cond = "bytesD4000000000";
        break;
      case 3:
        cond = "tosA" + std::to_string(32 + i) + ",sifE8";
        action = FILTER_MODIFY;
        param = "tosA0";
        break;
      default:
        cond = "dipF" + std::to_string(0xE0000000u) + ",dpM80I443I53";
        break;
    }
    if (i == 19) {
      cond = "";
      action = FILTER_ALLOW;
    }
    FilterRule* r = nullptr;
    if (filter_rule_make(&r, i, 100 + i, action, cond.c_str(), param.c_str(), c) != 0) abort();
    if (filter_add(c, r) != 0) abort();
  }
}

// 200 rules for other networks, so that a cache miss scans them all.
void add_app_rules(BenchCollector& b) {
  app_state_init(&b.c);
  b.services.tcp.set(80);
  b.services.tcp.set(443);
  b.services.udp.set(53);
  b.c.app->services = &b.services;
  for (uint32_t i = 0; i < 200; ++i) {
    uint32_t net = 0xAC100000u + (i << 8);  // 172.16.i.0/24
    AppRule r{};
    r.app_id = 1 + i;
    r.proto = static_cast<uint8_t>(i % 3 == 0 ? 0 : (i % 3 == 1 ? 6 : 17));
    r.sipl = net;
    r.siph = net + 255;
    r.dpl = r.dph = static_cast<uint16_t>(1000 + i);
    b.c.app->rules.push_back(r);
  }
}

void run(benchmark::State& state, BenchCollector& b, bool clear_cache) {
  const std::vector<uint8_t> d = v5_datagram();
  WorkerCollector& c = b.c;
  c.data = d.data();
  c.length = static_cast<uint32_t>(d.size());
  decode_datagram(&c);  // warms the conversation cache
  const uint64_t flows_before = c.counters.total.num_flows;
  const uint64_t bad_before = c.counters.total.num_badflows;
  const uint64_t denied_before = c.counters.total.num_filter_deny;
  for (auto _ : state) {
    if (clear_cache) app_cache_clear(c.app->cache);
    b.batch.count = 0;
    decode_datagram(&c);
    benchmark::DoNotOptimize(b.batch.records[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
  const double n = static_cast<double>(state.iterations());
  state.counters["stored_per_dgram"] =
      static_cast<double>(c.counters.total.num_flows - flows_before -
                          (c.counters.total.num_badflows - bad_before) -
                          (c.counters.total.num_filter_deny - denied_before)) /
      n;
  state.counters["cached"] = c.app != nullptr ? app_cache_count(c.app->cache) : 0;
}

// nfgen's default traffic: hosts of 10.0.0.0/16 talking to hosts of 192.168.0.0/16 from ports
// 1024-65535 to any port, 70 % TCP and 30 % UDP: almost every flow is a conversation of its own.
struct RandomFlows {
  uint64_t n = 0;
  static uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Flow number i: the same conversation every time it is asked for.
  static void nth(uint64_t i, uint32_t& sip, uint32_t& dip, uint16_t& sp, uint16_t& dp, uint8_t& proto) {
    uint64_t a = mix(2 * i + 1);
    uint64_t b = mix(2 * i + 2);
    sip = 0x0A000000u | static_cast<uint32_t>(1 + a % 65534);
    dip = 0xC0A80000u | static_cast<uint32_t>(1 + (a >> 16) % 65534);
    sp = static_cast<uint16_t>(1024 + b % 64512);
    dp = static_cast<uint16_t>(1 + (b >> 16) % 65535);
    proto = (b >> 40) % 10 < 7 ? 6 : 17;
  }
  void make(uint32_t& sip, uint32_t& dip, uint16_t& sp, uint16_t& dp, uint8_t& proto) {
    nth(n++, sip, dip, sp, dp, proto);
  }
};

constexpr int64_t kNewConversations = 2000000;

void add_services(BenchCollector& b) {
  app_state_init(&b.c);
  b.services.tcp.set(80);
  b.services.tcp.set(443);
  b.services.udp.set(53);
  b.c.app->services = &b.services;
}

}  // namespace

// No filter, no application state: the path of a collector without configuration.
static void BM_V5Plain(benchmark::State& state) {
  BenchCollector b;
  run(state, b, false);
}
BENCHMARK(BM_V5Plain);

// Each half alone, to show where the time goes.
static void BM_V5FiltersOnly(benchmark::State& state) {
  BenchCollector b;
  add_filters(&b.c);
  run(state, b, false);
}
BENCHMARK(BM_V5FiltersOnly);

static void BM_V5AppsWarmCacheOnly(benchmark::State& state) {
  BenchCollector b;
  add_app_rules(b);
  run(state, b, false);
}
BENCHMARK(BM_V5AppsWarmCacheOnly);

// 20 filter rules and 200 application rules; the conversations are already in the cache.
static void BM_V5FiltersAppsWarmCache(benchmark::State& state) {
  BenchCollector b;
  add_filters(&b.c);
  add_app_rules(b);
  run(state, b, false);
}
BENCHMARK(BM_V5FiltersAppsWarmCache);

// The same with the cache emptied before every datagram: each flow scans the rules and is inserted.
static void BM_V5FiltersAppsColdCache(benchmark::State& state) {
  BenchCollector b;
  add_filters(&b.c);
  add_app_rules(b);
  run(state, b, true);
}
BENCHMARK(BM_V5FiltersAppsColdCache);

// Classifies the first kNewConversations conversations of RandomFlows, so that they are cached.
void cache_conversations(BenchCollector& b) {
  FlowBody& f = b.c.flow;
  for (int64_t i = 0; i < kNewConversations; ++i) {
    RandomFlows::nth(static_cast<uint64_t>(i), f.sip, f.dip, f.sp, f.dp, f.proto);
    app_classify(&b.c);
  }
}

// Classification alone, every flow a new conversation: the cache grows by about one entry per flow
// to 2 million entries (no rules, so the time is the cache's and the port tables').
static void BM_AppsNewConversations(benchmark::State& state) {
  BenchCollector b;
  add_services(b);
  RandomFlows r;
  for (auto _ : state) {
    FlowBody& f = b.c.flow;
    r.make(f.sip, f.dip, f.sp, f.dp, f.proto);
    app_classify(&b.c);
    benchmark::DoNotOptimize(f.app);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["cached"] = app_cache_count(b.c.app->cache);
}
BENCHMARK(BM_AppsNewConversations)->Iterations(kNewConversations)->Unit(benchmark::kMillisecond);

// Known conversations of a cache of 2 million, in random order: the usual case of a busy collector.
static void BM_AppsKnownConversations(benchmark::State& state) {
  BenchCollector b;
  add_services(b);
  cache_conversations(b);
  FlowBody& f = b.c.flow;
  uint64_t pick = 1;
  for (auto _ : state) {
    pick = RandomFlows::mix(pick);
    RandomFlows::nth(pick % kNewConversations, f.sip, f.dip, f.sp, f.dp, f.proto);
    app_classify(&b.c);
    benchmark::DoNotOptimize(f.app);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["cached"] = app_cache_count(b.c.app->cache);
}
BENCHMARK(BM_AppsKnownConversations)->Iterations(kNewConversations)->Unit(benchmark::kMillisecond);

// One pruning of a cache of 2 million entries that drops every other one: the worker receives
// nothing meanwhile.
static void BM_AppsPruneHalfOf2M(benchmark::State& state) {
  BenchCollector b;
  add_services(b);
  cache_conversations(b);
  uint32_t pos = 0;
  bool age = false;
  while (AppCacheEntry* e = app_cache_next(b.c.app->cache, &pos)) {
    if ((age = !age)) e->last_used -= 1000;
  }
  const uint32_t before = app_cache_count(b.c.app->cache);
  for (auto _ : state) app_prune(b.c.app, static_cast<int32_t>(time(nullptr)));
  state.counters["pruned"] = before - app_cache_count(b.c.app->cache);
  state.counters["cached"] = app_cache_count(b.c.app->cache);
}
BENCHMARK(BM_AppsPruneHalfOf2M)->Iterations(1)->Unit(benchmark::kMillisecond);

// Hosts that talk to each other again and again: 256 clients of 10.0.0.0/16 and 16 servers, each
// pair with about 500 cached conversations from ports 40000-40015 to the ports 1-31 (known ports
// decide them, so they are remembered). Then flows from the same client ports to ports above 1023:
// no port decides them and they go to continuation, which finds the runs long and shares a port
// with them. Continued flows are not remembered, so the cache keeps its size.
static void repeated_pair_flow(uint64_t r, uint16_t dp, FlowBody& f) {
  f.sip = 0x0A000000u | static_cast<uint32_t>(1 + r % 256);
  f.dip = 0xC0A80000u | static_cast<uint32_t>(1 + (r >> 8) % 16);
  f.sp = static_cast<uint16_t>(40000 + (r >> 12) % 16);
  f.dp = dp;
  f.proto = 6;
}

static void BM_AppsRepeatedHostPairs(benchmark::State& state) {
  BenchCollector b;
  add_services(b);
  FlowBody& f = b.c.flow;
  for (uint64_t pair = 0; pair < 4096; ++pair) {
    for (uint64_t sp = 0; sp < 16; ++sp) {
      for (uint16_t dp = 1; dp <= 31; ++dp) {
        repeated_pair_flow(pair | sp << 12, dp, f);
        app_classify(&b.c);
      }
    }
  }
  const uint32_t warm = app_cache_count(b.c.app->cache);
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t r = RandomFlows::mix(++i);
    repeated_pair_flow(r, static_cast<uint16_t>(1024 + (r >> 16) % 64512), f);
    app_classify(&b.c);
    benchmark::DoNotOptimize(f.app);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["cached"] = app_cache_count(b.c.app->cache);
  state.counters["added"] = app_cache_count(b.c.app->cache) - warm;
}
BENCHMARK(BM_AppsRepeatedHostPairs)->Iterations(kNewConversations)->Unit(benchmark::kMillisecond);

// Writes conversation `n` of RandomFlows into record `i` of a version 5 datagram.
void put_conversation(std::vector<uint8_t>& d, int i, uint64_t n) {
  uint8_t* rec = d.data() + 24 + i * 48;
  uint32_t sip, dip;
  uint16_t sp, dp;
  uint8_t proto;
  RandomFlows::nth(n, sip, dip, sp, dp, proto);
  for (int k = 0; k < 4; ++k) {
    rec[k] = static_cast<uint8_t>(sip >> (24 - 8 * k));
    rec[4 + k] = static_cast<uint8_t>(dip >> (24 - 8 * k));
  }
  rec[32] = static_cast<uint8_t>(sp >> 8);
  rec[33] = static_cast<uint8_t>(sp);
  rec[34] = static_cast<uint8_t>(dp >> 8);
  rec[35] = static_cast<uint8_t>(dp);
  rec[38] = proto;
}

// The same traffic as version 5 datagrams through the worker's decoding and process_flow.
static void BM_V5NewConversations(benchmark::State& state) {
  BenchCollector b;
  add_services(b);
  std::vector<uint8_t> d = v5_datagram();
  b.c.data = d.data();
  b.c.length = static_cast<uint32_t>(d.size());
  uint64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) put_conversation(d, i, n++);
    b.batch.count = 0;
    decode_datagram(&b.c);
    benchmark::DoNotOptimize(b.batch.records[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
  state.counters["cached"] = app_cache_count(b.c.app->cache);
}
BENCHMARK(BM_V5NewConversations)->Iterations(kNewConversations / kRecords)->Unit(benchmark::kMillisecond);

// Datagrams of known conversations of a 2-million-entry cache, in random order: a busy collector's
// steady state, as the worker decodes it.
static void BM_V5KnownConversations(benchmark::State& state) {
  BenchCollector b;
  add_services(b);
  cache_conversations(b);
  const uint32_t cached = app_cache_count(b.c.app->cache);
  std::vector<uint8_t> d = v5_datagram();
  b.c.data = d.data();
  b.c.length = static_cast<uint32_t>(d.size());
  uint64_t pick = 1;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      pick = RandomFlows::mix(pick);
      put_conversation(d, i, pick % kNewConversations);
    }
    b.batch.count = 0;
    decode_datagram(&b.c);
    benchmark::DoNotOptimize(b.batch.records[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
  state.counters["added"] = app_cache_count(b.c.app->cache) - cached;
}
BENCHMARK(BM_V5KnownConversations)->Iterations(kNewConversations / kRecords)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
