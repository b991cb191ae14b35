// Correlation of early findings within seconds of their storing, between the periodic passes.
#pragma once

#include "db/db_session.h"

// Correlates the collectors of the unit that have early findings waiting, by the rules of the
// periodic pass; one indexed query when none waits. Returns the collectors correlated. Called
// every second by the network anomalies process.
int early_correlation_poll(DbSession** db, int unit_id);
