// The ceiling for storing flows: copies every row of an hourly flow table into an identical empty
// table from one client, as fast as the server takes them, once with multi-row INSERT statements,
// twice with prepared bulk inserts of the same rows (one row to a parameter set, and sixteen as the
// daemon sends them: with the multi-row statements, the daemon's two insert forms) and once as
// LOAD DATA LOCAL of the same rows as tab-separated text handed over from memory (a form the
// daemon does not use: measured to see what the server's statement parsing costs), and prints the
// rate and the server's processor time per row of each (from /proc/<pid>/stat of the server named
// by @@pid_file, so for a server on this machine; 0 elsewhere).
// Usage: insert_ceiling HOST PORT DATABASE SOURCE_TABLE [ROWS_PER_INSERT]
#include <mysql.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

void die(MYSQL* c, const char* what) {
  fprintf(stderr, "insert_ceiling: %s: %s\n", what, mysql_error(c));
  exit(1);
}

void run(MYSQL* c, const std::string& sql) {
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) die(c, sql.substr(0, 80).c_str());
}

// Processor time the server process has used so far, in nanoseconds; 0 when it cannot be read.
uint64_t server_cpu_ns(MYSQL* c) {
  run(c, "SELECT @@pid_file");
  MYSQL_RES* r = mysql_store_result(c);
  MYSQL_ROW row = r != nullptr ? mysql_fetch_row(r) : nullptr;
  std::string pid_file = row != nullptr && row[0] != nullptr ? row[0] : "";
  if (r != nullptr) mysql_free_result(r);
  std::ifstream pf(pid_file);
  long pid = 0;
  if (!(pf >> pid)) return 0;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string word;
  for (size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      f.push_back(word);
      word.clear();
    } else {
      word += text[i];
    }
  }
  if (f.size() < 13) return 0;  // utime and stime are fields 14 and 15 of the line
  const uint64_t ticks = std::stoull(f[11]) + std::stoull(f[12]);
  return ticks * 1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

// The rows of one column list as bulk records: each value at its column's width, a binary column as
// up to 16 bytes and its length.
struct Family {
  std::string statement;
  std::vector<MYSQL_BIND> binds;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> length_offsets;
  size_t record = 0;
  std::vector<std::vector<char>> batches;  // per_insert records each
  std::vector<unsigned> counts;
};

// LOAD DATA LOCAL reads its "file" through these: the client hands over one batch of rows from
// memory, so no file is written and only the server's side is timed.
struct LocalBatch {
  const std::string* text = nullptr;
  size_t at = 0;
};

int local_init(void** ptr, const char*, void* userdata) {
  auto* b = static_cast<LocalBatch*>(userdata);
  b->at = 0;
  *ptr = b;
  return 0;
}

int local_read(void* ptr, char* buf, unsigned int length) {
  auto* b = static_cast<LocalBatch*>(ptr);
  const size_t n = std::min<size_t>(length, b->text->size() - b->at);
  memcpy(buf, b->text->data() + b->at, n);
  b->at += n;
  return static_cast<int>(n);
}

void local_end(void*) {}

int local_error(void*, char* message, unsigned int length) {
  snprintf(message, length, "batch not readable");
  return 1;
}

// A value in LOAD DATA's default text form: tab, newline, backslash and NUL escaped.
void append_escaped(std::string& out, const char* v, unsigned long n) {
  for (unsigned long i = 0; i < n; ++i) {
    switch (v[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += v[i];
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: insert_ceiling HOST PORT DATABASE SOURCE_TABLE [ROWS_PER_INSERT]\n");
    return 2;
  }
  const std::string source = argv[4];
  const std::string target = source + "_ceiling";
  const size_t per_insert = argc > 5 ? strtoul(argv[5], nullptr, 10) : 2000;
  MYSQL* c = mysql_init(nullptr);
  const unsigned int local_infile = 1;
  mysql_options(c, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (mysql_real_connect(c, argv[1], "root", "", argv[3], static_cast<unsigned>(atoi(argv[2])), nullptr, 0) ==
      nullptr) {
    die(c, "connect");
  }
  run(c, "DROP TABLE IF EXISTS " + target);
  run(c, "CREATE TABLE " + target + " LIKE " + source);

  // The statements are built before the clock starts: only the server's work is timed.
  run(c, "SELECT * FROM " + source);
  MYSQL_RES* result = mysql_use_result(c);
  if (result == nullptr) die(c, "select");
  unsigned fields = mysql_num_fields(result);
  const MYSQL_FIELD* types = mysql_fetch_fields(result);
  std::vector<bool> binary(fields);
  std::string plain_columns;  // every column but the binary ones
  for (unsigned i = 0; i < fields; ++i) {
    binary[i] = types[i].type == MYSQL_TYPE_VAR_STRING || types[i].type == MYSQL_TYPE_STRING ||
                types[i].type == MYSQL_TYPE_BLOB;
    if (binary[i]) continue;
    if (!plain_columns.empty()) plain_columns += ',';
    plain_columns += types[i].name;
  }
  // Rows go out as the daemon writes them: rows whose binary columns (the IPv6 addresses) are all
  // empty in statements that leave those columns to their default, the others with every column
  // and their addresses in hexadecimal.
  struct Open {
    std::string head;
    std::string sql;
    size_t rows = 0;
  };
  Open plain{"INSERT INTO " + target + " (" + plain_columns + ") VALUES ", {}};
  Open full{"INSERT INTO " + target + " VALUES ", {}};
  Family bulk[2];  // 0: without the binary columns, 1: all
  struct Loads {
    std::string statement;
    std::vector<std::string> batches;  // per_insert rows each
    size_t rows = 0;
  } loads[2];
  loads[0].statement = "LOAD DATA LOCAL INFILE 'rows' INTO TABLE " + target + " (" + plain_columns + ")";
  loads[1].statement = "LOAD DATA LOCAL INFILE 'rows' INTO TABLE " + target;
  for (int k = 0; k < 2; ++k) {
    Family& b = bulk[k];
    b.statement = k == 0 ? plain.head : full.head;
    std::string marks;
    for (unsigned i = 0; i < fields; ++i) {
      if (binary[i] && k == 0) continue;
      marks += marks.empty() ? "(?" : ",?";
      MYSQL_BIND bind;
      memset(&bind, 0, sizeof bind);
      size_t width = 8;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      if (binary[i]) {
        width = 16;
        bind.buffer_type = MYSQL_TYPE_BLOB;
        bind.buffer_length = 16;
      } else if (types[i].type == MYSQL_TYPE_TINY) {
        width = 1;
        bind.buffer_type = MYSQL_TYPE_TINY;
      } else if (types[i].type == MYSQL_TYPE_SHORT) {
        width = 2;
        bind.buffer_type = MYSQL_TYPE_SHORT;
      } else if (types[i].type == MYSQL_TYPE_LONG || types[i].type == MYSQL_TYPE_INT24) {
        width = 4;
        bind.buffer_type = MYSQL_TYPE_LONG;
      }
      bind.is_unsigned = (types[i].flags & UNSIGNED_FLAG) != 0;
      b.record = (b.record + 7) / 8 * 8;
      b.offsets.push_back(static_cast<uint32_t>(b.record));
      b.record += width;
      if (binary[i]) {
        b.record = (b.record + 7) / 8 * 8;
        b.length_offsets.push_back(static_cast<uint32_t>(b.record));
        b.record += sizeof(unsigned long);
      } else {
        b.length_offsets.push_back(0);
      }
      b.binds.push_back(bind);
    }
    b.record = (b.record + 7) / 8 * 8;
    b.statement += marks + ")";
  }
  std::vector<std::string> statements;
  size_t rows = 0;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    bool any_address = false;
    for (unsigned i = 0; i < fields; ++i) any_address = any_address || (binary[i] && lengths[i] != 0);
    Open& to = any_address ? full : plain;
    Family& b = bulk[any_address ? 1 : 0];
    if (b.counts.empty() || b.counts.back() == per_insert) {
      b.batches.emplace_back(b.record * per_insert);
      b.counts.push_back(0);
    }
    char* record = b.batches.back().data() + b.record * b.counts.back()++;
    for (unsigned i = 0, k = 0; i < fields; ++i) {
      if (binary[i] && !any_address) continue;
      char* at = record + b.offsets[k];
      if (binary[i]) {
        const unsigned long n = lengths[i] < 16 ? lengths[i] : 16;
        memcpy(at, row[i], n);
        memcpy(record + b.length_offsets[k], &n, sizeof n);
      } else {
        const bool is_signed = !b.binds[k].is_unsigned;
        const uint64_t v =
            is_signed ? static_cast<uint64_t>(strtoll(row[i], nullptr, 10)) : strtoull(row[i], nullptr, 10);
        const size_t width = b.binds[k].buffer_type == MYSQL_TYPE_TINY    ? 1
                             : b.binds[k].buffer_type == MYSQL_TYPE_SHORT ? 2
                             : b.binds[k].buffer_type == MYSQL_TYPE_LONG  ? 4
                                                                          : 8;
        memcpy(at, &v, width);  // little-endian: the low bytes
      }
      ++k;
    }
    to.sql += to.rows == 0 ? to.head + "(" : ",(";
    bool first = true;
    for (unsigned i = 0; i < fields; ++i) {
      if (binary[i] && !any_address) continue;
      if (!first) to.sql += ',';
      first = false;
      if (row[i] == nullptr) {
        to.sql += "NULL";
      } else if (binary[i]) {
        if (lengths[i] == 0) {
          to.sql += "''";
        } else {
          static const char kHex[] = "0123456789abcdef";
          to.sql += "0x";
          for (unsigned long k = 0; k < lengths[i]; ++k) {
            const auto b = static_cast<unsigned char>(row[i][k]);
            to.sql += kHex[b >> 4];
            to.sql += kHex[b & 15];
          }
        }
      } else {
        to.sql += row[i];
      }
    }
    to.sql += ')';
    Loads& l = loads[any_address ? 1 : 0];
    if (l.rows % per_insert == 0) l.batches.emplace_back();
    std::string& line = l.batches.back();
    first = true;
    for (unsigned i = 0; i < fields; ++i) {
      if (binary[i] && !any_address) continue;
      if (!first) line += '\t';
      first = false;
      if (row[i] == nullptr) {
        line += "\\N";
      } else {
        append_escaped(line, row[i], lengths[i]);
      }
    }
    line += '\n';
    ++l.rows;
    ++rows;
    if (++to.rows == per_insert) {
      statements.push_back(std::move(to.sql));
      to.sql.clear();
      to.rows = 0;
    }
  }
  for (Open* o : {&plain, &full}) {
    if (o->rows > 0) statements.push_back(std::move(o->sql));
  }
  mysql_free_result(result);

  const uint64_t text_cpu0 = server_cpu_ns(c);
  auto start = std::chrono::steady_clock::now();
  for (const std::string& s : statements) run(c, s);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t text_cpu = server_cpu_ns(c) - text_cpu0;
  const std::string text_checksum = [&] {
    run(c, "CHECKSUM TABLE " + target);
    MYSQL_RES* r = mysql_store_result(c);
    MYSQL_ROW row = mysql_fetch_row(r);
    std::string v = row[1] != nullptr ? row[1] : "";
    mysql_free_result(r);
    return v;
  }();

  // The same rows again into an empty table, as prepared bulk inserts: first one row to a parameter
  // set, then as the daemon sends them, sixteen rows to a set and the rest of a batch one a set.
  struct BinaryRun {
    uint32_t rows_per_set;
    double seconds;
    uint64_t cpu;
    bool same;
  };
  BinaryRun runs[2] = {{1, 0, 0, false}, {16, 0, 0, false}};
  for (BinaryRun& run_form : runs) {
    run(c, "DROP TABLE " + target);
    run(c, "CREATE TABLE " + target + " LIKE " + source);
    // prepared[k][0]: one row a set; prepared[k][1]: rows_per_set rows a set.
    std::vector<std::array<MYSQL_STMT*, 2>> prepared;
    for (Family& b : bulk) {
      std::array<MYSQL_STMT*, 2> pair{};
      for (int g = 0; g < 2; ++g) {
        std::string text = b.statement;
        const std::string group = text.substr(text.rfind(" VALUES ") + 8);
        for (uint32_t i = 1; g == 1 && i < run_form.rows_per_set; ++i) text += "," + group;
        MYSQL_STMT* stmt = mysql_stmt_init(c);
        if (stmt == nullptr || mysql_stmt_prepare(stmt, text.data(), text.size()) != 0) die(c, "prepare");
        pair[static_cast<size_t>(g)] = stmt;
      }
      prepared.push_back(pair);
    }
    const uint64_t binary_cpu0 = server_cpu_ns(c);
    start = std::chrono::steady_clock::now();
    for (int k = 0; k < 2; ++k) {
      Family& b = bulk[k];
      for (size_t n = 0; n < b.batches.size(); ++n) {
        const uint32_t count = b.counts[n];
        uint32_t done = 0;
        while (done < count) {
          const uint32_t per_set = count - done >= run_form.rows_per_set ? run_form.rows_per_set : 1;
          unsigned int sets = (count - done) / per_set;
          MYSQL_STMT* stmt = prepared[static_cast<size_t>(k)][per_set > 1 ? 1 : 0];
          std::vector<MYSQL_BIND> binds;
          char* first = b.batches[n].data() + b.record * done;
          for (uint32_t g = 0; g < per_set; ++g) {
            for (size_t i = 0; i < b.binds.size(); ++i) {
              MYSQL_BIND bind = b.binds[i];
              bind.buffer = first + b.record * g + b.offsets[i];
              if (bind.buffer_type == MYSQL_TYPE_BLOB)
                bind.length = reinterpret_cast<unsigned long*>(first + b.record * g + b.length_offsets[i]);
              binds.push_back(bind);
            }
          }
          size_t set_size = b.record * per_set;
          if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &sets) != 0 ||
              mysql_stmt_attr_set(stmt, STMT_ATTR_ROW_SIZE, &set_size) != 0 ||
              mysql_stmt_bind_param(stmt, binds.data()) != 0 || mysql_stmt_execute(stmt) != 0) {
            fprintf(stderr, "insert_ceiling: bulk insert: %s\n", mysql_stmt_error(stmt));
            exit(1);
          }
          done += sets * per_set;
        }
      }
    }
    run_form.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run_form.cpu = server_cpu_ns(c) - binary_cpu0;
    for (auto& pair : prepared) {
      for (MYSQL_STMT* stmt : pair) mysql_stmt_close(stmt);
    }
    run(c, "CHECKSUM TABLE " + target);
    MYSQL_RES* r = mysql_store_result(c);
    MYSQL_ROW row = mysql_fetch_row(r);
    run_form.same = row[1] != nullptr && text_checksum == row[1];
    mysql_free_result(r);
  }

  // The same rows again into an empty table, as LOAD DATA LOCAL.
  run(c, "DROP TABLE " + target);
  run(c, "CREATE TABLE " + target + " LIKE " + source);
  LocalBatch local;
  mysql_set_local_infile_handler(c, local_init, local_read, local_end, local_error, &local);
  const uint64_t load_cpu0 = server_cpu_ns(c);
  start = std::chrono::steady_clock::now();
  bool loaded = true;
  for (const Loads& l : loads) {
    for (const std::string& batch : l.batches) {
      local.text = &batch;
      if (mysql_real_query(c, l.statement.data(), l.statement.size()) != 0) {
        // A server with local_infile off refuses the form: its figures are then left out.
        fprintf(stderr, "insert_ceiling: LOAD DATA LOCAL: %s\n", mysql_error(c));
        loaded = false;
        break;
      }
    }
    if (!loaded) break;
  }
  const double load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t load_cpu = server_cpu_ns(c) - load_cpu0;
  bool load_same = false;
  if (loaded) {
    run(c, "CHECKSUM TABLE " + target);
    MYSQL_RES* r = mysql_store_result(c);
    MYSQL_ROW row = mysql_fetch_row(r);
    load_same = row[1] != nullptr && text_checksum == row[1];
    mysql_free_result(r);
  }
  run(c, "DROP TABLE " + target);
  mysql_close(c);
  const double n = rows > 0 ? static_cast<double>(rows) : 1.0;
  printf("rows=%zu\nstatements=%zu\nseconds=%.3f\nrows_per_second=%.0f\nserver_ns_per_row=%.0f\n", rows,
         statements.size(), seconds, seconds > 0 ? rows / seconds : 0.0, text_cpu / n);
  for (const BinaryRun& b : runs) {
    // "binary" is the daemon's form (sixteen rows a set), "binary1" one row a set.
    const std::string name = b.rows_per_set == 1 ? "binary1" : "binary";
    printf("%s_seconds=%.3f\n%s_rows_per_second=%.0f\n%s_server_ns_per_row=%.0f\n", name.c_str(), b.seconds,
           name.c_str(), b.seconds > 0 ? rows / b.seconds : 0.0, name.c_str(), b.cpu / n);
    printf("%s_over_text_rate=%.2f\n%s_over_text_server_cpu=%.2f\n%s_same_checksum=%d\n", name.c_str(),
           b.seconds > 0 && seconds > 0 ? seconds / b.seconds : 0.0, name.c_str(),
           text_cpu > 0 ? static_cast<double>(b.cpu) / static_cast<double>(text_cpu) : 0.0, name.c_str(),
           b.same ? 1 : 0);
  }
  if (loaded) {
    printf("load_seconds=%.3f\nload_rows_per_second=%.0f\nload_server_ns_per_row=%.0f\n", load_seconds,
           load_seconds > 0 ? rows / load_seconds : 0.0, load_cpu / n);
    printf("load_over_text_rate=%.2f\nload_over_text_server_cpu=%.2f\nload_same_checksum=%d\n",
           load_seconds > 0 && seconds > 0 ? seconds / load_seconds : 0.0,
           text_cpu > 0 ? static_cast<double>(load_cpu) / static_cast<double>(text_cpu) : 0.0,
           load_same ? 1 : 0);
  }
  return 0;
}
