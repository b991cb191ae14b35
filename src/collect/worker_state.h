// The worker's own state, shared by its files.
#pragma once

#include <sys/types.h>

#include "core/avltree.h"
#include "ring/ring.h"

struct FlowBatch;

struct WorkerState {
  int port;
  avltree* collectors;  // WorkerCollector by id (signed), ascending
  int collector_count;
  int socket;        // listening UDP socket, 0 or below while none is open
  bool socket_kept;  // the master's socket of the port, which stays open after this worker
  Ring ring;
  FlowBatch* batch;
  bool exiting;
};

extern WorkerState g_worker;

int collector_reload_now();  // the reload task; returns the collector count
void worker_stats_task();
int udp_open(int port);
// Takes the socket of the worker's port: the master's when it handed one over, else its own.
void worker_socket_acquire();
void collector_destroy(void* item);  // the collector tree's release function
