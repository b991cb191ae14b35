// Flow tables: the column table, the column selection of a collector's formats, table options
// with range partitions, and the hourly tables of a collector with their registry flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/db_session.h"

// One column of the flow tables. The order of the table is the column order of every flow table.
struct FlowColumn {
  const char* name;
  const char* definition;  // as in CREATE TABLE
  const char* token;       // word of the collector formats; nullptr for the mandatory columns
  bool indexed;            // aggregated tables get an index on it
  uint32_t width;          // bytes in the flow body; 16: an IPv6 address, read from the FlowExt
  uint32_t offset;         // offset in the flow body (in the FlowExt for IPv6 addresses)
  uint32_t hi_offset;      // 32-bit values kept in two halves: offset of the high half, else 0
};

constexpr int kFlowColumnCount = 24;
constexpr uint32_t kAddress6Width = 16;
constexpr uint8_t kColumnEnd = 255;  // ends a list of column numbers
// The column table, ended by a row whose name is nullptr.
extern const FlowColumn kFlowColumns[kFlowColumnCount + 1];

enum TableKind : int {
  kTableHourly = 0,
  kTableDaily = 1,
  kTableWeekly = 2,
  kTableMonthly = 3,
};

// Size of every text that select_columns writes; it holds every column with its index clause.
constexpr size_t kColumnTextSize = 1024;
// Size of a table option text; it holds the largest partition clause.
constexpr size_t kTableOptionsSize = 2048;
// Size of a flow table name.
constexpr size_t kTableNameSize = 120;

// The default format of a kind, used when a collector's format is NULL or empty.
const char* default_format(TableKind kind);

// Selects the columns named by `format` (NULL or empty: the kind's default) and, when `filter`
// is given, also named in it. Every output may be nullptr:
//   definitions  column definitions, for daily/weekly/monthly with index clauses (kColumnTextSize)
//   columns      column numbers in column-table order, ended by kColumnEnd (kFlowColumnCount + 1)
//   tokens       the normalised format: the selected columns' tokens (kColumnTextSize)
//   names        the selected columns' names (kColumnTextSize)
// Returns the number of selected columns.
int select_columns(const char* format, TableKind kind, char* definitions, uint8_t* columns, char* tokens,
                   char* names, const char* filter);

// Partitions for a table expected to hold `estimate` rows; 0 means none.
int partition_count(uint64_t estimate, int part);
// The range-partition clause of `count` partitions over [start, start + length).
void partition_clause(char* out, size_t size, int count, int32_t start, int32_t length);
// Option text of a CREATE TABLE (kTableOptionsSize); returns the partition count it used, 0 for none.
int table_options(char* out, size_t size, int icompress, int part, uint64_t estimate, int32_t start,
                  int32_t length);

// "<family><cid>\_%": the LIKE pattern of every table of one family of a collector.
void table_pattern(char* out, size_t size, char family, int cid);
// Largest row count among the `limit` newest tables that match `pattern` in the session's
// database; 0 when there is none or the query fails.
uint64_t rows_estimate(DbSession** session, const char* pattern, int limit);

// A table's row count as the data process that alone writes it knows it: learnt from the server
// before the first statement that needs it, then advanced by the rows each answered statement
// stored. Unknown (known false) at a start and for a table not counted yet.
struct TableCount {
  bool known;
  uint64_t rows;
};

// The hourly tables of one collector as the data process keeps them: slot 0 is the previous
// hour's table (flag 'A'), 1 the current hour's ('C'), 2 the next hour's ('B').
struct HourlyTables {
  int32_t cid;
  int32_t hour;  // epoch hour of the current slot; 0 until the first switch
  int32_t icompress;
  int32_t part;
  uint64_t rows_estimate;
  char definitions[kColumnTextSize];  // the hourly column definitions from select_columns
  char names[3][kTableNameSize];
  int ready[3];  // 1 when the slot's table was created or found and registered at the last switch
  // A table created before the IPv6 columns and the 32-bit values: bit (1 << column number) set for
  // the columns of the definitions it lacks, and for the 32-bit columns it holds in 16 bits.
  uint32_t absent[3];
  uint32_t narrow[3];
  // Each slot's table's row count; it moves with the table to another slot at a switch.
  TableCount counts[3];
};

// Reads which columns of the column table `table` lacks or holds narrower than the column table
// defines them (bit 1 << column number). 0, or -1 when the server cannot tell (both left 0).
int table_shape(DbSession** session, const char* table, uint32_t* absent, uint32_t* narrow);

// Creates (if needed) and registers the hourly table of the local hour of `hour_time` for `slot`.
// 0, or the failed CREATE's db_query result.
int create_hourly_table(DbSession** session, int id_db, HourlyTables* tables, int slot, int32_t hour_time,
                        char flag);
// Moves the collector to the tables of tables->hour - 1 h, tables->hour and tables->hour + 1 h and
// clears the flags of its other tables; a table that stays keeps its row count. 0 when all three
// slots are ready, -1 otherwise.
int switch_hourly_tables(DbSession** session, int id_db, HourlyTables* tables);
