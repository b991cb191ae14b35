// Per-minute utilization history (x_util) and the data process's figures in x_stat.
#pragma once

#include <cstdint>

#include "db/db_session.h"

// Data process, every 20 s and at each hour change before the collectors move: adds the bytes and
// packets stored per collector and minute since the last call to x_util, publishes the statistics
// rows, and at an hour change starts the hourly counters anew.
void publish_utilization();

// Aggregation process, every 10 minutes per collector: drops history older than about 90 days and,
// of the rows older than `full_history` seconds (the util_history setting, 22000 by default), keeps
// only the two minutes with the largest sums (bytes and packets each). Returns 0, or 1..5 for the
// statement that failed (logged). prune_utilization takes the time and the setting of the process.
int prune_utilization(DbSession** session, int cid);
int prune_utilization_at(DbSession** session, int cid, int32_t now, int32_t full_history);

// After the pruning of every collector: publishes in x_stat (under the process's statistics id,
// row "util_whole_from") the time from which x_util is whole, for the graphs. Rows go only by the
// pruning, so after util_history is raised the boundary stays where the smaller setting left it
// until the new one passes it; without an earlier figure (a new database, or one pruned by a
// release that always kept 22000 s) the default's boundary is taken.
void publish_util_whole_from(DbSession** session, const char* stat_id, int32_t now, int32_t full_history);
