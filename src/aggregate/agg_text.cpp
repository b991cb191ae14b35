/*
 * Gives the process its planning clock, which can be swapped for a fixed one, and splits
 * comma-separated name lists.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "aggregate/agg_state.h"

namespace {
int32_t wall_clock() {
  return static_cast<int32_t>(time(nullptr));
}
int32_t (*g_clock)() = wall_clock;
}  // namespace

int32_t agg_now() {
  return g_clock();
}

void agg_set_clock(int32_t (*source)()) {
  g_clock = source != nullptr ? source : wall_clock;
}

std::vector<std::string> agg_split_names(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    // Skips empty names: "a,,b," gives a and b, and an empty list gives an empty vector.
    if (comma > at) out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}
