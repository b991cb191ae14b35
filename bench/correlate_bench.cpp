// One correlation pass over a realistic queue of findings, timed, against the cost of one indexed
// point SELECT round trip on the same session.
//
// The database gets 50 collectors with thresholds for 6 of 7 anomaly types, a history of earlier
// findings already correlated by an untimed pass (so that lookups search real alert and incident
// tables), then the queue: findings spread over the collectors and types, between sources and
// destinations drawn with a skew from small host pools, as scanners and their victims recur.
//
// Usage: correlate_bench HOST PORT DATABASE [FINDINGS=20000] [COLLECTORS=50] [HISTORY_PASSES=2] [bare]
// The database must hold the schema; its anomaly tables are emptied first. With "bare" the anomaly
// tables lose their secondary indexes first, as in a database created without them.
#include <mysql.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "anomaly/correlation.h"
#include "db/db_session.h"

namespace {

constexpr int kTypes = 7;
constexpr double kTargetPerMinute = 25000;

void die(MYSQL* c, const std::string& what) {
  fprintf(stderr, "correlate_bench: %s: %s\n", what.substr(0, 120).c_str(), mysql_error(c));
  exit(1);
}

void run(MYSQL* c, const std::string& sql) {
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) die(c, sql);
  if (MYSQL_RES* r = mysql_store_result(c)) mysql_free_result(r);
}

int64_t number(DbSession** db, const char* sql, int column) {
  MYSQL_RES* r = db_select(db, sql, 0);
  MYSQL_ROW row = db_fetch_row(r);
  const int64_t v = row != nullptr && row[column] != nullptr ? atoll(row[column]) : -1;
  db_free_result(r);
  return v;
}

// Statements this session has sent so far (the status query itself counts as one).
int64_t questions(DbSession** db) {
  return number(db, "SHOW SESSION STATUS LIKE 'Questions'", 1);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A pool index drawn with a Zipf-like skew: a few hosts appear often, most rarely.
int skewed(std::mt19937& rng, int pool) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return static_cast<int>(std::pow(u(rng), 3.0) * pool);
}

// `count` uncorrelated findings between `first_dt` and the next 50 minutes.
void add_findings(MYSQL* c, std::mt19937& rng, int count, int collectors, int32_t first_dt) {
  std::uniform_int_distribution<int> cid(1, collectors), na(1, kTypes), nas(0, 2), minute(0, 49 * 60);
  std::uniform_real_distribution<double> prb(0.05, 1.0);
  std::string sql;
  for (int i = 0; i < count; ++i) {
    sql += sql.empty() ? "INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,prb) VALUES " : ",";
    const uint32_t src = 0x0A000000u + static_cast<uint32_t>(skewed(rng, 3000));
    const uint32_t dst = 0xC0A80000u + static_cast<uint32_t>(skewed(rng, 800));
    char row[160];
    snprintf(row, sizeof row, "(%d,%d,%d,%d,1,%u,1,%u,%.3f)", cid(rng), first_dt + minute(rng), na(rng),
             nas(rng), src, dst, prb(rng));
    sql += row;
    if (sql.size() > 500000) {
      run(c, sql);
      sql.clear();
    }
  }
  if (!sql.empty()) run(c, sql);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: correlate_bench HOST PORT DATABASE [FINDINGS] [COLLECTORS] [HISTORY_PASSES]\n");
    return 2;
  }
  const int findings = argc > 4 ? atoi(argv[4]) : 20000;
  const int collectors = argc > 5 ? atoi(argv[5]) : 50;
  const int history = argc > 6 ? atoi(argv[6]) : 2;
  const bool bare = argc > 7 && std::string(argv[7]) == "bare";
  const int port = atoi(argv[2]);

  MYSQL* c = mysql_init(nullptr);
  if (mysql_real_connect(c, argv[1], "root", "", argv[3], static_cast<unsigned>(port), nullptr, 0) ==
      nullptr) {
    die(c, "connect");
  }
  for (const char* table : {"x_coll", "x_na_an", "x_na_al", "x_na_inc", "x_na_cfg", "x_na_opt"}) {
    run(c, std::string("DELETE FROM ") + table);
  }
  if (bare) {
    run(c,
        "ALTER TABLE x_na_an DROP INDEX i_queue, DROP INDEX i_finding, DROP INDEX i_al_dt, DROP INDEX "
        "i_inc_dt");
    run(c, "ALTER TABLE x_na_al DROP INDEX i_inc_et");
    run(c, "ALTER TABLE x_na_inc DROP INDEX i_addr, DROP INDEX i_state_et, DROP INDEX i_state_st");
  }
  for (int cid = 1; cid <= collectors; ++cid) {
    run(c, "INSERT INTO x_coll (id,id_unit,enabled,port) VALUES (" + std::to_string(cid) + ",1,1," +
               std::to_string(2000 + cid) + ")");
    for (int na = 1; na < kTypes; ++na) {  // the last type has no thresholds: findings without alert
      run(c, "INSERT INTO x_na_cfg (cid,na,e_inf,e_war,e_cri,i_inf,i_cri) VALUES (" + std::to_string(cid) +
                 "," + std::to_string(na) + ",1.5,3,20,1,10)");
    }
    // Half of the collectors know their internal network.
    if (cid % 2 == 0) {
      run(c, "INSERT INTO x_na_opt (cid,type,opt,v2) VALUES (" + std::to_string(cid) +
                 ",0,'internal_network','src BETWEEN 167772160 AND 167772415')");
    }
  }

  DbSession* db = db_open(argv[1], port, argv[3], "root", "", 1);
  if (db == nullptr) die(c, "db_open");
  std::mt19937 rng(20261213);
  const auto now = static_cast<int32_t>(time(nullptr));

  // History: earlier hours of findings, correlated by untimed passes.
  for (int h = history; h >= 1; --h) {
    add_findings(c, rng, findings, collectors, now - h * 3600);
    correlation_pass(&db, 1, now);
  }
  add_findings(c, rng, findings, collectors, now - 3000);
  run(c, "ANALYZE TABLE x_na_an, x_na_al, x_na_inc");

  // The round trip: an indexed point SELECT of one row, on the session the pass uses.
  const int64_t some_incident = number(&db, "SELECT max(id) FROM x_na_inc", 0);
  const std::string point =
      "SELECT id,st,et,severity,internal FROM x_na_inc WHERE id='" + std::to_string(some_incident) + "'";
  // Measured before and after the pass and averaged, as the machine's load drifts.
  const auto round_trip_now = [&] {
    constexpr int kRoundTrips = 3000;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) db_free_result(db_select(&db, point.c_str(), 0));
    return seconds_since(begin) / kRoundTrips;
  };
  const double round_trip_before = round_trip_now();

  const int64_t queued = number(&db, "SELECT count(*) FROM x_na_an WHERE id_al IS NULL", 0);
  const int64_t before = questions(&db);
  const auto start = std::chrono::steady_clock::now();
  correlation_pass(&db, 1, now);
  const double pass_seconds = seconds_since(start);
  const int64_t statements = questions(&db) - before - 1;
  const double round_trip_after = round_trip_now();
  const double round_trip = (round_trip_before + round_trip_after) / 2;
  const int64_t left = number(&db, "SELECT count(*) FROM x_na_an WHERE id_al IS NULL", 0);
  const int64_t alerts = number(&db, "SELECT count(*) FROM x_na_al", 0);
  const int64_t incidents = number(&db, "SELECT count(*) FROM x_na_inc", 0);
  const int64_t stored = number(&db, "SELECT count(*) FROM x_na_an", 0);

  const double handled = static_cast<double>(queued - left);
  const double per_second = handled / pass_seconds;
  const double per_finding = pass_seconds / handled;
  printf("findings_queued=%lld\nfindings_left=%lld\nfindings_stored=%lld\nalerts=%lld\nincidents=%lld\n",
         static_cast<long long>(queued), static_cast<long long>(left), static_cast<long long>(stored),
         static_cast<long long>(alerts), static_cast<long long>(incidents));
  printf("pass_seconds=%.3f\nfindings_per_second=%.0f\nstatements_per_finding=%.2f\n", pass_seconds,
         per_second, static_cast<double>(statements) / handled);
  printf("round_trip_before_us=%.1f\nround_trip_after_us=%.1f\n", round_trip_before * 1e6,
         round_trip_after * 1e6);
  printf("round_trip_us=%.1f\nper_finding_us=%.1f\nper_finding_over_round_trip=%.2f\n", round_trip * 1e6,
         per_finding * 1e6, per_finding / round_trip);
  printf("target_per_minute=%.0f\nper_minute=%.0f\nper_minute_over_target=%.2f\n", kTargetPerMinute,
         per_second * 60, per_second * 60 / kTargetPerMinute);
  db_close(&db, 1);
  mysql_close(c);
  return 0;
}
