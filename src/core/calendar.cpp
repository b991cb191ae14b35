#include "core/calendar.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

struct LocalHour {
  int year;  // years since 1900, as in struct tm
  int mon;   // 0..11
  int mday;
  int hour;
};

// The requested date and hour with months and days beyond their range rolled over, computed in
// UTC so that no daylight-saving rule of the local zone takes part.
LocalHour normalised(int yy, int mm, int dd, int hh) {
  struct tm t {};
  t.tm_year = 100 + yy;
  t.tm_mon = mm - 1;
  t.tm_mday = dd;
  t.tm_hour = hh;
  time_t u = timegm(&t);
  struct tm n {};
  gmtime_r(&u, &n);
  return {n.tm_year, n.tm_mon, n.tm_mday, n.tm_hour};
}

bool shows(time_t t, const LocalHour& want) {
  struct tm l {};
  localtime_r(&t, &l);
  return l.tm_year == want.year && l.tm_mon == want.mon && l.tm_mday == want.mday && l.tm_hour == want.hour;
}

// One second of the wanted local hour (`offset` seconds into it), then stepping by whole hours in
// `direction` while the local clock still shows that hour: the first or last occurrence of an hour
// that the clock passes twice. mktime is asked to work out the daylight-saving flag itself: with a
// flag taken from another season it would land one hour off and miss the wanted hour.
int32_t find_hour(int yy, int mm, int dd, int hh, int offset, int direction) {
  LocalHour want = normalised(yy, mm, dd, hh);
  struct tm l {};
  l.tm_year = want.year;
  l.tm_mon = want.mon;
  l.tm_mday = want.mday;
  l.tm_hour = want.hour;
  l.tm_min = offset / 60;
  l.tm_sec = offset % 60;
  l.tm_isdst = -1;
  time_t t = mktime(&l);
  bool found = false;
  for (time_t candidate : {t, t - 3600, t + 3600}) {
    if (shows(candidate, want)) {
      t = candidate;
      found = true;
      break;
    }
  }
  // An hour that the clock skips has no occurrence: keep what mktime made of it.
  if (found) {
    while (shows(t + direction * 3600, want)) t += direction * 3600;
  }
  return static_cast<int32_t>(t);
}

int family_groups(char family) {
  switch (family) {
    case 'h':
    case 'o':
      return 4;
    case 'd':
    case 'p':
    case 'w':
    case 'q':
      return 3;
    case 'm':
    case 'r':
      return 2;
    default:
      return 0;
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

int32_t hour_start(int yy, int mm, int dd, int hh) {
  return find_hour(yy, mm, dd, hh, 0, -1);
}

int32_t hour_end(int yy, int mm, int dd, int hh) {
  return find_hour(yy, mm, dd, hh, 3599, 1);
}

int32_t week_start(int yy, int mm, int dd, struct tm* date) {
  struct tm l {};
  l.tm_year = 100 + yy;
  l.tm_mon = mm - 1;
  l.tm_mday = dd;
  l.tm_hour = 12;
  l.tm_isdst = -1;
  time_t noon = mktime(&l);
  // Noon is never skipped or repeated, and stepping whole days from it stays on the same clock
  // hour give or take the one hour of a daylight-saving change, so the date is always right.
  time_t sunday = noon - static_cast<time_t>(l.tm_wday) * 86400;
  if (date != nullptr) localtime_r(&sunday, date);
  return static_cast<int32_t>(sunday);
}

int table_name_parse(const char* name, TableName* out) {
  if (name == nullptr) return -1;
  int groups = family_groups(name[0]);
  if (groups == 0) return -1;
  const char* p = name + 1;
  unsigned long long cid = 0;
  int digits = 0;
  while (is_digit(*p)) {
    cid = cid * 10 + static_cast<unsigned>(*p - '0');
    if (++digits > 10) return -1;
    ++p;
  }
  if (digits == 0 || cid > 0xffffffffULL || *p != '_') return -1;
  ++p;
  int values[4] = {0, 0, 0, 0};
  for (int i = 0; i < groups; ++i) {
    if (!is_digit(p[0]) || !is_digit(p[1])) return -1;
    values[i] = (p[0] - '0') * 10 + (p[1] - '0');
    p += 2;
  }
  if (*p != '\0') return -1;
  TableName n{};
  n.family = name[0];
  n.cid = static_cast<unsigned>(cid);
  n.yy = values[0];
  n.mm = values[1];
  n.dd = groups >= 3 ? values[2] : 1;
  n.hh = groups == 4 ? values[3] : 0;
  if (out != nullptr) *out = n;
  return 0;
}

int32_t table_start_time(const char* name) {
  TableName n{};
  if (table_name_parse(name, &n) != 0) return 0;
  return hour_start(n.yy, n.mm, n.dd, n.hh);
}

int32_t table_end_time(const char* name) {
  TableName n{};
  if (table_name_parse(name, &n) != 0) return 0;
  switch (n.family) {
    case 'h':
    case 'o':
      return hour_end(n.yy, n.mm, n.dd, n.hh);
    case 'd':
    case 'p':
      return hour_end(n.yy, n.mm, n.dd, 23);
    case 'w':
    case 'q':
      return hour_end(n.yy, n.mm, n.dd + 6, 23);
    default:  // m, r
      return hour_start(n.yy, n.mm + 1, 1, 0) - 1;
  }
}

int table_name_for_time(char family, unsigned cid, int32_t t, char* out, size_t size) {
  time_t when = t;
  struct tm l {};
  localtime_r(&when, &l);
  int n = -1;
  switch (family) {
    case 'h':
    case 'o':
      n = snprintf(out, size, "%c%u_%02d%02d%02d%02d", family, cid, l.tm_year % 100, l.tm_mon + 1, l.tm_mday,
                   l.tm_hour);
      break;
    case 'd':
    case 'p':
      n = snprintf(out, size, "%c%u_%02d%02d%02d", family, cid, l.tm_year % 100, l.tm_mon + 1, l.tm_mday);
      break;
    case 'w':
    case 'q': {
      struct tm sunday {};
      week_start(l.tm_year % 100, l.tm_mon + 1, l.tm_mday, &sunday);
      n = snprintf(out, size, "%c%u_%02d%02d%02d", family, cid, sunday.tm_year % 100, sunday.tm_mon + 1,
                   sunday.tm_mday);
      break;
    }
    case 'm':
    case 'r':
      n = snprintf(out, size, "%c%u_%02d%02d", family, cid, l.tm_year % 100, l.tm_mon + 1);
      break;
    default:
      return -1;
  }
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return n;
}
