/*
 * Finds the flow tables that can serve one collector and time range with two queries: the registry
 * for names and periods, then information_schema for the columns of those names. A registered
 * table without columns there becomes a note, not an error. The table list is filled after both
 * queries succeed, so a failure leaves it empty.
 */
#include "query/query_tables.h"

#include <map>

#include "core/calendar.h"
#include "db/sql_text.h"

// Call this right after the failing statement, since the next one on the same handle replaces the
// error.
std::string db_error_text(DbSession** db) {
  if (db == nullptr || *db == nullptr || (*db)->handle == nullptr) return "no database session";
  return mysql_error((*db)->handle);
}

int discover_tables(DbSession** db, unsigned cid, const TimeRange& range, std::vector<FlowTableInfo>* tables,
                    std::vector<std::string>* notes, std::string* error) {
  tables->clear();
  // The first underscore matches any one character, the family letter, and the escaped one is
  // literal, so collector 1 gets h1_... but not h12_.... The range excludes its end, hence to - 1:
  // for [100, 200) a table needs st <= 199 and et >= 100.
  const std::string sql = sql_printf(
      "SELECT name,st,et,flag,agg_w FROM x_table WHERE name LIKE '_%u\\_%%' AND st<=%lld AND et>=%lld ORDER "
      "BY st",
      cid, static_cast<long long>(range.to - 1), static_cast<long long>(range.from));
  MYSQL_RES* res = db_select(db, sql.c_str(), 1);
  if (res == nullptr) {
    *error = "reading the table registry x_table failed: " + db_error_text(db);
    return -1;
  }
  std::vector<FlowTableInfo> found;
  while (MYSQL_ROW row = db_fetch_row(res)) {
    if (row[0] == nullptr) continue;
    TableName parsed{};
    // Only names of this system's own form go into statements, and only tables of this collector.
    if (table_name_parse(row[0], &parsed) != 0 || parsed.cid != cid) continue;
    if (parsed.family != 'h' && parsed.family != 'd' && parsed.family != 'w' && parsed.family != 'm')
      continue;
    FlowTableInfo t;
    t.name = row[0];
    t.family = parsed.family;
    t.st = row[1] ? std::stoll(row[1]) : 0;
    t.et = row[2] ? std::stoll(row[2]) : 0;
    t.flag = row[3] ? row[3] : "";
    t.agg_w = row[4] ? row[4] : "";
    found.push_back(std::move(t));
  }
  db_free_result(res);
  // Without names the next statement would contain IN (), which is a syntax error.
  if (found.empty()) return 0;

  std::string in;
  for (const FlowTableInfo& t : found) {
    if (!in.empty()) in += ",";
    in += "'" + t.name + "'";
  }
  const std::string columns_sql =
      "SELECT TABLE_NAME,COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
      "TABLE_NAME IN (" +
      in + ") ORDER BY TABLE_NAME,ORDINAL_POSITION";
  res = db_select(db, columns_sql.c_str(), 1);
  if (res == nullptr) {
    *error = "reading the columns of the flow tables failed: " + db_error_text(db);
    return -1;
  }
  std::map<std::string, std::vector<std::string>> columns;
  while (MYSQL_ROW row = db_fetch_row(res))
    if (row[0] != nullptr && row[1] != nullptr) columns[row[0]].push_back(row[1]);
  db_free_result(res);
  // Walks found and not the map, so tables keeps the order by st.
  for (FlowTableInfo& t : found) {
    auto it = columns.find(t.name);
    if (it == columns.end()) {
      notes->push_back("x_table lists " + t.name +
                       " but the table does not exist: its period counts as no data");
      continue;
    }
    t.columns = std::move(it->second);
    tables->push_back(std::move(t));
  }
  return 0;
}
