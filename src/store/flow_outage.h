// What the data process does while the server of its flow tables is away.
#pragma once

#include "db/db_session.h"

// Waits until the flow-table server answers again, re-opening the session with the session's own
// back-off. Meanwhile nothing is taken from the ring, so the ring fills and the workers count what
// they cannot queue. The master check and the stop signals are served while waiting; a stop ends
// the process without storing what waits, because the server cannot take it.
void wait_for_flow_database();
// The same for another connection to the flow-table server (an insert stream's).
void wait_for_flow_database(DbSession** session);
