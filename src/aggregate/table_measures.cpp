// What the aggregation asks the server about a table before it chooses how to aggregate it.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "aggregate/agg_state.h"
#include "aggregate/time_aggregation.h"
#include "core/helpers.h"
#include "core/log.h"

namespace {

constexpr double kRatioMost = 20;
constexpr int64_t kWholeBelow = 99999;  // temporary tables this small are moved whole
constexpr int kThresholdStart = 5000;
constexpr int kThresholdCeiling = 100000;
constexpr int kThresholdMost = 95000;

// Rows of a table at one byte count, or (after the suffix pass) at or above it.
struct Bucket {
  int64_t bytes;
  unsigned __int128 sum;
  int64_t rows;
};

// Byte sums of a large table can pass 64 bits; the server hands them over as decimal text.
bool parse_u128(const char* text, unsigned __int128* out) {
  *out = 0;
  if (text == nullptr) return true;  // no row with a byte count: nothing
  if (text[0] == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    *out = *out * 10 + static_cast<unsigned>(*p - '0');
  }
  return true;
}

std::string u128_text(unsigned __int128 v) {
  char digits[48];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

}  // namespace

int64_t count_rows(const char* table) {
  std::string sql = sql_printf("SELECT count(*) FROM %s", sql_identifier(table).c_str());
  MYSQL_RES* result = db_select(g_agg.flow, sql.c_str(), 1);
  if (result == nullptr) return -1;
  MYSQL_ROW row = db_fetch_row(result);
  int64_t count = row != nullptr && row[0] != nullptr ? field_to_int64(row[0]) : -1;
  db_free_result(result);
  return count;
}

int memory_share(const char* table) {
  std::string sql = sql_printf("SHOW TABLE STATUS LIKE '%s'", sql_literal(g_agg.flow, table).c_str());
  MYSQL_RES* result = db_select(g_agg.flow, sql.c_str(), 1);
  if (result == nullptr) return -2;
  MYSQL_ROW row = db_fetch_row(result);
  int column = -1;
  const unsigned n = db_num_fields(result);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_FIELD* f = db_fetch_field(result);
    if (f != nullptr && f->name != nullptr && strcmp(f->name, "Data_length") == 0)
      column = static_cast<int>(i);
  }
  if (row == nullptr || column < 0) {
    db_free_result(result);
    return -2;
  }
  const uint64_t data = row[column] != nullptr ? strtoull(row[column], nullptr, 10) : 0;
  db_free_result(result);
  if (data == 0) return -3;

  result = db_select(g_agg.flow, "SHOW VARIABLES", 1);
  if (result == nullptr) return -1;
  uint64_t heap = 0;
  uint64_t tmp = 0;
  while (MYSQL_ROW v = db_fetch_row(result)) {
    if (v[0] == nullptr || v[1] == nullptr) continue;
    if (strcasecmp(v[0], "max_heap_table_size") == 0) heap = strtoull(v[1], nullptr, 10);
    if (strcasecmp(v[0], "tmp_table_size") == 0) tmp = strtoull(v[1], nullptr, 10);
  }
  db_free_result(result);
  if (heap == 0 || tmp == 0) return -1;
  const uint64_t limit = heap < tmp ? heap : tmp;
  if (limit / 100 == 0) return -1;
  const uint64_t share = data / (limit / 100);
  return share > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(share);
}

int byte_threshold(const char* table, int* threshold, double ratio) {
  *threshold = 0;
  if (ratio <= 0) return 1;
  const double r = ratio < kRatioMost ? ratio : kRatioMost;
  // The search below never asks about a byte count of kThresholdCeiling or more, so one pass that
  // sums the rows per byte count under the ceiling (and everything above it in one bucket) answers
  // every question it asks; asking the server for each guess would scan the whole table each time.
  const std::string name = sql_identifier(table);
  MYSQL_RES* result = db_select(
      g_agg.flow,
      sql_printf("SELECT SQL_BIG_RESULT LEAST(bytes,%d) AS b,sum(bytes),count(*) FROM %s GROUP BY b",
                 kThresholdCeiling, name.c_str())
          .c_str(),
      1);
  if (result == nullptr) return -1;
  std::vector<Bucket> buckets;
  unsigned __int128 sum = 0;
  int64_t rows = 0;
  bool sane = true;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    const int64_t n = field_to_int64(row[2]);
    rows += n;
    if (row[0] == nullptr) continue;  // rows without a byte count are never kept
    Bucket b{field_to_int64(row[0]), 0, n};
    sane = sane && parse_u128(row[1], &b.sum);
    sum += b.sum;
    buckets.push_back(b);
  }
  db_free_result(result);
  if (!sane) return -1;
  const std::string total = u128_text(sum + 1);
  if (rows == 0 || rows <= kWholeBelow) return 1;
  std::sort(buckets.begin(), buckets.end(),
            [](const Bucket& a, const Bucket& b) { return a.bytes < b.bytes; });
  // From the largest byte count down: what the rows at or above each bucket's count carry.
  unsigned __int128 above = 0;
  int64_t kept_above = 0;
  for (auto b = buckets.rbegin(); b != buckets.rend(); ++b) {
    above += b->sum;
    kept_above += b->rows;
    b->sum = above;
    b->rows = kept_above;
  }

  int lo = 0;
  int hi = kThresholdCeiling;
  int t = kThresholdStart;
  for (;;) {
    log_write(6, "analyzing %s with bytes=%d", table, t);
    const auto at = std::lower_bound(buckets.begin(), buckets.end(), static_cast<int64_t>(t),
                                     [](const Bucket& b, int64_t v) { return b.bytes < v; });
    const unsigned __int128 carried = at != buckets.end() ? at->sum : 0;
    const int64_t kept = at != buckets.end() ? at->rows : 0;
    // The share is worked out by the server, as a percentage of the total in its decimal
    // arithmetic, so that the search takes exactly the steps it would take over the table itself.
    result = db_select(
        g_agg.flow, sql_printf("SELECT (%s/%s)*100", u128_text(carried).c_str(), total.c_str()).c_str(), 1);
    if (result == nullptr) return 0;
    MYSQL_ROW row = db_fetch_row(result);
    if (row == nullptr) {
      db_free_result(result);
      return 0;
    }
    const double perc = field_to_double(row[0]);
    db_free_result(result);
    log_write(7, "max=%s ratio=%f perc=%f max_cnt=%d act_cnt=%d", total.c_str(), r, perc,
              static_cast<int>(rows), static_cast<int>(kept));
    *threshold = t;
    if (perc >= 100 - r && perc <= 100 - 0.8 * r) return 1;
    if (t > kThresholdMost - 1) {
      *threshold = kThresholdMost;
      return 1;
    }
    if (lo + 30 >= hi) {
      *threshold = lo;
      return 1;
    }
    if (perc <= 100 - r) {
      hi = t;
      t = lo + (t - lo) / 3;
    } else {
      if (kept * 20 < rows) {
        log_write(6, "rows count <=5%% of source table, overriding ratio");
        return 1;
      }
      lo = t;
      t = t + (hi - t) / 3;
    }
  }
}
