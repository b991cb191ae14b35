#include "anomaly/correlation_sql.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/helpers.h"

std::string sql_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<size_t>(length) + 1);
    vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return out;
}

std::string sql_literal(DbSession** db, const char* value) {
  if (value == nullptr) return std::string();
  const size_t length = strlen(value);
  std::string out(2 * length + 1, '\0');
  out.resize(db_escape(db, out.data(), value, length));
  return out;
}

SqlResult sql_select(DbSession** db, const std::string& statement) {
  return SqlResult(db_select(db, statement.c_str(), 1));
}

int sql_exec(DbSession** db, const std::string& statement) {
  return db_query(db, statement.c_str(), 1);
}

int64_t insert_with_id(DbSession** db, const std::string& statement) {
  if (sql_exec(db, statement) != 0) return -1;
  if (db_query(db, "SELECT LAST_INSERT_ID()", 1) != 0) return -2;
  SqlResult result(db_store_result(db));
  if (result == nullptr || db_errno(db) != 0) return -3;
  MYSQL_ROW row = db_fetch_row(result.get());
  if (row == nullptr) return -4;
  return field_to_int64(row[0]);
}
