// One source table summed into one target table through the unit's temporary tables.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "aggregate/column_plan.h"
#include "aggregate/table_maintenance.h"
#include "aggregate/time_aggregation.h"
#include "core/calendar.h"
#include "core/child.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"
#include "db/table_registry.h"

namespace {

constexpr int kMemoryShareMost = 85;
constexpr int64_t kPreaggregateAbove = 1000000;
constexpr int32_t kPreaggregateRoundsMost = 3;
constexpr int kSlices = 10;
constexpr int64_t kWholeBelow = 99999;

// Any failure from here on ends the process: recover_dirty and clean_temp_tables undo the rest at
// the next start.
void fail(const char* message, const char* argument = nullptr) {
  if (argument != nullptr) {
    log_write(3, message, argument);
  } else {
    log_write(3, "%s", message);
  }
  aggregation_exit(1);
}

struct Statements {
  std::string aggregates;  // ",sum(bytes) as bytes,sum(pck) as pck,<group list>"
  std::string group_by;    // " GROUP BY <group list>" or empty
  std::string engine;      // " ENGINE=MEMORY" or empty
  std::string option;      // " SQL_BIG_RESULT" or empty
};

bool run(const std::string& sql) {
  return db_query(g_agg.flow, sql.c_str(), 1) == 0;
}

// One statement filling a temporary table from `from` (with an optional time range): the first of
// a series creates it.
std::string fill(const std::string& tmp, bool create, const Statements& s, int32_t st,
                 const std::string& from, const std::string& range) {
  std::string sql =
      create
          ? sql_printf(
                "CREATE TABLE IF NOT EXISTS %s (st int,bytes bigint unsigned,pck bigint unsigned)%s SELECT%s "
                "SQL_NO_CACHE (%d)as st",
                tmp.c_str(), s.engine.c_str(), s.option.c_str(), st)
          : sql_printf("INSERT INTO %s SELECT%s SQL_NO_CACHE (%d)as st", tmp.c_str(), s.option.c_str(), st);
  sql += s.aggregates;
  sql += " FROM ";
  sql += from;
  sql += range;
  sql += s.group_by;
  sql += " ORDER BY NULL";
  return sql;
}

std::string target_options(const AggCollector* c, const LevelSettings& level, const std::string& target) {
  char options[kTableOptionsSize];
  uint64_t estimate = 0;
  if (c->part != 0) {
    char pattern[64];
    table_pattern(pattern, sizeof pattern, level.family, c->id);
    estimate = rows_estimate(g_agg.flow, pattern, 3);
  }
  const int32_t st = table_start_time(target.c_str());
  const int32_t et = table_end_time(target.c_str());
  table_options(options, sizeof options, c->icompress, c->part, estimate, st, et - st + 1);
  return options;
}

// The columns of an existing target as its registry row lists them (the table itself when the row
// has none); empty when neither can be read.
std::vector<std::string> described_columns(const char* table) {
  std::vector<std::string> columns;
  MYSQL_RES* result = db_select(g_agg.flow, sql_printf("DESC %s", sql_identifier(table).c_str()).c_str(), 1);
  if (result == nullptr) return columns;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] != nullptr) columns.emplace_back(row[0]);
  }
  db_free_result(result);
  return columns;
}

std::vector<std::string> target_columns(const char* target) {
  std::vector<std::string> columns;
  MYSQL_RES* result = db_select(
      g_agg.flow,
      sql_printf("SELECT field FROM x_table WHERE name='%s'", sql_literal(g_agg.flow, target).c_str())
          .c_str(),
      1);
  if (result != nullptr) {
    if (MYSQL_ROW row = db_fetch_row(result); row != nullptr && row[0] != nullptr)
      columns = agg_split_names(row[0]);
    db_free_result(result);
  }
  if (!columns.empty()) return columns;
  return described_columns(target);
}

// The first column of the group list that a source made under older formats does not have, or
// empty when it has them all (or cannot be described: the fill statement then reports). A table made
// before the IPv6 address columns held no IPv6 addresses: those columns are filled empty instead.
std::string missing_in_source(const char* source, const char* group) {
  const std::vector<std::string> have = described_columns(source);
  if (have.empty()) return "";
  for (const std::string& column : agg_split_names(group)) {
    if (column == "sip6" || column == "dip6" || column == "nh6" || column == "rt6") continue;
    if (std::find(have.begin(), have.end(), column) == have.end()) return column;
  }
  return "";
}

// The column list rows are moved by. A collector's formats may have changed since the target was
// made: every column the target has must come from the source, whose extra columns are summed away
// by the target's readers. Empty when the target cannot take the source's rows.
std::string move_columns(const std::vector<std::string>& target, const char* source_names,
                         std::string* missing) {
  const std::vector<std::string> have = agg_split_names(source_names);
  std::string list;
  for (const std::string& column : target) {
    if (std::find(have.begin(), have.end(), column) == have.end()) {
      if (!missing->empty()) *missing += ',';
      *missing += column;
      continue;
    }
    if (!list.empty()) list += ',';
    list += column;
  }
  return missing->empty() ? list : std::string();
}

// Values an old-shaped target cannot hold are clamped to its range, and said with their count.
int count_clamped(const AggCollector* c, const char* source, const char* target, const ColumnPlan& plan) {
  const std::string sql =
      sql_printf("SELECT count(*) FROM %s WHERE %s", sql_identifier(source).c_str(), plan.clamped.c_str());
  MYSQL_RES* result = db_select(g_agg.flow, sql.c_str(), 1);
  if (result == nullptr) {
    log_write(3, "error while analyzing table %s", source);
    return -1;
  }
  MYSQL_ROW row = db_fetch_row(result);
  const int64_t rows = row != nullptr && row[0] != nullptr ? field_to_int64(row[0]) : 0;
  db_free_result(result);
  if (rows > 0) {
    log_write(4,
              "collector %d - %lld rows of %s hold values above 65535 (columns %s): the older table %s holds "
              "them as 65535",
              c->id, static_cast<long long>(rows), source, plan.narrowed.c_str(), target);
  }
  return 0;
}

// One source's way into one target, as the steps below work it out.
struct Pass {
  AggCollector* c;
  TargetItem* item;
  const char* source;
  const char* target;
  LevelSettings ls;
  std::string tmp;   // the summed rows, moved into the target at the end
  std::string tmpq;  // a round's preaggregated slices
  std::string columns{};
  int64_t count = 0;  // rows of the source
  bool memory = false;
  Statements s{};
  int32_t start = 0, end = 0;
  int threshold = 0;
};

// Rows are moved by name: a target made under other formats takes what it has columns for, and
// one that lacks columns the source cannot fill is left alone instead of stopping the process.
// 0, or -2 when the source or the target is skipped.
int choose_columns(Pass& p) {
  if (const std::string gap = missing_in_source(p.source, p.ls.group); !gap.empty()) {
    if (agg_first_in_hour(std::string("source ") + p.source, agg_now())) {
      log_write(3, "table %s has no column %s for %s - skipping it", p.source, gap.c_str(), p.target);
    }
    return -2;
  }
  p.columns = p.ls.names;
  if (p.item->registered) {
    std::string missing;
    p.columns = move_columns(target_columns(p.target), p.ls.names, &missing);
    if (p.columns.empty()) {
      if (agg_first_in_hour(std::string("shape ") + p.target, agg_now())) {
        log_write(3, "table %s cannot take the rows of %s (no source for column %s) - skipping it", p.target,
                  p.source, missing.empty() ? "list" : missing.c_str());
      }
      return -2;
    }
  }
  return 0;
}

// Temporary tables in memory while the server's memory tables have room for them, on disk otherwise.
void choose_engine(Pass& p) {
  const int share = memory_share(p.source);
  p.memory = share >= 0 && share <= kMemoryShareMost;
  if (p.memory) {
    p.s.engine = " ENGINE=MEMORY";
    log_write(5, "aggreg %s => %s - using memory based tables (%d%%)", p.source, p.target, share);
  } else {
    p.s.option = " SQL_BIG_RESULT";
    if (share < 0) {
      log_write(5, "aggreg %s => %s - using disk based tables (status %d)", p.source, p.target, share);
    } else {
      log_write(5, "aggreg %s => %s - using disk based tables (%d%%)", p.source, p.target, share);
    }
  }
}

// The sums and the group list of the fill statements, for the tables as they are: one created
// before the IPv6 columns lacks them, and its AS numbers and interface indexes are 16 bits wide.
// 0, or -1 when a table could not be described.
int plan_sums(Pass& p) {
  if (strstr(p.ls.names, "bytes") != nullptr) p.s.aggregates += ",sum(bytes) as bytes";
  if (strstr(p.ls.names, "pck") != nullptr) p.s.aggregates += ",sum(pck) as pck";
  ColumnTypes source_types;
  ColumnTypes target_types;
  if (!table_column_types(p.source, &source_types)) {
    log_write(3, "error while analyzing table %s", p.source);
    return -1;
  }
  if (p.item->registered && !table_column_types(p.target, &target_types)) {
    fail("error while analyzing table %s", p.target);
    return -1;
  }
  const ColumnPlan plan =
      plan_columns(p.ls.group, source_types, p.item->registered ? &target_types : nullptr);
  p.s.aggregates += plan.select;
  if (!plan.group.empty()) p.s.group_by = sql_printf(" GROUP BY %s", plan.group.c_str());
  if (!plan.clamped.empty() && count_clamped(p.c, p.source, p.target, plan) < 0) return -1;
  return 0;
}

// The source summed into the temporary table one round (a step of the level) at a time; a large
// source of few rounds is first summed in slices of a round. Then the byte threshold below which
// summed rows are not kept.
int fill_temporary(Pass& p, int32_t rounds) {
  const std::string from = sql_identifier(p.source);
  // Disk-based temporary tables are created without an engine, so they would get the server's
  // default, usually a transactional engine whose logging doubles the cost of every round and of
  // every scan after it. They are written once and read by this session only, and a crash throws
  // them away: the flow tables' own engine serves them best. Only they are created here without an
  // engine. Should the setting fail, the server's default still works, only slower.
  if (!p.memory) run("SET SESSION default_storage_engine=MyISAM");
  const int32_t step = p.ls.step;
  const bool pre = p.count > kPreaggregateAbove && rounds <= kPreaggregateRoundsMost && !p.memory;
  for (int32_t i = 0; i < rounds; ++i) {
    const int32_t w = p.start + i * step;
    if (pre) {
      log_write(6, "switching to preaggregation mode");
      const int32_t slice = step / kSlices;
      for (int k = 0; k < kSlices; ++k) {
        const int32_t xst = w + k * slice;
        const int32_t xet = w + (k + 1) * slice;
        log_write(6, "small agregation small_round=%2d/10 xst=%d xet=%d", k + 1, xst, xet);
        if (!run(fill(p.tmpq, k == 0, p.s, w, from, sql_printf(" WHERE st>=%d AND st<%d", xst, xet)))) {
          fail("error while aggregating into tmp table from %s", p.source);
          return -1;
        }
      }
    }
    const std::string& reads = pre ? p.tmpq : from;
    log_write(6, "big aggregation round=%d/%d lname=%s ltname=%s", i + 1, rounds, p.source, reads.c_str());
    const std::string range = rounds == 1 || pre ? "" : sql_printf(" WHERE st>=%d AND st<%d", w, w + step);
    if (!run(fill(p.tmp, i == 0, p.s, w, reads, range))) {
      fail("error while aggregating into tmp table from %s", p.source);
      return -1;
    }
    if (pre) table_drop(g_agg.flow, p.tmpq.c_str());
  }
  if (byte_threshold(p.tmp.c_str(), &p.threshold, p.ls.ratio) < 1) {
    fail("error while analyzing table %s", p.tmp.c_str());
    return -1;
  }
  return 0;
}

// The target's registry row says which source times are being added (a new target is created and
// registered first), so that a pass cut short is undone at the next start.
int mark_target(Pass& p) {
  std::string mark;
  if (p.item->registered) {
    mark = sql_printf("UPDATE x_table SET agg_w='st>=%d AND st<=%d' WHERE name='%s'", p.start, p.end,
                      sql_literal(g_agg.flow, p.target).c_str());
  } else {
    const std::string options = target_options(p.c, p.ls, p.item->name);
    if (table_create(g_agg.flow, p.target, p.ls.definitions, options.c_str()) != 0) {
      fail("error while creating new table %s", p.target);
      return -1;
    }
    p.item->registered = true;
    mark = sql_printf(
        "INSERT INTO x_table (name,id_db,field,agg_w,st,et,flag) VALUES ('%s',%d,'%s','st>=%d AND "
        "st<=%d','%d','%d','')",
        sql_literal(g_agg.flow, p.target).c_str(), g_agg.id_db, sql_literal(g_agg.flow, p.ls.names).c_str(),
        p.start, p.end, table_start_time(p.target), table_end_time(p.target));
  }
  if (!run(mark)) {
    fail("error while setting up fields for aggregation");
    return -1;
  }
  table_registry_copy(&g_child.db, g_agg.flow, g_agg.id_db);
  return 0;
}

int move_rows(const Pass& p) {
  if (p.count == 0) return 0;
  std::string move =
      sql_printf("INSERT INTO %s (%s) SELECT SQL_NO_CACHE %s FROM %s", sql_identifier(p.target).c_str(),
                 p.columns.c_str(), p.columns.c_str(), p.tmp.c_str());
  if (p.count > kWholeBelow && p.threshold != 0) move += sql_printf(" WHERE bytes>=%d", p.threshold);
  move += " ORDER BY NULL";
  if (!run(move)) {
    fail("error while aggregating into table %s", p.target);
    return -1;
  }
  return 0;
}

// The source joins the target's list of added tables, and the temporary table goes.
int finish_target(const Pass& p) {
  const std::string done = sql_literal(g_agg.flow, p.source);
  if (!run(sql_printf(
          "UPDATE x_table SET agg_w='',agg_c=if(length(agg_c)>0,concat(agg_c,',','%s'),'%s') WHERE name='%s'",
          done.c_str(), done.c_str(), sql_literal(g_agg.flow, p.target).c_str()))) {
    fail("error while clearing up fields for aggregation");
    return -1;
  }
  table_registry_copy(&g_child.db, g_agg.flow, g_agg.id_db);
  if (!run(sql_printf("DROP TABLE IF EXISTS %s", p.tmp.c_str()))) {
    fail("error while dropping tmp table");
    return -1;
  }
  return 0;
}

}  // namespace

int aggregate_table(AggCollector* c, TargetItem* item, const char* source, int level) {
  Pass p{c,
         item,
         source,
         item->name.c_str(),
         level_settings(c, level),
         agg_temp_table(false),
         agg_temp_table(true)};
  if (int rc = choose_columns(p); rc != 0) return rc;

  log_write(5, "aggreg %s => %s(%s) (start)", source, p.target, p.tmp.c_str());
  const time_t began = time(nullptr);
  p.count = count_rows(source);
  if (p.count < 0) {
    log_write(3, "error while analyzing table %s", source);
    return -1;
  }
  choose_engine(p);
  if (plan_sums(p) != 0) return -1;

  p.start = table_start_time(source);
  p.end = table_end_time(source);
  const int32_t rounds = (p.end - p.start) / p.ls.step + 1;
  log_write(6, "startime=%d,end=%d,step=%d,round=%d,count=%d", p.start, p.end, p.ls.step, rounds,
            static_cast<int>(p.count));
  if (p.count != 0 && rounds > 0 && fill_temporary(p, rounds) != 0) return -1;

  log_write(6, "moving aggregated data ...");
  if (mark_target(p) != 0 || move_rows(p) != 0 || finish_target(p) != 0) return -1;
  log_write(5, "aggreg %s => %s(%s) (finish %ds)", source, p.target, p.tmp.c_str(),
            static_cast<int>(time(nullptr) - began));
  return 0;
}
