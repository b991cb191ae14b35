// One process's connection to MariaDB/MySQL: logged statements, re-opening of a lost connection,
// and one table flush when the server runs out of file resources.
#pragma once

#include <mysql.h>

#include <cstddef>
#include <cstdint>

struct BulkStatements;

struct DbSession {
  MYSQL* handle;
  char* host;  // "" means the local server
  char* database;
  char* user;
  char* password;
  uint16_t port;
  int reconnect_tries;
  BulkStatements* bulk;  // statements prepared on `handle`; they go with it
  // The last statement was a bulk insert, which may take several executions: the rows all of them
  // stored, for db_affected_rows.
  bool last_bulk;
  uint64_t bulk_rows;
};

DbSession* db_open(const char* host, int port, const char* database, const char* user, const char* password,
                   int quiet);
void db_close(DbSession** slot, int quiet);
int db_query(DbSession** slot, const char* statement, int retries);  // 0, -1, -2 lost, -3 failed
int db_query_len(DbSession** slot, const char* statement, size_t length, int retries);
// A statement in two halves, for a session that has other work to do while the server runs it:
// db_query_send sends it and returns at once (0 sent, -2 the connection broke, -3 not sent);
// db_query_finish waits for its answer (0 done, -2 lost, -3 refused), given the same text for the
// log and for the one repetition after a table flush. Nothing else may use the session between the
// two. Neither re-opens a lost connection: the caller decides whether to send the statement again.
int db_query_send(DbSession** slot, const char* statement, size_t length);
int db_query_finish(DbSession** slot, const char* statement, size_t length);
int db_reopen(DbSession** slot, int tries);  // tries -1: without limit
// The pause between two re-open attempts of an outage: 50 ms for the first ten, then 1 s. A caller
// that retries db_reopen(slot, 1) in a loop of its own pauses with it between the calls.
void db_reopen_backoff(const DbSession* session);
MYSQL_RES* db_select(DbSession** slot, const char* statement, int retries);
MYSQL_RES* db_store_result(DbSession** slot);
MYSQL_ROW db_fetch_row(MYSQL_RES* result);
void db_free_result(MYSQL_RES* result);
unsigned db_errno(DbSession** slot);
// Rows the last statement of the session changed, as its answer said; 0 without a connection.
uint64_t db_affected_rows(DbSession** slot);
unsigned db_num_fields(MYSQL_RES* result);
MYSQL_FIELD* db_fetch_field(MYSQL_RES* result);
int db_kill(DbSession** slot, unsigned long thread_id);

// Escapes `from` as the content of a quoted SQL string into `to` (at least 2*length+1 bytes).
size_t db_escape(DbSession** slot, char* to, const char* from, size_t length);
