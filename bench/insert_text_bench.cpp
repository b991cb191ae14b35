// The data process's side of storing a row: minute rows written as the text of multi-row INSERT
// statements for the default hourly columns, in nanoseconds per row. The server's side is measured
// by ingest.sh and ipv6_columns.sh.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "store/flow_tables.h"
#include "store/hour_batches.h"

namespace {

constexpr uint32_t kRows = 20000;

ColumnLayout default_layout() {
  uint8_t columns[kFlowColumnCount + 1];
  select_columns(default_format(kTableHourly), kTableHourly, nullptr, columns, nullptr, nullptr, nullptr);
  return column_layout(columns);
}

// Rows like nfgen's mix: a busy network's addresses, ports and counters; every `v6_every`th row an
// IPv6 flow (0: none).
void make_rows(std::vector<MinuteRow>* rows, std::vector<FlowExt>* rows6, uint32_t v6_every) {
  rows->resize(kRows);
  rows6->resize(kRows);
  for (uint32_t i = 0; i < kRows; ++i) {
    MinuteRow& r = (*rows)[i];
    r = MinuteRow{};
    r.st = 1765700000 + static_cast<int32_t>(i % 3600);
    r.et = r.st + 59;
    r.bytes = 40 + (i * 7919ull) % 1500000;
    r.pck = 1 + i % 1000;
    r.proto = i % 3 != 0 ? 6 : 17;
    r.sp = static_cast<uint16_t>(1024 + i % 60000);
    r.dp = static_cast<uint16_t>(i % 5 != 0 ? 443 : 53);
    r.app = i % 7;
    r.sif = static_cast<uint16_t>(i % 48);
    r.dif = static_cast<uint16_t>(i % 48 + 1);
    if (v6_every != 0 && i % v6_every == 0) {
      r.kind = kFlowIpv6;
      FlowExt& e = (*rows6)[i];
      e = FlowExt{};
      e.sip6[0] = 0x20;
      e.sip6[1] = 0x01;
      memcpy(e.sip6 + 12, &i, sizeof i);
      e.dip6[0] = 0x2a;
      e.dip6[15] = static_cast<uint8_t>(i);
    } else {
      r.sip = 0x0a000000u + i * 2654435761u % 16777216u;
      r.dip = 0xc0a80000u + i % 65536;
      r.nh = 0x0a000001u;
    }
  }
}

void discard(void* context, const char*, size_t length, uint32_t) {
  *static_cast<size_t*>(context) += length;
}

void BM_InsertText(benchmark::State& state) {
  std::vector<MinuteRow> rows;
  std::vector<FlowExt> rows6;
  make_rows(&rows, &rows6, static_cast<uint32_t>(state.range(0)));
  const ColumnLayout layout = default_layout();
  std::unique_ptr<char[]> buffer(new char[kInsertBufferSize]);
  size_t bytes = 0;
  for (auto _ : state) {
    build_insert_statements("h1_26121410", layout, rows.data(), rows6.data(), kRows, buffer.get(),
                            kInsertCloseAt, discard, &bytes);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
  state.counters["bytes/row"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * kRows);
}
// 0: IPv4 only; 2: half IPv6.
BENCHMARK(BM_InsertText)->Arg(0)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
