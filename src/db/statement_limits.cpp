#include "db/statement_limits.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct TimeVariable {
  const char* name;
  long scale;  // units per second
};

constexpr TimeVariable kVariables[] = {{"max_statement_time", 1}, {"max_execution_time", 1000}};

long g_budget_left = -1;  // -1: no budget
bool g_budget_spent = false;

// The session's value of `name` as a number of its units; -1 when it cannot be read.
double session_value(DbSession** db, const char* name) {
  char sql[96];
  snprintf(sql, sizeof sql, "SELECT @@session.%s", name);
  MYSQL_RES* res = db_select(db, sql, 1);
  if (res == nullptr) return -1;
  MYSQL_ROW row = db_fetch_row(res);
  const double value = row != nullptr && row[0] != nullptr ? strtod(row[0], nullptr) : -1;
  db_free_result(res);
  return value;
}

}  // namespace

const char* db_statement_time_limit(DbSession** db, int seconds, const char* const* names) {
  for (const TimeVariable& v : kVariables) {
    if (names != nullptr) {
      bool wanted = false;
      for (const char* const* n = names; *n != nullptr; ++n) wanted = wanted || strcmp(*n, v.name) == 0;
      if (!wanted) continue;
    }
    const long value = static_cast<long>(seconds) * v.scale;
    char sql[96];
    snprintf(sql, sizeof sql, "SET SESSION %s=%ld", v.name, value);
    // The other server's name is an unknown variable here: sent past the logged path, as that
    // failure is expected.
    if (db == nullptr || *db == nullptr || mysql_query((*db)->handle, sql) != 0) continue;
    const double read = session_value(db, v.name);
    if (read > 0 && static_cast<long>(read + 0.5) == value) return v.name;
  }
  return nullptr;
}

void db_statement_budget(long statements) {
  g_budget_left = statements > 0 ? statements : -1;
  g_budget_spent = false;
}

bool db_statement_budget_spent() {
  return g_budget_spent;
}

bool db_statement_budget_take() {
  if (g_budget_left < 0) return true;
  if (g_budget_left == 0) {
    g_budget_spent = true;
    return false;
  }
  --g_budget_left;
  return true;
}
