/*
 * Publishes each collector's figures to the shared metrics area, as one walk of the collector tree
 * between metrics_collectors_begin and metrics_collectors_end. Stored-row and fast-path counters
 * are read from the store on every call. Figures that belong to the detectors' feeding thread are
 * read only after detectors_sync, then kept in the metrics_ fields so that the calls in between
 * repeat the last values read.
 */
#include "store/data_metrics.h"

#include <ctime>

#include "anomaly/detector_common.h"
#include "anomaly/detectors.h"
#include "anomaly/fast_floods.h"
#include "core/metrics_area.h"
#include "core/metrics_names.h"
#include "store/collector_store.h"

namespace {

// The detectors' untracked counts belong to their feeding thread; reading them means waiting for
// it, which is done only this often.
constexpr time_t kDetectorReadSeconds = 10;
// Starting from 0 makes the first call with the database present read the detectors at once.
time_t g_detectors_read = 0;

}  // namespace

void data_metrics_publish() {
  metrics_proc_touch();
  const time_t now = time(nullptr);
  // During an outage the detectors are not waited for and the kept figures go out; the stamp stays
  // old meanwhile.
  const bool read_detectors = !g_data.database_away && now - g_detectors_read >= kDetectorReadSeconds;
  if (read_detectors) {
    detectors_sync();
    g_detectors_read = now;
  }
  metrics_collectors_begin();
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_data.collectors); p != nullptr; p = avltree_next(&it)) {
    auto* c = static_cast<CollectorStore*>(p);
    uint64_t v[DV_COUNT] = {};
    v[DV_BADTIME] = c->num_badtime;
    v[DV_CBADTIME] = c->num_cbadtime;
    v[DV_ROWS] = c->num_rows;
    v[DV_ROWS_DISCARDED] = c->num_rows_discarded;
    if (read_detectors) {
      c->metrics_untracked = c->detectors.num_untracked;
      c->metrics_entries = c->detectors.entries_peak;
      // Restarted at each read, so that a peak covers only the time since the previous one.
      c->detectors.entries_peak = 0;
      c->metrics_hosts6 = c->detectors.hosts6_peak;
      c->detectors.hosts6_peak = 0;
    }
    v[DV_UNTRACKED] = c->metrics_untracked;
    v[DV_ENTRIES] = c->metrics_entries;
    v[DV_ENTRY_BOUND] = detector_entry_limit();
    v[DV_HOSTS6] = c->metrics_hosts6;
    v[DV_HOST6_BOUND] = detector_entry_limit();
    // The fast path counts on this thread: read at every publication.
    v[DV_FAST_ENTRIES] = c->detectors.fast_peak;
    c->detectors.fast_peak = 0;
    v[DV_FAST_ENTRY_BOUND] = fast_floods_entry_limit();
    v[DV_FAST_UNTRACKED] = c->detectors.fast_untracked;
    v[DV_EARLY_FINDINGS] = c->detectors.early_found;
    metrics_collector_put('d', c->id, 0, g_data.id_db, v, DV_COUNT);
  }
  metrics_collectors_end();
}
