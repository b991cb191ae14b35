// The ceiling for storing flows: copies every row of an hourly flow table into an identical empty
// table with multi-row INSERT statements from one client, as fast as the server takes them, and
// prints the rate. Usage: insert_ceiling HOST PORT DATABASE SOURCE_TABLE [ROWS_PER_INSERT]
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void die(MYSQL* c, const char* what) {
  fprintf(stderr, "insert_ceiling: %s: %s\n", what, mysql_error(c));
  exit(1);
}

void run(MYSQL* c, const std::string& sql) {
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) die(c, sql.substr(0, 80).c_str());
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
  std::vector<std::string> statements;
  size_t rows = 0;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    bool any_address = false;
    for (unsigned i = 0; i < fields; ++i) any_address = any_address || (binary[i] && lengths[i] != 0);
    Open& to = any_address ? full : plain;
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

  auto start = std::chrono::steady_clock::now();
  for (const std::string& s : statements) run(c, s);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run(c, "DROP TABLE " + target);
  mysql_close(c);
  printf("rows=%zu\nstatements=%zu\nseconds=%.3f\nrows_per_second=%.0f\n", rows, statements.size(), seconds,
         seconds > 0 ? rows / seconds : 0.0);
  return 0;
}
