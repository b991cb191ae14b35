// Time aggregation: hourly tables into daily tables, daily tables into weekly and monthly ones.
// The work is done by the server in the unit's temporary tables and bookkept in x_table (agg_w
// while a target is being filled, agg_c for the sources it holds) so that an interruption at any
// point can be undone by recover_dirty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "aggregate/agg_state.h"

// One target table of one level, with the sources still to be aggregated into it.
struct TargetItem {
  std::string name;
  bool registered;      // the table has an x_table row
  std::string pending;  // source names, comma-separated, in the order found
};

// What a level takes from its collector.
struct LevelSettings {
  int32_t step;             // seconds per row of the target
  double ratio;             // percent of bytes small rows may carry when left out; <= 0 keeps every row
  const char* group;        // GROUP BY list (format tokens), may be empty
  const char* names;        // the target's column names
  const char* definitions;  // the target's CREATE TABLE column part
  char family;              // target family letter
};

// Levels: 0 hourly -> daily, 1 daily -> weekly, 2 daily -> monthly. A step a level does not accept
// takes the level's default.
LevelSettings level_settings(const AggCollector* c, int level);
int32_t level_step(int level, int32_t configured);

// 1 when it aggregated into one target table (the caller calls again), 0 when nothing was left.
int plan_level(AggCollector* c, const char* source_family, const char* target_family, int level, int32_t max);

// The target of a source at a level: 0 with `out` filled, -100 for a source that must wait (the
// hours around `now`, today's day, or the first hour of the day), other negative values for a name
// that does not fit.
int target_name(int level, const char* source, std::string* out);
int target_name_at(int level, const char* source, std::string* out, int32_t now);

// 0, -1 when the source cannot be counted, -2 when the source lacks a column of the level's group
// list or the existing target has a column the source cannot fill (logged once an hour); the source
// then stays pending and retention keeps it. Every other failure ends the process after its message.
int aggregate_table(AggCollector* c, TargetItem* target, const char* source, int level);

// Data length of a table in percent of the smaller of the server's in-memory table limits;
// -1 variables missing, -2 no status, -3 no data.
int memory_share(const char* table);
// A byte count below which rows may be left out so that the rows kept carry between 100 - ratio
// and 100 - 0.8 x ratio percent of the bytes. 1 with `threshold` set; 0 or -1 when a statement failed.
int byte_threshold(const char* table, int* threshold, double ratio);
// Rows of a table; -1 when it cannot be counted.
int64_t count_rows(const char* table);
