// The fast path of the flood detectors: the icmp, tcp/syn and udp one-to-one floods counted over a
// short sliding window on flows as the data process takes them from the ring, with the thresholds
// of x_na_cfg scaled from the evaluation period to the window. A threshold crossed records an early
// finding at once; the minute's evaluation later completes it (anomaly/early_findings.h).
#pragma once

#include <cstdint>

#include "anomaly/detectors.h"

constexpr int kFastWindowMax = 30;
// Entries one fast table (one detector, one family) of one collector may hold between two
// evaluations; flows that would need more are not counted by the fast path (the minute detectors
// still count them).
constexpr uint32_t kFastEntryLimit = 32768;
// Early findings one collector may record between two evaluations; the minute's findings remain.
constexpr uint32_t kEarlyPerWindow = 64;

// The window of the setting: 0 (off) or 1 .. kFastWindowMax seconds.
int fast_window_seconds(int setting);

// The sliding window: the count of the current window-long slot and that of the slot before,
// which is weighed by the share of the window it still covers.
struct SlidingCount {
  uint32_t slot;
  uint64_t cur;
  uint64_t prev;

  void advance(uint32_t now_slot) {
    if (now_slot == slot) return;
    prev = now_slot == slot + 1 ? cur : 0;
    cur = 0;
    slot = now_slot;
  }
  // The count of the window up to now, once advanced to its slot; `weight` is the share of the
  // window the slot before still covers (see fast_slot).
  double estimate(double weight) const {
    return static_cast<double>(cur) + static_cast<double>(prev) * weight;
  }
};

struct FastTime {
  int64_t now_ms;  // a monotonic clock
  int32_t wall;    // seconds since the epoch, against the flows' times
};

// Where `now_ms` falls for a window of `window_ms`: its slot and the weight of the slot before.
struct FastSlot {
  uint32_t slot;
  double weight;
};
FastSlot fast_slot(int64_t now_ms, int64_t window_ms);

// The process's window and the evaluation period the thresholds are given for, in seconds.
void fast_floods_configure(int window_seconds, int period_seconds);
int fast_floods_window();
// Counts one flow taken from the ring (`ext`: the addresses of an IPv6 one) for a collector whose
// flood detectors are configured; records the early findings it completes.
void fast_floods_feed(CollectorDetectors* d, const FlowBody& flow, const FlowExt* ext, const FastTime& t);
// Brings the table entry a later fast_floods_feed of this (IPv4) flow will touch into the cache, so
// that a caller walking many flows overlaps the misses of the next ones with the work of this one.
void fast_floods_prefetch(CollectorDetectors* d, const FlowBody& flow);
// The start of a new evaluation window: counts and early findings of the collector start again.
void fast_floods_reset(CollectorDetectors* d);
void fast_floods_destroy(CollectorDetectors* d);
size_t fast_floods_memory(const CollectorDetectors* d);

// Where early findings go (the default stores them through anomaly/early_findings.h); tests.
using EarlySinkFn = void (*)(void* context, const PendingAnomaly& finding);
void fast_floods_set_sink(EarlySinkFn sink, void* context);  // nullptr: the default
void fast_floods_set_entry_limit(uint32_t limit);            // tests; 0 restores kFastEntryLimit
uint32_t fast_floods_entry_limit();
