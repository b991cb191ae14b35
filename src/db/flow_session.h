// Where a data or aggregation process reaches its flow tables. Database id 0 uses the process's
// own session; database id N may name a server and database of its own in the configuration
// section [database_N], whose missing keys take the values of [database].
#pragma once

#include "db/db_session.h"

struct FlowSessionConfig {
  const char* hostname;
  int port;
  const char* database;
  const char* username;
  const char* password;
};

// 1 with `out` filled when the flow tables of `id_db` have a section of their own; 0 when the
// process's own session serves them; -1 (logged) when the section's port is not a number.
int flow_session_config(int id_db, FlowSessionConfig* out);

// The slot through which the flow tables of `id_db` are reached: `own`, or `separate` after a
// session was opened into it. nullptr when that session could not be opened (logged).
DbSession** flow_session_open(int id_db, DbSession** own, DbSession** separate);
// Closes the flow-table session when it is not the process's own one.
void flow_session_close(DbSession** flow, DbSession** own);

// Whether two sessions reach one and the same database of one server: 1 yes, 0 no, negative when
// it cannot be told (a statement failed, or the probe was disturbed by a re-connection).
int db_same_database(DbSession** a, DbSession** b);
