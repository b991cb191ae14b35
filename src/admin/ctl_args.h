// The command line of velmctl: options of one command, the database to reach, exit statuses.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/db_session.h"

constexpr int kExitOk = 0;
constexpr int kExitWrong = 1;  // the answer is bad news: not found, unhealthy
constexpr int kExitUsage = 2;  // bad command line, configuration or database trouble

struct OptionSpec {
  const char* name;  // long name without "--"
  char short_name;   // 0 for none
  bool takes_value;
};

struct Args {
  std::map<std::string, std::string> values;  // long name -> value ("" for flags)
  std::vector<std::string> positional;
  bool has(const std::string& name) const { return values.count(name) != 0; }
  const char* get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second.c_str();
  }
};

// The options every command takes: -c/--config, --host, --port, --database, --user, --format, -h/--help.
std::vector<OptionSpec> with_common_options(std::vector<OptionSpec> specs);

// Parses argv[start..argc). 0, or -1 with *error naming the bad option.
int parse_args(int argc, char** argv, int start, const std::vector<OptionSpec>& specs, Args* args,
               std::string* error);

// "velmctl COMMAND: message" on standard error; returns `status`.
int fail(const char* command, int status, const std::string& message);

// Whole-text decimal number within [lo, hi]; 0 or -1.
int parse_number(const char* text, long long lo, long long hi, long long* value);

// Reads the configuration (-c, else velmd.conf or /etc/netflow/velmd.conf when present), applies
// --host/--port/--database/--user and opens the session. kExitOk, or kExitUsage after its message.
int ctl_connect(const char* command, const Args& args, DbSession** db);
// The unit id of the configuration file (1 when there is none); valid after ctl_connect.
int ctl_unit_id();
// Seconds of whole per-minute history the daemon keeps in x_util by the configuration file's
// util_history (the default without a file); valid after ctl_connect.
int32_t ctl_util_history();

struct CollectorRow {
  unsigned id = 0;
  std::string name;
  int id_unit = 0;
  int id_db = 0;
  int port = 0;
  int enabled = 0;
};
// A collector by id (digits) or exact name. kExitOk, kExitWrong (none or several) or kExitUsage
// (statement failed), with *error set unless kExitOk.
int find_collector(DbSession** db, const std::string& wanted, CollectorRow* row, std::string* error);

// The session that reaches the flow tables of `id_db` ([database_N] of the configuration), or
// `own` when the process's own session does. nullptr when it cannot be opened.
DbSession** ctl_flow_session(int id_db, DbSession** own, DbSession** separate);
