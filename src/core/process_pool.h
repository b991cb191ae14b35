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
  int stop_value;         // sent with its SIGTERM (sigqueue) when not 0: what the child's stop means
  int quick_deaths;       // deaths in a row, each soon after its start (respawned families)
  int64_t start_ms;       // monotonic time of the fork, in milliseconds
  int64_t not_before_ms;  // monotonic time before which the slot is not started again
};

constexpr int kPoolSlots = 500;

struct ProcessPool {
  PoolSlot slots[kPoolSlots];
  // Families whose children are started again in their own slot as soon as one dies while wanted,
  // instead of at a later supervision pass (bit 1 << family).
  unsigned respawn_families;
  uint64_t respawns;  // children so started again
};

// The pause before a child of a respawned family is started again, after `quick_deaths` deaths in a
// row each soon after its start: none after the first, then 1 s, doubling up to 30 s (test-scaled).
int64_t pool_respawn_delay_ms(int quick_deaths);
// Milliseconds until the earliest slot that waits out its pause may be started, 0 when one may be
// started now, -1 when none waits.
int64_t pool_next_start_ms(const ProcessPool* pool);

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
