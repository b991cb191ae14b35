// Application classification of flows.
#pragma once

struct WorkerCollector;

// Sets the `app` field of the collector's current flow.
void app_classify(WorkerCollector* collector);
