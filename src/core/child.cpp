/*
 * Gives a child process its identity, log, title and signal handling, and ends it on request or
 * when its master is gone. The signal handler only sets flags and forwards SIGHUP; the process has
 * to call child_poll_signals regularly, which does the logging and runs the exit function given to
 * child_start.
 */
#include "core/child.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/helpers.h"
#include "core/log.h"
#include "core/metrics_area.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/stats.h"

ChildState g_child;

namespace {

volatile sig_atomic_t g_terminate_signal = 0;  // first termination signal received
volatile sig_atomic_t g_hup_forwarded = 0;     // SIGHUPs forwarded, not yet logged
volatile sig_atomic_t g_stop_value = 0;        // what the master sent with the termination signal
int g_title_length = 0;

const char* signal_word(int sig) {
  switch (sig) {
    case SIGINT:
      return "INT";
    case SIGQUIT:
      return "QUIT";
    default:
      return "TERM";
  }
}

// Async-signal-safe part only: the logging and clean-up happen in child_poll_signals.
void child_signal_handler(int sig, siginfo_t* info, void*) {
  if (sig == SIGHUP) {
    // A parent pid of 1 means that the master has died and init adopted this process, so SIGHUP
    // becomes a request to stop.
    if (getppid() < 2) {
      if (g_terminate_signal == 0) g_terminate_signal = SIGTERM;
    } else {
      kill(g_child.master_pid, SIGHUP);
    }
    g_hup_forwarded = g_hup_forwarded + 1;
    return;
  }
  if (g_terminate_signal == 0) {
    // Stored before the signal flag, so code that sees the flag also finds the value. A plain kill
    // carries none and leaves 0.
    if (info != nullptr && info->si_code == SI_QUEUE) g_stop_value = info->si_value.sival_int;
    g_terminate_signal = sig;
  }
}

void install_signals() {
  struct sigaction segv {};
  segv.sa_sigaction = crash_handler;
  segv.sa_flags = SA_SIGINFO;
  sigemptyset(&segv.sa_mask);
  sigaction(SIGSEGV, &segv, nullptr);

  // Ignoring SIGCHLD lets the kernel reap ended children; ignoring SIGPIPE turns a write to a
  // closed pipe into an EPIPE error instead of death.
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  struct sigaction term {};
  term.sa_sigaction = child_signal_handler;
  term.sa_flags = SA_SIGINFO;
  sigemptyset(&term.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaction(sig, &term, nullptr);
}

}  // namespace

int child_start(char letter, int id, const char* start_message, ChildExitFn exit_fn) {
  memset(&g_child, 0, sizeof g_child);
  g_terminate_signal = 0;
  g_hup_forwarded = 0;
  g_stop_value = 0;
  g_child.pid = getpid();
  // Must be set before install_signals, since the handler sends SIGHUP to this pid.
  g_child.master_pid = getppid();
  g_child.id = id;
  g_child.exit_fn = exit_fn;
  snprintf(g_child.tag, sizeof g_child.tag, "%c%d", letter, id);
  static_assert(sizeof g_child.stat_id == kStatsIdSize);
  memcpy(g_child.stat_id, stats_id_process(g_settings.unit_id, letter, id).text, kStatsIdSize);
  snprintf(g_child.title, sizeof g_child.title, "velmd: %s", g_child.tag);

  log_open(g_child.tag, g_settings.type, g_settings.facility);
  metrics_proc_claim(letter, id);
  log_set_level(g_settings.level);
  install_signals();
  set_process_title(g_settings.argc, g_settings.argv, &g_title_length, g_child.title);
  crash_handler_prepare();
  log_write(0, start_message, id);
  return 0;
}

void child_poll_signals() {
  if (g_hup_forwarded != 0) {
    g_hup_forwarded = 0;
    log_write(5, "got sigHUP -> sent to master");
  }
  int sig = g_terminate_signal;
  if (sig == 0) return;
  // From here on further termination signals are dropped, so they cannot interrupt the work of
  // exit_fn.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  log_write(5, "got sig%s -> terminate", signal_word(sig));
  g_child.exit_fn(0);
}

bool child_stopping() {
  return g_terminate_signal != 0;
}

int child_stop_value() {
  return g_stop_value;
}

void child_parent_check() {
  pid_t parent = getppid();
  // Once the master dies, the kernel gives this process another parent, so the pid no longer
  // matches the one saved at start.
  if (parent < 10 || parent != g_child.master_pid) {
    log_write(3, "master process lost... exiting");
    g_child.exit_fn(1);
  }
  // Every child's loop passes here: the endpoint sees how recent its figures are.
  metrics_proc_touch();
}
