// Programs the daemon runs on events (the incident hook): started without a shell, in a process
// group of their own, as the process's account without capabilities and with only the environment
// given; never waited for. The caller polls: finished runs are reaped without blocking, runs past
// their time are killed with their whole group, and each end is logged with the exit status and
// the start of what the program wrote to standard error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct HookFigures {
  uint64_t runs;      // started
  uint64_t failures;  // not started, or ended with a status other than 0 or by a signal
  uint64_t timeouts;  // killed at their time limit
};

// Standard error kept for the log, per run; the rest is read and dropped.
constexpr size_t kHookStderrKept = 512;

// Starts `path` (absolute; argv[0] is the path, no other argument) with `input` on standard input
// and `env` ("NAME=value" entries) as its whole environment, killed after `timeout_seconds`.
// `label` names the run in the log ("incident 12"). Returns the pid, or -1 when it could not be
// started (logged and counted as a failure).
pid_t hook_start(const char* path, const std::string& input, const std::vector<std::string>& env,
                 const std::string& label, int timeout_seconds);

// Reaps the runs that ended, reads their standard error and kills those past their time.
// Never blocks.
void hook_poll();

int hook_running();
const HookFigures& hook_figures();

// Kills every run still going, with its group, and reaps it (process end).
void hook_kill_all();
