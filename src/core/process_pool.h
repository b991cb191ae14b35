// The master's record of its children, and the supervision primitives built on it.
#pragma once

#include <sys/types.h>

#include <cstdint>

enum PoolFamily : int { FAMILY_WORKER = 0, FAMILY_DATA = 1, FAMILY_AGGREGATE = 2, FAMILY_ANOMALY = 3 };
enum PoolRunState : int { RUN_NOT_STARTED = 0, RUN_RUNNING = 1, RUN_SIGTERM_SENT = 2, RUN_SIGKILL_SENT = 3 };
enum PoolWant : int { WANT_WANTED = 0, WANT_UNCONFIRMED = 1, WANT_STOP = 2 };

using PoolEntry = void (*)(int argument);

struct PoolSlot {
  bool claimed;
  int family;
  int id;
  pid_t pid;
  PoolRunState run_state;
  PoolWant want;
  int64_t start_time;
  PoolEntry entry;
  PoolEntry exit_callback;
  int argument1;
  int argument2;
};

constexpr int kPoolSlots = 500;

struct ProcessPool {
  PoolSlot slots[kPoolSlots];
};

int pool_add(ProcessPool* pool, int family, int id, PoolEntry entry, PoolEntry exit_callback, int argument1,
             int argument2);
void pool_mark_family(ProcessPool* pool, int family);
int pool_confirm(ProcessPool* pool, int family, int id);
void pool_reap(ProcessPool* pool);
void pool_start_pending(ProcessPool* pool);
int pool_stop_unwanted(ProcessPool* pool, int grace);
void pool_refresh(ProcessPool* pool, int grace);
// Stops every child of `family` (and any other child no longer wanted), as pool_stop_unwanted does.
void pool_stop_family(ProcessPool* pool, int family, int grace);
void pool_stop_all(ProcessPool* pool, int grace);
