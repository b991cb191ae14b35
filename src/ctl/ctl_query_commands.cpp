// velmctl top and velmctl traffic.
#include <cstdio>
#include <ctime>
#include <map>

#include "admin/ctl_args.h"
#include "admin/ctl_output.h"
#include "ctl/ctl_commands.h"
#include "query/query_filter.h"
#include "query/query_flows.h"
#include "query/query_names.h"
#include "query/query_tables.h"
#include "query/query_top.h"
#include "query/query_traffic.h"

namespace {

const char kTopHelp[] =
    "usage: velmctl top --collector ID|NAME|LIST|all --by KEY[,KEY...] (--last DURATION | --from TIME\n"
    "                   [--to TIME]) [-n N] [--sort bytes|packets|flows] [--where EXPR | EXPR]\n"
    "                   [--format table|csv|json] [DATABASE OPTIONS]\n"
    "The N largest values of KEY in a collector's traffic over a time range, with bytes, packets,\n"
    "flows (stored rows) and their share of the range's total. Every part of the range is answered\n"
    "by the finest tables that hold it (hourly, then daily, weekly, monthly); the answer says which.\n"
    "Several collectors (1,2 or all) are each answered from their own tables and summed.\n"
    "  KEY       sip, dip, pair, sp, dp, proto, app, sif, dif, sas, das, rt, rt6, sip6, dip6\n"
    "  EXPR      a filter such as 'proto tcp and dst port 443' (see velmctl(1))\n"
    "  DURATION  90m, 2h, 1d, 1w          TIME  2026-12-14 08:00 (local), 2026-12-14T08:00:00Z, @EPOCH\n"
    "  -n N      rows to show (default 10, at most 100000)\n"
    "Database options: -c FILE (velmd.conf), --host, --port, --database, --user.\n"
    "Needs SELECT on x_coll, x_table, x_app and the flow tables. Exit: 0 answer, 1 no such collector\n"
    "or no data, 2 usage or database error.\n";

const char kTrafficHelp[] =
    "usage: velmctl traffic --collector ID|NAME (--last DURATION | --from TIME [--to TIME])\n"
    "                       [--step minute|hour|day] [--where EXPR | EXPR] [--format table|csv|json]\n"
    "                       [DATABASE OPTIONS]\n"
    "Bytes and packets a collector stored per minute, hour or day (local time). The last six hours\n"
    "come from the utilization history x_util, older parts from the flow tables (whose coarser\n"
    "levels hold one row per aggregation step, so their minutes are that coarse). With a filter\n"
    "every part comes from the flow tables, which hold the flows the filter reads.\n"
    "Needs SELECT on x_coll, x_table, x_util and the flow tables. Exit status as for top.\n";

const char kFlowsHelp[] =
    "usage: velmctl flows --collector ID|NAME (--last DURATION | --from TIME [--to TIME])\n"
    "                     [-n N] [--sort time|bytes|packets] [--where EXPR | EXPR]\n"
    "                     [--format table|csv|json] [DATABASE OPTIONS]\n"
    "The stored rows of a collector's range that the filter keeps (all of them without one),\n"
    "newest first (--sort time) or largest first, at most N (default 100, at most 100000). Hourly\n"
    "tables hold one row per flow and minute, aggregated ones one per group and step.\n"
    "  EXPR      a filter such as 'host 10.0.0.1 and port 22' (see velmctl(1))\n"
    "Needs SELECT on x_coll, x_table, x_app and the flow tables. Exit status as for top.\n";

// Owns the sessions of one command and closes them on whichever return it takes. flow is a pointer
// to a session pointer and may hold the address of this object's own db member, so a copied or
// moved context would point into the old one; pass it by pointer. cmd_top fills it with
// open_session and leaves collector and flow unset, while cmd_traffic and cmd_flows fill all of it
// with open_range.
struct RangeContext {
  DbSession* db = nullptr;
  DbSession* separate = nullptr;
  DbSession** flow = nullptr;
  CollectorRow collector;
  TimeRange range;
  OutputFormat format = OutputFormat::kTable;
  ~RangeContext() {
    // When the collector's flow tables are reached through the main session, flow equals &db.
    // Comparing the addresses keeps that session from being closed twice.
    if (flow != nullptr && flow != &db) db_close(flow, 1);
    db_close(&db, 1);
  }
};

// The filter of --where or of the words after the options (as file collectors take it); "" for none.
int filter_text(const char* command, const Args& args, std::string* text) {
  text->clear();
  // The shell has split an unquoted filter into words, so they are joined again with single
  // spaces: "proto", "tcp" becomes "proto tcp".
  for (const std::string& word : args.positional) *text += (text->empty() ? "" : " ") + word;
  if (args.has("where")) {
    if (!text->empty())
      return fail(command, kExitUsage, "give the filter either with --where or after the options, not both");
    *text = args.get("where");
  }
  // Mistakes show before any connection; application names are known only after it.
  QueryFilter unused;
  FilterError e;
  // rfind with position 0 tests whether the message starts with that prefix. No application names
  // are passed in this parse, so that one error is let through here; compile_filter parses the
  // text again with the names and reports it if it still stands.
  if (query_filter_parse(*text, nullptr, &unused, &e) != 0 && e.message.rfind("unknown application", 0) != 0)
    return fail(command, kExitUsage, "the filter is wrong " + filter_error_text(e));
  return kExitOk;
}

// Compiles the filter with the application names of x_app (read through the configuration session).
int compile_filter(const char* command, const std::string& text, DbSession** db, QueryFilter* filter) {
  FilterError e;
  // A blank filter can name no application, so x_app is not read for it and an empty map is passed
  // to the parser.
  const FilterAppNames apps = text.find_first_not_of(" \t\n") == std::string::npos
                                  ? FilterAppNames{}
                                  : filter_app_names(load_app_names(db));
  // This parse gives the filter the statements use. It needs the session, so callers run it after
  // open_session or open_range, on the text that filter_text already checked.
  if (query_filter_parse(text, &apps, filter, &e) != 0)
    return fail(command, kExitUsage, "the filter is wrong " + filter_error_text(e));
  return kExitOk;
}

// Checks the options every range command shares (the collector aside), then connects.
int open_session(const char* command, const Args& args, RangeContext* ctx) {
  std::string error;
  // The option checks stand before ctl_connect, so a mistyped option is reported without waiting
  // for a database.
  if (!args.has("collector")) return fail(command, kExitUsage, "give the collector with --collector ID|NAME");
  // get gives null for an option that was not typed; the format then stays at the table default
  // set in RangeContext.
  if (const char* f = args.get("format"); f != nullptr && output_format_parse(f, &ctx->format) != 0)
    return fail(command, kExitUsage, "--format must be table, csv or json");
  // Absent options go in as null, and resolve_range judges which combinations make a range. The
  // current time is passed in, so that --last counts back from this moment.
  if (resolve_range(args.get("last"), args.get("from"), args.get("to"), time(nullptr), &ctx->range, &error) !=
      0)
    return fail(command, kExitUsage, error);
  // From here on the session belongs to ctx, whose destructor closes it, so callers may simply
  // return on a later error.
  return ctl_connect(command, args, &ctx->db);
}

// Checks the options every range command shares, then connects and finds the collector.
int open_range(const char* command, const Args& args, RangeContext* ctx) {
  std::string error;
  if (int rc = open_session(command, args, ctx); rc != kExitOk) return rc;
  // Runs on the configuration session, since the collector's row says which database id holds its
  // flow tables. The returned code is passed on as the exit status, which keeps an unknown
  // collector apart from a failed query.
  if (int rc = find_collector(&ctx->db, args.get("collector"), &ctx->collector, &error); rc != kExitOk)
    return fail(command, rc, error);
  // The result may be &ctx->db itself or a session of its own kept in ctx->separate. Callers send
  // flow table queries through ctx->flow and configuration queries through ctx->db, so that both
  // cases work.
  ctx->flow = ctl_flow_session(ctx->collector.id_db, &ctx->db, &ctx->separate);
  if (ctx->flow == nullptr)
    return fail(command, kExitUsage,
                "cannot reach the flow tables of database id " + std::to_string(ctx->collector.id_db) +
                    ": check [database_" + std::to_string(ctx->collector.id_db) + "] of the configuration");
  return kExitOk;
}

// Prints both ends as they are given. The commands treat the end of ctx.range as exclusive and
// pass to - 1, so that the last second inside is named: a range ending at 3600 shows the time of
// 3599.
std::string range_text(int64_t from, int64_t to) {
  return format_local_time(from) + " .. " + format_local_time(to);
}

// Adds a note for each piece of the plan and then for each gap, so the reader learns which tables
// answered which part. Pieces refer to tables by index, so this must get the same vector, in the
// same order, that plan_range was given.
void describe_plan(const RangePlan& plan, const std::vector<FlowTableInfo>& tables, Output* out) {
  for (const RangePiece& p : plan.pieces) {
    const FlowTableInfo& t = tables[p.table];
    std::string line = std::string(family_level(t.family)) + " " + t.name + ": " + range_text(p.from, p.to);
    // Family 'h' is the finest level and needs no remark. For the others the note warns that this
    // part of the range has coarser data.
    if (t.family != 'h') line += " (only " + std::string(family_level(t.family)) + " data here)";
    if (!t.agg_w.empty())
      line += " (an aggregation into it is unfinished: rows with " + t.agg_w + " are not final)";
    out->notes.push_back(line);
  }
  for (const RangeGap& g : plan.gaps) out->notes.push_back("no data: " + range_text(g.from, g.to));
}

// Gives two decimals and no percent sign: 1 of 3 gives "33.33". A total of zero gives "0.00"
// instead of a division by zero.
std::string percent(uint64_t part, uint64_t total) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f",
           total == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(total));
  return buf;
}

// Here "to" is the exclusive end as stored, one second later than the end shown in the text notes,
// so a program can subtract from to get the length. The epoch values are numbers and the local
// times are quoted strings.
std::string json_range(const RangeContext& ctx) {
  return "{\"from\":" + std::to_string(ctx.range.from) + ",\"to\":" + std::to_string(ctx.range.to) +
         ",\"from_local\":" + json_string(format_local_time(ctx.range.from)) +
         ",\"to_local\":" + json_string(format_local_time(ctx.range.to)) + "}";
}

// A collector of a top over several, with the session that reaches its flow tables.
struct TopTarget {
  CollectorRow collector;
  // Borrowed: it points at the command's main session or at an entry of the map of separate
  // sessions, and several targets may share it. Nothing closes a session through this pointer.
  DbSession** flow = nullptr;
};

// The collectors of --collector: one id or name, a comma-separated list, or "all".
int find_targets(const char* command, const std::string& wanted, DbSession** db,
                 std::map<int, DbSession*>* separate, std::vector<TopTarget>* targets) {
  std::vector<std::string> names;
  std::string error;
  // "all" becomes a list of ids, which then goes through the same lookup as ids typed by hand. The
  // fixed order by id makes the order of notes and of the collector list repeatable.
  if (wanted == "all") {
    MYSQL_RES* res = db_select(db, "SELECT id FROM x_coll ORDER BY id", 1);
    if (res == nullptr) return fail(command, kExitUsage, "reading x_coll failed: " + db_error_text(db));
    while (MYSQL_ROW row = db_fetch_row(res))
      if (row[0] != nullptr) names.push_back(row[0]);
    // Freed before the lookups below use the same session again.
    db_free_result(res);
    if (names.empty()) return fail(command, kExitWrong, "x_coll lists no collector");
  } else {
    // Splits at commas: in "1,2" the first comma is at 1, which gives "1", and the search goes on
    // from 2 and gives "2". An empty part, as in "1,,2", is kept and handed to find_collector as
    // an empty name.
    size_t from = 0;
    while (true) {
      const size_t comma = wanted.find(',', from);
      names.push_back(wanted.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  for (const std::string& name : names) {
    TopTarget t;
    if (int rc = find_collector(db, name, &t.collector, &error); rc != kExitOk)
      return fail(command, rc, error);
    // Compares the ids found rather than the words typed, so a collector given once by id and once
    // by name is noticed too. Without this its traffic would be counted twice in the sum.
    for (const TopTarget& other : *targets)
      if (other.collector.id == t.collector.id)
        return fail(command, kExitUsage, "collector " + std::to_string(t.collector.id) + " is named twice");
    // One session per database id: collectors of one flow server share it.
    for (const TopTarget& other : *targets)
      if (other.collector.id_db == t.collector.id_db) t.flow = other.flow;
    // The map creates a null slot for the database id and its address is handed on. Inserting into
    // a std::map does not move existing entries, so pointers held by earlier targets stay valid as
    // more are added; a vector would not promise that.
    if (t.flow == nullptr) t.flow = ctl_flow_session(t.collector.id_db, db, &(*separate)[t.collector.id_db]);
    if (t.flow == nullptr)
      return fail(command, kExitUsage,
                  "cannot reach the flow tables of database id " + std::to_string(t.collector.id_db) +
                      ": check [database_" + std::to_string(t.collector.id_db) + "] of the configuration");
    targets->push_back(t);
  }
  return kExitOk;
}

}  // namespace

// Answers each collector from its own tables, merges the answers into one result, and orders and
// cuts that at the end. The options are checked first and the database is reached after that.
// Notes gather along the way and are printed with the rows, so a collector or part of the range
// that could not be used is still mentioned.
int cmd_top(int argc, char** argv) {
  const char* command = "top";
  Args args;
  std::string error;
  // Parsing starts at index 2, behind the program name and the command, where main has put any
  // options typed before the command.
  if (parse_args(argc, argv, 2,
                 with_common_options({{"collector", 0, true},
                                      {"by", 0, true},
                                      {"last", 0, true},
                                      {"from", 0, true},
                                      {"to", 0, true},
                                      {"limit", 'n', true},
                                      {"sort", 0, true},
                                      {"where", 0, true}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  // Tested before the required options, so that --help works alone and without a database.
  if (args.has("help")) {
    fputs(kTopHelp, stdout);
    return kExitOk;
  }
  if (!args.has("by"))
    return fail(command, kExitUsage, "give the key with --by (one of " + top_key_names() + ")");
  std::vector<const TopKey*> keys;
  if (top_keys_parse(args.get("by"), &keys, &error) != 0) return fail(command, kExitUsage, error);
  long long limit = 10;
  if (args.has("limit") && parse_number(args.get("limit"), 1, 100000, &limit) != 0)
    return fail(command, kExitUsage, "-n must be a number from 1 to 100000");
  TopOrder order = TopOrder::kBytes;
  if (args.has("sort") && top_order_parse(args.get("sort"), &order) != 0)
    return fail(command, kExitUsage, "--sort must be bytes, packets or flows");
  std::string where;
  if (int rc = filter_text(command, args, &where); rc != kExitOk) return rc;
  // Declared before the separate sessions and their guard. Locals are destroyed in reverse order,
  // so the separate sessions are closed first and the configuration session last.
  RangeContext ctx;
  if (int rc = open_session(command, args, &ctx); rc != kExitOk) return rc;
  std::map<int, DbSession*> separate;
  std::vector<TopTarget> targets;
  // Closes the separate sessions on every return below, including those in the middle of the loop
  // over collectors. A slot can be null, because find_targets creates it before a session is
  // opened. The main session is left to ctx.
  struct CloseSeparate {
    std::map<int, DbSession*>* sessions;
    ~CloseSeparate() {
      for (auto& [id, s] : *sessions)
        if (s != nullptr) db_close(&s, 1);
    }
  } close_separate{&separate};
  if (int rc = find_targets(command, args.get("collector"), &ctx.db, &separate, &targets); rc != kExitOk)
    return rc;
  QueryFilter filter;
  if (int rc = compile_filter(command, where, &ctx.db, &filter); rc != kExitOk) return rc;

  Output out;
  TopResult result;
  const bool several = targets.size() > 1;
  // Counts collectors with at least one usable piece. Together with refusals it tells apart the
  // two ways to end without an answer: no tables for the range, or tables that cannot serve this
  // key or filter.
  size_t answered = 0;
  std::vector<std::string> refusals;
  for (const TopTarget& target : targets) {
    const std::string who = several ? "collector " + std::to_string(target.collector.id) + ": " : "";
    std::vector<FlowTableInfo> tables;
    std::vector<std::string> notes;
    // An error at one collector ends the whole command, so that a sum lacking that collector is
    // not shown as if it were complete.
    if (discover_tables(target.flow, target.collector.id, ctx.range, &tables, &notes, &error) != 0)
      return fail(command, kExitUsage, error);
    const RangePlan plan = plan_range(tables, ctx.range);
    // describe_plan writes straight into an Output, so a temporary one takes its notes and each
    // gets the collector's prefix before it joins the real output.
    Output described;
    describe_plan(plan, tables, &described);
    for (const std::string& n : notes) out.notes.push_back(who + n);
    for (const std::string& n : described.notes) out.notes.push_back(who + n);
    std::vector<RangePiece> usable;
    std::vector<std::string> refused;
    // Sorts the plan's pieces into those whose tables can serve these keys and this filter and
    // those that cannot, with a reason for each refusal. One collector may have both kinds; the
    // usable pieces are then answered and the notes name the rest.
    split_pieces(plan, tables, keys, filter, &usable, &refused);
    for (const std::string& r : refused) {
      out.notes.push_back(who + "refused: " + r);
      refusals.push_back(who + r);
    }
    if (usable.empty()) continue;
    ++answered;
    // Each collector's answer has every group when several are summed: a key below the N of each
    // may still be among the N of the sum.
    TopResult part;
    // Take -n 1 with A holding x=10, y=9 and B holding z=10, y=9. y wins the sum with 18 although
    // it is second in both, and a limit of 1 for each collector would have lost it. Hence the
    // limit 0 for several.
    if (top_run(target.flow,
                top_statement(keys, tables, usable, order, several ? 0 : static_cast<int>(limit), filter),
                &part, &error) != 0)
      return fail(command, kExitUsage, error);
    top_merge(part, &result);
  }
  // Neither an answer nor a refusal means that the plans had no pieces at all. targets[0] exists
  // here, because find_targets succeeds with at least one collector.
  if (answered == 0 && refusals.empty())
    return fail(command, kExitWrong,
                std::string(several ? "the collectors have"
                                    : "collector " + std::to_string(targets[0].collector.id) + " has") +
                    " no flow tables for " + range_text(ctx.range.from, ctx.range.to - 1) +
                    " (x_table lists none that exist)");
  // refusals cannot be empty here, as the test above has returned in that case. With three
  // refusals the message gives the first and adds "2 more parts".
  if (answered == 0)
    return fail(
        command, kExitWrong,
        refusals.front() + (refusals.size() > 1
                                ? " (and the same for " + std::to_string(refusals.size() - 1) + " more parts)"
                                : ""));
  // Must follow the last merge, since order and limit apply to the sums. For several collectors
  // this is the first place where the limit takes effect.
  top_finish(order, static_cast<int>(limit), &result);
  bool want_apps = false;
  // Application names cost a query, so they are read only when one of the keys shows an
  // application.
  for (const TopKey* k : keys) want_apps = want_apps || k->kind == KeyKind::kApp;
  const std::map<uint32_t, std::string> apps =
      want_apps ? load_app_names(&ctx.db) : std::map<uint32_t, std::string>{};

  // One column per grouped column (pair gives two), readable, and in CSV and JSON also as stored.
  struct Shown {
    const TopKey* key;
    const char* column;
  };
  std::vector<Shown> shown;
  // Entries follow the keys and, within a key, its columns, which is the order the cells of r.key
  // are read in below. An index into shown is therefore a column index and not a key index: with
  // "pair,dp" the dp column is at 2.
  for (const TopKey* k : keys)
    for (const char* c : k->columns)
      if (c != nullptr) shown.push_back({k, c});
  // A key without a second column uses its title. For a pair the pointers are compared, not the
  // text, which works because sh.column was taken from that same columns array.
  for (const Shown& sh : shown)
    out.columns.push_back({sh.key->columns[1] == nullptr     ? sh.key->title
                           : sh.column == sh.key->columns[0] ? "source"
                                                             : "destination"});
  // Indexes into shown of the columns that are given a second time as stored. The list stays empty
  // for the table format, and ports and interfaces are left out of it.
  std::vector<size_t> raw;
  for (size_t i = 0; i < shown.size(); ++i)
    if (ctx.format != OutputFormat::kTable && shown[i].key->kind != KeyKind::kPort &&
        shown[i].key->kind != KeyKind::kIface) {
      raw.push_back(i);
      // A single column is headed by the key's name and the halves of a pair by their column
      // names, since the pair's name would appear twice. The true flag, set on number columns such
      // as bytes, is left off for IPv6 addresses.
      out.columns.push_back({shown[i].key->columns[1] == nullptr ? shown[i].key->name : shown[i].column,
                             shown[i].key->kind != KeyKind::kIpv6});
    }
  for (const char* c : {"bytes", "packets", "flows", "share"}) out.columns.push_back({c, true});
  // Cells must come in the order the columns were added: the readable keys, the stored keys, then
  // bytes, packets, flows and share.
  for (const TopRow& r : result.rows) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < shown.size(); ++i)
      cells.push_back(key_text(shown[i].key->kind, i < r.key.size() ? r.key[i] : "", apps));
    for (size_t i : raw) cells.push_back(i < r.key.size() ? r.key[i] : "");
    // The share follows the sort order. With --sort packets a row of 250 packets out of 1000 shows
    // 25.00, whatever its bytes are.
    const uint64_t share_of = order == TopOrder::kBytes     ? result.total_bytes
                              : order == TopOrder::kPackets ? result.total_packets
                                                            : result.total_flows;
    const uint64_t part = order == TopOrder::kBytes     ? r.bytes
                          : order == TopOrder::kPackets ? r.packets
                                                        : r.flows;
    cells.push_back(std::to_string(r.bytes));
    cells.push_back(std::to_string(r.packets));
    cells.push_back(std::to_string(r.flows));
    cells.push_back(percent(part, share_of));
    out.rows.push_back(std::move(cells));
  }
  std::string ids, who;
  for (const TopTarget& t : targets) {
    ids += (ids.empty() ? "" : ",") + std::to_string(t.collector.id);
    who += (who.empty() ? "" : ", ") + std::to_string(t.collector.id) + " (" + t.collector.name + ")";
  }
  // Goes in front of notes collected earlier, because the totals it states are known only after
  // every collector has been merged.
  out.notes.insert(out.notes.begin(), std::string(several ? "collectors " : "collector ") + who + ", top " +
                                          std::to_string(limit) + " by " + top_keys_text(keys) +
                                          (filter.condition.empty() ? "" : " where " + where) + ", " +
                                          range_text(ctx.range.from, ctx.range.to - 1) + "; total " +
                                          std::to_string(result.total_bytes) + " bytes, " +
                                          std::to_string(result.total_packets) + " packets, " +
                                          std::to_string(result.total_flows) + " flows");
  // With several collectors the member is an array such as [1,2]; with one it is a bare number.
  // Programs that read the JSON have to expect both.
  out.json_members = {{"collector", several ? "[" + ids + "]" : ids},
                      {"key", json_string(top_keys_text(keys))},
                      {"where", json_string(where)},
                      {"range", json_range(ctx)},
                      {"total", "{\"bytes\":" + std::to_string(result.total_bytes) +
                                    ",\"packets\":" + std::to_string(result.total_packets) +
                                    ",\"flows\":" + std::to_string(result.total_flows) + "}"}};
  output_write(out, ctx.format, stdout);
  return kExitOk;
}

// Builds the graph from two sources: the flow tables for the older part of the range and x_util
// for the recent part. Each is summed into buckets of the chosen step, and the bucket where they
// meet is joined. With a filter the flow tables serve the whole range.
int cmd_traffic(int argc, char** argv) {
  const char* command = "traffic";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"collector", 0, true},
                                      {"last", 0, true},
                                      {"from", 0, true},
                                      {"to", 0, true},
                                      {"step", 0, true},
                                      {"where", 0, true}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) {
    fputs(kTrafficHelp, stdout);
    return kExitOk;
  }
  TrafficStep step = TrafficStep::kMinute;
  if (args.has("step") && traffic_step_parse(args.get("step"), &step) != 0)
    return fail(command, kExitUsage, "--step must be minute, hour or day");
  std::string where;
  if (int rc = filter_text(command, args, &where); rc != kExitOk) return rc;
  RangeContext ctx;
  if (int rc = open_range(command, args, &ctx); rc != kExitOk) return rc;
  QueryFilter filter;
  if (int rc = compile_filter(command, where, &ctx.db, &filter); rc != kExitOk) return rc;
  const bool filtered = !filter.condition.empty();

  Output out;
  const int64_t now = time(nullptr);
  // x_util holds the collector's sums only: a filtered graph reads every minute from the flow tables.
  const int64_t whole_from = filtered ? ctx.range.to
                                      : util_whole_from(&ctx.db, ctx.collector.id_unit, ctx.collector.id_db,
                                                        now, ctl_util_history());
  // Divides the range at whole_from: split.tables is the part for the flow tables and
  // split.util_from is where x_util takes over. When util_from is not before the end of the range,
  // x_util is not read.
  const TrafficSplit split = traffic_split(ctx.range, whole_from);
  std::vector<FlowTableInfo> tables;
  RangePlan plan;
  // A short recent range may lie wholly in x_util. Then no tables are looked up and the plan stays
  // empty, which the code below accepts as long as x_util has a part.
  if (split.tables.from < split.tables.to) {
    if (discover_tables(ctx.flow, ctx.collector.id, split.tables, &tables, &out.notes, &error) != 0)
      return fail(command, kExitUsage, error);
    plan = plan_range(tables, split.tables);
    describe_plan(plan, tables, &out);
  }
  std::vector<RangePiece> usable;
  std::vector<std::string> refused;
  // The key list is empty because buckets are grouped by time alone, so no key column is asked of
  // the tables.
  split_pieces(plan, tables, {}, filter, &usable, &refused);
  for (const std::string& r : refused) out.notes.push_back("refused: " + r);
  if (split.util_from < ctx.range.to)
    out.notes.push_back("x_util: " + range_text(split.util_from, ctx.range.to - 1));
  if (const std::string hint = filtered ? "" : util_history_hint(split, ctx.range, whole_from, now);
      !hint.empty())
    out.notes.push_back(hint);
  // An empty plan is an error only if x_util covers nothing either.
  if (plan.pieces.empty() && split.util_from >= ctx.range.to)
    return fail(command, kExitWrong,
                "collector " + std::to_string(ctx.collector.id) + " has no flow tables for " +
                    range_text(ctx.range.from, ctx.range.to - 1));
  // Relies on the test above: the plan has pieces and none is usable, so each was refused and
  // front() has a reason to give. If x_util covers part of the range, the command goes on and the
  // refusals remain as notes.
  if (usable.empty() && split.util_from >= ctx.range.to) return fail(command, kExitWrong, refused.front());
  // x_util lives with the configuration, in the process's own database; the flow tables may not.
  std::vector<TrafficBucket> buckets;
  // The table part runs first and the x_util part second, both into the same vector, so the
  // buckets go from old to new. The two zeros leave the x_util range of this statement empty.
  if (!usable.empty()) {
    if (traffic_run(ctx.flow, traffic_statement(ctx.collector.id, tables, usable, 0, 0, filter), step,
                    ctx.range, &buckets, &error) != 0)
      return fail(command, kExitUsage, error);
  }
  if (split.util_from < ctx.range.to) {
    if (traffic_run(&ctx.db, traffic_statement(ctx.collector.id, {}, {}, split.util_from, ctx.range.to), step,
                    ctx.range, &buckets, &error) != 0)
      return fail(command, kExitUsage, error);
  }
  // A bucket that straddles the switch from tables to x_util appears twice: merge.
  std::vector<TrafficBucket> merged;
  // Compares each bucket with the last one kept, so equal starts must be neighbours, as they are
  // where the older part ends and the newer begins. With --step hour and a switch at 10:20, the
  // 10:00 bucket may hold 400 bytes from the tables and 600 from x_util, and comes out as one row
  // of 1000.
  for (const TrafficBucket& b : buckets) {
    if (!merged.empty() && merged.back().start == b.start) {
      merged.back().bytes += b.bytes;
      merged.back().packets += b.packets;
    } else {
      merged.push_back(b);
    }
  }
  // Summed from the merged rows, so the total in the header equals the sum of the rows printed.
  uint64_t total_bytes = 0, total_packets = 0;
  // The epoch stands beside the local time because a local hour occurs twice when clocks are set
  // back, and the epoch still tells the two apart.
  out.columns = {{"time"}, {"epoch", true}, {"bytes", true}, {"packets", true}};
  for (const TrafficBucket& b : merged) {
    out.rows.push_back({format_local_time(b.start), std::to_string(b.start), std::to_string(b.bytes),
                        std::to_string(b.packets)});
    total_bytes += b.bytes;
    total_packets += b.packets;
  }
  out.notes.insert(out.notes.begin(),
                   "collector " + std::to_string(ctx.collector.id) + " (" + ctx.collector.name + "), " +
                       (filtered ? "where " + where + ", " : "") +
                       range_text(ctx.range.from, ctx.range.to - 1) + "; total " +
                       std::to_string(total_bytes) + " bytes, " + std::to_string(total_packets) + " packets");
  out.json_members = {{"collector", std::to_string(ctx.collector.id)},
                      {"where", json_string(where)},
                      {"range", json_range(ctx)},
                      {"total", "{\"bytes\":" + std::to_string(total_bytes) +
                                    ",\"packets\":" + std::to_string(total_packets) + "}"}};
  output_write(out, ctx.format, stdout);
  return kExitOk;
}

// Lists stored rows instead of sums. The range is planned as for top, but one statement reads all
// usable pieces, with the order and the limit in it. The rows come back as text cells, which are
// then turned into names and addresses, and columns a table does not keep are marked as absent.
int cmd_flows(int argc, char** argv) {
  const char* command = "flows";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"collector", 0, true},
                                      {"last", 0, true},
                                      {"from", 0, true},
                                      {"to", 0, true},
                                      {"limit", 'n', true},
                                      {"sort", 0, true},
                                      {"where", 0, true}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) {
    fputs(kFlowsHelp, stdout);
    return kExitOk;
  }
  long long limit = 100;
  if (args.has("limit") && parse_number(args.get("limit"), 1, 100000, &limit) != 0)
    return fail(command, kExitUsage, "-n must be a number from 1 to 100000");
  FlowsOrder order = FlowsOrder::kNewest;
  if (args.has("sort") && flows_order_parse(args.get("sort"), &order) != 0)
    return fail(command, kExitUsage, "--sort must be time, bytes or packets");
  std::string where;
  if (int rc = filter_text(command, args, &where); rc != kExitOk) return rc;
  RangeContext ctx;
  if (int rc = open_range(command, args, &ctx); rc != kExitOk) return rc;
  QueryFilter filter;
  if (int rc = compile_filter(command, where, &ctx.db, &filter); rc != kExitOk) return rc;

  std::vector<FlowTableInfo> tables;
  Output out;
  if (discover_tables(ctx.flow, ctx.collector.id, ctx.range, &tables, &out.notes, &error) != 0)
    return fail(command, kExitUsage, error);
  const RangePlan plan = plan_range(tables, ctx.range);
  describe_plan(plan, tables, &out);
  std::vector<RangePiece> usable;
  std::vector<std::string> refused;
  split_pieces(plan, tables, {}, filter, &usable, &refused);
  for (const std::string& r : refused) out.notes.push_back("refused: " + r);
  // Must stand before the test of usable: with an empty plan there may be no refusal, and
  // refused.front() below needs one.
  if (plan.pieces.empty())
    return fail(command, kExitWrong,
                "collector " + std::to_string(ctx.collector.id) + " has no flow tables for " +
                    range_text(ctx.range.from, ctx.range.to - 1) + " (x_table lists none that exist)");
  if (usable.empty()) return fail(command, kExitWrong, refused.front());
  std::vector<FlowRow> rows;
  // The limit is at most 100000 by now, so the cast to int loses nothing.
  if (flows_run(ctx.flow, flows_statement(tables, usable, order, static_cast<int>(limit), filter), &rows,
                &error) != 0)
    return fail(command, kExitUsage, error);
  // Read through the configuration session, where x_app lives, even when the rows came from a
  // separate flow database.
  const std::map<uint32_t, std::string> apps = load_app_names(&ctx.db);

  const bool table = ctx.format == OutputFormat::kTable;
  out.columns = {{"time"},      {"proto"},       {"source"},        {"sp", true}, {"destination"},
                 {"dp", true},  {"bytes", true}, {"packets", true}, {"app"},      {"sif", true},
                 {"dif", true}, {"sas", true},   {"das", true},     {"exporter"}};
  // CSV and JSON also carry the start time as stored, directly behind the readable one. The loop
  // over the rows adds its cell at the same place, and the two must change together.
  if (!table) out.columns.insert(out.columns.begin() + 1, {"st", true});
  // A column the row's table does not keep shows as "-" (empty in CSV and JSON).
  auto or_none = [&](const FlowRow& r, const char* c, const std::string& text) {
    // Tests the stored cell, not the finished text. A missing number parses as 0 and would
    // otherwise be shown as the name of protocol or application 0.
    return r.cell(c).empty() ? std::string(table ? "-" : "") : text;
  };
  auto address = [&](const FlowRow& r, bool source) {
    // An address counts as missing only when both its IPv4 and its IPv6 column are empty; one
    // filled column is enough for flow_address.
    return r.cell(source ? "sip" : "dip").empty() && r.cell(source ? "sip6" : "dip6").empty()
               ? std::string(table ? "-" : "")
               : flow_address(r, source);
  };
  for (const FlowRow& r : rows) {
    const int64_t st = strtoll(r.cell("st").c_str(), nullptr, 10);
    std::vector<std::string> cells = {format_local_time(st)};
    if (!table) cells.push_back(r.cell("st"));
    // 32 characters are the 128 bits of an IPv6 address in hex digits. Only a value of that length
    // is shown as the exporter; otherwise the rt column is used, or the mark for a missing value.
    const std::string rt6 = r.cell("rt6");
    const unsigned proto = static_cast<unsigned>(strtoul(r.cell("proto").c_str(), nullptr, 10));
    const uint32_t app = static_cast<uint32_t>(strtoul(r.cell("app").c_str(), nullptr, 10));
    // The order here must match out.columns, since cells are tied to headings by position alone.
    cells.insert(
        cells.end(),
        {or_none(r, "proto", protocol_name(proto)), address(r, true), or_none(r, "sp", r.cell("sp")),
         address(r, false), or_none(r, "dp", r.cell("dp")), r.cell("bytes"), r.cell("pck"),
         or_none(r, "app", app_name(app, apps)), or_none(r, "sif", r.cell("sif")),
         or_none(r, "dif", r.cell("dif")), or_none(r, "sas", r.cell("sas")), or_none(r, "das", r.cell("das")),
         rt6.size() == 32 ? key_text(KeyKind::kIpv6, rt6, apps)
                          : or_none(r, "rt", key_text(KeyKind::kRouter, r.cell("rt"), apps))});
    out.rows.push_back(std::move(cells));
  }
  // "the first N" is added when the number of rows reaches the limit: with -n 100 it appears at
  // 100 rows and not at 99. It tells the reader that the limit may have cut the list.
  out.notes.insert(
      out.notes.begin(),
      "collector " + std::to_string(ctx.collector.id) + " (" + ctx.collector.name + "), " +
          std::to_string(rows.size()) + " rows" +
          (rows.size() == static_cast<size_t>(limit) ? " (the first " + std::to_string(limit) + ")" : "") +
          (order == FlowsOrder::kNewest ? ", newest first" : ", largest first") +
          (filter.condition.empty() ? "" : " where " + where) + ", " +
          range_text(ctx.range.from, ctx.range.to - 1));
  out.json_members = {{"collector", std::to_string(ctx.collector.id)},
                      {"where", json_string(where)},
                      {"range", json_range(ctx)}};
  output_write(out, ctx.format, stdout);
  return kExitOk;
}
