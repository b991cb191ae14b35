// The worker's live figures for the metrics endpoint: every collector's running totals, copied
// into the shared metrics area once a second (the receive path itself never touches the area).
#include "worker/worker_metrics.h"

#include <algorithm>
#include <vector>

#include "flow/process_flow.h"
#include "decode/sflow_counters.h"
#include "collector/worker_collector.h"
#include "collector/worker_state.h"
#include "core/metrics_area.h"
#include "core/metrics_names.h"

// Publishes one snapshot per call: first the totals of each collector in the worker's tree, then
// the interface counters kept for those same collectors. The collector pass and the interface pass
// each run between their own begin and end calls. Between them the list of present ids is rebuilt,
// since both the expiry and the interface walk depend on it.
static_assert(WV_COUNT <= kMetricsValues, "a collector slot holds every worker figure");
static_assert(SV_COUNT == kMetricsInterfaceValues, "an interface slot holds every interface figure");
static_assert(kMaxSflowInterfaces <= kMetricsInterfaceSlots, "a worker's interfaces fit the area");

namespace {

std::vector<int32_t> g_present;  // the worker's collector ids, ascending as the tree holds them

// Binary search needs g_present sorted, so this may be handed out as a callback only after the
// sort in worker_metrics_publish.
bool collector_present(int32_t cid) {
  return std::binary_search(g_present.begin(), g_present.end(), cid);
}

void put_interface(const SflowInterfaceKey& key, const SflowInterfaceCounters& n, void*) {
  // Zeroed first, so a figure added to the enum but not assigned here is published as 0 rather
  // than as stack garbage.
  uint64_t v[SV_COUNT] = {};
  v[SV_SPEED] = n.speed;
  v[SV_IN_OCTETS] = n.in_octets;
  v[SV_IN_PACKETS] = n.in_packets;
  v[SV_IN_ERRORS] = n.in_errors;
  v[SV_IN_DISCARDS] = n.in_discards;
  v[SV_OUT_OCTETS] = n.out_octets;
  v[SV_OUT_PACKETS] = n.out_packets;
  v[SV_OUT_ERRORS] = n.out_errors;
  v[SV_OUT_DISCARDS] = n.out_discards;
  metrics_interface_put(key.collector, g_worker.port, key.agent, key.sub_agent, key.if_index, v, SV_COUNT);
}

}  // namespace

void worker_metrics_publish() {
  metrics_proc_touch();
  metrics_collectors_begin();
  AvlIterator it{};
  // The worker's loop polls this between receive steps, so the tree and the totals stand still
  // during the copy.
  for (void* p = avltree_first(&it, g_worker.collectors); p != nullptr; p = avltree_next(&it)) {
    const auto* c = static_cast<const WorkerCollector*>(p);
    const CounterSet& t = c->counters.total;
    uint64_t v[WV_COUNT] = {};
    v[WV_BYTES] = t.num_bytes;
    v[WV_PCKS] = t.num_pcks;
    v[WV_FWD] = t.num_fwd;
    v[WV_FLOWS] = t.num_flows;
    v[WV_FLAT_FUTURE] = t.num_flat_future;
    v[WV_FILTER] = t.num_filter;
    v[WV_FILTER_DENY] = t.num_filter_deny;
    v[WV_FILTER_ALLOW] = t.num_filter_allow;
    v[WV_FILTER_MODIFY] = t.num_filter_modify;
    v[WV_BADSRC] = t.num_badsrc;
    v[WV_BADVER] = t.num_badver;
    v[WV_BADFLOWS] = t.num_badflows;
    v[WV_FULLBUF] = t.num_fullbuf;
    v[WV_FULLBUFB] = t.num_fullbufb;
    v[WV_FULLBUFP] = t.num_fullbufp;
    v[WV_NOCONS] = t.num_nocons;
    v[WV_APP_EVICTED] = t.num_app_evicted;
    v[WV_TMPL_REFUSED] = t.num_tmpl_refused;
    v[WV_TMPL_EXPIRED] = t.num_tmpl_expired;
    v[WV_TMPL_UNKNOWN] = t.num_tmpl_unknown;
    v[WV_SET_MALFORMED] = t.num_set_malformed;
    v[WV_DGRAM_SHORT] = t.num_dgram_short;
    v[WV_V9_COUNT_SHORT] = t.num_v9_count_short;
    v[WV_SFLOW_DGRAM_LOST] = t.num_sflow_dgram_lost;
    v[WV_SFLOW_SAMPLE_LOST] = t.num_sflow_sample_lost;
    v[WV_SFLOW_DROPS] = t.num_sflow_drops;
    v[WV_FWD_REFUSED] = t.num_fwd_refused;
    v[WV_SFLOW_IF_REFUSED] = t.num_sflow_if_refused;
    // Unlike its neighbours this is not a running total of the collector: it is asked from the
    // interface store by collector id.
    v[WV_SFLOW_IF_KEPT] = sflow_interfaces_kept(c->id);
    v[WV_FLEN_MIN] = t.num_flen_min;
    v[WV_FLEN_MAX] = t.num_flen_max;
    // The slots hold whole numbers, so the averages are converted, here and for WV_FLAT_AVG.
    v[WV_FLEN_AVG] = static_cast<uint64_t>(t.num_flen_avg);
    v[WV_FLAT_MIN] = t.num_flat_min;
    v[WV_FLAT_MAX] = t.num_flat_max;
    v[WV_FLAT_AVG] = static_cast<uint64_t>(t.num_flat_avg);
    metrics_collector_put('w', c->id, g_worker.port, static_cast<int>(c->id_db), v, WV_COUNT);
  }
  metrics_collectors_end();

  // Rebuilt on every call, so a collector that has left the tree drops out of the list too.
  g_present.clear();
  for (void* p = avltree_first(&it, g_worker.collectors); p != nullptr; p = avltree_next(&it))
    g_present.push_back(static_cast<const WorkerCollector*>(p)->id);
  // Keeps the search in collector_present valid whatever order the tree walk gives.
  std::sort(g_present.begin(), g_present.end());
  // Comes before the walk below, so that what expires now is not published once more.
  sflow_interfaces_expire(process_flow_now(), collector_present);
  metrics_interfaces_begin();
  for (int32_t cid : g_present) sflow_interfaces_each(cid, put_interface, nullptr);
  metrics_interfaces_end();
}
