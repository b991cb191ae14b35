// Statements of the correlation: result sets that free themselves, inserts that read their new id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/db_session.h"
#include "db/sql_text.h"

struct SqlResultFree {
  void operator()(MYSQL_RES* result) const { db_free_result(result); }
};
using SqlResult = std::unique_ptr<MYSQL_RES, SqlResultFree>;

// The stored result of a statement, or nullptr when it failed or produced none.
SqlResult sql_select(DbSession** db, const std::string& statement);

// 0, or the failure of db_query (-2 connection lost, -3 failed on a live connection).
int sql_exec(DbSession** db, const std::string& statement);

// Sends an INSERT and reads the id the server gave the new row on the same session: the id, or
// -1 when the INSERT failed, -2 when reading the id failed, -3 without a result set or with an
// error pending, -4 without a row.
int64_t insert_with_id(DbSession** db, const std::string& statement);
