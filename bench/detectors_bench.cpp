// The cost of anomaly detection per stored row: nfgen's default mix and a flood-heavy mix through
// all seven detectors of one collector, fed and evaluated window by window, in rows per second on
// one core. The plain copy of the same rows into a batch is measured beside it as the ceiling. The
// default mix is measured again with every row, and with every other row, an IPv6 row between the
// same hosts (2001:db8:: with the IPv4 address in its last four bytes), ICMP as ICMPv6; those rows
// are counted as the feed thread counts them, the next row's hosts prefetched while a row is
// counted. Both mixes are also measured through the feed thread itself (the processor time of both
// threads), and through it with a counting that does nothing: the cost of carrying a row to the
// thread, for an IPv6 row two places of a batch.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "anomaly/detectors.h"
#include "anomaly/feed_thread.h"
#include "nfgen/nfgen_flowgen.h"

namespace {

constexpr size_t kRows = 1 << 20;
constexpr size_t kWindow = kRows;  // rows between two evaluations: a busy minute

std::vector<DetectorRow> make_rows(bool floods) {
  NfShape shape;
  if (floods) {
    for (const char* kind : {"synflood", "udpflood", "icmpflood", "netscan"}) {
      NfAttack a;
      std::string why;
      nf_attack_parse(kind, a, why);
      shape.attacks.push_back(a);
    }
    shape.attack_percent = 60;
  }
  std::string why;
  nf_shape_prepare(shape, why);
  NfRng rng;
  nf_rng_seed(rng, 9);
  std::vector<DetectorRow> rows(kRows);
  for (DetectorRow& r : rows) {
    NfFlow f;
    nf_flow_make(shape, rng, 1700000000 - 86400, 1700000030, f);
    r = DetectorRow{};
    r.bytes = f.bytes;
    r.pck = f.pck;
    r.sip = f.sip;
    r.dip = f.dip;
    r.proto = f.proto;
    r.sp = f.sp;
    r.dp = f.dp;
    r.flags = f.flags;
  }
  return rows;
}

void discard(void*, const char*, size_t) {}

struct Row6 {
  DetectorRow row;
  FlowExt ext;
};

// The rows of the default mix, every `every`th one as an IPv6 row.
std::vector<Row6> make_rows6(size_t every) {
  const std::vector<DetectorRow> rows = make_rows(false);
  std::vector<Row6> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    Row6& o = out[i];
    o.row = rows[i];
    o.ext = FlowExt{};
    if (i % every != 0) continue;
    o.ext.sip6[0] = o.ext.dip6[0] = 0x20;
    o.ext.sip6[1] = o.ext.dip6[1] = 0x01;
    o.ext.sip6[2] = o.ext.dip6[2] = 0x0d;
    o.ext.sip6[3] = o.ext.dip6[3] = 0xb8;
    for (int b = 0; b < 4; ++b) {
      o.ext.sip6[12 + b] = static_cast<uint8_t>(o.row.sip >> (24 - 8 * b));
      o.ext.dip6[12 + b] = static_cast<uint8_t>(o.row.dip >> (24 - 8 * b));
    }
    o.ext.kind = kFlowExtSlot;
    o.row.kind = kFlowIpv6;
    o.row.sip = o.row.dip = 0;
    if (o.row.proto == 1) {
      o.row.proto = 58;
      if (o.row.dp >> 8 == 8) o.row.dp = static_cast<uint16_t>(128 << 8 | (o.row.dp & 0xff));
      if (o.row.dp >> 8 == 0) o.row.dp = static_cast<uint16_t>(129 << 8 | (o.row.dp & 0xff));
    }
  }
  return out;
}

void run_detectors(benchmark::State& state, bool floods) {
  static const std::vector<DetectorRow> rows[2] = {make_rows(false), make_rows(true)};
  const std::vector<DetectorRow>& input = rows[floods ? 1 : 0];
  anomaly_set_sender(discard, nullptr);
  CollectorDetectors d{};
  detectors_init(&d, 1);
  std::vector<DetectorConfigRow> config;
  const char* types[] = {"1", "2", "11", "12", "13", "21", "22"};
  for (const char* na : types) config.push_back({na, {}});
  detectors_apply_config(&d, config.data(), config.size(), false);
  size_t fed = 0;
  for (auto _ : state) {
    for (const DetectorRow& r : input) {
      detectors_feed(&d, r);
      if (++fed % kWindow == 0) detectors_analyse(&d);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["untracked"] = static_cast<double>(d.num_untracked);
  detectors_destroy(&d);
  anomaly_set_sender(nullptr, nullptr);
}

void run_detectors6(benchmark::State& state, size_t every) {
  const std::vector<Row6> input = make_rows6(every);
  anomaly_set_sender(discard, nullptr);
  CollectorDetectors d{};
  detectors_init(&d, 1);
  std::vector<DetectorConfigRow> config;
  const char* types[] = {"1", "2", "11", "12", "13", "21", "22"};
  for (const char* na : types) config.push_back({na, {}});
  detectors_apply_config(&d, config.data(), config.size(), false);
  size_t fed = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < input.size(); ++i) {
      const Row6& r = input[i];
      if (i + 1 < input.size() && input[i + 1].row.kind == kFlowIpv6)
        detectors_prefetch6(&d, input[i + 1].ext.sip6, input[i + 1].ext.dip6);
      detectors_feed(&d, r.row, r.row.kind == kFlowIpv6 ? &r.ext : nullptr);
      if (++fed % kWindow == 0) detectors_analyse(&d);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["untracked"] = static_cast<double>(d.num_untracked);
  detectors_destroy(&d);
  anomaly_set_sender(nullptr, nullptr);
}

// The same rows handed to the feed thread, as the data process hands them: `every` as in
// make_rows6 (0: IPv4 rows only); `count` false counts nothing, which leaves the handing over.
void run_feed_thread(benchmark::State& state, size_t every, bool count) {
  const std::vector<Row6> input = every == 0 ? [] {
    std::vector<Row6> v;
    for (const DetectorRow& r : make_rows(false)) v.push_back({r, FlowExt{}});
    return v;
  }()
                                             : make_rows6(every);
  anomaly_set_sender(discard, nullptr);
  CollectorDetectors d{};
  detectors_init(&d, 1);
  std::vector<DetectorConfigRow> config;
  const char* types[] = {"1", "2", "11", "12", "13", "21", "22"};
  for (const char* na : types) config.push_back({na, {}});
  detectors_apply_config(&d, config.data(), config.size(), false);
  const bool started = count ? detectors_feed_in_background()
                             : feeder_start([](CollectorDetectors*, const DetectorRow&, const FlowExt*) {});
  if (!started) {
    state.SkipWithError("no feed thread");
    return;
  }
  size_t fed = 0;
  for (auto _ : state) {
    for (const Row6& r : input) {
      detectors_feed(&d, r.row, r.row.kind == kFlowIpv6 ? &r.ext : nullptr);
      if (++fed % kWindow == 0) {
        if (count) {
          detectors_analyse(&d);
        } else {
          detectors_sync();
        }
      }
    }
  }
  feeder_stop();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  detectors_destroy(&d);
  anomaly_set_sender(nullptr, nullptr);
}

void BM_FeedThreadDefaultMix(benchmark::State& state) {
  run_feed_thread(state, 0, true);
}
void BM_FeedThreadIpv6Mix(benchmark::State& state) {
  run_feed_thread(state, 1, true);
}
void BM_FeedThreadCarryIpv4(benchmark::State& state) {
  run_feed_thread(state, 0, false);
}
void BM_FeedThreadCarryIpv6(benchmark::State& state) {
  run_feed_thread(state, 1, false);
}

void BM_DetectorsIpv6Mix(benchmark::State& state) {
  run_detectors6(state, 1);
}
void BM_DetectorsHalfIpv6Mix(benchmark::State& state) {
  run_detectors6(state, 2);
}

void BM_DetectorsDefaultMix(benchmark::State& state) {
  run_detectors(state, false);
}
void BM_DetectorsFloodMix(benchmark::State& state) {
  run_detectors(state, true);
}

// The ceiling: what the data process does with every row anyway, a copy into its batch.
void BM_RowCopyCeiling(benchmark::State& state) {
  static const std::vector<DetectorRow> input = make_rows(false);
  std::vector<DetectorRow> batch(2000);
  size_t at = 0;
  for (auto _ : state) {
    for (const DetectorRow& r : input) {
      batch[at] = r;
      if (++at == batch.size()) at = 0;
    }
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

BENCHMARK(BM_DetectorsDefaultMix)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DetectorsFloodMix)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DetectorsIpv6Mix)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DetectorsHalfIpv6Mix)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FeedThreadDefaultMix)->Unit(benchmark::kMillisecond)->MinTime(2)->MeasureProcessCPUTime();
BENCHMARK(BM_FeedThreadIpv6Mix)->Unit(benchmark::kMillisecond)->MinTime(2)->MeasureProcessCPUTime();
BENCHMARK(BM_FeedThreadCarryIpv4)->Unit(benchmark::kMillisecond)->MinTime(2)->MeasureProcessCPUTime();
BENCHMARK(BM_FeedThreadCarryIpv6)->Unit(benchmark::kMillisecond)->MinTime(2)->MeasureProcessCPUTime();
BENCHMARK(BM_RowCopyCeiling)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
