#include "flow/process_flow.h"

#include <cstring>
#include <ctime>

#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "core/log.h"
#include "filter/filter.h"

namespace {

int32_t wall_clock() {
  return static_cast<int32_t>(time(nullptr));
}

FlowClockFn g_clock = wall_clock;
bool g_exporter_sampling = true;

constexpr int64_t kMaxReversedSpan = 3999;
constexpr int64_t kMaxForwardSpan = 4000;
constexpr uint64_t kMinBytesPerPacket = 16;
constexpr uint64_t kMaxBytesPerPacket = 10000;
constexpr uint64_t kBadFlowLogEvery = 1000;

// Minimum, maximum and running mean over n values, x being the n-th.
inline void track(uint64_t& min, uint64_t& max, double& avg, uint64_t n, uint64_t x) {
  if (x < min || min == 0) min = x;
  if (x > max) max = x;
  const double dn = static_cast<double>(n);
  avg = avg * static_cast<double>(n - 1) / dn + static_cast<double>(x) / dn;
}

enum class BadFlow { kTime, kSize };

void count_bad_flow(WorkerCollector* c, BadFlow kind, int32_t st, int32_t et) {
  CounterSet& total = c->counters.total;
  if (total.num_badflows % kBadFlowLogEvery == 0) {
    const FlowBody& f = c->flow;
    const auto bytes = static_cast<unsigned long long>(f.bytes);
    const auto pck = static_cast<unsigned long long>(f.pck);
    const auto proto = static_cast<unsigned>(f.proto);
    if (kind == BadFlow::kTime) {
      log_write(4,
                "collector %d - corrupted flow time st=%d et=%d rt=%u bytes=%llu pck=%llu sip=%u dip=%u "
                "proto=%u",
                c->id, st, et, f.rt, bytes, pck, f.sip, f.dip, proto);
    } else {
      log_write(4,
                "collector %d - corrupted flow bytes/pck st=%d et=%d rt=%u bytes=%llu pck=%llu sip=%u "
                "dip=%u proto=%u",
                c->id, st, et, f.rt, bytes, pck, f.sip, f.dip, proto);
    }
  }
  total.num_badflows += 1;
  c->counters.hour.num_badflows += 1;
}

// A rate the exporter announced stands in for the device's when the device row sets none (a
// configured rate always wins).
inline void apply_announced(WorkerCollector* c) {
  if (!g_exporter_sampling || c->announced_rate <= 1) return;
  c->flow.bytes *= c->announced_rate;
  c->flow.pck *= c->announced_rate;
}

// Returns false when resampling thins the flow out.
inline bool correct_sampling(WorkerCollector* c) {
  if (c->device_count <= 0 || c->matched_device < 0 || c->matched_device >= c->device_count) {
    apply_announced(c);
    return true;
  }
  DeviceEntry& d = c->devices[c->matched_device];
  FlowBody& f = c->flow;
  if (d.sampling_rate > 1) {
    const uint64_t rate = static_cast<uint64_t>(d.sampling_rate);
    f.bytes *= rate;
    f.pck *= rate;
  } else {
    apply_announced(c);
  }
  if (d.resampling_rate > 1) {
    if (d.resampling_counter < d.resampling_rate) {
      d.resampling_counter += 1;
      return false;
    }
    d.resampling_counter = 1;
    const uint64_t rate = static_cast<uint64_t>(d.resampling_rate);
    f.bytes *= rate;
    f.pck *= rate;
  }
  return true;
}

// A datagram may carry more records than one batch holds: the full batch is handed on first.
inline void enqueue(WorkerCollector* c) {
  FlowBatch* batch = c->batch;
  if (batch == nullptr) return;
  // An IPv6 flow takes two places: its record and, right after it, its addresses; so does any flow
  // of an exporter that sent over IPv6, whose address has no room in the body.
  const bool exporter6 = c->exporter6;
  const int places = c->flow.kind == kFlowIpv6 || exporter6 ? 2 : 1;
  if (batch->count + places > kFlowBatchSize) {
    if (batch->flush == nullptr) return;
    batch->flush(c, batch);
    if (batch->count + places > kFlowBatchSize) return;  // the flush did not make room
  }
  FlowRecord& r = batch->records[batch->count++];
  r.id_db = c->id_db;
  r.cid = static_cast<uint32_t>(c->id);
  r.body = c->flow;
  if (places == 2) {
    FlowRecord& e = batch->records[batch->count++];
    e.id_db = c->id_db;
    e.cid = static_cast<uint32_t>(c->id);
    FlowExt x{};
    if (c->flow.kind == kFlowIpv6) {
      x = c->flow6;
    } else {
      r.body.kind = kFlowExporter6;
      x.kind = kFlowExtSlot;
    }
    if (exporter6) memcpy(x.rt6, c->exporter.bytes, sizeof x.rt6);
    put_flow_ext(e, x);
  }
}

}  // namespace

void process_flow_set_exporter_sampling(bool on) {
  g_exporter_sampling = on;
}

void process_flow_set_clock(FlowClockFn clock) {
  g_clock = clock != nullptr ? clock : wall_clock;
}

int32_t process_flow_now() {
  return g_clock();
}

void process_flow(WorkerCollector* c) {
  const int32_t now = g_clock();
  FlowBody& f = c->flow;
  CounterSet& total = c->counters.total;
  CounterSet& hour = c->counters.hour;

  total.num_flows += 1;
  hour.num_flows += 1;

  if (f.st == f.et) f.et = static_cast<int32_t>(static_cast<uint32_t>(f.st) + 1u);

  // Times are 32-bit but their differences are taken in 64 bits so that far-apart values cannot
  // wrap into plausible ones.
  const int64_t span = static_cast<int64_t>(f.et) - f.st;
  const uint64_t length = static_cast<uint64_t>(span < 0 ? -span : span);
  track(total.num_flen_min, total.num_flen_max, total.num_flen_avg, total.num_flows, length);
  track(hour.num_flen_min, hour.num_flen_max, hour.num_flen_avg, hour.num_flows, length);

  int64_t age = static_cast<int64_t>(now) - f.et + 1;
  if (age < -10) {
    total.num_flat_future += 1;
    hour.num_flat_future += 1;
  } else {
    if (age < 0) age = 10;  // clocks a few seconds apart
    const uint64_t y = static_cast<uint64_t>(age);
    track(total.num_flat_min, total.num_flat_max, total.num_flat_avg, total.num_flows, y);
    track(hour.num_flat_min, hour.num_flat_max, hour.num_flat_avg, hour.num_flows, y);
  }

  const int32_t st = f.st;
  const int32_t et = f.et;
  bool time_ok;
  if (st > et) {
    time_ok = span >= -kMaxReversedSpan && f.pck != 0;
    if (time_ok) {
      f.st = et;
      f.et = st;
    }
  } else {
    time_ok = span <= kMaxForwardSpan && f.pck != 0;
  }
  if (!time_ok) {
    count_bad_flow(c, BadFlow::kTime, st, et);
    return;
  }

  const uint64_t per_packet = f.bytes / f.pck;
  if (per_packet < kMinBytesPerPacket || per_packet > kMaxBytesPerPacket) {
    count_bad_flow(c, BadFlow::kSize, f.st, f.et);
    return;
  }

  if (c->filters != nullptr && filter_apply(c) == 1) return;
  app_classify(c);
  if (!correct_sampling(c)) return;
  enqueue(c);
}
