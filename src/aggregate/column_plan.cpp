/*
 * Turns a level's comma-separated column list into the text pieces of an aggregation's SQL, fitted
 * to the columns that source and target really have. plan_columns only builds strings;
 * table_column_types reads the column maps through the flow session. The map keys are lower case
 * and matched exactly, so the list must be lower case too.
 */
#include "aggregate/column_plan.h"

#include <cstring>

#include "aggregate/agg_state.h"
#include "core/log.h"

namespace {

bool is_address6(const std::string& name) {
  return name == "sip6" || name == "dip6" || name == "nh6" || name == "rt6";
}

bool is_split32(const std::string& name) {
  return name == "sas" || name == "das" || name == "sif" || name == "dif";
}

bool is_smallint(const std::string& type) {
  return type.rfind("smallint", 0) == 0;
}

}  // namespace

ColumnPlan plan_columns(const char* group, const ColumnTypes& source, const ColumnTypes* target) {
  ColumnPlan plan;
  std::string list = group != nullptr ? group : "";
  size_t at = 0;
  // For "sip,dip" the ends are 3 and 7, then at becomes 8 and the loop stops. An empty list yields
  // one empty name, which is skipped.
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    auto in_target = target != nullptr ? target->find(name) : ColumnTypes::const_iterator{};
    if (target != nullptr && in_target == target->end()) continue;
    // From here each name adds one entry to both columns and select, which keeps expressions and
    // target columns aligned.
    plan.columns += "," + name;
    const auto in_source = source.find(name);
    if (in_source == source.end()) {
      // Nothing to group by: every row of such a source has the column's empty value.
      plan.select += is_address6(name) ? ",'' as " + name : ",0 as " + name;
      continue;
    }
    // A sas of 70000 is read as 65535, and the condition sas>65535 finds such rows.
    if (target != nullptr && is_split32(name) && is_smallint(in_target->second) &&
        !is_smallint(in_source->second)) {
      plan.select += ",least(" + name + ",65535) as " + name;
      if (!plan.clamped.empty()) plan.clamped += " OR ";
      plan.clamped += name + ">65535";
      if (!plan.narrowed.empty()) plan.narrowed += ',';
      plan.narrowed += name;
    } else {
      plan.select += "," + name;
    }
    if (!plan.group.empty()) plan.group += ',';
    plan.group += name;
  }
  return plan;
}

bool table_column_types(const char* table, ColumnTypes* out) {
  out->clear();
  const std::string sql = sql_printf(
      "SELECT COLUMN_NAME,COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
      "TABLE_NAME='%s'",
      sql_literal(g_agg.flow, table).c_str());
  MYSQL_RES* result = db_select(g_agg.flow, sql.c_str(), 1);
  if (result == nullptr) return false;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] == nullptr || row[1] == nullptr) continue;
    std::string name = row[0];
    for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    (*out)[name] = row[1];
  }
  db_free_result(result);
  // A table that does not exist gives a successful query without rows, so an empty map also counts
  // as failure.
  return !out->empty();
}
