// velmctl collector, device, filter, forward, detector: the configuration tables, every value
// checked before a statement is sent, every write one transaction and shown back.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "admin/ctl_args.h"
#include "admin/ctl_output.h"
#include "core/exporter_address.h"
#include "ctl/ctl_commands.h"
#include "db/sql_text.h"
#include "filter/filter.h"
#include "query/query_tables.h"

namespace {

const char kCollectorHelp[] =
    "usage: velmctl collector list\n"
    "       velmctl collector add --name NAME --port PORT [--unit N] [--db N] [--disabled] [SETTINGS]\n"
    "       velmctl collector set ID|NAME SETTINGS\n"
    "       velmctl collector enable|disable ID|NAME\n"
    "SETTINGS: --name NAME --port PORT --filter FID --forward FID --nh N --nd N --nw N --nm N\n"
    "          --fh/--fd/--fw/--fm FORMAT (comma-separated columns, e.g. sip,dip,proto,dp)\n"
    "Here --port is the collector's UDP port; the database's port comes from the configuration file.\n"
    "list needs SELECT on x_coll; the others INSERT/UPDATE on it. The daemon sees a change within 10 s.\n";

const char kDeviceHelp[] =
    "usage: velmctl device list\n"
    "       velmctl device add --ip A.B.C.D --name NAME [--sampling N] [--resampling N] [--autocoll]\n"
    "                          [--collector ID|NAME]\n"
    "Exporting devices: sampling multiplies every flow's counts; resampling N keeps one flow in N.\n"
    "--collector also lets that collector accept the device (x_devcoll). Rights: SELECT, INSERT on\n"
    "x_device and x_devcoll.\n";

const char kFilterHelp[] =
    "usage: velmctl filter list [--filter FID]\n"
    "       velmctl filter add --filter FID --cond RULE [--action allow|deny|modify] [--param RULE] [--prio "
    "N]\n"
    "       velmctl filter check RULE\n"
    "A RULE is items COLUMN OPERATOR NUMBER separated by commas (protoA6,dpL80I443): operators A =,\n"
    "B !=, C <, D >, E <=, F >=, L in list, M not in list (values separated by I). It is checked with\n"
    "the daemon's own parser before anything is written. Rights: SELECT, INSERT on x_filterr.\n";

const char kForwardHelp[] =
    "usage: velmctl forward list\n"
    "       velmctl forward add --forwarder FID --ip A.B.C.D --port PORT [--spoof]\n"
    "A collector whose --forward is FID sends a copy of every datagram to each target of FID.\n"
    "Rights: SELECT, INSERT on x_fwdr.\n";

const char kDetectorHelp[] =
    "usage: velmctl detector list [--collector ID|NAME]\n"
    "       velmctl detector set --collector ID|NAME --type TYPE [--p0 V .. --p9 V]\n"
    "                            [--e-cri V --e-urg V --e-imp V --e-war V --e-inf V --i-cri V ..]\n"
    "       velmctl detector off --collector ID|NAME --type TYPE\n"
    "TYPE: netscan (1), hostscan (2), icmpflood (11), synflood (12), udpflood (13), games (21), p2p (22).\n"
    "Parameters outside the range the detector uses are refused (velmctl detector list shows them);\n"
    "a threshold below 0 is unset. Rights: SELECT, INSERT, UPDATE, DELETE on x_na_cfg.\n";

struct ParamRange {
  int index;
  double lo, hi;
};
struct DetectorType {
  int na;
  const char* name;
  std::vector<ParamRange> params;
};
const DetectorType kDetectors[] = {
    {1, "netscan", {{0, 20, 500}, {1, 0, 99}}},
    {2, "hostscan", {{0, 5, 1000}}},
    {11, "icmpflood", {{0, 10, 10000}, {1, 10, 10000}}},
    {12, "synflood", {{0, 5, 1000}}},
    {13, "udpflood", {{0, 1000, 1000000}, {1, 500, 500000}, {2, 2, 50}}},
    {21, "games", {{0, 1, 50000}, {1, 2, 500000}}},
    {22, "p2p", {{0, 10, 10000}, {1, 1, 1000}}},
};

const DetectorType* detector_find(const std::string& text) {
  for (const DetectorType& d : kDetectors)
    if (text == d.name || text == std::to_string(d.na)) return &d;
  return nullptr;
}

// A value of the database as text for the output, "" for NULL.
std::string cell(const char* v) {
  return v == nullptr ? "" : v;
}

struct Session {
  DbSession* db = nullptr;
  ~Session() { db_close(&db, 1); }
};

int query_output(const char* command, DbSession** db, const std::string& sql,
                 const std::vector<OutputColumn>& columns, OutputFormat format) {
  MYSQL_RES* res = db_select(db, sql.c_str(), 1);
  if (res == nullptr)
    return fail(
        command, kExitUsage,
        "reading failed: " + db_error_text(db) + " (is the schema loaded and the user allowed to SELECT?)");
  Output out;
  out.columns = columns;
  const unsigned n = db_num_fields(res);
  while (MYSQL_ROW r = db_fetch_row(res)) {
    std::vector<std::string> row;
    for (unsigned i = 0; i < n; ++i) row.push_back(cell(r[i]));
    out.rows.push_back(std::move(row));
  }
  db_free_result(res);
  output_write(out, format, stdout);
  return kExitOk;
}

// Runs the statements as one transaction; kExitOk, or kExitUsage after a message and a rollback.
int write_all(const char* command, DbSession** db, const std::vector<std::string>& statements,
              long long* insert_id) {
  if (db_query(db, "START TRANSACTION", 0) != 0)
    return fail(command, kExitUsage, "cannot start a transaction: " + db_error_text(db));
  for (const std::string& s : statements) {
    if (db_query(db, s.c_str(), 0) != 0) {
      const std::string why = db_error_text(db);
      db_query(db, "ROLLBACK", 0);
      return fail(command, kExitUsage,
                  "nothing written: " + why + " (the user needs INSERT/UPDATE on the table)");
    }
    if (insert_id != nullptr && s.rfind("INSERT", 0) == 0 && *insert_id == 0)
      *insert_id = static_cast<long long>(mysql_insert_id((*db)->handle));
  }
  if (db_query(db, "COMMIT", 0) != 0)
    return fail(command, kExitUsage, "the commit failed: " + db_error_text(db));
  return kExitOk;
}

// Text for a name column: printable, at most `max` characters.
bool valid_name(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool valid_ipv4(const char* text) {
  in_addr a{};
  return text != nullptr && inet_pton(AF_INET, text, &a) == 1;
}

// Options that hold a number within a range, checked before anything is sent.
struct NumberOption {
  const char* option;
  const char* column;
  long long lo, hi;
};

int collect_numbers(const char* command, const Args& args, const std::vector<NumberOption>& numbers,
                    std::vector<std::string>* sets) {
  for (const NumberOption& n : numbers) {
    if (!args.has(n.option)) continue;
    long long v = 0;
    if (parse_number(args.get(n.option), n.lo, n.hi, &v) != 0)
      return fail(command, kExitUsage,
                  "--" + std::string(n.option) + " must be a number from " + std::to_string(n.lo) + " to " +
                      std::to_string(n.hi));
    sets->push_back(std::string(n.column) + "=" + std::to_string(v));
  }
  return kExitOk;
}

const std::vector<NumberOption> kCollectorNumbers = {{"port", "port", 1, 65535},
                                                     {"filter", "id_flt", 0, 2147483647},
                                                     {"forward", "id_fwd", 0, 2147483647},
                                                     {"nh", "nh", 1, 100000},
                                                     {"nd", "nd", 0, 100000},
                                                     {"nw", "nw", 0, 100000},
                                                     {"nm", "nm", 0, 100000},
                                                     {"unit", "id_unit", 0, 2147483647},
                                                     {"db", "id_db", 0, 2147483647}};

const char kCollectorColumns[] = "id,id_unit,id_db,port,enabled,name,id_flt,id_fwd,nh,nd,nw,nm,fh,fd";
const std::vector<OutputColumn> kCollectorOutput = {{"id", true},
                                                    {"unit", true},
                                                    {"db", true},
                                                    {"port", true},
                                                    {"enabled", true},
                                                    {"name"},
                                                    {"filter", true},
                                                    {"forward", true},
                                                    {"nh", true},
                                                    {"nd", true},
                                                    {"nw", true},
                                                    {"nm", true},
                                                    {"fh"},
                                                    {"fd"}};

// A format of flow-table columns: the tokens of the column table only.
bool valid_format(const std::string& text) {
  static const char* kTokens[] = {"sip",   "dip", "proto", "app", "sp",    "dp",    "nh",  "sif", "dif",
                                  "flags", "tos", "sas",   "das", "smask", "dmask", "ver", "rt"};
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string token =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool known = false;
    for (const char* t : kTokens) known = known || token == t;
    if (!known) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

int collector_settings(const char* command, DbSession** db, const Args& args,
                       std::vector<std::string>* sets) {
  if (int rc = collect_numbers(command, args, kCollectorNumbers, sets); rc != kExitOk) return rc;
  if (const char* name = args.get("name")) {
    if (!valid_name(name, 128))
      return fail(command, kExitUsage, "--name must be 1 to 128 printable characters");
    sets->push_back("name='" + sql_literal(db, name) + "'");
  }
  for (const char* f : {"fh", "fd", "fw", "fm"}) {
    if (const char* v = args.get(f)) {
      if (!valid_format(v))
        return fail(command, kExitUsage,
                    "--" + std::string(f) + " '" + v +
                        "' is not a list of columns "
                        "(sip,dip,proto,app,sp,dp,nh,sif,dif,flags,tos,sas,das,smask,dmask,ver,rt)");
      sets->push_back(std::string(f) + "='" + sql_literal(db, v) + "'");
    }
  }
  return kExitOk;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// Which item of a filter text the daemon's parser refuses, in words; "" when it accepts it.
std::string filter_problem(const std::string& text) {
  FilterCondition items[kFilterCapacity];
  size_t start = 0;
  int count = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    ++count;
    if (item.empty() || filter_parse(item.c_str(), items, kFilterCapacity) != 1)
      return "item " + std::to_string(count) + " '" + item +
             "' is not COLUMN OPERATOR NUMBER (e.g. dpA80, protoL6I17, sipA167772161): the daemon's parser "
             "refuses it";
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (count > kFilterCapacity - 1)
    return "the rule has " + std::to_string(count) + " items; the daemon uses only the first " +
           std::to_string(kFilterCapacity - 1) + ": split it into several rules";
  if (filter_parse(text.c_str(), items, kFilterCapacity) == kFilterCapacity + 1)
    return "the daemon's parser refuses the rule as a whole (an empty item or a trailing comma?)";
  return "";
}

int connect_for(const char* command, const Args& args, Session* s, OutputFormat* format) {
  if (const char* f = args.get("format"); f != nullptr && output_format_parse(f, format) != 0)
    return fail(command, kExitUsage, "--format must be table, csv or json");
  return ctl_connect(command, args, &s->db);
}

int need_action(const char* command, const Args& args, std::initializer_list<const char*> actions,
                size_t operands) {
  if (args.positional.empty()) return fail(command, kExitUsage, "give the action (see --help)");
  bool known = false;
  for (const char* a : actions) known = known || args.positional[0] == a;
  if (!known) return fail(command, kExitUsage, "unknown action '" + args.positional[0] + "' (see --help)");
  if (args.positional.size() != 1 + operands)
    return fail(
        command, kExitUsage,
        operands ? "velmctl " + std::string(command) + " " + args.positional[0] + " needs exactly one ID|NAME"
                 : "unexpected argument after '" + args.positional[0] + "'");
  return kExitOk;
}

}  // namespace

int cmd_collector(int argc, char** argv) {
  const char* command = "collector";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"name", 0, true},
                                      {"port", 0, true},
                                      {"unit", 0, true},
                                      {"db", 0, true},
                                      {"filter", 0, true},
                                      {"forward", 0, true},
                                      {"nh", 0, true},
                                      {"nd", 0, true},
                                      {"nw", 0, true},
                                      {"nm", 0, true},
                                      {"fh", 0, true},
                                      {"fd", 0, true},
                                      {"fw", 0, true},
                                      {"fm", 0, true},
                                      {"disabled", 0, false}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  // --port names the collector's UDP port here; the database port is given in the configuration.
  if (args.has("help")) return fputs(kCollectorHelp, stdout), kExitOk;
  const std::string action = args.positional.empty() ? "" : args.positional[0];
  const size_t operands = action == "set" || action == "enable" || action == "disable" ? 1 : 0;
  if (int rc = need_action(command, args, {"list", "add", "set", "enable", "disable"}, operands);
      rc != kExitOk)
    return rc;
  Args db_args = args;
  db_args.values.erase("port");
  if (action == "list" &&
      args.values.size() > (args.has("format") ? 1u : 0u) + (args.has("config") ? 1u : 0u) +
                               (args.has("host") ? 1u : 0u) + (args.has("database") ? 1u : 0u) +
                               (args.has("user") ? 1u : 0u))
    return fail(command, kExitUsage, "collector list takes no settings");
  if (action == "add" && (!args.has("name") || !args.has("port")))
    return fail(command, kExitUsage, "collector add needs --name and --port");
  Session s;
  OutputFormat format = OutputFormat::kTable;
  // Settings are checked before connecting, except that a name needs the session to be escaped.
  std::vector<std::string> probe;
  if (int rc = collect_numbers(command, args, kCollectorNumbers, &probe); rc != kExitOk) return rc;
  if (int rc = connect_for(command, db_args, &s, &format); rc != kExitOk) return rc;
  if (action == "list")
    return query_output(command, &s.db,
                        std::string("SELECT ") + kCollectorColumns + " FROM x_coll ORDER BY id",
                        kCollectorOutput, format);
  std::vector<std::string> sets;
  if (int rc = collector_settings(command, &s.db, args, &sets); rc != kExitOk) return rc;
  long long id = 0;
  if (action == "add") {
    if (!args.has("unit")) sets.push_back("id_unit=" + std::to_string(ctl_unit_id()));
    sets.push_back(args.has("disabled") ? "enabled=0" : "enabled=1");
    if (int rc = write_all(command, &s.db, {"INSERT INTO x_coll SET " + joined(sets)}, &id); rc != kExitOk)
      return rc;
  } else {
    CollectorRow c;
    if (int rc = find_collector(&s.db, args.positional[1], &c, &error); rc != kExitOk)
      return fail(command, rc, error);
    id = c.id;
    if (action == "enable") sets = {"enabled=1"};
    if (action == "disable") sets = {"enabled=0"};
    if (sets.empty())
      return fail(command, kExitUsage, "collector set needs at least one setting (see --help)");
    if (int rc =
            write_all(command, &s.db,
                      {"UPDATE x_coll SET " + joined(sets) + " WHERE id=" + std::to_string(id)}, nullptr);
        rc != kExitOk)
      return rc;
  }
  return query_output(
      command, &s.db,
      std::string("SELECT ") + kCollectorColumns + " FROM x_coll WHERE id=" + std::to_string(id),
      kCollectorOutput, format);
}

int cmd_device(int argc, char** argv) {
  const char* command = "device";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"ip", 0, true},
                                      {"name", 0, true},
                                      {"sampling", 0, true},
                                      {"resampling", 0, true},
                                      {"autocoll", 0, false},
                                      {"collector", 0, true}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) return fputs(kDeviceHelp, stdout), kExitOk;
  if (int rc = need_action(command, args, {"list", "add"}, 0); rc != kExitOk) return rc;
  const std::string action = args.positional[0];
  const std::vector<OutputColumn> columns = {
      {"id", true}, {"ip"}, {"name"}, {"sampling", true}, {"resampling", true}, {"autocoll"}, {"collectors"}};
  const std::string select =
      "SELECT d.id,d.ip,d.name,d.sampling_rate,d.resampling_rate,d.autocoll,GROUP_CONCAT(c.id_c ORDER BY "
      "c.id_c) FROM "
      "x_device d LEFT JOIN x_devcoll c ON c.id_d=d.id";
  std::vector<std::string> sets;
  if (action == "add") {
    // The daemon's own reading of device rows: IPv4, or IPv6 in any form but link-local.
    ExporterAddress address{};
    if (!valid_ipv4(args.get("ip")) && exporter_parse(args.get("ip"), &address) != kExporterParseOk)
      return fail(command, kExitUsage,
                  "device add needs --ip with a dotted IPv4 address or an IPv6 address (not link-local)");
    if (!args.has("name") || !valid_name(args.get("name"), 64))
      return fail(command, kExitUsage, "device add needs --name of 1 to 64 printable characters");
    if (int rc = collect_numbers(
            command, args,
            {{"sampling", "sampling_rate", 1, 1000000}, {"resampling", "resampling_rate", 1, 1000000}},
            &sets);
        rc != kExitOk)
      return rc;
  }
  Session s;
  OutputFormat format = OutputFormat::kTable;
  if (int rc = connect_for(command, args, &s, &format); rc != kExitOk) return rc;
  if (action == "list")
    return query_output(command, &s.db, select + " GROUP BY d.id ORDER BY d.id", columns, format);
  CollectorRow c;
  if (args.has("collector")) {
    if (int rc = find_collector(&s.db, args.get("collector"), &c, &error); rc != kExitOk)
      return fail(command, rc, error);
  }
  sets.push_back("ip='" + sql_literal(&s.db, args.get("ip")) + "'");
  sets.push_back("name='" + sql_literal(&s.db, args.get("name")) + "'");
  sets.push_back(args.has("autocoll") ? "autocoll='1'" : "autocoll='0'");
  std::vector<std::string> statements = {"INSERT INTO x_device SET " + joined(sets)};
  if (args.has("collector"))
    statements.push_back("INSERT INTO x_devcoll (id_c,id_d) VALUES (" + std::to_string(c.id) +
                         ",LAST_INSERT_ID())");
  long long id = 0;
  if (int rc = write_all(command, &s.db, statements, &id); rc != kExitOk) return rc;
  return query_output(command, &s.db, select + " WHERE d.id=" + std::to_string(id) + " GROUP BY d.id",
                      columns, format);
}

int cmd_filter(int argc, char** argv) {
  const char* command = "filter";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"filter", 0, true},
                                      {"cond", 0, true},
                                      {"action", 0, true},
                                      {"param", 0, true},
                                      {"prio", 0, true}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) return fputs(kFilterHelp, stdout), kExitOk;
  const std::string action = args.positional.empty() ? "" : args.positional[0];
  if (int rc = need_action(command, args, {"list", "add", "check"}, action == "check" ? 1 : 0); rc != kExitOk)
    return rc;
  if (action == "check") {
    const std::string problem = filter_problem(args.positional[1]);
    if (!problem.empty()) return fail(command, kExitWrong, problem);
    FilterCondition items[kFilterCapacity];
    printf("ok: %d item(s)\n", filter_parse(args.positional[1].c_str(), items, kFilterCapacity));
    return kExitOk;
  }
  long long fid = 0, prio = 0;
  if (args.has("filter") && parse_number(args.get("filter"), 1, 2147483647, &fid) != 0)
    return fail(command, kExitUsage, "--filter must be a filter id from 1 to 2147483647");
  const std::string rule_action = args.has("action") ? args.get("action") : "allow";
  if (action == "add") {
    if (!args.has("filter") || !args.has("cond"))
      return fail(command, kExitUsage, "filter add needs --filter and --cond");
    if (rule_action != "allow" && rule_action != "deny" && rule_action != "modify")
      return fail(command, kExitUsage, "--action must be allow, deny or modify");
    if (args.has("prio") && parse_number(args.get("prio"), -2147483647, 2147483647, &prio) != 0)
      return fail(command, kExitUsage, "--prio must be a whole number");
    // An empty condition matches every flow; the daemon accepts it, so it is allowed here too.
    if (std::string p = filter_problem(args.get("cond")); !p.empty())
      return fail(command, kExitUsage, "--cond: " + p);
    if (args.has("param")) {
      if (std::string p = filter_problem(args.get("param")); !p.empty())
        return fail(command, kExitUsage, "--param: " + p);
    } else if (rule_action == "modify") {
      return fail(command, kExitUsage, "a modify rule needs --param with the values to write");
    }
  }
  Session s;
  OutputFormat format = OutputFormat::kTable;
  if (int rc = connect_for(command, args, &s, &format); rc != kExitOk) return rc;
  const std::vector<OutputColumn> columns = {{"id", true}, {"filter", true}, {"type"}, {"prio", true},
                                             {"cond"},     {"action"},       {"param"}};
  const std::string select = "SELECT id,fid,type,prio,cond,action,param FROM x_filterr";
  if (action == "list")
    return query_output(
        command, &s.db,
        select + (args.has("filter") ? " WHERE fid=" + std::to_string(fid) : "") + " ORDER BY fid,prio,id",
        columns, format);
  long long id = 0;
  const std::string param = args.has("param") ? "'" + sql_literal(&s.db, args.get("param")) + "'" : "NULL";
  if (int rc = write_all(command, &s.db,
                         {"INSERT INTO x_filterr (fid,type,prio,cond,action,param) VALUES (" +
                          std::to_string(fid) + ",'in'," + std::to_string(prio) + ",'" +
                          sql_literal(&s.db, args.get("cond")) + "','" + rule_action + "'," + param + ")"},
                         &id);
      rc != kExitOk)
    return rc;
  return query_output(command, &s.db, select + " WHERE id=" + std::to_string(id), columns, format);
}

int cmd_forward(int argc, char** argv) {
  const char* command = "forward";
  Args args;
  std::string error;
  if (parse_args(
          argc, argv, 2,
          with_common_options(
              {{"forwarder", 0, true}, {"ip", 0, true}, {"target-port", 0, true}, {"spoof", 0, false}}),
          &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) return fputs(kForwardHelp, stdout), kExitOk;
  if (int rc = need_action(command, args, {"list", "add"}, 0); rc != kExitOk) return rc;
  const std::string action = args.positional[0];
  std::vector<std::string> sets;
  if (action == "add") {
    if (!args.has("forwarder") || !valid_ipv4(args.get("ip")) || !args.has("target-port"))
      return fail(command, kExitUsage,
                  "forward add needs --forwarder FID, --ip A.B.C.D and --target-port PORT");
    if (int rc = collect_numbers(command, args,
                                 {{"forwarder", "id_fwd", 1, 2147483647}, {"target-port", "port", 1, 65535}},
                                 &sets);
        rc != kExitOk)
      return rc;
    sets.push_back(args.has("spoof") ? "spoof=1" : "spoof=0");
  }
  Session s;
  OutputFormat format = OutputFormat::kTable;
  if (int rc = connect_for(command, args, &s, &format); rc != kExitOk) return rc;
  const std::vector<OutputColumn> columns = {
      {"id", true}, {"forwarder", true}, {"ip"}, {"port", true}, {"spoof", true}};
  const std::string select = "SELECT id,id_fwd,ip,port,spoof FROM x_fwdr";
  if (action == "list") return query_output(command, &s.db, select + " ORDER BY id_fwd,id", columns, format);
  sets.push_back("ip='" + sql_literal(&s.db, args.get("ip")) + "'");
  long long id = 0;
  if (int rc = write_all(command, &s.db, {"INSERT INTO x_fwdr SET " + joined(sets)}, &id); rc != kExitOk)
    return rc;
  return query_output(command, &s.db, select + " WHERE id=" + std::to_string(id), columns, format);
}

int cmd_detector(int argc, char** argv) {
  const char* command = "detector";
  static const char* kThresholds[] = {"i_cri", "i_urg", "i_imp", "i_war", "i_inf",
                                      "e_cri", "e_urg", "e_imp", "e_war", "e_inf"};
  std::vector<OptionSpec> specs = {{"collector", 0, true}, {"type", 0, true}};
  static std::vector<std::string> names;
  if (names.empty()) {
    for (int i = 0; i < 10; ++i) names.push_back("p" + std::to_string(i));
    for (const char* t : kThresholds) {
      std::string n = t;
      n[1] = '-';
      names.push_back(n);
    }
  }
  for (const std::string& n : names) specs.push_back({n.c_str(), 0, true});
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2, with_common_options(specs), &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) {
    fputs(kDetectorHelp, stdout);
    for (const DetectorType& d : kDetectors) {
      printf("  %-10s (%2d):", d.name, d.na);
      for (const ParamRange& p : d.params) printf(" p%d %.0f..%.0f", p.index, p.lo, p.hi);
      printf("\n");
    }
    return kExitOk;
  }
  if (int rc = need_action(command, args, {"list", "set", "off"}, 0); rc != kExitOk) return rc;
  const std::string action = args.positional[0];
  const DetectorType* type = nullptr;
  std::vector<std::string> sets;
  if (action != "list") {
    if (!args.has("collector") || !args.has("type"))
      return fail(command, kExitUsage, "detector " + action + " needs --collector and --type");
    type = detector_find(args.get("type"));
    if (type == nullptr)
      return fail(command, kExitUsage,
                  "unknown --type '" + std::string(args.get("type")) +
                      "' (netscan, hostscan, icmpflood, synflood, udpflood, games, p2p)");
    for (int i = 0; i < 10; ++i) {
      const std::string opt = "p" + std::to_string(i);
      if (!args.has(opt)) continue;
      const ParamRange* range = nullptr;
      for (const ParamRange& p : type->params)
        if (p.index == i) range = &p;
      if (action != "set") return fail(command, kExitUsage, "detector off takes no parameters");
      char* end = nullptr;
      const double v = strtod(args.get(opt), &end);
      if (range == nullptr)
        return fail(command, kExitUsage, "the " + std::string(type->name) + " detector uses no --" + opt);
      if (end == args.get(opt) || *end != '\0' || !(v >= range->lo && v <= range->hi))
        return fail(command, kExitUsage,
                    "--" + opt + " of " + type->name + " must be a number from " +
                        sql_printf("%.0f", range->lo) + " to " + sql_printf("%.0f", range->hi));
      sets.push_back(opt + "=" + sql_printf("%.17g", v));
    }
    for (const char* t : kThresholds) {
      std::string opt = t;
      opt[1] = '-';
      if (!args.has(opt)) continue;
      char* end = nullptr;
      const double v = strtod(args.get(opt), &end);
      if (end == args.get(opt) || *end != '\0' || !(v >= -1 && v <= 1e9))
        return fail(command, kExitUsage,
                    "--" + opt + " must be a score from 0 to 1000000000, or -1 for unset");
      sets.push_back(std::string(t) + "=" + sql_printf("%.17g", v));
    }
  }
  Session s;
  OutputFormat format = OutputFormat::kTable;
  if (int rc = connect_for(command, args, &s, &format); rc != kExitOk) return rc;
  CollectorRow c;
  if (args.has("collector")) {
    if (int rc = find_collector(&s.db, args.get("collector"), &c, &error); rc != kExitOk)
      return fail(command, rc, error);
  }
  std::vector<OutputColumn> columns = {{"collector", true}, {"type", true}};
  std::string select = "SELECT cid,na";
  for (int i = 0; i < 10; ++i) {
    columns.push_back({"p" + std::to_string(i), true});
    select += ",p" + std::to_string(i);
  }
  for (const char* t : kThresholds) {
    columns.push_back({t, true});
    select += std::string(",") + t;
  }
  select += " FROM x_na_cfg";
  if (action == "list")
    return query_output(
        command, &s.db,
        select + (args.has("collector") ? " WHERE cid=" + std::to_string(c.id) : "") + " ORDER BY cid,na",
        columns, format);
  const std::string key = "cid=" + std::to_string(c.id) + " AND na=" + std::to_string(type->na);
  if (action == "off") {
    if (int rc = write_all(command, &s.db, {"DELETE FROM x_na_cfg WHERE " + key}, nullptr); rc != kExitOk)
      return rc;
  } else {
    // One statement: the tables are MyISAM, where a second statement could not be rolled back, and a
    // row left with its defaults would switch the detector on with parameters nobody chose.
    std::string names = "cid,na", values = std::to_string(c.id) + "," + std::to_string(type->na), update;
    for (const std::string& set : sets) {
      const std::string column = set.substr(0, set.find('='));
      names += "," + column;
      values += "," + set.substr(set.find('=') + 1);
      if (!update.empty()) update += ",";
      update += column + "=VALUES(" + column + ")";
    }
    const std::vector<std::string> statements = {"INSERT INTO x_na_cfg (" + names + ") VALUES (" + values +
                                                 ") ON DUPLICATE KEY UPDATE " +
                                                 (update.empty() ? "na=na" : update)};
    if (int rc = write_all(command, &s.db, statements, nullptr); rc != kExitOk) return rc;
  }
  return query_output(command, &s.db, select + " WHERE " + key, columns, format);
}
