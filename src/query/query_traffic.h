// Bytes and packets of a collector per minute, hour or day: the recent part from the utilization
// history x_util, the older part from the flow tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db_session.h"
#include "query/query_filter.h"
#include "query/query_plan.h"

// How far back x_util is whole for a util_history setting of `kept` seconds: the aggregation
// process prunes every 600 s what is older than `kept`, so whole hours of it always are (six for
// the default 22000 s, which the overview's sparkline relies on).
int64_t util_whole_seconds(int64_t kept);
constexpr int64_t kSparklineSeconds = 6 * 3600;

// The time from which x_util is whole for the collectors of a unit and database id, as their
// aggregation process publishes it (x_stat "util_whole_from"); without that figure (an older
// daemon, or none has pruned yet) now - util_whole_seconds(kept) with the caller's setting.
int64_t util_whole_from(DbSession** db, int id_unit, int id_db, int64_t now, int64_t kept);

enum class TrafficStep { kMinute, kHour, kDay };
int traffic_step_parse(const std::string& text, TrafficStep* step);  // 0 or -1

// The part of the range that x_util answers ([util_from, range.to), empty when util_from >= to),
// and the part before it, which the flow tables answer.
struct TrafficSplit {
  int64_t util_from = 0;
  TimeRange tables;  // empty (from == to) when x_util answers all
};
TrafficSplit traffic_split(const TimeRange& range, int64_t whole_from);

// "" when x_util answers the whole range; otherwise one line for the operator saying how much
// per-minute history is kept, where the flow tables take over and what to set to keep more.
std::string util_history_hint(const TrafficSplit& split, const TimeRange& range, int64_t whole_from,
                              int64_t now);

// One statement giving (minute, bytes, packets) for the pieces of the tables and, when
// util_from < to, the x_util rows of collector `cid` from util_from on. A filter applies to the
// tables' rows; x_util holds sums only, so a filtered graph must leave it out (util_from = to).
std::string traffic_statement(unsigned cid, const std::vector<FlowTableInfo>& tables,
                              const std::vector<RangePiece>& pieces, int64_t util_from, int64_t to,
                              const QueryFilter& filter = QueryFilter{});

struct TrafficBucket {
  int64_t start = 0;  // epoch seconds; a local midnight for days
  uint64_t bytes = 0;
  uint64_t packets = 0;
};
// Runs the statement and sums its minutes into buckets of `step` (days in local time), in time
// order; minutes outside the range are left out. 0, or -1 with *error.
int traffic_run(DbSession** db, const std::string& statement, TrafficStep step, const TimeRange& range,
                std::vector<TrafficBucket>* buckets, std::string* error);

int64_t traffic_bucket_start(int64_t t, TrafficStep step);
