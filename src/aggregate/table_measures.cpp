// What the aggregation asks the server about a table before it chooses how to aggregate it.
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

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

bool all_digits(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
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
  const std::string name = sql_identifier(table);
  MYSQL_RES* result =
      db_select(g_agg.flow, sql_printf("SELECT sum(bytes)+1,count(*) FROM %s", name.c_str()).c_str(), 1);
  if (result == nullptr) return -1;
  MYSQL_ROW row = db_fetch_row(result);
  if (row == nullptr) {
    db_free_result(result);
    return -1;
  }
  char total[101];
  snprintf(total, sizeof total, "%s", row[0] != nullptr ? row[0] : "");
  const int64_t rows = field_to_int64(row[1]);
  db_free_result(result);
  if (rows == 0 || rows <= kWholeBelow) return 1;
  if (!all_digits(total)) return -1;

  int lo = 0;
  int hi = kThresholdCeiling;
  int t = kThresholdStart;
  for (;;) {
    log_write(6, "analyzing %s with bytes=%d", table, t);
    result = db_select(
        g_agg.flow,
        sql_printf("SELECT (sum(bytes)/%s)*100,count(*) FROM %s WHERE bytes>=%d", total, name.c_str(), t)
            .c_str(),
        1);
    if (result == nullptr) return 0;
    row = db_fetch_row(result);
    if (row == nullptr) {
      db_free_result(result);
      return 0;
    }
    const double perc = field_to_double(row[0]);
    const int64_t kept = field_to_int64(row[1]);
    db_free_result(result);
    log_write(7, "max=%s ratio=%f perc=%f max_cnt=%d act_cnt=%d", total, r, perc, static_cast<int>(rows),
              static_cast<int>(kept));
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
