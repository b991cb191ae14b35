// The worker's figures in x_stat: its own pid and CPU time, and every collector's counters.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "core/child.h"
#include "core/settings.h"
#include "core/stats.h"
#include "decode/template_state.h"
#include "worker/worker_tasks.h"

namespace {

// Writes the worker's process figures and all its collectors' counters to the statistics table,
// batched into as few large statements as the size limit allows. One pass walks the collector
// tree, starts a new set of hour counters where the clock hour has changed, and appends each
// collector's rows to a shared text that is sent when it grows too long and once more at the end.
// The pass closes by saving the templates, if a state directory is set.
constexpr size_t kStatementBuffer = 950000;
// Checked before a collector is appended, so its rows must fit in the remainder: 950000 - 855000
// leaves 95000 bytes. A text of exactly 855000 bytes still takes one more collector.
constexpr size_t kStatementSendAt = 855000;

// Lists the counters as name and value pairs, the running total under the plain name and the
// current hour under the same name with _hour. A new counter needs both entries here to show up in
// both forms.
void append_collector(std::string& sql, const WorkerCollector* c) {
  // Kept as a named local because id below refers to its text until the last append.
  const StatsId stats_id = stats_id_collector(c->id);
  const char* id = stats_id.text;
  const CounterSet& t = c->counters.total;
  const CounterSet& h = c->counters.hour;
  const struct {
    const char* name;
    uint64_t value;
  } rows[] = {
      {"num_bytes", t.num_bytes},
      {"num_bytes_hour", h.num_bytes},
      {"num_pcks", t.num_pcks},
      {"num_pcks_hour", h.num_pcks},
      {"num_fwd", t.num_fwd},
      {"num_fwd_hour", h.num_fwd},
      {"num_flows", t.num_flows},
      {"num_flows_hour", h.num_flows},
      {"num_flen_min", t.num_flen_min},
      {"num_flen_max", t.num_flen_max},
      {"num_flen_avg", static_cast<uint64_t>(t.num_flen_avg)},
      {"num_flen_min_hour", h.num_flen_min},
      {"num_flen_max_hour", h.num_flen_max},
      {"num_flen_avg_hour", static_cast<uint64_t>(h.num_flen_avg)},
      {"num_flat_min", t.num_flat_min},
      {"num_flat_max", t.num_flat_max},
      {"num_flat_avg", static_cast<uint64_t>(t.num_flat_avg)},
      {"num_flat_min_hour", h.num_flat_min},
      {"num_flat_max_hour", h.num_flat_max},
      {"num_flat_avg_hour", static_cast<uint64_t>(h.num_flat_avg)},
      {"num_flat_future", t.num_flat_future},
      {"num_flat_future_hour", h.num_flat_future},
      {"num_filter", t.num_filter},
      {"num_filter_hour", h.num_filter},
      {"num_filter_deny", t.num_filter_deny},
      {"num_filter_deny_hour", h.num_filter_deny},
      {"num_filter_allow", t.num_filter_allow},
      {"num_filter_allow_hour", h.num_filter_allow},
      {"num_filter_modify", t.num_filter_modify},
      {"num_filter_modify_hour", h.num_filter_modify},
      {"num_badsrc", t.num_badsrc},
      {"num_badsrc_hour", h.num_badsrc},
      {"num_badver", t.num_badver},
      {"num_badver_hour", h.num_badver},
      {"num_badflows", t.num_badflows},
      {"num_badflows_hour", h.num_badflows},
      {"num_fullbuf", t.num_fullbuf},
      {"num_fullbuf_hour", h.num_fullbuf},
      {"num_fullbufb", t.num_fullbufb},
      {"num_fullbufb_hour", h.num_fullbufb},
      {"num_fullbufp", t.num_fullbufp},
      {"num_fullbufp_hour", h.num_fullbufp},
      {"num_nocons", t.num_nocons},
      {"num_nocons_hour", h.num_nocons},
      {"num_app_evicted", t.num_app_evicted},
      {"num_app_evicted_hour", h.num_app_evicted},
      {"num_tmpl_refused", t.num_tmpl_refused},
      {"num_tmpl_refused_hour", h.num_tmpl_refused},
      {"num_tmpl_expired", t.num_tmpl_expired},
      {"num_tmpl_expired_hour", h.num_tmpl_expired},
      {"num_tmpl_unknown", t.num_tmpl_unknown},
      {"num_tmpl_unknown_hour", h.num_tmpl_unknown},
      {"num_set_malformed", t.num_set_malformed},
      {"num_set_malformed_hour", h.num_set_malformed},
      {"num_dgram_short", t.num_dgram_short},
      {"num_dgram_short_hour", h.num_dgram_short},
      {"num_v9_count_short", t.num_v9_count_short},
      {"num_v9_count_short_hour", h.num_v9_count_short},
      {"num_sflow_dgram_lost", t.num_sflow_dgram_lost},
      {"num_sflow_dgram_lost_hour", h.num_sflow_dgram_lost},
      {"num_sflow_sample_lost", t.num_sflow_sample_lost},
      {"num_sflow_sample_lost_hour", h.num_sflow_sample_lost},
      {"num_sflow_drops", t.num_sflow_drops},
      {"num_sflow_drops_hour", h.num_sflow_drops},
      {"num_fwd_refused", t.num_fwd_refused},
      {"num_fwd_refused_hour", h.num_fwd_refused},
      {"num_sflow_if_refused", t.num_sflow_if_refused},
      {"num_sflow_if_refused_hour", h.num_sflow_if_refused},
  };
  // The averages were cast to whole numbers in the table, which cuts off a fraction: 64.9 is
  // stored as 64.
  for (const auto& row : rows) stat_append_u64(sql, id, row.name, row.value);
  // Appended apart from the table, whose values are unsigned 64-bit, because the start time is a
  // signed 32-bit number.
  stat_append_int(sql, id, "start", c->start_time);
}

}  // namespace

void worker_stats_task() {
  // Static so that the large buffer is allocated once: clear() empties the text but keeps its
  // capacity for the next pass.
  static std::string sql;
  sql.clear();
  sql.reserve(kStatementBuffer);
  stat_append_int(sql, g_child.stat_id, "pid", static_cast<int32_t>(getpid()));
  rusage usage{};
  // Sums whole seconds of user and system time and ignores the microseconds: 1.9 s and 1.8 s give
  // 2. If the call fails, the row is left out of this pass.
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    stat_append_uint(sql, g_child.stat_id, "ru_time",
                     static_cast<uint32_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec));
  }
  // Read once, so that all collectors of a pass are compared with the same hour.
  int32_t hour = static_cast<int32_t>(time(nullptr) / 3600);
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_worker.collectors); p != nullptr; p = avltree_next(&it)) {
    auto* c = static_cast<WorkerCollector*>(p);
    // The text is sent between two collectors, never within one. The next append then starts from
    // an empty text, just as the pid row does at the top.
    if (sql.size() > kStatementSendAt) {
      db_query(&g_child.db, sql.c_str(), 1);
      sql.clear();
    }
    // Comes before the hour check, so anything it adds to the hour counters when the hour turns is
    // cleared with the old hour, and before the append, so this pass reports it.
    app_count_evictions(c);
    // Tests for a different hour, not a later one, so a clock set back also starts a fresh set.
    // The totals are not touched.
    if (hour != c->hour_stamp) {
      c->hour_stamp = hour;
      c->counters.hour = CounterSet{};
    }
    append_collector(sql, c);
  }
  // There is always something to send: the pid row if there are no collectors, otherwise at least
  // the rows of the last one, which are appended after any earlier send.
  db_query(&g_child.db, sql.c_str(), 1);
  // Templates learnt since the last pass go to the state file: at most once a pass.
  if (g_settings.state_dir != nullptr && g_settings.state_dir[0] != '\0') {
    // Passes the whole tree with the worker's port. A null or empty state_dir turns saving off.
    template_state_save(g_settings.state_dir, g_worker.port, g_worker.collectors);
  }
}
