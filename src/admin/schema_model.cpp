/*
 * Reads the expected tables out of schema text and works out what a live database lacks.
 * schema_parse goes line by line and builds each table's columns, indexes and full CREATE
 * statement; schema_compare then reads the columns and indexes of the session's database from
 * information_schema and walks the expected tables against them. The steps are appended in an
 * order that matters, since an added column may be placed after one that an earlier step adds.
 * Columns or indexes found only in the database are not reported.
 */
#include "admin/schema_model.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "db/sql_text.h"
#include "query/query_tables.h"

namespace {

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') return s.substr(1, s.size() - 2);
  return s;
}

// "(a, `b`, c)" -> "a,b,c"
std::string column_list(const std::string& text) {
  // Takes the text from the first '(' to the last ')'; without such a pair the list is empty.
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  std::string out;
  std::stringstream in(text.substr(open + 1, close - open - 1));
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!out.empty()) out += ",";
    out += unquote(trim(part));
  }
  return out;
}

// n of a definition "name VARCHAR(n) ...", 0 for any other type.
long varchar_length(const std::string& definition) {
  // The type must be one word: "name VARCHAR(64) NOT NULL" gives "VARCHAR(64)", and strtol stops
  // at the ')' and returns 64.
  std::istringstream words(definition);
  std::string name, type;
  words >> name >> type;
  if (strncasecmp(type.c_str(), "VARCHAR(", 8) != 0) return 0;
  return strtol(type.c_str() + 8, nullptr, 10);
}

// Cuts at the first "--", so a line holding just a comment comes out empty and schema_parse skips
// it.
std::string strip_comment(const std::string& line) {
  const size_t at = line.find("--");
  return at == std::string::npos ? line : line.substr(0, at);
}

}  // namespace

std::vector<SchemaTable> schema_parse(const std::string& text) {
  std::vector<SchemaTable> tables;
  std::istringstream in(text);
  std::string raw;
  SchemaTable* current = nullptr;
  const std::string head = "CREATE TABLE IF NOT EXISTS ";
  while (std::getline(in, raw)) {
    const std::string line = trim(strip_comment(raw));
    if (line.empty()) continue;
    if (line.rfind(head, 0) == 0) {
      tables.push_back({});
      // push_back may move the earlier tables, so the pointer is taken afresh after each one; it
      // stays valid until the next table begins.
      current = &tables.back();
      current->name = unquote(trim(line.substr(head.size(), line.find('(') - head.size())));
      current->create = line;
      continue;
    }
    // Lines outside a CREATE TABLE, such as an INSERT, belong to no table and are passed over.
    if (current == nullptr) continue;
    // Appended before the trailing comma is cut and before the ')' test, so the statement keeps
    // its commas and its closing line with the table options.
    current->create += "\n" + line;
    if (line[0] == ')') {
      current = nullptr;
      continue;
    }
    std::string item = line.back() == ',' ? line.substr(0, line.size() - 1) : line;
    if (item.rfind("PRIMARY KEY", 0) == 0) {
      current->indexes.push_back({"PRIMARY", column_list(item)});
    } else if (item.rfind("KEY ", 0) == 0 || item.rfind("INDEX ", 0) == 0 ||
               item.rfind("UNIQUE KEY ", 0) == 0) {
      // Skips the keywords to reach the index name: four characters past "KEY " for KEY and UNIQUE
      // KEY, six for "INDEX ". A blank must separate the name from the '(', or the name would take
      // in the column list.
      std::istringstream words(
          item.substr(item.find("KEY ") != std::string::npos ? item.find("KEY ") + 4 : 6));
      std::string name;
      words >> name;
      current->indexes.push_back({unquote(name), column_list(item)});
    } else {
      std::istringstream words(item);
      std::string name;
      words >> name;
      current->columns.push_back({unquote(name), item});
    }
  }
  return tables;
}

// Both queries finish before the first step is added, so on -1 *steps is unchanged. Steps are
// appended; the caller's earlier entries stay.
int schema_compare(DbSession** db, const std::vector<SchemaTable>& expected, std::vector<SchemaStep>* steps,
                   std::string* error) {
  std::map<std::string, std::set<std::string>> columns;
  std::map<std::string, long> text_length;  // "table.column" of VARCHAR columns: their length
  MYSQL_RES* res =
      db_select(db,
                "SELECT TABLE_NAME,COLUMN_NAME,DATA_TYPE,CHARACTER_MAXIMUM_LENGTH FROM "
                "information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME LIKE 'x\\_%'",
                1);
  if (res == nullptr) {
    *error = "reading information_schema failed: " + db_error_text(db);
    return -1;
  }
  while (MYSQL_ROW r = db_fetch_row(res)) {
    if (r[0] && r[1]) columns[r[0]].insert(r[1]);
    if (r[0] && r[1] && r[2] && r[3] && strcasecmp(r[2], "varchar") == 0)
      text_length[std::string(r[0]) + "." + r[1]] = strtol(r[3], nullptr, 10);
  }
  db_free_result(res);
  std::map<std::string, std::map<std::string, std::string>> indexes;
  // SEQ_IN_INDEX order and plain commas give the same form as column_list, for example
  // "id_unit,enabled,port", so the two can be compared as strings.
  res = db_select(
      db,
      "SELECT TABLE_NAME,INDEX_NAME,GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM "
      "information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME LIKE 'x\\_%' GROUP BY "
      "TABLE_NAME,INDEX_NAME",
      1);
  if (res == nullptr) {
    *error = "reading information_schema failed: " + db_error_text(db);
    return -1;
  }
  while (MYSQL_ROW r = db_fetch_row(res))
    if (r[0] && r[1] && r[2]) indexes[r[0]][r[1]] = r[2];
  db_free_result(res);

  for (const SchemaTable& t : expected) {
    auto have = columns.find(t.name);
    if (have == columns.end()) {
      // The CREATE statement already brings the columns and indexes, so a missing table needs just
      // this one step.
      steps->push_back({"create table " + t.name, t.create});
      continue;
    }
    // In the place a fresh table has it, so that an upgraded table equals a new one.
    std::string after = " FIRST";
    for (const SchemaColumn& c : t.columns) {
      if (have->second.count(c.name) == 0) {
        steps->push_back({"add column " + t.name + "." + c.name,
                          "ALTER TABLE " + t.name + " ADD COLUMN IF NOT EXISTS " + c.definition + after});
      } else if (const long wanted = varchar_length(c.definition); wanted > 0) {
        // A text column that this version needs wider (an exclusion that holds an IPv6 prefix).
        auto length = text_length.find(t.name + "." + c.name);
        // Columns are only ever widened: with VARCHAR(43) wanted, a length of 20 gives a step and
        // 64 is left alone, so stored text is not cut. Nothing else about a column that exists is
        // compared.
        if (length != text_length.end() && length->second < wanted)
          steps->push_back({"widen column " + t.name + "." + c.name + " to " + std::to_string(wanted),
                            "ALTER TABLE " + t.name + " MODIFY COLUMN " + c.definition});
      }
      // Moves on for present and missing columns alike. If a and b are both missing after id, a is
      // added AFTER `id` and b AFTER `a`, which exists once the first step has run.
      after = " AFTER `" + c.name + "`";
    }
    // A table without indexes gets an empty map here, so each expected index counts as missing.
    const auto& idx = indexes[t.name];
    for (const SchemaIndex& i : t.indexes) {
      auto found = idx.find(i.name);
      if (found == idx.end()) {
        if (i.name == "PRIMARY")
          steps->push_back(
              {"table " + t.name + " has no primary key (" + i.columns + "): add it by hand", ""});
        else
          steps->push_back(
              {"add index " + t.name + "." + i.name + " (" + i.columns + ")",
               "CREATE INDEX IF NOT EXISTS " + i.name + " ON " + t.name + " (" + i.columns + ")"});
      } else if (found->second != i.columns) {
        // CREATE INDEX IF NOT EXISTS would leave an index of this name as it is, so no statement
        // is offered. Once it is dropped, the next comparison finds it missing and adds it.
        steps->push_back({"index " + t.name + "." + i.name + " is on (" + found->second +
                              "), this version expects (" + i.columns + "): drop it, then run schema upgrade",
                          ""});
      }
    }
  }
  return 0;
}
