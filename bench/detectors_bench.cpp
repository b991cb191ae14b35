// The cost of anomaly detection per stored row: nfgen's default mix and a flood-heavy mix through
// all seven detectors of one collector, fed and evaluated window by window, in rows per second on
// one core. The plain copy of the same rows into a batch is measured beside it as the ceiling.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "anomaly/detectors.h"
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
BENCHMARK(BM_RowCopyCeiling)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
