#include "store/data_process.h"

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "anomaly/fast_floods.h"
#include "core/child.h"
#include "core/clock_guard.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"
#include "db/bulk_insert.h"
#include "db/child_session.h"
#include "db/flow_session.h"
#include "store/collector_store.h"
#include "store/data_metrics.h"
#include "store/hour_batches.h"
#include "store/insert_streams.h"
#include "store/minute_rows.h"
#include "store/utilization.h"

namespace {

constexpr uint32_t kIdleStepUs = 5000;
constexpr uint32_t kIdleMaxUs = 300000;
constexpr long kPassPauseNs = 100 * 1000;
// After a pass that found only a short run of records the next one waits longer: the ring holds
// seconds of traffic, and a wake-up for every few flows cost about as much processor time as
// storing them. Rows reach the server and the flood windows at most 5 ms later for it.
constexpr int kShortRun = 1000;
constexpr long kShortRunPauseNs = 5 * 1000 * 1000;
// What a stop may spend on the records still queued for this process; the master waits 5 s.
constexpr double kStopDrainSeconds = 2.0;

FlowRecord g_take[kRingTakeMax];
// Records between a flow whose fast-path entry is fetched and the flow counted.
constexpr int kFastAhead = 8;
bool g_stop_abandoned = false;  // a failure during the stop: the rest is not stored

struct RecordContext {
  CollectorStore* collector;
  int32_t now;
  const FlowExt* ext;  // the addresses of an IPv6 flow, else nullptr
};

void on_row(void* context, int slot, const MinuteRow& row) {
  auto* r = static_cast<RecordContext*>(context);
  store_row(r->collector, slot, row, r->ext, r->now);
}

void on_bad_time(void* context, BadTimeKind kind, const FlowBody& f) {
  auto* r = static_cast<RecordContext*>(context);
  CollectorStore* c = r->collector;
  // One message for the first bad flow and every thousandth after it; all three kinds share it.
  if (c->num_badtime % 1000 == 0) {
    // Differences of 32-bit times, wrapping as 32-bit values do.
    const auto age_st = static_cast<int32_t>(static_cast<int64_t>(r->now) - f.st);
    const auto age_et = static_cast<int32_t>(static_cast<int64_t>(r->now) - f.et);
    log_write(4, bad_time_message(kind), c->id, f.st, f.et, age_st, age_et, f.rt,
              static_cast<unsigned long long>(f.bytes), static_cast<unsigned long long>(f.pck), f.sip, f.dip,
              static_cast<unsigned>(f.proto));
  }
  c->num_badtime++;
  c->num_badtime_hour++;
}

void process_record(CollectorStore* c, const FlowRecord& record, const FlowExt* ext) {
  const auto now = static_cast<int32_t>(time(nullptr));
  const int32_t hour = epoch_hour(now);
  if (c->tables.hour != hour) hour_tick();
  RecordContext context{c, now, ext};
  const MinuteSink sink{on_row, on_bad_time, &context};
  const FlowOutcome outcome = flow_to_minutes(record.body, now, hour, c->ctime != 0, sink);
  if (outcome.time_corrected) {
    c->num_cbadtime++;
    c->num_cbadtime_hour++;
  }
}

FastTime fast_time_now() {
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return FastTime{static_cast<int64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000,
                  static_cast<int32_t>(time(nullptr))};
}

void process_records(int count) {
  CollectorStore* c = nullptr;
  const bool fast = fast_floods_window() != 0;
  const FastTime fast_time = fast ? fast_time_now() : FastTime{};
  for (int i = 0; i < count; ++i) {
    const FlowRecord& record = g_take[i];
    if (record.body.kind == kFlowExtSlot) continue;  // taken with its record below
    FlowExt ext;
    const FlowExt* addresses = nullptr;
    if (flow_has_ext(record.body.kind)) {
      if (i + 1 >= count || g_take[i + 1].body.kind != kFlowExtSlot) continue;  // never produced so
      ext = flow_ext_of(g_take[i + 1]);
      addresses = &ext;
    }
    const auto cid = static_cast<int32_t>(record.cid);
    if (c == nullptr || c->id != cid) c = collector_find(cid);
    if (c == nullptr) continue;  // a collector this process does not (or no longer) serve
    // Floods are counted as the flow arrives, before its minutes wait for their evaluation; the
    // table entry of a flow a few records on is fetched meanwhile (a record of another collector
    // is not).
    if (fast && c->detectors.configured_count > 0) {
      if (i + kFastAhead < count && g_take[i + kFastAhead].cid == record.cid)
        fast_floods_prefetch(&c->detectors, g_take[i + kFastAhead].body);
      fast_floods_feed(&c->detectors, record.body, addresses, fast_time);
    }
    process_record(c, record, addresses);
    if (g_stop_abandoned) return;
  }
}

// Returns the pause before the next pass.
long drain_pass() {
  const int count = ring_take(&g_data.ring, static_cast<uint32_t>(g_data.id_db), g_take);
  if (count == 0) {
    // Nothing to cut: the answers of the statements still on their way are read now, so that the
    // counters show stored rows and a lost connection is noticed without waiting for more traffic.
    insert_streams_finish();
    uint32_t idle = g_data.idle_us;
    if (idle < kIdleStepUs) {
      idle = kIdleStepUs;
    } else if (idle > kIdleMaxUs) {
      idle = kIdleMaxUs;
    } else {
      idle += kIdleStepUs;
    }
    g_data.idle_us = idle;
    sleep_nanos(idle / 1000000, static_cast<long>(idle % 1000000) * 1000);
    return kPassPauseNs;
  }
  g_data.idle_us = 0;
  g_data.taken += static_cast<uint32_t>(count);
  process_records(count);
  return count < kShortRun ? kShortRunPauseNs : kPassPauseNs;
}

void log_rates() {
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_data.collectors); p != nullptr; p = avltree_next(&it)) {
    auto* c = static_cast<CollectorStore*>(p);
    if (c->detectors.configured_count > 0) detectors_analyse(&c->detectors);
  }
  const auto now = static_cast<int32_t>(time(nullptr));
  const auto elapsed = static_cast<uint32_t>(now - g_data.last_rate_log);
  const uint32_t take_rate = elapsed != 0 ? g_data.taken / elapsed : g_data.taken;
  const uint32_t row_rate = elapsed != 0 ? g_data.inserted / elapsed : g_data.inserted;
  ring_fill_update(&g_data.rate_max, &g_data.rate_avg, &g_data.rate_samples, take_rate);
  log_write(5, "shm statistic - %u items (%u/s); avg=%u/s max=%u/s", g_data.taken, take_rate, g_data.rate_avg,
            g_data.rate_max);
  log_write(5, "row statistic - %u items (%u/s)", g_data.inserted, row_rate);
  g_data.last_rate_log = now;
  g_data.taken = 0;
  g_data.inserted = 0;
}

double seconds_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// A stop stores what was already collected: the records of this process still queued in the ring
// (on a ring shared by every database id, others' records at the head are waited for, within the
// time limit), then every waiting batch.
void store_remaining() {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!g_stop_abandoned && seconds_since(start) < kStopDrainSeconds) {
    const int count = ring_take(&g_data.ring, static_cast<uint32_t>(g_data.id_db), g_take);
    if (count > 0) {
      g_data.taken += static_cast<uint32_t>(count);
      process_records(count);
      continue;
    }
    if (ring_lane_occupancy(&g_data.ring, static_cast<uint32_t>(g_data.id_db)) == 0) break;
    sleep_nanos(0, 1000 * 1000);
  }
  // A process far behind its traffic may not finish in time: what is left is said, not lost quietly.
  const uint32_t left = ring_lane_occupancy(&g_data.ring, static_cast<uint32_t>(g_data.id_db));
  if (!g_stop_abandoned && left != 0) {
    log_write(3, "stop - %u records still queued in the ring after %.0f s are not stored by data process %d",
              left, kStopDrainSeconds, g_data.id_db);
  }
  if (!g_stop_abandoned) flush_all_slots();
}

void data_process_start(int id_db) {
  memset(&g_data, 0, sizeof g_data);
  g_stop_abandoned = false;
  g_data.id_db = id_db;
  g_data.ring.sem_id = -1;
  g_data.ring.shm_id = -1;
  g_data.write_rows = static_cast<uint32_t>(g_settings.write_rows);
  child_start('d', id_db, "Data process id=%d started ...", data_process_exit);
  child_open_session();
  g_data.flow = flow_session_open(id_db, &g_child.db, &g_data.flow_separate);
  if (g_data.flow == nullptr) data_process_exit(1);
  if (g_settings.insert_streams > 1) {
    if (db_insert_binary(g_data.flow)) {
      log_write(6, "insert_streams applies to text INSERT statements - bulk inserts go over one connection");
    } else if (insert_streams_open(g_settings.insert_streams) != 0) {
      data_process_exit(1);
    }
  }
  if (ring_attach(g_settings.ipc_key, static_cast<uint32_t>(g_settings.shm_size), g_settings.slot_count,
                  &g_data.ring) != 0) {
    data_process_exit(1);
  }
  ring_touch(&g_data.ring);
  ring_claim_lane(&g_data.ring, static_cast<uint32_t>(g_data.id_db), static_cast<int>(getpid()));
  g_data.collectors = collector_tree_create();
  if (g_data.collectors == nullptr) {
    log_write(3, "error while initializing collector tree");
    data_process_exit(1);
  }
  g_data.exclusions = exclusion_list_create();
  if (g_data.exclusions == nullptr) {
    log_write(3, "error while initializing anomalies exclusion list");
    data_process_exit(1);
  }
  anomaly_attach(&g_child.db, g_data.exclusions);
  // The detectors count while this process waits for the database; without a thread they count
  // in place.
  detectors_feed_in_background();
  // Thresholds are given for the evaluation period (the rates timer below).
  fast_floods_configure(g_settings.anomaly_fast_window, scaled_seconds(60));
  g_data.started = true;
}

}  // namespace

void data_process_main(int id_db) {
  data_process_start(id_db);
  clock_guard utilization{};
  clock_guard parent{};
  clock_guard tick{};
  clock_guard reload{};
  clock_guard rates{};
  clock_guard metrics{};
  clock_guard_start(&utilization, 20, publish_utilization);
  clock_guard_start(&metrics, 1, data_metrics_publish);
  clock_guard_start(&parent, 5, child_parent_check);
  clock_guard_start(&tick, 10, hour_tick);
  clock_guard_start(&reload, 10, reload_collectors);
  clock_guard_start(&rates, 60, log_rates);
  for (;;) {
    child_poll_signals();
    clock_guard_poll(&utilization);
    clock_guard_poll(&parent);
    clock_guard_poll(&tick);
    clock_guard_poll(&reload);
    clock_guard_poll(&rates);
    clock_guard_poll(&metrics);
    sleep_nanos(0, drain_pass());
  }
}

void data_process_exit(int status) {
  if (g_data.exiting) {
    // A failure while a stop stores what waits: give up storing and let the stop finish.
    if (status != 0) g_stop_abandoned = true;
    return;
  }
  g_data.exiting = true;
  if (status == 0 && g_data.database_away) {
    log_write(3, "database unreachable at stop - waiting rows are not stored");
  } else if (status == 0 && g_data.started) {
    store_remaining();
    // The rows of the final flush belong in the utilization history and the row counters too.
    if (!g_stop_abandoned) publish_utilization();
  }
  insert_streams_close();
  if (g_data.flow != nullptr) flow_session_close(g_data.flow, &g_child.db);
  db_close(&g_child.db, 0);
  avltree_destroy(g_data.collectors);
  g_data.collectors = nullptr;
  avltree_destroy(g_data.exclusions);
  g_data.exclusions = nullptr;
  ring_claim_lane(&g_data.ring, static_cast<uint32_t>(g_data.id_db), 0);
  ring_detach(&g_data.ring);
  log_write(0, "Data process %d finished", g_data.id_db);
  exit(status);
}
