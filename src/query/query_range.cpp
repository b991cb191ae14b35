/*
 * Turns the texts of a time range into epoch seconds. resolve_range reads its ends with parse_time
 * and a length with parse_duration, and yields a range whose end is exclusive. A date without a
 * zone goes through mktime and depends on the local time zone; one with Z or an offset is computed
 * by days_from_civil and does not. Results are written only on success.
 */
#include "query/query_range.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Reads exactly `digits` decimal digits at *p.
bool read_digits(const char*& p, int digits, int* value) {
  // p and *value change only when all digits are there. The loop stops at the first other
  // character, the closing zero included, so it does not run past the end of the text.
  int v = 0;
  for (int i = 0; i < digits; ++i) {
    if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    v = v * 10 + (p[i] - '0');
  }
  p += digits;
  *value = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March: April gives (153 * 1 + 2) / 5 = 31, the length of March.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 y is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

// m indexes the table and must be 1..12; parse_time tests the month first.
int days_in_month(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

int parse_duration(const char* text, int64_t* seconds) {
  if (text == nullptr || !isdigit(static_cast<unsigned char>(text[0]))) return -1;
  int64_t n = 0;
  const char* p = text;
  while (isdigit(static_cast<unsigned char>(*p))) {
    n = n * 10 + (*p - '0');
    // Checked at every digit, so a long number cannot overflow n or the product with the unit.
    if (n > 100000000) return -1;
    ++p;
  }
  int64_t unit = 0;
  switch (*p) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 7 * 86400;
      break;
    default:
      return -1;
  }
  // Exactly one unit letter must end the text: "90m" gives 5400, while "1h30m" and "0h" are
  // refused.
  if (p[1] != '\0' || n == 0) return -1;
  // Beyond ten years no flow table can exist; the bound keeps every later sum far from overflow.
  if (n * unit > 10LL * 366 * 86400) return -1;
  *seconds = n * unit;
  return 0;
}

int parse_time(const char* text, int64_t* t, std::string* error) {
  const std::string shown = text == nullptr ? "" : text;
  // Returns -1 so that a caller can report and leave in one statement.
  auto bad = [&](const char* why) {
    *error = "'" + shown + "' is not a time: " + why +
             " (write 2026-12-14 08:00, 2026-12-14T08:00:00Z, 2026-12-14T08:00+01:00 or @EPOCH)";
    return -1;
  };
  if (text == nullptr || *text == '\0') return bad("empty");
  const char* p = text;
  if (*p == '@') {
    ++p;
    bool negative = *p == '-';
    if (negative) ++p;
    if (!isdigit(static_cast<unsigned char>(*p))) return bad("no number after @");
    int64_t v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      v = v * 10 + (*p - '0');
      // Testing inside the loop ends a long number before v can overflow.
      if (v > 4102444800LL) return bad("out of range");
      ++p;
    }
    if (*p != '\0') return bad("text after the number");
    *t = negative ? -v : v;
    return 0;
  }
  int y, mo, d, h = 0, mi = 0, s = 0;
  // The chain stops at the first mismatch, so p is not moved beyond the end of a short text.
  if (!read_digits(p, 4, &y) || *p++ != '-' || !read_digits(p, 2, &mo) || *p++ != '-' ||
      !read_digits(p, 2, &d))
    return bad("the date must be YYYY-MM-DD");
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return bad("no such date");
  if (y < 1971 || y > 2099) return bad("year out of range");
  // The time of day is optional: a date alone means 00:00:00.
  if (*p == 'T' || *p == ' ') {
    ++p;
    if (!read_digits(p, 2, &h) || *p++ != ':' || !read_digits(p, 2, &mi))
      return bad("the time must be HH:MM");
    if (*p == ':') {
      ++p;
      if (!read_digits(p, 2, &s)) return bad("the seconds must be two digits");
    }
    if (h > 23 || mi > 59 || s > 59) return bad("no such time of day");
  }
  if (*p == '\0') {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime decide whether summer time holds on that date.
    tm.tm_isdst = -1;
    const time_t v = mktime(&tm);
    // -1 would also be the last second of 1969 in UTC, but years before 1971 were refused above,
    // so here it can only mean failure.
    if (v == static_cast<time_t>(-1)) return bad("not a local time");
    *t = v;
    return 0;
  }
  int offset = 0;
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    // The colon and the minutes are optional: +01:00, +0100 and +01 give the same offset.
    const int sign = *p++ == '-' ? -1 : 1;
    int oh, om = 0;
    if (!read_digits(p, 2, &oh)) return bad("the offset must be +HH:MM");
    if (*p == ':') ++p;
    if (*p != '\0' && !read_digits(p, 2, &om)) return bad("the offset must be +HH:MM");
    if (oh > 14 || om > 59) return bad("offset out of range");
    // The offset is subtracted below to reach UTC: 08:00+01:00 becomes 07:00 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad("unexpected text after the time");
  }
  if (*p != '\0') return bad("unexpected text after the offset");
  *t = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  return 0;
}

int resolve_range(const char* last, const char* from, const char* to, int64_t now, TimeRange* range,
                  std::string* error) {
  if (last != nullptr && from != nullptr) {
    *error = "give either --last or --from, not both";
    return -1;
  }
  // Without --to the range ends now.
  int64_t end = now;
  if (to != nullptr && parse_time(to, &end, error) != 0) return -1;
  int64_t start = 0;
  if (last != nullptr) {
    int64_t length = 0;
    if (parse_duration(last, &length) != 0) {
      *error = "--last '" + std::string(last) + "' is not a duration (write 90m, 2h, 1d or 1w)";
      return -1;
    }
    // Counts back from the end and not from now, so --last can be combined with --to.
    start = end - length;
  } else if (from != nullptr) {
    if (parse_time(from, &start, error) != 0) return -1;
  } else {
    *error = "give the range with --last (e.g. --last 2h) or --from [--to]";
    return -1;
  }
  // Also catches a --from in the future when --to is not given.
  if (start >= end) {
    *error = "the range is empty: its start " + format_local_time(start) + " is not before its end " +
             format_local_time(end);
    return -1;
  }
  range->from = start;
  range->to = end;
  return 0;
}

std::string format_local_time(int64_t t) {
  const time_t v = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&v, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}
