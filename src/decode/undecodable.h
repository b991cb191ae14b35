// Export data a decoder could not use: counted per collector, logged at most once per exporter and
// minute and at most kUndecodableLinesPerMinute times per collector and minute, so that nothing is
// lost without a trace and neither a broken exporter nor forged addresses can flood the log.
#pragma once

#include <cstdint>

struct WorkerCollector;

enum class Undecodable {
  kUnknownTemplate,  // a data set whose template this collector has not received
  kMalformed,        // a set or template whose lengths or ids do not hold together
  kCutShort,         // a datagram shorter than its header says
};

// Lines about undecodable data one collector writes in a minute, over all its exporters; the rest
// are counted and their number logged once the minute is over.
constexpr int kUndecodableLinesPerMinute = 20;

// Counts one occurrence for the collector of the datagram being decoded; `version` and `detail`
// (set or template id) go into the log line.
void undecodable_count(WorkerCollector* collector, Undecodable kind, uint32_t version, uint32_t detail);

// Logs how many lines each collector held back in a minute that is over (the statistics pass).
void undecodable_report();

// Forgets what was logged when (tests).
void undecodable_forget();

// Test hook: the minute the log limit uses, or nullptr for the wall clock.
void undecodable_set_clock(int64_t (*minute)());
