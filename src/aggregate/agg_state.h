// The aggregation process's own state: its collectors with their formats and retention settings,
// its sessions and the texts it builds statements with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/avltree.h"
#include "db/db_session.h"
#include "db/sql_text.h"
#include "store/flow_tables.h"

// One collector as the aggregation process sees it. Formats are read once, when it is created.
struct AggCollector {
  int32_t id;  // the tree key, so it stays the first field
  char daily_definitions[kColumnTextSize];
  char weekly_definitions[kColumnTextSize];
  char monthly_definitions[kColumnTextSize];
  char daily_group[kColumnTextSize];  // GROUP BY lists: the normalised format tokens
  char weekly_group[kColumnTextSize];
  char monthly_group[kColumnTextSize];
  char hourly_names[kColumnTextSize];
  char daily_names[kColumnTextSize];   // only columns the hourly tables have
  char weekly_names[kColumnTextSize];  // only columns the daily tables have
  char monthly_names[kColumnTextSize];
  int32_t nh;  // tables kept; nd, nw, nm also the periods produced
  int32_t nd;
  int32_t nw;
  int32_t nm;
  int32_t sd;  // row steps in seconds
  int32_t sw;
  int32_t sm;
  double rfd;  // percent of bytes small rows may carry when left out; negative keeps every row
  double rfw;
  double rfm;
  int32_t icompress;
  int32_t part;
};

struct AggregationState {
  int id_db;
  DbSession** flow;          // flow tables and their registry: &g_child.db or &flow_separate
  DbSession* flow_separate;  // the flow-table session of a database id with a section of its own
  avltree* collectors;       // AggCollector by id (signed), ascending
  int collector_count;
  int32_t last_publish;  // when publish_pid last ran within an aggregation pass
  bool foreign_logged;   // the note about tables of other applications was written
  bool exiting;
};

extern AggregationState g_agg;

// The only way out of the aggregation process; a second call returns at once.
void aggregation_exit(int status);

// Retention settings of one x_coll row as the process uses them: NULL counts, steps and ratios get
// their defaults, ratios their upper bound. Pure, for the reload and its tests.
int32_t agg_count(const char* text);
int32_t agg_step(const char* text, int32_t null_default);
double agg_ratio(const char* text, double null_default);

// The time the process plans by; tests put a fixed clock in place (nullptr restores time(2)).
int32_t agg_now();
void agg_set_clock(int32_t (*source)());

// The non-empty names of a comma-separated list, in order.
std::vector<std::string> agg_split_names(const std::string& list);

// Sources that must not be dropped by retention in the current pass: their rows have not reached
// their target (the count failed, the table is broken, the target cannot take their columns).
void agg_hold_source(const char* name);
bool agg_source_held(const char* name);
void agg_holds_clear();

// True the first time `key` is asked about within the epoch hour of `now`: one log line per table
// and hour for faults that repeat at every pass.
bool agg_first_in_hour(const std::string& key, int32_t now);

// The temporary tables of this aggregation process: "t<unit>_agg"/"t<unit>_aggq" for database id
// 0 (the names of every earlier release), "t<unit>_<id>_agg"/"..._aggq" for any other database id,
// so that two database ids sharing one database never touch each other's.
std::string agg_temp_table(bool pre);
