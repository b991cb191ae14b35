// The periodic timer that drives every main loop; it notices jumps of the wall clock.
#pragma once

#include <cstdint>

using ClockGuardCallback = void (*)();

struct clock_guard {
  int32_t last;      // time of the last firing, seconds since the epoch
  int32_t interval;  // seconds
  ClockGuardCallback callback;
};

// Tests shorten every period and pause of a process by a divisor (1 = as written, the production
// value); the result is never below one second.
void clock_guard_set_divisor(int divisor);
int32_t scaled_seconds(int32_t seconds);
// The same for a pause in milliseconds; never below one millisecond when `ms` is positive.
int64_t scaled_millis(int64_t ms);

void clock_guard_start(clock_guard* guard, int32_t interval, ClockGuardCallback callback);
int clock_guard_poll(clock_guard* guard);  // 1 when it fired

// Where guards read the time; tests replace it to move the clock.
using ClockSource = int32_t (*)();
void clock_guard_set_source(ClockSource source);  // nullptr restores time(2)
