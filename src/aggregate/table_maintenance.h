// Table maintenance of the aggregation process: temporary tables, table checks and repairs, the
// registry repair, the recovery of interrupted aggregations and retention. Results follow the
// convention of the process: 0 fine, non-zero makes the process restart (the caller exits).
#pragma once

#include <cstdint>

// Every 600 s and once at start; ends the process on the first failure or repair.
void maintenance_cycle();
void maintenance_cycle_at(int32_t now);

// Kills other server threads whose statement contains prefix + table + suffix, round after round
// until none is left. 1 when it killed any, else 0.
int kill_table_users(const char* table, const char* prefix, const char* suffix);
int clean_temp_tables();

// -1 the check failed, -2 the table is corrupt and REPAIR did not mend it (logged once per table
// and hour), 1 the table was found corrupt and repaired, 0 fine.
int check_table(const char* name);
// Whether a table is one this system keeps: an x_ table or a name of the flow-table form.
bool own_table(const char* name);
int optimize_table(const char* name);
int check_system_tables();
int check_all_tables();

int drop_foreign_tables();
int reconcile_registry(int32_t cid);
int reconcile_registry_at(int32_t cid, int32_t now);
int register_found_table(const char* name);
int recover_dirty(int32_t cid);

// Drops the unflagged tables of a collector's family beyond the newest `keep`; with `only`, just
// that one table when it is beyond them.
int drop_old_tables(int32_t cid, const char* family, int32_t keep, const char* only);

// The rows an unfinished aggregation added, "st>=A AND st<=B"; false for any other text.
bool parse_dirty_range(const char* agg_w, int32_t* first, int32_t* last);
// Whether a name has the form this system gives flow tables: family letter, collector id without
// leading zeros, "_", the date digits of the family.
bool flow_table_form(const char* name);
