// What this version expects of the x_ tables, read from sql/schema.sql (built into the program),
// compared with a database, and the steps that bring the database up to it.
#pragma once

#include <string>
#include <vector>

#include "db/db_session.h"

struct SchemaColumn {
  std::string name;
  std::string definition;  // as in CREATE TABLE, without the trailing comma
};
struct SchemaIndex {
  std::string name;     // "PRIMARY" for the primary key
  std::string columns;  // comma-separated, without blanks
};
struct SchemaTable {
  std::string name;
  std::string create;  // the whole CREATE TABLE IF NOT EXISTS statement
  std::vector<SchemaColumn> columns;
  std::vector<SchemaIndex> indexes;
};

// Parses the statements of a schema file (the project's own, one item per line). Tables in file order.
std::vector<SchemaTable> schema_parse(const std::string& text);
// The schema file this program was built with.
const std::string& schema_expected_text();

struct SchemaStep {
  std::string what;       // for the operator: "add column x_coll.port"
  std::string statement;  // idempotent; "" for a difference that needs a person
};

// Compares the database of the session with `expected`: the steps that are missing (idempotent
// statements) and the differences no step can mend. 0, or -1 with *error.
int schema_compare(DbSession** db, const std::vector<SchemaTable>& expected, std::vector<SchemaStep>* steps,
                   std::string* error);
