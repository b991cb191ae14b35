#include "core/process_pool.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "core/helpers.h"
#include "core/log.h"

namespace {

int slot_argument(const PoolSlot& s) {
  return s.argument1 != 0 ? s.argument1 : s.argument2;
}

int send_sigterms(ProcessPool* pool) {
  int sent = 0;
  for (PoolSlot& s : pool->slots) {
    if (!s.claimed || s.want == WANT_WANTED || s.run_state != RUN_RUNNING) continue;
    s.run_state = RUN_SIGTERM_SENT;
    log_write(5, "sending sigterm to process %d", static_cast<int>(s.pid));
    kill(s.pid, SIGTERM);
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
    *slot = PoolSlot{};
  }
}

void pool_start_pending(ProcessPool* pool) {
  int started = 0;
  for (PoolSlot& s : pool->slots) {
    if (!s.claimed || s.want != WANT_WANTED || s.run_state != RUN_NOT_STARTED) continue;
    ++started;
    if (started % 10 == 0) sleep_nanos(0, 200 * 1000 * 1000);
    log_write(6, "child [family=%d,id=%d] creating", s.family, s.id);
    pid_t pid = fork();
    if (pid < 0) {
      log_write(6, "child [family=%d,id=%d] fork failed", s.family, s.id);
      continue;
    }
    if (pid == 0) {
      sleep_nanos(0, 500 * 1000);
      s.entry(slot_argument(s));
      exit(0);
    }
    s.pid = pid;
    s.run_state = RUN_RUNNING;
    s.start_time = time(nullptr);
    log_write(5, "child [family=%d,id=%d,pid=%d] created", s.family, s.id, static_cast<int>(pid));
  }
}

int pool_stop_unwanted(ProcessPool* pool, int grace) {
  if (grace == 0) grace = 2;
  pool_reap(pool);
  int count = send_sigterms(pool);
  if (count > 0) {
    for (int i = 0; i < grace; ++i) {
      if (!any_sigterm_pending(pool)) return count;
      sleep_seconds(1);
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
  sleep_nanos(0, 100 * 1000 * 1000);
  pool_reap(pool);
  return count;
}

void pool_refresh(ProcessPool* pool, int grace) {
  pool_stop_unwanted(pool, grace);
  sleep_seconds(1);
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
