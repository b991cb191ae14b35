#include "store/insert_streams.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "store/hour_batches.h"
#include "store/statement_store.h"

namespace {

struct InsertStream {
  DbSession* session;
  char* text;  // the statement sent last, kept until it is answered: a lost one is sent again
  size_t length;
  uint32_t rows;
  CollectorStore* collector;
  char table[kTableNameSize];
  TableCount* count;
  int sent;       // db_query_send's result
  bool pending;   // sent, its answer not read yet
  bool awaiting;  // its answer is being read (through an outage, perhaps): its rows still wait
};

InsertStream g_streams[kInsertStreamsMax];
int g_count = 0;
uint32_t g_assigned = 0;

void finish(InsertStream& s) {
  if (!s.pending) return;
  // Cleared first: a stop that begins in here stores what waits, this stream included, once.
  s.pending = false;
  s.awaiting = true;
  FlushTarget target{s.collector, s.table, s.count};
  bool answered = false;
  store_statement(&s.session, &target, s.rows, [&](uint32_t skip) {
    if (!answered) {
      answered = true;
      if (s.sent != 0) return s.sent;
      return db_query_finish(&s.session, s.text, s.length);
    }
    return insert_text_from(&s.session, s.text, s.length, skip);
  });
  s.awaiting = false;
}

}  // namespace

int insert_streams_open(int count) {
  if (count <= 1) return 0;
  if (count > kInsertStreamsMax) count = kInsertStreamsMax;
  const DbSession* flow = *g_data.flow;
  for (int i = 0; i < count; ++i) {
    InsertStream& s = g_streams[i];
    s = InsertStream{};
    s.text = static_cast<char*>(malloc(kInsertBufferSize));
    s.session = s.text != nullptr
                    ? db_open(flow->host, flow->port, flow->database, flow->user, flow->password, 1)
                    : nullptr;
    if (s.session == nullptr) {
      log_write(3, "insert stream %d of %d - cannot connect to the flow-table server", i + 1, count);
      g_count = i + 1;
      insert_streams_close();
      return -1;
    }
  }
  g_count = count;
  g_assigned = 0;
  log_write(6, "rows of the hourly tables go over %d connections", count);
  return 0;
}

void insert_streams_close() {
  for (int i = 0; i < g_count; ++i) {
    InsertStream& s = g_streams[i];
    if (s.session != nullptr) db_close(&s.session, 1);
    free(s.text);
    s = InsertStream{};
  }
  g_count = 0;
}

int insert_streams_count() {
  return g_count;
}

uint8_t insert_stream_assign() {
  return static_cast<uint8_t>(g_count > 0 ? g_assigned++ % static_cast<uint32_t>(g_count) : 0);
}

void insert_stream_send(CollectorStore* c, const char* table, TableCount* count, const char* text,
                        size_t length, uint32_t rows) {
  InsertStream& s = g_streams[c->stream % g_count];
  finish(s);
  if (g_store_given_up) return;
  // Counted on this connection before the statement goes out: nothing else writes the table, and
  // this connection carries nothing else while its statement is out.
  FlushTarget target{c, table, count};
  table_count_learn(&s.session, &target);
  if (g_store_given_up) return;
  memcpy(s.text, text, length);
  s.length = length;
  s.rows = rows;
  s.collector = c;
  s.count = count;
  snprintf(s.table, sizeof s.table, "%s", table);
  s.sent = db_query_send(&s.session, s.text, s.length);
  s.pending = true;
}

void insert_streams_finish() {
  for (int i = 0; i < g_count; ++i) finish(g_streams[i]);
}

uint64_t insert_streams_rows_pending() {
  uint64_t rows = 0;
  for (int i = 0; i < g_count; ++i) {
    if (g_streams[i].pending || g_streams[i].awaiting) rows += g_streams[i].rows;
  }
  return rows;
}
