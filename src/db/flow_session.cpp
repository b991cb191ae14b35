#include "db/flow_session.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/settings.h"

namespace {

// The columns of the one row of a SELECT; false when the statement failed (logged) or gave no row.
bool select_row(DbSession** session, const char* sql, int count, std::string* out) {
  MYSQL_RES* result = db_select(session, sql, 1);
  if (result == nullptr) return false;
  MYSQL_ROW row = db_fetch_row(result);
  bool ok = row != nullptr && db_num_fields(result) >= static_cast<unsigned>(count);
  if (ok) {
    for (int i = 0; i < count; ++i) out[i] = row[i] != nullptr ? row[i] : "NULL";
  }
  db_free_result(result);
  return ok;
}

}  // namespace

int flow_session_config(int id_db, FlowSessionConfig* out) {
  if (id_db == 0) return 0;
  char section[32];
  snprintf(section, sizeof section, "database_%d", id_db);
  ConfigEntry* entries = config_section_entries(section);
  if (entries == nullptr) return 0;
  FlowSessionConfig c{g_settings.hostname, g_settings.port, g_settings.database, g_settings.username,
                      g_settings.password};
  for (ConfigEntry* e = entries; e != nullptr; e = e->next) {
    if (strcasecmp(e->name, "hostname") == 0) {
      c.hostname = e->value;
    } else if (strcasecmp(e->name, "port") == 0) {
      if (parse_int(e->value, nullptr, &c.port) != 0) {
        log_write(3, "config: variable '%s' in section [%s] has bad format", "port", section);
        return -1;
      }
    } else if (strcasecmp(e->name, "database") == 0) {
      c.database = e->value;
    } else if (strcasecmp(e->name, "username") == 0) {
      c.username = e->value;
    } else if (strcasecmp(e->name, "password") == 0) {
      c.password = e->value;
    }
  }
  if (out != nullptr) *out = c;
  return 1;
}

DbSession** flow_session_open(int id_db, DbSession** own, DbSession** separate) {
  FlowSessionConfig c{};
  int found = flow_session_config(id_db, &c);
  if (found == 0) return own;
  if (found < 0) return nullptr;
  *separate = db_open(c.hostname, c.port, c.database, c.username, c.password, 0);
  return *separate != nullptr ? separate : nullptr;
}

void flow_session_close(DbSession** flow, DbSession** own) {
  if (flow != nullptr && flow != own) db_close(flow, 0);
}

int db_same_database(DbSession** a, DbSession** b) {
  if (a == nullptr || *a == nullptr || b == nullptr || *b == nullptr) return -1;
  if (a == b || *a == *b || (*a)->handle == (*b)->handle) return 1;

  // A named lock is visible to every connection of its server and to no other server: the one
  // that `a` takes tells whether `b` talks to the same server, whatever the host texts say.
  static unsigned probes = 0;
  char lock[64];
  snprintf(lock, sizeof lock, "velmd_probe_%ld_%u", static_cast<long>(getpid()), ++probes);
  char sql[256];
  std::string mine[4];
  snprintf(sql, sizeof sql, "SELECT GET_LOCK('%s',0),CONNECTION_ID(),DATABASE(),@@lower_case_table_names",
           lock);
  if (!select_row(a, sql, 4, mine) || mine[0] != "1") return -3;
  std::string theirs[2];
  snprintf(sql, sizeof sql, "SELECT IS_USED_LOCK('%s'),DATABASE()", lock);
  bool asked = select_row(b, sql, 2, theirs);
  // The lock must still be held by the same connection, or a re-connection on the way has lost it
  // and the answer of `b` means nothing.
  std::string released[1];
  snprintf(sql, sizeof sql, "SELECT RELEASE_LOCK('%s')", lock);
  bool kept = select_row(a, sql, 1, released) && released[0] == "1";
  if (!asked || !kept) return -3;
  if (theirs[0] != mine[1]) return 0;
  bool case_blind = mine[3] != "0";
  bool same_name = case_blind ? strcasecmp(mine[2].c_str(), theirs[1].c_str()) == 0 : mine[2] == theirs[1];
  return same_name ? 1 : 0;
}
