#include "db/schema_version.h"

#include <cstdlib>

int schema_version_read(DbSession** session) {
  // Asked of information_schema first, so that a database without the table logs no failed statement.
  MYSQL_RES* res =
      db_select(session,
                "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                "TABLE_NAME='x_schema'",
                1);
  if (res == nullptr) return -1;
  MYSQL_ROW row = db_fetch_row(res);
  const bool exists = row != nullptr && row[0] != nullptr && atoi(row[0]) > 0;
  db_free_result(res);
  if (!exists) return 0;
  res = db_select(session, "SELECT MAX(version) FROM x_schema", 1);
  if (res == nullptr) return -1;
  row = db_fetch_row(res);
  const int version = row != nullptr && row[0] != nullptr ? atoi(row[0]) : 0;
  db_free_result(res);
  return version;
}
