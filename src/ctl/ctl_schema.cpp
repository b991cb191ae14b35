// velmctl schema check|upgrade.
#include <cstdio>
#include <ctime>

#include "admin/ctl_args.h"
#include "admin/schema_model.h"
#include "ctl/ctl_commands.h"
#include "db/schema_version.h"
#include "db/sql_text.h"
#include "query/query_tables.h"

namespace {

const char kHelp[] =
    "usage: velmctl schema check|upgrade [DATABASE OPTIONS]\n"
    "check compares the x_ tables, their columns and indexes with what this version expects and\n"
    "lists what is missing (exit 1 when something is). upgrade applies the missing steps (new\n"
    "tables, columns, indexes, text columns made wider; each safe to run twice) and records the schema\n"
    "version in x_schema.\n"
    "A database newer than this program is refused. Differences that no step can mend (an index on\n"
    "other columns) are shown for a person to resolve.\n"
    "check needs SELECT on x_schema; upgrade also CREATE, ALTER, INDEX and INSERT, UPDATE on x_schema.\n"
    "On MyISAM an added index rebuilds the table; the daemon may keep running (its statements wait).\n";

}  // namespace

// Both actions share one comparison: schema_compare fills a list of steps, check prints it, and
// upgrade runs the statements in list order. Usage and database errors end with kExitUsage, while
// differences that remain end with kExitWrong.
int cmd_schema(int argc, char** argv) {
  const char* command = "schema";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2, with_common_options({}), &args, &error) != 0)
    return fail(command, kExitUsage, error);
  // Help is answered before the action is checked, so "velmctl schema --help" works without one
  // and opens no session. The comma drops the result of fputs and returns kExitOk.
  if (args.has("help")) return fputs(kHelp, stdout), kExitOk;
  if (args.positional.size() != 1 || (args.positional[0] != "check" && args.positional[0] != "upgrade"))
    return fail(command, kExitUsage, "give the action: velmctl schema check or velmctl schema upgrade");
  const bool upgrade = args.positional[0] == "upgrade";
  DbSession* db = nullptr;
  if (int rc = ctl_connect(command, args, &db); rc != kExitOk) return rc;
  // Declared after the connect succeeded, so the later returns all close the session. The messages
  // that use db_error_text are built before this destructor runs, while the session is still open.
  struct Closer {
    DbSession** db;
    ~Closer() { db_close(db, 1); }
  } closer{&db};

  const int version = schema_version_read(&db);
  if (version < 0) return fail(command, kExitUsage, "cannot read the schema version: " + db_error_text(&db));
  if (version > kSchemaVersion)
    return fail(command, kExitUsage,
                "the database holds schema version " + std::to_string(version) +
                    ", newer than this program's " + std::to_string(kSchemaVersion) +
                    ": use velmctl of the release that upgraded it");
  std::vector<SchemaStep> steps;
  if (schema_compare(&db, schema_parse(schema_expected_text()), &steps, &error) != 0)
    return fail(command, kExitUsage, error);
  int manual = 0;
  // An empty statement marks a difference that no SQL step can mend. With three steps, one of them
  // empty, manual is 1 and upgrade runs the other two.
  for (const SchemaStep& s : steps) manual += s.statement.empty() ? 1 : 0;
  printf("schema version: database %d, this program %d\n", version, kSchemaVersion);
  if (!upgrade) {
    for (const SchemaStep& s : steps)
      printf("%s %s\n", s.statement.empty() ? "needs a person:" : "missing:", s.what.c_str());
    if (steps.empty() && version == kSchemaVersion) {
      printf("up to date\n");
      return kExitOk;
    }
    // The tables can match while x_schema holds a lower version. Check still exits with kExitWrong
    // then, because upgrade has to write the record.
    if (steps.empty())
      printf("the tables are complete, the version is not recorded: run velmctl schema upgrade\n");
    else if (manual < static_cast<int>(steps.size()))
      printf("run velmctl schema upgrade to apply the missing steps\n");
    return kExitWrong;
  }
  for (const SchemaStep& s : steps) {
    if (s.statement.empty()) {
      printf("needs a person: %s\n", s.what.c_str());
      continue;
    }
    printf("%s ...\n", s.what.c_str());
    // Flushed before the statement runs, so that the step is visible during a long ALTER even when
    // stdout is a buffered pipe.
    fflush(stdout);
    if (db_query(&db, s.statement.c_str(), 0) != 0)
      return fail(
          command, kExitUsage,
          "step '" + s.what + "' failed: " + db_error_text(&db) +
              " (the user needs CREATE, ALTER and INDEX; the steps done so far stay, run upgrade again)");
  }
  // The statements that could run have been applied by now. Returning before the record keeps the
  // old version in x_schema until the manual differences are gone.
  if (manual > 0)
    return fail(command, kExitWrong,
                std::to_string(manual) + " difference(s) need a person (listed above); the version stays " +
                    std::to_string(version));
  if (steps.empty() && version == kSchemaVersion) {
    printf("up to date, nothing to do\n");
    return kExitOk;
  }
  // The row with id 1 is inserted or updated in place. GREATEST keeps the stored version from
  // going down if a newer program recorded a higher one after the read above.
  const std::string record = sql_printf(
      "INSERT INTO x_schema (id,version,changed) VALUES (1,%d,%lld) ON DUPLICATE KEY UPDATE "
      "version=GREATEST(version,VALUES(version)),changed=VALUES(changed)",
      kSchemaVersion, static_cast<long long>(time(nullptr)));
  if (db_query(&db, record.c_str(), 0) != 0)
    return fail(command, kExitUsage, "recording the version failed: " + db_error_text(&db));
  printf("upgraded to schema version %d\n", kSchemaVersion);
  return kExitOk;
}
