// The process-wide buffer of findings and its batched insertion into x_na_an.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "anomaly/detector_common.h"
#include "anomaly/early_findings.h"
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
// Whether x_na_an has the columns of IPv6 hosts, as last looked up (a failed IPv6 INSERT and a
// table found without them look again, the latter at most every kColumns6Recheck seconds).
enum class Columns6 { unknown, present, missing };
Columns6 g_columns6 = Columns6::unknown;
time_t g_columns6_checked = 0;
constexpr time_t kColumns6Recheck = 300;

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

namespace {

bool is_ipv6(const PendingAnomaly& a) {
  return a.srct == kHostIpv6 || a.dstt == kHostIpv6;
}

}  // namespace

void anomaly_hex6(char out[36], uint8_t type, const uint8_t address[16]) {
  static const char kDigits[] = "0123456789abcdef";
  if (type != kHostIpv6) {
    strcpy(out, "''");
    return;
  }
  out[0] = 'X';
  out[1] = '\'';
  for (int i = 0; i < 16; ++i) {
    out[2 + 2 * i] = kDigits[address[i] >> 4];
    out[3 + 2 * i] = kDigits[address[i] & 15];
  }
  out[34] = '\'';
  out[35] = '\0';
}

namespace {

// The INSERT of the buffered rows of one family (IPv4 rows exactly as ever; IPv6 rows name
// src6/dst6 too): its length, 0 when the family has no row.
size_t build_statement(bool ipv6, int* rows) {
  static const char kHead4[] =
      "INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,prb,p0,p1,p2,p3,p4,p5,p6,p7,p8,p9) VALUES ";
  static const char kHead6[] =
      "INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,src6,dst6,prb,p0,p1,p2,p3,p4,p5,p6,p7,p8,p9) "
      "VALUES ";
  const char* head = ipv6 ? kHead6 : kHead4;
  size_t length = strlen(head);
  memcpy(g_statement, head, length);
  *rows = 0;
  for (int i = 0; i < g_used; ++i) {
    const PendingAnomaly& a = g_buffer[i];
    if (is_ipv6(a) != ipv6) continue;
    char addresses[80] = "";
    if (ipv6) {
      char src6[36], dst6[36];
      anomaly_hex6(src6, a.srct, a.src6);
      anomaly_hex6(dst6, a.dstt, a.dst6);
      snprintf(addresses, sizeof addresses, "%s,%s,", src6, dst6);
    }
    // Every text is a number or an address the detectors wrote; the fields are bounded, so a row
    // stays far below its share of the buffer.
    const int n = snprintf(
        g_statement + length, kStatementSize - length,
        "(%u,%u,%hhu,%hhu,%hhu,%u,%hhu,%u,%s'%f','%s','%s','%s','%s','%s','%s','%s','%s','%s','%s'),", a.cid,
        g_found[i], a.na, a.nas, a.srct, a.src, a.dstt, a.dst, addresses, a.prb, a.p[0], a.p[1], a.p[2],
        a.p[3], a.p[4], a.p[5], a.p[6], a.p[7], a.p[8], a.p[9]);
    if (n < 0 || static_cast<size_t>(n) >= kStatementSize - length) break;
    length += static_cast<size_t>(n);
    ++*rows;
  }
  if (*rows == 0) return 0;
  length--;  // the last comma
  g_statement[length] = '\0';
  return length;
}

enum class Sent { stored, kept, dropped };

// False when x_na_an is known to lack src6/dst6: a table of an older schema, where IPv4 findings
// go on as ever and IPv6 ones cannot be stored at all.
bool columns6_present() {
  const time_t now = time(nullptr);
  if (g_columns6 == Columns6::present) return true;
  if (g_columns6 == Columns6::missing && now - g_columns6_checked < kColumns6Recheck) return false;
  MYSQL_RES* result = db_select(g_session, "SHOW COLUMNS FROM x_na_an LIKE 'dst6'", 1);
  if (result == nullptr) return true;  // not known: the INSERT will tell
  const bool present = db_fetch_row(result) != nullptr;
  db_free_result(result);
  g_columns6_checked = now;
  if (!present && g_columns6 != Columns6::missing) {
    log_write(3,
              "x_na_an has no columns src6/dst6 - IPv6 anomalies are not stored until \"velmctl schema "
              "upgrade\" adds them");
  }
  g_columns6 = present ? Columns6::present : Columns6::missing;
  return present;
}

Sent send_statement(size_t length, bool ipv6) {
  if (g_send != nullptr) {
    g_send(g_send_context, g_statement, length);
    return Sent::stored;
  }
  if (g_session == nullptr) return Sent::stored;
  if (*g_session == nullptr) return Sent::kept;  // the session is gone for now; the next flush tries again
  if (ipv6 && !columns6_present()) return Sent::dropped;
  if (db_query(g_session, g_statement, 1) == 0) return Sent::stored;
  if (ipv6) g_columns6 = Columns6::unknown;
  return Sent::kept;
}

}  // namespace

void anomaly_flush() {
  if (g_used == 0) return;
  const auto now = static_cast<uint32_t>(time(nullptr));
  // Suppressed records go; the others move to the front, in order, with the time of their first flush.
  int kept = 0;
  for (int i = 0; i < g_used; ++i) {
    const PendingAnomaly& a = g_buffer[i];
    if (g_exclusions != nullptr && exclusion_matches(g_exclusions, a)) continue;
    if (early_complete(a)) continue;  // the early row of the same attack holds it now
    if (g_found[i] == 0) g_found[i] = now;
    if (kept != i) {
      g_buffer[kept] = a;
      g_found[kept] = g_found[i];
    }
    kept++;
  }
  memset(g_buffer + kept, 0, sizeof(PendingAnomaly) * static_cast<size_t>(g_used - kept));
  g_used = kept;

  bool keep[2] = {false, false};
  int stored_rows = 0;
  for (int family = 0; family < 2; ++family) {
    int rows = 0;
    const size_t length = build_statement(family == 1, &rows);
    if (length == 0) continue;
    const Sent sent = send_statement(length, family == 1);
    keep[family] = sent == Sent::kept;
    if (sent == Sent::stored) stored_rows += rows;
  }
  if (keep[0] || keep[1]) {
    // The server did not take them: they wait in the buffer for the next flush, and findings of
    // later evaluations join them while there is room (anomaly_reserve refuses beyond it).
    int left = 0;
    for (int i = 0; i < g_used; ++i) {
      if (!keep[is_ipv6(g_buffer[i]) ? 1 : 0]) continue;
      if (left != i) {
        g_buffer[left] = g_buffer[i];
        g_found[left] = g_found[i];
      }
      left++;
    }
    if (!g_kept_logged) {
      log_write(4, "%d anomalies kept until the database takes them", left);
      g_kept_logged = true;
    }
    memset(g_buffer + left, 0, sizeof(PendingAnomaly) * static_cast<size_t>(g_used - left));
    g_used = left;
    return;
  }
  if (g_kept_logged && stored_rows > 0) {
    log_write(4, "anomalies kept through a database outage stored");
    g_kept_logged = false;
  }
  memset(g_buffer, 0, sizeof(PendingAnomaly) * static_cast<size_t>(g_used));
  g_used = 0;
}
