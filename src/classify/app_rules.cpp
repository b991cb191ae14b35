// Loading the application rules of x_app/x_appr at every collector reload.
#include <algorithm>
#include <ctime>
#include <new>
#include <utility>

#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "core/helpers.h"

namespace {

// A single value means exactly that value; 0..0 means any value; reversed bounds are put in order.
template <typename T>
void normalize(T& low, T& high) {
  if (high == 0) high = low;
  if (low > high) std::swap(low, high);
}

// Addresses may be stored signed or unsigned: both give the same 32 bits.
uint32_t field_u32(const char* text) {
  return static_cast<uint32_t>(field_to_int64(text));
}
uint16_t field_u16(const char* text) {
  return static_cast<uint16_t>(field_to_int64(text));
}

// Replaces the rules with those of the database; false (rules kept) when the query fails.
bool load_rules(DbSession** session, AppState* s) {
  MYSQL_RES* result = db_select(session,
                                "SELECT a.id,r.proto,r.sipl,r.siph,r.dipl,r.diph,r.spl,r.sph,r.dpl,r.dph "
                                "FROM x_appr r,x_app a WHERE a.valid=1 AND a.enable=1 AND a.id=r.id_app "
                                "ORDER BY r.prio DESC,a.id DESC",
                                1);
  if (result == nullptr) return false;
  std::vector<AppRule> rules;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    AppRule r{};
    r.app_id = field_u32(row[0]);
    r.proto = static_cast<uint8_t>(field_to_int64(row[1]));
    r.sipl = field_u32(row[2]);
    r.siph = field_u32(row[3]);
    r.dipl = field_u32(row[4]);
    r.diph = field_u32(row[5]);
    r.spl = field_u16(row[6]);
    r.sph = field_u16(row[7]);
    r.dpl = field_u16(row[8]);
    r.dph = field_u16(row[9]);
    normalize(r.sipl, r.siph);
    normalize(r.dipl, r.diph);
    normalize(r.spl, r.sph);
    normalize(r.dpl, r.dph);
    try {
      rules.push_back(r);
    } catch (const std::bad_alloc&) {
      // The rule is skipped; the others still load.
    }
  }
  db_free_result(result);
  // The query lists the rules last-first: they are tried by ascending prio, then ascending id.
  std::reverse(rules.begin(), rules.end());
  s->rules.swap(rules);
  return true;
}

}  // namespace

int app_reload(DbSession** session, WorkerCollector* c) {
  if (c->app == nullptr) return 0;
  load_rules(session, c->app);
  app_prune(c->app, static_cast<int32_t>(time(nullptr)));
  return 0;
}
