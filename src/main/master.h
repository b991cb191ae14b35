// The master process: initialisation, loop, signals, shutdown and restart.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>

#include "core/process_pool.h"
#include "db/db_session.h"
#include "ring/ring.h"

struct MasterState {
  int unit_id;
  char stat_id[32];
  int32_t start_time;
  DbSession* db;
  ProcessPool pool;
  bool ipc_key_set;
  Ring ring;  // sem_id, shm_id, and the segment address while attached
  bool sem_created;
  bool shm_created;
  uint32_t fill_max;
  uint32_t fill_avg;
  uint32_t fill_count;
  volatile sig_atomic_t restart_requested;
  volatile sig_atomic_t terminate_signal;
  volatile sig_atomic_t sigpipe_seen;
  volatile sig_atomic_t child_exited;  // SIGCHLD since the loop last collected its children
  int32_t restart_hour;                // the hour worker_restarts_hour counts in
  uint64_t restarts_at_hour;           // the pool's respawn count at its start
  sig_atomic_t restart_logged;
  bool shutdown_begun;
  uint64_t pool_full;  // children not started for want of a free pool slot
  char pidfile[1024];  // kept apart: the configuration it came from is freed before the removal
};

extern MasterState g_master;

void master_init();
[[noreturn]] void master_run();
void master_shutdown(int status);
void master_signal_handler(int signal);
void master_install_signals();
void master_poll_signals();

void master_supervise();

// The collector ports' sockets (core/port_sockets.h) as the master uses them.
void master_report_inherited_sockets();  // logs what a restart in place handed over
void master_ensure_worker_sockets();     // for every worker about to be forked
void master_start_due_workers();         // a dead worker's successor, once its pause is over
// Stops mean the port closes after the worker (it takes what its socket queued): for the workers
// not (or no longer) wanted, or for all of them when `all`.
void master_mark_port_closing(bool all);
void master_hand_over_sockets();  // just before the re-execution
void master_stats_publish();
void ring_fill_sample();
void ring_fill_report();

// Writes this process's pid into the pid file. 0; -1 cannot open, -2 cannot write (both logged, the
// start goes on); -3 something other than a plain file of its own lies there (a link): refused.
int pidfile_claim(const char* path, int take_over);
// True (logged) when a running velmd of another unit holds the pid file.
bool pidfile_other_unit(const char* path, int unit_id);
void daemonize();

// Entries of the four child families, run in the forked child with its pool argument.
void family_worker_main(int port);
void family_data_main(int id_db);
void family_aggregate_main(int id_db);
void family_anomaly_main(int unit_id);
