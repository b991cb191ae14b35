#include <cstdio>
#include <cstring>
#include <ctime>

#include "aggregate/time_aggregation.h"
#include "core/calendar.h"

namespace {

struct LocalDate {
  int yy;
  int mm;
  int dd;
  int hh;
};

LocalDate local_date(int32_t t) {
  time_t when = t;
  struct tm l {};
  localtime_r(&when, &l);
  return {l.tm_year % 100, l.tm_mon + 1, l.tm_mday, l.tm_hour};
}

bool same_hour(const TableName& n, const LocalDate& d) {
  return n.yy == d.yy && n.mm == d.mm && n.dd == d.dd && n.hh == d.hh;
}

std::string name_of(char family, unsigned cid, int yy, int mm, int dd) {
  char text[64];
  if (dd < 0) {
    snprintf(text, sizeof text, "%c%u_%02d%02d", family, cid, yy, mm);
  } else {
    snprintf(text, sizeof text, "%c%u_%02d%02d%02d", family, cid, yy, mm, dd);
  }
  return text;
}

}  // namespace

int target_name(int level, const char* source, std::string* out) {
  return target_name_at(level, source, out, agg_now());
}

int target_name_at(int level, const char* source, std::string* out, int32_t now) {
  const size_t length = strlen(source);
  if (length > 250) return -1;
  if (strchr(source, '%') != nullptr) return -2;
  const char* underscore = strchr(source, '_');
  if (underscore == nullptr) return -3;
  size_t digits = 0;
  for (const char* p = underscore + 1; *p != '\0'; ++p, ++digits) {
    if (*p < '0' || *p > '9') return -5;
  }
  if ((level == 0 && digits != 8) || ((level == 1 || level == 2) && digits != 6)) return -4;
  if (level < 0 || level > 2) return -7;

  TableName n{};
  // The part before "_" must be the source family and a collector id.
  if (table_name_parse(source, &n) != 0 || n.family != (level == 0 ? 'h' : 'd')) return -6;
  if (level == 0) {
    *out = name_of('d', n.cid, n.yy, n.mm, n.dd);
    for (int32_t t : {now, now - 3600, now + 3600}) {
      if (same_hour(n, local_date(t))) return -100;
    }
    return 0;
  }
  if (level == 1) {
    struct tm sunday {};
    week_start(n.yy, n.mm, n.dd, &sunday);
    *out = name_of('w', n.cid, sunday.tm_year % 100, sunday.tm_mon + 1, sunday.tm_mday);
  } else {
    *out = name_of('m', n.cid, n.yy, n.mm, -1);
  }
  const LocalDate today = local_date(now);
  if ((n.yy == today.yy && n.mm == today.mm && n.dd == today.dd) || today.hh == 0) return -100;
  return 0;
}
