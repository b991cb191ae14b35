// The process-wide buffer of findings and its batched insertion into x_na_an.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "anomaly/detector_common.h"
#include "core/log.h"

namespace {

PendingAnomaly g_buffer[kAnomalyBufferSize];
// When each finding was first flushed (0: not yet): a finding kept through an outage keeps its
// time, instead of taking the time the server came back.
uint32_t g_found[kAnomalyBufferSize];
int g_used = 0;
bool g_kept_logged = false;
DbSession** g_session = nullptr;
avltree* g_exclusions = nullptr;
AnomalySendFn g_send = nullptr;
void* g_send_context = nullptr;

// 500 rows of at most about 800 characters each.
constexpr size_t kStatementSize = 500000;
char g_statement[kStatementSize];

}  // namespace

void anomaly_attach(DbSession** session, avltree* exclusions) {
  g_session = session;
  g_exclusions = exclusions;
}

DbSession** anomaly_session() {
  return g_session;
}

avltree* anomaly_exclusions() {
  return g_exclusions;
}

void anomaly_set_sender(AnomalySendFn send, void* context) {
  g_send = send;
  g_send_context = context;
}

PendingAnomaly* anomaly_reserve() {
  if (g_used >= kAnomalyBufferSize) return nullptr;
  g_found[g_used] = 0;
  return &g_buffer[g_used++];
}

int anomaly_pending() {
  return g_used;
}

void anomaly_flush() {
  if (g_used == 0) return;
  const auto now = static_cast<uint32_t>(time(nullptr));
  static const char kHead[] =
      "INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,prb,p0,p1,p2,p3,p4,p5,p6,p7,p8,p9) VALUES ";
  size_t length = sizeof kHead - 1;
  memcpy(g_statement, kHead, length);
  int rows = 0;
  int kept = 0;  // the records that are not suppressed move to the front, in order
  for (int i = 0; i < g_used; ++i) {
    const PendingAnomaly& a = g_buffer[i];
    if (g_exclusions != nullptr && exclusion_matches(g_exclusions, a)) continue;
    if (g_found[i] == 0) g_found[i] = now;
    // Every text is a number the detectors wrote; the fields are bounded, so a row stays far below
    // its share of the buffer.
    const int n =
        snprintf(g_statement + length, kStatementSize - length,
                 "(%u,%u,%hhu,%hhu,%hhu,%u,%hhu,%u,'%f','%s','%s','%s','%s','%s','%s','%s','%s','%s','%s'),",
                 a.cid, g_found[i], a.na, a.nas, a.srct, a.src, a.dstt, a.dst, a.prb, a.p[0], a.p[1], a.p[2],
                 a.p[3], a.p[4], a.p[5], a.p[6], a.p[7], a.p[8], a.p[9]);
    if (n < 0 || static_cast<size_t>(n) >= kStatementSize - length) break;
    length += static_cast<size_t>(n);
    rows++;
    if (kept != i) {
      g_buffer[kept] = a;
      g_found[kept] = g_found[i];
    }
    kept++;
  }
  bool stored = true;
  if (rows > 0) {
    length--;  // the last comma
    g_statement[length] = '\0';
    if (g_send != nullptr) {
      g_send(g_send_context, g_statement, length);
    } else if (g_session != nullptr && *g_session != nullptr) {
      stored = db_query(g_session, g_statement, 1) == 0;
    } else if (g_session != nullptr) {
      stored = false;  // the session is gone for now; the next flush tries again
    }
  }
  if (!stored) {
    // The server did not take them: they wait in the buffer for the next flush, and findings of
    // later evaluations join them while there is room (anomaly_reserve refuses beyond it).
    if (!g_kept_logged) {
      log_write(4, "%d anomalies kept until the database takes them", kept);
      g_kept_logged = true;
    }
    memset(g_buffer + kept, 0, sizeof(PendingAnomaly) * static_cast<size_t>(g_used - kept));
    g_used = kept;
    return;
  }
  if (g_kept_logged && rows > 0) {
    log_write(4, "anomalies kept through a database outage stored");
    g_kept_logged = false;
  }
  memset(g_buffer, 0, sizeof(PendingAnomaly) * static_cast<size_t>(g_used));
  g_used = 0;
}
