#include "anomaly/early_findings.h"

#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "anomaly/correlation_sql.h"
#include "anomaly/detector_common.h"
#include "core/log.h"

namespace {

struct EarlyRow {
  PendingAnomaly key;  // the finding as stored; its key fields are compared
  int64_t id;
};

// At most kEarlyPerWindow rows per collector: the fast path records no more in a window.
std::vector<EarlyRow> g_rows;

enum class Column { unknown, present, missing };
Column g_column = Column::unknown;
time_t g_column_checked = 0;
constexpr time_t kColumnRecheck = 300;

bool same_key(const PendingAnomaly& x, const PendingAnomaly& y) {
  return x.cid == y.cid && x.na == y.na && x.nas == y.nas && x.srct == y.srct && x.src == y.src &&
         x.dstt == y.dstt && x.dst == y.dst && memcmp(x.src6, y.src6, 16) == 0 &&
         memcmp(x.dst6, y.dst6, 16) == 0;
}

// False when x_na_an is known to lack the column: a table of an older schema, where every finding
// of the evaluation goes on as ever and early ones are not stored.
bool column_present(DbSession** db) {
  const time_t now = time(nullptr);
  if (g_column == Column::present) return true;
  if (g_column == Column::missing && now - g_column_checked < kColumnRecheck) return false;
  SqlResult result = sql_select(db, "SHOW COLUMNS FROM x_na_an LIKE 'early'");
  if (result == nullptr) return false;
  const bool present = db_fetch_row(result.get()) != nullptr;
  g_column_checked = now;
  if (!present && g_column != Column::missing) {
    log_write(3,
              "x_na_an has no column early - early flood findings are not stored until \"velmctl schema "
              "upgrade\" adds it");
  }
  g_column = present ? Column::present : Column::missing;
  return present;
}

std::string texts(const PendingAnomaly& a) {
  std::string out;
  for (int i = 0; i < 10; ++i) {
    // The detectors wrote every text: numbers and addresses, bounded by their fields.
    out += sql_printf("%s'%.*s'", i == 0 ? "" : ",", 63, a.p[i]);
  }
  return out;
}

std::string hosts6(const PendingAnomaly& a) {
  char src[36], dst[36];
  anomaly_hex6(src, a.srct, a.src6);
  anomaly_hex6(dst, a.dstt, a.dst6);
  return std::string(src) + "," + dst + ",";
}

}  // namespace

bool early_record(const PendingAnomaly& a) {
  DbSession** db = anomaly_session();
  if (db == nullptr || *db == nullptr) return false;
  if (anomaly_exclusions() != nullptr && exclusion_matches(anomaly_exclusions(), a)) return false;
  if (!column_present(db)) return false;
  const bool ipv6 = a.srct == kHostIpv6 || a.dstt == kHostIpv6;
  const std::string statement =
      sql_printf(
          "INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,%searly,prb,p0,p1,p2,p3,p4,p5,p6,p7,p8,p9) "
          "VALUES (%u,%u,%u,%u,%u,%u,%u,%u,%s1,'%f',",
          ipv6 ? "src6,dst6," : "", a.cid, static_cast<unsigned>(time(nullptr)), a.na, a.nas, a.srct, a.src,
          a.dstt, a.dst, ipv6 ? hosts6(a).c_str() : "", a.prb) +
      texts(a) + ")";
  const int64_t id = insert_with_id(db, statement);
  if (id == -1) g_column = Column::unknown;  // perhaps dropped since: looked up again
  if (id <= 0) return false;
  try {
    g_rows.push_back(EarlyRow{a, id});
  } catch (const std::bad_alloc&) {
    // Stored all the same; its minute's finding then comes as a row of its own.
  }
  log_write(5, "collector %u - early finding %lld of type %u", a.cid, static_cast<long long>(id), a.na);
  return true;
}

bool early_complete(const PendingAnomaly& a) {
  for (size_t i = 0; i < g_rows.size(); ++i) {
    if (!same_key(g_rows[i].key, a)) continue;
    const int64_t id = g_rows[i].id;
    g_rows.erase(g_rows.begin() + static_cast<std::ptrdiff_t>(i));
    DbSession** db = anomaly_session();
    if (db == nullptr || *db == nullptr) return false;
    std::string statement = sql_printf("UPDATE x_na_an SET early=2,prb='%f',", a.prb);
    for (int k = 0; k < 10; ++k) statement += sql_printf("%sp%d='%.*s'", k == 0 ? "" : ",", k, 63, a.p[k]);
    // Back in the queue: its alert then takes the minute's probability, its count unchanged.
    statement += sql_printf(",id_al=NULL,id_inc=NULL WHERE id=%lld AND early=1", static_cast<long long>(id));
    // A row no longer there (deleted meanwhile) leaves the finding to be inserted as ever.
    return sql_exec(db, statement) == 0 && *db != nullptr && mysql_affected_rows((*db)->handle) == 1;
  }
  return false;
}

void early_forget(uint32_t cid) {
  size_t kept = 0;
  for (const EarlyRow& r : g_rows) {
    if (r.key.cid != cid) g_rows[kept++] = r;
  }
  g_rows.resize(kept);
}

size_t early_held() {
  return g_rows.size();
}
