// How the data process stores the rows of one INSERT statement, whichever connection carries it:
// the counting of stored and discarded rows, the waiting through a lost connection, and what a
// statement whose answer was lost left in its table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "store/collector_store.h"
#include "store/data_process.h"
#include "store/flow_outage.h"

struct FlushTarget {
  CollectorStore* collector;
  const char* table;
  TableCount* count;  // the table's row count as known
};

// A statement that breaks a freshly opened connection this many times running (one larger than
// the server's max_allowed_packet, for instance) is refused by the server, not kept from it.
constexpr int kStatementBreaksConnection = 3;

// The server went away during the stop: the rest is not tried, on any connection.
inline bool g_store_given_up = false;

void rows_discarded(FlushTarget* target, uint32_t rows);
// `rows` rows were stored by the statement just answered on `session`.
void rows_stored(DbSession** session, FlushTarget* target, uint32_t rows);

// Counts the target's table over `session` unless its count is known; called before a statement
// into it goes over that session, so that a lost answer can be judged. Waits through a lost
// connection; a table the server cannot count stays unknown.
void table_count_learn(DbSession** session, FlushTarget* target);

// The connection broke before the answer to a statement of `rows` rows came, and the server
// answers again on `session`: how many of those rows its table holds (counted as stored), judged
// by counting the table again; every case but the ordinary two is logged.
uint32_t rows_kept_after_loss(DbSession** session, FlushTarget* target, uint32_t rows);

// Sends a text statement built by build_insert_statements without its first `skip` rows.
int insert_text_from(DbSession** session, const char* text, size_t length, uint32_t skip);

// Stores one statement's rows, sent over `session` by `attempt(skip)` (a db_query result; `skip`:
// the statement's first rows that are in the table already and must not be sent). A refusal on a
// live connection discards them (counted); a lost connection keeps them: the process waits for the
// server, taking nothing from the ring meanwhile, and once it answers sends what its table does not
// hold yet. The attempts never re-open a connection themselves: a statement is sent again only
// after its table was counted.
template <typename Attempt>
void store_statement(DbSession** session, FlushTarget* target, uint32_t rows, Attempt attempt) {
  if (g_store_given_up) return;
  int broken_fresh = 0;
  bool reopened = false;
  uint32_t kept = 0;
  for (;;) {
    const int rc = attempt(kept);
    if (rc == 0) return rows_stored(session, target, rows - kept);
    if (rc != -2) return rows_discarded(target, rows - kept);
    if (g_data.exiting) {
      // A stop cannot wait for the server: what is still waiting is given up, and said so.
      log_write(3, "database unreachable at stop - waiting rows are not stored");
      g_store_given_up = true;
      data_process_exit(1);
      return;
    }
    // The session re-opened the connection and the statement broke it once more.
    if (reopened && ++broken_fresh >= kStatementBreaksConnection) return rows_discarded(target, rows - kept);
    wait_for_flow_database(session);
    reopened = true;
    kept += rows_kept_after_loss(session, target, rows - kept);
    if (kept == rows) return;
  }
}
