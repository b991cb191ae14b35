// The JSON answers of the web view (/api/...): the same query layer as velmctl top, traffic,
// anomalies and incidents, with every parameter checked and every scan bounded before a statement
// goes out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <vector>

#include "db/db_session.h"
#include "query/query_range.h"
#include "query/query_traffic.h"

struct WebLimits {
  long long max_rows = 50000000;  // rows a flow-table query may read, by the tables' row counts
  long long max_points = 20160;   // buckets of one traffic answer (two weeks of minutes)
  int query_seconds = 30;         // max_statement_time of every statement
  int64_t util_history = 22000;   // seconds of whole per-minute history in x_util (util_history)
};

struct WebReply {
  int status = 200;
  std::string body;  // JSON
};

// The session that reaches the flow tables of a database id (the own one for 0), nullptr when none.
using FlowSessionFor = std::function<DbSession**(int id_db)>;

// The start of every bucket of `step` that meets the range, in time order (local hours and days).
std::vector<int64_t> web_bucket_starts(const TimeRange& range, TrafficStep step);

// Bounds every later statement of a session to `seconds` and to reading: the view never writes.
void web_session_bounds(DbSession** db, int seconds);

// Answers GET `path` (below /api/) with the query parameters `params` at time `now`.
WebReply web_api(DbSession** db, const FlowSessionFor& flow_for, const WebLimits& limits,
                 const std::string& path, const std::map<std::string, std::string>& params, int64_t now);
