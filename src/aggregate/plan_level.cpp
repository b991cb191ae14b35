// Which source goes into which target, and in what order.
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "aggregate/table_maintenance.h"
#include "aggregate/time_aggregation.h"
#include "core/log.h"
#include "core/settings.h"

namespace {

// The pending list without every source already recorded in `agg_c`.
std::string without_done(const std::string& pending, const char* agg_c) {
  if (agg_c == nullptr || agg_c[0] == '\0') return pending;
  const std::string done = agg_c;
  std::string kept;
  size_t at = 0;
  while (at <= pending.size()) {
    size_t comma = pending.find(',', at);
    if (comma == std::string::npos) comma = pending.size();
    const std::string source = pending.substr(at, comma - at);
    if (!source.empty() && done.find(source) == std::string::npos) {
      if (!kept.empty()) kept += ',';
      kept += source;
    }
    at = comma + 1;
  }
  return kept;
}

// Hourly tables are written without an index; the reads of the rounds want one on `st`.
void index_source(const char* source) {
  if (g_settings.indexing == 0) return;
  const std::string table = sql_identifier(source);
  MYSQL_RES* result = db_select(g_agg.flow, sql_printf("SHOW INDEX FROM %s", table.c_str()).c_str(), 1);
  if (result == nullptr) return;
  const bool has_index = db_fetch_row(result) != nullptr;
  db_free_result(result);
  if (has_index) return;
  log_write(5, "time index on hourly table %s (start)", source);
  const time_t began = time(nullptr);
  if (db_query(g_agg.flow, sql_printf("CREATE INDEX i_st ON %s (st)", table.c_str()).c_str(), 1) != 0) {
    log_write(3, "time index failed");
  } else {
    log_write(5, "time index on hourly table %s (finish %ds)", source,
              static_cast<int>(time(nullptr) - began));
  }
}

}  // namespace

int32_t level_step(int level, int32_t configured) {
  switch (level) {
    case 0:
      return configured == 600 || configured == 1800 || configured == 3600 ? configured : 3600;
    case 1:
      return configured == 21600 || configured == 43200 || configured == 86400 ? configured : 86400;
    default:
      return configured == 43200 || configured == 86400 ? configured : 86400;
  }
}

LevelSettings level_settings(const AggCollector* c, int level) {
  switch (level) {
    case 0:
      return {level_step(0, c->sd), c->rfd, c->daily_group, c->daily_names, c->daily_definitions, 'd'};
    case 1:
      return {level_step(1, c->sw), c->rfw, c->weekly_group, c->weekly_names, c->weekly_definitions, 'w'};
    default:
      return {level_step(2, c->sm), c->rfm, c->monthly_group, c->monthly_names, c->monthly_definitions, 'm'};
  }
}

int plan_level(AggCollector* c, const char* source_family, const char* target_family, int level,
               int32_t max) {
  log_write(7, "checking collector %d - table %s", c->id, source_family);
  std::map<std::string, TargetItem> items;  // ordered by name: oldest period first

  std::string sql =
      sql_printf("SELECT name from x_table WHERE name LIKE '%s%d\\_%%' AND flag=''", source_family, c->id);
  MYSQL_RES* result = db_select(g_agg.flow, sql.c_str(), 1);
  if (result == nullptr) return 0;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] == nullptr) continue;
    std::string target;
    const int r = target_name(level, row[0], &target);
    if (r == -100) continue;
    if (r < 0) {
      log_write(4, "bad format of table %s - ignoring table (err=%d)", row[0], r);
      continue;
    }
    auto found = items.find(target);
    if (found != items.end()) {
      found->second.pending += ',';
      found->second.pending += row[0];
    } else {
      items.emplace(target, TargetItem{target, false, row[0]});
      log_write(7, "adding %s to %s", row[0], target.c_str());
    }
  }
  db_free_result(result);

  // Without the targets' agg_c lists a source could be aggregated twice: nothing is done then.
  sql = sql_printf("SELECT name,agg_c from x_table WHERE name LIKE '%s%d\\_%%'", target_family, c->id);
  result = db_select(g_agg.flow, sql.c_str(), 1);
  if (result == nullptr) return 0;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] == nullptr) continue;
    auto found = items.find(row[0]);
    if (found == items.end()) found = items.emplace(row[0], TargetItem{row[0], false, ""}).first;
    found->second.registered = true;
    found->second.pending = without_done(found->second.pending, row[1]);
  }
  db_free_result(result);

  const int total = static_cast<int>(items.size());
  int k = 0;
  for (auto& [name, item] : items) {
    const int num = total - k++;
    bool worked = false;
    for (const std::string& source : agg_split_names(item.pending)) {
      log_write(7, "preparing table %s level %d num=%d max=%d", source.c_str(), level, num, max);
      if (max < num) continue;  // older than the newest `max` periods: left to retention
      const int target_check = check_table(name.c_str());
      const int source_check = target_check == 0 ? check_table(source.c_str()) : 0;
      if (target_check == -2 || source_check == -2) {
        // Broken beyond repair: the other sources and collectors go on, this one is kept.
        agg_hold_source(source.c_str());
        continue;
      }
      if (target_check != 0 || source_check != 0) {
        aggregation_exit(1);
        return 0;
      }
      int r;
      if (level == 0) {
        index_source(source.c_str());
        r = aggregate_table(c, &item, source.c_str(), 0);
      } else {
        r = aggregate_table(c, &item, source.c_str(), level);
      }
      // A source whose rows did not reach the target (it could not be counted, or the target cannot
      // take its columns) waits for the next pass, and retention keeps it meanwhile.
      if (r != 0) {
        agg_hold_source(source.c_str());
        continue;
      }
      if (level == 0) drop_old_tables(c->id, "h", c->nh, source.c_str());
      worked = true;
    }
    if (worked) return 1;
  }
  return 0;
}
