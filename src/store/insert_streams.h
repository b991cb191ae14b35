// More than one connection to the flow-table server for the rows of the hourly tables: the tables
// of different collectors are written side by side by the server, and the data process goes on
// cutting rows while the server stores the last statement sent over each connection. A
// collector's statements always go over the same connection, one after another, so the rows of a
// table keep their order; a lost connection keeps its statement until the server answers again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/collector_store.h"

// Opens `count` connections like the flow-table session when `count` is above 1; 0, or -1 when
// one could not be opened (logged).
int insert_streams_open(int count);
// Closes them; answers not yet read are not waited for.
void insert_streams_close();
// How many are open: 0 when the rows go over the flow-table session, each statement awaited
// before the next.
int insert_streams_count();
// The connection of a collector created now (round robin).
uint8_t insert_stream_assign();
// Sends one statement of `rows` rows for `table` (its row count `count`) of collector `c` over its
// connection, once the connection's previous statement is answered and stored; returns without
// waiting for this one.
void insert_stream_send(CollectorStore* c, const char* table, TableCount* count, const char* text,
                        size_t length, uint32_t rows);
// Waits for every connection's last answer and stores or discards its rows.
void insert_streams_finish();
// Rows of statements sent and not answered yet.
uint64_t insert_streams_rows_pending();
