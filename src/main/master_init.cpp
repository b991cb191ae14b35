#include <sys/ipc.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/clock_guard.h"
#include "core/config.h"
#include "core/log.h"
#include "core/module.h"
#include "core/port_sockets.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/version.h"
#include "db/schema_version.h"
#include "main/master.h"
#include "main/metrics.h"
#include "main/privileges.h"
#include "main/state_dir.h"

MasterState g_master;

namespace {

// Raises a kernel limit to at least `minimum`; never lowers it.
void raise_proc_limit(const char* path, uint32_t minimum, const char* failure_message) {
  FILE* f = fopen(path, "r+");
  if (f == nullptr) {
    log_write(4, failure_message, minimum);
    return;
  }
  unsigned long long current = 0;
  bool have = fscanf(f, "%llu", &current) == 1;
  if (!have || current < minimum) {
    rewind(f);
    fprintf(f, "%u", minimum);
  }
  fclose(f);
}

void clamp_sizes(Settings* s) {
  auto as_unsigned = [](int v) { return static_cast<uint32_t>(v); };
  if (as_unsigned(s->write_rows) > 5000) {
    s->write_rows = 5000;
  } else if (as_unsigned(s->write_rows) < 100) {
    s->write_rows = 100;
  }
  if (as_unsigned(s->shm_size) > 2000000000u) {
    s->shm_size = 2000000000;
  } else if (as_unsigned(s->shm_size) < 10000000u) {
    s->shm_size = 10000000;
  }
  if (as_unsigned(s->rmem_max) < 64000u) s->rmem_max = 64000;
  if (s->insert_streams < 1) {
    s->insert_streams = 1;
  } else if (s->insert_streams > kInsertStreamsMax) {
    s->insert_streams = kInsertStreamsMax;
  }
}

}  // namespace

namespace {

// A lane of the ring for each database id this unit's enabled collectors use now, so that one
// database id's data process, slow or away, fills only its own lane. A database id enabled later
// gets a lane given back by a disabled one, or shares one, from the supervision cycle that starts
// its data process (master_supervise).
void split_ring() {
  char sql[128];
  snprintf(sql, sizeof sql, "SELECT distinct id_db from x_coll WHERE id_unit=%d and enabled>0 ORDER BY id_db",
           g_settings.unit_id);
  std::vector<uint32_t> ids;
  if (db_query(&g_master.db, sql, 1) == 0) {
    MYSQL_RES* result = db_store_result(&g_master.db);
    if (result != nullptr && db_errno(&g_master.db) == 0) {
      while (MYSQL_ROW row = db_fetch_row(result)) {
        ids.push_back(static_cast<uint32_t>(strtoul(row[0] != nullptr ? row[0] : "0", nullptr, 10)));
      }
    }
    db_free_result(result);
  }
  // Without collectors there is nothing to split; the first ones enabled share the ring.
  if (ids.empty()) return;
  // Not shortened by the test divisor: a data process the master replaces takes seconds to come
  // back, and its records wait for it meanwhile.
  const uint32_t grace = kRingConsumerGraceSeconds;
  if (ring_map(&g_master.ring) != 0) return;
  ring_split(&g_master.ring, ids.data(), static_cast<int>(ids.size()), grace);
  ring_detach(&g_master.ring);
}

}  // namespace

void master_init() {
  memset(&g_master, 0, sizeof g_master);
  g_master.ring.sem_id = -1;
  g_master.ring.shm_id = -1;
  module_set_init(&g_modules);
  master_install_signals();

  ConfigVariable table[64];
  int rows = settings_variable_table(&g_settings, table, 64);
  if (config_load(g_settings.config_path, table, rows) != 0) master_shutdown(1);

  clock_guard_set_divisor(g_settings.test_time_divisor);
  log_open("master", g_settings.type, g_settings.facility);
  log_set_level(g_settings.level);
  log_write(0, "Starting %s - version %s", kDisplayName, kVersion);
  log_write(6, "Version %s - build: %s", kVersion, kBuildDate);
  if (metrics_check_settings() != 0) master_shutdown(1);
  if (udp_listen_set(g_settings.collector_listen) != 0) {
    log_write(3, "collector_listen '%s' is none of any, ipv4, ipv6 or a local address",
              g_settings.collector_listen);
    master_shutdown(1);
  }
  if (const char* exposed = config_exposed_path();
      exposed != nullptr && g_settings.password != nullptr && g_settings.password[0] != '\0') {
    log_write(4, "configuration file %s holds the database password and is readable by others (chmod o-r)",
              exposed);
  }
  master_report_inherited_sockets();
  // The sockets were taken before the configuration was read: one opened under another listen
  // setting is opened afresh.
  if (const int dropped = port_sockets_revalidate(); dropped > 0)
    log_write(5, "%d handed-over udp sockets closed: collector_listen changed", dropped);

  // Stopping another unit that shares the pid file would take its collectors down; this start ends
  // instead, leaving that unit's pid file alone.
  if (pidfile_other_unit(g_settings.pidfile, g_settings.unit_id)) master_shutdown(1);
  // Only a pid file of its own is removed at the end: a link refused here stays where it was.
  if (pidfile_claim(g_settings.pidfile, 1) == -3) master_shutdown(1);
  snprintf(g_master.pidfile, sizeof g_master.pidfile, "%s", g_settings.pidfile);

  g_master.unit_id = g_settings.unit_id;
  static_assert(sizeof g_master.stat_id == kStatsIdSize);
  memcpy(g_master.stat_id, stats_id_process(g_settings.unit_id, 0, 0).text, kStatsIdSize);
  g_master.start_time = static_cast<int32_t>(time(nullptr));
  g_master.db = db_open(g_settings.hostname, g_settings.port, g_settings.database, g_settings.username,
                        g_settings.password, 0);
  if (g_master.db == nullptr) master_shutdown(1);
  // The daemon still runs on an older database (what it lacks shows up as failing statements), but
  // the operator learns at once what to do about it.
  if (const int version = schema_version_read(&g_master.db); version >= 0 && version < kSchemaVersion)
    log_write(4, "database schema version %d is older than this velmd needs (%d): run velmctl schema upgrade",
              version, kSchemaVersion);
  if (modules_start(&g_modules, g_settings.module_dir) != 0) master_shutdown(1);

  if (!g_settings.foreground) daemonize();
  if (pidfile_claim(g_settings.pidfile, 0) == -3) {
    g_master.pidfile[0] = '\0';
    master_shutdown(1);
  }

  clamp_sizes(&g_settings);
  raise_proc_limit("/proc/sys/net/core/rmem_max", static_cast<uint32_t>(g_settings.rmem_max),
                   "Cannot modify /proc/sys/net/core/rmem_max file. Set content to %u at minimum.");
  raise_proc_limit("/proc/sys/kernel/shmmax", static_cast<uint32_t>(g_settings.shm_size),
                   "Cannot modify /proc/sys/kernel/shmmax file. Set content to %u at minimum.");

  uint32_t shm_size = static_cast<uint32_t>(g_settings.shm_size);
  g_settings.slot_count = ring_slot_count(shm_size);
  key_t key = ring_ipc_key(g_settings.pidfile, g_settings.unit_id);
  g_settings.ipc_key = key;
  g_master.ipc_key_set = true;

  if (ring_create(key, shm_size, g_settings.slot_count, &g_master.ring, &g_master.sem_created,
                  &g_master.shm_created) != 0) {
    master_shutdown(1);
  }
  split_ring();
  state_dir_prepare();
  privileges_drop();
  if (metrics_start() != 0) master_shutdown(1);
  log_write(5, "unit %d initialized", g_settings.unit_id);
}
