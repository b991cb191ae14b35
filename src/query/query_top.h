// Top N of a collector's traffic by one key over the tables that answer a range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db_session.h"
#include "query/query_filter.h"
#include "query/query_plan.h"

enum class KeyKind { kIpv4, kIpv6, kPort, kProto, kApp, kIface, kAs, kRouter };

struct TopKey {
  const char* name;        // as given to --by
  const char* columns[2];  // flow-table columns grouped by; the second may be nullptr
  KeyKind kind;
  const char* title;  // column heading
};

// nullptr for an unknown key.
const TopKey* top_key_find(const std::string& name);
// "sip, dip, pair, ..." for help and error texts.
std::string top_key_names();

enum class TopOrder { kBytes, kPackets, kFlows };
int top_order_parse(const std::string& text, TopOrder* order);  // 0 or -1

// Several keys at once, "sip,dp": each known, no column twice, at most kTopKeysMax. 0, or -1 with
// *error saying what to change.
constexpr size_t kTopKeysMax = 4;
int top_keys_parse(const std::string& list, std::vector<const TopKey*>* keys, std::string* error);
// "sip,dp" again.
std::string top_keys_text(const std::vector<const TopKey*>& keys);

// The pieces of a plan whose table keeps every column of the keys and of the filter, and a line
// for each that does not.
void split_pieces(const RangePlan& plan, const std::vector<FlowTableInfo>& tables,
                  const std::vector<const TopKey*>& keys, const QueryFilter& filter,
                  std::vector<RangePiece>* usable, std::vector<std::string>* refused);
void split_pieces_by_key(const RangePlan& plan, const std::vector<FlowTableInfo>& tables, const TopKey& key,
                         std::vector<RangePiece>* usable, std::vector<std::string>* refused);

// The one statement that answers the top N over `pieces` (which must not be empty) of the rows
// the filter keeps: per key the sums of bytes, packets and rows, and the totals of those rows in
// every row. A limit of 0 gives every group (for merging the answers of several collectors).
std::string top_statement(const std::vector<const TopKey*>& keys, const std::vector<FlowTableInfo>& tables,
                          const std::vector<RangePiece>& pieces, TopOrder order, int limit,
                          const QueryFilter& filter);
std::string top_statement(const TopKey& key, const std::vector<FlowTableInfo>& tables,
                          const std::vector<RangePiece>& pieces, TopOrder order, int limit);

struct TopRow {
  std::vector<std::string> key;  // one per grouped column, as stored (IPv6 addresses as 32 hex digits)
  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint64_t flows = 0;
};
struct TopResult {
  std::vector<TopRow> rows;
  uint64_t total_bytes = 0;
  uint64_t total_packets = 0;
  uint64_t total_flows = 0;
};
// 0, or -1 with *error set.
int top_run(DbSession** db, const std::string& statement, TopResult* result, std::string* error);

// Adds the groups and totals of `part` (another collector's answer, all its groups) to `into`.
void top_merge(const TopResult& part, TopResult* into);
// Orders the merged groups as the statement orders them and keeps the first `limit`.
void top_finish(TopOrder order, int limit, TopResult* result);
