// The data process's record of each of its collectors, the process-wide state they live in, and
// the periodic reload of the collectors from x_coll.
#pragma once

#include <cstdint>

#include "anomaly/detectors.h"
#include "core/avltree.h"
#include "db/db_session.h"
#include "ring/ring.h"
#include "store/flow_tables.h"
#include "store/minute_rows.h"

// One of the three hourly tables of a collector with the batch of rows waiting for it.
struct HourSlot {
  uint32_t row_count;         // rows waiting, 0..write_rows
  int32_t batch_start;        // when the first waiting row was added
  MinuteRow* rows;            // write_rows places
  FlowExt* rows6;             // write_rows places: the addresses of the rows that are IPv6 flows
  uint64_t minute_bytes[60];  // stored per minute of the hour since the last publication
  uint64_t minute_pck[60];
};

// Where a collector's hourly columns sit in a minute row.
struct ColumnLayout {
  uint8_t count;
  uint8_t width[kFlowColumnCount];  // kAddress6Width: an IPv6 address, read from the row's FlowExt
  uint32_t offset[kFlowColumnCount];
  uint32_t hi_offset[kFlowColumnCount];  // the high half of a split 32-bit value, else 0
  uint8_t column[kFlowColumnCount];      // number in the column table
  bool address6;                         // the hourly tables hold IPv6 addresses
};

// The layout of the columns listed by number (as select_columns gives them, ended by kColumnEnd).
ColumnLayout column_layout(const uint8_t* columns);

struct CollectorStore {
  int32_t id;     // x_coll.id and the cid of its records; the tree key, so it stays the first field
  int32_t seen;   // stamp of the last reload that listed it
  int32_t ctime;  // non-zero: flow times are corrected against the clock
  // Table names, ready flags, epoch hour (tables.hour, 0 until the first switch), icompress, part,
  // rows estimate and the hourly column definitions.
  HourlyTables tables;
  uint8_t columns[kFlowColumnCount + 1];  // hourly column numbers, ended by kColumnEnd
  ColumnLayout layout;
  HourSlot slots[3];  // previous, current, next hour
  uint8_t stream;     // the insert stream its rows go over, when there are several
  uint64_t num_badtime;
  uint64_t num_badtime_hour;
  uint64_t num_cbadtime;
  uint64_t num_cbadtime_hour;
  uint64_t num_rows;
  uint64_t num_rows_hour;
  // Rows of statements the server refused on a live connection (a real SQL error): they are not
  // stored, and counted here. Rows of a statement that met a lost connection are kept and written
  // once the server answers again.
  uint64_t num_rows_discarded;
  uint64_t num_rows_discarded_hour;
  int32_t ipv6_warned_hour;  // epoch hour of the last warning about IPv6 rows without address columns
  // The detectors' untracked rows and peak entries as last read for the metrics endpoint.
  uint64_t metrics_untracked;
  uint64_t metrics_entries;
  uint64_t metrics_hosts6;
  // Detector configuration and state; rows are fed to the detectors and the detectors evaluated
  // only while detectors.configured_count is above 0.
  CollectorDetectors detectors;
};

// The data process's own state.
struct DataProcessState {
  int id_db;
  DbSession** flow;          // flow tables, x_table and x_stat: &g_child.db or &flow_separate
  DbSession* flow_separate;  // the flow-table session of a database id with a section of its own
  Ring ring;
  avltree* collectors;  // CollectorStore by id (signed), ascending
  int collector_count;
  avltree* exclusions;  // the anomalies exclusion list, filled by the anomaly framework
  uint32_t write_rows;  // batch capacity of every slot
  uint32_t idle_us;     // idle back-off of the drain
  // Rate log.
  uint32_t taken;     // records taken from the ring since the last rate log
  uint32_t inserted;  // rows inserted since the last rate log
  int32_t last_rate_log;
  uint32_t rate_max;
  uint32_t rate_avg;
  uint32_t rate_samples;
  bool started;  // collector tree and ring are there: a stop may store what waits
  // The flow-table server is away and the process waits for it, taking nothing from the ring.
  bool database_away;
  bool exiting;
};

extern DataProcessState g_data;

// Creates the collector tree (nullptr when memory runs out).
avltree* collector_tree_create();
CollectorStore* collector_find(int32_t id);

// The 10-second reload of the collectors of this unit and database id; ends the process when it
// leaves no collector.
void reload_collectors();
