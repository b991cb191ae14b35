// The data process's part of the metrics endpoint.
#pragma once

// Copies every collector's stored-row counters into the shared metrics area (1-second timer, and
// from the waits for the database, so that the figures stay current through an outage).
void data_metrics_publish();
