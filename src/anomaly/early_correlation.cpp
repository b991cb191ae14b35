#include "anomaly/early_correlation.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "anomaly/correlation.h"
#include "anomaly/correlation_sql.h"
#include "anomaly/incident_hook.h"
#include "core/child.h"
#include "core/helpers.h"

namespace {

// Whether x_na_an has the column, as last looked up: a table of an older schema holds no early
// finding, and the query would fail (and be logged) every second.
enum class Column { unknown, present, missing };
Column g_column = Column::unknown;
time_t g_checked = 0;
constexpr time_t kRecheck = 300;
// The newest early finding a poll has handed to correlation: one that a failed statement left
// uncorrelated waits for the periodic pass instead of making every poll correlate its collector
// again.
int64_t g_seen = 0;

bool column_present(DbSession** db) {
  const time_t now = time(nullptr);
  if (g_column == Column::present) return true;
  if (g_column == Column::missing && now - g_checked < kRecheck) return false;
  SqlResult result = sql_select(db, "SHOW COLUMNS FROM x_na_an LIKE 'early'");
  if (result == nullptr) return false;
  g_checked = now;
  g_column = db_fetch_row(result.get()) != nullptr ? Column::present : Column::missing;
  return g_column == Column::present;
}

}  // namespace

int early_correlation_poll(DbSession** db, int unit_id) {
  if (*db == nullptr || !column_present(db)) return 0;
  std::vector<uint32_t> cids;
  {
    // i_early (early, id_al) answers this from the index: only early rows not yet correlated.
    SqlResult waiting = sql_select(
        db, sql_printf("SELECT a.cid,MAX(a.id) FROM x_na_an a, x_coll c WHERE a.early=1 AND a.id_al IS NULL "
                       "AND a.id>%lld AND c.id=a.cid AND c.id_unit=%d AND c.enabled=1 GROUP BY a.cid",
                       static_cast<long long>(g_seen), unit_id));
    if (waiting == nullptr) {
      g_column = Column::unknown;  // perhaps dropped since: looked up again
      return 0;
    }
    while (MYSQL_ROW row = db_fetch_row(waiting.get())) {
      cids.push_back(static_cast<uint32_t>(field_to_int64(row[0])));
      g_seen = std::max(g_seen, field_to_int64(row[1]));
    }
  }
  for (const uint32_t cid : cids) {
    if (child_stopping()) break;
    correlate(db, cid);
  }
  if (cids.empty() || child_stopping()) return static_cast<int>(cids.size());
  incident_hook_poll(db);
  incident_figures_publish(db);
  return static_cast<int>(cids.size());
}
