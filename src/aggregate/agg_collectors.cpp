// The 10-second reload of the aggregation process's collectors from x_coll.
#include <cstdio>
#include <cstdlib>

#include "aggregate/agg_state.h"
#include "aggregate/aggregation.h"
#include "aggregate/table_maintenance.h"
#include "core/child.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"

namespace {

// Result columns of the collector query.
enum Column {
  // The values index the row, so their order must match the SELECT list in reload_agg_collectors,
  // from id at 0 to part at 16. A column added to one must be added at the same place in the
  // other.
  kId,
  kFh,
  kFd,
  kFw,
  kFm,
  kNh,
  kNd,
  kNw,
  kNm,
  kSd,
  kSw,
  kSm,
  kRfd,
  kRfw,
  kRfm,
  kIcompress,
  kPart
};

constexpr double kRatioMost = 20;

// The order of calls matters: daily needs the hourly names already filled in, and weekly and
// monthly both need the daily names.
void take_formats(AggCollector* c, MYSQL_ROW row) {
  select_columns(row[kFh], kTableHourly, nullptr, nullptr, nullptr, c->hourly_names, nullptr);
  select_columns(row[kFd], kTableDaily, c->daily_definitions, nullptr, c->daily_group, c->daily_names,
                 c->hourly_names);
  select_columns(row[kFw], kTableWeekly, c->weekly_definitions, nullptr, c->weekly_group, c->weekly_names,
                 c->daily_names);
  select_columns(row[kFm], kTableMonthly, c->monthly_definitions, nullptr, c->monthly_group, c->monthly_names,
                 c->daily_names);
}

// Runs at every reload, unlike take_formats, so changed counts, steps and ratios reach a collector
// that already exists.
void take_settings(AggCollector* c, MYSQL_ROW row) {
  c->nh = agg_count(row[kNh]);
  c->nd = agg_count(row[kNd]);
  c->nw = agg_count(row[kNw]);
  c->nm = agg_count(row[kNm]);
  c->sd = agg_step(row[kSd], 3600);
  c->sw = agg_step(row[kSw], 86400);
  c->sm = agg_step(row[kSm], 86400);
  c->rfd = agg_ratio(row[kRfd], 3);
  c->rfw = agg_ratio(row[kRfw], 0.5);
  c->rfm = agg_ratio(row[kRfm], 0.5);
  c->icompress = agg_count(row[kIcompress]);
  c->part = agg_count(row[kPart]);
}

AggCollector* create_collector(int32_t id, MYSQL_ROW row) {
  auto* c = static_cast<AggCollector*>(zalloc(sizeof(AggCollector)));
  if (c == nullptr) {
    log_write(3, "error while creating collector item");
    aggregation_exit(1);
    return nullptr;
  }
  // The id is the tree key and must be set before the insert.
  c->id = id;
  take_formats(c, row);
  if (avltree_insert(g_agg.collectors, c) != 0) {
    // The tree did not take the collector, so it is freed here; after a successful insert it must
    // not be.
    free(c);
    log_write(3, "error while creating collector item id=%d", id);
    aggregation_exit(1);
    return nullptr;
  }
  g_agg.collector_count++;
  // A new collector is handed out only after its registry and any interrupted work have been dealt
  // with; a failure of either ends the process.
  if (reconcile_registry(id) != 0 || recover_dirty(id) != 0) {
    aggregation_exit(1);
    return nullptr;
  }
  return c;
}

}  // namespace

int32_t agg_count(const char* text) {
  return static_cast<int32_t>(field_to_int64(text));
}

int32_t agg_step(const char* text, int32_t null_default) {
  return text == nullptr ? null_default : static_cast<int32_t>(field_to_int64(text));
}

// NULL and 0 both give the default, and large values are capped: with a default of 3, "0" gives 3
// and "25" gives 20. A negative value passes unchanged and keeps its special meaning.
double agg_ratio(const char* text, double null_default) {
  double r = text == nullptr ? 0 : field_to_double(text);
  if (r == 0) return null_default;
  return r > kRatioMost ? kRatioMost : r;
}

AggCollector* agg_collector_find(int32_t id) {
  return static_cast<AggCollector*>(avltree_find(g_agg.collectors, avl_key(&id)));
}

void reload_agg_collectors() {
  std::string sql = sql_printf(
      "SELECT id,fh,fd,fw,fm,nh,nd,nw,nm,sd,sw,sm,rfd,rfw,rfm,icompress,part from x_coll WHERE id_unit=%d "
      "AND "
      "id_db=%d AND enabled=1",
      g_settings.unit_id, g_agg.id_db);
  MYSQL_RES* result = db_select(&g_child.db, sql.c_str(), 1);
  if (result != nullptr) {
    while (MYSQL_ROW row = db_fetch_row(result)) {
      if (row[kId] == nullptr) continue;
      const auto id = static_cast<int32_t>(strtol(row[kId], nullptr, 10));
      AggCollector* c = agg_collector_find(id);
      if (c == nullptr) c = create_collector(id, row);
      // Leaves the loop instead of returning, so that the result is still freed.
      if (c == nullptr || g_agg.exiting) break;
      take_settings(c, row);
    }
    db_free_result(result);
  }
  // A failed or empty query is tolerated once a collector exists: the known ones keep their last
  // settings. Without one the process ends.
  if (g_agg.collector_count > 0 || g_agg.exiting) return;
  log_write(3, "no collector found !!!");
  aggregation_exit(1);
}
