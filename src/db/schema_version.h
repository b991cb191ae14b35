// The version of the x_ tables this build expects. It rises whenever sql/schema.sql gains a table,
// a column or an index that the daemon relies on; `velmctl schema upgrade` brings an older database
// up to it and records it in x_schema.
#pragma once

#include "db/db_session.h"

// 1: the tables before the anomaly indexes and x_schema; 2: with both; 3: the index of x_util
// that serves a collector's graph over days of per-minute history.
// 4: the IPv6 hosts of findings, alerts and incidents (src6, dst6) and wider exclusion addresses.
// 5: the mark of early findings in x_na_an (early) and its index.
constexpr int kSchemaVersion = 5;

// The version recorded in the database: 0 when x_schema is missing or empty, -1 when it cannot be
// read for another reason.
int schema_version_read(DbSession** session);
