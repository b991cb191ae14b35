/*
 * Answers the JSON requests of the web view about collectors, traffic, top talkers, flows,
 * anomalies and incidents. web_api sets the session bounds, then picks one handler by path. A
 * handler checks its parameters first, so a bad request is refused early through a Refusal turned
 * into an error reply. The x_ tables are read through db; the flow tables are read through the
 * session that flow_for gives for the collector's database. Reads of flow tables follow a fixed
 * order: find the tables, plan the range, drop pieces that lack needed columns, check the row
 * limit, then run the statement.
 */
#include "web/web_api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

#include "admin/ctl_args.h"
#include "admin/ctl_output.h"
#include "db/sql_text.h"
#include "db/statement_limits.h"
#include "query/anomaly_hosts.h"
#include "query/query_filter.h"
#include "query/query_flows.h"
#include "query/query_names.h"
#include "query/query_range.h"
#include "query/query_tables.h"
#include "query/query_top.h"
#include "query/query_traffic.h"

namespace {

using Params = std::map<std::string, std::string>;

// Counters that mean lost or refused flows, rows or datagrams, in their hourly form.
const char* const kDrops[] = {"num_fullbuf_hour",        "num_badflows_hour",    "num_badsrc_hour",
                              "num_badver_hour",         "num_badtime_hour",     "num_cbadtime_hour",
                              "num_rows_discarded_hour", "num_tmpl_refused_hour"};

// Indexed by the severity number, so entry 0 stays empty and 1 to 5 carry the words. api_incidents
// checks the number before indexing.
const char* const kSeverity[] = {"", "info", "warning", "important", "urgent", "critical"};

// The refusal of a request: the status and one line that says what to change.
struct Refusal {
  // The default fits a request the caller can correct. Code that fails on the server's side must
  // set 500 itself, and lookup_collector sets 404 for a collector that does not exist.
  int status = 400;
  std::string message;
};

WebReply reply_error(int status, const std::string& message) {
  return {status, "{\"error\":" + json_string(message) + "}"};
}

WebReply reply_error(const Refusal& r) {
  return reply_error(r.status, r.message);
}

// Refuses names outside the list instead of ignoring them, so a misspelt form=2h cannot quietly
// fall back to the default range. A handler that starts to read a new parameter must add its name
// to its own list, or the request is refused here.
bool check_params(const Params& params, std::initializer_list<const char*> allowed, Refusal* r) {
  // The map is sorted by name, so with several unknown parameters the alphabetically first one is
  // reported.
  for (const auto& [name, value] : params) {
    bool known = false;
    for (const char* a : allowed) known = known || name == a;
    if (!known) {
      std::string names;
      for (const char* a : allowed) names += names.empty() ? a : std::string(", ") + a;
      r->message = "unknown parameter '" + name + "' (this answer takes " + names + ")";
      return false;
    }
  }
  return true;
}

// Null means the parameter is absent, while an empty value gives an empty string; callers treat
// the two differently. The pointer leads into params and is valid only while that map is
// unchanged.
const char* param(const Params& params, const char* name) {
  auto it = params.find(name);
  return it == params.end() ? nullptr : it->second.c_str();
}

// An absent n leaves the default in place. The upper bounds the handlers pass, 500 or 1000, also
// keep the later casts of the limit to int within range.
bool parse_limit(const Params& params, long long hi, long long def, long long* n, Refusal* r) {
  *n = def;
  const char* v = param(params, "n");
  if (v != nullptr && parse_number(v, 1, hi, n) != 0) {
    r->message = "n must be a number from 1 to " + std::to_string(hi);
    return false;
  }
  return true;
}

// The time range of last=, from= and to= (the forms of velmctl: 2h, 2026-12-14T08:00Z, @EPOCH;
// a plain number is epoch seconds).
bool parse_range(const Params& params, int64_t now, const char* default_last, TimeRange* range, Refusal* r) {
  std::string from, to;
  // Puts an @ before a value made of digits only: 1700000000 becomes @1700000000, while 2h or a
  // written date passes through unchanged.
  auto epoch_form = [](const char* v) {
    std::string s = v;
    const bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    return digits ? "@" + s : s;
  };
  // An empty from= or to= leaves the string empty and so counts as absent.
  if (const char* v = param(params, "from")) from = epoch_form(v);
  if (const char* v = param(params, "to")) to = epoch_form(v);
  const char* last = param(params, "last");
  // The default length applies only when neither last nor from is given. A request with to alone
  // therefore still gets a length, and one with from is not given a second, conflicting start.
  if (last == nullptr && from.empty()) last = default_last;
  std::string error;
  if (resolve_range(last, from.empty() ? nullptr : from.c_str(), to.empty() ? nullptr : to.c_str(), now,
                    range, &error) != 0) {
    // The messages speak of options; here they are parameters.
    for (size_t at; (at = error.find("--")) != std::string::npos;) error.erase(at, 2);
    r->message = error;
    return false;
  }
  return true;
}

// Fills row with the collector that the request names by id or by name. An absent and an empty
// parameter are refused alike, before the database is asked.
bool lookup_collector(DbSession** db, const Params& params, CollectorRow* row, Refusal* r) {
  const char* wanted = param(params, "collector");
  if (wanted == nullptr || *wanted == '\0') {
    r->message = "give the collector: collector=ID or collector=NAME";
    return false;
  }
  std::string error;
  const int rc = find_collector(db, wanted, row, &error);
  if (rc == kExitOk) return true;
  // Separates a collector that does not exist, which the caller can correct, from a failed lookup,
  // which is the server's matter.
  r->status = rc == kExitWrong ? 404 : 500;
  r->message = error;
  return false;
}

// The filter of where= (blank or absent: none), with the application names of x_app.
bool parse_where(DbSession** db, const Params& params, QueryFilter* filter, Refusal* r) {
  const char* where = param(params, "where");
  // With no where= the filter stays as the caller constructed it; api_traffic recognises that
  // state by its empty condition.
  if (where == nullptr) return true;
  FilterError e;
  // The application names are loaded only when there is text to parse, which spares a query for a
  // blank filter.
  const FilterAppNames apps = std::string(where).find_first_not_of(" \t") == std::string::npos
                                  ? FilterAppNames{}
                                  : filter_app_names(load_app_names(db));
  if (query_filter_parse(where, &apps, filter, &e) == 0) return true;
  r->message = "the filter is wrong " + filter_error_text(e);
  return false;
}

// The filter term that narrows to one row of a top answer (the drill-down of the page).
// The collector a request names and the session of its flow tables.
bool open_flow_tables(DbSession** db, const FlowSessionFor& flow_for, const Params& params, CollectorRow* c,
                      DbSession*** flow, Refusal* r) {
  // The lookup has to come first because the row's id_db decides which session flow_for is asked
  // for.
  if (!lookup_collector(db, params, c, r)) return false;
  *flow = flow_for(c->id_db);
  if (*flow != nullptr) return true;
  *r = Refusal{500, "cannot reach the flow tables of database id " + std::to_string(c->id_db)};
  return false;
}

// The collector's flow tables over the range, and the pieces of them that hold the keys' and the
// filter's columns; each refused piece is a note.
struct RangeTables {
  // RangePiece.table is an index into this vector. The plan and the usable pieces refer to it, so
  // it must not be reordered or shortened once the range is planned.
  std::vector<FlowTableInfo> tables;
  std::vector<std::string> notes;
  // Holds the whole plan, including pieces that were refused later, and is what the notes of the
  // answer are written from. Statements are built from usable instead.
  RangePlan plan;
  std::vector<RangePiece> usable;
};

// Runs the three planning steps that api_top and api_flows share. Keys may be empty, in which case
// only the filter's columns decide whether a piece is usable. A refused piece does not fail the
// request: the answer covers the remaining pieces and says so in its notes.
bool plan_range_tables(DbSession** flow, unsigned collector, const TimeRange& range,
                       const std::vector<const TopKey*>& keys, const QueryFilter& filter, RangeTables* out,
                       Refusal* r) {
  std::string error;
  if (discover_tables(flow, collector, range, &out->tables, &out->notes, &error) != 0) {
    *r = Refusal{500, error};
    return false;
  }
  out->plan = plan_range(out->tables, range);
  std::vector<std::string> refused;
  split_pieces(out->plan, out->tables, keys, filter, &out->usable, &refused);
  for (const std::string& x : refused) out->notes.push_back("refused: " + x);
  return true;
}

// Builds the filter text that selects one row of a top answer, ready to be used in where=.
// Addresses come from text; ports, protocols, applications, interfaces and AS numbers come from
// raw, which holds the stored value rather than its display form. For key dp with raw 443 the
// result is "dst port 443"; for pair, both addresses are joined with "and". A key without a
// matching term gives an empty string.
std::string drill_term(const TopKey& key, const std::vector<std::string>& text,
                       const std::vector<std::string>& raw) {
  const std::string k = key.name;
  // Gives an empty string for an index past the end, so a key with one column never reads a second
  // element.
  auto at = [](const std::vector<std::string>& v, size_t i) { return i < v.size() ? v[i] : std::string(); };
  if (k == "sip" || k == "sip6") return "src host " + at(text, 0);
  if (k == "dip" || k == "dip6") return "dst host " + at(text, 0);
  if (k == "pair") return "src host " + at(text, 0) + " and dst host " + at(text, 1);
  if (k == "sp") return "src port " + at(raw, 0);
  if (k == "dp") return "dst port " + at(raw, 0);
  if (k == "proto") return "proto " + at(raw, 0);
  if (k == "app") return "app " + at(raw, 0);
  if (k == "sif") return "in if " + at(raw, 0);
  if (k == "dif") return "out if " + at(raw, 0);
  if (k == "sas") return "src as " + at(raw, 0);
  if (k == "das") return "dst as " + at(raw, 0);
  // An exporter that sent over IPv6 is named by rt6: rt takes IPv4 addresses only.
  if (k == "rt") return (at(text, 0).find(':') == std::string::npos ? "rt " : "rt6 ") + at(text, 0);
  if (k == "rt6") return "rt6 " + at(text, 0);
  return "";
}

// Gives both ends as epoch seconds and as text formatted on the server. The end is exclusive, as
// in the handlers' queries and bucket loops.
std::string range_json(const TimeRange& range) {
  return "{\"from\":" + std::to_string(range.from) + ",\"to\":" + std::to_string(range.to) +
         ",\"from_local\":" + json_string(format_local_time(range.from)) +
         ",\"to_local\":" + json_string(format_local_time(range.to)) + "}";
}

// With encode false the items are inserted as they are and must already be valid JSON.
std::string json_list(const std::vector<std::string>& items, bool encode) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i)
    out += (i ? "," : "") + (encode ? json_string(items[i]) : items[i]);
  return out + "]";
}

// Refuses a flow-table read that would go through more rows than the limit, by the tables' row
// counts (exact for MyISAM). Hourly tables have no index on st while they are written, so a piece
// of a table counts as the whole table.
bool rows_within_limit(DbSession** flow, const std::vector<FlowTableInfo>& tables,
                       const std::vector<RangePiece>& pieces, const WebLimits& limits, Refusal* r) {
  // A set, because a table can occur in several pieces. Two pieces of a table with 5 million rows
  // count as 5 million, not 10.
  std::set<std::string> names;
  for (const RangePiece& p : pieces) names.insert(tables[p.table].name);
  // Without this return the statement would end in IN (), which MySQL rejects as a syntax error.
  if (names.empty()) return true;
  std::string in;
  for (const std::string& n : names) in += (in.empty() ? "'" : ",'") + n + "'";
  const std::string sql =
      "SELECT COALESCE(SUM(TABLE_ROWS),0) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
      "TABLE_NAME IN (" +
      in + ")";
  MYSQL_RES* res = db_select(flow, sql.c_str(), 1);
  if (res == nullptr) {
    r->status = 500;
    r->message = "reading the row counts of the flow tables failed: " + db_error_text(flow);
    return false;
  }
  long long rows = 0;
  // COALESCE turns the sum over no matching tables into 0, and a missing row also leaves the count
  // at 0.
  if (MYSQL_ROW row = db_fetch_row(res)) rows = row[0] ? atoll(row[0]) : 0;
  db_free_result(res);
  // A count equal to the limit still passes. This refusal keeps the default status 400, since a
  // shorter range solves it.
  if (rows > limits.max_rows) {
    r->message = "this range would read about " + std::to_string(rows) + " rows of " +
                 std::to_string(names.size()) + " flow tables, more than the limit of " +
                 std::to_string(limits.max_rows) + " (velmctl serve --max-rows): choose a shorter range";
    return false;
  }
  return true;
}

// Takes the notes by value and adds to its own copy. The order in the answer is the caller's
// notes, then one line for each planned piece, then one for each gap without data.
std::string plan_notes_json(const RangePlan& plan, const std::vector<FlowTableInfo>& tables,
                            std::vector<std::string> notes) {
  for (const RangePiece& p : plan.pieces) {
    const FlowTableInfo& t = tables[p.table];
    notes.push_back(std::string(family_level(t.family)) + " " + t.name + ": " + format_local_time(p.from) +
                    " .. " + format_local_time(p.to));
  }
  for (const RangeGap& g : plan.gaps)
    notes.push_back("no data: " + format_local_time(g.from) + " .. " + format_local_time(g.to));
  return json_list(notes, true);
}

// Joins four reads in a map keyed by collector id: x_coll defines which collectors appear, and the
// later reads only fill in entries that exist. If x_coll or the first x_util read fails, the
// request fails. If x_stat or the newest-time read fails, the answer still goes out, with zero
// counters or with no newest time.
WebReply api_collectors(DbSession** db, const Params& params, int64_t now) {
  Refusal r;
  if (!check_params(params, {}, &r)) return reply_error(r);
  struct Coll {
    std::string id, name, port, enabled;
    unsigned long long flows_hour = 0, drops = 0;
    // -1 means that x_util has no row for the collector; it becomes the state "no data" and a null
    // in the answer.
    int64_t newest = -1;
    uint64_t recent_bytes = 0;
    std::map<int64_t, uint64_t> spark;
  };
  std::map<unsigned, Coll> colls;
  MYSQL_RES* res = db_select(db, "SELECT id,name,port,enabled FROM x_coll ORDER BY id", 1);
  if (res == nullptr) return reply_error(500, "reading x_coll failed: " + db_error_text(db));
  while (MYSQL_ROW row = db_fetch_row(res)) {
    if (row[0] == nullptr) continue;
    Coll& c = colls[static_cast<unsigned>(strtoul(row[0], nullptr, 10))];
    c.id = row[0];
    c.name = row[1] ? row[1] : "";
    // A null port becomes 0 because the value goes into the JSON without quotes, where empty text
    // would break the document.
    c.port = row[2] ? row[2] : "0";
    c.enabled = row[3] ? row[3] : "0";
  }
  db_free_result(res);
  // The doubled backslash reaches MySQL as \_, which matches a real underscore; a bare _ in LIKE
  // would match any single character.
  res =
      db_select(db, "SELECT id,name,value FROM x_stat WHERE id LIKE 'c%' AND name LIKE 'num\\_%\\_hour'", 1);
  if (res != nullptr) {
    while (MYSQL_ROW row = db_fetch_row(res)) {
      if (row[0] == nullptr || row[1] == nullptr) continue;
      // Skips the leading letter of the id, so c12 is matched to collector 12. Statistics of a
      // collector that is not in x_coll are dropped on the next line.
      auto it = colls.find(static_cast<unsigned>(strtoul(row[0] + 1, nullptr, 10)));
      if (it == colls.end()) continue;
      const unsigned long long v = row[2] ? strtoull(row[2], nullptr, 10) : 0;
      const std::string name = row[1];
      if (name == "num_flows_hour") it->second.flows_hour = v;
      // Adds the matching counters into one figure, so the answer gives the sum and not the
      // separate causes.
      for (const char* d : kDrops)
        if (name == d) it->second.drops += v;
    }
    db_free_result(res);
  }
  // x_util is whole for at least the last six hours: the sparkline in 10-minute steps, the rate of
  // the last five finished minutes.
  const int64_t minute = now - ((now % 60) + 60) % 60;
  const int64_t spark_step = 600;
  // The exclusive end of the 10-minute step now in progress, so the last point of the sparkline is
  // still filling. With minute = 999960 the step began at 999600 and spark_to is 1000200.
  const int64_t spark_to = minute - minute % spark_step + spark_step;
  const int64_t spark_from = spark_to - kSparklineSeconds;
  const std::string util_sql =
      sql_printf("SELECT cid,dt,SUM(v) FROM x_util WHERE t='b' AND dt>=%lld GROUP BY cid,dt",
                 static_cast<long long>(spark_from));
  res = db_select(db, util_sql.c_str(), 1);
  if (res == nullptr) return reply_error(500, "reading x_util failed: " + db_error_text(db));
  while (MYSQL_ROW row = db_fetch_row(res)) {
    if (row[0] == nullptr || row[1] == nullptr) continue;
    auto it = colls.find(static_cast<unsigned>(strtoul(row[0], nullptr, 10)));
    if (it == colls.end()) continue;
    const int64_t dt = atoll(row[1]);
    const uint64_t v = row[2] ? strtoull(row[2], nullptr, 10) : 0;
    // Rounds the minute down to its 10-minute step, the same grid the output loop walks from
    // spark_from. A row at 1000190 is added to the step 999600.
    it->second.spark[dt - ((dt % spark_step) + spark_step) % spark_step] += v;
    // Leaves out the current minute because it is unfinished and would pull the rate down. With
    // minute = 999960, the rows from 999660 up to but not including 999960 count, which matches
    // the division by 300 below.
    if (dt >= minute - 300 && dt < minute) it->second.recent_bytes += v;
  }
  db_free_result(res);
  // A separate read without a time bound, because the one above starts at spark_from and would not
  // show when a long silent collector last had data.
  res = db_select(db, "SELECT cid,MAX(dt) FROM x_util GROUP BY cid", 1);
  if (res != nullptr) {
    while (MYSQL_ROW row = db_fetch_row(res)) {
      if (row[0] == nullptr || row[1] == nullptr) continue;
      auto it = colls.find(static_cast<unsigned>(strtoul(row[0], nullptr, 10)));
      if (it != colls.end()) it->second.newest = atoll(row[1]);
    }
    db_free_result(res);
  }
  const time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  // Seconds since the local hour began, counting the current one: 10:15:30 gives 931. The added
  // second avoids a division by zero exactly on the hour.
  const long long into_hour = tm.tm_min * 60 + tm.tm_sec + 1;
  std::string out = "{\"now\":" + std::to_string(now) + ",\"collectors\":[";
  bool first = true;
  for (const auto& [id, c] : colls) {
    // The order of the tests matters: a disabled collector is shown as disabled even while it has
    // recent data, and a missing newest time is handled before it is subtracted. Data exactly 300
    // seconds old still counts as receiving.
    std::string state = c.enabled != "1"       ? "disabled"
                        : c.newest < 0         ? "no data"
                        : now - c.newest > 300 ? "idle"
                                               : "receiving";
    // Even with both counters at the 64-bit maximum the text takes about 70 characters, so it is
    // not cut. A further field would need a larger buffer.
    char rates[96];
    snprintf(rates, sizeof rates, "\"flows_per_s\":%.1f,\"bytes_per_s\":%.1f",
             static_cast<double>(c.flows_hour) / static_cast<double>(into_hour),
             static_cast<double>(c.recent_bytes) / 300.0);
    std::string spark = "[";
    // Writes a point for each step, with 0 where x_util had no row, so the sparklines of all
    // collectors have the same length and the same times.
    for (int64_t s = spark_from; s < spark_to; s += spark_step) {
      auto it = c.spark.find(s);
      spark += (s == spark_from ? "[" : ",[") + std::to_string(s) + "," +
               std::to_string(it == c.spark.end() ? 0 : it->second) + "]";
    }
    spark += "]";
    out += (first ? "{" : ",{") + std::string("\"id\":") + c.id + ",\"name\":" + json_string(c.name) +
           ",\"port\":" + c.port + ",\"state\":" + json_string(state) + "," + rates +
           ",\"drops_hour\":" + std::to_string(c.drops) +
           ",\"newest\":" + (c.newest < 0 ? std::string("null") : std::to_string(c.newest)) +
           ",\"sparkline\":" + spark + "}";
    first = false;
  }
  return {200, out + "]}"};
}

// Start of the bucket after the one that starts at `t`.
int64_t next_bucket(int64_t t, TrafficStep step) {
  switch (step) {
    case TrafficStep::kMinute:
      return t + 60;
    case TrafficStep::kHour:
      // Goes past the end of the hour and rounds down to the bucket start, so the result stays on
      // the grid that traffic_bucket_start defines. With plain hours, 36000 goes to 39660 and back
      // to 39600.
      return traffic_bucket_start(t + 3600 + 60, step);
    case TrafficStep::kDay:
      // 26 hours is more than a day of 25 hours and less than two of 23, so rounding down finds
      // the next day's start even when the clocks change.
      return traffic_bucket_start(t + 26 * 3600, step);
  }
  return t + 60;
}

// Takes the older part of the range from the flow tables and the recent part from x_util, as
// traffic_split divides it, then merges both into one series of buckets. Either part may be empty,
// and then its source is not read.
WebReply api_traffic(DbSession** db, const FlowSessionFor& flow_for, const WebLimits& limits,
                     const Params& params, int64_t now) {
  Refusal r;
  TimeRange range;
  TrafficStep step = TrafficStep::kMinute;
  QueryFilter filter;
  if (!check_params(params, {"collector", "last", "from", "to", "step", "where"}, &r) ||
      !parse_range(params, now, "1h", &range, &r) || !parse_where(db, params, &filter, &r))
    return reply_error(r);
  if (const char* s = param(params, "step"); s != nullptr && traffic_step_parse(s, &step) != 0)
    return reply_error(400, "step must be minute, hour or day");
  const int64_t seconds_per = step == TrafficStep::kMinute ? 60 : step == TrafficStep::kHour ? 3600 : 86400;
  // Rounds up, so a started step counts as a whole one: 3601 seconds by minute give 61 points. The
  // check stands before the collector lookup, so an oversized graph is refused without touching
  // its flow tables.
  const int64_t points = (range.to - range.from + seconds_per - 1) / seconds_per;
  if (points > limits.max_points)
    return reply_error(400, "the range has " + std::to_string(points) + " " +
                                (step == TrafficStep::kMinute ? "minutes" : "steps") + ", more than " +
                                std::to_string(limits.max_points) +
                                " points: choose a shorter range or a coarser step");
  CollectorRow c;
  DbSession** flow = nullptr;
  if (!open_flow_tables(db, flow_for, params, &c, &flow, &r)) return reply_error(r);

  // x_util keeps sums only: a filtered graph reads every minute from the flow tables.
  const bool filtered = !filter.condition.empty();
  // For a filtered graph the boundary is put at the end of the range, which leaves nothing for
  // x_util.
  const int64_t whole_from =
      filtered ? range.to : util_whole_from(db, c.id_unit, c.id_db, now, limits.util_history);
  const TrafficSplit split = traffic_split(range, whole_from);
  const std::string hint = filtered ? "" : util_history_hint(split, range, whole_from, now);
  std::vector<FlowTableInfo> tables;
  std::vector<std::string> notes;
  RangePlan plan;
  std::string error;
  // When x_util covers the whole range, the tables and the plan stay empty, and the calls that
  // follow find no pieces to work on.
  if (split.tables.from < split.tables.to) {
    if (discover_tables(flow, c.id, split.tables, &tables, &notes, &error) != 0)
      return reply_error(500, error);
    plan = plan_range(tables, split.tables);
    if (!rows_within_limit(flow, tables, plan.pieces, limits, &r)) return reply_error(r);
  }
  std::vector<RangePiece> usable;
  std::vector<std::string> refused;
  // No keys are passed since the graph groups by time alone; a piece is refused only for what the
  // filter needs.
  split_pieces(plan, tables, {}, filter, &usable, &refused);
  for (const std::string& x : refused) notes.push_back("refused: " + x);
  if (split.util_from < range.to)
    notes.push_back("x_util: " + format_local_time(split.util_from) + " .. " +
                    format_local_time(range.to - 1));
  std::vector<TrafficBucket> buckets;
  if (!usable.empty() && traffic_run(flow, traffic_statement(c.id, tables, usable, 0, 0, filter), step, range,
                                     &buckets, &error) != 0)
    return reply_error(500, error);
  // This part goes through db, where x_util lives, while the part above used the collector's flow
  // session.
  if (split.util_from < range.to &&
      traffic_run(db, traffic_statement(c.id, {}, {}, split.util_from, range.to), step, range, &buckets,
                  &error) != 0)
    return reply_error(500, error);
  // One bucket can come from both sources. If the split falls at 10:30 in an hourly graph, the
  // bucket of 10:00 arrives once from the flow tables and once from x_util, and the two halves are
  // added here.
  std::map<int64_t, TrafficBucket> sums;
  for (const TrafficBucket& b : buckets) {
    TrafficBucket& s = sums[b.start];
    s.bytes += b.bytes;
    s.packets += b.packets;
  }
  // Every bucket of the range, empty ones as zero: a graph shows a gap as a gap.
  std::string pts = "[";
  uint64_t total_bytes = 0, total_packets = 0;
  bool first = true;
  // The lookup needs the exact start times, so the buckets of traffic_run and this list must
  // follow the same rounding. The totals are summed in this loop and therefore equal the sum of
  // the points sent.
  for (const int64_t t : web_bucket_starts(range, step)) {
    auto it = sums.find(t);
    const uint64_t b = it == sums.end() ? 0 : it->second.bytes;
    const uint64_t p = it == sums.end() ? 0 : it->second.packets;
    total_bytes += b;
    total_packets += p;
    pts += (first ? "[" : ",[") + std::to_string(t) + "," + std::to_string(b) + "," + std::to_string(p) + "]";
    first = false;
  }
  const char* step_name = step == TrafficStep::kMinute ? "minute"
                          : step == TrafficStep::kHour ? "hour"
                                                       : "day";
  return {200, "{\"collector\":" + std::to_string(c.id) + ",\"name\":" + json_string(c.name) +
                   ",\"range\":" + range_json(range) + ",\"step\":\"" + step_name +
                   "\",\"total\":{\"bytes\":" + std::to_string(total_bytes) +
                   ",\"packets\":" + std::to_string(total_packets) +
                   "},\"history\":{\"whole_from\":" + std::to_string(whole_from) +
                   ",\"util_from\":" + std::to_string(split.util_from) + ",\"hint\":" + json_string(hint) +
                   "},\"notes\":" + plan_notes_json(plan, tables, notes) + ",\"points\":" + pts + "]}"};
}

// Ranks the values of one key over the range by bytes, packets or flows. If no piece is usable,
// the answer has no rows, and its notes tell which pieces were refused or had no data.
WebReply api_top(DbSession** db, const FlowSessionFor& flow_for, const WebLimits& limits,
                 const Params& params, int64_t now) {
  Refusal r;
  TimeRange range;
  long long limit = 10;
  QueryFilter filter;
  // The tests stop at the first failure, so the Refusal holds the message of that one. The where=
  // test comes last because it may query the database, which the cheaper tests can spare.
  if (!check_params(params, {"collector", "by", "last", "from", "to", "n", "sort", "where"}, &r) ||
      !parse_range(params, now, "1h", &range, &r) || !parse_limit(params, 1000, 10, &limit, &r) ||
      !parse_where(db, params, &filter, &r))
    return reply_error(r);
  const char* by = param(params, "by");
  const TopKey* key = top_key_find(by == nullptr ? "sip" : by);
  if (key == nullptr)
    return reply_error(400, "unknown key by='" + std::string(by) + "' (one of " + top_key_names() + ")");
  TopOrder order = TopOrder::kBytes;
  if (const char* s = param(params, "sort"); s != nullptr && top_order_parse(s, &order) != 0)
    return reply_error(400, "sort must be bytes, packets or flows");
  CollectorRow c;
  DbSession** flow = nullptr;
  RangeTables t;
  if (!open_flow_tables(db, flow_for, params, &c, &flow, &r) ||
      !plan_range_tables(flow, c.id, range, {key}, filter, &t, &r))
    return reply_error(r);
  const std::string head = "{\"collector\":" + std::to_string(c.id) + ",\"name\":" + json_string(c.name) +
                           ",\"key\":" + json_string(key->name) + ",\"title\":" + json_string(key->title) +
                           ",\"range\":" + range_json(range);
  TopResult result;
  if (!t.usable.empty()) {
    // Checked after the unusable pieces are gone, so tables that will not be read do not count
    // against the limit.
    if (!rows_within_limit(flow, t.tables, t.usable, limits, &r)) return reply_error(r);
    std::string error;
    if (top_run(flow, top_statement({key}, t.tables, t.usable, order, static_cast<int>(limit), filter),
                &result, &error) != 0)
      return reply_error(500, error);
  }
  // The names are needed for the application key only; other keys get an empty map and spare the
  // query.
  const std::map<uint32_t, std::string> apps =
      key->kind == KeyKind::kApp ? load_app_names(db) : std::map<uint32_t, std::string>{};
  // The share is measured in the unit of the sort order, so the percentages follow the ranking.
  const uint64_t share_of = order == TopOrder::kBytes     ? result.total_bytes
                            : order == TopOrder::kPackets ? result.total_packets
                                                          : result.total_flows;
  std::string rows = "[";
  for (size_t i = 0; i < result.rows.size(); ++i) {
    const TopRow& row = result.rows[i];
    std::vector<std::string> text{key_text(key->kind, row.key[0], apps)};
    std::vector<std::string> raw{row.key[0]};
    // A second column exists only for keys such as pair. text and raw must grow together, as
    // drill_term reads both by the same positions.
    if (key->columns[1] != nullptr) {
      text.push_back(key_text(key->kind, row.key[1], apps));
      raw.push_back(row.key[1]);
    }
    const uint64_t part = order == TopOrder::kBytes     ? row.bytes
                          : order == TopOrder::kPackets ? row.packets
                                                        : row.flows;
    char share[32];
    // 250 of 1000 bytes give 25.00. An empty total gives 0.00, since a division by zero would
    // print nan, which is not valid JSON.
    snprintf(share, sizeof share, "%.2f",
             share_of == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(share_of));
    rows += std::string(i ? ",{" : "{") + "\"key\":" + json_list(text, true) +
            ",\"raw\":" + json_list(raw, true) + ",\"term\":" + json_string(drill_term(*key, text, raw)) +
            ",\"bytes\":" + std::to_string(row.bytes) + ",\"packets\":" + std::to_string(row.packets) +
            ",\"flows\":" + std::to_string(row.flows) + ",\"share\":" + share + "}";
  }
  return {200, head + ",\"total\":{\"bytes\":" + std::to_string(result.total_bytes) + ",\"packets\":" +
                   std::to_string(result.total_packets) + ",\"flows\":" + std::to_string(result.total_flows) +
                   "},\"notes\":" + plan_notes_json(t.plan, t.tables, t.notes) + ",\"rows\":" + rows + "]}"};
}

// Rows of a statement as JSON objects; columns named in `numbers` unquoted.
bool rows_json(DbSession** db, const std::string& sql, const std::vector<std::string>& names,
               const std::set<std::string>& numbers, std::string* out, std::string* error) {
  // The names are matched to the columns by position, so the SELECT must return at least as many
  // columns, in the same order. Values listed in numbers go out as stored and must be numeric; a
  // NULL becomes null in either case. A row 7, NULL for id and type gives {"id":7,"type":null}.
  MYSQL_RES* res = db_select(db, sql.c_str(), 1);
  if (res == nullptr) {
    *error = "reading failed: " + db_error_text(db);
    return false;
  }
  *out = "[";
  bool first = true;
  while (MYSQL_ROW row = db_fetch_row(res)) {
    *out += first ? "{" : ",{";
    first = false;
    for (size_t i = 0; i < names.size(); ++i) {
      const bool number = numbers.count(names[i]) != 0;
      *out += (i ? "," : "") + json_string(names[i]) + ":" +
              (row[i] == nullptr ? std::string("null")
               : number          ? std::string(row[i])
                                 : json_string(row[i]));
    }
    *out += "}";
  }
  db_free_result(res);
  *out += "]";
  return true;
}

// The text of a host; IPv6 hosts only where the table has their columns (an older schema has not).
std::string ip_column(bool ipv6, const std::string& prefix, const char* side) {
  // Derives the column names from one stem: prefix "a." and side "src" give a.src, a.srct and,
  // with IPv6, a.src6.
  const std::string column = prefix + side;
  const std::string column6 = column + "6";
  return anomaly_host_sql(column + "t", column, ipv6 ? column6.c_str() : nullptr);
}

// The columns must stay in step with kAnomalyNames, which labels them by position, and the query
// must use the alias a. NULLIF turns empty parts into NULL, which CONCAT_WS skips, so x, an empty
// part and y become "x y" with one space.
std::string anomaly_columns(bool ipv6) {
  return "a.id,a.dt,a.cid,a.na,a.nas," + ip_column(ipv6, "a.", "src") + "," + ip_column(ipv6, "a.", "dst") +
         ",a.prb,a.id_al,a.id_inc,CONCAT_WS(' "
         "',NULLIF(a.p0,''),NULLIF(a.p1,''),NULLIF(a.p2,''),NULLIF(a.p3,''),"
         "NULLIF(a.p4,''),NULLIF(a.p5,''))";
}
const std::vector<std::string> kAnomalyNames = {"id",      "time",     "collector",   "type",
                                                "subtype", "source",   "destination", "probability",
                                                "alert",   "incident", "details"};
// Addresses and details are left out because they are text and need quoting.
const std::set<std::string> kAnomalyNumbers = {"id",      "time",        "collector", "type",
                                               "subtype", "probability", "alert",     "incident"};

// Lists findings, newest first; the id settles the order among equal times. Unlike the traffic,
// top and flows answers, the collector is optional here and only narrows the list.
WebReply api_anomalies(DbSession** db, const Params& params, int64_t now) {
  Refusal r;
  TimeRange range;
  long long limit = 100;
  if (!check_params(params, {"collector", "last", "from", "to", "n"}, &r) ||
      !parse_range(params, now, "1d", &range, &r) || !parse_limit(params, 1000, 100, &limit, &r))
    return reply_error(r);
  std::string where = sql_printf("a.dt>=%lld AND a.dt<%lld", static_cast<long long>(range.from),
                                 static_cast<long long>(range.to));
  if (param(params, "collector") != nullptr) {
    CollectorRow c;
    if (!lookup_collector(db, params, &c, &r)) return reply_error(r);
    where += " AND a.cid=" + std::to_string(c.id);
  }
  std::string rows, error;
  if (!rows_json(db,
                 "SELECT " + anomaly_columns(anomaly_table_has_ipv6(db, "x_na_an")) +
                     " FROM x_na_an a WHERE " + where + " ORDER BY a.dt DESC,a.id DESC LIMIT " +
                     std::to_string(limit),
                 kAnomalyNames, kAnomalyNumbers, &rows, &error))
    return reply_error(500, error);
  return {200, "{\"range\":" + range_json(range) + ",\"anomalies\":" + rows + "}"};
}

// Incidents active in the range, newest first, each with its alerts and its newest findings.
WebReply api_incidents(DbSession** db, const Params& params, int64_t now) {
  Refusal r;
  TimeRange range;
  long long limit = 50;
  if (!check_params(params, {"collector", "last", "from", "to", "n", "state"}, &r) ||
      !parse_range(params, now, "200d", &range, &r) || !parse_limit(params, 500, 50, &limit, &r))
    return reply_error(r);
  // Selects by overlap, not by start: an incident that began before the range and ended inside it
  // is included. A NULL start or end fails these comparisons, so both times can later be written
  // to the JSON without quotes.
  std::string where = sql_printf("i.et>=%lld AND i.st<%lld", static_cast<long long>(range.from),
                                 static_cast<long long>(range.to));
  const char* state = param(params, "state");
  if (state == nullptr || std::string(state) == "open")
    where += " AND i.state NOT IN ('archive','closed')";
  else if (std::string(state) != "all")
    return reply_error(400, "state must be open (default: all but archive and closed) or all");
  if (param(params, "collector") != nullptr) {
    CollectorRow c;
    if (!lookup_collector(db, params, &c, &r)) return reply_error(r);
    where +=
        " AND EXISTS (SELECT 1 FROM x_na_al a WHERE a.id_inc=i.id AND a.cid=" + std::to_string(c.id) + ")";
  }
  // The two tables are asked separately, as one may have the IPv6 columns while the other has not.
  const bool ipv6 = anomaly_table_has_ipv6(db, "x_na_inc");
  const bool ipv6_findings = anomaly_table_has_ipv6(db, "x_na_an");
  MYSQL_RES* res = db_select(db,
                             ("SELECT i.id,i.st,i.et,i.severity," + ip_column(ipv6, "i.", "src") + "," +
                              ip_column(ipv6, "i.", "dst") +
                              ",IF(i.internal=1,'internal','external'),i.state FROM x_na_inc i WHERE " +
                              where + " ORDER BY i.et DESC,i.id DESC LIMIT " + std::to_string(limit))
                                 .c_str(),
                             1);
  if (res == nullptr) return reply_error(500, "reading x_na_inc failed: " + db_error_text(db));
  // The rows are copied and the result is freed before the loop below runs further queries on the
  // same session.
  std::vector<std::vector<std::string>> incidents;
  while (MYSQL_ROW row = db_fetch_row(res)) {
    std::vector<std::string> v;
    // The count must match the columns of the SELECT above, and the output below reads them by
    // these positions.
    for (int i = 0; i < 8; ++i) v.push_back(row[i] ? row[i] : "");
    incidents.push_back(std::move(v));
  }
  db_free_result(res);
  std::string out = "{\"range\":" + range_json(range) + ",\"incidents\":[";
  // Each incident costs two more queries, so the largest n of 500 can lead to 1000. This is why n
  // has a lower ceiling here than in the other answers that take it.
  for (size_t k = 0; k < incidents.size(); ++k) {
    const auto& v = incidents[k];
    const long long id = atoll(v[0].c_str());
    const int sev = atoi(v[3].c_str());
    std::string alerts, findings, error;
    // The LEFT JOIN keeps an alert whose collector is no longer in x_coll; its collector_name is
    // then null. An incident gets at most 100 alerts and 20 findings, the latest of each.
    if (!rows_json(
            db,
            sql_printf("SELECT a.id,a.cid,c.name,a.st,a.et,a.na,a.nas,a.prb,a.severity,IF(a.internal=1,"
                       "'internal','external') FROM x_na_al a LEFT JOIN x_coll c ON c.id=a.cid WHERE "
                       "a.id_inc=%lld ORDER BY a.et DESC LIMIT 100",
                       id),
            {"id", "collector", "collector_name", "start", "end", "type", "subtype", "probability",
             "severity", "where"},
            {"id", "collector", "start", "end", "type", "subtype", "probability", "severity"}, &alerts,
            &error) ||
        !rows_json(
            db,
            "SELECT " + anomaly_columns(ipv6_findings) +
                sql_printf(" FROM x_na_an a WHERE a.id_inc=%lld ORDER BY a.dt DESC,a.id DESC LIMIT 20", id),
            kAnomalyNames, kAnomalyNumbers, &findings, &error))
      return reply_error(500, error);
    out += std::string(k ? ",{" : "{") + "\"id\":" + v[0] + ",\"start\":" + v[1] + ",\"end\":" + v[2] +
           ",\"severity\":" + std::to_string(sev) +
           ",\"level\":" + json_string(sev >= 1 && sev <= 5 ? kSeverity[sev] : "") +
           ",\"source\":" + json_string(v[4]) + ",\"destination\":" + json_string(v[5]) +
           ",\"where\":" + json_string(v[6]) + ",\"state\":" + json_string(v[7]) + ",\"alerts\":" + alerts +
           ",\"findings\":" + findings + "}";
  }
  return {200, out + "]}"};
}

// The stored rows of the range that the filter keeps, newest or largest first.
WebReply api_flows(DbSession** db, const FlowSessionFor& flow_for, const WebLimits& limits,
                   const Params& params, int64_t now) {
  Refusal r;
  TimeRange range;
  long long limit = 100;
  QueryFilter filter;
  if (!check_params(params, {"collector", "last", "from", "to", "n", "sort", "where"}, &r) ||
      !parse_range(params, now, "1h", &range, &r) || !parse_limit(params, 1000, 100, &limit, &r) ||
      !parse_where(db, params, &filter, &r))
    return reply_error(r);
  FlowsOrder order = FlowsOrder::kNewest;
  if (const char* s = param(params, "sort"); s != nullptr && flows_order_parse(s, &order) != 0)
    return reply_error(400, "sort must be time, bytes or packets");
  CollectorRow c;
  DbSession** flow = nullptr;
  RangeTables t;
  // No keys are passed, so only the filter's columns can cause a piece to be refused.
  if (!open_flow_tables(db, flow_for, params, &c, &flow, &r) ||
      !plan_range_tables(flow, c.id, range, {}, filter, &t, &r))
    return reply_error(r);
  std::vector<FlowRow> rows;
  if (!t.usable.empty()) {
    if (!rows_within_limit(flow, t.tables, t.usable, limits, &r)) return reply_error(r);
    std::string error;
    if (flows_run(flow, flows_statement(t.tables, t.usable, order, static_cast<int>(limit), filter), &rows,
                  &error) != 0)
      return reply_error(500, error);
  }
  const std::map<uint32_t, std::string> apps = load_app_names(db);
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const FlowRow& f = rows[i];
    // An empty cell becomes null, so the JSON stays valid and a missing value is not mistaken for
    // 0.
    auto number = [&](const char* col) { return f.cell(col).empty() ? std::string("null") : f.cell(col); };
    // One address of a family is enough to print both ends through flow_address; with neither sip
    // nor sip6, both source and destination are null.
    const bool addressed = !f.cell("sip").empty() || !f.cell("sip6").empty();
    out += std::string(i ? ",{" : "{") + "\"st\":" + number("st") + ",\"proto\":" +
           (f.cell("proto").empty() ? "null"
                                    : json_string(protocol_name(static_cast<unsigned>(
                                          strtoul(f.cell("proto").c_str(), nullptr, 10))))) +
           ",\"source\":" + (addressed ? json_string(flow_address(f, true)) : "null") +
           ",\"sp\":" + number("sp") +
           ",\"destination\":" + (addressed ? json_string(flow_address(f, false)) : "null") +
           ",\"dp\":" + number("dp") + ",\"bytes\":" + number("bytes") + ",\"packets\":" + number("pck") +
           ",\"app\":" +
           (f.cell("app").empty()
                ? "null"
                : json_string(
                      app_name(static_cast<uint32_t>(strtoul(f.cell("app").c_str(), nullptr, 10)), apps))) +
           "}";
  }
  return {200, "{\"collector\":" + std::to_string(c.id) + ",\"range\":" + range_json(range) +
                   ",\"notes\":" + plan_notes_json(t.plan, t.tables, t.notes) + ",\"flows\":" + out + "]}"};
}

}  // namespace

// Lists the start of each bucket that touches the range. The first may lie before range.from: by
// minute, 10:00:30 to 10:02:00 gives 10:00 and 10:01, and 10:02 is left out because the end is
// exclusive. The loop ends only because next_bucket moves forward on each turn.
std::vector<int64_t> web_bucket_starts(const TimeRange& range, TrafficStep step) {
  std::vector<int64_t> starts;
  for (int64_t t = traffic_bucket_start(range.from, step); t < range.to; t = next_bucket(t, step))
    starts.push_back(t);
  return starts;
}

void web_session_bounds(DbSession** db, int seconds) {
  // The server's own limit, under whichever name it has; without one, velmctl serve has bounded
  // every session's reads on its side instead.
  db_statement_time_limit(db, seconds);
  // MySQL applies this to the transactions that follow in the session and then refuses changes to
  // ordinary tables in them. The result is not checked here.
  db_query(db, "SET SESSION TRANSACTION READ ONLY", 1);
}

// The path is the part after /api/. All handlers get the same now from the caller, so the range,
// the rates and the states of one answer refer to a single moment.
WebReply web_api(DbSession** db, const FlowSessionFor& flow_for, const WebLimits& limits,
                 const std::string& path, const Params& params, int64_t now) {
  // Again for every answer: a session the layer below re-opened has lost them.
  web_session_bounds(db, limits.query_seconds);
  if (path == "collectors") return api_collectors(db, params, now);
  if (path == "traffic") return api_traffic(db, flow_for, limits, params, now);
  if (path == "top") return api_top(db, flow_for, limits, params, now);
  if (path == "flows") return api_flows(db, flow_for, limits, params, now);
  if (path == "anomalies") return api_anomalies(db, params, now);
  if (path == "incidents") return api_incidents(db, params, now);
  // Names the known answers in the message; a new handler needs a line above and its name in this
  // list.
  return reply_error(
      404, "no such answer /api/" + path + " (collectors, traffic, top, flows, anomalies, incidents)");
}
