#include "core/process_pool.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "core/clock_guard.h"
#include "core/helpers.h"
#include "core/log.h"

namespace {

// A child that ran at least this long before it died ends a run of quick deaths.
constexpr int64_t kSteadyRunMs = 10000;
constexpr int64_t kFirstPauseMs = 1000;
constexpr int64_t kLongestPauseMs = 30000;

int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool respawned(const ProcessPool* pool, const PoolSlot& s) {
  return s.family >= 0 && s.family < 32 && ((pool->respawn_families >> s.family) & 1u) != 0 &&
         s.want == WANT_WANTED && s.run_state == RUN_RUNNING;
}

// Keeps the slot of a wanted child that died, to be started again once its pause is over.
void schedule_respawn(ProcessPool* pool, PoolSlot* s) {
  const int64_t now = monotonic_ms();
  if (now - s->start_ms >= scaled_millis(kSteadyRunMs)) s->quick_deaths = 0;
  s->quick_deaths++;
  const int64_t pause = pool_respawn_delay_ms(s->quick_deaths);
  s->pid = 0;
  s->run_state = RUN_NOT_STARTED;
  s->stop_value = 0;
  s->not_before_ms = now + pause;
  pool->respawns++;
  if (pause > 0) {
    log_write(4, "child [family=%d,id=%d] died %d times in a row - next start in %lld ms", s->family, s->id,
              s->quick_deaths, static_cast<long long>(pause));
  }
}

int slot_argument(const PoolSlot& s) {
  return s.argument1 != 0 ? s.argument1 : s.argument2;
}

int send_sigterms(ProcessPool* pool) {
  int sent = 0;
  for (PoolSlot& s : pool->slots) {
    if (!s.claimed || s.want == WANT_WANTED || s.run_state != RUN_RUNNING) continue;
    s.run_state = RUN_SIGTERM_SENT;
    log_write(5, "sending sigterm to process %d", static_cast<int>(s.pid));
    if (s.stop_value != 0) {
      sigval value{};
      value.sival_int = s.stop_value;
      sigqueue(s.pid, SIGTERM, value);
    } else {
      kill(s.pid, SIGTERM);
    }
    ++sent;
  }
  return sent;
}

bool any_sigterm_pending(const ProcessPool* pool) {
  for (const PoolSlot& s : pool->slots) {
    if (s.claimed && s.run_state == RUN_SIGTERM_SENT) return true;
  }
  return false;
}

}  // namespace

int pool_add(ProcessPool* pool, int family, int id, PoolEntry entry, PoolEntry exit_callback, int argument1,
             int argument2) {
  for (PoolSlot& s : pool->slots) {
    if (s.claimed) continue;
    s = PoolSlot{};
    s.claimed = true;
    s.family = family;
    s.id = id;
    s.run_state = RUN_NOT_STARTED;
    s.want = WANT_WANTED;
    s.entry = entry;
    s.exit_callback = exit_callback;
    s.argument1 = argument1;
    s.argument2 = argument2;
    return 0;
  }
  return -1;
}

void pool_mark_family(ProcessPool* pool, int family) {
  for (PoolSlot& s : pool->slots) {
    if (s.claimed && s.family == family && s.want == WANT_WANTED) s.want = WANT_UNCONFIRMED;
  }
}

int pool_confirm(ProcessPool* pool, int family, int id) {
  for (int i = 0; i < kPoolSlots; ++i) {
    PoolSlot& s = pool->slots[i];
    if (s.claimed && s.family == family && s.id == id) {
      s.want = WANT_WANTED;
      return i;
    }
  }
  return -1;
}

void pool_reap(ProcessPool* pool) {
  for (;;) {
    int status = 0;
    rusage usage{};
    pid_t pid = wait4(-1, &status, WNOHANG, &usage);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return;
    PoolSlot* slot = nullptr;
    for (PoolSlot& s : pool->slots) {
      if (s.claimed && s.pid == pid) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) {
      log_write(4, "child with pid %d reaped, but not found in my proc poll", static_cast<int>(pid));
      continue;
    }
    log_write(5, "child [family=%d,id=%d,pid=%d] exited (rt=%us,ut=%us,st=%us)", slot->family, slot->id,
              static_cast<int>(pid), static_cast<unsigned>(time(nullptr) - slot->start_time),
              static_cast<unsigned>(usage.ru_utime.tv_sec), static_cast<unsigned>(usage.ru_stime.tv_sec));
    if (slot->exit_callback != nullptr) slot->exit_callback(slot_argument(*slot));
    if (respawned(pool, *slot)) {
      schedule_respawn(pool, slot);
    } else {
      *slot = PoolSlot{};
    }
  }
}

namespace {

void start_slot(PoolSlot& s) {
  log_write(6, "child [family=%d,id=%d] creating", s.family, s.id);
  pid_t pid = fork();
  if (pid < 0) {
    log_write(6, "child [family=%d,id=%d] fork failed", s.family, s.id);
    s.not_before_ms = monotonic_ms() + 1000;  // not again at once: the loop would spin on it
    return;
  }
  if (pid == 0) {
    sleep_nanos(0, 500 * 1000);
    s.entry(slot_argument(s));
    exit(0);
  }
  s.pid = pid;
  s.run_state = RUN_RUNNING;
  s.start_time = time(nullptr);
  s.start_ms = monotonic_ms();
  log_write(5, "child [family=%d,id=%d,pid=%d] created", s.family, s.id, static_cast<int>(pid));
}

bool due(const PoolSlot& s, int64_t now) {
  return s.claimed && s.want == WANT_WANTED && s.run_state == RUN_NOT_STARTED && s.not_before_ms <= now;
}

// The pool's own pauses (the stop grace, the refresh) are cut short by a child's exit: it is collected
// and, when its family is respawned, started again without waiting for the pause to end. A pause of
// the stop grace ends as soon as every child sent SIGTERM is collected (`until_stopped`).
void pause_ms(ProcessPool* pool, int64_t ms, bool until_stopped = false) {
  const int64_t end = monotonic_ms() + ms;
  for (int64_t now = monotonic_ms(); now < end; now = monotonic_ms()) {
    int64_t wait = end - now;
    for (const PoolSlot& s : pool->slots) {
      if (s.quick_deaths > 0 && s.claimed && s.want == WANT_WANTED && s.run_state == RUN_NOT_STARTED)
        wait = std::min(wait, std::max<int64_t>(s.not_before_ms - now, 0));
    }
    timespec t{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
    if (wait > 0) nanosleep(&t, nullptr);
    if (pool->respawn_families == 0 && !until_stopped) continue;
    pool_reap(pool);
    if (until_stopped && !any_sigterm_pending(pool)) return;
    const int64_t at = monotonic_ms();
    for (PoolSlot& s : pool->slots) {
      if (s.quick_deaths > 0 && due(s, at)) start_slot(s);
    }
  }
}

}  // namespace

void pool_start_pending(ProcessPool* pool) {
  int started = 0;
  const int64_t now = monotonic_ms();
  for (PoolSlot& s : pool->slots) {
    if (!due(s, now)) continue;
    ++started;
    if (started % 10 == 0) sleep_nanos(0, 200 * 1000 * 1000);
    start_slot(s);
  }
}

int pool_stop_unwanted(ProcessPool* pool, int grace) {
  if (grace == 0) grace = 2;
  pool_reap(pool);
  // A slot waiting out its pause before a new start has no child to stop.
  for (PoolSlot& s : pool->slots) {
    if (s.claimed && s.want != WANT_WANTED && s.run_state == RUN_NOT_STARTED && s.quick_deaths > 0)
      s = PoolSlot{};
  }
  int count = send_sigterms(pool);
  if (count > 0) {
    for (int i = 0; i < grace; ++i) {
      if (!any_sigterm_pending(pool)) return count;
      pause_ms(pool, 1000, true);
      send_sigterms(pool);
      pool_reap(pool);
    }
  }
  pool_reap(pool);
  for (PoolSlot& s : pool->slots) {
    if (!s.claimed || s.want == WANT_WANTED || s.run_state != RUN_SIGTERM_SENT) continue;
    s.run_state = RUN_SIGKILL_SENT;
    log_write(5, "sending sigkill to process %d", static_cast<int>(s.pid));
    kill(s.pid, SIGKILL);
  }
  pause_ms(pool, 100);
  pool_reap(pool);
  return count;
}

void pool_refresh(ProcessPool* pool, int grace) {
  pool_stop_unwanted(pool, grace);
  pause_ms(pool, 1000);
  pool_reap(pool);
  pool_start_pending(pool);
}

void pool_stop_family(ProcessPool* pool, int family, int grace) {
  for (PoolSlot& s : pool->slots) {
    if (s.claimed && s.family == family) s.want = WANT_STOP;
  }
  pool_stop_unwanted(pool, grace);
}

void pool_stop_all(ProcessPool* pool, int grace) {
  for (PoolSlot& s : pool->slots) {
    if (s.claimed) s.want = WANT_STOP;
  }
  pool_stop_unwanted(pool, grace);
}

int64_t pool_respawn_delay_ms(int quick_deaths) {
  if (quick_deaths <= 1) return 0;
  int64_t pause = kFirstPauseMs;
  for (int i = 2; i < quick_deaths && pause < kLongestPauseMs; ++i) pause *= 2;
  if (pause > kLongestPauseMs) pause = kLongestPauseMs;
  return scaled_millis(pause);
}

int64_t pool_next_start_ms(const ProcessPool* pool) {
  const int64_t now = monotonic_ms();
  int64_t next = -1;
  for (const PoolSlot& s : pool->slots) {
    if (!s.claimed || s.want != WANT_WANTED || s.run_state != RUN_NOT_STARTED) continue;
    const int64_t wait = s.not_before_ms > now ? s.not_before_ms - now : 0;
    if (next < 0 || wait < next) next = wait;
  }
  return next;
}
