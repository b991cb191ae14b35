// Builders of multi-row "REPLACE x_stat" statements: every process publishes its figures this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The id a process's or a collector's rows go under. Readers (velmctl, the web view, the data
// processes reading back their own figures) find the rows by these forms, so they are made here only.
constexpr size_t kStatsIdSize = 32;
struct StatsId {
  char text[kStatsIdSize];
};
// A unit's master (`letter` 0): "u<unit>"; one of its children (letter 'w', 'd', 'a' or 'n'):
// "u<unit>_<letter><id>", "u1_w2055".
StatsId stats_id_process(int unit, char letter, int id);
// The counters of one collector, whichever process publishes them: "c<collector>".
StatsId stats_id_collector(uint32_t collector);

// Each appends one (id, name, value) row; an empty buffer starts a new statement.
void stat_append_str(std::string& statement, const char* id, const char* name, const char* value);
void stat_append_int(std::string& statement, const char* id, const char* name, int32_t value);
void stat_append_uint(std::string& statement, const char* id, const char* name, uint32_t value);
void stat_append_u64(std::string& statement, const char* id, const char* name, uint64_t value);
