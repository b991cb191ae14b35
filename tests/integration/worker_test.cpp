// A real worker, started by the master, receiving nfgen traffic on loopback: its records reach the
// ring with the right collector and database ids and totals, and its x_stat rows show the counters.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "ring/ring.h"

namespace {

using harness::Process;

std::map<std::string, uint64_t> nfgen(const std::string& args) {
  std::string out;
  int status =
      harness::run_command(harness::binary_path("tools/nfgen/nfgen") + " " + args + " 2>/dev/null", &out);
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, uint64_t> report;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
  }
  return report;
}

int child_pid(const std::string& log, int family, int id) {
  std::regex re("child \\[family=" + std::to_string(family) + ",id=" + std::to_string(id) +
                ",pid=(\\d+)\\] created");
  int pid = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    pid = std::stoi((*it)[1]);
  }
  return pid;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = harness::temp_dir("velm-worker");
    pidfile_ = dir_ + "/velmd.pid";
    conf_ = dir_ + "/velmd.conf";
    harness::write_file(conf_, harness::velmd_config(db_, 1, pidfile_, "LOG_INFO"));
  }
  void TearDown() override { harness::run_command("rm -rf " + dir_, nullptr); }

  std::string stat(const std::string& id, const std::string& name) {
    return db_.value("SELECT value FROM x_stat WHERE id='" + id + "' AND name='" + name + "'");
  }
  // Waits for the next publication that shows `value` (statistics are written every 20 s).
  bool wait_stat(const std::string& id, const std::string& name, const std::string& value, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (stat(id, name) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return stat(id, name) == value;
  }

  harness::TestDatabase db_{"worker"};
  std::string dir_, pidfile_, conf_;
};

TEST_F(WorkerTest, QueuesNfgenFlowsAndCountsPerCollector) {
  const int port_a = harness::free_port(SOCK_DGRAM);
  const int port_b = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (11,1,0,'a',1," +
           std::to_string(port_a) + "),(12,1,0,'b2',1," + std::to_string(port_b) + "),(13,1,0,'b3',1," +
           std::to_string(port_b) + ")");
  db_.exec(
      "INSERT INTO x_device (id,ip,name) VALUES (1,'127.0.0.2','r2'),(2,'127.0.0.3','r3'),(3,'bogus','x')");
  db_.exec("INSERT INTO x_devcoll (id_c,id_d) VALUES (12,1),(12,3),(13,2)");

  Process velmd({harness::binary_path("velmd"), "-d", "-c", conf_}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(port_a), 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(port_b), 10)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("child [family=1,id=0,pid=", 10));
  // The test takes the data process's place as the ring's consumer.
  int d0 = child_pid(velmd.log(), 1, 0);
  ASSERT_GT(d0, 0);
  kill(d0, SIGSTOP);

  auto a = nfgen("--version 5,9 --flows 3000 --rate 0 --seed 3 127.0.0.1:" + std::to_string(port_a));
  auto b2 = nfgen("--version 5 --flows 600 --rate 0 --source 127.0.0.2 127.0.0.1:" + std::to_string(port_b));
  auto bad = nfgen("--version 5 --flows 90 --rate 0 --source 127.0.0.4 127.0.0.1:" + std::to_string(port_b));
  ASSERT_EQ(a["flows"], 3000u);

  ASSERT_TRUE(wait_stat("c11", "num_flows", "3000", 30)) << velmd.log();
  EXPECT_EQ(stat("c11", "num_pcks"), std::to_string(a["datagrams"]));
  EXPECT_EQ(stat("c11", "num_bytes"), std::to_string(a["payload_bytes"]));
  EXPECT_EQ(stat("c11", "num_badflows"), "0");
  EXPECT_EQ(stat("c11", "num_fullbuf"), "0");
  ASSERT_TRUE(wait_stat("c12", "num_flows", "600", 25));
  EXPECT_EQ(stat("c12", "num_pcks"), std::to_string(b2["datagrams"]));
  EXPECT_EQ(stat("c13", "num_pcks"), "0");
  // Datagrams from an address no collector of the port lists count against every collector.
  EXPECT_EQ(stat("c12", "num_badsrc"), std::to_string(bad["datagrams"]));
  EXPECT_EQ(stat("c13", "num_badsrc"), std::to_string(bad["datagrams"]));
  EXPECT_NE(velmd.log().find("[collector 12] - unrecognized source IP 127.0.0.4"), std::string::npos);
  EXPECT_NE(stat("u1_w" + std::to_string(port_a), "pid"), "");

  Ring ring{};
  ring.sem_id = ring.shm_id = -1;
  key_t key = ftok(pidfile_.c_str(), 1);
  ASSERT_EQ(ring_attach(key, 10000000, ring_slot_count(10000000), &ring), 0);
  std::vector<FlowRecord> taken(kRingTakeMax);
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> sums;  // cid -> bytes, packets
  std::map<uint32_t, uint64_t> flows;
  for (int got; (got = ring_take(&ring, 0, taken.data())) > 0;) {
    for (int i = 0; i < got; ++i) {
      EXPECT_EQ(taken[i].id_db, 0u);
      sums[taken[i].cid].first += taken[i].body.bytes;
      sums[taken[i].cid].second += taken[i].body.pck;
      flows[taken[i].cid]++;
    }
  }
  ring_detach(&ring);
  EXPECT_EQ(flows[11], 3000u);
  EXPECT_EQ(sums[11].first, a["bytes"]);
  EXPECT_EQ(sums[11].second, a["packets"]);
  EXPECT_EQ(flows[12], 600u);
  EXPECT_EQ(sums[12].first, b2["bytes"]);
  EXPECT_EQ(flows.count(13), 0u);

  kill(d0, SIGCONT);
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(20), 0) << velmd.log();
  EXPECT_NE(velmd.log().find("Worker " + std::to_string(port_a) + " finished"), std::string::npos);
}

TEST_F(WorkerTest, LastCollectorDisabledEndsWorker) {
  const int port = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (21,1,0,'a',1," +
           std::to_string(port) + "),(22,1,0,'keep',1,1)");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", conf_}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(port), 30)) << velmd.log();
  db_.exec("UPDATE x_coll SET enabled=0 WHERE id=21");
  // Whichever comes first: the worker's own reload or the master's supervision stops it.
  ASSERT_TRUE(velmd.wait_for_log("Worker " + std::to_string(port) + " finished", 25)) << velmd.log();
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(20), 0);
}

}  // namespace
