/*
 * Builds the SQL that lists stored flow rows and reads its result back. The order of flows_columns
 * ties the steps together: flows_statement selects in that order, flows_run stores cells by
 * position, and FlowRow::cell turns a name back into that position. A statement handed to
 * flows_run must therefore select its columns in the same order.
 */
#include "query/query_flows.h"

#include <algorithm>

#include "db/sql_text.h"
#include "query/query_names.h"
#include "query/query_tables.h"

namespace {

// These columns are selected through HEX(). flows_run copies cells as C strings, which end at the
// first zero byte, so raw address bytes would be cut short.
bool hex_column(const std::string& c) {
  return c == "sip6" || c == "dip6" || c == "rt6";
}

}  // namespace

// An unknown word leaves *order as it was.
int flows_order_parse(const std::string& text, FlowsOrder* order) {
  if (text == "time")
    *order = FlowsOrder::kNewest;
  else if (text == "bytes")
    *order = FlowsOrder::kBytes;
  else if (text == "packets")
    *order = FlowsOrder::kPackets;
  else
    return -1;
  return 0;
}

const std::vector<std::string>& flows_columns() {
  static const std::vector<std::string> kColumns = {"st",  "bytes", "pck",  "proto", "sip", "sp",
                                                    "dip", "dp",    "sip6", "dip6",  "app", "sif",
                                                    "dif", "sas",   "das",  "rt",    "rt6"};
  return kColumns;
}

std::string flows_statement(const std::vector<FlowTableInfo>& tables, const std::vector<RangePiece>& pieces,
                            FlowsOrder order, int limit, const QueryFilter& filter) {
  // Ties broken by every key column, so that the same rows come back in the same order.
  const std::string order_by = std::string(order == FlowsOrder::kNewest  ? "st DESC,bytes DESC"
                                           : order == FlowsOrder::kBytes ? "bytes DESC,st DESC"
                                                                         : "pck DESC,st DESC") +
                               ",sip,dip,sp,dp,proto";
  // The same tail serves each piece and the merged result. With a limit of 3 and two pieces the
  // server merges at most 6 rows, and no row of the final 3 can be missing, since it is also among
  // the first 3 of its own piece.
  const std::string tail = " ORDER BY " + order_by + " LIMIT " + std::to_string(limit);
  std::string u;
  for (const RangePiece& p : pieces) {
    const FlowTableInfo& t = tables[p.table];
    std::string cols;
    for (const std::string& c : flows_columns()) {
      // NULL keeps the column count equal across the UNION, and the alias lets ORDER BY name a
      // column the table lacks.
      const std::string v = !t.has_column(c) ? std::string("NULL") : hex_column(c) ? "HEX(" + c + ")" : c;
      cols += (cols.empty() ? "" : ",") + v + " AS " + c;
    }
    std::string w = p.whole ? std::string()
                            : sql_printf("st BETWEEN %lld AND %lld", static_cast<long long>(p.from),
                                         static_cast<long long>(p.to));
    w = filter_and(w, filter);
    const std::string one = "SELECT " + cols + " FROM `" + t.name + "`" + (w.empty() ? "" : " WHERE " + w);
    if (pieces.size() == 1) return one + tail;
    // The brackets bind ORDER BY and LIMIT to this SELECT instead of to the whole UNION.
    u += (u.empty() ? "(" : " UNION ALL (") + one + tail + ")";
  }
  return "SELECT * FROM (" + u + ") u" + tail;
}

std::string FlowRow::cell(const std::string& column) const {
  const std::vector<std::string>& names = flows_columns();
  const size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), column) - names.begin());
  // An unknown name gives an index past the last cell and so also answers "".
  return i < cells.size() && present[i] ? cells[i] : "";
}

int flows_run(DbSession** db, const std::string& statement, std::vector<FlowRow>* rows, std::string* error) {
  MYSQL_RES* res = db_select(db, statement.c_str(), 1);
  if (res == nullptr) {
    *error = "the flows query failed: " + db_error_text(db);
    return -1;
  }
  // The smaller count keeps the loop inside both the result row and the known columns.
  const size_t n = std::min<size_t>(db_num_fields(res), flows_columns().size());
  while (MYSQL_ROW row = db_fetch_row(res)) {
    FlowRow r;
    for (size_t i = 0; i < n; ++i) {
      // NULL is kept apart from an empty text by present, as a std::string cannot be built from a
      // null pointer.
      r.cells.push_back(row[i] ? row[i] : "");
      r.present.push_back(row[i] != nullptr);
    }
    rows->push_back(std::move(r));
  }
  db_free_result(res);
  return 0;
}

std::string flow_address(const FlowRow& row, bool source) {
  const std::string v6 = row.cell(source ? "sip6" : "dip6");
  if (v6.size() == 32) return key_text(KeyKind::kIpv6, v6, {});
  return key_text(KeyKind::kIpv4, row.cell(source ? "sip" : "dip"), {});
}
