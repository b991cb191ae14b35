// Keeping the flow tables and their registry consistent: leftovers of interrupted aggregations,
// tables of unknown collectors, tables missing from the registry and registry rows without a table.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aggregate/agg_state.h"
#include "aggregate/table_maintenance.h"
#include "core/calendar.h"
#include "core/child.h"
#include "core/clock_guard.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"
#include "db/table_registry.h"

namespace {

bool flow_letter(char c) {
  return c != '\0' && strchr("dhmopqrw", c) != nullptr;
}

// The first column of every row of a statement on the flow-table session; false when it failed.
bool first_column(const std::string& sql, std::vector<std::string>* out) {
  MYSQL_RES* result = db_select(g_agg.flow, sql.c_str(), 1);
  if (result == nullptr) return false;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] != nullptr) out->emplace_back(row[0]);
  }
  db_free_result(result);
  return true;
}

// Column numbers of `Id`, `db` and `Info` in a processlist result.
void processlist_columns(MYSQL_RES* result, int* id, int* db, int* info) {
  *id = 0;
  *db = 3;
  *info = 7;
  unsigned n = db_num_fields(result);
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_FIELD* f = db_fetch_field(result);
    if (f == nullptr || f->name == nullptr) break;
    if (strcasecmp(f->name, "Id") == 0) *id = static_cast<int>(i);
    if (strcasecmp(f->name, "db") == 0) *db = static_cast<int>(i);
    if (strcasecmp(f->name, "Info") == 0) *info = static_cast<int>(i);
  }
}

// Threads of other databases of the same server (another installation's unit) are not ours to kill.
bool same_database(const char* thread_db) {
  DbSession* s = *g_agg.flow;
  if (s == nullptr || s->database == nullptr || s->database[0] == '\0') return true;
  return thread_db != nullptr && strcmp(thread_db, s->database) == 0;
}

int kill_round(const std::string& pattern, const char* table) {
  MYSQL_RES* result = db_select(g_agg.flow, "SHOW PROCESSLIST", 1);
  if (result == nullptr) return 0;
  int id_col = 0;
  int db_col = 0;
  int info_col = 0;
  processlist_columns(result, &id_col, &db_col, &info_col);
  const int columns = static_cast<int>(db_num_fields(result));
  std::vector<std::string> victims;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (id_col >= columns || info_col >= columns) break;
    const char* id = row[id_col];
    const char* info = row[info_col];
    if (id == nullptr || id[0] == '\0' || info == nullptr) continue;
    if (strstr(info, pattern.c_str()) == nullptr) continue;
    if (db_col < columns && !same_database(row[db_col])) continue;
    victims.emplace_back(id);
  }
  db_free_result(result);
  for (const std::string& id : victims) {
    log_write(4, "killing another thread[%s] which is working with my table '%s'", id.c_str(), table);
    db_kill(g_agg.flow, strtoul(id.c_str(), nullptr, 10));
  }
  return static_cast<int>(victims.size());
}

}  // namespace

bool flow_table_form(const char* name) {
  TableName parts{};
  if (name == nullptr || table_name_parse(name, &parts) != 0) return false;
  // The system writes ids without padding: "h07_..." is somebody else's name.
  return !(name[1] == '0' && name[2] != '_');
}

bool parse_dirty_range(const char* agg_w, int32_t* first, int32_t* last) {
  if (agg_w == nullptr) return false;
  int a = 0;
  int b = 0;
  int used = -1;
  if (sscanf(agg_w, "st>=%d AND st<=%d%n", &a, &b, &used) != 2 || used < 0) return false;
  if (static_cast<size_t>(used) != strlen(agg_w)) return false;
  *first = a;
  *last = b;
  return true;
}

int kill_table_users(const char* table, const char* prefix, const char* suffix) {
  const std::string pattern = std::string(prefix) + table + suffix;
  bool killed = false;
  while (kill_round(pattern, table) > 0) {
    killed = true;
    sleep_seconds(static_cast<unsigned>(scaled_seconds(5)));
  }
  if (!killed) return 0;
  log_write(5, "all threads which worked with my table '%s' were killed", table);
  return 1;
}

int clean_temp_tables() {
  int result = 0;
  // Only this process's own two tables: another database id of the unit may share the database,
  // and its aggregation process is working with its own ones right now. "t1_agg" also matches
  // "t1_aggq", and "t1_2_agg" never matches "t1_20_agg".
  const std::string own = agg_temp_table(false);
  if (kill_table_users(own.c_str(), " ", "") != 0) {
    log_write(4, "tables were inconsistent, restarting process");
    result = 1;
  }
  std::vector<std::string> tables;
  if (!first_column(sql_printf("SHOW TABLES LIKE '%s%%'", own.c_str()), &tables)) {
    log_write(3, "check_threads failed, restarting process");
    return 2;
  }
  for (const std::string& name : tables) {
    if (name != own && name != agg_temp_table(true)) continue;
    log_write(6, "dropping temporary table %s", name.c_str());
    if (table_drop(g_agg.flow, name.c_str()) != 0) {
      log_write(3, "dropping temporary table %s FAILED", name.c_str());
      result += 10;
    }
  }
  return result;
}

int drop_foreign_tables() {
  MYSQL_RES* result = db_select(&g_child.db, "SELECT id from x_coll", 1);
  if (result == nullptr) return 4;
  std::set<std::string> known;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] != nullptr) known.emplace(row[0]);
  }
  db_free_result(result);

  std::vector<std::string> tables;
  if (!first_column("SHOW TABLES", &tables)) return 0;
  int sum = 0;
  for (const std::string& name : tables) {
    if (!flow_letter(name[0])) continue;
    // The flow database is often the front end's database too: only names of this system's own
    // form are taken for flow tables; everything else is left alone.
    if (!flow_table_form(name.c_str())) {
      if (!g_agg.foreign_logged) {
        log_write(4, "table '%s' is not a flow table, leaving it alone (further ones are not reported)",
                  name.c_str());
        g_agg.foreign_logged = true;
      }
      continue;
    }
    const std::string cid = name.substr(1, name.find('_') - 1);
    if (known.count(cid) != 0) continue;
    log_write(6, "dropping table '%s' (unknown collector)", name.c_str());
    sum += 100;
    if (table_drop(g_agg.flow, name.c_str()) != 0) {
      log_write(3, "dropping table '%s' (unknown collector) FAILED", name.c_str());
    }
  }
  return sum;
}

int register_found_table(const char* name) {
  log_write(4, "adding unregistered table '%s' into x_table", name);
  std::string fields;
  std::vector<std::string> columns;
  if (first_column(sql_printf("DESC %s", sql_identifier(name).c_str()), &columns)) {
    for (const std::string& c : columns) {
      if (!fields.empty()) fields += ',';
      fields += c;
    }
  }
  std::string sql = sql_printf("INSERT INTO x_table (name,id_db,field,st,et) VALUES ('%s',%d,'%s','%d','%d')",
                               sql_literal(g_agg.flow, name).c_str(), g_agg.id_db,
                               sql_literal(g_agg.flow, fields.c_str()).c_str(), table_start_time(name),
                               table_end_time(name));
  return db_query(g_agg.flow, sql.c_str(), 1);
}

int reconcile_registry(int32_t cid) {
  return reconcile_registry_at(cid, agg_now());
}

int reconcile_registry_at(int32_t cid, int32_t now) {
  std::vector<std::string> listed;
  if (!first_column(sql_printf("SHOW TABLES LIKE '_%d\\_%%'", cid), &listed)) return 1;
  std::vector<std::string> existing;
  // Tables of other applications ("h7_notes") are neither registered nor dropped.
  for (std::string& name : listed) {
    if (flow_letter(name[0]) && flow_table_form(name.c_str())) existing.push_back(std::move(name));
  }
  std::sort(existing.begin(), existing.end());

  std::vector<std::string> registered;
  MYSQL_RES* result = db_select(
      g_agg.flow, sql_printf("SELECT name,flag FROM x_table WHERE name LIKE '_%d\\_%%'", cid).c_str(), 1);
  if (result == nullptr) return 2;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] != nullptr) registered.emplace_back(row[0]);
  }
  db_free_result(result);
  std::sort(registered.begin(), registered.end());

  int sum = 0;
  for (const std::string& name : registered) {
    // A registry row names a table to drop only when the name is one this system makes.
    if (!flow_table_form(name.c_str())) continue;
    if (static_cast<int64_t>(table_start_time(name.c_str())) <= static_cast<int64_t>(now) + 7300) continue;
    log_write(3, "clearing table '%s' with future date", name.c_str());
    table_drop(g_agg.flow, name.c_str());
    table_unregister(g_agg.flow, name.c_str());
    sum += 10;
  }
  if (sum != 0) return sum;

  size_t e = 0;
  size_t r = 0;
  while (e < existing.size() || r < registered.size()) {
    const bool take_registered =
        e == existing.size() || (r < registered.size() && registered[r] < existing[e]);
    if (take_registered) {
      const char* name = registered[r++].c_str();
      log_write(4, "removing record '%s' from x_table", name);
      if (table_unregister(g_agg.flow, name) != 0) {
        log_write(3, "error while deleting x_table entry '%s'", name);
        sum += 10000;
      }
      continue;
    }
    if (r < registered.size() && registered[r] == existing[e]) {
      ++r;
      ++e;
      continue;
    }
    const char* name = existing[e++].c_str();
    switch (name[0]) {
      case 'h':
        log_write(4, "adding unregistered table '%s' into x_table", name);
        if (table_register(g_agg.flow, name, g_agg.id_db, nullptr, "W", "") != 0) {
          log_write(3, "error while creating new x_table entry '%s'", name);
          sum += 100;
        }
        break;
      case 'o':
      case 'p':
      case 'q':
      case 'r':
        register_found_table(name);
        break;
      default:  // d, w, m: a remnant of an aggregation whose registration never happened
        log_write(4, "removing unregistered table '%s'", name);
        if (table_drop(g_agg.flow, name) != 0) {
          log_write(3, "error while droping table '%s'", name);
          sum += 1000;
        }
        break;
    }
  }
  if (sum == 0) table_registry_copy(&g_child.db, g_agg.flow, g_agg.id_db);
  return sum;
}

int recover_dirty(int32_t cid) {
  std::string sql =
      sql_printf("SELECT name,agg_c,agg_w FROM x_table WHERE name LIKE '_%d\\_%%' AND agg_w!=''", cid);
  MYSQL_RES* result = db_select(g_agg.flow, sql.c_str(), 1);
  // Without the list an interrupted aggregation could be completed on top of its leftovers: restart.
  if (result == nullptr) return 1;
  struct Dirty {
    std::string name;
    std::string agg_c;
    std::string agg_w;
  };
  std::vector<Dirty> dirty;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    // Rows of other names are not this system's to clean: no DELETE or DROP is ever aimed at them.
    if (row[0] == nullptr || !flow_table_form(row[0])) continue;
    dirty.push_back({row[0], row[1] != nullptr ? row[1] : "", row[2] != nullptr ? row[2] : ""});
  }
  db_free_result(result);

  for (const Dirty& d : dirty) {
    const char* name = d.name.c_str();
    if (!d.agg_c.empty()) {
      log_write(4, "clearing dirty aggregation in table %s (recovery mode)", name);
      // The condition is rebuilt from its numbers: the registry is written by others too, and its
      // text must not decide what the DELETE does.
      int32_t first = 0;
      int32_t last = 0;
      if (!parse_dirty_range(d.agg_w.c_str(), &first, &last)) {
        log_write(3, "error while recovering table %s!", name);
        aggregation_exit(1);
        return 1;
      }
      kill_table_users(name, "INSERT INTO ", " ");
      const std::string table = sql_identifier(name);
      db_query(g_agg.flow, sql_printf("LOCK TABLES %s WRITE", table.c_str()).c_str(), 1);
      if (db_query(g_agg.flow,
                   sql_printf("DELETE FROM %s WHERE st>=%d AND st<=%d", table.c_str(), first, last).c_str(),
                   1) != 0) {
        db_query(g_agg.flow, "UNLOCK TABLES", 1);
        log_write(3, "error while recovering table %s!", name);
        aggregation_exit(1);
        return 1;
      }
      db_query(g_agg.flow, "UNLOCK TABLES", 1);
      db_query(g_agg.flow,
               sql_printf("UPDATE x_table SET agg_w='',flag='' WHERE name='%s'",
                          sql_literal(g_agg.flow, name).c_str())
                   .c_str(),
               1);
    } else {
      log_write(4, "clearing dirty aggragation in table %s (drop mode)", name);
      table_drop(g_agg.flow, name);
      table_unregister(g_agg.flow, name);
    }
    log_write(4, "clearing dirty aggregation in table %s (finished)", name);
  }
  if (!dirty.empty()) return static_cast<int>(dirty.size());
  table_registry_copy(&g_child.db, g_agg.flow, g_agg.id_db);
  return 0;
}

int drop_old_tables(int32_t cid, const char* family, int32_t keep, const char* only) {
  std::vector<std::string> names;
  std::string sql = sql_printf(
      "SELECT name from x_table WHERE name LIKE '%s%d\\_%%' AND flag='' ORDER BY name DESC", family, cid);
  if (!first_column(sql, &names)) return 1;
  // Names read back from the registry: only those of this system's own form are counted and dropped.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) { return !flow_table_form(name.c_str()); }),
              names.end());
  for (size_t i = keep > 0 ? static_cast<size_t>(keep) : 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    if (only != nullptr && strcmp(only, name) != 0) continue;
    if (agg_source_held(name)) {
      if (agg_first_in_hour(std::string("held ") + name, agg_now()))
        log_write(4, "keeping old table %s - its rows have not reached their target yet", name);
      continue;
    }
    log_write(5, "dropping old table %s", name);
    table_drop(g_agg.flow, name);
    table_unregister(g_agg.flow, name);
  }
  table_registry_copy(&g_child.db, g_agg.flow, g_agg.id_db);
  return 0;
}
