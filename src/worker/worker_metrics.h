// The worker's part of the metrics endpoint.
#pragma once

// Copies the collectors' totals into the shared metrics area (the worker's 1-second timer).
void worker_metrics_publish();
