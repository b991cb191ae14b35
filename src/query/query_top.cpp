/*
 * Builds, runs and combines the queries that rank traffic by one or more keys. Key names are
 * looked up in a fixed table, the pieces of a plan are split into those whose table has the needed
 * columns and those that become refusal notes, and the usable ones go into a single SQL statement.
 * That statement ends in six number columns from which the reading code counts back, so the two
 * must change together. To combine several answers, run the statements without a limit, merge by
 * key, then sort and cut the sum.
 */
#include "query/query_top.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "db/sql_text.h"
#include "query/query_tables.h"

namespace {

// Lookups hand out pointers into this array, which lives as long as the program, so callers may
// keep them. Names must stay unique because the first match wins. Column names go into the SQL
// exactly as written here.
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
    // The exporters that sent over IPv6 alone, as an address key of their own.
    {"rt6", {"rt6", nullptr}, KeyKind::kIpv6, "exporter"},
    {"sip6", {"sip6", nullptr}, KeyKind::kIpv6, "source"},
    {"dip6", {"dip6", nullptr}, KeyKind::kIpv6, "destination"},
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// NULL and text without a leading number give 0; a value too large for 64 bits becomes the largest
// uint64_t, as strtoull defines.
uint64_t to_u64(const char* text) {
  return text == nullptr ? 0 : strtoull(text, nullptr, 10);
}

}  // namespace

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

// *order is left alone on -1, so a default set by the caller survives an unknown word.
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

// Takes the text between commas as it stands, spaces included. An empty list or a trailing comma
// yields an empty name, which no key has: "sip," accepts sip and then fails. After -1, keys may
// still hold the entries read before the failure.
int top_keys_parse(const std::string& list, std::vector<const TopKey*>* keys, std::string* error) {
  keys->clear();
  std::vector<std::string> seen;
  size_t from = 0;
  while (true) {
    const size_t comma = list.find(',', from);
    const std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const TopKey* key = top_key_find(name);
    if (key == nullptr) {
      *error = "unknown key '" + name.substr(0, 40) + "' (one of " + top_key_names() + ")";
      return -1;
    }
    // Duplicates are judged by column and not by key name: pair brings sip and dip, so a later dip
    // is refused.
    for (const char* c : key->columns) {
      if (c == nullptr) continue;
      for (const std::string& s : seen)
        if (s == c) {
          *error = "the keys name " + s + " twice";
          return -1;
        }
      seen.push_back(c);
    }
    keys->push_back(key);
    // Tested after the push, so the fifth key is the one that fails. pair counts as one key
    // despite its two columns.
    if (keys->size() > kTopKeysMax) {
      *error = "at most " + std::to_string(kTopKeysMax) + " keys at once";
      return -1;
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return 0;
}

std::string top_keys_text(const std::vector<const TopKey*>& keys) {
  std::string out;
  for (const TopKey* k : keys) out += (out.empty() ? "" : ",") + std::string(k->name);
  return out;
}

// Puts each piece in one of the two outputs, in plan order, and appends without clearing them.
// p.table is an index, so tables must be the list the plan refers to.
void split_pieces(const RangePlan& plan, const std::vector<FlowTableInfo>& tables,
                  const std::vector<const TopKey*>& keys, const QueryFilter& filter,
                  std::vector<RangePiece>* usable, std::vector<std::string>* refused) {
  for (const RangePiece& p : plan.pieces) {
    const FlowTableInfo& t = tables[p.table];
    std::vector<std::string> missing;
    bool by_key = false, by_filter = false;
    // Lists a missing column once. The keys are checked before the filter, so their columns lead
    // the note, and a column both need is put down to the keys.
    auto check = [&](const std::string& c, bool* flag) {
      if (t.has_column(c) || std::find(missing.begin(), missing.end(), c) != missing.end()) return;
      missing.push_back(c);
      *flag = true;
    };
    // The rt key demands rt alone; rt6 stays optional because top_statement can do without it.
    for (const TopKey* key : keys)
      for (const char* c : key->columns)
        if (c != nullptr) check(c, &by_key);
    for (const std::string& c : filter.columns) check(c, &by_filter);
    if (missing.empty()) {
      usable->push_back(p);
      continue;
    }
    const std::string what = by_key && by_filter ? "--by " + top_keys_text(keys) + " with this filter"
                             : by_key            ? "--by " + top_keys_text(keys)
                                                 : std::string("the filter");
    refused->push_back(format_local_time(p.from) + " .. " + format_local_time(p.to) + ": the " +
                       family_level(t.family) + " table " + t.name + " does not keep " + joined(missing) +
                       ", so " + what + " cannot be answered for this part");
  }
}

void split_pieces_by_key(const RangePlan& plan, const std::vector<FlowTableInfo>& tables, const TopKey& key,
                         std::vector<RangePiece>* usable, std::vector<std::string>* refused) {
  split_pieces(plan, tables, {&key}, QueryFilter{}, usable, refused);
}

// Pass the pieces through split_pieces first: key columns are used here without a check, except
// for rt6 under the rt key.
std::string top_statement(const std::vector<const TopKey*>& keys, const std::vector<FlowTableInfo>& tables,
                          const std::vector<RangePiece>& pieces, TopOrder order, int limit,
                          const QueryFilter& filter) {
  // grouped: what the rows are grouped and ordered by; shown: what the answer shows of them (IPv6
  // addresses come back as hex text whatever binary type holds them); family: an IPv4 flow's IPv6
  // columns are empty, so the IPv6 keys rank the IPv6 flows alone.
  std::string grouped, shown, family;
  // For the keys sip6,dp this gives grouped "sip6,dp", shown "HEX(sip6),dp" and family "sip6<>''".
  for (const TopKey* key : keys) {
    if (key->kind == KeyKind::kRouter) {
      // An exporter is rt, or rt6 (as hex text) for one that sent over IPv6; tables made before
      // rt6 hold IPv4 exporters only.
      grouped += (grouped.empty() ? "" : ",") + std::string("exporter");
      shown += (shown.empty() ? "" : ",") + std::string("exporter");
      continue;
    }
    for (const char* c : key->columns) {
      if (c == nullptr) continue;
      grouped += (grouped.empty() ? "" : ",") + std::string(c);
      shown += (shown.empty() ? "" : ",") + (key->kind == KeyKind::kIpv6 ? "HEX(" + std::string(c) + ")" : c);
      if (key->kind == KeyKind::kIpv6) family += (family.empty() ? "" : " AND ") + std::string(c) + "<>''";
    }
  }
  // The columns one table is read with: the exporter as its expression, the rest as stored (or, for
  // a single table, as shown).
  auto selected = [&](const RangePiece& p, bool as_shown) {
    // Inside a union the IPv6 columns must come through as stored, because the outer select
    // applies HEX() and doing it twice would encode the hex text again. The exporter is converted
    // here in both cases, since whether rt6 exists differs by table.
    std::string out;
    for (const TopKey* key : keys) {
      if (key->kind == KeyKind::kRouter) {
        out += (out.empty() ? "" : ",") +
               std::string(tables[p.table].has_column("rt6") ? "IF(rt6<>'',HEX(rt6),rt)" : "rt") +
               " AS exporter";
        continue;
      }
      for (const char* c : key->columns) {
        if (c == nullptr) continue;
        out += (out.empty() ? "" : ",") +
               (as_shown && key->kind == KeyKind::kIpv6 ? "HEX(" + std::string(c) + ")" : std::string(c));
      }
    }
    return out;
  };
  // The second measure breaks ties. top_finish ranks by the same pairs, so change both together.
  const char* order_by = order == TopOrder::kBytes     ? "b DESC,p DESC"
                         : order == TopOrder::kPackets ? "p DESC,b DESC"
                                                       : "n DESC,b DESC";
  // A whole piece takes all rows of its table and needs no time condition. BETWEEN includes both
  // ends, so neighbouring pieces must not share a second: 100 to 199, then 200 to 299.
  auto where = [&](const RangePiece& p) {
    std::string w = p.whole ? std::string()
                            : sql_printf("st BETWEEN %lld AND %lld", static_cast<long long>(p.from),
                                         static_cast<long long>(p.to));
    if (!family.empty()) w += (w.empty() ? "" : " AND ") + family;
    w = filter_and(w, filter);
    return w.empty() ? w : " WHERE " + w;
  };
  // Ending with the grouped columns settles equal sums, so which groups a LIMIT keeps does not
  // vary from run to run.
  const std::string tail = " ORDER BY " + std::string(order_by) + "," + grouped +
                           (limit > 0 ? " LIMIT " + std::to_string(limit) : std::string());
  // The window sums are computed over all groups before LIMIT applies, so each returned row
  // carries the totals of the full answer and not of the top N.
  if (pieces.size() == 1) {
    const RangePiece& p = pieces[0];
    return "SELECT " + selected(p, true) +
           ",SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n,SUM(SUM(bytes)) OVER (),SUM(SUM(pck)) OVER (),"
           "SUM(COUNT(*)) OVER () FROM `" +
           tables[p.table].name + "`" + where(p) + " GROUP BY " + grouped + tail;
  }
  // Each table is grouped first, so the outer query adds up one row per key and piece instead of
  // raw flows. It must be UNION ALL: a plain UNION would drop one of two identical rows and lose
  // traffic.
  std::string u;
  for (const RangePiece& p : pieces) {
    if (!u.empty()) u += " UNION ALL ";
    u += "SELECT " + selected(p, false) + ",SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n FROM `" +
         tables[p.table].name + "`" + where(p) + " GROUP BY " + grouped;
  }
  return "SELECT " + shown + ",SUM(b) AS b,SUM(p) AS p,SUM(n) AS n,SUM(SUM(b)) OVER (),SUM(SUM(p)) OVER ()," +
         "SUM(SUM(n)) OVER () FROM (" + u + ") u GROUP BY " + grouped + tail;
}

std::string top_statement(const TopKey& key, const std::vector<FlowTableInfo>& tables,
                          const std::vector<RangePiece>& pieces, TopOrder order, int limit) {
  return top_statement({&key}, tables, pieces, order, limit, QueryFilter{});
}

// Appends rows but overwrites totals, so give each statement a fresh result. When no row comes
// back the totals stay as they were.
int top_run(DbSession** db, const std::string& statement, TopResult* result, std::string* error) {
  MYSQL_RES* res = db_select(db, statement.c_str(), 1);
  if (res == nullptr) {
    *error = "the top query failed: " + db_error_text(db);
    return -1;
  }
  const unsigned fields = db_num_fields(res);
  // The key is whatever precedes the three sums and three totals: for sip,dp there are 8 fields,
  // so k is 2.
  const unsigned k = fields - 6;
  while (MYSQL_ROW row = db_fetch_row(res)) {
    TopRow r;
    for (unsigned i = 0; i < k; ++i) r.key.push_back(row[i] ? row[i] : "");
    r.bytes = to_u64(row[k]);
    r.packets = to_u64(row[k + 1]);
    r.flows = to_u64(row[k + 2]);
    result->total_bytes = to_u64(row[k + 3]);
    result->total_packets = to_u64(row[k + 4]);
    result->total_flows = to_u64(row[k + 5]);
    result->rows.push_back(std::move(r));
  }
  db_free_result(res);
  return 0;
}

namespace {

// Stored keys are decimal numbers without leading zeros or hex of one width: shorter is smaller.
bool key_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Comparing lengths first orders the text as numbers: "9" comes before "10", which plain text
  // order would reverse.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].size() != b[i].size()) return a[i].size() < b[i].size();
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() < b.size();
}

}  // namespace

void top_merge(const TopResult& part, TopResult* into) {
  // Holds indexes and not pointers, because push_back may move the rows. New keys are entered too,
  // so a key repeated within part is also summed.
  std::map<std::vector<std::string>, size_t> at;
  for (size_t i = 0; i < into->rows.size(); ++i) at[into->rows[i].key] = i;
  for (const TopRow& r : part.rows) {
    auto it = at.find(r.key);
    if (it == at.end()) {
      at[r.key] = into->rows.size();
      into->rows.push_back(r);
      continue;
    }
    TopRow& m = into->rows[it->second];
    m.bytes += r.bytes;
    m.packets += r.packets;
    m.flows += r.flows;
  }
  into->total_bytes += part.total_bytes;
  into->total_packets += part.total_packets;
  into->total_flows += part.total_flows;
}

// Call this after the last top_merge, since groups cut here would be missing from a later sum. The
// totals are not touched and still include the cut groups.
void top_finish(TopOrder order, int limit, TopResult* result) {
  auto rank = [order](const TopRow& r) {
    return order == TopOrder::kBytes     ? std::make_pair(r.bytes, r.packets)
           : order == TopOrder::kPackets ? std::make_pair(r.packets, r.bytes)
                                         : std::make_pair(r.flows, r.bytes);
  };
  std::sort(result->rows.begin(), result->rows.end(), [&](const TopRow& a, const TopRow& b) {
    const auto ra = rank(a), rb = rank(b);
    if (ra != rb) return ra > rb;
    return key_less(a.key, b.key);
  });
  // The size test keeps resize from padding a shorter list with empty rows.
  if (limit > 0 && result->rows.size() > static_cast<size_t>(limit))
    result->rows.resize(static_cast<size_t>(limit));
}
