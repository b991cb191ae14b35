// Which flow tables answer which part of a time range: the finest level present wins for every
// second (hourly, then daily, weekly, monthly), so no row is counted twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/query_range.h"

// One registered flow table of a collector that exists in its database.
struct FlowTableInfo {
  std::string name;
  char family = 0;  // 'h', 'd', 'w' or 'm'
  int64_t st = 0;   // its period, as registered
  int64_t et = 0;
  std::string flag;
  std::string agg_w;                 // non-empty while an aggregation into it is unfinished
  std::vector<std::string> columns;  // as the table has them
  bool has_column(const std::string& column) const;
};

// Rows of `table` whose st lies in [from, to] (inclusive) answer this part of the range.
struct RangePiece {
  size_t table = 0;  // index into the table list
  int64_t from = 0;
  int64_t to = 0;
  bool whole = false;  // the piece is the table's whole period: no condition on st is needed
};

// A part of the range [from, to] (inclusive) that no table covers.
struct RangeGap {
  int64_t from = 0;
  int64_t to = 0;
};

struct RangePlan {
  std::vector<RangePiece> pieces;  // ordered by time
  std::vector<RangeGap> gaps;      // ordered by time
};

// Tables of other families are ignored.
RangePlan plan_range(const std::vector<FlowTableInfo>& tables, const TimeRange& range);

// "hourly", "daily", "weekly", "monthly".
const char* family_level(char family);
