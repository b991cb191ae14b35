// The registry of flow tables (x_table) and the statements that create, drop, register and
// unregister flow tables. Every call returns db_query's result unless it says otherwise.
#pragma once

#include "db/db_session.h"

int table_create(DbSession** session, const char* name, const char* columns, const char* options);
int table_drop(DbSession** session, const char* name);
// Writes the table's row afresh (agg_c emptied). Without `fields` the column names are read from
// the table itself; the period comes from the name.
int table_register(DbSession** session, const char* name, int id_db, const char* fields, const char* flag,
                   const char* agg_w);
int table_unregister(DbSession** session, const char* name);
// Mirrors the rows of database id `id_db` from the data database's registry into the master
// database's. 0 when there is nothing to copy (no session, or both reach one database) or every
// row was copied; 1 when the old rows could not be deleted; otherwise the sum of the failed
// INSERT results, or the failed result of telling the two databases apart.
int table_registry_copy(DbSession** master, DbSession** data, int id_db);
