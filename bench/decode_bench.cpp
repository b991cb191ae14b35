// Decoding throughput: export datagrams through a decoder and process_flow into the flow batch, in
// flows per second on one core. Datagrams carry flows that pass every check, so each one is stored.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "collector/worker_collector.h"
#include "decode/decode.h"
#include "decode/decode_sflow.h"
#include "flow/process_flow.h"

namespace {

// With version 5 this gives 24 + 30 * 48 = 1464 bytes, which still fits a 1500-byte Ethernet
// packet after 28 bytes of IPv4 and UDP headers.
constexpr int kRecordsPerDatagram = 30;
constexpr uint32_t kUptimeMs = 86400000;  // the exporter has been up for a day

// Builds a datagram in network byte order. The append methods return the object, so a chain of
// calls reads in the order of the fields on the wire; nothing checks the layout, so each chain
// must match its format exactly.
class Bytes {
 public:
  Bytes& u8(uint32_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  // Splits from the high byte down, and u8 keeps only the low 8 bits, so bits above the field's
  // width are dropped: u32(0x0A0000FE) appends 0A 00 00 FE.
  Bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Bytes& fill(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  // Overwrites two bytes already appended, for length fields known only once the content is
  // complete. The position is not checked: at + 1 must lie below size().
  void put16_at(size_t at, uint32_t v) {
    b_[at] = static_cast<uint8_t>(v >> 8);
    b_[at + 1] = static_cast<uint8_t>(v);
  }
  size_t size() const { return b_.size(); }
  // Moves the buffer out, so it must be the last call on the object.
  std::vector<uint8_t> take() { return std::move(b_); }

 private:
  std::vector<uint8_t> b_;
};

// Varied but plausible flows: minutes long, ending a few seconds ago, 40 to 1500 bytes per packet.
struct BenchFlow {
  uint32_t sip, dip, nh;
  uint16_t sp, dp, sif, dif;
  uint32_t pck, bytes, first, last;
  uint8_t proto, tos, flags;
};

// Derives every field from the record number alone, so all formats carry the same flows and their
// figures can be compared. The products are computed in int: i * 104729 would overflow from i =
// 20506 on, far above the record counts used here.
BenchFlow bench_flow(int i) {
  BenchFlow f{};
  f.sip = 0x0A000000u + static_cast<uint32_t>(i * 7919 % 65536);
  f.dip = 0xC0A80000u + static_cast<uint32_t>(i * 104729 % 65536);
  f.nh = 0x0A0000FEu;
  f.proto = (i % 3 == 0) ? 17 : 6;
  f.sp = static_cast<uint16_t>(1024 + i * 31 % 60000);
  f.dp = static_cast<uint16_t>((i % 4 == 0) ? 443 : (i % 4 == 1 ? 80 : 53));
  // Input interfaces fall in 1 to 8 and output interfaces in 9 to 16, so the two never coincide.
  f.sif = static_cast<uint16_t>(1 + i % 8);
  f.dif = static_cast<uint16_t>(9 + i % 8);
  f.pck = 1 + static_cast<uint32_t>(i % 50);
  // A whole multiple of the packet count, so that sflow_datagram gets the exact packet size back
  // by division: i = 3 gives 4 packets of 79 bytes, 316 in all.
  f.bytes = f.pck * (40 + static_cast<uint32_t>(i * 13 % 1460));
  // Times are milliseconds of exporter uptime. For i = 7 the flow ends 9 s before the export, at
  // 86391000, and starts 120 s earlier, at 86271000. The subtractions are unsigned, so kUptimeMs
  // must stay above their largest sum, 191000.
  f.last = kUptimeMs - 2000 - static_cast<uint32_t>(i % 10) * 1000;
  f.first = f.last - 60000 - static_cast<uint32_t>(i % 5) * 30000;
  f.tos = 0;
  f.flags = 0x1B;
  return f;
}

uint32_t now_seconds() {
  return static_cast<uint32_t>(time(nullptr));
}

// A 24-byte header, then 48 bytes per record. The export time is read once, when the datagram is
// built; a benchmark then decodes these same bytes in every iteration.
std::vector<uint8_t> v5_datagram(int records) {
  Bytes b;
  b.u16(5).u16(static_cast<uint32_t>(records)).u32(kUptimeMs).u32(now_seconds()).u32(0).u32(1).u32(0);
  for (int i = 0; i < records; ++i) {
    const BenchFlow f = bench_flow(i);
    b.u32(f.sip).u32(f.dip).u32(f.nh).u16(f.sif).u16(f.dif).u32(f.pck).u32(f.bytes).u32(f.first).u32(f.last);
    b.u16(f.sp).u16(f.dp).u8(0).u8(f.flags).u8(f.proto).u8(f.tos).u16(64512).u16(64513).u8(24).u8(16).u16(0);
  }
  return b.take();
}

// A common IPv4 template of 18 fields, 45 bytes per record.
constexpr uint32_t kV9TemplateId = 260;
// Pairs of element type and length in bytes. v9_data_set writes its values in exactly this order
// and with these widths; a change here needs the same change there, or the decoder reads every
// later field from the wrong offset. Start time (22) comes before end time (21).
const uint16_t kV9Fields[][2] = {{8, 4}, {12, 4}, {15, 4}, {10, 2}, {14, 2}, {2, 4},
                                 {1, 4}, {22, 4}, {21, 4}, {7, 2},  {11, 2}, {6, 1},
                                 {4, 1}, {5, 1},  {16, 2}, {17, 2}, {9, 1},  {13, 1}};

void v9_header(Bytes& b, uint32_t count) {
  b.u16(9).u16(count).u32(kUptimeMs).u32(now_seconds()).u32(1).u32(42);
}

void v9_template_set(Bytes& b) {
  constexpr uint32_t n = sizeof kV9Fields / sizeof kV9Fields[0];
  // Set 0 holds templates. Its length covers the 4-byte set header, the 4-byte template header and
  // 4 bytes per field: 4 + 4 + 4 * 18 = 80.
  b.u16(0).u16(4 + 4 + 4 * n).u16(kV9TemplateId).u16(n);
  for (const auto& f : kV9Fields) b.u16(f[0]).u16(f[1]);
}

void v9_data_set(Bytes& b, int records) {
  const size_t start = b.size();
  // The set is named by its template's id; the zero is a placeholder for the length, filled in at
  // the end.
  b.u16(kV9TemplateId).u16(0);
  for (int i = 0; i < records; ++i) {
    const BenchFlow f = bench_flow(i);
    b.u32(f.sip).u32(f.dip).u32(f.nh).u16(f.sif).u16(f.dif).u32(f.pck).u32(f.bytes).u32(f.first).u32(f.last);
    b.u16(f.sp).u16(f.dp).u8(f.flags).u8(f.proto).u8(f.tos).u16(64512).u16(64513).u8(24).u8(16);
  }
  while ((b.size() - start) % 4 != 0) b.u8(0);
  // Set after the padding, because the length includes it: 30 records give 4 + 30 * 45 = 1354
  // bytes, padded to 1356. Two spare bytes are too few to pass for another record.
  b.put16_at(start + 2, static_cast<uint32_t>(b.size() - start));
}

std::vector<uint8_t> v9_template_datagram() {
  Bytes b;
  v9_header(b, 1);
  v9_template_set(b);
  return b.take();
}

std::vector<uint8_t> v9_data_datagram(int records, bool with_template) {
  Bytes b;
  v9_header(b, with_template ? 2 : 1);
  if (with_template) v9_template_set(b);
  v9_data_set(b, records);
  return b.take();
}

// The typical IPFIX template: IPv4 five-tuple, 8-byte counters, millisecond times; 71 bytes a record.
constexpr uint32_t kV10TemplateId = 261;
// Order and widths must match the record written in v10_message, as with version 9. The widths add
// up to 70 bytes, so a message of 30 records without the template takes 16 + 4 + 30 * 70 = 2120
// bytes.
const uint16_t kV10Fields[][2] = {{8, 4}, {12, 4},  {15, 4},  {10, 4}, {14, 4}, {2, 8},
                                  {1, 8}, {152, 8}, {153, 8}, {7, 2},  {11, 2}, {6, 2},
                                  {4, 1}, {5, 1},   {16, 4},  {17, 4}, {9, 1},  {13, 1}};

// Builds a template message, a data message or both in one. With records = 0 the data set is left
// out entirely rather than sent empty.
std::vector<uint8_t> v10_message(int records, bool with_template) {
  Bytes b;
  // Read once, so that the export time in the header and the flow times derived from it below
  // cannot fall on different seconds.
  const uint32_t now = now_seconds();
  b.u16(10).u16(0).u32(now).u32(1).u32(42);
  if (with_template) {
    constexpr uint32_t n = sizeof kV10Fields / sizeof kV10Fields[0];
    b.u16(2).u16(4 + 4 + 4 * n).u16(kV10TemplateId).u16(n);
    for (const auto& f : kV10Fields) b.u16(f[0]).u16(f[1]);
  }
  if (records > 0) {
    const size_t start = b.size();
    b.u16(kV10TemplateId).u16(0);
    // The IPFIX header carries no uptime, so the flow times are made absolute: boot time plus
    // uptime offset. For i = 0 the end is boot_ms + 86398000, 2 s before the export. The 64-bit
    // type is needed because epoch milliseconds do not fit in 32 bits.
    const uint64_t boot_ms = (uint64_t{now} - kUptimeMs / 1000) * 1000;
    for (int i = 0; i < records; ++i) {
      const BenchFlow f = bench_flow(i);
      // Each 8-byte counter is written as a zero upper half followed by the 32-bit value.
      b.u32(f.sip).u32(f.dip).u32(f.nh).u32(f.sif).u32(f.dif).u32(0).u32(f.pck).u32(0).u32(f.bytes);
      const uint64_t first = boot_ms + f.first;
      const uint64_t last = boot_ms + f.last;
      b.u32(static_cast<uint32_t>(first >> 32)).u32(static_cast<uint32_t>(first));
      b.u32(static_cast<uint32_t>(last >> 32)).u32(static_cast<uint32_t>(last));
      b.u16(f.sp).u16(f.dp).u16(f.flags).u8(f.proto).u8(f.tos).u32(64512).u32(64513).u8(24).u8(16);
    }
    b.put16_at(start + 2, static_cast<uint32_t>(b.size() - start));
  }
  // Unlike version 9, the header holds the length of the whole message, known only now.
  b.put16_at(2, static_cast<uint32_t>(b.size()));
  return b.take();
}

// sFlow as a switch sends it: flow samples of 128-byte sampled headers (Ethernet, IPv4, TCP and the
// start of the payload), 1 in 1024 packets, as many as fit in 1400 bytes.
constexpr int kSflowSamplesPerDatagram = 7;
// A 28-byte header and 192 bytes per sample: 7 samples make 1372 bytes, an eighth would exceed
// 1400.
std::vector<uint8_t> sflow_datagram(int samples) {
  Bytes b;
  b.u32(5).u32(1).u32(0xC0000201).u32(0).u32(1).u32(kUptimeMs).u32(static_cast<uint32_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const BenchFlow f = bench_flow(i);
    const uint32_t ip_length = f.bytes / f.pck;
    constexpr uint32_t kHeader = 128;
    // The length excludes these two words: eight words of sample fields, 8 bytes of record header,
    // 16 bytes of fixed fields and the 128 sampled bytes, 184 in all.
    b.u32(1).u32(8 * 4 + 8 + 16 + kHeader);  // flow sample
    b.u32(static_cast<uint32_t>(i)).u32(f.sif).u32(1024).u32(1024 * static_cast<uint32_t>(i + 1)).u32(0);
    b.u32(f.sif).u32(f.dif).u32(1);
    b.u32(1).u32(16 + kHeader);  // sampled header
    // The frame length adds 14 bytes of Ethernet header and 4 of checksum to the IP packet; the
    // following 4 says that the checksum was stripped from the sample.
    b.u32(1).u32(ip_length + 18).u32(4).u32(kHeader);
    b.fill(12).u16(0x0800);
    b.u8(0x45).u8(f.tos).u16(ip_length).u32(0).u8(64).u8(f.proto).u16(0).u32(f.sip).u32(f.dip);
    b.u16(f.sp).u16(f.dp).u32(0).u32(0).u8(0x50).u8(f.flags).u16(0).u32(0);
    // Zero payload after 14 + 20 + 20 bytes of headers: 74 bytes, which bring the sample to
    // exactly the announced 128.
    b.fill(kHeader - 14 - 20 - 20);
  }
  return b.take();
}

// Discards the flows instead of storing them, so no database work enters the timing.
void reset_batch(WorkerCollector*, FlowBatch* batch) {
  batch->count = 0;
}

}  // namespace

// A collector as the worker holds it, with its own batch. make_bench_collector gives the plain path
// (no in-filter rules, no application state); variants add filters or application rules to it.
struct BenchCollector {
  WorkerCollector collector{};
  FlowBatch batch{};
  // Releases the templates only; a variant that attaches filters or application state has to free
  // them itself.
  ~BenchCollector() { v9_templates_destroy(collector.templates); }
};

std::unique_ptr<BenchCollector> make_bench_collector() {
  auto b = std::make_unique<BenchCollector>();
  WorkerCollector& c = b->collector;
  c.id = 1;
  c.id_db = 1;
  c.exporter = exporter_from_v4(0xC0000201);
  c.templates = v9_templates_create();
  c.filters = nullptr;
  c.app = nullptr;
  c.matched_device = -1;
  b->batch.flush = reset_batch;
  // The collector points into its own owner, so the object must stay where it is: it lives on the
  // heap and only the unique_ptr is passed on.
  c.batch = &b->batch;
  return b;
}

// Feeds `datagram` to the collector once per iteration, as the worker does for every datagram.
void run_datagrams(benchmark::State& state, BenchCollector& b, const std::vector<uint8_t>& datagram,
                   DecodeFn decode, int records, FlowCallback callback = process_flow) {
  WorkerCollector& c = b.collector;
  // Only the pointer is kept, so the datagram must outlive the loop.
  c.data = datagram.data();
  c.length = static_cast<uint32_t>(datagram.size());
  // Flows counted before the loop are subtracted later, so that stored_per_datagram covers the
  // timed iterations alone; it should equal `records` when every flow passes.
  const uint64_t stored_before = c.counters.total.num_flows - c.counters.total.num_badflows;
  for (auto _ : state) {
    b.batch.count = 0;
    // With the default callback `decode` goes unused, and decode_datagram is called instead; any
    // other callback calls `decode` directly.
    if (callback == process_flow) {
      decode_datagram(&c);  // as the worker decodes
    } else {
      decode(&c, callback);
    }
    benchmark::DoNotOptimize(b.batch.records[0]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
  state.counters["bad"] = static_cast<double>(c.counters.total.num_badflows);
  state.counters["stored_per_datagram"] =
      static_cast<double>(c.counters.total.num_flows - c.counters.total.num_badflows - stored_before) /
      static_cast<double>(state.iterations());
}

static void BM_DecodeV5(benchmark::State& state) {
  auto b = make_bench_collector();
  const std::vector<uint8_t> d = v5_datagram(kRecordsPerDatagram);
  run_datagrams(state, *b, d, decode_v5, kRecordsPerDatagram);
}
BENCHMARK(BM_DecodeV5);

static void BM_DecodeV5Sampled(benchmark::State& state) {
  auto b = make_bench_collector();
  WorkerCollector& c = b->collector;
  // The entry carries the collector's own exporter address, and matched_device below is its index,
  // in place of the -1 set by make_bench_collector.
  c.devices[0] = DeviceEntry{c.exporter, 0, 100, 0};
  c.device_count = 1;
  c.matched_device = 0;
  const std::vector<uint8_t> d = v5_datagram(kRecordsPerDatagram);
  run_datagrams(state, *b, d, decode_v5, kRecordsPerDatagram);
}
BENCHMARK(BM_DecodeV5Sampled);

// Data datagrams of a template announced earlier, as exporters send most of the time.
static void BM_DecodeV9(benchmark::State& state) {
  auto b = make_bench_collector();
  const std::vector<uint8_t> t = v9_template_datagram();
  b->collector.data = t.data();
  b->collector.length = static_cast<uint32_t>(t.size());
  // Must run before the data is decoded, on the same collector: the data set names only template
  // 260, and its records cannot be split into fields without it.
  decode_v9(&b->collector, process_flow);
  const std::vector<uint8_t> d = v9_data_datagram(kRecordsPerDatagram, false);
  run_datagrams(state, *b, d, decode_v9, kRecordsPerDatagram);
}
BENCHMARK(BM_DecodeV9);

// Every datagram repeats the template before its data.
static void BM_DecodeV9WithTemplate(benchmark::State& state) {
  auto b = make_bench_collector();
  const std::vector<uint8_t> d = v9_data_datagram(kRecordsPerDatagram, true);
  run_datagrams(state, *b, d, decode_v9, kRecordsPerDatagram);
}
BENCHMARK(BM_DecodeV9WithTemplate);

// IPFIX data messages of a template announced earlier, beside version 9 in the same run.
static void BM_DecodeV10(benchmark::State& state) {
  auto b = make_bench_collector();
  const std::vector<uint8_t> t = v10_message(0, true);
  b->collector.data = t.data();
  b->collector.length = static_cast<uint32_t>(t.size());
  decode_v10(&b->collector, process_flow);
  const std::vector<uint8_t> d = v10_message(kRecordsPerDatagram, false);
  run_datagrams(state, *b, d, decode_v10, kRecordsPerDatagram);
}
BENCHMARK(BM_DecodeV10);

// sFlow flow samples beside version 9 in the same run; compare items_per_second (flows).
static void BM_DecodeSflow(benchmark::State& state) {
  auto b = make_bench_collector();
  const std::vector<uint8_t> d = sflow_datagram(kSflowSamplesPerDatagram);
  run_datagrams(state, *b, d, decode_sflow, kSflowSamplesPerDatagram);
}
BENCHMARK(BM_DecodeSflow);

// The decoders alone, to tell their share from that of the per-flow step.
void keep_flow(WorkerCollector* c) {
  benchmark::DoNotOptimize(c->flow);
}

static void BM_DecodeOnlyV5(benchmark::State& state) {
  auto b = make_bench_collector();
  const std::vector<uint8_t> d = v5_datagram(kRecordsPerDatagram);
  run_datagrams(state, *b, d, decode_v5, kRecordsPerDatagram, keep_flow);
}
BENCHMARK(BM_DecodeOnlyV5);

static void BM_DecodeOnlyV9(benchmark::State& state) {
  auto b = make_bench_collector();
  const std::vector<uint8_t> t = v9_template_datagram();
  b->collector.data = t.data();
  b->collector.length = static_cast<uint32_t>(t.size());
  // Untimed; this datagram holds only the template, so there is no flow to hand to the callback.
  decode_v9(&b->collector, keep_flow);
  const std::vector<uint8_t> d = v9_data_datagram(kRecordsPerDatagram, false);
  run_datagrams(state, *b, d, decode_v9, kRecordsPerDatagram, keep_flow);
}
BENCHMARK(BM_DecodeOnlyV9);

static void BM_DecodeOnlyV10(benchmark::State& state) {
  auto b = make_bench_collector();
  const std::vector<uint8_t> t = v10_message(0, true);
  b->collector.data = t.data();
  b->collector.length = static_cast<uint32_t>(t.size());
  decode_v10(&b->collector, keep_flow);
  const std::vector<uint8_t> d = v10_message(kRecordsPerDatagram, false);
  run_datagrams(state, *b, d, decode_v10, kRecordsPerDatagram, keep_flow);
}
BENCHMARK(BM_DecodeOnlyV10);

static void BM_DecodeOnlySflow(benchmark::State& state) {
  auto b = make_bench_collector();
  const std::vector<uint8_t> d = sflow_datagram(kSflowSamplesPerDatagram);
  run_datagrams(state, *b, d, decode_sflow, kSflowSamplesPerDatagram, keep_flow);
}
BENCHMARK(BM_DecodeOnlySflow);

BENCHMARK_MAIN();
