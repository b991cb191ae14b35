#include <unistd.h>

#include <cstdlib>

#include "core/config.h"
#include "core/log.h"
#include "core/module.h"
#include "core/settings.h"
#include "core/version.h"
#include "main/autocoll.h"
#include "main/master.h"
#include "main/metrics.h"

void master_shutdown(int status) {
  if (g_master.shutdown_begun) return;
  g_master.shutdown_begun = true;

  // Workers first: a stopping worker still takes what its socket queued and appends it to the ring,
  // and the data processes, stopped only once the workers are gone, store it with the rest.
  // A stop closes the ports (this process's sockets end with it); a restart in place keeps them open
  // for the next master, so its workers leave the kernel's queue to the next worker.
  if (status >= 0) master_mark_port_closing(true);
  pool_stop_family(&g_master.pool, FAMILY_WORKER, 5);
  pool_stop_all(&g_master.pool, 5);
  module_call_hooks(&g_modules, HOOK_MASTER_EXIT, nullptr, false, nullptr);
  autocoll_disable();
  module_unload_all(&g_modules);
  metrics_stop();
  ring_detach(&g_master.ring);
  if (g_master.ipc_key_set) ring_destroy(&g_master.ring, g_master.sem_created, g_master.shm_created);
  db_close(&g_master.db, 0);
  config_free();
  if (g_master.pidfile[0] != '\0') unlink(g_master.pidfile);

  if (status >= 0) {
    log_write(0, "Exiting %s", kDisplayName);
    log_close();
    exit(status);
  }
  log_write(0, "Restarting Velmora");
  log_close();
}
