// velmctl: the operator's command for the traffic and configuration of a velmd installation.
#include <cstdio>
#include <cstring>
#include <vector>

#include "admin/ctl_args.h"
#include "core/log.h"
#include "ctl/ctl_commands.h"

namespace {

// Goes to stderr with exit status 2 when no command was given, and to stdout with status 0 when
// help was asked for. A new command needs a line here as well as a branch in main.
const char kUsage[] =
    "usage: velmctl COMMAND [options]     (velmctl COMMAND --help for each)\n"
    "Looks at the traffic a velmd installation stored and manages its collectors.\n"
    "  top         top N of a collector's traffic by a key over a time range\n"
    "  traffic     bytes and packets per minute, hour or day\n"
    "  flows       the stored flows of a range that a filter keeps\n"
    "  collector   list|add|set|enable|disable the collectors\n"
    "  device      list|add the exporting devices\n"
    "  filter      list|add|check filter rules\n"
    "  forward     list|add forwarding targets\n"
    "  detector    list|set|off the anomaly detectors of a collector\n"
    "  anomalies   recent findings of the detectors\n"
    "  incidents   recent incidents\n"
    "  status      health of a unit's processes and collectors (exit 1 when something is wrong)\n"
    "  schema      check|upgrade the tables against what this version expects\n"
    "  serve       the read-only web view: traffic graphs, top talkers, incidents, JSON under /api/\n"
    "The database comes from velmd.conf ([database]; -c FILE, else ./velmd.conf or\n"
    "/etc/netflow/velmd.conf) or --host/--port/--database/--user; the password from the file only.\n"
    "Exit status: 0 ok, 1 not found, no data or unhealthy, 2 usage or database error.\n";

}  // namespace

// Rebuilds the argument list so that argv[1] is the command and its options follow, then returns
// the exit status of the matching cmd_ function. Each of those parses its own options.
int main(int argc, char** argv) {
  // The session layer logs through the daemon's logger; velmctl reports in its own words instead.
  log_open("velmctl", LOG_TARGET_NONE, 0);
  if (argc < 2) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  // Database options may stand before the command too (velmctl -c FILE top ...): they move behind it,
  // where every command parses them.
  std::vector<char*> moved{argv[0]};
  std::vector<char*> global;
  int at = 1;
  // Stops at the first word that does not begin with '-', which is the command. Help options stop
  // it too, so that they land in the command's place and are matched below.
  while (at < argc && argv[at][0] == '-' && strcmp(argv[at], "-h") != 0 && strcmp(argv[at], "--help") != 0) {
    // An option without '=' is taken to have its value in the next word: "-c FILE" moves as two
    // words, "--host=db" as one.
    const bool takes_value = strchr(argv[at], '=') == nullptr;
    global.push_back(argv[at++]);
    if (takes_value && at < argc) global.push_back(argv[at++]);
  }
  // Nothing but options was given, so there is no command to move them behind.
  if (at >= argc) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  moved.push_back(argv[at++]);
  // For example "velmctl -c F top -n 5" becomes "velmctl top -c F -n 5".
  moved.insert(moved.end(), global.begin(), global.end());
  for (; at < argc; ++at) moved.push_back(argv[at]);
  // Keeps the convention that argv[argc] is null, so the new argc is one less than the vector's
  // size. The vector must live as long as argv is used, which it does until main returns.
  moved.push_back(nullptr);
  argc = static_cast<int>(moved.size()) - 1;
  argv = moved.data();
  const char* command = argv[1];
  if (strcmp(command, "-h") == 0 || strcmp(command, "--help") == 0 || strcmp(command, "help") == 0) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  if (strcmp(command, "top") == 0) return cmd_top(argc, argv);
  if (strcmp(command, "traffic") == 0) return cmd_traffic(argc, argv);
  if (strcmp(command, "flows") == 0) return cmd_flows(argc, argv);
  if (strcmp(command, "collector") == 0) return cmd_collector(argc, argv);
  if (strcmp(command, "device") == 0) return cmd_device(argc, argv);
  if (strcmp(command, "filter") == 0) return cmd_filter(argc, argv);
  if (strcmp(command, "forward") == 0) return cmd_forward(argc, argv);
  if (strcmp(command, "detector") == 0) return cmd_detector(argc, argv);
  if (strcmp(command, "anomalies") == 0) return cmd_anomalies(argc, argv);
  if (strcmp(command, "incidents") == 0) return cmd_incidents(argc, argv);
  if (strcmp(command, "schema") == 0) return cmd_schema(argc, argv);
  if (strcmp(command, "status") == 0) return cmd_status(argc, argv);
  if (strcmp(command, "serve") == 0) return cmd_serve(argc, argv);
  return fail("", kExitUsage, "unknown command '" + std::string(command) + "' (velmctl --help lists them)");
}
