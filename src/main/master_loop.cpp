#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <initializer_list>

#include "core/clock_guard.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"
#include "main/autocoll.h"
#include "main/master.h"
#include "main/metrics.h"

namespace {
bool attach_segment() {
  return ring_map(&g_master.ring) == 0;
}
void detach_segment() {
  ring_detach(&g_master.ring);
}
}  // namespace

void ring_fill_sample() {
  if (!attach_segment()) return;
  uint32_t fill = ring_occupancy(&g_master.ring);
  if (fill > g_master.fill_max) g_master.fill_max = fill;
  if (g_master.fill_count == 0) {
    g_master.fill_avg = fill;
  } else {
    uint64_t n = g_master.fill_count;
    g_master.fill_avg =
        static_cast<uint32_t>((static_cast<uint64_t>(g_master.fill_avg) * n + fill) / (n + 1));
  }
  g_master.fill_count++;
  if (g_master.fill_count == 900) g_master.fill_count = 30;
  detach_segment();
}

void ring_fill_report() {
  if (!attach_segment()) return;
  uint32_t fill = ring_occupancy(&g_master.ring);
  uint32_t capacity = g_settings.slot_count - 1;
  log_write(5, "shared memory statistic - %u/%u items [%u%%]; avg=%u max=%u", fill, capacity,
            capacity != 0 ? static_cast<uint32_t>(static_cast<uint64_t>(fill) * 100 / capacity) : 0,
            g_master.fill_avg, g_master.fill_max);
  detach_segment();
}

// Only flags are set here; the loop acts on them between its steps, where every call is safe.
void master_signal_handler(int sig) {
  switch (sig) {
    case SIGHUP:
      g_master.restart_requested = 1;
      break;
    case SIGINT:
    case SIGTERM:
    case SIGQUIT:
      if (g_master.terminate_signal == 0) g_master.terminate_signal = sig;
      break;
    case SIGPIPE:
      g_master.sigpipe_seen = 1;
      break;
    case SIGCHLD:
      g_master.child_exited = 1;
      break;
    default:
      break;
  }
}

void master_install_signals() {
  struct sigaction sa {};
  sa.sa_handler = master_signal_handler;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
}

void master_poll_signals() {
  if (g_master.sigpipe_seen) {
    g_master.sigpipe_seen = 0;
    log_write(3, "got sigPIPE -> check DB connection");
  }
  if (g_master.restart_logged != g_master.restart_requested) {
    g_master.restart_logged = g_master.restart_requested;
    log_write(4, "got sigHUP -> restart");
  }
  switch (g_master.terminate_signal) {
    case SIGINT:
      log_write(4, "got sigINT -> terminate");
      master_shutdown(0);
      break;
    case SIGTERM:
      log_write(4, "got sigTERM -> terminate");
      master_shutdown(0);
      break;
    case SIGQUIT:
      log_write(4, "got sigQUIT -> terminate");
      master_shutdown(0);
      break;
    default:
      break;
  }
}

namespace {

// A child's exit is acted on at once: a dead worker's port queues in the kernel until its successor
// reads it, so the successor starts now (or once the pause of a crash loop is over).
void watch_children() {
  struct sigaction sa {};
  sa.sa_handler = master_signal_handler;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;  // database calls carry on; only the pace wait is cut short
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
  g_master.pool.respawn_families = 1u << FAMILY_WORKER;
}

void collect_children() {
  if (g_master.child_exited != 0) {
    g_master.child_exited = 0;
    pool_reap(&g_master.pool);
  }
  master_start_due_workers();
}

// The loop's pace, cut short by any signal; shortened to the end of a pending restart pause.
void pace() {
  const int64_t due = pool_next_start_ms(&g_master.pool);
  if (due >= 0 && due < 1000) {
    if (g_master.child_exited == 0 && due > 0) {
      timespec pause{0, static_cast<long>(due) * 1000000};
      nanosleep(&pause, nullptr);
    }
    return;
  }
  if (g_master.child_exited == 0) autocoll_poll();
}

}  // namespace

void master_run() {
  watch_children();
  clock_guard stats{};
  clock_guard supervise{};
  clock_guard report{};
  clock_guard_start(&stats, 20, master_stats_publish);
  master_poll_signals();
  clock_guard_start(&supervise, 10, master_supervise);
  master_poll_signals();
  clock_guard_start(&report, 60, ring_fill_report);
  while (!g_master.restart_requested) {
    master_poll_signals();
    collect_children();
    ring_fill_sample();
    clock_guard_poll(&supervise);
    metrics_master_tick();
    master_poll_signals();
    clock_guard_poll(&stats);
    clock_guard_poll(&report);
    master_poll_signals();
    if (g_master.restart_requested) break;
    collect_children();
    pace();  // a third of a second while watching for new exporters, else a second
  }
  master_poll_signals();
  // The ports stay open through the restart: the next master takes their sockets over.
  master_hand_over_sockets();
  master_shutdown(-1);
  if (g_settings.start_dir[0] != '\0' && chdir(g_settings.start_dir) != 0) {
    // Result ignored: the program is searched on PATH like the shell does.
  }
  execvp(g_settings.argv[0], g_settings.argv);
  // Everything is already stopped: ending with an error lets a service manager start it again,
  // where success would leave the collector down without a word.
  const int error = errno;
  log_write(2, "restart failed: cannot execute %s [%d]", g_settings.argv[0], error);
  _exit(1);
}
