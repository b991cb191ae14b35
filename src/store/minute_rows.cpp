/*
 * Turns one flow into minute rows in up to three steps: an optional shift in time, the check
 * against the three-hour window, and the cutting. Each step changes the same flow in place and the
 * next works on what is left, so their order matters. Rows and findings leave through the sink's
 * callbacks, and no state is kept between flows.
 */
#include "store/minute_rows.h"

#include <cstdint>
#include <limits>

namespace {

constexpr int32_t kWindowBefore = kHourSeconds;     // the previous hour's table
constexpr int32_t kWindowAfter = 2 * kHourSeconds;  // the current and the next hour's tables

int32_t clamp_time(int64_t t) {
  if (t < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (t > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(t);
}

void report(const MinuteSink& sink, BadTimeKind kind, const FlowBody& flow) {
  if (sink.bad_time != nullptr) sink.bad_time(sink.context, kind, flow);
}

// The whole remainder of the flow goes into the row.
void emit_rest(FlowBody& flow, MinuteRow& row, int slot, const MinuteSink& sink) {
  row.bytes = flow.bytes;
  row.pck = flow.pck;
  flow.bytes = 0;
  flow.pck = 0;
  sink.row(sink.context, slot, row);
}

}  // namespace

const char* bad_time_message(BadTimeKind kind) {
  switch (kind) {
    case kBadTimeStart:
      return "collector %d - partially corrupted flow time (st) [%d;%d] diff=[%d;%d] rt=%u bytes=%llu "
             "pck=%llu sip=%u dip=%u proto=%u";
    case kBadTimeEnd:
      return "collector %d - partially corrupted flow time (et) [%d;%d] diff=[%d;%d] rt=%u bytes=%llu "
             "pck=%llu sip=%u dip=%u proto=%u";
    default:
      return "collector %d - corrupted flow time (bound) [%d;%d] diff=[%d;%d] rt=%u bytes=%llu pck=%llu "
             "sip=%u dip=%u proto=%u";
  }
}

uint64_t scale_count(uint64_t count, double ratio) {
  // Double precision keeps counts up to 2^53 exact; single precision would alter them above 2^24.
  const double x = static_cast<double>(count) * ratio;
  // A zero count also returns here, so count - 1 below cannot wrap. A negative product must not
  // reach the cast to an unsigned type.
  if (!(x > 0.0)) return 0;  // also a NaN ratio
  uint64_t share =
      x >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(x);
  // A share of less than the whole must stay below it even where the double rounded up.
  if (share >= count && ratio < 1.0) share = count - 1;
  return share;
}

bool correct_flow_time(FlowBody& flow, int32_t now, int32_t hour) {
  if (flow.st >= hour - kWindowBefore && flow.et <= now) return false;
  // The start moves by the same amount as the end, which keeps the duration: with now at 14:10:30,
  // 12:00:00-12:16:40 becomes 13:53:50-14:10:30. It has to be set before et is overwritten, as the
  // shift needs the old end.
  flow.st = clamp_time(static_cast<int64_t>(flow.st) + (static_cast<int64_t>(now) - flow.et));
  flow.et = now;
  return true;
}

unsigned check_flow_window(FlowBody& flow, int32_t hour, const MinuteSink& sink) {
  const int64_t first = static_cast<int64_t>(hour) - kWindowBefore;
  const int64_t end = static_cast<int64_t>(hour) + kWindowAfter;
  // The end is inclusive and the window half-open: a flow ending at `first` passes, one starting
  // at `end` does not.
  if (flow.et < first || flow.st >= end) {
    report(sink, kBadTimeBound, flow);
    return 1u << kBadTimeBound;
  }
  unsigned findings = 0;
  if (flow.st < first) {
    report(sink, kBadTimeStart, flow);
    findings |= 1u << kBadTimeStart;
    // Here st < first <= et, so the divisor is at least 1. A flow of 12:50-13:10 cut at 13:00
    // keeps 600/1200 of its counts.
    const double ratio =
        static_cast<double>(flow.et - first) / static_cast<double>(int64_t{flow.et} - flow.st);
    flow.bytes = scale_count(flow.bytes, ratio);
    flow.pck = scale_count(flow.pck, ratio);
    flow.st = static_cast<int32_t>(first);
  }
  if (flow.et >= end) {
    report(sink, kBadTimeEnd, flow);
    findings |= 1u << kBadTimeEnd;
    // Uses the start and counts left by the cut above, so both cuts multiply up when a flow
    // overlaps the window on both sides.
    const double ratio =
        static_cast<double>(end - 1 - flow.st) / static_cast<double>(int64_t{flow.et} - flow.st);
    flow.bytes = scale_count(flow.bytes, ratio);
    flow.pck = scale_count(flow.pck, ratio);
    flow.et = static_cast<int32_t>(end - 1);
  }
  return findings;
}

void cut_into_minutes(FlowBody& flow, int32_t hour, const MinuteSink& sink) {
  while (flow.bytes != 0 && flow.pck != 0) {
    const int32_t st = flow.st;
    const int32_t et = flow.et;
    const int slot = minute_slot(st, hour);
    const int32_t minute = st - st % 60;
    MinuteRow row = flow;
    row.st = minute;
    row.et = minute + 59;

    // The rest of the flow lies in this minute. A reversed flow has nothing ahead of its start
    // either and ends here too, rather than walking on forever.
    if (et / 60 <= st / 60) {
      emit_rest(flow, row, slot, sink);
      return;
    }
    // The share is of the remaining flow, not of the original one, so what truncation loses stays
    // in the flow for later minutes.
    const double share = static_cast<double>(minute + 60 - st) / static_cast<double>(int64_t{et} - st + 1);
    if (flow.pck < 20) {
      // A small remainder ending at most 59 seconds after this minute's last second is not split
      // again.
      if (et - (minute + 59) <= 59) {
        emit_rest(flow, row, slot, sink);
        return;
      }
      // At most 15 seconds and a fifth of the rest: the minute gets no row, and its counts move on
      // to later ones.
      if (share <= 0.2 && minute + 59 - st <= 14) {
        flow.st = minute + 60;
        continue;
      }
    }
    // The flow goes on past this minute, so share is below 1 and the subtraction leaves something
    // of both counts.
    row.bytes = scale_count(flow.bytes, share);
    row.pck = scale_count(flow.pck, share);
    if (row.bytes != 0 && row.pck != 0) {
      flow.bytes -= row.bytes;
      flow.pck -= row.pck;
      sink.row(sink.context, slot, row);
    }
    flow.st = minute + 60;
  }
}

// The flow is taken by value, so the caller's record stays as it was. Correction comes first
// because it can bring a flow back into the window that the check would otherwise drop.
FlowOutcome flow_to_minutes(FlowBody flow, int32_t now, int32_t hour, bool ctime, const MinuteSink& sink) {
  FlowOutcome outcome{};
  if (ctime) outcome.time_corrected = correct_flow_time(flow, now, hour);
  outcome.findings = check_flow_window(flow, hour, sink);
  outcome.dropped = (outcome.findings & (1u << kBadTimeBound)) != 0;
  if (!outcome.dropped) cut_into_minutes(flow, hour, sink);
  return outcome;
}
