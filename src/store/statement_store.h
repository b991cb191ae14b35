// How the data process stores the rows of one INSERT statement, whichever connection carries it:
// the counting of stored and discarded rows and the waiting through a lost connection.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/log.h"
#include "core/metrics_area.h"
#include "store/collector_store.h"
#include "store/data_process.h"
#include "store/flow_outage.h"

struct FlushTarget {
  CollectorStore* collector;
  const char* table;
};

// A statement that breaks a freshly opened connection this many times running (one larger than
// the server's max_allowed_packet, for instance) is refused by the server, not kept from it.
constexpr int kStatementBreaksConnection = 3;

// The server went away during the stop: the rest is not tried, on any connection.
inline bool g_store_given_up = false;

inline void rows_discarded(const FlushTarget& target, uint32_t rows) {
  CollectorStore* c = target.collector;
  c->num_rows_discarded += rows;
  c->num_rows_discarded_hour += rows;
  log_write(3, "collector %u - %u rows discarded: INSERT into %s failed", static_cast<unsigned>(c->id), rows,
            target.table);
}

// Stores one statement's rows, sent over `session` by `attempt` (a db_query result). A refusal on
// a live connection discards them (counted); a lost connection keeps them: the process waits for
// the server, taking nothing from the ring meanwhile, and sends the statement again once it
// answers.
template <typename Attempt>
void store_statement(DbSession** session, FlushTarget* target, uint32_t rows, Attempt attempt) {
  if (g_store_given_up) return;
  int broken_fresh = 0;
  for (;;) {
    const int rc = attempt();
    if (rc == 0) {
      target->collector->num_rows += rows;
      target->collector->num_rows_hour += rows;
      g_data.inserted += rows;
      metrics_proc_set(MG_LAST_INSERT, time(nullptr));
      return;
    }
    if (rc != -2) return rows_discarded(*target, rows);
    if (g_data.exiting) {
      // A stop cannot wait for the server: what is still waiting is given up, and said so.
      log_write(3, "database unreachable at stop - waiting rows are not stored");
      g_store_given_up = true;
      data_process_exit(1);
      return;
    }
    // The session re-opened the connection and the statement broke it once more.
    if ((*session)->reconnect_tries == 0 && ++broken_fresh >= kStatementBreaksConnection) {
      return rows_discarded(*target, rows);
    }
    wait_for_flow_database(session);
  }
}
