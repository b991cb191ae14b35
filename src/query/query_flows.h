// The stored rows of a collector's range that a filter keeps: what an operator reads once the top
// N has pointed at a host or a port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db_session.h"
#include "query/query_filter.h"
#include "query/query_plan.h"

enum class FlowsOrder { kNewest, kBytes, kPackets };
int flows_order_parse(const std::string& text, FlowsOrder* order);  // 0 or -1

// The columns of a listing, in order; a table that lacks one answers NULL for it.
const std::vector<std::string>& flows_columns();

// One statement over `pieces` (which must not be empty): the first `limit` matching rows by
// `order`, each piece limited on the server before the pieces are merged.
std::string flows_statement(const std::vector<FlowTableInfo>& tables, const std::vector<RangePiece>& pieces,
                            FlowsOrder order, int limit, const QueryFilter& filter);

struct FlowRow {
  std::vector<std::string> cells;  // one per flows_columns() entry, IPv6 addresses as 32 hex digits
  std::vector<bool> present;       // false where the table has no such column
  std::string cell(const std::string& column) const;  // "" when absent
};
// 0, or -1 with *error set.
int flows_run(DbSession** db, const std::string& statement, std::vector<FlowRow>* rows, std::string* error);

// The address of a row as one readable text: the IPv6 one when the row holds it, else the IPv4 one.
std::string flow_address(const FlowRow& row, bool source);
