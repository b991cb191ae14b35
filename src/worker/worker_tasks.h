// The worker's tasks and the handling of its socket and collector tree, shared by its files.
#pragma once

#include "collector/worker_state.h"

int collector_reload_now();  // the reload task; returns the collector count
void worker_stats_task();
int udp_open(int port);
// Takes the socket of the worker's port: the master's when it handed one over, else its own.
void worker_socket_acquire();
void collector_destroy(void* item);  // the collector tree's release function
