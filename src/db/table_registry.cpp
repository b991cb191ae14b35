/*
 * Builds and sends the statements that keep flow tables and their x_table rows, turning names and
 * values into SQL through the sql_text helpers. Creating and registering are separate calls:
 * table_register without a field list asks the table for its columns, so the table has to exist by
 * then. table_registry_copy works across two sessions, replacing one database id's rows in the
 * master with those of the data database.
 */
#include "db/table_registry.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/calendar.h"
#include "core/log.h"
#include "db/flow_session.h"
#include "db/sql_text.h"

namespace {

constexpr size_t kFieldListMax = 255;

// The column names of a table in table order, joined by ","; whole names only, as many as fit.
std::string described_fields(DbSession** session, const char* name) {
  std::string fields;
  std::string sql = "DESC " + sql_identifier(name);
  MYSQL_RES* result = db_select(session, sql.c_str(), 1);
  if (result == nullptr) return fields;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] == nullptr) continue;
    size_t extra = strlen(row[0]) + (fields.empty() ? 0 : 1);
    // The comma counts too: with 250 bytes held, a name of 4 makes 255 and fits, one of 5 ends the
    // list.
    if (fields.size() + extra > kFieldListMax) break;
    if (!fields.empty()) fields += ',';
    fields += row[0];
  }
  db_free_result(result);
  return fields;
}

}  // namespace

int table_create(DbSession** session, const char* name, const char* columns, const char* options) {
  char sql[4090];
  snprintf(sql, sizeof sql, "CREATE TABLE IF NOT EXISTS %s (%s) %s", sql_identifier(name).c_str(), columns,
           options);
  return db_query(session, sql, 1);
}

int table_drop(DbSession** session, const char* name) {
  char sql[2040];
  snprintf(sql, sizeof sql, "DROP TABLE IF EXISTS %s", sql_identifier(name).c_str());
  return db_query(session, sql, 1);
}

int table_register(DbSession** session, const char* name, int id_db, const char* fields, const char* flag,
                   const char* agg_w) {
  // Only a null `fields` asks the table; an empty string is stored as given.
  std::string list =
      fields != nullptr ? std::string(fields).substr(0, kFieldListMax) : described_fields(session, name);
  int32_t st = table_start_time(name);
  int32_t et = table_end_time(name);
  std::string sql = sql_printf(
      "REPLACE x_table SET name='%s',id_db='%d',field='%s',flag='%s',agg_c='',agg_w='%s',st='%d',et='%d'",
      sql_literal(session, name).c_str(), id_db, sql_literal(session, list.c_str()).c_str(),
      sql_literal(session, flag).c_str(), sql_literal(session, agg_w).c_str(), st, et);
  return db_query(session, sql.c_str(), 1);
}

int table_unregister(DbSession** session, const char* name) {
  std::string sql = sql_printf("DELETE FROM x_table WHERE name='%s'", sql_literal(session, name).c_str());
  return db_query(session, sql.c_str(), 1);
}

int table_registry_copy(DbSession** master, DbSession** data, int id_db) {
  if (master == nullptr || *master == nullptr || data == nullptr || *data == nullptr) return 0;
  // Copying a registry onto itself would delete its rows, and its SELECT would wait for ever on the
  // lock that the same copy holds: two sessions of one database are left alone, and so are two
  // sessions that cannot be told apart.
  int same = db_same_database(master, data);
  if (same == 1) return 0;
  // A negative answer goes back to the caller before any row of the master is touched.
  if (same != 0) return same;

  // While the write lock is held, other sessions cannot read the registry between the DELETE and
  // the last INSERT.
  char sql[256];
  snprintf(sql, sizeof sql, "LOCK TABLES %s WRITE", "x_table");
  db_query(master, sql, 1);
  snprintf(sql, sizeof sql, "DELETE FROM x_table WHERE id_db=%d", id_db);
  if (db_query(master, sql, 1) != 0) {
    log_write(3, "error while deleting x_table entries from master db");
    db_query(master, "UNLOCK TABLES", 1);
    return 1;
  }
  snprintf(sql, sizeof sql, "SELECT name,id_db,field,flag,agg_c,agg_w,st,et from x_table WHERE id_db='%d'",
           id_db);
  int sum = 0;
  MYSQL_RES* result = db_select(data, sql, 1);
  if (result != nullptr) {
    while (MYSQL_ROW row = db_fetch_row(result)) {
      std::string v[8];
      // Escaped through the master, the session the INSERT goes to; a NULL column becomes an empty
      // string.
      for (int i = 0; i < 8; ++i) v[i] = sql_literal(master, row[i]);
      std::string insert = sql_printf(
          "INSERT INTO x_table (name,id_db,field,flag,agg_c,agg_w,st,et) "
          "VALUES('%s','%s','%s','%s','%s','%s','%s','%s')",
          v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(), v[5].c_str(), v[6].c_str(),
          v[7].c_str());
      // A failing row does not stop the copy: its result goes into the sum and the next row is
      // tried.
      sum += db_query(master, insert.c_str(), 1);
    }
    db_free_result(result);
  }
  // Table locks last until they are released or the session ends, so the early return above
  // unlocks as well.
  db_query(master, "UNLOCK TABLES", 1);
  return sum;
}
