/*
 * Shares out a time range among flow tables without touching a database. plan_range keeps a list
 * of uncovered intervals and lets the tables, finest level first, cut their periods out of it;
 * what is left at the end becomes the gaps.
 */
#include "query/query_plan.h"

#include <algorithm>

bool FlowTableInfo::has_column(const std::string& column) const {
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

const char* family_level(char family) {
  switch (family) {
    case 'h':
      return "hourly";
    case 'd':
      return "daily";
    case 'w':
      return "weekly";
    case 'm':
      return "monthly";
    default:
      return "unknown";
  }
}

// range.to is exclusive while intervals are inclusive, hence the to - 1 below.
RangePlan plan_range(const std::vector<FlowTableInfo>& tables, const TimeRange& range) {
  RangePlan plan;
  // Still uncovered seconds, inclusive intervals in time order.
  std::vector<RangeGap> open{{range.from, range.to - 1}};
  for (char family : {'h', 'd', 'w', 'm'}) {
    std::vector<size_t> level;
    for (size_t i = 0; i < tables.size(); ++i)
      if (tables[i].family == family && tables[i].st <= tables[i].et) level.push_back(i);
    // Where two tables of one level overlap, the one that starts earlier takes the shared seconds.
    std::sort(level.begin(), level.end(), [&](size_t a, size_t b) { return tables[a].st < tables[b].st; });
    for (size_t i : level) {
      const FlowTableInfo& t = tables[i];
      std::vector<RangeGap> still;
      for (const RangeGap& g : open) {
        const int64_t lo = std::max(g.from, t.st);
        const int64_t hi = std::min(g.to, t.et);
        if (lo > hi) {
          still.push_back(g);
          continue;
        }
        // With 0..99 open, a table for 20..39 gives a whole piece and leaves 0..19 and 40..99.
        plan.pieces.push_back({i, lo, hi, lo == t.st && hi == t.et});
        if (g.from < lo) still.push_back({g.from, lo - 1});
        if (hi < g.to) still.push_back({hi + 1, g.to});
      }
      open.swap(still);
    }
  }
  // Pieces were added level by level, not by time.
  std::sort(plan.pieces.begin(), plan.pieces.end(),
            [](const RangePiece& a, const RangePiece& b) { return a.from < b.from; });
  plan.gaps = open;
  return plan;
}
