#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/config.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/version.h"
#include "main/master.h"

MasterState g_master;

void master_init() {
  memset(&g_master, 0, sizeof g_master);
  ConfigVariable table[32];
  int rows = settings_variable_table(&g_settings, table, 32);
  if (config_load(g_settings.config_path, table, rows) != 0) master_shutdown(1);
  log_open("master", g_settings.type, g_settings.facility);
  log_set_level(g_settings.level);
  log_write(0, "Starting %s - version %s", kDisplayName, kVersion);
  log_write(6, "Version %s - build: %s", kVersion, kBuildDate);
  g_master.unit_id = g_settings.unit_id;
  snprintf(g_master.stat_id, sizeof g_master.stat_id, "u%d", g_settings.unit_id);
  g_master.start_time = static_cast<int32_t>(time(nullptr));
  g_master.db = db_open(g_settings.hostname, g_settings.port, g_settings.database, g_settings.username,
                        g_settings.password, 0);
  if (g_master.db == nullptr) master_shutdown(1);
}

void master_run() {
  log_write(0, "master loop not built yet; stopping after the database session was opened");
  master_shutdown(0);
  __builtin_unreachable();
}

void master_shutdown(int status) {
  if (g_master.shutdown_begun) return;
  g_master.shutdown_begun = 1;
  db_close(&g_master.db, 0);
  config_free();
  if (status >= 0) {
    log_write(0, "Exiting %s", kDisplayName);
    log_close();
    exit(status);
  }
  log_write(0, "Restarting Velmora");
  log_close();
}
