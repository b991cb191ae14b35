// What the correlation reports about incidents: every new incident and every change of an
// incident's severity is counted for the metrics and, when `incident_hook` is set, handed to the
// configured program (anomaly/hook_runner.h) with the incident as JSON on its standard input.
// Events wait in a bounded queue while `incident_hook_max` hooks run; beyond it they are refused,
// counted and logged. Nothing here waits for a hook.
#pragma once

#include <cstdint>

#include "db/db_session.h"

// Events that wait for a free hook at most; more are refused.
constexpr int kIncidentHookQueue = 256;

// From the correlation: `incident` was created (previous_severity 0) or its severity changed from
// `previous_severity` to `severity`.
void incident_event(int64_t incident, int previous_severity, int severity);

// Reaps ended hooks and kills those past their time, then starts waiting events while fewer than
// the limit run. Called at the end of each correlation pass and from the process's loop.
void incident_hook_poll(DbSession** db);

// Publishes the incident and hook figures, with the open incidents (state 'new') by severity
// read from `db`, to the metrics area.
void incident_figures_publish(DbSession** db);

// The process's end: hooks still running are killed with their groups.
void incident_hook_stop();
