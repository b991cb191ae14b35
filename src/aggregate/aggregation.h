// The aggregation process: one per database id. It keeps the registry of flow tables consistent
// with the tables that exist, repairs and prunes tables, and aggregates hourly tables into daily,
// weekly and monthly ones.
#pragma once

#include <cstdint>

#include "aggregate/agg_state.h"

// Entry of the forked child with its database id; never returns.
[[noreturn]] void aggregation_main(int id_db);

// The steps of the main loop, also called by the pass itself between long steps.
void publish_pid();
void reload_agg_collectors();
void aggregation_pass();

// Creates the (empty) collector tree; nullptr when memory runs out.
avltree* agg_collector_tree_create();
AggCollector* agg_collector_find(int32_t id);
