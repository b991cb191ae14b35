// Limits on the statements of a session that serves outside requests (the web view): a time limit
// that the server enforces, verified rather than assumed, and a budget of statements.
#pragma once

#include "db/db_session.h"

// Sets the server's time limit on every later statement of the session to `seconds` and reads it
// back. MariaDB names it max_statement_time (seconds), MySQL max_execution_time (milliseconds,
// SELECT only). Returns the name of the variable now in force, or nullptr when the server has
// neither (or refuses it). `names` limits the variables tried (nullptr: both).
const char* db_statement_time_limit(DbSession** db, int seconds, const char* const* names = nullptr);

// A budget of statements for this process: once `statements` have been sent after the call, every
// further statement fails (-3, as a refused one) without reaching the server, until the next
// call. 0 lifts it.
void db_statement_budget(long statements);
// True when a statement was refused since the budget was last set.
bool db_statement_budget_spent();
// For db_session: takes one statement from the budget; false when none is left.
bool db_statement_budget_take();
