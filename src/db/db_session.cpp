#include "db/db_session.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "core/helpers.h"
#include "core/log.h"
#include "core/metrics_area.h"
#include "core/settings.h"
#include "db/bulk_insert.h"
#include "db/socket_owner.h"
#include "db/statement_limits.h"

namespace {

constexpr const char* kSocketPaths[] = {
    "/var/lib/mysql/mysqld.sock",
    "/var/lib/mysql/mysql.sock",
    "/var/run/mysqld/mysqld.sock",
    "/var/run/mysqld/mysql.sock",
    "/var/run/mysqld.sock",
    "/var/run/mysql.sock",
    "./mysqld.sock",
    "./mysql.sock",
    "/tmp/mysqld.sock",
    "/tmp/mysql.sock",
};

const char* find_socket() {
  for (const char* path : kSocketPaths) {
    struct stat st {};
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode) && db_socket_usable(path, st)) {
      log_write(5, "MySQL socket [%s] found", path);
      return path;
    }
  }
  return nullptr;
}

MYSQL* new_handle() {
  MYSQL* h = mysql_init(nullptr);
  if (h == nullptr) return h;
  mysql_options(h, MYSQL_READ_DEFAULT_GROUP, "mysql");
  // The library must never send a statement again on its own: whether a statement reached the
  // server before its connection broke is decided here, once, by the caller.
  my_bool reconnect = 0;
  mysql_options(h, MYSQL_OPT_RECONNECT, &reconnect);
  // A server that stops answering without closing (a dead link, a hung disk, a stopped process)
  // must not hold a process for longer than these; the statement then fails as on a lost connection.
  const unsigned timeouts[3] = {static_cast<unsigned>(g_settings.connect_timeout),
                                static_cast<unsigned>(g_settings.read_timeout),
                                static_cast<unsigned>(g_settings.write_timeout)};
  if (g_settings.connect_timeout > 0) mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeouts[0]);
  if (g_settings.read_timeout > 0) mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &timeouts[1]);
  if (g_settings.write_timeout > 0) mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &timeouts[2]);
  return h;
}

// Statements embed administrator-written SQL (conditions from the x_ tables), so the server must
// refuse several statements in one call whatever an option file of the client library asked for;
// a connection where that cannot be ensured is not used.
bool single_statements(MYSQL* h) {
  return mysql_set_server_option(h, MYSQL_OPTION_MULTI_STATEMENTS_OFF) == 0;
}

bool connect_to(MYSQL* h, const char* host, const char* user, const char* password, const char* database,
                unsigned port, const char* socket_path) {
  return mysql_real_connect(h, host, user, password, database, port, socket_path, 0) != nullptr &&
         single_statements(h);
}

// Connects over the library's defaults first, then over the socket found on the local machine.
bool connect(DbSession* s, const char* socket_path) {
  if (connect_to(s->handle, s->host, s->user, s->password, s->database, s->port, nullptr)) return true;
  if (socket_path == nullptr) return false;
  return connect_to(s->handle, s->host, s->user, s->password, s->database, s->port, socket_path);
}

void free_session(DbSession* s) {
  free(s->host);
  free(s->database);
  free(s->user);
  free(s->password);
  db_bulk_forget(s);
  if (s->handle != nullptr) mysql_close(s->handle);
  free(s);
}

using SendFn = int (*)(MYSQL*, const char*, size_t);
int send_text(MYSQL* h, const char* q, size_t) {
  return mysql_query(h, q);
}
int send_bytes(MYSQL* h, const char* q, size_t len) {
  return mysql_real_query(h, q, len);
}

int send_only(MYSQL* h, const char* q, size_t len) {
  return mysql_send_query(h, q, static_cast<unsigned long>(len));
}

// What a failed statement leaves: -3 refused by a live server, -2 the connection is gone.
int failure(DbSession* s, const char* statement, size_t length) {
  const int shown_length = static_cast<int>(length < 4096 ? length : 4096);
  log_write(3, "query: %.*s", shown_length, statement);
  log_write(3, "query[err]: %.254s", mysql_error(s->handle));
  if (mysql_ping(s->handle) == 0) return -3;
  metrics_db_state(0);
  return -2;
}

bool out_of_resources(unsigned err) {
  return err == 23 || err == 24 || err == 1041;
}

// A lost connection is re-opened once per call (with `retries` attempts) and the statement sent
// once more: a statement that makes the server drop every connection it arrives on must not keep
// its caller in here for good.
int run_query(DbSession** slot, const char* statement, size_t length, int retries, SendFn send) {
  if (slot == nullptr || *slot == nullptr) return -1;
  // The text of an INSERT batch ends at `length`; whatever follows in its buffer was never sent.
  const size_t shown = send == send_text ? strlen(statement) : length;
  const int shown_length = static_cast<int>(shown < 4096 ? shown : 4096);
  if (!db_statement_budget_take()) return -3;
  bool reopened = false;
  for (;;) {
    DbSession* s = *slot;
    s->last_bulk = false;
    if (send(s->handle, statement, length) == 0) {
      metrics_db_state(1);
      return 0;
    }
    unsigned err = mysql_errno(s->handle);
    if (err == 23 || err == 24 || err == 1041) {
      log_write(3, "flushing all tables - out of res detected! Increase open_files limit.");
      mysql_query(s->handle, "FLUSH TABLES");
      if (send(s->handle, statement, length) == 0) return 0;
    }
    log_write(3, "query: %.*s", shown_length, statement);
    log_write(3, "query[err]: %.254s", mysql_error(s->handle));
    if (mysql_ping(s->handle) == 0) return -3;
    metrics_db_state(0);
    if (retries == 0 || reopened) return -2;
    if (db_reopen(slot, retries) != 0) return -2;
    reopened = true;
  }
}

}  // namespace

DbSession* db_open(const char* host, int port, const char* database, const char* user, const char* password,
                   int quiet) {
  if (!quiet) log_write(5, "database open ('%s':%d/%s)", host, port, database);
  auto* s = static_cast<DbSession*>(zalloc(sizeof(DbSession)));
  if (s != nullptr) {
    s->host = strdup(host != nullptr ? host : "");
    s->database = strdup(database != nullptr ? database : "");
    s->user = strdup(user != nullptr ? user : "");
    s->password = strdup(password != nullptr ? password : "");
  }
  if (s == nullptr || s->host == nullptr || s->database == nullptr || s->user == nullptr ||
      s->password == nullptr) {
    if (!quiet) log_write(3, "database malloc error ('%s':%d/%s)", host, port, database);
    if (s != nullptr) free_session(s);
    return nullptr;
  }
  s->port = static_cast<uint16_t>(port == 0 ? 3306 : port);
  s->handle = new_handle();
  if (s->handle == nullptr) {
    if (!quiet) log_write(3, "database init error ('%s':%d/%s)", host, port, database);
    free_session(s);
    return nullptr;
  }
  const char* socket_path = s->host[0] == '\0' ? find_socket() : nullptr;
  if (connect_to(s->handle, s->host, s->user, s->password, s->database, static_cast<unsigned>(port),
                 nullptr)) {
    metrics_db_state(1);
    return s;
  }
  if (connect_to(s->handle, s->host, s->user, s->password, s->database, static_cast<unsigned>(port),
                 socket_path)) {
    metrics_db_state(1);
    return s;
  }
  metrics_db_state(0);
  if (!quiet)
    log_write(3, "database connect error ('%s':%d/%s) [%s]", host, port, database, mysql_error(s->handle));
  free_session(s);
  return nullptr;
}

void db_close(DbSession** slot, int quiet) {
  if (slot == nullptr || *slot == nullptr) return;
  DbSession* s = *slot;
  if (!quiet) log_write(5, "database close ('%s':%d/%s)", s->host, s->port, s->database);
  free_session(s);
  *slot = nullptr;
}

int db_query(DbSession** slot, const char* statement, int retries) {
  return run_query(slot, statement, 0, retries, send_text);
}

int db_query_len(DbSession** slot, const char* statement, size_t length, int retries) {
  return run_query(slot, statement, length, retries, send_bytes);
}

void db_reopen_backoff(const DbSession* s) {
  if (s->reconnect_tries < 10) {
    sleep_nanos(0, 50 * 1000 * 1000);
  } else {
    sleep_seconds(1);
  }
}

int db_query_send(DbSession** slot, const char* statement, size_t length) {
  if (slot == nullptr || *slot == nullptr) return -1;
  if (!db_statement_budget_take()) return -3;
  DbSession* s = *slot;
  s->last_bulk = false;
  if (send_only(s->handle, statement, length) == 0) return 0;
  return failure(s, statement, length);
}

int db_query_finish(DbSession** slot, const char* statement, size_t length) {
  if (slot == nullptr || *slot == nullptr) return -1;
  DbSession* s = *slot;
  if (mysql_read_query_result(s->handle) == 0) {
    metrics_db_state(1);
    return 0;
  }
  if (out_of_resources(mysql_errno(s->handle))) {
    log_write(3, "flushing all tables - out of res detected! Increase open_files limit.");
    mysql_query(s->handle, "FLUSH TABLES");
    if (send_bytes(s->handle, statement, length) == 0) return 0;
  }
  return failure(s, statement, length);
}

int db_reopen(DbSession** slot, int tries) {
  if (slot == nullptr || *slot == nullptr) return -1;
  DbSession* s = *slot;
  if (s->handle != nullptr && mysql_ping(s->handle) == 0) return 0;
  if (tries == 0) return -2;
  if (s->reconnect_tries == 0)
    log_write(4, "database connection lost ('%s':%d/%s)", s->host, s->port, s->database);
  bool ok = false;
  db_bulk_forget(s);
  for (int attempt = 0; tries < 0 || attempt < tries; ++attempt) {
    if (s->handle != nullptr) mysql_close(s->handle);
    s->handle = new_handle();
    if (s->handle != nullptr) {
      const char* socket_path = s->host[0] == '\0' ? find_socket() : nullptr;
      if (connect(s, socket_path)) {
        ok = true;
        break;
      }
    }
    // The back-off lies between the attempts of one call. After a call's last attempt the caller
    // goes back to its own work: a worker must keep reading its socket through an outage, and
    // sleeping a second for each of its statements would let the kernel drop what it cannot queue.
    const bool another = tries < 0 || attempt + 1 < tries;
    if (another) db_reopen_backoff(s);
    s->reconnect_tries++;
  }
  metrics_db_state(ok ? 1 : 0);
  if (!ok) return -2;
  log_write(4, "database reopened after %d tries", s->reconnect_tries);
  s->reconnect_tries = 0;
  return 0;
}

MYSQL_RES* db_select(DbSession** slot, const char* statement, int retries) {
  if (db_query(slot, statement, retries) != 0) return nullptr;
  MYSQL_RES* result = db_store_result(slot);
  if (db_errno(slot) != 0) {
    if (result != nullptr) mysql_free_result(result);
    return nullptr;
  }
  return result;
}

MYSQL_RES* db_store_result(DbSession** slot) {
  if (slot == nullptr || *slot == nullptr) return nullptr;
  return mysql_store_result((*slot)->handle);
}

MYSQL_ROW db_fetch_row(MYSQL_RES* result) {
  return result != nullptr ? mysql_fetch_row(result) : nullptr;
}
void db_free_result(MYSQL_RES* result) {
  if (result != nullptr) mysql_free_result(result);
}
unsigned db_errno(DbSession** slot) {
  if (slot == nullptr || *slot == nullptr) return 0;
  return mysql_errno((*slot)->handle);
}
uint64_t db_affected_rows(DbSession** slot) {
  if (slot == nullptr || *slot == nullptr || (*slot)->handle == nullptr) return 0;
  if ((*slot)->last_bulk) return (*slot)->bulk_rows;
  const my_ulonglong n = mysql_affected_rows((*slot)->handle);
  return n == static_cast<my_ulonglong>(-1) ? 0 : n;
}
unsigned db_num_fields(MYSQL_RES* result) {
  return result != nullptr ? mysql_num_fields(result) : 0;
}
MYSQL_FIELD* db_fetch_field(MYSQL_RES* result) {
  return result != nullptr ? mysql_fetch_field(result) : nullptr;
}
int db_kill(DbSession** slot, unsigned long thread_id) {
  if (slot == nullptr || *slot == nullptr) return -1;
  return mysql_kill((*slot)->handle, thread_id);
}

size_t db_escape(DbSession** slot, char* to, const char* from, size_t length) {
  if (slot != nullptr && *slot != nullptr) return mysql_real_escape_string((*slot)->handle, to, from, length);
  return mysql_escape_string(to, from, length);
}
