// Aggregation of one hourly table into its daily table through the process's own code path, against
// its ceiling: one hand-written INSERT ... SELECT ... GROUP BY of the same rows into an identical
// table on the same server. Prints the times and their ratio, in wall-clock and in processor time of
// the server and this process; asserts nothing.
// Usage: aggregate_bench HOST PORT DATABASE [ROWS,SD ...]   (default: 1000000,3600 1000000,600 3000000,3600)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "aggregate/aggregation.h"
#include "aggregate/time_aggregation.h"
#include "core/calendar.h"
#include "core/child.h"
#include "core/log.h"
#include "core/settings.h"
#include "db/table_registry.h"
#include "store/flow_tables.h"

namespace {

constexpr int kAttempts = 3;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor seconds of the server (its pid from its pid file, the server runs on this machine)
// plus this process: on a shared machine they count the work done whatever else runs beside it.
long g_server_pid = 0;
double cpu_s() {
  double seconds = 0;
  timespec own{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) == 0) seconds += own.tv_sec + own.tv_nsec / 1e9;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", g_server_pid);
  FILE* f = g_server_pid > 0 ? fopen(path, "r") : nullptr;
  if (f == nullptr) return seconds;
  char line[1024];
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char* p = read ? strrchr(line, ')') : nullptr;  // the name may hold blanks
  unsigned long utime = 0;
  unsigned long stime = 0;
  if (p != nullptr &&
      sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
    seconds += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return seconds;
}

void run(const std::string& sql) {
  if (db_query(&g_child.db, sql.c_str(), 0) != 0) {
    fprintf(stderr, "aggregate_bench: failed: %s\n", sql.substr(0, 200).c_str());
    exit(1);
  }
}

std::string value(const std::string& sql) {
  MYSQL_RES* r = db_select(&g_child.db, sql.c_str(), 0);
  if (r == nullptr) exit(1);
  MYSQL_ROW row = db_fetch_row(r);
  std::string v = row != nullptr && row[0] != nullptr ? row[0] : "";
  db_free_result(r);
  return v;
}

// One hour of nfgen-shaped traffic, minute after minute as the data process writes it: 10.0/16 sources,
// 192.168/16 destinations, ephemeral source ports, a dozen service ports, TCP/UDP/ICMP 70/25/5, 40..150000
// bytes, eight interfaces.
void fill_hour(const std::string& table, int32_t hour, long rows) {
  for (long done = 0; done < rows; done += 500000) {
    const long last = std::min(rows, done + 500000) - 1;
    run("INSERT INTO " + table + " (st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif) SELECT " +
        std::to_string(hour) + "+60*(seq*60 DIV " + std::to_string(rows) +
        "),40+crc32(seq*11+4)%149961,1+crc32(seq*13+5)%100,167772160+crc32(seq)%65536,"
        "3232235520+crc32(seq*3+1)%65536,ELT(1+crc32(seq*17+6)%20,6,6,6,6,6,6,6,6,6,6,6,6,6,6,17,17,17,17,17,"
        "1),"
        "0,1024+crc32(seq*5+2)%64512,ELT(1+crc32(seq*7+3)%12,21,25,53,80,110,123,143,443,993,995,3306,8080),"
        "0,"
        "1+crc32(seq*19+7)%8,1+crc32(seq*23+8)%8 FROM seq_" +
        std::to_string(done) + "_to_" + std::to_string(last));
  }
}

void scenario(long rows, int32_t sd) {
  const int32_t cid = 1;
  run("DELETE FROM x_coll");
  run("DELETE FROM x_table");
  run("INSERT INTO x_coll SET id=1,id_unit=1,id_db=0,name='bench',enabled=1,port=9,nh=100,nd=8,sd=" +
      std::to_string(sd));
  avltree_destroy(g_agg.collectors);
  g_agg.collectors = agg_collector_tree_create();
  g_agg.collector_count = 0;
  reload_agg_collectors();
  AggCollector* c = agg_collector_find(cid);

  const int32_t hour = hour_start(11, 1, 4, 12);
  HourlyTables tables{};
  tables.cid = cid;
  select_columns(nullptr, kTableHourly, tables.definitions, nullptr, nullptr, nullptr, nullptr);
  run("DROP TABLE IF EXISTS h1_11010412, d1_110104, ceiling, t1_agg, t1_aggq");
  create_hourly_table(&g_child.db, 0, &tables, 1, hour, 'C');
  fill_hour("h1_11010412", hour, rows);
  run("UPDATE x_table SET flag='' WHERE name='h1_11010412'");
  run("FLUSH TABLES");
  value("SELECT sum(bytes),sum(pck),sum(sip) FROM h1_11010412");  // both timings start from a warm cache

  // The ceiling: the same rows, grouped by the same columns into the same steps, in one statement
  // (sorted grouping, as the process itself asks for tables too large for memory).
  const LevelSettings ls = level_settings(c, 0);
  table_create(&g_child.db, "ceiling", ls.definitions, "ENGINE=MyISAM");
  const std::string group = ls.group;
  const std::string hs = std::to_string(hour);
  const std::string step = std::to_string(ls.step);
  // The ceiling and the process's path are timed alternately, kAttempts times each, and the fastest of
  // each counts: a disturbance of the machine then inflates neither side alone.
  const std::string ceiling_sql = "INSERT INTO ceiling SELECT SQL_BIG_RESULT " + hs + "+(st-" + hs + ")DIV " +
                                  step + "*" + step + " AS w,sum(bytes),sum(pck)," + group +
                                  " FROM h1_11010412 GROUP BY w," + group;
  double ceiling = 1e9;
  double real = 1e9;
  double ceiling_cpu = 1e9;
  double real_cpu = 1e9;
  std::string ceiling_rows;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    run("TRUNCATE TABLE ceiling");
    double c0 = cpu_s();
    double t0 = now_s();
    run(ceiling_sql);
    ceiling = std::min(ceiling, now_s() - t0);
    ceiling_cpu = std::min(ceiling_cpu, cpu_s() - c0);
    ceiling_rows = value("SELECT count(*) FROM ceiling");

    // The process's path: the time index on the source, then the aggregation with its bookkeeping.
    if (attempt > 0) {
      run("DROP TABLE d1_110104");
      run("DELETE FROM x_table WHERE name='d1_110104'");
      run("DROP INDEX i_st ON h1_11010412");
    }
    c0 = cpu_s();
    t0 = now_s();
    while (plan_level(c, "h", "d", 0, c->nd) != 0) {
    }
    real = std::min(real, now_s() - t0);
    real_cpu = std::min(real_cpu, cpu_s() - c0);
  }
  const std::string kept = value("SELECT count(*) FROM d1_110104");
  const std::string share =
      value("SELECT round((SELECT sum(bytes) FROM d1_110104)/(SELECT sum(bytes) FROM h1_11010412)*100,2)");
  // Without the server's pid only this process would be counted: no figure rather than a wrong one.
  char cpu_text[128] = " | processor time: unknown (the server's pid file cannot be read here)";
  if (g_server_pid > 0)
    snprintf(cpu_text, sizeof cpu_text, " | processor time: ceiling=%.2fs velmd=%.2fs ratio=%.2f",
             ceiling_cpu, real_cpu, real_cpu / ceiling_cpu);
  const std::string cpu = cpu_text;
  printf(
      "rows=%ld sd=%d mode=%s ceiling=%.2fs (%s rows) velmd=%.2fs (%s rows kept, %s%% of bytes) ratio=%.2f"
      "%s\n",
      rows, sd, memory_share("h1_11010412") > 85 || memory_share("h1_11010412") < 0 ? "disk" : "memory",
      ceiling, ceiling_rows.c_str(), real, kept.c_str(), share.c_str(), real / ceiling, cpu.c_str());
  fflush(stdout);
  run("DROP TABLE IF EXISTS h1_11010412, d1_110104, ceiling");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: aggregate_bench HOST PORT DATABASE [ROWS,SD ...]\n");
    return 2;
  }
  g_settings.unit_id = 1;
  g_settings.indexing = 1;
  log_open("bench", LOG_TARGET_STDERR, 0);  // errors only: the figures stay readable
  log_set_level(3);
  g_child.db = db_open(argv[1], atoi(argv[2]), argv[3], "root", "", 1);
  if (g_child.db == nullptr) return 1;
  g_agg.flow = &g_child.db;
  if (FILE* f = fopen(value("SELECT @@pid_file").c_str(), "r")) {
    if (fscanf(f, "%ld", &g_server_pid) != 1) g_server_pid = 0;
    fclose(f);
  }
  std::vector<std::pair<long, int32_t>> runs;
  for (int i = 4; i < argc; ++i) {
    long rows = 0;
    int sd = 0;
    if (sscanf(argv[i], "%ld,%d", &rows, &sd) == 2) runs.emplace_back(rows, sd);
  }
  if (runs.empty()) runs = {{1000000, 3600}, {1000000, 600}, {3000000, 3600}};
  for (const auto& [rows, sd] : runs) scenario(rows, sd);
  db_close(&g_child.db, 1);
  return 0;
}
