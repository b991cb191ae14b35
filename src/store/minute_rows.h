// How one flow record becomes minute rows: time correction against the clock, the check against the
// three-hour window of a collector's tables, and the cutting into per-minute shares. No database
// and no process state: the caller receives the rows and the bad-time findings through callbacks.
#pragma once

#include <cstdint>

#include "ring/flow_record.h"

// A flow body for one minute of a flow: `st` is the minute's first second, `et` its last, `bytes`
// and `pck` the flow's share in that minute; every other field is the flow's own.
using MinuteRow = FlowBody;

constexpr int32_t kHourSeconds = 3600;

// Start of the epoch hour of t (times are positive seconds since the epoch).
inline int32_t epoch_hour(int32_t t) {
  return t - t % kHourSeconds;
}

// Slot of the collector's tables that a minute starting at `st` belongs to, for the epoch hour
// `hour`: 0 previous hour, 1 current hour, 2 next hour.
inline int minute_slot(int32_t st, int32_t hour) {
  if (st < hour) return 0;
  return st < hour + kHourSeconds ? 1 : 2;
}

// Minute of the hour (0..59) of a minute start.
inline int minute_of_hour(int32_t minute_start) {
  return (minute_start / 60) % 60;
}

enum BadTimeKind : int {
  kBadTimeBound = 0,  // no part of the flow lies in the window: dropped
  kBadTimeStart = 1,  // starts before the window: cut at its start
  kBadTimeEnd = 2,    // ends after the window: cut at its end
};

// The log message of a bad-time finding; its arguments are the collector id, st, et, now - st,
// now - et, rt, bytes, pck, sip, dip and proto of the flow before the correction.
const char* bad_time_message(BadTimeKind kind);

// Called for each bad-time finding with the flow as it stood before that finding's correction.
using BadTimeFn = void (*)(void* context, BadTimeKind kind, const FlowBody& before);
// Called for each minute row with its slot.
using MinuteRowFn = void (*)(void* context, int slot, const MinuteRow& row);

struct MinuteSink {
  MinuteRowFn row;
  BadTimeFn bad_time;  // may be nullptr
  void* context;
};

struct FlowOutcome {
  bool time_corrected;  // the flow was moved to end at `now`
  unsigned findings;    // bad-time findings, bit (1 << BadTimeKind) each
  bool dropped;         // out of bounds: no row
};

// `count` x `ratio` truncated toward zero, in double precision; for 0 <= ratio < 1 the result is
// below `count` (or 0), so the shares of a flow never take more than the flow holds.
uint64_t scale_count(uint64_t count, double ratio);

// With time correction on: a flow that starts before the previous hour or ends in the future is
// shifted to end at `now`. Returns true when it was moved.
bool correct_flow_time(FlowBody& flow, int32_t now, int32_t hour);

// Cuts the flow to the window [hour - 3600, hour + 7200) and scales its counts to what is left.
// Returns its findings, bit (1 << BadTimeKind) each; with kBadTimeBound no part of it is left.
unsigned check_flow_window(FlowBody& flow, int32_t hour, const MinuteSink& sink);

// Cuts a flow that lies in the window into minute rows (its counts are used up).
void cut_into_minutes(FlowBody& flow, int32_t hour, const MinuteSink& sink);

// The whole way of one record: correction (when `ctime`), window check, cutting.
FlowOutcome flow_to_minutes(FlowBody flow, int32_t now, int32_t hour, bool ctime, const MinuteSink& sink);
