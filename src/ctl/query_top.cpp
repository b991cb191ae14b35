/*
 * Ranks flows by a chosen key over a range that may span several flow tables. The key name is
 * looked up in a fixed table, and the pieces of the range are split into those whose table keeps
 * the key's columns and those refused with a reason. One SQL statement is then built from the
 * usable pieces and run. The builder and the runner share a column layout: the key columns first,
 * then three sums and three totals, so they must be changed together.
 */
#include "ctl/query_top.h"

#include <cstdlib>

#include "ctl/query_tables.h"
#include "db/sql_text.h"

namespace {

// A null second column marks a key of one column; pair is the entry that fills both. The column
// names go into the SQL as they stand, so user text selects an entry here but is not itself placed
// in the statement.
const TopKey kKeys[] = {
    {"sip", {"sip", nullptr}, KeyKind::kIpv4, "source"},
    {"dip", {"dip", nullptr}, KeyKind::kIpv4, "destination"},
    {"pair", {"sip", "dip"}, KeyKind::kIpv4, "source,destination"},
    {"sp", {"sp", nullptr}, KeyKind::kPort, "source port"},
    {"dp", {"dp", nullptr}, KeyKind::kPort, "destination port"},
    {"proto", {"proto", nullptr}, KeyKind::kProto, "protocol"},
    {"app", {"app", nullptr}, KeyKind::kApp, "application"},
    {"sif", {"sif", nullptr}, KeyKind::kIface, "input interface"},
    {"dif", {"dif", nullptr}, KeyKind::kIface, "output interface"},
    {"sas", {"sas", nullptr}, KeyKind::kAs, "source AS"},
    {"das", {"das", nullptr}, KeyKind::kAs, "destination AS"},
    {"rt", {"rt", nullptr}, KeyKind::kRouter, "exporter"},
    {"sip6", {"sip6", nullptr}, KeyKind::kIpv6, "source"},
    {"dip6", {"dip6", nullptr}, KeyKind::kIpv6, "destination"},
};

uint64_t to_u64(const char* text) {
  return text == nullptr ? 0 : strtoull(text, nullptr, 10);
}

}  // namespace

// The pointer refers to the static table and stays valid while the program runs; an unknown name
// gives nullptr.
const TopKey* top_key_find(const std::string& name) {
  for (const TopKey& k : kKeys)
    if (name == k.name) return &k;
  return nullptr;
}

std::string top_key_names() {
  std::string out;
  for (const TopKey& k : kKeys) {
    if (!out.empty()) out += ", ";
    out += k.name;
  }
  return out;
}

// An unknown word returns -1 and leaves the order untouched.
int top_order_parse(const std::string& text, TopOrder* order) {
  if (text == "bytes")
    *order = TopOrder::kBytes;
  else if (text == "packets")
    *order = TopOrder::kPackets;
  else if (text == "flows")
    *order = TopOrder::kFlows;
  else
    return -1;
  return 0;
}

// Each piece names its table by index, so tables must be the list the plan was made from. Results
// are appended to both outputs without clearing them.
void split_pieces_by_key(const RangePlan& plan, const std::vector<FlowTableInfo>& tables, const TopKey& key,
                         std::vector<RangePiece>* usable, std::vector<std::string>* refused) {
  for (const RangePiece& p : plan.pieces) {
    const FlowTableInfo& t = tables[p.table];
    std::string missing;
    for (const char* c : key.columns) {
      if (c == nullptr || t.has_column(c)) continue;
      if (!missing.empty()) missing += ",";
      missing += c;
    }
    if (missing.empty()) {
      usable->push_back(p);
    } else {
      refused->push_back(format_local_time(p.from) + " .. " + format_local_time(p.to) + ": the " +
                         family_level(t.family) + " table " + t.name + " does not keep " + missing +
                         ", so --by " + key.name + " cannot be answered for this part");
    }
  }
}

// Needs at least one piece, because an empty list would leave the inner query blank. The tables
// are grouped by the server, and just the top rows come back.
std::string top_statement(const TopKey& key, const std::vector<FlowTableInfo>& tables,
                          const std::vector<RangePiece>& pieces, TopOrder order, int limit) {
  std::string cols = key.columns[0];
  if (key.columns[1] != nullptr) cols += std::string(",") + key.columns[1];
  const char* order_by = order == TopOrder::kBytes     ? "b DESC,p DESC"
                         : order == TopOrder::kPackets ? "p DESC,b DESC"
                                                       : "n DESC,b DESC";
  // IPv6 addresses come back as hex text whatever binary type holds them.
  std::string shown = key.kind == KeyKind::kIpv6 ? "HEX(" + std::string(key.columns[0]) + ")" : cols;
  // An IPv4 flow's IPv6 columns are empty: the IPv6 keys rank the IPv6 flows alone.
  const std::string family = key.kind == KeyKind::kIpv6 ? std::string(key.columns[0]) + "<>''" : "";
  // An exporter is rt, or rt6 (as hex text) for one that sent over IPv6; tables made before rt6
  // hold IPv4 exporters only.
  const bool router = key.kind == KeyKind::kRouter;
  const std::string grouped = router ? "exporter" : cols;
  auto selected = [&](const RangePiece& p) {
    if (!router) return cols;
    return std::string(tables[p.table].has_column("rt6") ? "IF(rt6<>'',HEX(rt6),rt)" : "rt") + " AS exporter";
  };
  if (router) shown = "exporter";
  // A piece covering its whole table needs no time condition. Otherwise both ends are included,
  // and an IPv6 key adds its own test, as in " WHERE st BETWEEN 100 AND 159 AND sip6<>''".
  auto where = [&](const RangePiece& p) {
    std::string w = p.whole ? std::string()
                            : sql_printf("st BETWEEN %lld AND %lld", static_cast<long long>(p.from),
                                         static_cast<long long>(p.to));
    if (!family.empty()) w += (w.empty() ? "" : " AND ") + family;
    return w.empty() ? w : " WHERE " + w;
  };
  // The key ends the sort order so that equal sums come back in a repeatable order and LIMIT cuts
  // the same rows.
  const std::string tail =
      " ORDER BY " + std::string(order_by) + "," + grouped + " LIMIT " + std::to_string(limit);
  // The window sums run over all groups before LIMIT applies. Groups of 500, 300 and 200 bytes
  // with a limit of 1 return the first row with a total of 1000.
  if (pieces.size() == 1) {
    const RangePiece& p = pieces[0];
    return "SELECT " + (router ? selected(p) : shown) +
           ",SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n,SUM(SUM(bytes)) OVER (),SUM(SUM(pck)) OVER (),"
           "SUM(COUNT(*)) OVER () FROM `" +
           tables[p.table].name + "`" + where(p) + " GROUP BY " + grouped + tail;
  }
  // The pieces carry no LIMIT of their own. If A has 60 and B 50 in one piece, and C 60 and B 50
  // in the next, a limit of 1 inside each would lose B, the winner with 100.
  std::string u;
  for (const RangePiece& p : pieces) {
    if (!u.empty()) u += " UNION ALL ";
    u += "SELECT " + selected(p) + ",SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n FROM `" +
         tables[p.table].name + "`" + where(p) + " GROUP BY " + grouped;
  }
  return "SELECT " + shown + ",SUM(b) AS b,SUM(p) AS p,SUM(n) AS n,SUM(SUM(b)) OVER (),SUM(SUM(p)) OVER ()," +
         "SUM(SUM(n)) OVER () FROM (" + u + ") u GROUP BY " + grouped + tail;
}

int top_run(DbSession** db, const std::string& statement, TopResult* result, std::string* error) {
  MYSQL_RES* res = db_select(db, statement.c_str(), 1);
  if (res == nullptr) {
    *error = "the top query failed: " + db_error_text(db);
    return -1;
  }
  const unsigned fields = db_num_fields(res);
  // The last six columns are fixed, so the rest are keys: pair returns eight fields, which makes k
  // 2 and puts bytes at index 2.
  const unsigned k = fields - 6;
  while (MYSQL_ROW row = db_fetch_row(res)) {
    TopRow r;
    for (unsigned i = 0; i < k && i < 2; ++i) r.key[i] = row[i] ? row[i] : "";
    r.bytes = to_u64(row[k]);
    r.packets = to_u64(row[k + 1]);
    r.flows = to_u64(row[k + 2]);
    // The totals repeat on each row, so overwriting them is harmless. With no rows, the caller's
    // values stay as they were.
    result->total_bytes = to_u64(row[k + 3]);
    result->total_packets = to_u64(row[k + 4]);
    result->total_flows = to_u64(row[k + 5]);
    result->rows.push_back(std::move(r));
  }
  db_free_result(res);
  return 0;
}
