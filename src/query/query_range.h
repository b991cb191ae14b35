// Time ranges as an operator writes them: "--last 2h", "--from 2026-12-14 08:00", ISO 8601.
#pragma once

#include <cstdint>
#include <string>

// A half-open range of epoch seconds [from, to).
struct TimeRange {
  int64_t from = 0;
  int64_t to = 0;
};

// "90s", "15m", "2h", "1d", "1w" (a number and one unit letter). 0 with *seconds set, -1 otherwise.
int parse_duration(const char* text, int64_t* seconds);

// "2026-12-14 08:00", "2026-12-14T08:00:05", "2026-12-14" (midnight), each in local time unless it
// ends in "Z" or an offset such as "+01:00" / "-0530"; "@1700000000" for epoch seconds.
// 0 with *t set, -1 with *error saying what is wrong.
int parse_time(const char* text, int64_t* t, std::string* error);

// The range of the options --last, --from and --to (each nullptr when not given) at `now`.
// 0 with *range set, -1 with *error saying what to change.
int resolve_range(const char* last, const char* from, const char* to, int64_t now, TimeRange* range,
                  std::string* error);

// "2026-12-14 08:00:00" in local time.
std::string format_local_time(int64_t t);
