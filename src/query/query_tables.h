// The flow tables of a collector that may hold rows of a time range, from the registry x_table,
// with the columns each really has.
#pragma once

#include <string>
#include <vector>

#include "db/db_session.h"
#include "query/query_plan.h"

// Fills `tables` with the registered h/d/w/m tables of collector `cid` whose period meets the range
// and that exist; `notes` gets a line for each registered table that does not exist. 0, or -1 with
// *error set when a statement fails.
int discover_tables(DbSession** db, unsigned cid, const TimeRange& range, std::vector<FlowTableInfo>* tables,
                    std::vector<std::string>* notes, std::string* error);

// The last error of the session as one line.
std::string db_error_text(DbSession** db);
