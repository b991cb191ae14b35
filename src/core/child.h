// What every child of the master does on start and while it runs: identity, log, signals,
// process title, own database session and the watch on its master.
#pragma once

#include <sys/types.h>

#include <csignal>

#include "core/settings.h"

struct DbSession;

using ChildExitFn = void (*)(int status);

struct ChildState {
  pid_t pid;
  pid_t master_pid;
  int id;
  char tag[16];      // "w2055", "d0", "a0", "n1"
  char stat_id[32];  // "u1_w2055" ...
  char title[48];    // "velmd: w2055"
  DbSession* db;     // the child's own session; the master's inherited one is never touched
  ChildExitFn exit_fn;
};

extern ChildState g_child;

// A child's start up to its database session: identity and statistics id, log, metrics slot,
// signals, process title and crash handler, then the start line. `letter` names the family ('w',
// 'd', 'a', 'n'), `start_message` is the family's level-0 start line with one %d for the id.
// Returns 0.
int child_start(char letter, int id, const char* start_message, ChildExitFn exit_fn);

// The start's last step, the child's own database session, is child_open_session
// (db/child_session.h).

// Acts on signals received since the last call: termination ends the child through exit_fn(0),
// SIGHUP (already forwarded to the master by the handler) is logged. Main loops call it every pass.
void child_poll_signals();

// The 5-second check that the master is still there; ends the child with status 1 when it is not.
void child_parent_check();

// True once a termination signal arrived (for loops that must stop a long step early).
bool child_stopping();

// What the master sent along with the termination signal (sigqueue), 0 for a plain signal.
// kStopPortClosing: the master closes the child's port after it, so a worker takes what its socket
// queued; without it the socket stays open in the master for the next worker.
constexpr int kStopPortClosing = 1;
int child_stop_value();
