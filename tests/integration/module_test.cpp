// Extension modules in a real daemon: the example module's hooks run in the right process at the
// right time, a failing collector-init ends its worker again and again, and every bad module
// stops the master at start-up with status 1 before it forks or goes to the background.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using harness::Process;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using harness::eventually;

// The "seen as" number the example module logged for a collector's init in `pid`, or -1.
int seen_as(const std::string& log, int collector, int port, int pid) {
  std::regex re("example module 0: collector " + std::to_string(collector) + " \\(db 0, port " +
                std::to_string(port) + "\\) init in pid " + std::to_string(pid) + ", seen as (\\d+)");
  std::smatch m;
  return std::regex_search(log, m, re) ? std::stoi(m[1]) : -1;
}

class ModuleDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = harness::temp_dir("velm-module"); }
  void TearDown() override { harness::run_command("rm -rf " + dir_, nullptr); }

  // A configuration with `main_extra` lines in [main] (supervision ten times faster) and `modules`.
  std::string write_config(const std::string& main_extra, const std::string& modules) {
    std::string text = harness::velmd_config(db_, 1, dir_ + "/velmd.pid", "LOG_DEBUG",
                                             "[modules]\n" + modules, "test_time_divisor=10\n" + main_extra);
    std::string path = dir_ + "/velmd.conf";
    harness::write_file(path, text);
    return path;
  }

  harness::TestDatabase db_{"module"};
  std::string dir_;
};

TEST_F(ModuleDaemonTest, ExampleModuleHooksFollowMasterAndCollectors) {
  const int port_a = harness::free_port(SOCK_DGRAM);
  const int port_b = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (11,1,0,'a',1," +
           std::to_string(port_a) + "),(12,1,0,'b',1," + std::to_string(port_a) + "),(13,1,0,'c',1," +
           std::to_string(port_b) + ")");
  std::string conf =
      write_config("module_dir=" + harness::binary_path("modules") + "/\n", "example_module.so\n");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", conf}, dir_ + "/velmd.log");
  const std::string master = std::to_string(velmd.pid());

  // The master opens the ports; a worker takes its port's socket over once its collectors exist.
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port_b), 30))
      << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port_a), 30))
      << velmd.log();
  std::string log = velmd.log();
  EXPECT_EQ(count_of(log, "example module 0: master init in pid " + master), 1) << log;
  EXPECT_EQ(count_of(log, "example module 0: master init"), 1) << log;

  // Each worker saw its own collectors, each collector with a slot of its own.
  int worker_a = harness::child_pid(log, 0, port_a);
  int worker_b = harness::child_pid(log, 0, port_b);
  ASSERT_GT(worker_a, 0);
  ASSERT_GT(worker_b, 0);
  int seen_11 = seen_as(log, 11, port_a, worker_a);
  int seen_12 = seen_as(log, 12, port_a, worker_a);
  EXPECT_EQ(seen_as(log, 13, port_b, worker_b), 1) << log;
  ASSERT_GT(seen_11, 0) << log;
  ASSERT_GT(seen_12, 0) << log;
  EXPECT_NE(seen_11, seen_12);

  // Disabling one collector frees it in its worker, which hands the module back its own slot.
  db_.exec("UPDATE x_coll SET enabled=0 WHERE id=12");
  const std::string freed = "example module 0: collector 12 free in pid " + std::to_string(worker_a) +
                            ", seen as " + std::to_string(seen_12);
  ASSERT_TRUE(velmd.wait_for_log(freed, 30)) << velmd.log();
  EXPECT_EQ(count_of(velmd.log(), "example module 0: collector 11 free"), 0);

  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
  log = velmd.log();
  // The workers free their collectors as they stop; the master-exit hook runs after every child.
  EXPECT_EQ(count_of(log, "example module 0: collector 11 free in pid " + std::to_string(worker_a)), 1)
      << log;
  EXPECT_EQ(count_of(log, "example module 0: collector 13 free in pid " + std::to_string(worker_b)), 1)
      << log;
  size_t exit_at = log.find("example module 0: master exit in pid " + master);
  ASSERT_NE(exit_at, std::string::npos) << log;
  EXPECT_EQ(count_of(log, "example module 0: master exit"), 1);
  EXPECT_GT(exit_at, log.rfind("Worker " + std::to_string(port_a) + " finished"));
  EXPECT_GT(log.find("module example_module.so closed"), exit_at);
}

TEST_F(ModuleDaemonTest, FailingCollectorInitEndsTheWorkerEveryTime) {
  const int port = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (21,1,0,'f',1," +
           std::to_string(port) + ")");
  std::string conf = write_config("module_dir=" + harness::binary_path("tests/modules") + "/\n",
                                  "probe_collector_init_fails.so\n");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", conf}, dir_ + "/velmd.log");
  const std::string failure = "error while collector 21 module 0 init";
  const std::string created = "child [family=0,id=" + std::to_string(port) + ",pid=";
  // The master starts the worker again (after a pause that grows), and it fails again.
  ASSERT_TRUE(eventually(
      [&] {
        std::string log = velmd.log();
        return count_of(log, failure) >= 2 && count_of(log, created) >= 2;
      },
      60))
      << velmd.log();
  std::string log = velmd.log();
  // The master opens the port once and keeps it for every worker it starts (none of them reads it).
  EXPECT_EQ(count_of(log, "udp socket created - port " + std::to_string(port)), 1);
  EXPECT_GE(count_of(log, "Worker " + std::to_string(port) + " finished"), 2);
  EXPECT_TRUE(velmd.running());
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

TEST_F(ModuleDaemonTest, BadModulesStopTheStartWithStatusOne) {
  const std::string probes = harness::binary_path("tests/modules") + "/";
  struct Case {
    std::string dir, modules, message;
    bool foreground;
  } cases[] = {
      {probes, "missing.so\n", "error while opening module 'missing.so': " + probes + "missing.so", true},
      {probes, "probe_no_entry.so\n", "error while opening module 'probe_no_entry.so': bad version", true},
      {probes, "probe_entry_fails.so\n", "error while init module 'probe_entry_fails.so'", true},
      {probes, "probe_order0.so\nprobe_master_init_fails.so\n", "error while master module 1 init", true},
      {"/" + std::string(990, 'd'), "0123456789a.so\n",
       "error while loading module '0123456789a.so': filepath too long", true},
      // Without -d the failure still reaches the caller: nothing has gone to the background yet.
      {probes, "probe_no_entry.so\n", "error while opening module 'probe_no_entry.so': bad version", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modules);
    std::string conf = write_config("module_dir=" + c.dir + "\n", c.modules);
    std::vector<std::string> argv{harness::binary_path("velmd"), "-c", conf};
    if (c.foreground) argv.insert(argv.begin() + 1, "-d");
    Process velmd(argv, dir_ + "/velmd.log");
    ASSERT_EQ(velmd.wait(30), 1) << velmd.log();
    std::string log = velmd.log();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("creating"), std::string::npos) << log;  // no child was forked
    EXPECT_EQ(log.find("assigned semaphore"), std::string::npos) << log;
    EXPECT_NE(log.find("Exiting Velmora"), std::string::npos) << log;
    struct stat st {};
    EXPECT_NE(stat((dir_ + "/velmd.pid").c_str(), &st), 0);
  }
}

}  // namespace
