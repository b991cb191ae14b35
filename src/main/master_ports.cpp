#include <cstdlib>

#include "core/child.h"
#include "core/log.h"
#include "core/port_sockets.h"
#include "core/process_pool.h"
#include "main/master.h"

namespace {

void report_pair(int fd, int port, bool taken) {
  if (taken) {
    log_write(5, "udp socket of port %d kept across the restart (descriptor %d)", port, fd);
  } else {
    log_write(4, "descriptor %d handed over for port %d is not its udp socket - closed", fd, port);
  }
}

}  // namespace

// Every worker about to be forked gets its port's socket from the master: opened here the first
// time, then kept. Where it cannot be opened the worker opens its own as before.
void master_ensure_worker_sockets() {
  for (const PoolSlot& s : g_master.pool.slots) {
    if (s.claimed && s.family == FAMILY_WORKER && s.want == WANT_WANTED && s.run_state == RUN_NOT_STARTED)
      port_socket_ensure(s.id);
  }
}

void master_report_inherited_sockets() {
  port_sockets_import_report(report_pair);
}

void master_start_due_workers() {
  if (pool_next_start_ms(&g_master.pool) != 0) return;
  master_ensure_worker_sockets();
  pool_start_pending(&g_master.pool);
}

void master_mark_port_closing(bool all) {
  for (PoolSlot& s : g_master.pool.slots) {
    if (s.claimed && s.family == FAMILY_WORKER && (all || s.want != WANT_WANTED))
      s.stop_value = kStopPortClosing;
  }
}

void master_hand_over_sockets() {
  char text[8192];
  if (port_sockets_export(text, sizeof text) != 0) {
    log_write(3, "too many udp sockets to hand over - ports close for the restart");
    return;
  }
  if (text[0] != '\0') setenv(kPortSocketsVariable, text, 1);
}
