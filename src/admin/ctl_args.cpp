/*
 * Turns command-line words into option values, merges them with defaults and the configuration,
 * opens the database session and looks up collectors. The list from with_common_options tells
 * parse_args what to accept, and the Args it fills goes to ctl_connect. That call leaves the
 * merged result in process-wide settings, which ctl_unit_id, ctl_util_history and ctl_flow_session
 * read, so it must run before them. Parsing and lookup hand their error text back, while
 * ctl_connect prints its own through fail.
 */
#include "admin/ctl_args.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/settings.h"
#include "db/flow_session.h"
#include "db/sql_text.h"
#include "query/query_tables.h"

namespace {

Settings g_ctl_settings;
bool g_config_loaded = false;

bool file_exists(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

}  // namespace

std::vector<OptionSpec> with_common_options(std::vector<OptionSpec> specs) {
  specs.push_back({"config", 'c', true});
  specs.push_back({"host", 0, true});
  specs.push_back({"port", 0, true});
  specs.push_back({"database", 0, true});
  specs.push_back({"user", 0, true});
  specs.push_back({"format", 0, true});
  specs.push_back({"help", 'h', false});
  return specs;
}

int parse_args(int argc, char** argv, int start, const std::vector<OptionSpec>& specs, Args* args,
               std::string* error) {
  for (int i = start; i < argc; ++i) {
    std::string a = argv[i];
    const OptionSpec* option = nullptr;
    std::string value;
    bool inline_value = false;
    // A bare "--" fails this size test and the short-option test below, so like "-" or "-n5" it
    // counts as a positional word.
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      std::string name = a.substr(2);
      const size_t eq = name.find('=');
      // Only the first '=' splits: "--user=a=b" gives the value "a=b", and "--user=" gives an
      // empty value that still counts as given.
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        inline_value = true;
      }
      for (const OptionSpec& s : specs)
        if (name == s.name) option = &s;
      if (option == nullptr) {
        *error = "unknown option --" + name + " (see --help)";
        return -1;
      }
    } else if (a.size() == 2 && a[0] == '-' && a[1] != '-') {
      for (const OptionSpec& s : specs)
        if (s.short_name == a[1]) option = &s;
      if (option == nullptr) {
        *error = "unknown option " + a + " (see --help)";
        return -1;
      }
    } else {
      args->positional.push_back(a);
      continue;
    }
    if (option->takes_value && !inline_value) {
      if (i + 1 >= argc) {
        *error = "option --" + std::string(option->name) + " needs a value";
        return -1;
      }
      // The next word is taken whatever it looks like: "--host --port" stores "--port" as the
      // host. Advancing i keeps that word from being parsed again.
      value = argv[++i];
    } else if (!option->takes_value && inline_value) {
      *error = "option --" + std::string(option->name) + " takes no value";
      return -1;
    }
    // Values are keyed by the long name, so "-c a --config b" is caught as a repeat too.
    if (args->values.count(option->name) != 0) {
      *error = "option --" + std::string(option->name) + " given twice";
      return -1;
    }
    args->values[option->name] = value;
  }
  return 0;
}

int fail(const char* command, int status, const std::string& message) {
  fprintf(stderr, "velmctl%s%s: %s\n", command && *command ? " " : "", command ? command : "",
          message.c_str());
  return status;
}

int parse_number(const char* text, long long lo, long long hi, long long* value) {
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  // strtoll reports overflow through errno but never clears it, so an old error would make a good
  // number fail.
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return -1;
  // strtoll skips leading blanks and accepts a plus sign, so " 5" and "+3" get past the checks
  // above and are turned away here.
  if (!(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return -1;
  *value = v;
  return 0;
}

int ctl_connect(const char* command, const Args& args, DbSession** db) {
  Settings& s = g_ctl_settings;
  s.unit_id = 1;
  s.hostname = "";
  s.port = 3306;
  s.database = "nf";
  s.username = "root";
  s.password = "";
  const char* path = args.get("config");
  // Without -c and without either file the defaults stand and this is no error; a path from -c
  // goes to config_load with no existence check here.
  if (path != nullptr || file_exists("velmd.conf") || file_exists("/etc/netflow/velmd.conf")) {
    ConfigVariable rows[64];
    const int n = settings_variable_table(&s, rows, 64);
    if (config_load(path, rows, n) != 0)
      return fail(command, kExitUsage,
                  "cannot use the configuration file (see the line above); name another with -c");
    g_config_loaded = true;
  }
  // These follow the file so that the command line wins. The settings keep pointers into the
  // strings of args, which must therefore outlive their use.
  if (const char* v = args.get("host")) s.hostname = v;
  if (const char* v = args.get("database")) s.database = v;
  if (const char* v = args.get("user")) s.username = v;
  if (const char* v = args.get("port")) {
    long long port = 0;
    if (parse_number(v, 1, 65535, &port) != 0)
      return fail(command, kExitUsage, "--port '" + std::string(v) + "' is not a port number (1..65535)");
    s.port = static_cast<int>(port);
  }
  *db = db_open(s.hostname, s.port, s.database, s.username, s.password, 1);
  if (*db == nullptr) {
    // The session layer stays quiet; one more attempt gives the server's own reason.
    std::string reason = "unknown reason";
    if (MYSQL* m = mysql_init(nullptr)) {
      mysql_options(m, MYSQL_READ_DEFAULT_GROUP, "mysql");
      // An empty host is passed as NULL, which the client library takes as the local host. If this
      // attempt succeeds, the reason stays "unknown reason".
      if (mysql_real_connect(m, *s.hostname ? s.hostname : nullptr, s.username, s.password, s.database,
                             static_cast<unsigned>(s.port), nullptr, 0) == nullptr)
        reason = mysql_error(m);
      mysql_close(m);
    }
    return fail(command, kExitUsage,
                "cannot connect to database '" + std::string(s.database) + "' at " +
                    (*s.hostname ? std::string(s.hostname) : std::string("the local socket")) + ":" +
                    std::to_string(s.port) + " as '" + s.username + "': " + reason +
                    "; check [database] of the configuration or give --host/--port/--database/--user");
  }
  return kExitOk;
}

int ctl_unit_id() {
  return g_ctl_settings.unit_id;
}

int32_t ctl_util_history() {
  // Without a loaded file util_history was never filled in by ctl_connect, so the default takes
  // its place.
  return util_history_kept(g_config_loaded ? g_ctl_settings.util_history : kUtilHistoryDefault);
}

int find_collector(DbSession** db, const std::string& wanted, CollectorRow* row, std::string* error) {
  std::string where;
  long long id = 0;
  // Digits win over names: "12" is searched as an id even if a collector has that name, while "0"
  // is below the range and is searched as a name.
  if (parse_number(wanted.c_str(), 1, 4294967295LL, &id) == 0) {
    where = "id=" + std::to_string(id);
  } else if (!wanted.empty() && wanted.size() <= 128) {
    where = "name='" + sql_literal(db, wanted.c_str()) + "'";
  } else {
    *error = "'" + wanted + "' is neither a collector id nor a collector name";
    return kExitUsage;
  }
  const std::string sql =
      "SELECT id,name,id_unit,id_db,port,enabled FROM x_coll WHERE " + where + " ORDER BY id";
  MYSQL_RES* res = db_select(db, sql.c_str(), 1);
  if (res == nullptr) {
    *error =
        "reading x_coll failed: " + db_error_text(db) + " (is the schema loaded? see velmctl schema check)";
    return kExitUsage;
  }
  int found = 0;
  std::string ids;
  // Reads on past a second match so that the message can list the ids, such as "3, 7". Each row
  // overwrites *row, so its content counts only with kExitOk.
  while (MYSQL_ROW r = db_fetch_row(res)) {
    ++found;
    if (!ids.empty()) ids += ", ";
    ids += r[0] ? r[0] : "";
    row->id = static_cast<unsigned>(strtoul(r[0] ? r[0] : "0", nullptr, 10));
    row->name = r[1] ? r[1] : "";
    row->id_unit = r[2] ? atoi(r[2]) : 0;
    row->id_db = r[3] ? atoi(r[3]) : 0;
    row->port = r[4] ? atoi(r[4]) : 0;
    row->enabled = r[5] ? atoi(r[5]) : 0;
  }
  db_free_result(res);
  if (found == 0) {
    *error = "no collector '" + wanted + "' (velmctl collector list shows them)";
    return kExitWrong;
  }
  if (found > 1) {
    *error = "the name '" + wanted + "' belongs to collectors " + ids + ": give the id";
    return kExitWrong;
  }
  return kExitOk;
}

DbSession** ctl_flow_session(int id_db, DbSession** own, DbSession** separate) {
  // With no configuration loaded there is no separate database to look up, so even a non-zero
  // id_db gets the own session.
  if (id_db == 0 || !g_config_loaded) return own;
  return flow_session_open(id_db, own, separate);
}
