// velmctl status: whether the processes of a unit are alive and its collectors store flows, from
// the statistics the processes publish in x_stat every 20 s and from x_util; exit 1 when not.
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/stats.h"
#include "admin/ctl_args.h"
#include "ctl/ctl_commands.h"
#include "admin/ctl_output.h"
#include "query/query_tables.h"
#include "db/sql_text.h"

namespace {

const char kHelp[] =
    "usage: velmctl status [--unit N] [--stale SECONDS] [--max-age SECONDS] [--format table|csv|json]\n"
    "The processes a unit should run (master, a worker per port, a data and an aggregation process\n"
    "per database id, the anomalies process): alive when their statistics are newer than --stale\n"
    "(default 60 s; they are published every 20 s). Per collector: flows per second and the drops\n"
    "of every kind since the hour began, and the age of its newest stored minute (a problem when\n"
    "older than --max-age, default 300 s). Also the database sessions of this database.\n"
    "Exit status 0 when all is well, 1 when something is wrong (listed), 2 on usage or database errors.\n"
    "Needs SELECT on x_coll, x_stat and x_util (PROCESS to count the daemon's sessions of other users).\n";

// Counters that mean lost or refused flows, rows or datagrams, in their hourly form.
const char* const kDrops[] = {"num_fullbuf_hour",        "num_badflows_hour",     "num_badsrc_hour",
                              "num_badver_hour",         "num_badtime_hour",      "num_cbadtime_hour",
                              "num_rows_discarded_hour", "num_tmpl_refused_hour", "num_nocons_hour"};

// Must differ from the exit statuses, since cmd_status returns any other value of
// parse_status_options as its own result.
constexpr int kGoOn = -1;

// The initial values stand when an option is absent. A unit of -1 means not given, which the
// parser cannot produce because it accepts 0 and above; stale and max_age are in seconds.
struct StatusOptions {
  OutputFormat format = OutputFormat::kTable;
  long long unit = -1, stale = 60, max_age = 300;
};

struct Collector {
  std::string name;
  int port = 0, id_db = 0;
};

// The enabled collectors of the unit, and the processes they call for: (statistics id, what).
struct UnitPlan {
  // Keyed by the id in x_coll, which also sets the order of the rows in the collector table.
  std::map<unsigned, Collector> collectors;
  // Kept in the order the processes are shown: master, anomalies, the workers by port, then a data
  // and an aggregation entry for each database id.
  std::vector<std::pair<std::string, std::string>> wanted;
};

// What the processes published: per statistics id its pid and the age of the row, and the
// collectors' counters.
struct Published {
  std::map<std::string, std::pair<std::string, long long>> pids;  // id -> (pid, age)
  std::map<std::string, std::map<std::string, unsigned long long>> counters;
};

// Newest stored minute per collector, from the utilization history, and the server's clock.
struct NewestMinutes {
  // A collector without rows in x_util has no entry here, and collector_table reports that as a
  // problem of its own.
  std::map<unsigned, long long> newest;
  long long server_now = 0;
};

// kGoOn, or the exit status the command ends with (help, or a usage error told).
int parse_status_options(int argc, char** argv, const char* command, Args* args, StatusOptions* o) {
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"unit", 0, true}, {"stale", 0, true}, {"max-age", 0, true}}), args,
                 &error) != 0)
    return fail(command, kExitUsage, error);
  if (args->has("help")) return fputs(kHelp, stdout), kExitOk;
  if (!args->positional.empty())
    return fail(command, kExitUsage, "unexpected argument '" + args->positional[0] + "'");
  if (const char* f = args->get("format"); f != nullptr && output_format_parse(f, &o->format) != 0)
    return fail(command, kExitUsage, "--format must be table, csv or json");
  // The upper bound is the largest 32-bit int, so the later cast of the unit to int in
  // read_unit_plan loses nothing.
  if (args->has("unit") && parse_number(args->get("unit"), 0, 2147483647, &o->unit) != 0)
    return fail(command, kExitUsage, "--unit must be a unit id");
  if (args->has("stale") && parse_number(args->get("stale"), 1, 86400, &o->stale) != 0)
    return fail(command, kExitUsage, "--stale must be 1 to 86400 seconds");
  if (args->has("max-age") && parse_number(args->get("max-age"), 1, 86400 * 30, &o->max_age) != 0)
    return fail(command, kExitUsage, "--max-age must be 1 to 2592000 seconds");
  return kGoOn;
}

// False when x_coll could not be read.
bool read_unit_plan(DbSession** db, long long unit, UnitPlan* plan) {
  // Sets, because several collectors may share a port or a database id and still call for one
  // process. Ports 2055, 2055 and 2056 give two worker entries.
  std::set<int> ports, dbs;
  const std::string coll_sql =
      sql_printf("SELECT id,name,port,id_db FROM x_coll WHERE id_unit=%lld AND enabled=1", unit);
  MYSQL_RES* res = db_select(db, coll_sql.c_str(), 1);
  if (res == nullptr) return false;
  while (MYSQL_ROW r = db_fetch_row(res)) {
    Collector c;
    c.name = r[1] ? r[1] : "";
    c.port = r[2] ? atoi(r[2]) : 0;
    c.id_db = r[3] ? atoi(r[3]) : 0;
    plan->collectors[static_cast<unsigned>(strtoul(r[0], nullptr, 10))] = c;
    ports.insert(c.port);
    dbs.insert(c.id_db);
  }
  db_free_result(res);
  const int u = static_cast<int>(unit);
  // These two are expected even when the unit has no enabled collector; the loops below then add
  // nothing.
  plan->wanted = {{stats_id_process(u, 0, 0).text, "master"},
                  {stats_id_process(u, 'n', u).text, "anomalies"}};
  for (int p : ports)
    plan->wanted.push_back({stats_id_process(u, 'w', p).text, "worker port " + std::to_string(p)});
  for (int d : dbs) {
    plan->wanted.push_back({stats_id_process(u, 'd', d).text, "data process db " + std::to_string(d)});
    plan->wanted.push_back({stats_id_process(u, 'a', d).text, "aggregation db " + std::to_string(d)});
  }
  return true;
}

// False when x_stat could not be read.
bool read_published(DbSession** db, Published* out) {
  // Rows of all units are read, and the lookups by statistics id later pick those of this unit.
  // The age is computed by the server from its own clock, so a clock difference on the host
  // running velmctl does not change it.
  MYSQL_RES* res = db_select(
      db,
      "SELECT id,name,value,TIMESTAMPDIFF(SECOND,access,NOW()) FROM x_stat WHERE name='pid' OR id LIKE 'c%'",
      1);
  if (res == nullptr) return false;
  while (MYSQL_ROW r = db_fetch_row(res)) {
    if (!r[0] || !r[1]) continue;
    // A row without an access time gets an age of 2 to the power 40 seconds, far above the 86400
    // that --stale allows, so its process counts as not alive.
    if (std::string(r[1]) == "pid") out->pids[r[0]] = {r[2] ? r[2] : "", r[3] ? atoll(r[3]) : 1LL << 40};
    // Tested apart from the pid case, since the query returns rows for either reason. A missing or
    // NULL value counts as 0.
    if (r[0][0] == 'c') out->counters[r[0]][r[1]] = r[2] ? strtoull(r[2], nullptr, 10) : 0;
  }
  db_free_result(res);
  return true;
}

// Looks up each wanted process by its statistics id and adds a problem for any that is not alive.
// The limit itself still passes: with stale at 60, an age of 60 is alive and 61 is not.
Output process_table(const UnitPlan& plan, const Published& published, long long stale,
                     std::vector<std::string>& problems) {
  Output procs;
  procs.columns = {{"process"}, {"statistics id"}, {"pid", true}, {"updated s ago", true}, {"state"}};
  for (const auto& [id, what] : plan.wanted) {
    auto it = published.pids.find(id);
    std::string state = "alive";
    if (it == published.pids.end())
      state = "never seen";
    else if (it->second.second > stale)
      state = "not alive";
    if (state != "alive") problems.push_back(what + " (" + id + ") is " + state);
    procs.rows.push_back({what, id, it == published.pids.end() ? "" : it->second.first,
                          it == published.pids.end() ? "" : std::to_string(it->second.second), state});
  }
  return procs;
}

// Has no failure result, unlike the two readers above. When the query gives nothing, the map stays
// empty and collector_table lists the unit's collectors as having stored nothing.
NewestMinutes read_newest_minutes(DbSession** db) {
  NewestMinutes m;
  MYSQL_RES* res = db_select(db, "SELECT cid,MAX(dt),UNIX_TIMESTAMP() FROM x_util GROUP BY cid", 1);
  // The local clock is a fallback: an empty x_util yields no groups, so no row brings the server's
  // time. Otherwise the server's value replaces it below.
  m.server_now = time(nullptr);
  if (res != nullptr) {
    while (MYSQL_ROW r = db_fetch_row(res)) {
      if (r[0] && r[1]) m.newest[static_cast<unsigned>(strtoul(r[0], nullptr, 10))] = atoll(r[1]);
      if (r[2]) m.server_now = atoll(r[2]);
    }
    db_free_result(res);
  }
  return m;
}

// The drops of one collector's hourly counters: their sum, and "name=count" of each kind seen.
std::pair<unsigned long long, std::string> hour_drops(std::map<std::string, unsigned long long>& k) {
  unsigned long long drops = 0;
  std::string kinds;
  for (const char* d : kDrops) {
    // The operator[] lookup adds a zero for a counter that was never published, which is why the
    // map is not taken as const.
    if (k[d] == 0) continue;
    drops += k[d];
    // Cuts the four characters "num_" here and the five of "_hour" on the next line, so
    // "num_badflows_hour" is shown as "badflows". A name added to kDrops needs the same prefix and
    // suffix.
    std::string name = std::string(d).substr(4);
    name = name.substr(0, name.size() - 5);
    if (!kinds.empty()) kinds += " ";
    kinds += name + "=" + std::to_string(k[d]);
  }
  return {drops, kinds};
}

// Joins the plan with the counters and the newest minutes by collector id. Of the drop kinds, a
// full ring and a missing data process become problems; the others appear in the table without
// changing the exit status.
Output collector_table(const UnitPlan& plan, Published& published, const NewestMinutes& minutes,
                       long long max_age, std::vector<std::string>& problems) {
  const time_t now = static_cast<time_t>(minutes.server_now);
  struct tm tm {};
  localtime_r(&now, &tm);
  // Seconds since the local hour began, plus one so that the division below never meets zero. It
  // is 1 at 10:00:00 and 600 at 10:09:59, where 36000 flows give a rate of 60.0.
  const long long into_hour = tm.tm_min * 60 + tm.tm_sec + 1;
  Output colls;
  colls.columns = {{"collector", true},       {"name"},          {"port", true},    {"flows/s", true},
                   {"drops this hour", true}, {"drops by kind"}, {"newest minute"}, {"age s", true}};
  for (const auto& [id, c] : plan.collectors) {
    // A collector with no rows in x_stat gets an empty map here, so it shows a rate of 0.0 and no
    // drops instead of being skipped.
    auto& k = published.counters[stats_id_collector(id).text];
    char rate[32];
    snprintf(rate, sizeof rate, "%.1f",
             static_cast<double>(k["num_flows_hour"]) / static_cast<double>(into_hour));
    const auto [drops, kinds] = hour_drops(k);
    if (k["num_fullbuf_hour"] > 0)
      problems.push_back("collector " + std::to_string(id) + " lost " +
                         std::to_string(k["num_fullbuf_hour"]) + " flows to a full ring this hour");
    if (k["num_nocons_hour"] > 0)
      problems.push_back("collector " + std::to_string(id) + " lost " + std::to_string(k["num_nocons_hour"]) +
                         " flows this hour: no data process took its database id");
    auto n = minutes.newest.find(id);
    std::string minute, age;
    if (n == minutes.newest.end()) {
      problems.push_back("collector " + std::to_string(id) +
                         " has stored nothing in the utilization history");
    } else {
      minute = format_local_time(n->second);
      // Both times are in epoch seconds. With a newest minute of 1700000000 and a server time of
      // 1700000330 the age is 330, a problem under the default limit of 300.
      const long long a = minutes.server_now - n->second;
      age = std::to_string(a);
      if (a > max_age)
        problems.push_back("collector " + std::to_string(id) + " stored nothing for " + age + " s");
    }
    // The cells must follow the order of the columns above. Minute and age stay empty for a
    // collector without history.
    colls.rows.push_back({std::to_string(id), c.name, std::to_string(c.port), rate, std::to_string(drops),
                          kinds, minute, age});
  }
  return colls;
}

// The database's sessions, "?" when the server does not say.
std::string count_sessions(DbSession** db) {
  // A failed count leaves the question mark and adds no problem, so it does not affect the exit
  // status.
  std::string sessions = "?";
  MYSQL_RES* res =
      db_select(db, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE()", 1);
  if (res != nullptr) {
    if (MYSQL_ROW r = db_fetch_row(res)) sessions = r[0] ? r[0] : "?";
    db_free_result(res);
  }
  return sessions;
}

// Turns a table into an array of objects keyed by column name. It indexes the cells by column, so
// each row needs at least as many cells as there are columns.
std::string rows_json(const Output& o) {
  std::string s = "[";
  for (size_t i = 0; i < o.rows.size(); ++i) {
    s += i ? ",{" : "{";
    for (size_t c = 0; c < o.columns.size(); ++c) {
      s += c ? "," : "";
      // Cells of number columns are written without quotes and must therefore already be valid
      // JSON numbers. An empty one, such as the pid of a process never seen, becomes an empty
      // string, because nothing after the colon would break the JSON.
      s += json_string(o.columns[c].name) + ":" +
           (o.columns[c].number && !o.rows[i][c].empty() ? o.rows[i][c] : json_string(o.rows[i][c]));
    }
    s += "}";
  }
  return s + "]";
}

void print_status_json(long long unit, const std::vector<std::string>& problems, const Output& procs,
                       const Output& colls, const std::string& sessions) {
  // Only the opening bracket is put in here; the closing one stands in the format string after the
  // problems.
  std::string p = "[";
  for (size_t i = 0; i < problems.size(); ++i) {
    p += i ? "," : "";
    p += json_string(problems[i]);
  }
  // The session count is printed bare, so the question mark for an unknown count is replaced by
  // null to keep the output valid.
  printf(
      "{\"unit\":%lld,\"healthy\":%s,\"problems\":%s],\"processes\":%s,\"collectors\":%s,\"db_sessions\":%"
      "s}\n",
      unit, problems.empty() ? "true" : "false", p.c_str(), rows_json(procs).c_str(),
      rows_json(colls).c_str(), sessions == "?" ? "null" : sessions.c_str());
}

void print_status_tables(long long unit, OutputFormat format, const std::vector<std::string>& problems,
                         Output& procs, const Output& colls, const std::string& sessions) {
  // The summary and the problems travel as notes of the process table, which is why procs is not
  // const here.
  procs.notes.push_back("unit " + std::to_string(unit) + ": " + (problems.empty() ? "healthy" : "PROBLEMS") +
                        "; database sessions of this database: " + sessions);
  for (const std::string& p : problems) procs.notes.push_back("problem: " + p);
  output_write(procs, format, stdout);
  if (format == OutputFormat::kTable) fputs("\n", stdout);
  output_write(colls, format, stdout);
}

}  // namespace

// The options are checked before connecting, so a usage error opens no session. Failing to read
// x_coll or x_stat ends the command with kExitUsage, since nothing can be judged without them.
int cmd_status(int argc, char** argv) {
  const char* command = "status";
  Args args;
  StatusOptions o;
  if (int rc = parse_status_options(argc, argv, command, &args, &o); rc != kGoOn) return rc;
  DbSession* db = nullptr;
  if (int rc = ctl_connect(command, args, &db); rc != kExitOk) return rc;
  struct Closer {
    DbSession** db;
    ~Closer() { db_close(db, 1); }
  } closer{&db};
  // Without --unit the unit comes from ctl_unit_id, and it must be settled before the plan is
  // read.
  if (o.unit < 0) o.unit = ctl_unit_id();

  UnitPlan plan;
  if (!read_unit_plan(&db, o.unit, &plan))
    return fail(command, kExitUsage,
                "reading x_coll failed: " + db_error_text(&db) + " (is the schema loaded?)");
  Published published;
  if (!read_published(&db, &published))
    return fail(command, kExitUsage, "reading x_stat failed: " + db_error_text(&db));

  // Filled by process_table and then by collector_table, so process problems are listed first. The
  // printed health and the exit status both depend on whether it is empty.
  std::vector<std::string> problems;
  Output procs = process_table(plan, published, o.stale, problems);
  const NewestMinutes minutes = read_newest_minutes(&db);
  const Output colls = collector_table(plan, published, minutes, o.max_age, problems);
  const std::string sessions = count_sessions(&db);

  if (o.format == OutputFormat::kJson)
    print_status_json(o.unit, problems, procs, colls, sessions);
  else
    print_status_tables(o.unit, o.format, problems, procs, colls, sessions);
  return problems.empty() ? kExitOk : kExitWrong;
}
