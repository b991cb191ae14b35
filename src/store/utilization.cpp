/*
 * Moves the per-minute byte and packet sums that the collectors hold in memory into x_util,
 * publishes their counters as statistics rows, and thins x_util later. publish_utilization walks
 * the collector tree once: it gathers each collector's minutes, as SQL text or as records for a
 * prepared bulk insert, zeroes them and appends the counters to a second statement. A minute that
 * grows after it was gathered gets a further row at the next call, so readers must sum the rows,
 * as find_maxima does. prune_utilization_at deletes old rows, and publish_util_whole_from records
 * from when on the table is still complete.
 */
#include "store/utilization.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/child.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/stats.h"
#include "db/bulk_insert.h"
#include "store/collector_store.h"

namespace {

constexpr size_t kStatementBuffer = 950000;
// The size is checked only between two collectors, so the gap to kStatementBuffer has to hold what
// one collector can add: 3 hours of 60 minutes with 2 rows each, 360 rows of about 50 bytes, or
// some 18000 bytes against 95000.
constexpr size_t kStatementSendAt = 855000;
constexpr char kUtilHead[] = "INSERT INTO x_util (cid,dt,t,v) VALUES ";
constexpr size_t kUtilHeadLength = sizeof kUtilHead - 1;

constexpr int32_t kHistoryKept = 7798000;  // 90 days and 22000 seconds

// Sends the utilization statement when it holds rows and begins a new one.
void send_utilization(std::string& sql) {
  // A statement that is only the head has no row after VALUES and would be a syntax error.
  if (sql.size() <= kUtilHeadLength) return;
  sql.pop_back();  // the last row's ","
  db_query(&g_child.db, sql.c_str(), 1);
  sql.resize(kUtilHeadLength);
}

void append_minutes(std::string& sql, const CollectorStore* c) {
  // The longest possible row has about 60 characters, so snprintf does not cut it and n is the
  // length to append.
  char group[96];
  // Current hour first, then the previous and the next one.
  for (int slot : {1, 0, 2}) {
    const HourSlot& s = c->slots[slot];
    // Slot 1 is the hour in tables.hour. With tables.hour = 1699999200, minute 5 of slot 0 gets dt
    // 1699995600 + 300 = 1699995900.
    const long base = static_cast<long>(c->tables.hour) + (slot - 1) * 3600L;
    for (int m = 0; m < 60; ++m) {
      const long dt = base + 60L * m;
      if (s.minute_bytes[m] != 0) {
        int n = snprintf(group, sizeof group, "(%u,%ld,'b',%llu),", static_cast<unsigned>(c->id), dt,
                         static_cast<unsigned long long>(s.minute_bytes[m]));
        sql.append(group, static_cast<size_t>(n));
      }
      if (s.minute_pck[m] != 0) {
        int n = snprintf(group, sizeof group, "(%u,%ld,'p',%llu),", static_cast<unsigned>(c->id), dt,
                         static_cast<unsigned long long>(s.minute_pck[m]));
        sql.append(group, static_cast<size_t>(n));
      }
    }
  }
}

// The same rows as records of a prepared bulk insert.
struct UtilRecord {
  uint32_t cid;
  uint32_t dt;
  uint64_t v;
  // The length of the text in t, which is one letter without a terminating zero.
  unsigned long t_length;
  char t;
};

// The entries follow the placeholders of kUtilStatement (cid, dt, t, v), not the members of
// UtilRecord, where v comes before t. A new column also changes the count 4 in send_records.
constexpr BulkField kUtilFields[] = {
    {kBulkU32, offsetof(UtilRecord, cid), 0, 0},
    {kBulkU32, offsetof(UtilRecord, dt), 0, 0},
    {kBulkText, offsetof(UtilRecord, t), offsetof(UtilRecord, t_length), 1},
    {kBulkU64, offsetof(UtilRecord, v), 0, 0},
};
constexpr char kUtilStatement[] = "INSERT INTO x_util (cid,dt,t,v) VALUES (?,?,?,?)";

// Has to yield the same rows as append_minutes; db_insert_binary decides which of the two runs.
void append_records(std::vector<UtilRecord>& records, const CollectorStore* c) {
  for (int slot : {1, 0, 2}) {
    const HourSlot& s = c->slots[slot];
    const long base = static_cast<long>(c->tables.hour) + (slot - 1) * 3600L;
    for (int m = 0; m < 60; ++m) {
      const auto dt = static_cast<uint32_t>(base + 60L * m);
      if (s.minute_bytes[m] != 0)
        records.push_back({static_cast<uint32_t>(c->id), dt, s.minute_bytes[m], 1, 'b'});
      if (s.minute_pck[m] != 0)
        records.push_back({static_cast<uint32_t>(c->id), dt, s.minute_pck[m], 1, 'p'});
    }
  }
}

void send_records(std::vector<UtilRecord>& records) {
  if (records.empty()) return;
  db_bulk_insert(&g_child.db, kUtilStatement, kUtilFields, 4, records.data(), sizeof(UtilRecord),
                 static_cast<uint32_t>(records.size()), 1);
  records.clear();
}

// Without this the next call would insert the same traffic again. All slots are cleared, because
// the previous and the next hour were gathered too.
void clear_minutes(CollectorStore* c) {
  for (HourSlot& s : c->slots) {
    memset(s.minute_bytes, 0, sizeof s.minute_bytes);
    memset(s.minute_pck, 0, sizeof s.minute_pck);
  }
}

void append_counters(std::string& sql, const CollectorStore* c) {
  const StatsId stats_id = stats_id_collector(c->id);
  const char* id = stats_id.text;
  stat_append_u64(sql, id, "num_badtime", c->num_badtime);
  stat_append_u64(sql, id, "num_badtime_hour", c->num_badtime_hour);
  stat_append_u64(sql, id, "num_cbadtime", c->num_cbadtime);
  stat_append_u64(sql, id, "num_cbadtime_hour", c->num_cbadtime_hour);
  stat_append_u64(sql, id, "num_rows", c->num_rows);
  stat_append_u64(sql, id, "num_rows_hour", c->num_rows_hour);
  stat_append_u64(sql, id, "num_na_untracked", c->detectors.num_untracked);
  stat_append_u64(sql, id, "num_na_untracked_hour", c->detectors.num_untracked_hour);
  stat_append_u64(sql, id, "num_rows_discarded", c->num_rows_discarded);
  stat_append_u64(sql, id, "num_rows_discarded_hour", c->num_rows_discarded_hour);
}

// The `dt` texts of the two minutes with the largest sums of one kind; false when the query failed.
bool find_maxima(DbSession** session, int cid, char kind, char first[31], char second[31], int* found) {
  char sql[192];
  snprintf(sql, sizeof sql,
           "SELECT cid,dt,sum(v)as v FROM x_util WHERE cid='%u' and t='%c' GROUP BY cid,dt ORDER BY v DESC "
           "LIMIT 2",
           static_cast<unsigned>(cid), kind);
  // The sum joins the rows that several publications wrote for one minute: 40 and 25 with the same
  // dt rank as 65. Recent minutes compete along with old ones.
  MYSQL_RES* result = db_select(session, sql, 1);
  if (result == nullptr) return false;
  *found = 0;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (*found >= 2) break;
    char* out = *found == 0 ? first : second;
    snprintf(out, 31, "%s", row[1] != nullptr ? row[1] : "");
    ++*found;
  }
  db_free_result(result);
  return true;
}

// Makes the loop's per-collector hour test in advance; one collector on another hour is enough.
bool hour_changes(int32_t hour) {
  if (g_data.collectors == nullptr) return false;
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_data.collectors); p != nullptr; p = avltree_next(&it)) {
    if (static_cast<CollectorStore*>(p)->tables.hour != hour) return true;
  }
  return false;
}

}  // namespace

void publish_utilization() {
  const auto now = static_cast<int32_t>(time(nullptr));
  const int32_t hour = epoch_hour(now);
  // While the server is away the counters wait for the next publication instead of being lost
  // with a statement that cannot succeed; not across an hour change, whose counters belong to the
  // hour that is ending.
  if (db_reopen(g_data.flow, 1) != 0 && !hour_changes(hour)) return;
  detectors_sync();  // the untracked-row counters are complete and still for a moment
  // Static, so that the memory is kept between calls. The contents survive too, hence the clearing
  // below.
  static std::string stats;
  static std::string util;
  static std::vector<UtilRecord> records;
  // A request of kUtilRecordsSent records stays well below the text statement's size.
  constexpr size_t kUtilRecordsSent = 20000;
  const bool binary = db_insert_binary(&g_child.db);
  records.clear();
  stats.clear();
  stats.reserve(kStatementBuffer);
  util.reserve(kStatementBuffer);
  util.assign(kUtilHead);
  stat_append_int(stats, g_child.stat_id, "pid", static_cast<int32_t>(getpid()));
  if (g_data.collectors == nullptr || avltree_count(g_data.collectors) == 0) {
    db_query(g_data.flow, stats.c_str(), 1);
    return;
  }
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_data.collectors); p != nullptr; p = avltree_next(&it)) {
    auto* c = static_cast<CollectorStore*>(p);
    if (stats.size() > kStatementSendAt) {
      db_query(g_data.flow, stats.c_str(), 1);
      stats.clear();
    }
    if (binary) {
      // Checked before appending, so a request holds at most 20000 + 360 records.
      if (records.size() > kUtilRecordsSent) send_records(records);
      append_records(records, c);
    } else {
      if (util.size() > kStatementSendAt) send_utilization(util);
      append_minutes(util, c);
    }
    clear_minutes(c);
    // A first hour of 5000 rows has both counters at 5000 and leaves the estimate alone; after a
    // second hour of 7000 the total is 12000 and the estimate becomes 7000. It must be taken
    // before the reset.
    if (c->tables.hour != hour) {
      // The rows of the hour that just ended size the partitions of the next tables, unless that
      // hour was the process's first, incomplete one.
      if (c->num_rows_hour != c->num_rows) c->tables.rows_estimate = c->num_rows_hour;
      c->num_badtime_hour = 0;
      c->num_cbadtime_hour = 0;
      c->detectors.num_untracked_hour = 0;
      c->num_rows_hour = 0;
      c->num_rows_discarded_hour = 0;
    }
    // Comes after the reset, so at an hour change the hourly figures go out as 0 while the totals
    // stay.
    append_counters(stats, c);
  }
  db_query(g_data.flow, stats.c_str(), 1);
  send_utilization(util);
  // The sender of the format not in use finds nothing to send and returns.
  send_records(records);
}

int prune_utilization(DbSession** session, int cid) {
  return prune_utilization_at(session, cid, static_cast<int32_t>(time(nullptr)),
                              util_history_kept(g_settings.util_history));
}

int prune_utilization_at(DbSession** session, int cid, int32_t now, int32_t full_history) {
  char sql[256];
  // Covers all collectors, not just cid, and runs first so that expired minutes cannot be among
  // the maxima. For now = 1700000000 the rows up to dt 1692202000 go.
  snprintf(sql, sizeof sql, "DELETE FROM x_util WHERE dt<='%u'", static_cast<uint32_t>(now - kHistoryKept));
  if (db_query(session, sql, 1) != 0) {
    log_write(3, "utilization history clear up failed");
    return 1;
  }
  const struct {
    char kind;
    const char* find_failed;
    int find_code;
    int delete_code;
  } kinds[] = {{'b', "utilization aggregation find bytes maximum failed", 2, 3},
               {'p', "utilization aggregation find packet maximum failed", 4, 5}};
  for (const auto& k : kinds) {
    char first[31] = "";
    char second[31] = "";
    int found = 0;
    if (!find_maxima(session, cid, k.kind, first, second, &found)) {
      log_write(3, "%s", k.find_failed);
      return k.find_code;
    }
    // With fewer than two minutes there is nothing to thin, and the empty second text must not
    // reach the delete.
    if (found < 2) continue;
    snprintf(sql, sizeof sql,
             "DELETE FROM x_util WHERE cid='%u' AND t='%c' AND dt<'%u' AND dt!='%s' AND dt!='%s'",
             static_cast<unsigned>(cid), k.kind, static_cast<uint32_t>(now - full_history), first, second);
    if (db_query(session, sql, 1) != 0) {
      log_write(3, "utilization aggregation failed");
      return k.delete_code;
    }
  }
  return 0;
}

void publish_util_whole_from(DbSession** session, const char* stat_id, int32_t now, int32_t full_history) {
  int32_t before = now - kUtilHistoryDefault;
  char sql[160];
  snprintf(sql, sizeof sql, "SELECT value FROM x_stat WHERE id='%s' AND name='util_whole_from'", stat_id);
  // Unread, the figure would move to the default's boundary and stay there for days: keep the old.
  MYSQL_RES* result = db_select(session, sql, 1);
  if (result == nullptr) return;
  if (MYSQL_ROW row = db_fetch_row(result); row != nullptr && row[0] != nullptr && row[0][0] != '\0')
    before = static_cast<int32_t>(strtol(row[0], nullptr, 10));
  db_free_result(result);
  // The later time wins, so the boundary does not move back. If the setting goes from 22000 to
  // 86400 at time T, the stored T - 22000 stays until T + 64400, when now - 86400 reaches it.
  const int32_t whole_from = std::max(now - full_history, before);
  std::string statement;
  stat_append_int(statement, stat_id, "util_whole_from", whole_from);
  db_query(session, statement.c_str(), 1);
}
