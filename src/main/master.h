// The master process: initialisation, loop, signals, shutdown and restart.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>

#include "db/db_session.h"

struct MasterState {
  int unit_id;
  char stat_id[32];
  int32_t start_time;
  DbSession* db;
  int sem_id;
  bool sem_created;
  int shm_id;
  bool shm_created;
  void* shm_addr;
  uint32_t fill_max;
  uint32_t fill_avg;
  uint32_t fill_count;
  volatile sig_atomic_t restart_requested;
  volatile sig_atomic_t shutdown_begun;
};

extern MasterState g_master;

void master_init();
[[noreturn]] void master_run();
void master_shutdown(int status);
void master_signal_handler(int signal);

int pidfile_claim(const char* path, int take_over);
void daemonize();
