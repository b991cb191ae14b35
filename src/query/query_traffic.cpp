/*
 * Builds a traffic graph from two sources and merges them into time buckets. The start of complete
 * x_util history, published or estimated, is turned into a split point on the range, which also
 * decides whether the operator gets a hint. The SQL text then reduces both sources to rows of
 * minute number, bytes and packets, so that running it needs no knowledge of where a row came
 * from. Those minutes are finally summed under the start of their minute, local hour or local day.
 */
#include "query/query_traffic.h"

#include <cstdlib>
#include <ctime>
#include <map>

#include "core/stats.h"
#include "query/query_range.h"
#include "query/query_tables.h"
#include "db/sql_text.h"

int traffic_step_parse(const std::string& text, TrafficStep* step) {
  if (text == "minute")
    *step = TrafficStep::kMinute;
  else if (text == "hour")
    *step = TrafficStep::kHour;
  else if (text == "day")
    *step = TrafficStep::kDay;
  else
    return -1;
  return 0;
}

int64_t util_whole_seconds(int64_t kept) {
  // Rounds down to full hours: 22000 - 400 = 21600. Below 3600 the result is 0, which puts the
  // fallback start at now.
  return kept - kept % 3600;
}

int64_t util_whole_from(DbSession** db, int id_unit, int id_db, int64_t now, int64_t kept) {
  int64_t from = now - util_whole_seconds(kept);
  const std::string sql = sql_printf("SELECT value FROM x_stat WHERE id='%s' AND name='util_whole_from'",
                                     stats_id_process(id_unit, 'a', id_db).text);
  if (MYSQL_RES* res = db_select(db, sql.c_str(), 1)) {
    // A failed query, a missing row, or a NULL or empty value leaves the estimate in place.
    if (MYSQL_ROW row = db_fetch_row(res); row != nullptr && row[0] != nullptr && row[0][0] != '\0')
      from = strtoll(row[0], nullptr, 10);
    db_free_result(res);
  }
  return from;
}

TrafficSplit traffic_split(const TimeRange& range, int64_t whole_from) {
  TrafficSplit s;
  // Whole minutes only: a minute is answered by one source.
  int64_t u = whole_from;
  // Moves to the next minute start, even from an exact one: 125 and 120 both give 180. Adding 60
  // before the second modulo keeps the remainder non-negative for negative times.
  u = u - (u % 60 + 60) % 60 + 60;
  s.util_from = u < range.from ? range.from : u;
  // For a range older than the history this leaves the x_util part empty and gives the tables
  // everything.
  if (s.util_from > range.to) s.util_from = range.to;
  s.tables = {range.from, s.util_from};
  return s;
}

std::string util_history_hint(const TrafficSplit& split, const TimeRange& range, int64_t whole_from,
                              int64_t now) {
  if (split.tables.from >= split.tables.to) return "";
  const int64_t kept = now - whole_from;
  // Units are cut, not rounded; days start at two, so 47 hours reads "47 h" rather than "1 d".
  const std::string span = kept >= 2 * 86400 ? std::to_string(kept / 86400) + " d"
                           : kept >= 3600    ? std::to_string(kept / 3600) + " h"
                                             : std::to_string(kept / 60) + " min";
  const std::string before =
      split.util_from < range.to ? "before " + format_local_time(split.util_from) : "in this range";
  return "per-minute history kept: " + span + "; " + before +
         " the graph is summed from the flow tables, one point per hour or day where only aggregated "
         "tables are left: set util_history in velmd.conf to keep more (the history grows from then on)";
}

std::string traffic_statement(unsigned cid, const std::vector<FlowTableInfo>& tables,
                              const std::vector<RangePiece>& pieces, int64_t util_from, int64_t to,
                              const QueryFilter& filter) {
  std::string u;
  for (const RangePiece& p : pieces) {
    if (!u.empty()) u += " UNION ALL ";
    u += "SELECT st DIV 60 AS m,SUM(bytes) AS b,SUM(pck) AS p FROM `" + tables[p.table].name + "`";
    // A piece covering its whole table needs no time condition, only the filter.
    const std::string w =
        filter_and(p.whole ? std::string()
                           : sql_printf("st BETWEEN %lld AND %lld", static_cast<long long>(p.from),
                                        static_cast<long long>(p.to)),
                   filter);
    if (!w.empty()) u += " WHERE " + w;
    u += " GROUP BY m";
  }
  if (util_from < to) {
    if (!u.empty()) u += " UNION ALL ";
    // BETWEEN includes both ends while `to` is exclusive, hence to - 1.
    u += sql_printf(
        "SELECT dt DIV 60 AS m,SUM(IF(t='b',v,0)) AS b,SUM(IF(t='p',v,0)) AS p FROM x_util WHERE cid=%u AND "
        "dt BETWEEN %lld AND %lld GROUP BY m",
        cid, static_cast<long long>(util_from), static_cast<long long>(to - 1));
  }
  // A single source already has one row per minute. With several, the same minute can come from
  // more than one, so an outer sum merges them.
  if (pieces.size() + (util_from < to ? 1 : 0) == 1) return u + " ORDER BY m";
  return "SELECT m,SUM(b),SUM(p) FROM (" + u + ") u GROUP BY m ORDER BY m";
}

int64_t traffic_bucket_start(int64_t t, TrafficStep step) {
  if (step == TrafficStep::kMinute) return t - ((t % 60) + 60) % 60;
  if (step == TrafficStep::kHour) {
    // Local hours: the offset of the zone may be a half hour.
    const time_t v = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&v, &tm);
    // Subtracting local minutes and seconds keeps half-hour zones right: 10:15:20 local goes back
    // 920 s.
    return t - tm.tm_min * 60 - tm.tm_sec;
  }
  const time_t v = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&v, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime work out daylight saving for midnight itself, which can differ from that at t on a
  // changeover day.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

int traffic_run(DbSession** db, const std::string& statement, TrafficStep step, const TimeRange& range,
                std::vector<TrafficBucket>* buckets, std::string* error) {
  MYSQL_RES* res = db_select(db, statement.c_str(), 1);
  if (res == nullptr) {
    *error = "the traffic query failed: " + db_error_text(db);
    return -1;
  }
  std::map<int64_t, TrafficBucket> sums;
  while (MYSQL_ROW row = db_fetch_row(res)) {
    if (row[0] == nullptr) continue;
    const int64_t minute = strtoll(row[0], nullptr, 10) * 60;
    // Keeps a minute that only partly overlaps the start: with from = 90, minute 60 stays and
    // minute 0 goes.
    if (minute + 59 < range.from || minute >= range.to) continue;
    const int64_t start = traffic_bucket_start(minute, step);
    TrafficBucket& b = sums[start];
    b.start = start;
    b.bytes += row[1] ? strtoull(row[1], nullptr, 10) : 0;
    b.packets += row[2] ? strtoull(row[2], nullptr, 10) : 0;
  }
  db_free_result(res);
  // The map is ordered by start, so buckets come out ascending; periods without rows get none.
  for (auto& [start, b] : sums) buckets->push_back(b);
  return 0;
}
