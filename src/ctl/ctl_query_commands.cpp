// velmctl top and velmctl traffic.
#include <cstdio>
#include <ctime>

#include "ctl/ctl_args.h"
#include "ctl/ctl_commands.h"
#include "ctl/ctl_output.h"
#include "ctl/query_names.h"
#include "ctl/query_tables.h"
#include "ctl/query_top.h"
#include "ctl/query_traffic.h"

namespace {

const char kTopHelp[] =
    "usage: velmctl top --collector ID|NAME --by KEY (--last DURATION | --from TIME [--to TIME])\n"
    "                   [-n N] [--sort bytes|packets|flows] [--format table|csv|json] [DATABASE OPTIONS]\n"
    "The N largest values of KEY in a collector's traffic over a time range, with bytes, packets,\n"
    "flows (stored rows) and their share of the range's total. Every part of the range is answered\n"
    "by the finest tables that hold it (hourly, then daily, weekly, monthly); the answer says which.\n"
    "  KEY       sip, dip, pair, sp, dp, proto, app, sif, dif, sas, das, rt, sip6, dip6\n"
    "  DURATION  90m, 2h, 1d, 1w          TIME  2026-12-14 08:00 (local), 2026-12-14T08:00:00Z, @EPOCH\n"
    "  -n N      rows to show (default 10, at most 100000)\n"
    "Database options: -c FILE (velmd.conf), --host, --port, --database, --user.\n"
    "Needs SELECT on x_coll, x_table, x_app and the flow tables. Exit: 0 answer, 1 no such collector\n"
    "or no data, 2 usage or database error.\n";

const char kTrafficHelp[] =
    "usage: velmctl traffic --collector ID|NAME (--last DURATION | --from TIME [--to TIME])\n"
    "                       [--step minute|hour|day] [--format table|csv|json] [DATABASE OPTIONS]\n"
    "Bytes and packets a collector stored per minute, hour or day (local time). The last six hours\n"
    "come from the utilization history x_util, older parts from the flow tables (whose coarser\n"
    "levels hold one row per aggregation step, so their minutes are that coarse).\n"
    "Needs SELECT on x_coll, x_table, x_util and the flow tables. Exit status as for top.\n";

struct RangeContext {
  DbSession* db = nullptr;
  DbSession* separate = nullptr;
  DbSession** flow = nullptr;
  CollectorRow collector;
  TimeRange range;
  OutputFormat format = OutputFormat::kTable;
  ~RangeContext() {
    if (flow != nullptr && flow != &db) db_close(flow, 1);
    db_close(&db, 1);
  }
};

// Checks the options every range command shares, then connects and finds the collector.
int open_range(const char* command, const Args& args, RangeContext* ctx) {
  std::string error;
  if (!args.positional.empty())
    return fail(command, kExitUsage, "unexpected argument '" + args.positional[0] + "' (see --help)");
  if (!args.has("collector")) return fail(command, kExitUsage, "give the collector with --collector ID|NAME");
  if (const char* f = args.get("format"); f != nullptr && output_format_parse(f, &ctx->format) != 0)
    return fail(command, kExitUsage, "--format must be table, csv or json");
  if (resolve_range(args.get("last"), args.get("from"), args.get("to"), time(nullptr), &ctx->range, &error) !=
      0)
    return fail(command, kExitUsage, error);
  if (int rc = ctl_connect(command, args, &ctx->db); rc != kExitOk) return rc;
  if (int rc = find_collector(&ctx->db, args.get("collector"), &ctx->collector, &error); rc != kExitOk)
    return fail(command, rc, error);
  ctx->flow = ctl_flow_session(ctx->collector.id_db, &ctx->db, &ctx->separate);
  if (ctx->flow == nullptr)
    return fail(command, kExitUsage,
                "cannot reach the flow tables of database id " + std::to_string(ctx->collector.id_db) +
                    ": check [database_" + std::to_string(ctx->collector.id_db) + "] of the configuration");
  return kExitOk;
}

std::string range_text(int64_t from, int64_t to) {
  return format_local_time(from) + " .. " + format_local_time(to);
}

void describe_plan(const RangePlan& plan, const std::vector<FlowTableInfo>& tables, Output* out) {
  for (const RangePiece& p : plan.pieces) {
    const FlowTableInfo& t = tables[p.table];
    std::string line = std::string(family_level(t.family)) + " " + t.name + ": " + range_text(p.from, p.to);
    if (t.family != 'h') line += " (only " + std::string(family_level(t.family)) + " data here)";
    if (!t.agg_w.empty())
      line += " (an aggregation into it is unfinished: rows with " + t.agg_w + " are not final)";
    out->notes.push_back(line);
  }
  for (const RangeGap& g : plan.gaps) out->notes.push_back("no data: " + range_text(g.from, g.to));
}

std::string percent(uint64_t part, uint64_t total) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f",
           total == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(total));
  return buf;
}

std::string json_range(const RangeContext& ctx) {
  return "{\"from\":" + std::to_string(ctx.range.from) + ",\"to\":" + std::to_string(ctx.range.to) +
         ",\"from_local\":" + json_string(format_local_time(ctx.range.from)) +
         ",\"to_local\":" + json_string(format_local_time(ctx.range.to)) + "}";
}

}  // namespace

int cmd_top(int argc, char** argv) {
  const char* command = "top";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"collector", 0, true},
                                      {"by", 0, true},
                                      {"last", 0, true},
                                      {"from", 0, true},
                                      {"to", 0, true},
                                      {"limit", 'n', true},
                                      {"sort", 0, true}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) {
    fputs(kTopHelp, stdout);
    return kExitOk;
  }
  if (!args.has("by"))
    return fail(command, kExitUsage, "give the key with --by (one of " + top_key_names() + ")");
  const TopKey* key = top_key_find(args.get("by"));
  if (key == nullptr)
    return fail(command, kExitUsage,
                "unknown key '" + std::string(args.get("by")) + "' (one of " + top_key_names() + ")");
  long long limit = 10;
  if (args.has("limit") && parse_number(args.get("limit"), 1, 100000, &limit) != 0)
    return fail(command, kExitUsage, "-n must be a number from 1 to 100000");
  TopOrder order = TopOrder::kBytes;
  if (args.has("sort") && top_order_parse(args.get("sort"), &order) != 0)
    return fail(command, kExitUsage, "--sort must be bytes, packets or flows");
  RangeContext ctx;
  if (int rc = open_range(command, args, &ctx); rc != kExitOk) return rc;

  std::vector<FlowTableInfo> tables;
  Output out;
  if (discover_tables(ctx.flow, ctx.collector.id, ctx.range, &tables, &out.notes, &error) != 0)
    return fail(command, kExitUsage, error);
  const RangePlan plan = plan_range(tables, ctx.range);
  describe_plan(plan, tables, &out);
  std::vector<RangePiece> usable;
  std::vector<std::string> refused;
  split_pieces_by_key(plan, tables, *key, &usable, &refused);
  for (const std::string& r : refused) out.notes.push_back("refused: " + r);
  if (plan.pieces.empty())
    return fail(command, kExitWrong,
                "collector " + std::to_string(ctx.collector.id) + " has no flow tables for " +
                    range_text(ctx.range.from, ctx.range.to - 1) + " (x_table lists none that exist)");
  if (usable.empty())
    return fail(
        command, kExitWrong,
        refused.front() + (refused.size() > 1
                               ? " (and the same for " + std::to_string(refused.size() - 1) + " more parts)"
                               : ""));

  TopResult result;
  if (top_run(ctx.flow, top_statement(*key, tables, usable, order, static_cast<int>(limit)), &result,
              &error) != 0)
    return fail(command, kExitUsage, error);
  const std::map<uint32_t, std::string> apps =
      key->kind == KeyKind::kApp ? load_app_names(&ctx.db) : std::map<uint32_t, std::string>{};

  const bool pair = key->columns[1] != nullptr;
  if (pair) {
    out.columns = {{"source"}, {"destination"}};
  } else {
    out.columns = {{key->title}};
  }
  const bool raw =
      ctx.format != OutputFormat::kTable && key->kind != KeyKind::kPort && key->kind != KeyKind::kIface;
  if (raw) {
    out.columns.push_back({pair ? "sip" : key->name, key->kind != KeyKind::kIpv6});
    if (pair) out.columns.push_back({"dip", true});
  }
  for (const char* c : {"bytes", "packets", "flows", "share"}) out.columns.push_back({c, true});
  for (const TopRow& r : result.rows) {
    std::vector<std::string> cells;
    cells.push_back(key_text(key->kind, r.key[0], apps));
    if (pair) cells.push_back(key_text(key->kind, r.key[1], apps));
    if (raw) {
      cells.push_back(r.key[0]);
      if (pair) cells.push_back(r.key[1]);
    }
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
  out.notes.insert(out.notes.begin(), "collector " + std::to_string(ctx.collector.id) + " (" +
                                          ctx.collector.name + "), top " + std::to_string(limit) + " by " +
                                          key->name + ", " + range_text(ctx.range.from, ctx.range.to - 1) +
                                          "; total " + std::to_string(result.total_bytes) + " bytes, " +
                                          std::to_string(result.total_packets) + " packets, " +
                                          std::to_string(result.total_flows) + " flows");
  out.json_members = {{"collector", std::to_string(ctx.collector.id)},
                      {"key", json_string(key->name)},
                      {"range", json_range(ctx)},
                      {"total", "{\"bytes\":" + std::to_string(result.total_bytes) +
                                    ",\"packets\":" + std::to_string(result.total_packets) +
                                    ",\"flows\":" + std::to_string(result.total_flows) + "}"}};
  output_write(out, ctx.format, stdout);
  return kExitOk;
}

int cmd_traffic(int argc, char** argv) {
  const char* command = "traffic";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"collector", 0, true},
                                      {"last", 0, true},
                                      {"from", 0, true},
                                      {"to", 0, true},
                                      {"step", 0, true}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) {
    fputs(kTrafficHelp, stdout);
    return kExitOk;
  }
  TrafficStep step = TrafficStep::kMinute;
  if (args.has("step") && traffic_step_parse(args.get("step"), &step) != 0)
    return fail(command, kExitUsage, "--step must be minute, hour or day");
  RangeContext ctx;
  if (int rc = open_range(command, args, &ctx); rc != kExitOk) return rc;

  Output out;
  const int64_t now = time(nullptr);
  const int64_t whole_from =
      util_whole_from(&ctx.db, ctx.collector.id_unit, ctx.collector.id_db, now, ctl_util_history());
  const TrafficSplit split = traffic_split(ctx.range, whole_from);
  std::vector<FlowTableInfo> tables;
  RangePlan plan;
  if (split.tables.from < split.tables.to) {
    if (discover_tables(ctx.flow, ctx.collector.id, split.tables, &tables, &out.notes, &error) != 0)
      return fail(command, kExitUsage, error);
    plan = plan_range(tables, split.tables);
    describe_plan(plan, tables, &out);
  }
  if (split.util_from < ctx.range.to)
    out.notes.push_back("x_util: " + range_text(split.util_from, ctx.range.to - 1));
  if (const std::string hint = util_history_hint(split, ctx.range, whole_from, now); !hint.empty())
    out.notes.push_back(hint);
  if (plan.pieces.empty() && split.util_from >= ctx.range.to)
    return fail(command, kExitWrong,
                "collector " + std::to_string(ctx.collector.id) + " has no flow tables for " +
                    range_text(ctx.range.from, ctx.range.to - 1));
  // x_util lives with the configuration, in the process's own database; the flow tables may not.
  std::vector<TrafficBucket> buckets;
  if (!plan.pieces.empty()) {
    if (traffic_run(ctx.flow, traffic_statement(ctx.collector.id, tables, plan.pieces, 0, 0), step, ctx.range,
                    &buckets, &error) != 0)
      return fail(command, kExitUsage, error);
  }
  if (split.util_from < ctx.range.to) {
    if (traffic_run(&ctx.db, traffic_statement(ctx.collector.id, {}, {}, split.util_from, ctx.range.to), step,
                    ctx.range, &buckets, &error) != 0)
      return fail(command, kExitUsage, error);
  }
  // A bucket that straddles the switch from tables to x_util appears twice: merge.
  std::vector<TrafficBucket> merged;
  for (const TrafficBucket& b : buckets) {
    if (!merged.empty() && merged.back().start == b.start) {
      merged.back().bytes += b.bytes;
      merged.back().packets += b.packets;
    } else {
      merged.push_back(b);
    }
  }
  uint64_t total_bytes = 0, total_packets = 0;
  out.columns = {{"time"}, {"epoch", true}, {"bytes", true}, {"packets", true}};
  for (const TrafficBucket& b : merged) {
    out.rows.push_back({format_local_time(b.start), std::to_string(b.start), std::to_string(b.bytes),
                        std::to_string(b.packets)});
    total_bytes += b.bytes;
    total_packets += b.packets;
  }
  out.notes.insert(out.notes.begin(),
                   "collector " + std::to_string(ctx.collector.id) + " (" + ctx.collector.name + "), " +
                       range_text(ctx.range.from, ctx.range.to - 1) + "; total " +
                       std::to_string(total_bytes) + " bytes, " + std::to_string(total_packets) + " packets");
  out.json_members = {{"collector", std::to_string(ctx.collector.id)},
                      {"range", json_range(ctx)},
                      {"total", "{\"bytes\":" + std::to_string(total_bytes) +
                                    ",\"packets\":" + std::to_string(total_packets) + "}"}};
  output_write(out, ctx.format, stdout);
  return kExitOk;
}
