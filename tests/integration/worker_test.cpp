// A real worker, started by the master, receiving nfgen traffic on loopback: its records reach the
// ring with the right collector and database ids and totals, and its x_stat rows show the counters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <set>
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
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port_a), 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port_b), 10)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("child [family=1,id=0,pid=", 10));
  // The test takes the data process's place as the ring's consumer.
  int d0 = harness::child_pid(velmd.log(), 1, 0);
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
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port), 30)) << velmd.log();
  db_.exec("UPDATE x_coll SET enabled=0 WHERE id=21");
  // Whichever comes first: the worker's own reload or the master's supervision stops it.
  ASSERT_TRUE(velmd.wait_for_log("Worker " + std::to_string(port) + " finished", 25)) << velmd.log();
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(20), 0);
}

// Reads every datagram that arrives on `fd` within `seconds` after the last one.
std::vector<std::pair<std::string, sockaddr_in>> drain(int fd, double seconds) {
  std::vector<std::pair<std::string, sockaddr_in>> got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return got;
    char buf[10000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) got.emplace_back(std::string(buf, static_cast<size_t>(n)), from);
  }
}

int bound_udp(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The datagrams of an nfgen --out file: a 4-byte big-endian length before each.
std::vector<std::string> recorded(const std::string& path) {
  std::string raw = harness::read_file(path);
  std::vector<std::string> out;
  for (size_t at = 0; at + 4 <= raw.size();) {
    uint32_t n = (uint8_t(raw[at]) << 24) | (uint8_t(raw[at + 1]) << 16) | (uint8_t(raw[at + 2]) << 8) |
                 uint8_t(raw[at + 3]);
    out.push_back(raw.substr(at + 4, n));
    at += 4 + n;
  }
  return out;
}

TEST_F(WorkerTest, ForwardsPlainAndWithTheExportersAddress) {
  const int port = harness::free_port(SOCK_DGRAM);
  const int plain_port = harness::free_port(SOCK_DGRAM);
  const int spoof_port = harness::free_port(SOCK_DGRAM);
  int plain = bound_udp(plain_port);
  int spoofed = bound_udp(spoof_port);
  // Two collectors on the port accept every datagram; both forward to the plain target.
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port,id_fwd) VALUES (31,1,0,'f1',1," +
           std::to_string(port) + ",1),(32,1,0,'f2',1," + std::to_string(port) + ",2)");
  db_.exec("INSERT INTO x_fwdr (id_fwd,ip,port,spoof) VALUES (1,'127.0.0.1'," + std::to_string(plain_port) +
           ",0),(1,'127.0.0.1'," + std::to_string(spoof_port) + ",1),(1,'localhost',9,0),(2,'127.0.0.1'," +
           std::to_string(plain_port) + ",0)");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", conf_}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port), 30)) << velmd.log();

  auto sent = nfgen("--version 5,9 --flows 300 --rate 3000 --source 127.0.0.9 --out " + dir_ + "/sent.bin" +
                    " 127.0.0.1:" + std::to_string(port));
  std::vector<std::string> datagrams = recorded(dir_ + "/sent.bin");
  ASSERT_EQ(datagrams.size(), sent["datagrams"]);

  auto plain_got = drain(plain, 3);
  auto spoof_got = drain(spoofed, 1);
  // Each datagram twice on the plain target, byte for byte, in order per collector.
  ASSERT_EQ(plain_got.size(), 2 * datagrams.size());
  std::multiset<std::string> want, got;
  for (const std::string& d : datagrams) want.insert({d, d});
  for (auto& [payload, from] : plain_got) got.insert(payload);
  EXPECT_TRUE(want == got);
  // The spoofing target sees the exporter's address and port as the sender.
  ASSERT_EQ(spoof_got.size(), datagrams.size());
  uint16_t exporter_port = ntohs(spoof_got[0].second.sin_port);
  for (size_t i = 0; i < spoof_got.size(); ++i) {
    EXPECT_EQ(spoof_got[i].first, datagrams[i]);
    EXPECT_EQ(ntohl(spoof_got[i].second.sin_addr.s_addr), 0x7F000009u);
    EXPECT_EQ(ntohs(spoof_got[i].second.sin_port), exporter_port);
  }
  ASSERT_TRUE(wait_stat("c31", "num_fwd", std::to_string(2 * datagrams.size()), 25));
  EXPECT_EQ(stat("c32", "num_fwd"), std::to_string(datagrams.size()));
  close(plain);
  close(spoofed);
}

// One flow of an nfgen version 5 datagram, as the ring holds it.
struct FlowKey {
  uint32_t sip, dip;
  uint16_t sp, dp;
  uint8_t proto;
  uint64_t bytes, pck;
  bool operator==(const FlowKey&) const = default;
};

uint32_t be32(const std::string& d, size_t at) {
  return (uint8_t(d[at]) << 24) | (uint8_t(d[at + 1]) << 16) | (uint8_t(d[at + 2]) << 8) | uint8_t(d[at + 3]);
}

std::vector<FlowKey> v5_flows(const std::vector<std::string>& datagrams) {
  std::vector<FlowKey> out;
  for (const std::string& d : datagrams) {
    const uint32_t n = be32(d, 0) & 0xFFFF;
    for (uint32_t i = 0; i < n; ++i) {
      const size_t r = 24 + 48 * i;
      out.push_back(FlowKey{be32(d, r), be32(d, r + 4), static_cast<uint16_t>(be32(d, r + 32) >> 16),
                            static_cast<uint16_t>(be32(d, r + 32)), static_cast<uint8_t>(d[r + 38]),
                            be32(d, r + 20), be32(d, r + 16)});
    }
  }
  return out;
}

FlowKey key_of(const FlowRecord& r) {
  return FlowKey{r.body.sip, r.body.dip, r.body.sp, r.body.dp, r.body.proto, r.body.bytes, r.body.pck};
}

// Whether `got` is `sent` in order with some flows left out (datagrams the kernel dropped).
bool in_sent_order(const std::vector<FlowKey>& got, const std::vector<FlowKey>& sent) {
  size_t at = 0;
  for (const FlowKey& k : got) {
    while (at < sent.size() && !(sent[at] == k)) ++at;
    if (at == sent.size()) return false;
    ++at;
  }
  return true;
}

// Two collectors that take every datagram of the port, a third that takes none, a ring that fills up
// halfway through the stream and a stop in the middle of a second stream: each collector's flows
// reach the ring in the exporter's order, the ring holds exactly what the counters say was not
// dropped, and the stop loses nothing that one collector queued and the other did not.
TEST_F(WorkerTest, CollectorsKeepTheirOrderThroughAFullRingAndAStop) {
  std::string conf = harness::velmd_config(db_, 1, pidfile_, "LOG_INFO", "", "test_time_divisor=20\n");
  harness::write_file(conf_, conf);
  const int port = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (41,1,0,'all',1," +
           std::to_string(port) + "),(42,1,0,'all too',1," + std::to_string(port) + "),(43,1,0,'other',1," +
           std::to_string(port) + ")");
  db_.exec("INSERT INTO x_device (id,ip,name) VALUES (1,'127.0.0.77','r')");
  db_.exec("INSERT INTO x_devcoll (id_c,id_d) VALUES (43,1)");

  Process velmd({harness::binary_path("velmd"), "-d", "-c", conf_}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port), 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("child [family=1,id=0,pid=", 10));
  const int d0 = harness::child_pid(velmd.log(), 1, 0);
  const int w = harness::child_pid(velmd.log(), 0, port);
  ASSERT_GT(d0, 0);
  ASSERT_GT(w, 0);
  kill(d0, SIGSTOP);

  // 2 x 75000 flows for a ring of 124983: it fills during the second half of the stream.
  auto first = nfgen("--version 5 --flows 75000 --rate 150000 --seed 5 --out " + dir_ +
                     "/first.bin 127.0.0.1:" + std::to_string(port));
  const std::vector<FlowKey> sent = v5_flows(recorded(dir_ + "/first.bin"));
  ASSERT_EQ(sent.size(), 75000u);
  Ring ring{};
  ring.sem_id = ring.shm_id = -1;
  ASSERT_EQ(ring_attach(ftok(pidfile_.c_str(), 1), 10000000, ring_slot_count(10000000), &ring), 0);
  // Wait for a publication that accounts for every record in the ring (statistics come every second).
  auto queued = [&](const std::string& id) {
    const std::string flows = stat(id, "num_flows");
    const std::string full = stat(id, "num_fullbuf");
    return flows.empty() || full.empty() ? 0 : std::stoull(flows) - std::stoull(full);
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < until &&
         (queued("c41") + queued("c42") != ring_occupancy(&ring) || stat("c41", "num_fullbuf") == "0")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const std::string flows41 = stat("c41", "num_flows");

  std::vector<FlowRecord> taken(kRingTakeMax);
  auto take_all = [&] {
    std::map<uint32_t, std::vector<FlowKey>> by_collector;
    for (int got; (got = ring_take(&ring, 0, taken.data())) > 0;) {
      for (int i = 0; i < got; ++i) by_collector[taken[i].cid].push_back(key_of(taken[i]));
    }
    return by_collector;
  };
  auto stored = take_all();
  // The one database id has the ring's lane: all of it but the lane table.
  EXPECT_EQ(stored[41].size() + stored[42].size(), ring_slot_count(10000000) - kRingLaneSlots - 1);
  EXPECT_EQ(stored.count(43), 0u);
  for (uint32_t cid : {41u, 42u}) {
    SCOPED_TRACE(cid);
    const std::string id = "c" + std::to_string(cid);
    EXPECT_EQ(stat(id, "num_flows"), flows41);
    EXPECT_EQ(std::stoull(stat(id, "num_flows")) - std::stoull(stat(id, "num_fullbuf")), stored[cid].size());
    EXPECT_GT(std::stoull(stat(id, "num_fullbuf")), 0u);
    EXPECT_TRUE(in_sent_order(stored[cid], sent));
  }

  // With the ring emptied, a stop arrives while the worker is busy with a second stream.
  std::thread sender([&] {
    nfgen("--version 5 --flows 60000 --rate 60000 --seed 6 --out " + dir_ +
          "/second.bin 127.0.0.1:" + std::to_string(port));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  kill(w, SIGTERM);
  sender.join();
  ASSERT_TRUE(velmd.wait_for_log("Worker " + std::to_string(port) + " finished", 10)) << velmd.log();
  const std::vector<FlowKey> second = v5_flows(recorded(dir_ + "/second.bin"));
  auto after = take_all();
  ring_detach(&ring);
  ASSERT_GT(after[41].size(), 0u);
  EXPECT_TRUE(after[41] == after[42]);
  EXPECT_TRUE(in_sent_order(after[41], second));

  kill(d0, SIGCONT);
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(20), 0) << velmd.log();
}

// kB of a /proc/PID/status line ("VmRSS", "VmHWM"), 0 when it cannot be read.
uint64_t status_kb(int pid, const std::string& name) {
  const std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + name.size() + 1));
}

// A scan of millions of new conversations fills the classification cache to its bound: from there
// the oldest go, the evictions are published, and the worker's memory stops growing.
TEST_F(WorkerTest, ConversationFloodKeepsTheWorkerWithinItsCacheBound) {
  std::string conf = harness::velmd_config(db_, 1, pidfile_, "LOG_INFO", "", "test_time_divisor=20\n");
  harness::write_file(conf_, conf);
  const int port = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (51,1,0,'flooded',1," +
           std::to_string(port) + ")");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", conf_}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port), 30)) << velmd.log();
  const int w = harness::child_pid(velmd.log(), 0, port);
  ASSERT_GT(w, 0);
  const uint64_t before_kb = status_kb(w, "VmRSS");
  ASSERT_GT(before_kb, 0u);

  // Every flow of nfgen's default mix is a conversation of its own; the kernel may drop some of
  // them, so the stream goes on until the cache has been full for a while.
  uint64_t sent = 0;
  for (int seed = 1; seed <= 16; ++seed) {
    auto r = nfgen("--version 5 --flows 1000000 --rate 0 --seed " + std::to_string(seed) +
                   " 127.0.0.1:" + std::to_string(port));
    sent += r["flows"];
    const std::string evicted = stat("c51", "num_app_evicted");
    if (!evicted.empty() && std::stoull(evicted) >= 500000) break;
  }
  const uint64_t peak_kb = status_kb(w, "VmHWM");
  const std::string evicted = stat("c51", "num_app_evicted");
  printf("[ info ] %llu flows sent, worker memory %llu kB before, peak %llu kB, %s evicted\n",
         static_cast<unsigned long long>(sent), static_cast<unsigned long long>(before_kb),
         static_cast<unsigned long long>(peak_kb), evicted.c_str());
  ASSERT_FALSE(evicted.empty());
  EXPECT_GT(std::stoull(evicted), 0u) << "the stream never filled the cache";
  // The bound's worst case (265 MiB) plus the ring this worker touched and its receive buffers.
  EXPECT_LT(peak_kb - before_kb, (265u + 24u) * 1024u);

  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(20), 0) << velmd.log();
}

}  // namespace
