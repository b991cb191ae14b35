// A collector's in-filter: rules that deny, allow or modify flows.
#pragma once

struct WorkerCollector;

// Runs the collector's rules on its current flow: 0 keeps the flow (possibly modified), 1 drops it.
int filter_apply(WorkerCollector* collector);
