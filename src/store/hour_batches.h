// The batches of minute rows waiting for the hourly tables: storing a row, writing a batch as
// multi-row INSERT statements, and the 10-second / hour-change handling of batches and tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/bulk_insert.h"
#include "store/collector_store.h"
#include "store/minute_rows.h"

// An INSERT statement is closed once its text has reached kInsertCloseAt bytes; the longest row
// (20 columns of 20 digits and 4 IPv6 addresses of 34 characters) still fits into the rest of the
// kInsertBufferSize buffer.
constexpr size_t kInsertBufferSize = 990000;
constexpr size_t kInsertCloseAt = 989400;
// A batch is written once its first row is this many seconds old.
constexpr int32_t kBatchMaxAge = 30;

// Receives one finished statement: its text (not NUL-terminated beyond `length`) and its rows.
using InsertSendFn = void (*)(void* context, const char* text, size_t length, uint32_t rows);

// Writes "INSERT INTO <table> VALUES (v,...),(v,...)" statements for `count` rows into `buffer`
// (kInsertBufferSize bytes) and hands each to `send`: values are the layout's columns read at their
// offsets with their widths, as unsigned decimals; IPv6 addresses from `rows6` (the same index) as
// hexadecimal literals; a statement is closed after the row with which its text reached `close_at`
// bytes. When the layout has IPv6 columns, the rows of IPv4 flows come first, in statements that
// name their columns and leave the IPv6 ones out (the table's default, ''), then the rows of IPv6
// flows. A table older than the layout names its columns: those in `absent` (bit 1 << column
// number) are left out, and 32-bit values of those in `narrow` are written as at most 65535.
void build_insert_statements(const char* table, const ColumnLayout& layout, const MinuteRow* rows,
                             const FlowExt* rows6, uint32_t count, char* buffer, size_t close_at,
                             InsertSendFn send, void* context, uint32_t absent = 0, uint32_t narrow = 0);

// One bulk execution of the binary form: "INSERT INTO <table> [(<columns>)] VALUES (?,...)", its
// fields and `rows` records of `row_size` bytes.
struct BulkBatch {
  const char* statement;
  const BulkField* fields;
  unsigned field_count;
  const void* records;
  size_t row_size;
  uint32_t rows;
};
using BulkSendFn = void (*)(void* context, const BulkBatch& batch);

// The rows, passes and column choice of build_insert_statements as records for prepared bulk
// inserts: each column at the width it is read with (32-bit values of `narrow` columns at most
// 65535), an IPv6 address as its 16 bytes (none for a row that is no IPv6 flow). A request holds
// the rows whose records reach `close_at` bytes on the wire.
void build_bulk_inserts(const char* table, const ColumnLayout& layout, const MinuteRow* rows,
                        const FlowExt* rows6, uint32_t count, size_t close_at, BulkSendFn send, void* context,
                        uint32_t absent = 0, uint32_t narrow = 0);

// Adds a stored row to slot `slot` of the collector: minute counters, detectors (IPv4 rows only),
// the batch, and writes the batch when it is full or old. `ext` holds the addresses of a row of an
// IPv6 flow (row.kind kFlowIpv6) and is nullptr for the others.
void store_row(CollectorStore* c, int slot, const MinuteRow& row, const FlowExt* ext, int32_t now);

// Writes the batch of one slot; ends the process when the slot has no table.
void flush_slot(CollectorStore* c, int slot);

// Every 10 s and whenever a collector's hour is behind the clock: writes old batches (all of them
// at an hour change, then publishes the utilization) and moves collectors to their current tables.
void hour_tick();

// Writes every waiting batch of every collector.
void flush_all_slots();
