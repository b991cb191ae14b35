// The worker's own state: its port, its collectors, its socket and the ring it queues into. The
// receive batch walks it as much as the worker's own files do.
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
