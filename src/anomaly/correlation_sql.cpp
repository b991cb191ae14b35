/*
 * Runs SQL text on the caller's session; a select hands its rows over in a SqlResult that frees
 * them.
 */
#include "anomaly/correlation_sql.h"

#include "core/helpers.h"

SqlResult sql_select(DbSession** db, const std::string& statement) {
  return SqlResult(db_select(db, statement.c_str(), 1));
}

int sql_exec(DbSession** db, const std::string& statement) {
  return db_query(db, statement.c_str(), 1);
}

int64_t insert_with_id(DbSession** db, const std::string& statement) {
  if (sql_exec(db, statement) != 0) return -1;
  // LAST_INSERT_ID() is kept per connection, so an insert on another session cannot change the id
  // read here.
  if (db_query(db, "SELECT LAST_INSERT_ID()", 1) != 0) return -2;
  SqlResult result(db_store_result(db));
  if (result == nullptr || db_errno(db) != 0) return -3;
  MYSQL_ROW row = db_fetch_row(result.get());
  if (row == nullptr) return -4;
  return field_to_int64(row[0]);
}
