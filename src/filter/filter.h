// A collector's in-filter: rules that deny, allow or modify flows.
#pragma once

#include <cstdint>

#include "db/db_session.h"

struct WorkerCollector;

constexpr int kFilterCapacity = 10;     // condition slots per rule; one stays unused
constexpr int kFilterListMax = 255;     // values of one L/M list
constexpr int kFilterColumnCount = 20;  // flow fields of the body a condition can name
// IPv6 addresses: conditions name them as sip6 and dip6 with an address or prefix
// (sip6A2001:db8::1, dip6L2001:db8::/32I2001:db8:1::/48); only A, B, L and M apply. Their items have
// this size, the column numbers below, the offset in the FlowExt, and each address as three list
// values: high and low 64 bits, prefix length.
constexpr uint8_t kFilterAddress6Size = 16;
constexpr uint8_t kFilterColumnSip6 = kFilterColumnCount;
constexpr uint8_t kFilterColumnDip6 = kFilterColumnCount + 1;

enum FilterOperator : uint8_t {
  FILTER_EQ = 0,      // A
  FILTER_NE = 1,      // B
  FILTER_LT = 2,      // C
  FILTER_GT = 3,      // D
  FILTER_LE = 4,      // E
  FILTER_GE = 5,      // F
  FILTER_IN = 6,      // L
  FILTER_NOT_IN = 7,  // M
};

enum FilterAction : int32_t {
  FILTER_ALLOW = 0,
  FILTER_DENY = 1,
  FILTER_MODIFY = 2,
};

// One condition or modification item as the filter text gives it.
struct FilterCondition {
  uint8_t column;  // index into the column table
  uint8_t op;      // FilterOperator
  uint8_t size;    // field size in bytes: 1, 2, 4 or 8
  uint8_t offset;  // field offset in the flow body
  uint16_t list_count;
  uint64_t value;  // operators A to F
  uint64_t list[kFilterListMax];
};

// A condition or modification ready to run: it points at its field inside the owning collector's
// current flow body, and its values are already cut to the field's size.
struct FilterTest {
  uint8_t* field;
  uint64_t mask;  // the field's bytes within an 8-byte read at `field`
  uint64_t value;
  const uint64_t* list;  // list_count values, stored with the rule
  uint16_t list_count;
  uint8_t op;
  uint8_t size;
};

// One rule, allocated as a single block with its list values behind it (freed with free()).
struct FilterRule {
  int32_t prio;  // prio and id lead the record: the tree orders by them, as unsigned numbers
  int32_t id;
  int32_t action;  // FilterAction
  int32_t condition_count;
  int32_t modification_count;
  FilterRule* next;  // the following rule in tree order, so that a flow walks a plain chain
  int32_t position;  // in that chain, from 0
  FilterTest conditions[kFilterCapacity];
  FilterTest modifications[kFilterCapacity];
  // A rule that names IPv4 addresses (sip, dip, nh) matches IPv4 flows only, one that names IPv6
  // addresses IPv6 flows only: 0 either family, 4 or 6, or 10 (both named: no flow).
  uint8_t family;
  const uint8_t* kind;  // the kind of the owning collector's current flow
};

struct FilterColumn {
  const char* name;
  uint8_t size;
  uint8_t offset;
};
extern const FilterColumn kFilterColumns[kFilterColumnCount];

// Replaces the collector's in-filter tree (destroying any it has) with the rules of filter `filter_id`;
// 0, or -1 after logging a fault that must end the worker with status 1.
int filter_load(DbSession** session, WorkerCollector* collector, int filter_id);

// Destroys the collector's in-filter tree and leaves it without one (every flow passes).
void filter_free(WorkerCollector* collector);

// Parses one filter text into at most capacity-1 items of `destination` (fields not yet pointed at a
// flow); returns their number, 0 for nullptr or "", capacity+1 for a syntax error. Never reads past
// the text's terminating NUL.
int filter_parse(const char* text, FilterCondition* destination, int capacity);

// Builds a rule of `collector` from its texts: 0 with *rule set, 1 for a syntax error in either text,
// -1 when memory runs out.
int filter_rule_make(FilterRule** rule, int32_t prio, int32_t id, int32_t action, const char* cond,
                     const char* param, WorkerCollector* collector);

// Adds a rule made for `collector` to its in-filter tree, creating the tree when it has none; the
// result of avltree_insert (0, 1 for an existing (prio, id), negative on failure: the caller keeps it).
int filter_add(WorkerCollector* collector, FilterRule* rule);

// Runs the collector's rules on its current flow: 0 keeps the flow (possibly modified), 1 drops it.
int filter_apply(WorkerCollector* collector);
