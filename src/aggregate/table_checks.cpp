// CHECK, REPAIR and OPTIMIZE of flow tables and of the system's own tables.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "aggregate/agg_state.h"
#include "aggregate/table_maintenance.h"
#include "core/child.h"
#include "core/log.h"

namespace {

// REPAIR TABLE answers with rows of its own; only a final "status" of "OK" (and no "error" row)
// means the table can be used again. Frees the result.
bool repaired(MYSQL_RES* result) {
  bool ok = false;
  bool error = false;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (db_num_fields(result) < 4 || row[2] == nullptr) continue;
    if (strcasecmp(row[2], "error") == 0) error = true;
    if (strcasecmp(row[2], "status") == 0) ok = row[3] != nullptr && strcasecmp(row[3], "OK") == 0;
  }
  db_free_result(result);
  return ok && !error;
}

}  // namespace

bool own_table(const char* name) {
  return name != nullptr && (strncmp(name, "x_", 2) == 0 || flow_table_form(name));
}

int check_table(const char* name) {
  std::string sql = sql_printf("CHECK TABLE %s QUICK FAST", sql_identifier(name).c_str());
  MYSQL_RES* result = db_select(g_agg.flow, sql.c_str(), 1);
  if (result == nullptr) {
    log_write(3, "check table '%s' failed", name);
    return -1;
  }
  // Only this exact message type means corruption; "Error" (a missing table) and warnings pass. The
  // server may put a warning ("marked as crashed", "not closed properly") before the errors, so every
  // row is looked at.
  bool corrupt = false;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (db_num_fields(result) >= 3 && row[2] != nullptr && strcmp(row[2], "error") == 0) corrupt = true;
  }
  db_free_result(result);
  if (!corrupt) return 0;
  // A table that stays broken is reported once an hour, not at every pass.
  const bool report = agg_first_in_hour(std::string("repair ") + name, agg_now());
  if (report) log_write(3, "table '%s' is corrupted, trying repair", name);
  sql = sql_printf("REPAIR TABLE %s", sql_backticked(name).c_str());
  result = db_select(g_agg.flow, sql.c_str(), 1);
  if (result == nullptr) {
    if (report) log_write(3, "repair table '%s' FAILED", name);
    return -2;
  }
  if (!repaired(result)) {
    if (report) log_write(3, "repair table '%s' FAILED", name);
    return -2;
  }
  return 1;
}

int optimize_table(const char* name) {
  std::string sql = sql_printf("OPTIMIZE TABLE %s", sql_backticked(name).c_str());
  MYSQL_RES* result = db_select(&g_child.db, sql.c_str(), 1);
  if (result == nullptr) {
    log_write(3, "optimize table '%s' failed", name);
    return 1;
  }
  db_free_result(result);
  return 0;
}

int check_system_tables() {
  static const char* const kTables[] = {"x_coll", "x_table", "x_util"};
  for (int i = 0; i < 3; ++i) {
    const int checked = check_table(kTables[i]);
    if (checked == -1) return 2 * i + 1;
    // A repair that failed is reported (once an hour) and the table is used as it is: restarting
    // cannot mend it, and every collector would stop with it.
    if (checked == -2) continue;
    if (optimize_table(kTables[i]) != 0) return 2 * i + 2;
  }
  return 0;
}

int check_all_tables() {
  MYSQL_RES* result = db_select(g_agg.flow, "SHOW TABLES", 1);
  if (result == nullptr) return 4;
  std::vector<std::string> names;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] != nullptr) names.emplace_back(row[0]);
  }
  db_free_result(result);
  std::sort(names.begin(), names.end());
  int sum = 0;
  for (const std::string& name : names) {
    // Tables of other applications in the same database are theirs to check.
    if (!own_table(name.c_str())) continue;
    const int checked = check_table(name.c_str());
    if (checked == -2) continue;  // reported; aggregation leaves it out until it is mended
    if (checked != 0) {
      sum += 10;
    } else if (name.compare(0, 2, "x_") == 0) {
      optimize_table(name.c_str());  // logged there; not a reason to restart
    }
  }
  return sum;
}
