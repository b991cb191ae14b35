// Automatic collectors in a real daemon on loopback: NetFlow from a marked device to a port without
// a collector adds one row, whose worker then stores what follows; everything else adds nothing.
// The marked device is 127.0.0.77, so traffic of other programs on 127.0.0.1 never counts as its.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using harness::Process;

const char* kDevice = "127.0.0.77";
const char* kDeviceName = "edge'7\\b";  // a quote and a backslash must arrive as written

using harness::eventually;

// Sends `flows` flows of `version` from `source` to 127.0.0.1:`port`; `now` fixes the export clock.
void nfgen(const std::string& source, int port, int flows, long now = 0, int version = 5) {
  std::string cmd = harness::binary_path("tools/nfgen/nfgen") + " --version " + std::to_string(version) +
                    " --source " + source + " --flows " + std::to_string(flows) + " --rate 0";
  if (now != 0) cmd += " --now " + std::to_string(now);
  cmd += " 127.0.0.1:" + std::to_string(port) + " 2>&1";
  std::string out;
  ASSERT_EQ(harness::run_command(cmd, &out), 0) << out;
}

// A version 8 header with a current export time: only its version rules it out.
void send_v8(const std::string& source, int port) {
  unsigned char d[28] = {};
  d[1] = 8;
  uint32_t now = htonl(static_cast<uint32_t>(time(nullptr)));
  memcpy(d + 8, &now, 4);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_aton(source.c_str(), &from.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_aton("127.0.0.1", &to.sin_addr);
  EXPECT_EQ(sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof d));
  close(fd);
}

// Socket inodes of the raw sockets `pid` holds open.
std::set<std::string> raw_sockets_of(int pid) {
  std::set<std::string> raw;
  std::istringstream lines(harness::read_file("/proc/net/raw"));
  std::string line;
  std::getline(lines, line);
  std::set<std::string> inodes;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string field;
    for (int i = 0; i < 10 && f >> field; ++i) {
    }
    inodes.insert(field);  // the tenth column is the inode
  }
  std::string out;
  harness::run_command("ls -l /proc/" + std::to_string(pid) + "/fd 2>/dev/null", &out);
  for (const std::string& inode : inodes) {
    if (out.find("socket:[" + inode + "]") != std::string::npos) raw.insert(inode);
  }
  return raw;
}

class AutocollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
    dir_ = harness::temp_dir("velm-autocoll");
    // Supervision every 5 s: each cycle holds the master loop for over 2 s, and datagrams are only
    // looked at between cycles. The device exports version 5 and IPFIX to a port each.
    std::string text = harness::velmd_config(db_, 1, dir_ + "/velmd.pid", "LOG_DEBUG", "",
                                             "test_time_divisor=2\nautocoll_per_device=2\n");
    conf_ = dir_ + "/velmd.conf";
    harness::write_file(conf_, text);
  }
  void TearDown() override {
    if (!dir_.empty()) harness::run_command("rm -rf " + dir_, nullptr);
  }
  std::string auto_rows(int port) {
    return db_.value("SELECT COUNT(*) FROM x_coll WHERE port=" + std::to_string(port));
  }

  harness::TestDatabase db_{"autocoll"};
  std::string dir_;
  std::string conf_;
};

TEST_F(AutocollTest, MarkedDeviceGetsACollectorAndOnlyThen) {
  const int served = harness::free_port(SOCK_DGRAM);
  const int disabled = harness::free_port(SOCK_DGRAM);
  const int old_clock = harness::free_port(SOCK_DGRAM);
  const int unlisted = harness::free_port(SOCK_DGRAM);
  const int v8 = harness::free_port(SOCK_DGRAM);
  const int wanted = harness::free_port(SOCK_DGRAM);
  // A port that another program of this machine receives on, as another unit's worker would.
  const int busy = harness::free_port(SOCK_DGRAM);
  const int busy_fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in busy_address{};
  busy_address.sin_family = AF_INET;
  busy_address.sin_port = htons(static_cast<uint16_t>(busy));
  inet_aton("127.0.0.1", &busy_address.sin_addr);
  ASSERT_EQ(bind(busy_fd, reinterpret_cast<sockaddr*>(&busy_address), sizeof busy_address), 0);
  const int old_clock10 = harness::free_port(SOCK_DGRAM);
  const int wanted10 = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'served',1," +
           std::to_string(served) + "),(2,1,0,'off',0," + std::to_string(disabled) + ")");
  // The same address twice: the second row is dropped. A bad address is skipped.
  db_.exec(std::string("INSERT INTO x_device (ip,name,autocoll) VALUES ('") + kDevice +
           "','edge''7\\\\b','1'),('" + kDevice +
           "','twin','1'),('not-an-ip','bad','1'),('127.0.0.1','local','0')");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", conf_}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("auto collector creating is enabled (RAW socket active)", 30))
      << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(served), 30)) << velmd.log();

  // None of these may add a row; they reach the raw socket before the datagram that does.
  nfgen(kDevice, disabled, 1);
  nfgen(kDevice, old_clock, 1, static_cast<long>(time(nullptr)) - 2 * 86400);
  nfgen("127.0.0.1", unlisted, 1);
  send_v8(kDevice, v8);
  nfgen(kDevice, busy, 1);
  // IPFIX keeps its export time 4 bytes earlier than version 9: read there, an old one rules it out.
  nfgen(kDevice, old_clock10, 1, static_cast<long>(time(nullptr)) - 2 * 86400, 10);
  // Two datagrams to the same port: one row.
  ASSERT_TRUE(eventually(
      [&] {
        nfgen(kDevice, wanted, 60);
        return auto_rows(wanted) != "0";
      },
      30))
      << velmd.log();
  const std::string name = std::string("Auto_") + kDeviceName + "_" + std::to_string(wanted);
  auto rows = db_.rows("SELECT id,id_unit,id_db,name,enabled,nh,nd,nw FROM x_coll WHERE port=" +
                       std::to_string(wanted));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "1");
  EXPECT_EQ(rows[0][2], "0");
  EXPECT_EQ(rows[0][3], name);
  EXPECT_EQ(rows[0][5] + rows[0][6] + rows[0][7], "2482");
  EXPECT_TRUE(velmd.wait_for_log(
      "detected netflow traffic, adding a new collector for device " + std::string(kDeviceName), 5));
  ASSERT_TRUE(eventually(
      [&] {
        nfgen(kDevice, wanted10, 60, 0, 10);
        return auto_rows(wanted10) != "0";
      },
      30))
      << velmd.log();
  EXPECT_EQ(db_.value("SELECT name FROM x_coll WHERE port=" + std::to_string(wanted10)),
            std::string("Auto_") + kDeviceName + "_" + std::to_string(wanted10));
  for (int port : {disabled, old_clock, unlisted, v8, old_clock10, busy}) {
    EXPECT_EQ(auto_rows(port), port == disabled ? "1" : "0") << port;
  }
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM x_coll"), "4");
  EXPECT_NE(
      velmd.log().find("(port " + std::to_string(busy) + ": port served by another program on this machine)"),
      std::string::npos)
      << velmd.log();
  close(busy_fd);

  // The next supervision starts the new collector's worker, and its flows are stored.
  const std::string id = rows[0][0];
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(wanted), 30)) << velmd.log();
  ASSERT_TRUE(eventually(
      [&] { return db_.value("SELECT COUNT(*) FROM x_table WHERE name LIKE 'h" + id + "\\_%'") == "3"; }, 30))
      << velmd.log();
  nfgen(kDevice, wanted, 300);
  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
  uint64_t stored = 0;
  for (const auto& t : db_.rows("SELECT name FROM x_table WHERE name LIKE 'h" + id + "\\_%'")) {
    stored += std::stoull(db_.value("SELECT COUNT(*) FROM " + t[0]));
  }
  EXPECT_EQ(stored, 300u);
  EXPECT_NE(velmd.log().find("auto collector creating disabled (RAW socket closed)"), std::string::npos);
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM x_coll"), "4");
}

TEST_F(AutocollTest, RawSocketOnlyWhileADeviceIsMarked) {
  auto add_collector = [&](int id) {
    const std::string port = std::to_string(harness::free_port(SOCK_DGRAM));
    db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (" + std::to_string(id) +
             ",1,0,'c',1," + port + ")");
    return port;
  };
  db_.exec(std::string("INSERT INTO x_device (id,ip,name,autocoll) VALUES (5,'") + kDevice + "','edge','0')");
  const std::string first = add_collector(1);
  Process velmd({harness::binary_path("velmd"), "-d", "-c", conf_}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + first, 30)) << velmd.log();
  // A worker started by a later cycle proves that the first cycle's refresh has run.
  const std::string second = add_collector(2);
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + second, 30)) << velmd.log();
  EXPECT_TRUE(raw_sockets_of(velmd.pid()).empty());
  EXPECT_EQ(velmd.log().find("RAW socket"), std::string::npos);

  db_.exec("UPDATE x_device SET autocoll='1' WHERE id=5");
  ASSERT_TRUE(velmd.wait_for_log("auto collector creating is enabled (RAW socket active)", 30))
      << velmd.log();
  EXPECT_EQ(raw_sockets_of(velmd.pid()).size(), 1u);
  // Children drop their copy of the raw socket: a worker forked while it is open holds none.
  const std::string third = add_collector(3);
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + third, 30)) << velmd.log();
  int late_worker = harness::child_pid(velmd.log(), 0, std::stoi(third));
  ASSERT_GT(late_worker, 0);
  EXPECT_TRUE(raw_sockets_of(late_worker).empty());

  db_.exec("UPDATE x_device SET autocoll='0' WHERE id=5");
  ASSERT_TRUE(velmd.wait_for_log("auto collector creating disabled (RAW socket closed)", 30)) << velmd.log();
  EXPECT_TRUE(raw_sockets_of(velmd.pid()).empty());
  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
}

// A version 5 header with a current export time, sent over IPv6 from ::1.
void send_v5_over_ipv6(int port) {
  unsigned char d[24] = {};
  d[1] = 5;
  uint32_t now = htonl(static_cast<uint32_t>(time(nullptr)));
  memcpy(d + 8, &now, 4);
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof d));
  close(fd);
}

// A marked device known by its IPv6 address gets its collector from what it sends over IPv6, within
// the same per-device bound as an IPv4 one; an unmarked IPv6 device gets none.
TEST_F(AutocollTest, MarkedIpv6DeviceGetsACollector) {
  const int served = harness::free_port(SOCK_DGRAM);
  const int wanted = harness::free_port(SOCK_DGRAM);
  const int second = harness::free_port(SOCK_DGRAM);
  const int third = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'served',1," +
           std::to_string(served) + ")");
  db_.exec("INSERT INTO x_device (ip,name,autocoll) VALUES ('0::1','edge6','1')");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", conf_}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("auto collector creating is enabled (RAW socket active)", 30))
      << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(served), 30)) << velmd.log();
  for (int port : {wanted, second}) {
    ASSERT_TRUE(eventually(
        [&] {
          send_v5_over_ipv6(port);
          return auto_rows(port) != "0";
        },
        30))
        << velmd.log();
    EXPECT_EQ(db_.value("SELECT name FROM x_coll WHERE port=" + std::to_string(port)),
              "Auto_edge6_" + std::to_string(port));
  }
  // autocoll_per_device = 2 here: a third port is refused, as for an IPv4 device, and counted (the
  // refusal's log line is once per device and hour, and an earlier refusal may have taken it).
  auto refused = [&] {
    const std::string v = db_.value("SELECT value FROM x_stat WHERE id='u1' AND name='auto_refused'");
    return v.empty() ? 0ull : std::stoull(v);
  };
  const unsigned long long before = refused();
  ASSERT_TRUE(eventually(
      [&] {
        send_v5_over_ipv6(third);
        return refused() > before;
      },
      30))
      << velmd.log();
  EXPECT_EQ(auto_rows(third), "0");
  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
}

}  // namespace
