// velmctl anomalies and velmctl incidents: recent results of the detectors and the correlation.
#include <cstdio>
#include <ctime>

#include "admin/ctl_args.h"
#include "admin/ctl_output.h"
#include "ctl/ctl_commands.h"
#include "db/sql_text.h"
#include "query/anomaly_hosts.h"
#include "query/query_range.h"
#include "query/query_tables.h"

namespace {

const char kAnomaliesHelp[] =
    "usage: velmctl anomalies [--collector ID|NAME] [--type TYPE] [--last DURATION | --from TIME [--to "
    "TIME]]\n"
    "                         [-n N] [--format table|csv|json]\n"
    "The newest findings of the detectors (default: the last day, 100 rows). TYPE is the number\n"
    "of the detector (1, 2, 11, 12, 13, 21, 22). Needs SELECT on x_coll and x_na_an.\n";

const char kIncidentsHelp[] =
    "usage: velmctl incidents [--collector ID|NAME] [--severity MIN] [--state STATE]\n"
    "                         [--last DURATION | --from TIME [--to TIME]] [-n N] [--format table|csv|json]\n"
    "The newest incidents that were active in the range (default: the last day, 100 rows), with\n"
    "severity 1 (info) .. 5 (critical); --collector keeps those with an alert of that collector.\n"
    "Needs SELECT on x_coll, x_na_inc and x_na_al.\n";

const char* kSeverity[] = {"", "info", "warning", "important", "urgent", "critical"};

struct Common {
  TimeRange range;
  long long limit = 100;
  OutputFormat format = OutputFormat::kTable;
};

int check_common(const char* command, const Args& args, Common* c) {
  std::string error;
  if (!args.positional.empty())
    return fail(command, kExitUsage, "unexpected argument '" + args.positional[0] + "'");
  if (const char* f = args.get("format"); f != nullptr && output_format_parse(f, &c->format) != 0)
    return fail(command, kExitUsage, "--format must be table, csv or json");
  if (args.has("limit") && parse_number(args.get("limit"), 1, 100000, &c->limit) != 0)
    return fail(command, kExitUsage, "-n must be a number from 1 to 100000");
  const char* last = args.get("last");
  if (last == nullptr && !args.has("from")) last = "1d";
  if (resolve_range(last, args.get("from"), args.get("to"), time(nullptr), &c->range, &error) != 0)
    return fail(command, kExitUsage, error);
  return kExitOk;
}

// The text of a host; IPv6 hosts only where the table has their columns (an older schema has not).
std::string ip_column(bool ipv6, const std::string& prefix, const char* side) {
  const std::string column = prefix + side;
  const std::string column6 = column + "6";
  return anomaly_host_sql(column + "t", column, ipv6 ? column6.c_str() : nullptr);
}

int print(const char* command, DbSession** db, const std::string& sql,
          const std::vector<OutputColumn>& columns, OutputFormat format, std::vector<size_t> times,
          int severity_at) {
  MYSQL_RES* res = db_select(db, sql.c_str(), 1);
  if (res == nullptr) return fail(command, kExitUsage, "reading failed: " + db_error_text(db));
  Output out;
  out.columns = columns;
  const unsigned n = db_num_fields(res);
  while (MYSQL_ROW r = db_fetch_row(res)) {
    std::vector<std::string> row;
    for (unsigned i = 0; i < n; ++i) row.push_back(r[i] ? r[i] : "");
    for (size_t t : times)
      if (t < row.size() && !row[t].empty()) row[t] = format_local_time(std::stoll(row[t]));
    if (severity_at >= 0) {
      const int s = atoi(row[static_cast<size_t>(severity_at)].c_str());
      row.insert(row.begin() + severity_at + 1, s >= 1 && s <= 5 ? kSeverity[s] : "");
    }
    out.rows.push_back(std::move(row));
  }
  db_free_result(res);
  output_write(out, format, stdout);
  return kExitOk;
}

}  // namespace

int cmd_anomalies(int argc, char** argv) {
  const char* command = "anomalies";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"collector", 0, true},
                                      {"type", 0, true},
                                      {"last", 0, true},
                                      {"from", 0, true},
                                      {"to", 0, true},
                                      {"limit", 'n', true}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) return fputs(kAnomaliesHelp, stdout), kExitOk;
  Common c;
  if (int rc = check_common(command, args, &c); rc != kExitOk) return rc;
  long long type = 0;
  if (args.has("type") && parse_number(args.get("type"), 1, 255, &type) != 0)
    return fail(command, kExitUsage, "--type must be a detector number from 1 to 255");
  DbSession* db = nullptr;
  if (int rc = ctl_connect(command, args, &db); rc != kExitOk) return rc;
  std::string where = sql_printf("dt>=%lld AND dt<%lld", static_cast<long long>(c.range.from),
                                 static_cast<long long>(c.range.to));
  if (args.has("collector")) {
    CollectorRow row;
    if (int rc = find_collector(&db, args.get("collector"), &row, &error); rc != kExitOk) {
      db_close(&db, 1);
      return fail(command, rc, error);
    }
    where += " AND cid=" + std::to_string(row.id);
  }
  if (type != 0) where += " AND na=" + std::to_string(type);
  const bool ipv6 = anomaly_table_has_ipv6(&db, "x_na_an");
  const std::string sql =
      "SELECT id,dt,cid,na,nas," + ip_column(ipv6, "", "src") + "," + ip_column(ipv6, "", "dst") +
      ",prb,id_al,id_inc,CONCAT_WS(' ',NULLIF(p0,''),NULLIF(p1,''),NULLIF(p2,''),NULLIF(p3,''),"
      "NULLIF(p4,''),NULLIF(p5,'')) FROM x_na_an WHERE " +
      where + " ORDER BY dt DESC,id DESC LIMIT " + std::to_string(c.limit);
  const int rc = print(command, &db, sql,
                       {{"id", true},
                        {"time"},
                        {"collector", true},
                        {"type", true},
                        {"subtype", true},
                        {"source"},
                        {"destination"},
                        {"probability", true},
                        {"alert", true},
                        {"incident", true},
                        {"details"}},
                       c.format, {1}, -1);
  db_close(&db, 1);
  return rc;
}

int cmd_incidents(int argc, char** argv) {
  const char* command = "incidents";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"collector", 0, true},
                                      {"severity", 0, true},
                                      {"state", 0, true},
                                      {"last", 0, true},
                                      {"from", 0, true},
                                      {"to", 0, true},
                                      {"limit", 'n', true}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) return fputs(kIncidentsHelp, stdout), kExitOk;
  Common c;
  if (int rc = check_common(command, args, &c); rc != kExitOk) return rc;
  long long severity = 0;
  if (args.has("severity") && parse_number(args.get("severity"), 1, 5, &severity) != 0)
    return fail(command, kExitUsage, "--severity must be 1 (info) to 5 (critical)");
  const char* state = args.get("state");
  if (state != nullptr && (std::string(state).empty() || std::string(state).size() > 32))
    return fail(command, kExitUsage, "--state must be a state such as new or archive");
  DbSession* db = nullptr;
  if (int rc = ctl_connect(command, args, &db); rc != kExitOk) return rc;
  std::string where = sql_printf("i.et>=%lld AND i.st<%lld", static_cast<long long>(c.range.from),
                                 static_cast<long long>(c.range.to));
  if (severity != 0) where += " AND i.severity>=" + std::to_string(severity);
  if (state != nullptr) where += " AND i.state='" + sql_literal(&db, state) + "'";
  if (args.has("collector")) {
    CollectorRow row;
    if (int rc = find_collector(&db, args.get("collector"), &row, &error); rc != kExitOk) {
      db_close(&db, 1);
      return fail(command, rc, error);
    }
    where +=
        " AND EXISTS (SELECT 1 FROM x_na_al a WHERE a.id_inc=i.id AND a.cid=" + std::to_string(row.id) + ")";
  }
  const bool ipv6 = anomaly_table_has_ipv6(&db, "x_na_inc");
  const std::string sql =
      "SELECT i.id,i.st,i.et,i.severity," + ip_column(ipv6, "i.", "src") + "," +
      ip_column(ipv6, "i.", "dst") +
      ",IF(i.internal=1,'internal','external'),i.state,(SELECT COUNT(*) FROM x_na_al a WHERE "
      "a.id_inc=i.id) FROM x_na_inc i WHERE " +
      where + " ORDER BY i.et DESC,i.id DESC LIMIT " + std::to_string(c.limit);
  const int rc = print(command, &db, sql,
                       {{"id", true},
                        {"start"},
                        {"end"},
                        {"severity", true},
                        {"level"},
                        {"source"},
                        {"destination"},
                        {"where"},
                        {"state"},
                        {"alerts", true}},
                       c.format, {1, 2}, 3);
  db_close(&db, 1);
  return rc;
}
