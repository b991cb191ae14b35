#include "core/stats.h"

#include <cinttypes>
#include <cstdio>

StatsId stats_id_process(int unit, char letter, int id) {
  StatsId s;
  if (letter == 0)
    snprintf(s.text, sizeof s.text, "u%d", unit);
  else
    snprintf(s.text, sizeof s.text, "u%d_%c%d", unit, letter, id);
  return s;
}

StatsId stats_id_collector(uint32_t collector) {
  StatsId s;
  snprintf(s.text, sizeof s.text, "c%u", static_cast<unsigned>(collector));
  return s;
}

void stat_append_str(std::string& s, const char* id, const char* name, const char* value) {
  s += s.empty() ? "REPLACE x_stat (id,name,value,access) VALUES ('" : ",('";
  s += id;
  s += "','";
  s += name;
  s += "','";
  s += value;
  s += "',now())";
}

void stat_append_int(std::string& s, const char* id, const char* name, int32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  stat_append_str(s, id, name, text);
}

void stat_append_uint(std::string& s, const char* id, const char* name, uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%u", value);
  stat_append_str(s, id, name, text);
}

void stat_append_u64(std::string& s, const char* id, const char* name, uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "%" PRIu64, value);
  stat_append_str(s, id, name, text);
}
