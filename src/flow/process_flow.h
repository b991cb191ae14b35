// The per-flow step: statistics, plausibility checks, filter, classification, sampling, queueing.
#pragma once

#include <cstdint>

struct WorkerCollector;

// Checks and corrects the collector's current flow and appends it to the worker's flow batch, or
// drops it. Reads the wall clock once per call.
void process_flow(WorkerCollector* collector);

// Replaces the wall clock (seconds since the epoch) that process_flow reads; nullptr restores time().
using FlowClockFn = int32_t (*)();
void process_flow_set_clock(FlowClockFn clock);
// That clock's time now: the arrival time of exports that carry no flow times.
int32_t process_flow_now();

// Whether the rates exporters announce apply where the device row sets none (on by default).
void process_flow_set_exporter_sampling(bool on);
