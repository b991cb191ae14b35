// Statement texts built at run time: formatted without a length limit, with every value that came
// from the database or from a front end sent back as an escaped literal.
#pragma once

#include <string>

#include "db/db_session.h"

std::string sql_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `value` (a column text, nullptr for SQL NULL) escaped for use between single quotes.
std::string sql_literal(DbSession** db, const char* value);

// Table names the program forms are plain identifiers and go into statements as they are. A name
// read from the server (SHOW TABLES) may hold anything; it is quoted so that it stays one name.
// Digits alone are not an identifier unquoted.
std::string sql_identifier(const char* name);
// The name between backticks, backticks inside doubled, plain or not.
std::string sql_backticked(const char* name);
