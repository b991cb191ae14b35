/*
 * Gathers the master's own counters, the load averages and the kernel's UDP totals into one SQL
 * string, which goes to the database in a single call at the end.
 */
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "core/stats.h"
#include "main/autocoll.h"
#include "main/master.h"

void master_stats_publish() {
  std::string sql;
  sql.reserve(1024);
  const char* id = g_master.stat_id;
  stat_append_int(sql, id, "pid", static_cast<int32_t>(getpid()));
  stat_append_int(sql, id, "start", g_master.start_time);
  stat_append_u64(sql, id, "pool_full", g_master.pool_full);
  stat_append_u64(sql, id, "auto_refused", autocoll_refused());
  stat_append_u64(sql, id, "auto_seen", autocoll_inspected());
  // Workers started again at once after they died (crash-loop pauses included).
  const int32_t hour = static_cast<int32_t>(time(nullptr) / 3600);
  // The hour counts from the epoch, and the zeroed initial value makes the first call take a
  // baseline too. With 7 respawns at the change and 9 later, the hourly figure is 2.
  if (hour != g_master.restart_hour) {
    g_master.restart_hour = hour;
    g_master.restarts_at_hour = g_master.pool.respawns;
  }
  stat_append_u64(sql, id, "worker_restarts", g_master.pool.respawns);
  stat_append_u64(sql, id, "worker_restarts_hour", g_master.pool.respawns - g_master.restarts_at_hour);

  // If the file cannot be opened or parsed, the load entry is simply left out.
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    char buf[257] = {};
    size_t n = fread(buf, 1, 256, f);
    fclose(f);
    buf[n] = '\0';
    double l1 = 0, l5 = 0, l15 = 0;
    if (sscanf(buf, "%lf %lf %lf", &l1, &l5, &l15) == 3) {
      char text[64];
      snprintf(text, sizeof text, "%.2f %.2f %.2f", l1, l5, l15);
      stat_append_str(sql, id, "load", text);
    }
  }

  if (FILE* f = fopen("/proc/net/snmp", "r")) {
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
      unsigned long long in = 0, noport = 0, err = 0;
      char rest[2];
      // Of the two "Udp:" lines, the one with column names fails at the first number; "UdpLite:"
      // fails at the colon.
      if (sscanf(line, "Udp: %llu %llu %llu %1s", &in, &noport, &err, rest) == 4) {
        stat_append_u64(sql, id, "udp_in", in);
        stat_append_u64(sql, id, "udp_noport", noport);
        stat_append_u64(sql, id, "udp_err", err);
      }
    }
    fclose(f);
  }
  db_query(&g_master.db, sql.c_str(), 1);
}
