// Loading a collector's filter rules and running them on its current flow.
#include "filter/filter.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "collector/worker_collector.h"
#include "core/helpers.h"
#include "core/log.h"
#include "filter/filter_eval.h"
#include "filter/filter_index.h"

namespace {

static_assert(sizeof(FlowBody) - offsetof(FlowBody, rt) >= sizeof(uint64_t),
              "an 8-byte read at any field stays inside the flow body");

// The value as an unsigned number of the field's size: its low-order bytes.
inline uint64_t cut(uint64_t value, uint8_t size) {
  return size >= 8 ? value : value & ((uint64_t{1} << (size * 8)) - 1);
}

// An IPv6 address within one of the listed prefixes (three values each).
bool holds6(const FilterTest& t) {
  uint64_t hi = 0;
  uint64_t lo = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | t.field[i];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | t.field[i];
  bool found = false;
  for (unsigned k = 0; k < t.list_count && !found; ++k) {
    const uint64_t* p = t.list + 3 * k;
    const uint64_t bits = p[2];
    const uint64_t mask_hi = bits == 0 ? 0 : bits >= 64 ? ~uint64_t{0} : ~uint64_t{0} << (64 - bits);
    const uint64_t mask_lo = bits <= 64 ? 0 : bits >= 128 ? ~uint64_t{0} : ~uint64_t{0} << (128 - bits);
    found = ((hi ^ p[0]) & mask_hi) == 0 && ((lo ^ p[1]) & mask_lo) == 0;
  }
  return found == (t.op == FILTER_EQ || t.op == FILTER_IN);
}

inline bool holds(const FilterTest& t) {
  if (t.size == kFilterAddress6Size) [[unlikely]]
    return holds6(t);
  return filter_holds_value(t, filter_read_field(t.field, t.mask));
}

// The whole value (already cut to the field's size) replaces the field. Writing only its low byte
// would turn dpA443 into port 187.
inline void modify(const FilterTest& t) {
  switch (t.size) {
    case 1:
      *t.field = static_cast<uint8_t>(t.value);
      break;
    case 2: {
      uint16_t v = static_cast<uint16_t>(t.value);
      memcpy(t.field, &v, sizeof v);
      break;
    }
    case 4: {
      uint32_t v = static_cast<uint32_t>(t.value);
      memcpy(t.field, &v, sizeof v);
      break;
    }
    default:
      memcpy(t.field, &t.value, sizeof t.value);
      break;
  }
}

inline bool family_fits(const FilterRule& r) {
  if (r.family == 0) return true;
  return r.family == (*r.kind == kFlowIpv6 ? 6 : 4);
}

inline bool matches(const FilterRule& r) {
  if (!family_fits(r)) return false;
  for (int i = 0; i < r.condition_count; ++i) {
    if (!holds(r.conditions[i])) return false;
  }
  return true;
}

inline void apply_modifications(const FilterRule& r) {
  for (int i = 0; i < r.modification_count; ++i) modify(r.modifications[i]);
}

size_t list_values(const FilterCondition* items, int count) {
  size_t n = 0;
  for (int i = 0; i < count; ++i) n += items[i].list_count;
  return n;
}

// Turns parsed items into tests on `body`, copying their lists to `values`; returns the next free value.
uint64_t* make_tests(const FilterCondition* items, int count, bool modification, uint8_t* body, uint8_t* ext,
                     FilterTest* out, uint64_t* values) {
  for (int i = 0; i < count; ++i) {
    const FilterCondition& item = items[i];
    FilterTest& t = out[i];
    if (item.size == kFilterAddress6Size) {
      t.field = ext + item.offset;
      t.mask = 0;
      t.size = item.size;
      t.op = item.op;
      t.value = 0;
      t.list = values;
      t.list_count = static_cast<uint16_t>(item.list_count / 3);
      for (unsigned k = 0; k < item.list_count; ++k) *values++ = item.list[k];
      continue;
    }
    t.field = body + item.offset;
    t.mask = cut(~uint64_t{0}, item.size);
    t.size = item.size;
    t.op = item.op;
    // A modification's operator only selects the syntax: a list stands for the value 0.
    t.value = modification && item.op > FILTER_GE ? 0 : cut(item.value, item.size);
    t.list = values;
    t.list_count = modification ? 0 : item.list_count;
    for (unsigned k = 0; k < t.list_count; ++k) *values++ = cut(item.list[k], item.size);
  }
  return values;
}

// Each rule points at the rule after it in (prio, id) order, and the index is built anew.
void link_rules(WorkerCollector* c) {
  AvlIterator it;
  FilterRule* previous = nullptr;
  int32_t position = 0;
  for (auto* r = static_cast<FilterRule*>(avltree_first(&it, c->filters)); r != nullptr;
       r = static_cast<FilterRule*>(avltree_next(&it))) {
    r->position = position++;
    if (previous != nullptr) previous->next = r;
    previous = r;
  }
  if (previous != nullptr) previous->next = nullptr;
  filter_index_free(c->filter_index);
  c->filter_index = filter_index_build(static_cast<const FilterRule*>(avltree_first(&it, c->filters)));
}

// The first rule after `after` (nullptr: from the start) that matches the current flow.
const FilterRule* next_match(WorkerCollector* c, const FilterRule* after) {
  if (c->filter_index != nullptr) {
    // The index knows the conditions; the address family is checked here.
    const FilterRule* r = filter_index_match(c->filter_index, after == nullptr ? 0 : after->position + 1);
    while (r != nullptr && !family_fits(*r)) r = filter_index_match(c->filter_index, r->position + 1);
    return r;
  }
  AvlIterator it;
  const FilterRule* r =
      after == nullptr ? static_cast<const FilterRule*>(avltree_first(&it, c->filters)) : after->next;
  while (r != nullptr && !matches(*r)) r = r->next;
  return r;
}

}  // namespace

void filter_free(WorkerCollector* c) {
  filter_index_free(c->filter_index);
  c->filter_index = nullptr;
  avltree_destroy(c->filters);
  c->filters = nullptr;
}

int filter_rule_make(FilterRule** rule, int32_t prio, int32_t id, int32_t action, const char* cond,
                     const char* param, WorkerCollector* c) {
  *rule = nullptr;
  // Parsed items carry room for a full list each; they are only needed until the rule is built.
  std::unique_ptr<FilterCondition[]> conditions(new (std::nothrow) FilterCondition[kFilterCapacity]);
  std::unique_ptr<FilterCondition[]> modifications(new (std::nothrow) FilterCondition[kFilterCapacity]);
  if (conditions == nullptr || modifications == nullptr) return -1;
  const int nc = filter_parse(cond, conditions.get(), kFilterCapacity);
  const int nm = filter_parse(param, modifications.get(), kFilterCapacity);
  if (nc > kFilterCapacity - 1 || nm > kFilterCapacity - 1) return 1;
  bool names4 = false;
  bool names6 = false;
  for (int i = 0; i < nc; ++i) {
    const uint8_t column = conditions[i].column;
    names6 = names6 || column == kFilterColumnSip6 || column == kFilterColumnDip6;
    names4 = names4 || column == 3 || column == 4 || column == 9;  // sip, dip, nh
  }
  // An IPv6 address is matched, not written; a rule that writes an IPv4 address is an IPv4 rule.
  for (int i = 0; i < nm; ++i) {
    if (modifications[i].size == kFilterAddress6Size) return 1;
    const uint8_t column = modifications[i].column;
    names4 = names4 || column == 3 || column == 4 || column == 9;
  }
  const size_t values = list_values(conditions.get(), nc);
  auto* r = static_cast<FilterRule*>(zalloc(sizeof(FilterRule) + values * sizeof(uint64_t)));
  if (r == nullptr) return -1;
  r->prio = prio;
  r->id = id;
  r->action = action;
  r->condition_count = nc;
  r->modification_count = nm;
  r->family = names4 && names6 ? 10 : names6 ? 6 : names4 ? 4 : 0;
  r->kind = &c->flow.kind;
  auto* body = reinterpret_cast<uint8_t*>(&c->flow);
  auto* ext = reinterpret_cast<uint8_t*>(&c->flow6);
  uint64_t* pool = reinterpret_cast<uint64_t*>(r + 1);
  pool = make_tests(conditions.get(), nc, false, body, ext, r->conditions, pool);
  make_tests(modifications.get(), nm, true, body, ext, r->modifications, pool);
  *rule = r;
  return 0;
}

int filter_add(WorkerCollector* c, FilterRule* rule) {
  if (c->filters == nullptr) {
    // Rules run by (prio, id), both as unsigned numbers: the two leading fields of FilterRule.
    c->filters = avltree_create(nullptr, avl_cmp_u32_u32, nullptr);
    if (c->filters == nullptr) return -1;
  }
  int status = avltree_insert(c->filters, rule);
  if (status == 0) link_rules(c);
  return status;
}

int filter_load(DbSession** session, WorkerCollector* c, int filter_id) {
  filter_free(c);
  c->filters = avltree_create(nullptr, avl_cmp_u32_u32, nullptr);
  if (c->filters == nullptr) {
    log_write(3, "error while creating in-filter tree");
    return -1;
  }
  char sql[128];
  snprintf(sql, sizeof sql, "SELECT id,type,prio,cond,action,param FROM x_filterr WHERE fid=%d", filter_id);
  MYSQL_RES* result = db_select(session, sql, 1);
  if (result == nullptr) return 0;

  int status = 0;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    const char* id = row[0];
    const char* type = row[1];
    const char* prio = row[2];
    const char* cond = row[3];
    const char* action = row[4];
    const char* param = row[5];  // may be NULL: no modification
    if (id == nullptr || type == nullptr || prio == nullptr || cond == nullptr || action == nullptr) {
      log_write(3, "error while creating filter rule - NULL values");
      status = -1;
      break;
    }
    const auto rule_id = static_cast<int32_t>(field_to_int64(id));
    if (strstr(type, "in") == nullptr) {
      log_write(3, "unknown filter type '%s' for collector %u", type, static_cast<unsigned>(c->id));
      continue;
    }
    int32_t act = FILTER_ALLOW;
    if (strstr(action, "deny") != nullptr) {
      act = FILTER_DENY;
    } else if (strstr(action, "modify") != nullptr) {
      act = FILTER_MODIFY;
    }
    FilterRule* rule = nullptr;
    int made =
        filter_rule_make(&rule, static_cast<int32_t>(field_to_int64(prio)), rule_id, act, cond, param, c);
    if (made < 0) {
      log_write(3, "error while creating filter rule");
      status = -1;
      break;
    }
    if (made > 0) continue;  // a syntax error drops the rule
    if (avltree_insert(c->filters, rule) != 0) {
      log_write(3, "error while creating in-filter item id=%u", static_cast<unsigned>(rule->id));
      free(rule);
      status = -1;
      break;
    }
  }
  db_free_result(result);
  link_rules(c);
  return status;
}

int filter_apply(WorkerCollector* c) {
  if (c->filters == nullptr) return 0;
  for (const FilterRule* r = next_match(c, nullptr); r != nullptr; r = next_match(c, r)) {
    ++c->counters.total.num_filter;
    ++c->counters.hour.num_filter;
    switch (r->action) {
      case FILTER_DENY:
        ++c->counters.total.num_filter_deny;
        ++c->counters.hour.num_filter_deny;
        return 1;
      case FILTER_ALLOW:
        ++c->counters.total.num_filter_allow;
        ++c->counters.hour.num_filter_allow;
        apply_modifications(*r);
        return 0;
      default:
        // The changed flow is what the following rules see.
        ++c->counters.total.num_filter_modify;
        ++c->counters.hour.num_filter_modify;
        apply_modifications(*r);
        break;
    }
  }
  return 0;
}
