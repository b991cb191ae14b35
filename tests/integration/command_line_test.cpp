// velmd's command line, start-up screens and start-up failures, run as a real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "harness.h"

namespace {

using harness::binary_path;
using harness::run_command;

std::string velmd() {
  return binary_path("velmd");
}

// The %s takes the path the program is started by, so the comparison holds only if velmd prints
// that same path.
const char* kUsage =
    "Velmora v4.2.3\n"
    "\n"
    "Usage: %s [-dhqtv] [-c config_file]\n"
    " -d\tRun on the foreground (don't daemonize).\n"
    " -h\tDisplay help/usage screen.\n"
    " -q\tQuiet mode - don't write messages to stderr during initialization.\n"
    " -v\tDisplay program name, version and build date.\n"
    " -c\tSpecify another configuration filename.\n\n";

// The expected screen is the usage text alone for an empty message; otherwise the message and a
// blank line follow it. The comparison with the real output is exact, so each newline counts.
std::string usage(const std::string& message) {
  char buf[1024];
  snprintf(buf, sizeof buf, kUsage, velmd().c_str());
  return std::string(buf) + (message.empty() ? "" : message + "\n\n");
}

TEST(CommandLine, ScreensAndStatuses) {
  struct Case {
    std::string args;
    int status;
    std::string output;
  };
  // Asking for help ends with status 1 just as the errors do, and a -c without its file name gets
  // the same wording as an unknown letter.
  const Case cases[] = {
      {"-h", 1, usage("")},
      {"-x", 1, usage("Error: unknown option -x or missing argument...")},
      {"-t", 1, usage("Error: unknown option -t or missing argument...")},
      {"-c", 1, usage("Error: unknown option -c or missing argument...")},
      {"-d extra", 1, usage("Error: unknown parameter extra")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    // stdout only: the init log writes to standard error (and syslog).
    int status = run_command(velmd() + " " + c.args + " 2>/dev/null", &out);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.output);
  }
}

// The -c names a file that does not exist, so status 0 shows that the version is printed without
// needing the configuration.
TEST(CommandLine, VersionReadsNoFile) {
  for (const char* flag : {"-v", "-V"}) {
    std::string out;
    EXPECT_EQ(run_command(velmd() + " " + flag + " -c /nonexistent/file", &out), 0);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    ASSERT_EQ(out.rfind("Velmora v4.2.3 ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    EXPECT_GT(out.size(), std::string("Velmora v4.2.3 \n").size());  // the build date follows
  }
}

TEST(CommandLine, ConfigurationFailuresEndWithStatusOne) {
  std::string dir = harness::temp_dir("velm-cl");
  std::string out;
  EXPECT_EQ(run_command(velmd() + " -d -c " + dir + "/missing.conf", &out), 1);
  EXPECT_NE(out.find("Error: while opening config file '" + dir + "/missing.conf'"), std::string::npos)
      << out;

  // A number with a letter behind it must be refused as a whole, not read as 33.
  harness::write_file(dir + "/bad.conf", "[main]\nunit_id=1\n[database]\nport=33x\n");
  out.clear();
  EXPECT_EQ(run_command(velmd() + " -d -c " + dir + "/bad.conf", &out), 1);
  EXPECT_NE(out.find("config: variable 'port' in section [database] has bad format"), std::string::npos)
      << out;
  run_command("rm -rf " + dir, nullptr);
}

TEST(CommandLine, UnreachableDatabaseEndsBeforeBackgroundAndLeavesNothing) {
  std::string dir = harness::temp_dir("velm-cl");
  // A free TCP port has no listener, so the connection attempt fails.
  int dead_port = harness::free_port(SOCK_STREAM);
  // With type=STDERR the log messages end up in the output searched below.
  harness::write_file(
      dir + "/v.conf",
      "[main]\nunit_id=3\npidfile=" + dir + "/velmd.pid\n[log]\ntype=STDERR\n" +
          "level=LOG_INFO\n[database]\nhostname=127.0.0.1\nport=" + std::to_string(dead_port) + "\n");
  std::string out;
  // Without -d: the failure must come before the switch to the background, so the status is seen.
  EXPECT_EQ(run_command(velmd() + " -c " + dir + "/v.conf", &out), 1);
  EXPECT_NE(out.find("database connect error ('127.0.0.1':" + std::to_string(dead_port) + "/nf)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Exiting Velmora"), std::string::npos);
  // This message must be absent because the start has to end before that step; the nonzero stat
  // result below means that no pid file exists.
  EXPECT_EQ(out.find("assigned semaphore"), std::string::npos);
  struct stat st {};
  EXPECT_NE(stat((dir + "/velmd.pid").c_str(), &st), 0) << "pid file left behind";
  run_command("rm -rf " + dir, nullptr);
}

}  // namespace
