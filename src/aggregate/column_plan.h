// Which columns one aggregation reads from its source and writes into its target, for tables of
// the shapes they really have: tables created before the IPv6 columns and the 32-bit AS numbers
// and interface indexes keep their shape, and every aggregation from and into them goes on.
#pragma once

#include <map>
#include <string>

// Column name -> its type as the server reports it (e.g. "smallint(5) unsigned").
using ColumnTypes = std::map<std::string, std::string>;

struct ColumnPlan {
  std::string select;    // ",<expr> as <name>..." after the sums, in the target's column order
  std::string group;     // GROUP BY list, may be empty
  std::string columns;   // the target columns the plan fills, after st,bytes,pck: ",<name>..."
  std::string clamped;   // a condition true for source rows with a value above an old target's range
  std::string narrowed;  // names of the clamped columns, comma-separated
};

// `group` is the level's list of format tokens. A column the target lacks is left out; one the
// source lacks is filled with its empty value ('' or 0); a 32-bit column of the source that an
// old target holds as smallint is clamped to 65535.
ColumnPlan plan_columns(const char* group, const ColumnTypes& source, const ColumnTypes* target);

// The columns of a table; false when the server cannot tell.
bool table_column_types(const char* table, ColumnTypes* out);
