#include <string>

#include "anomaly/correlation.h"
#include "anomaly/correlation_sql.h"
#include "core/helpers.h"
#include "core/log.h"

namespace {

constexpr int kDefaultNewDays = 91;
constexpr int kDefaultOtherDays = 200;

// The statements of one retention class (incidents in state 'new', or in any other state except
// 'archive'), each with one %u for the limit time.
struct RetentionClass {
  const char* select_old;       // incidents whose last finding is older than the retention
  const char* delete_old;       // the same incidents
  const char* select_started;   // incidents that started before the retention
  const char* alert_starts;     // per alert of such incidents: its oldest remaining finding
  const char* incident_starts;  // per such incident: its oldest remaining alert
};

constexpr RetentionClass kNew = {
    "SELECT id FROM x_na_inc WHERE state='new' AND et<%u",
    "DELETE FROM x_na_inc WHERE state='new' AND et<%u",
    "SELECT id FROM x_na_inc WHERE state='new' AND st<%u",
    "SELECT a.id_al,min(a.dt) FROM x_na_inc b, x_na_an a WHERE b.state='new' AND b.st<%u AND a.id_inc=b.id "
    "GROUP BY a.id_al",
    "SELECT a.id_inc,min(a.st) FROM x_na_inc b, x_na_al a WHERE b.state='new' AND b.st<%u AND a.id_inc=b.id "
    "GROUP BY a.id_inc",
};

constexpr RetentionClass kOther = {
    "SELECT id FROM x_na_inc WHERE state!='new' AND state!='archive' AND et<%u",
    "DELETE FROM x_na_inc WHERE state!='new' AND state!='archive' AND et<%u",
    "SELECT id FROM x_na_inc WHERE state!='new' AND state!='archive'  AND st<%u",
    "SELECT a.id_al,min(a.dt) FROM x_na_inc b, x_na_an a WHERE b.state!='new' AND b.state!='archive' AND "
    "b.st<%u AND a.id_inc=b.id GROUP BY a.id_al",
    "SELECT a.id_inc,min(a.st) FROM x_na_inc b, x_na_al a WHERE b.state!='new' AND b.state!='archive' AND "
    "b.st<%u AND a.id_inc=b.id GROUP BY a.id_inc",
};

std::string with_limit(const char* statement, uint32_t limit) {
  return sql_printf(statement, limit);
}

// Incidents past their retention go with their alerts and findings. The incidents themselves are
// only deleted once all of their rows are, so that no alert or finding is left behind without an
// incident, where no later cleaning would ever find it.
void remove_expired(DbSession** db, const RetentionClass& c, uint32_t limit) {
  SqlResult old = sql_select(db, with_limit(c.select_old, limit));
  if (old == nullptr) return;
  bool complete = true;
  while (MYSQL_ROW row = db_fetch_row(old.get())) {
    const std::string id = sql_literal(db, row[0]);
    if (sql_exec(db, sql_printf("DELETE FROM x_na_an WHERE id_inc='%s'", id.c_str())) != 0) complete = false;
    if (sql_exec(db, sql_printf("DELETE FROM x_na_al WHERE id_inc='%s'", id.c_str())) != 0) complete = false;
  }
  if (complete) sql_exec(db, with_limit(c.delete_old, limit));
}

// Incidents that have run longer than the retention lose their older findings and alerts, and
// their start times move to the oldest data they keep.
void trim_long_running(DbSession** db, const RetentionClass& c, uint32_t limit) {
  if (SqlResult started = sql_select(db, with_limit(c.select_started, limit))) {
    while (MYSQL_ROW row = db_fetch_row(started.get())) {
      const std::string id = sql_literal(db, row[0]);
      sql_exec(db, sql_printf("DELETE FROM x_na_an WHERE id_inc='%s' AND dt<%u", id.c_str(), limit));
      sql_exec(db, sql_printf("DELETE FROM x_na_al WHERE id_inc='%s' AND et<%u", id.c_str(), limit));
    }
  }
  if (SqlResult starts = sql_select(db, with_limit(c.alert_starts, limit))) {
    while (MYSQL_ROW row = db_fetch_row(starts.get())) {
      if (row[0] == nullptr || row[1] == nullptr) continue;
      sql_exec(db, sql_printf("UPDATE x_na_al SET st='%s' WHERE id='%s' LIMIT 1",
                              sql_literal(db, row[1]).c_str(), sql_literal(db, row[0]).c_str()));
    }
  }
  if (SqlResult starts = sql_select(db, with_limit(c.incident_starts, limit))) {
    while (MYSQL_ROW row = db_fetch_row(starts.get())) {
      if (row[0] == nullptr || row[1] == nullptr) continue;
      sql_exec(db, sql_printf("UPDATE x_na_inc SET st='%s' WHERE id='%s' LIMIT 1",
                              sql_literal(db, row[1]).c_str(), sql_literal(db, row[0]).c_str()));
    }
  }
}

// Findings that never reach an incident (waiting, or below every threshold) must not grow without
// bound when the correlation falls behind: past the limit the older half of them goes.
void guard_backlog(DbSession** db) {
  SqlResult result =
      sql_select(db, "SELECT count(*),round(avg(dt)) FROM x_na_an WHERE id_inc IS NULL OR id_al IS NULL");
  if (result == nullptr) return;
  MYSQL_ROW row = db_fetch_row(result.get());
  if (row == nullptr) return;
  const int64_t count = field_to_int64(row[0]);
  if (count <= kUnassignedLimit) return;
  const int64_t average = field_to_int64(row[1]);
  sql_exec(db, sql_printf("DELETE FROM x_na_an WHERE (id_inc IS NULL OR id_al IS NULL) AND dt<=%lld",
                          static_cast<long long>(average)));
  log_write(3, "too many unassigned anomalies. (unassigned %lld, avg_dt = %lld)",
            static_cast<long long>(count), static_cast<long long>(average));
}

}  // namespace

int clean_retention_days(bool is_new, const char* value) {
  const int64_t days = value != nullptr ? field_to_int64(value) : 0;
  const int64_t most = is_new ? kDefaultNewDays : kDefaultOtherDays;
  return days >= 1 && days <= most ? static_cast<int>(days) : static_cast<int>(most);
}

void clean(DbSession** db, int32_t now) {
  const char* new_value = nullptr;
  const char* other_value = nullptr;
  SqlResult options = sql_select(
      db, "SELECT opt,v1 FROM x_na_opt WHERE cid=0 AND type=0 AND (opt='clean_new' OR opt='clean_other')");
  while (MYSQL_ROW row = options != nullptr ? db_fetch_row(options.get()) : nullptr) {
    if (row[0] == nullptr) continue;
    if (std::string(row[0]) == "clean_new") new_value = row[1];
    if (std::string(row[0]) == "clean_other") other_value = row[1];
  }
  const auto t = static_cast<uint32_t>(now);
  const uint32_t new_limit = t - static_cast<uint32_t>(clean_retention_days(true, new_value)) * 86400u;
  const uint32_t other_limit = t - static_cast<uint32_t>(clean_retention_days(false, other_value)) * 86400u;

  sql_exec(db, sql_printf("DELETE FROM x_na_an WHERE id_al=0 AND dt<%u", t - kCorrelationGap));
  remove_expired(db, kNew, new_limit);
  remove_expired(db, kOther, other_limit);
  trim_long_running(db, kNew, new_limit);
  trim_long_running(db, kOther, other_limit);
  guard_backlog(db);
}
