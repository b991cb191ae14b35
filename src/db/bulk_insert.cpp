#include "db/bulk_insert.h"

#include <errmsg.h>
#include <mariadb_com.h>
#include <mysql.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/metrics_area.h"
#include "core/settings.h"

// The statements of one connection. A data process writes a few tables per collector at a time
// (mostly the current hour's, IPv4 and IPv6 rows apart), so a list searched in order, once per
// batch, is enough; the one used longest ago is closed when it is full. Its size keeps the
// statements of a hundred busy collectors prepared (two per table and column list: one for whole
// sets of rows, one for the rest), far below the server's max_prepared_stmt_count.
struct BulkStatements {
  struct Entry {
    std::string text;
    MYSQL_STMT* stmt;
    uint64_t used;
  };
  std::vector<Entry> entries;
  uint64_t clock = 0;
};

namespace {

constexpr size_t kStatementsKept = 512;

void close_entry(BulkStatements::Entry& e) {
  if (e.stmt != nullptr) mysql_stmt_close(e.stmt);
  e.stmt = nullptr;
}

void drop_statement(DbSession* s, const char* text) {
  if (s->bulk == nullptr) return;
  auto& list = s->bulk->entries;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].text == text) {
      close_entry(list[i]);
      list.erase(list.begin() + static_cast<long>(i));
      return;
    }
  }
}

// The statement prepared for `text`, preparing it when it is new; nullptr with `err` and `message`
// set when the server refused it or the connection broke.
MYSQL_STMT* prepared(DbSession* s, const char* text, unsigned* err, std::string* message) {
  if (s->bulk == nullptr) s->bulk = new BulkStatements;
  BulkStatements& b = *s->bulk;
  ++b.clock;
  for (auto& e : b.entries) {
    if (e.text == text) {
      e.used = b.clock;
      return e.stmt;
    }
  }
  MYSQL_STMT* stmt = mysql_stmt_init(s->handle);
  if (stmt == nullptr) {
    *err = mysql_errno(s->handle);
    *message = mysql_error(s->handle);
    return nullptr;
  }
  if (mysql_stmt_prepare(stmt, text, strlen(text)) != 0) {
    *err = mysql_stmt_errno(stmt);
    *message = mysql_stmt_error(stmt);
    mysql_stmt_close(stmt);
    return nullptr;
  }
  if (b.entries.size() >= kStatementsKept) {
    size_t oldest = 0;
    for (size_t i = 1; i < b.entries.size(); ++i) {
      if (b.entries[i].used < b.entries[oldest].used) oldest = i;
    }
    close_entry(b.entries[oldest]);
    b.entries.erase(b.entries.begin() + static_cast<long>(oldest));
  }
  b.entries.push_back({text, stmt, b.clock});
  return stmt;
}

enum_field_types field_type(BulkValueType t) {
  switch (t) {
    case kBulkU8:
      return MYSQL_TYPE_TINY;
    case kBulkU16:
      return MYSQL_TYPE_SHORT;
    case kBulkU32:
      return MYSQL_TYPE_LONG;
    case kBulkU64:
      return MYSQL_TYPE_LONGLONG;
    case kBulkBytes:
      // Blob parameters reach the server as binary strings: the bytes of an address are stored as
      // they are, never converted from the connection's character set.
      return MYSQL_TYPE_BLOB;
    default:
      return MYSQL_TYPE_STRING;
  }
}

// Rows per parameter set. MariaDB runs a bulk execution as one INSERT whose VALUES list is the
// statement's own, once per parameter set, and MyISAM only caches the rows of an INSERT of more than
// ten rows: a one-row statement writes every row to the data file on its own (a pwrite each, most of
// the server's time for a row). Sixteen rows a set let the rows of a whole batch reach the file in
// a few writes; the server's time per row fell to a quarter (bench/README.md, "Insert forms").
constexpr uint32_t kRowsPerSet = 16;

// The statement of `statement`'s one VALUES group repeated `groups` times.
std::string grouped_statement(const char* statement, uint32_t groups) {
  std::string text = statement;
  const size_t values = text.rfind(" VALUES ");
  if (values == std::string::npos) return text;
  const std::string group = text.substr(values + 8);
  text.reserve(text.size() + (group.size() + 1) * groups);
  for (uint32_t g = 1; g < groups; ++g) {
    text += ',';
    text += group;
  }
  return text;
}

// One bulk execution of `sets` parameter sets of `groups` consecutive records each; 0, or the error
// number with `message` set.
unsigned execute_sets(DbSession* s, const char* statement, const BulkField* fields, unsigned field_count,
                      char* base, size_t row_size, uint32_t groups, uint32_t sets, std::string* message,
                      uint64_t* affected) {
  unsigned err = 0;
  MYSQL_STMT* stmt = prepared(s, statement, &err, message);
  if (stmt == nullptr) return err != 0 ? err : CR_UNKNOWN_ERROR;
  std::vector<MYSQL_BIND> binds(static_cast<size_t>(field_count) * groups);
  for (uint32_t g = 0; g < groups; ++g) {
    char* record = base + row_size * g;
    for (unsigned i = 0; i < field_count; ++i) {
      MYSQL_BIND& b = binds[static_cast<size_t>(g) * field_count + i];
      memset(&b, 0, sizeof b);
      const BulkField& f = fields[i];
      b.buffer_type = field_type(f.type);
      b.buffer = record + f.offset;
      if (f.type == kBulkBytes || f.type == kBulkText) {
        b.buffer_length = f.capacity;
        b.length = reinterpret_cast<unsigned long*>(record + f.length_offset);
      } else {
        b.is_unsigned = 1;
      }
    }
  }
  unsigned int array_size = sets;
  size_t set_size = row_size * groups;
  if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &array_size) != 0 ||
      mysql_stmt_attr_set(stmt, STMT_ATTR_ROW_SIZE, &set_size) != 0 ||
      mysql_stmt_bind_param(stmt, binds.data()) != 0 || mysql_stmt_execute(stmt) != 0) {
    err = mysql_stmt_errno(stmt);
    *message = mysql_stmt_error(stmt);
    // A statement that failed is prepared afresh for the next batch: nothing of its state is trusted.
    drop_statement(s, statement);
    return err != 0 ? err : CR_UNKNOWN_ERROR;
  }
  const my_ulonglong n = mysql_stmt_affected_rows(stmt);
  if (n != static_cast<my_ulonglong>(-1)) *affected += n;
  return 0;
}

// The rows from `*done` on: whole sets of kRowsPerSet rows, then the rest one row a set. `*done`
// advances by what the server acknowledged, so a retry after a lost connection goes on from there.
unsigned execute(DbSession* s, const char* statement, const std::string& grouped, const BulkField* fields,
                 unsigned field_count, const void* records, size_t row_size, uint32_t rows, uint32_t* done,
                 std::string* message, uint64_t* affected) {
  auto* base = static_cast<char*>(const_cast<void*>(records));
  const uint32_t sets = (rows - *done) / kRowsPerSet;
  if (sets > 0) {
    const unsigned err = execute_sets(s, grouped.c_str(), fields, field_count, base + row_size * *done,
                                      row_size, kRowsPerSet, sets, message, affected);
    if (err != 0) return err;
    *done += sets * kRowsPerSet;
  }
  if (*done < rows) {
    const unsigned err = execute_sets(s, statement, fields, field_count, base + row_size * *done, row_size, 1,
                                      rows - *done, message, affected);
    if (err != 0) return err;
    *done = rows;
  }
  return 0;
}

}  // namespace

int db_bulk_supported(DbSession** slot) {
  if (slot == nullptr || *slot == nullptr || (*slot)->handle == nullptr) return -1;
  MYSQL* h = (*slot)->handle;
  if (mysql_get_server_version(h) == 0) return -1;
  if (g_settings.test_server_no_bulk != 0) return 0;
  unsigned long capabilities = 0;
  unsigned long extended = 0;
  if (mariadb_get_infov(h, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities) != 0 ||
      mariadb_get_infov(h, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0) {
    return 0;
  }
  // A MySQL server announces CLIENT_MYSQL and none of MariaDB's extended capabilities.
  if ((capabilities & CLIENT_MYSQL) != 0) return 0;
  return (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0 ? 1 : 0;
}

bool db_insert_binary(DbSession** slot) {
  if (g_settings.insert_form == kInsertFormText) return false;
  // The last answer of each session slot a process writes through (its own, a flow-table one).
  static DbSession** slots[4] = {};
  static int answers[4] = {-1, -1, -1, -1};
  static bool fallback_said = false;
  static bool binary_said = false;
  int i = 0;
  while (i < 3 && slots[i] != nullptr && slots[i] != slot) ++i;
  slots[i] = slot;
  const int now = db_bulk_supported(slot);
  if (now >= 0) answers[i] = now;
  if (answers[i] > 0 && !binary_said) {
    binary_said = true;
    log_write(6, "rows are sent as prepared bulk inserts");
  }
  if (answers[i] != 0) return answers[i] > 0;
  if (!fallback_said) {
    fallback_said = true;
    log_write(g_settings.insert_form == kInsertFormBinary ? 3 : 5,
              "the database server takes no bulk inserts - rows are sent as text INSERT statements");
  }
  return false;
}

int db_bulk_insert(DbSession** slot, const char* statement, const BulkField* fields, unsigned field_count,
                   const void* records, size_t row_size, uint32_t rows, int retries) {
  if (slot == nullptr || *slot == nullptr) return -1;
  bool reopened = false;
  const std::string grouped = grouped_statement(statement, kRowsPerSet);
  uint32_t done = 0;
  // What the executions that were answered stored: the caller keeps its count of the table's rows
  // by it (db_affected_rows), and the last execution's answer alone tells only its own rows.
  uint64_t affected = 0;
  const auto stored = [&affected](DbSession* s) {
    s->last_bulk = true;
    s->bulk_rows = affected;
    return 0;
  };
  for (;;) {
    DbSession* s = *slot;
    s->last_bulk = false;
    std::string message;
    unsigned err = execute(s, statement, grouped, fields, field_count, records, row_size, rows, &done,
                           &message, &affected);
    if (err == 0) {
      metrics_db_state(1);
      return stored(s);
    }
    if (err == 23 || err == 24 || err == 1041) {
      log_write(3, "flushing all tables - out of res detected! Increase open_files limit.");
      mysql_query(s->handle, "FLUSH TABLES");
      err = execute(s, statement, grouped, fields, field_count, records, row_size, rows, &done, &message,
                    &affected);
      if (err == 0) return stored(s);
    }
    log_write(3, "query: %.4096s (%u rows)", statement, rows);
    log_write(3, "query[err]: %.254s", message.c_str());
    if (mysql_ping(s->handle) == 0) return -3;
    metrics_db_state(0);
    if (retries == 0 || reopened) return -2;
    if (db_reopen(slot, retries) != 0) return -2;
    reopened = true;
  }
}

void db_bulk_forget(DbSession* s) {
  if (s == nullptr || s->bulk == nullptr) return;
  for (auto& e : s->bulk->entries) close_entry(e);
  delete s->bulk;
  s->bulk = nullptr;
}
