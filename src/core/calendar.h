// Local-time calendar of the flow tables: the periods behind the table names, correct across
// daylight-saving changes (an hour that occurs twice belongs whole to one table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Two-digit year (2000 + yy), month 1..12, day 1..31, hour 0..23. Month and day beyond their
// range roll over into the next month or year, as in mktime.
int32_t hour_start(int yy, int mm, int dd, int hh);  // first second of the first occurrence
int32_t hour_end(int yy, int mm, int dd, int hh);    // last second of the last occurrence
// Noon of the Sunday that begins the week of the date; `date` (optional) gets its local date.
int32_t week_start(int yy, int mm, int dd, struct tm* date);

// Period of a flow table from its name; 0 for an unknown family or a name that does not fit it.
int32_t table_start_time(const char* name);
int32_t table_end_time(const char* name);

// The parts of a flow table name: family letter, collector id, local date and hour.
struct TableName {
  char family;
  unsigned cid;
  int yy;
  int mm;
  int dd;
  int hh;  // 0 for families without an hour
};
// 0 when `name` fits its family's format exactly, -1 otherwise.
int table_name_parse(const char* name, TableName* out);
// Writes the name of the table of `family` and collector `cid` whose period holds the moment t
// (local time). Returns the length, or -1 for an unknown family or a buffer that is too small.
int table_name_for_time(char family, unsigned cid, int32_t t, char* out, size_t size);
