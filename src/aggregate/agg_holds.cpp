// What the aggregation process remembers between the steps of a pass: sources retention must keep,
// and faults already reported this hour.
#include <map>
#include <set>
#include <string>

#include "aggregate/agg_state.h"
#include "core/settings.h"

namespace {
std::set<std::string> g_held;
std::map<std::string, int32_t> g_reported;  // key -> epoch hour of its last report
}  // namespace

void agg_hold_source(const char* name) {
  if (name != nullptr) g_held.emplace(name);
}

bool agg_source_held(const char* name) {
  return name != nullptr && g_held.count(name) != 0;
}

void agg_holds_clear() {
  g_held.clear();
}

bool agg_first_in_hour(const std::string& key, int32_t now) {
  const int32_t hour = now / 3600;
  auto [it, fresh] = g_reported.emplace(key, hour);
  if (fresh) return true;
  if (it->second == hour) return false;
  it->second = hour;
  return true;
}

std::string agg_temp_table(bool pre) {
  std::string name = "t";
  name += std::to_string(g_settings.unit_id);
  name += '_';
  if (g_agg.id_db != 0) name += std::to_string(g_agg.id_db) + "_";
  name += pre ? "aggq" : "agg";
  return name;
}
