#include "anomaly/correlation.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "anomaly/correlation_sql.h"
#include "core/child.h"
#include "core/helpers.h"
#include "core/log.h"

namespace {

// The administrator's condition is embedded whole; anything longer is cut, which at worst makes the
// condition fail and every finding count as external.
constexpr size_t kExpressionLimit = 8191;

enum class Outcome { alert, no_alert, left };

// One uncorrelated finding as the queue SELECT returns it: texts are sent back as they came, only
// what is computed with is converted.
struct Finding {
  std::string id, dt_text, na_text, nas, srct, src, dstt, dst, prb_text;
  uint32_t dt;
  int na;
  double prb;
  int internal;  // 1 internal, 2 external
  // A finding with an IPv6 host adds its src6/dst6 to every statement: a condition, the names of
  // the columns and their values (X'..'). Empty for an IPv4 finding, whose statements stay as ever.
  std::string where6, columns6, values6;
};

bool hex_digits(const char* text, size_t max) {
  if (text == nullptr) return false;
  const size_t n = strlen(text);
  if (n > max || n % 2 != 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The IPv6 hosts of a finding whose srct or dstt is 2. False when they could not be read: the
// finding then waits for the next pass.
bool read_hosts6(DbSession** db, Finding* f) {
  if (f->srct != "2" && f->dstt != "2") return true;
  SqlResult result =
      sql_select(db, sql_printf("SELECT HEX(src6),HEX(dst6) FROM x_na_an WHERE id='%s'", f->id.c_str()));
  if (result == nullptr) return false;
  MYSQL_ROW row = db_fetch_row(result.get());
  if (row == nullptr || !hex_digits(row[0], 32) || !hex_digits(row[1], 32)) return false;
  f->where6 = sql_printf(" AND src6=X'%s' AND dst6=X'%s'", row[0], row[1]);
  f->columns6 = ",src6,dst6";
  f->values6 = sql_printf(",X'%s',X'%s'", row[0], row[1]);
  return true;
}

Finding read_finding(DbSession** db, MYSQL_ROW row) {
  Finding f;
  f.id = sql_literal(db, row[0]);
  f.dt_text = sql_literal(db, row[1]);
  f.na_text = sql_literal(db, row[2]);
  f.nas = sql_literal(db, row[3]);
  f.srct = sql_literal(db, row[4]);
  f.src = sql_literal(db, row[5]);
  f.dstt = sql_literal(db, row[6]);
  f.dst = sql_literal(db, row[7]);
  f.prb_text = sql_literal(db, row[8]);
  f.dt = static_cast<uint32_t>(field_to_int64(row[1]));
  f.na = static_cast<int>(field_to_int64(row[2]));
  f.prb = field_to_double(row[8]);
  f.internal = field_to_int64(row[9]) == 1 ? 1 : 2;
  return f;
}

// The thresholds of (cid, na); a missing row leaves them unset. False when the lookup failed: the
// findings of the type then wait for the next pass instead of being judged against nothing.
bool fetch_thresholds(DbSession** db, uint32_t cid, int na, double out[10]) {
  std::fill(out, out + 10, -1.0);
  SqlResult result =
      sql_select(db, sql_printf("SELECT i_cri,i_urg,i_imp,i_war,i_inf,e_cri,e_urg,e_imp,e_war,e_inf "
                                "FROM x_na_cfg WHERE cid='%u' AND na='%d' LIMIT 1",
                                cid, na));
  if (result == nullptr) return false;
  MYSQL_ROW row = db_fetch_row(result.get());
  if (row == nullptr) return true;
  if (db_num_fields(result.get()) < 10) return false;
  for (int i = 0; i < 10; ++i) out[i] = field_to_double(row[i]);
  return true;
}

// How often this finding was stored (the row itself included), or -1 when that is unknown.
int64_t count_repeats(DbSession** db, uint32_t cid, const Finding& f) {
  SqlResult result =
      sql_select(db, sql_printf("SELECT count(*) FROM x_na_an WHERE cid='%u' AND na='%s' AND nas='%s' "
                                "AND srct='%s' AND src='%s' AND dstt='%s' AND dst='%s'%s",
                                cid, f.na_text.c_str(), f.nas.c_str(), f.srct.c_str(), f.src.c_str(),
                                f.dstt.c_str(), f.dst.c_str(), f.where6.c_str()));
  if (result == nullptr) return -1;
  MYSQL_ROW row = db_fetch_row(result.get());
  if (row == nullptr) return 0;
  return field_to_int64(row[0]);
}

// The incident of the address pair that the finding extends, created when there is none: its id,
// or 0 or less when a statement failed.
int64_t join_incident(DbSession** db, const Finding& f, int severity) {
  SqlResult found =
      sql_select(db, sql_printf("SELECT id,st,et,severity,internal FROM x_na_inc WHERE et+%u>='%s' AND "
                                "srct='%s' AND src='%s' AND dstt='%s' AND dst='%s'%s LIMIT 1",
                                kCorrelationGap, f.dt_text.c_str(), f.srct.c_str(), f.src.c_str(),
                                f.dstt.c_str(), f.dst.c_str(), f.where6.c_str()));
  if (found == nullptr) return 0;
  MYSQL_ROW row = db_fetch_row(found.get());
  if (row == nullptr) {
    return insert_with_id(
        db,
        sql_printf("INSERT INTO x_na_inc (st,et,srct,src,dstt,dst%s,severity,internal,state) "
                   "VALUES ('%s','%s','%s','%s','%s','%s'%s,'%d','%d','new')",
                   f.columns6.c_str(), f.dt_text.c_str(), f.dt_text.c_str(), f.srct.c_str(), f.src.c_str(),
                   f.dstt.c_str(), f.dst.c_str(), f.values6.c_str(), severity, f.internal));
  }
  const int64_t id = field_to_int64(row[0]);
  const std::string id_text = sql_literal(db, row[0]);
  const auto st = static_cast<uint32_t>(field_to_int64(row[1]));
  const auto et = static_cast<uint32_t>(field_to_int64(row[2]));
  const auto old_severity = static_cast<int>(field_to_int64(row[3]));
  const auto internal = static_cast<int>(field_to_int64(row[4]));
  const uint32_t new_st = std::min(st, f.dt);
  const uint32_t new_et = std::max(et, f.dt);
  const int new_severity = std::max(old_severity, severity);
  // Internal beats external: an external finding never turns an internal incident external.
  int new_internal = internal;
  bool update = new_st != st || new_et != et || new_severity != old_severity;
  if (f.internal < internal) {
    new_internal = f.internal;
    update = true;
  }
  if (update &&
      sql_exec(db, sql_printf("UPDATE x_na_inc SET st='%u',et='%u',severity='%d',internal='%d' WHERE "
                              "id='%s'",
                              new_st, new_et, new_severity, new_internal, id_text.c_str())) != 0) {
    return 0;  // retried with the finding in the next pass
  }
  return id;
}

// The alert of the finding's key within the incident, created when there is none: its id, or 0 or
// less when a statement failed.
int64_t join_alert(DbSession** db, uint32_t cid, const Finding& f, int severity, int64_t incident) {
  SqlResult found = sql_select(
      db, sql_printf(
              "SELECT id,st,et,prb,severity,internal FROM x_na_al WHERE cid='%u' AND id_inc='%lld' AND "
              "et+%u>='%s' AND na='%s' AND nas='%s' AND srct='%s' AND src='%s' AND dstt='%s' AND dst='%s'%s",
              cid, static_cast<long long>(incident), kCorrelationGap, f.dt_text.c_str(), f.na_text.c_str(),
              f.nas.c_str(), f.srct.c_str(), f.src.c_str(), f.dstt.c_str(), f.dst.c_str(), f.where6.c_str()));
  if (found == nullptr) return 0;
  MYSQL_ROW row = db_fetch_row(found.get());
  if (row == nullptr) {
    return insert_with_id(
        db,
        sql_printf("INSERT INTO x_na_al (cid,st,et,na,nas,srct,src,dstt,dst%s,prb,severity,internal,id_inc) "
                   "VALUES (%u,'%s','%s','%s','%s','%s','%s','%s','%s'%s,'%s','%d','%d','%lld')",
                   f.columns6.c_str(), cid, f.dt_text.c_str(), f.dt_text.c_str(), f.na_text.c_str(),
                   f.nas.c_str(), f.srct.c_str(), f.src.c_str(), f.dstt.c_str(), f.dst.c_str(),
                   f.values6.c_str(), f.prb_text.c_str(), severity, f.internal,
                   static_cast<long long>(incident)));
  }
  const int64_t id = field_to_int64(row[0]);
  const std::string id_text = sql_literal(db, row[0]);
  const auto st = static_cast<uint32_t>(field_to_int64(row[1]));
  const auto et = static_cast<uint32_t>(field_to_int64(row[2]));
  const double prb = field_to_double(row[3]);
  const auto old_severity = static_cast<int>(field_to_int64(row[4]));
  const auto internal = static_cast<int>(field_to_int64(row[5]));
  const uint32_t new_st = std::min(st, f.dt);
  const uint32_t new_et = std::max(et, f.dt);
  const int new_severity = std::max(old_severity, severity);
  bool update = f.prb > prb || new_st != st || new_et != et || new_severity != old_severity;
  int new_internal = internal;
  if (f.internal < internal) {
    new_internal = f.internal;
    update = true;
  }
  if (update &&
      sql_exec(db, sql_printf("UPDATE x_na_al SET st='%u',et='%u',prb='%f',severity='%d',internal='%d',"
                              "id_inc='%lld' WHERE id='%s'",
                              new_st, new_et, std::max(prb, f.prb), new_severity, new_internal,
                              static_cast<long long>(incident), id_text.c_str())) != 0) {
    return 0;
  }
  return id;
}

// Whatever fails leaves the finding uncorrelated: the next pass sees it again, and what this one
// already wrote (an incident, an alert) is found and extended then instead of duplicated.
Outcome correlate_finding(DbSession** db, uint32_t cid, const Finding& f, const double thresholds[10]) {
  const int64_t count = count_repeats(db, cid, f);
  if (count < 0) return Outcome::left;
  const int severity = correlation_severity(thresholds, f.internal, f.prb, count);
  if (severity > 0) {
    const int64_t incident = join_incident(db, f, severity);
    if (incident <= 0) return Outcome::left;
    const int64_t alert = join_alert(db, cid, f, severity, incident);
    if (alert <= 0) return Outcome::left;
    if (sql_exec(db, sql_printf("UPDATE x_na_an SET id_al='%lld',id_inc='%lld' WHERE id='%s'",
                                static_cast<long long>(alert), static_cast<long long>(incident),
                                f.id.c_str())) != 0) {
      return Outcome::left;
    }
    return Outcome::alert;
  }
  if (sql_exec(db, sql_printf("UPDATE x_na_an SET id_al=0 WHERE id='%s'", f.id.c_str())) != 0)
    return Outcome::left;
  return Outcome::no_alert;
}

// The collector's internal flag expression: "2" (external) unless an internal_network condition
// is set. False when the option could not be read.
bool internal_expression(DbSession** db, uint32_t cid, std::string* expression) {
  *expression = "2";
  SqlResult result = sql_select(
      db, sql_printf("SELECT v2 FROM x_na_opt WHERE cid='%u' AND opt='internal_network' LIMIT 1", cid));
  if (result == nullptr) return false;
  MYSQL_ROW row = db_fetch_row(result.get());
  if (row != nullptr && row[0] != nullptr && row[0][0] != '\0') {
    // The line break ends a trailing "--" or "#" comment of the condition, which would otherwise
    // hide the rest of the statement, the collector's filter included.
    *expression = sql_printf("if(%s\n,1,2)", row[0]);
    if (expression->size() > kExpressionLimit) expression->resize(kExpressionLimit);
  }
  return true;
}

SqlResult select_queue(DbSession** db, uint32_t cid, const std::string& expression, int* status) {
  const std::string statement = sql_printf(
      "SELECT id,dt,na,nas,srct,src,dstt,dst,prb,%s FROM x_na_an WHERE id_al IS NULL AND cid=%u ORDER BY "
      "na,dt",
      expression.c_str(), cid);
  *status = db_query(db, statement.c_str(), 1);
  if (*status != 0) return nullptr;
  SqlResult result(db_store_result(db));
  if (result == nullptr || db_errno(db) != 0 || db_num_fields(result.get()) < 10) {
    *status = -3;
    return nullptr;
  }
  return result;
}

}  // namespace

int correlation_severity(const double thresholds[10], int internal, double prb, int64_t count) {
  // No stored repeat (the count gave no row, or the finding is already gone): nothing to raise.
  if (count <= 0) return 0;
  double score = prb == 0 ? static_cast<double>(count) : 2 * prb * static_cast<double>(count);
  if (score < 1) score = 1;
  const double* set = internal == 1 ? thresholds : thresholds + 5;
  for (int i = 0; i < 5; ++i) {
    if (set[i] >= 0 && score >= set[i]) return 5 - i;
  }
  return 0;
}

int correlate(DbSession** db, uint32_t cid) {
  std::string expression;
  if (!internal_expression(db, cid, &expression)) return -1;
  int status = 0;
  SqlResult queue = select_queue(db, cid, expression, &status);
  if (queue == nullptr && status == -3 && expression != "2") {
    // The administrator's condition does not work on this server; rather than leave the collector's
    // findings to pile up, judge them all as external until it is fixed.
    log_write(3, "internal_network condition of collector %u failed - anomalies taken as external", cid);
    queue = select_queue(db, cid, "2", &status);
  }
  if (queue == nullptr) return -1;

  int handled = 0;
  double thresholds[10];
  bool thresholds_ok = false;
  int current_na = -1;
  bool first = true;
  while (MYSQL_ROW row = db_fetch_row(queue.get())) {
    if (child_stopping()) break;  // the rest waits for the next process
    Finding f = read_finding(db, row);
    if (first || f.na != current_na) {
      thresholds_ok = fetch_thresholds(db, cid, f.na, thresholds);
      current_na = f.na;
      first = false;
    }
    if (!thresholds_ok) continue;
    if (!read_hosts6(db, &f)) continue;
    if (correlate_finding(db, cid, f, thresholds) != Outcome::left) ++handled;
  }
  return handled;
}

int correlation_pass(DbSession** db, int unit_id, int32_t now) {
  int status = 0;
  SqlResult collectors =
      sql_select(db, sql_printf("SELECT id from x_coll WHERE id_unit=%d AND enabled=1", unit_id));
  if (collectors == nullptr) {
    status = -1;
  } else {
    while (MYSQL_ROW row = db_fetch_row(collectors.get())) {
      if (child_stopping()) break;
      correlate(db, static_cast<uint32_t>(field_to_int64(row[0])));
    }
  }
  if (child_stopping()) return status;
  clean(db, now);
  return status;
}
