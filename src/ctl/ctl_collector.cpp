// velmctl collector list.
#include <cstdio>

#include "ctl/ctl_args.h"
#include "ctl/ctl_commands.h"
#include "ctl/ctl_output.h"
#include "ctl/query_tables.h"

namespace {

const char kHelp[] =
    "usage: velmctl collector list [--format table|csv|json] [DATABASE OPTIONS]\n"
    "The collectors of every unit: id, unit, database id, UDP port, state, name, filter, forwarder\n"
    "and the numbers of hourly, daily, weekly and monthly tables kept. Needs SELECT on x_coll.\n";

}  // namespace

int cmd_collector(int argc, char** argv) {
  const char* command = "collector";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2, with_common_options({}), &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) {
    fputs(kHelp, stdout);
    return kExitOk;
  }
  if (args.positional.size() != 1 || args.positional[0] != "list")
    return fail(command, kExitUsage, "give the action: velmctl collector list (see --help)");
  OutputFormat format = OutputFormat::kTable;
  if (const char* f = args.get("format"); f != nullptr && output_format_parse(f, &format) != 0)
    return fail(command, kExitUsage, "--format must be table, csv or json");
  DbSession* db = nullptr;
  if (int rc = ctl_connect(command, args, &db); rc != kExitOk) return rc;
  MYSQL_RES* res = db_select(
      &db, "SELECT id,id_unit,id_db,port,enabled,name,id_flt,id_fwd,nh,nd,nw,nm FROM x_coll ORDER BY id", 1);
  if (res == nullptr) {
    error = "reading x_coll failed: " + db_error_text(&db) + " (is the schema loaded?)";
    db_close(&db, 1);
    return fail(command, kExitUsage, error);
  }
  Output out;
  out.columns = {{"id", true},      {"unit", true}, {"db", true},     {"port", true},
                 {"enabled", true}, {"name"},       {"filter", true}, {"forward", true},
                 {"nh", true},      {"nd", true},   {"nw", true},     {"nm", true}};
  while (MYSQL_ROW r = db_fetch_row(res)) {
    std::vector<std::string> row;
    for (int i = 0; i < 12; ++i) row.push_back(r[i] ? r[i] : "");
    out.rows.push_back(std::move(row));
  }
  db_free_result(res);
  db_close(&db, 1);
  output_write(out, format, stdout);
  return kExitOk;
}
