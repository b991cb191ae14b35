/*
 * Fires a callback when its interval has passed on the wall clock, and at once when the clock has
 * gone backwards. Starting a guard makes the first call; each later poll fires at most once,
 * however late it comes. The clock source and the divisor are shared by the process, and an
 * interval is scaled only at the start, so a later divisor leaves running guards as they are.
 */
#include "core/clock_guard.h"

#include <ctime>

#include "core/log.h"

namespace {
int32_t wall_clock() {
  return static_cast<int32_t>(time(nullptr));
}
ClockSource g_now = wall_clock;
int g_divisor = 1;

int fire(clock_guard* g, int32_t now) {
  g->last = now;  // before the callback, so the next interval counts from the start of this one
  if (g->callback != nullptr) g->callback();
  return 1;
}
}  // namespace

void clock_guard_set_source(ClockSource source) {
  g_now = source != nullptr ? source : wall_clock;
}

void clock_guard_set_divisor(int divisor) {
  g_divisor = divisor >= 1 ? divisor : 1;
}

int32_t scaled_seconds(int32_t seconds) {
  if (g_divisor == 1 || seconds <= 0) return seconds;
  // With divisor 10, 15 becomes 1 and 5 becomes 0, which the next line raises to 1.
  int32_t scaled = seconds / g_divisor;
  return scaled >= 1 ? scaled : 1;
}

int64_t scaled_millis(int64_t ms) {
  if (g_divisor == 1 || ms <= 0) return ms;
  const int64_t scaled = ms / g_divisor;
  return scaled >= 1 ? scaled : 1;
}

void clock_guard_start(clock_guard* g, int32_t interval, ClockGuardCallback callback) {
  g->last = g_now();
  g->interval = scaled_seconds(interval);
  g->callback = callback;
  if (callback != nullptr) callback();
}

int clock_guard_poll(clock_guard* g) {
  int32_t now = g_now();
  // Waiting for last + interval here would keep the guard silent for as long as the clock went
  // back.
  if (now < g->last) {
    log_write(4, "time changed to past - some time maybe wrong, now");
    return fire(g, now);
  }
  // 64 bits, because last + interval can pass the int32_t range.
  if (static_cast<int64_t>(now) < static_cast<int64_t>(g->last) + g->interval) return 0;
  if (static_cast<int64_t>(now) - g->last > 21600)
    log_write(4, "time changed to future or system is overloaded");
  return fire(g, now);
}
