#include "receive/receive_batch.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "collector/worker_collector.h"
#include "collector/worker_state.h"
#include "core/helpers.h"
#include "core/log.h"
#include "decode/decode.h"
#include "decode/decode_sflow.h"
#include "forward/forward.h"

namespace {

// A collector that has flows waiting in this receive batch, and the batch they wait in.
struct Waiting {
  WorkerCollector* collector;
  FlowBatch* batch;
};

// Batches are kept from one receive batch to the next: most passes use the same few collectors.
std::vector<std::unique_ptr<FlowBatch>> g_pool;
std::vector<Waiting> g_waiting;
bool g_lock_failed = false;

void append(WorkerCollector* c, FlowBatch* batch) {
  const int n = batch->count;
  batch->count = 0;
  // After a failed lock the worker is on its way out; trying again would only log the same failure.
  if (n > 0 && !g_lock_failed && ring_append(&g_worker.ring, &c->counters, batch->records, n) != 0) {
    g_lock_failed = true;
  }
}

// A collector's own batch filled up in the middle of a receive batch: its records go first, ahead of
// the flows that follow them, so the collector's order holds.
void append_full(WorkerCollector* c, FlowBatch* batch) {
  append(c, batch);
}

// Gives the collector a batch of its own for the rest of the receive batch; the worker's shared
// batch marks a collector that has none.
void claim_batch(WorkerCollector* c) {
  if (c->batch != g_worker.batch && c->batch != nullptr) return;
  if (g_waiting.size() == g_pool.size()) {
    g_pool.push_back(std::make_unique<FlowBatch>());
  }
  FlowBatch* batch = g_pool[g_waiting.size()].get();
  batch->count = 0;
  batch->flush = append_full;
  g_waiting.push_back(Waiting{c, batch});
  c->batch = batch;
}

// Whether the collector takes a datagram from `exporter`; sets its matched device.
bool accepts(WorkerCollector* c, const ExporterAddress& exporter) {
  c->matched_device = -1;
  if (c->device_count == 0) return true;
  if (c->device_count == 1 && g_worker.collector_count == 1) {
    c->matched_device = 0;
    return true;
  }
  int n = c->device_count < kMaxDevices ? c->device_count : kMaxDevices;
  for (int i = 0; i < n; ++i) {
    if (c->devices[i].address == exporter) {
      c->matched_device = i;
      return true;
    }
  }
  return false;
}

void handle_datagram(const ReceivedDatagram& d) {
  bool accepted = false;
  // An sFlow agent names itself in the datagram; relays and NAT may change the source address.
  const ExporterAddress device = sflow_device_address(d.data, d.length, d.exporter);
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_worker.collectors); p != nullptr; p = avltree_next(&it)) {
    auto* c = static_cast<WorkerCollector*>(p);
    if (!accepts(c, device)) continue;
    accepted = true;
    c->data = d.data;
    c->length = d.length;
    c->exporter = d.exporter;
    c->exporter_port = d.exporter_port;
    forward_send(c);
    // Copies go out from the datagram's sender; from here on the exporter is the device it names
    // (for sFlow, the agent: its flows carry it in rt or rt6, its state is kept under it).
    c->exporter = device;
    c->counters.total.num_pcks++;
    c->counters.hour.num_pcks++;
    c->counters.total.num_bytes += d.length;
    c->counters.hour.num_bytes += d.length;
    if (d.length < kMinDatagramLength) continue;
    claim_batch(c);
    if (decode_datagram(c) == kDecodeUnsupportedVersion) {
      if (c->counters.total.num_badver % 1000 == 0) {
        char ip[kExporterTextSize];
        log_write(4, "unsupported netflow v%d exported from %s", (d.data[0] << 8) | d.data[1],
                  exporter_to_string(d.exporter, ip));
      }
      c->counters.total.num_badver++;
      c->counters.hour.num_badver++;
    }
  }
  if (accepted) return;
  for (void* p = avltree_first(&it, g_worker.collectors); p != nullptr; p = avltree_next(&it)) {
    auto* c = static_cast<WorkerCollector*>(p);
    if (c->counters.total.num_badsrc % 1000 == 0) {
      char ip[kExporterTextSize];
      log_write(4, "[collector %u] - unrecognized source IP %s", static_cast<unsigned>(c->id),
                exporter_to_string(d.exporter, ip));
    }
    c->counters.total.num_badsrc++;
    c->counters.hour.num_badsrc++;
  }
}

}  // namespace

int receive_batch(const ReceivedDatagram* datagrams, int count) {
  for (int i = 0; i < count; ++i) handle_datagram(datagrams[i]);
  return receive_batch_flush();
}

int receive_batch_flush() {
  // Ascending collector id, as a per-datagram walk would reach them.
  std::sort(g_waiting.begin(), g_waiting.end(),
            [](const Waiting& a, const Waiting& b) { return a.collector->id < b.collector->id; });
  for (Waiting& w : g_waiting) {
    w.collector->batch = g_worker.batch;
    append(w.collector, w.batch);
  }
  g_waiting.clear();
  const bool failed = g_lock_failed;
  g_lock_failed = false;
  return failed ? -1 : 0;
}
