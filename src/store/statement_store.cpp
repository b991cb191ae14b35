#include "store/statement_store.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/child.h"
#include "core/helpers.h"
#include "core/metrics_area.h"
#include "store/lost_answer.h"

namespace {

// SELECT COUNT(*) of the table, which MyISAM answers from its header: 0, -2 the connection broke,
// -1 no count.
int count_rows(DbSession** session, const char* table, uint64_t* rows) {
  char sql[kTableNameSize + 32];
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", table);
  const int rc = db_query(session, sql, 0);
  if (rc != 0) return rc == -2 ? -2 : -1;
  MYSQL_RES* result = db_store_result(session);
  MYSQL_ROW row = db_fetch_row(result);
  const bool counted = row != nullptr && row[0] != nullptr;
  if (counted) *rows = strtoull(row[0], nullptr, 10);
  db_free_result(result);
  return counted ? 0 : -1;
}

// Counts through an outage: the connection that broke under the count is part of the same one.
int count_waiting(DbSession** session, const char* table, uint64_t* rows) {
  for (;;) {
    const int rc = count_rows(session, table, rows);
    if (rc != -2 || g_data.exiting) return rc;
    wait_for_flow_database(session);
  }
}

unsigned collector_id(const FlushTarget* target) {
  return static_cast<unsigned>(target->collector->id);
}

// How long a statement of the lost connection that still runs on the server is waited for (polls
// 50 ms apart), and after how many polls it is ended.
constexpr int kRunningPolls = 600;
constexpr int kRunningKillAt = 200;

// The id of another connection that runs an INSERT into `table`: 1 found, 0 none, -2 the
// connection broke, -1 no answer.
int running_insert(DbSession** session, const char* table, unsigned long* id) {
  std::string pattern;
  for (const char* p = table; *p != '\0'; ++p) {
    if (*p == '_' || *p == '%' || *p == '\\') pattern += '\\';
    pattern += *p;
  }
  char sql[2 * kTableNameSize + 160];
  snprintf(
      sql, sizeof sql,
      "SELECT ID FROM information_schema.PROCESSLIST WHERE ID<>CONNECTION_ID() AND INFO LIKE 'INSERT INTO "
      "%s %%' LIMIT 1",
      pattern.c_str());
  const int rc = db_query(session, sql, 0);
  if (rc != 0) return rc == -2 ? -2 : -1;
  MYSQL_RES* result = db_store_result(session);
  MYSQL_ROW row = db_fetch_row(result);
  const bool found = row != nullptr && row[0] != nullptr;
  if (found) *id = strtoul(row[0], nullptr, 10);
  db_free_result(result);
  return found ? 1 : 0;
}

// When only this side saw the connection break (a network cut, a read timeout), the server may still
// be running the statement on the old connection, and a count taken meanwhile would miss its rows.
// Nothing but this process inserts into the table, so an INSERT into it on another connection is
// that statement: it is waited for, and ended when it takes too long (MyISAM keeps the rows it
// wrote, which the count then finds).
void wait_for_running_statement(DbSession** session, const FlushTarget* target) {
  for (int poll = 0;; ++poll) {
    unsigned long id = 0;
    const int rc = running_insert(session, target->table, &id);
    if (rc == -2 && !g_data.exiting) {
      wait_for_flow_database(session);
      continue;
    }
    if (rc != 1) return;
    if (poll == 0) {
      log_write(5,
                "collector %u - a statement into %s still runs on the server: waited for before the table is "
                "counted",
                collector_id(target), target->table);
    }
    if (poll == kRunningKillAt) {
      log_write(4, "collector %u - the statement into %s of the lost connection is ended (server thread %lu)",
                collector_id(target), target->table, id);
      char sql[64];
      snprintf(sql, sizeof sql, "KILL QUERY %lu", id);
      db_query(session, sql, 0);
    }
    if (poll >= kRunningPolls) {
      log_write(3,
                "collector %u - a statement into %s still runs on the server: the table is counted without "
                "waiting for it",
                collector_id(target), target->table);
      return;
    }
    child_poll_signals();
    if (g_data.exiting) return;
    sleep_nanos(0, 50 * 1000 * 1000);
  }
}

}  // namespace

void rows_discarded(FlushTarget* target, uint32_t rows) {
  CollectorStore* c = target->collector;
  c->num_rows_discarded += rows;
  c->num_rows_discarded_hour += rows;
  // A refused multi-row statement may have stored its first rows: the table is counted afresh.
  target->count->known = false;
  log_write(3, "collector %u - %u rows discarded: INSERT into %s failed", collector_id(target), rows,
            target->table);
}

void rows_stored(DbSession** session, FlushTarget* target, uint32_t rows) {
  CollectorStore* c = target->collector;
  c->num_rows += rows;
  c->num_rows_hour += rows;
  g_data.inserted += rows;
  metrics_proc_set(MG_LAST_INSERT, time(nullptr));
  TableCount& count = *target->count;
  if (!count.known) return;
  const uint64_t affected = db_affected_rows(session);
  count.rows += affected;
  if (affected > rows) count.known = false;
}

void table_count_learn(DbSession** session, FlushTarget* target) {
  TableCount& count = *target->count;
  if (count.known) return;
  count.known = count_waiting(session, target->table, &count.rows) == 0;
}

uint32_t rows_kept_after_loss(DbSession** session, FlushTarget* target, uint32_t rows) {
  TableCount& count = *target->count;
  if (count.known) wait_for_running_statement(session, target);
  uint64_t now = 0;
  const bool counted = count_waiting(session, target->table, &now) == 0;
  if (!count.known || !counted) {
    count.known = false;
    log_write(3,
              "collector %u - the rows of %s could not be counted: a statement of %u rows whose answer was "
              "lost is sent again and may be stored twice",
              collector_id(target), target->table, rows);
    return 0;
  }
  const uint64_t before = count.rows;
  uint32_t kept = 0;
  const LostAnswer judged = judge_lost_answer(before, now, rows, &kept);
  count.rows = now;
  switch (judged) {
    case LostAnswer::kNotStored:
      log_write(5,
                "collector %u - statement into %s was not stored before the connection was lost: sent again",
                collector_id(target), target->table);
      break;
    case LostAnswer::kStored:
      log_write(4, "collector %u - statement into %s was stored before the connection was lost (%u rows)",
                collector_id(target), target->table, rows);
      break;
    case LostAnswer::kPartly:
      log_write(
          4,
          "collector %u - %u of the %u rows of a statement into %s were stored before the connection was "
          "lost: the other %u are sent",
          collector_id(target), kept, rows, target->table, rows - kept);
      break;
    case LostAnswer::kMismatch:
      log_write(3,
                "collector %u - the row count of %s does not match (%" PRIu64
                " before a statement of %u rows, %" PRIu64
                " now): the statement is sent again and its rows may be stored twice",
                collector_id(target), target->table, before, rows, now);
      break;
  }
  if (kept == 0) return 0;
  CollectorStore* c = target->collector;
  c->num_rows += kept;
  c->num_rows_hour += kept;
  g_data.inserted += kept;
  return kept;
}

int insert_text_from(DbSession** session, const char* text, size_t length, uint32_t skip) {
  if (skip == 0) return db_query_len(session, text, length, 0);
  static std::string rest;
  if (!insert_without_first_rows(text, length, skip, &rest)) return -3;
  return db_query_len(session, rest.data(), rest.size(), 0);
}
