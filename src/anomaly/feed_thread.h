// Counting stored rows on a thread of the data process's own, so that the detectors' work (mostly
// waiting for memory) overlaps the process's waits for the database instead of adding to them.
// Rows are counted in the order they were fed; whoever reads or changes the detectors' state waits
// for the rows fed before.
#pragma once

#include "anomaly/detectors.h"

// `ext`: the addresses of an IPv6 row, nullptr for an IPv4 one.
using FeedCountFn = void (*)(CollectorDetectors* d, const DetectorRow& row, const FlowExt* ext);

// A hint for the IPv6 row that follows the one being counted (its source and destination).
using FeedPrefetchFn = void (*)(CollectorDetectors* d, const uint8_t sip6[16], const uint8_t dip6[16]);

// Starts the thread; false (and rows are counted at once by the caller) when it cannot be had.
// `prefetch`, when given, is called for each IPv6 row of a batch before the row ahead of it is
// counted.
bool feeder_start(FeedCountFn count, FeedPrefetchFn prefetch = nullptr);
bool feeder_active();
// Hands a row (and the addresses of an IPv6 one) to the thread; waits while many rows are waiting
// already.
void feeder_push(CollectorDetectors* d, const DetectorRow& row, const FlowExt* ext);
// Returns once every row handed over so far has been counted.
void feeder_wait();
// Counts what waits, ends the thread and counts in place again (tests).
void feeder_stop();
