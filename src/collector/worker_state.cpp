/*
 * Defines the one g_worker, whose plain fields start as zero.
 */
#include "collector/worker_state.h"

WorkerState g_worker;
