// What a sender or another local user can try against a running daemon: a sweep of forged NetFlow
// over hundreds of ports from a marked device's address, templates and sampling announcements from
// forged addresses, and the rights the processes hold while they parse what arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "byte_writer.h"
#include "harness.h"

namespace {

using harness::Process;

const char* kDevice = "127.0.0.78";

// A version 5 datagram of one flow with a current export time, as a marked device would send it.
void send_v5(int fd, int port) {
  unsigned char d[24 + 48] = {};
  d[1] = 5;
  d[3] = 1;
  const uint32_t now = htonl(static_cast<uint32_t>(time(nullptr)));
  memcpy(d + 8, &now, 4);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_aton("127.0.0.1", &to.sin_addr);
  sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

int device_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_aton(kDevice, &from.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return -1;
  return fd;
}

// The value of a /proc/PID/status field ("Uid", "CapEff"), tabs and all.
std::string status_field(int pid, const std::string& field) {
  std::istringstream lines(harness::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 2);
  }
  return "";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "raw sockets and accounts need root";
    dir_ = harness::temp_dir("velm-hostile");
  }
  void TearDown() override {
    if (!dir_.empty()) harness::run_command("rm -rf " + dir_, nullptr);
  }
  std::string config(const std::string& main_extra) {
    std::string text = harness::velmd_config(db_, 1, dir_ + "/velmd.pid", "LOG_DEBUG", "",
                                             "test_time_divisor=2\n" + main_extra);
    const std::string path = dir_ + "/velmd.conf";
    harness::write_file(path, text);
    return path;
  }

  harness::TestDatabase db_{"hostile"};
  std::string dir_;
};

// A sweep of 300 forged datagrams from a marked device's address, repeated over several supervision
// cycles: ports below 1024 are never taken, the device gets one automatic collector (the default
// bound), the rest is refused, counted and logged once, and no pool slot runs out.
TEST_F(Hostile, ForgedSweepAddsOneCollectorAndIsRefusedQuietly) {
  const int served = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'served',1," +
           std::to_string(served) + ")");
  db_.exec(std::string("INSERT INTO x_device (ip,name,autocoll) VALUES ('") + kDevice + "','edge','1')");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", config("")}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("auto collector creating is enabled (RAW socket active)", 30))
      << velmd.log();

  std::vector<int> ports;
  for (int p = 600; p < 700; ++p) ports.push_back(p);
  for (int i = 0; i < 200; ++i) ports.push_back(harness::free_port(SOCK_DGRAM));
  const int fd = device_socket();
  ASSERT_GE(fd, 0);
  auto sweep = [&] {
    for (int port : ports) send_v5(fd, port);
  };
  auto automatic = [&] { return db_.value("SELECT COUNT(*) FROM x_coll WHERE name LIKE 'Auto\\_%'"); };
  ASSERT_TRUE(harness::eventually(
      [&] {
        sweep();
        return automatic() != "0";
      },
      30))
      << velmd.log();
  // Sweeps over three more supervision cycles (5 s each at test_time_divisor=2): nothing more is added.
  for (int cycle = 0; cycle < 6; ++cycle) {
    sweep();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  close(fd);
  EXPECT_EQ(automatic(), "1");
  const int port = std::stoi(db_.value("SELECT port FROM x_coll WHERE name LIKE 'Auto\\_%'"));
  EXPECT_GE(port, 1024);
  ASSERT_TRUE(harness::eventually(
      [&] {
        const std::string v = db_.value("SELECT value FROM x_stat WHERE id='u1' AND name='auto_refused'");
        return !v.empty() && std::stoull(v) > 100;
      },
      30))
      << velmd.log();
  EXPECT_EQ(db_.value("SELECT value FROM x_stat WHERE id='u1' AND name='pool_full'"), "0");
  const std::string log = velmd.log();
  // Once per device and hour (the test clock runs at twice the speed: half an hour here).
  EXPECT_EQ(count(log, "automatic collector for device edge refused"), 1u) << log;
  EXPECT_EQ(count(log, "detected netflow traffic, adding a new collector for device edge"), 1u);
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

// With three automatic collectors allowed per device, a sweep gets them one supervision cycle at a
// time (every cycle's refresh logs its count between two additions), and never a fourth.
TEST_F(Hostile, SweepAddsOneCollectorPerDeviceAndCycle) {
  const int served = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'served',1," +
           std::to_string(served) + ")");
  db_.exec(std::string("INSERT INTO x_device (ip,name,autocoll) VALUES ('") + kDevice + "','edge','1')");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", config("autocoll_per_device=3\n")},
                dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("auto collector creating is enabled (RAW socket active)", 30))
      << velmd.log();
  std::vector<int> ports;
  for (int i = 0; i < 100; ++i) ports.push_back(harness::free_port(SOCK_DGRAM));
  const int fd = device_socket();
  ASSERT_GE(fd, 0);
  auto automatic = [&] { return db_.value("SELECT COUNT(*) FROM x_coll WHERE name LIKE 'Auto\\_%'"); };
  ASSERT_TRUE(harness::eventually(
      [&] {
        for (int port : ports) send_v5(fd, port);
        return automatic() == "3";
      },
      60))
      << velmd.log();
  for (int round = 0; round < 4; ++round) {
    for (int port : ports) send_v5(fd, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  close(fd);
  EXPECT_EQ(automatic(), "3");
  const std::string log = velmd.log();
  const std::string added = "detected netflow traffic, adding a new collector for device edge";
  EXPECT_EQ(count(log, added), 3u) << log;
  for (size_t at = log.find(added), next; (next = log.find(added, at + 1)) != std::string::npos; at = next) {
    EXPECT_NE(log.substr(at, next - at).find("automatic collectors: "), std::string::npos)
        << "two additions in one cycle:\n"
        << log;
  }
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

// Processor time of a process so far, in clock ticks (user and system).
long cpu_ticks(int pid) {
  std::istringstream f(harness::read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 1; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// While automatic creation is active the master sees a copy of every UDP datagram of the machine.
// A flood (here as fast as this process can send, for three seconds) would keep it reading one
// datagram per pass of its loop, all the time; bounded, it reads in batches and rests, so what it reads
// a second has a ceiling, and it still notices the marked device's datagram sent after the flood.
TEST_F(Hostile, MasterLoopStaysCheapUnderAUdpFlood) {
  const int served = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'served',1," +
           std::to_string(served) + ")");
  db_.exec(std::string("INSERT INTO x_device (ip,name,autocoll) VALUES ('") + kDevice + "','edge','1')");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", config("")}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("auto collector creating is enabled (RAW socket active)", 30))
      << velmd.log();
  const int target = harness::free_port(SOCK_DGRAM);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(target));
  inet_aton("127.0.0.1", &to.sin_addr);
  const unsigned char junk[32] = {0, 5};
  const long ticks_before = cpu_ticks(velmd.pid());
  const time_t flood_start = time(nullptr);
  const auto start = std::chrono::steady_clock::now();
  long sent = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    for (int i = 0; i < 100; ++i)
      sent += sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double used = static_cast<double>(cpu_ticks(velmd.pid()) - ticks_before) / sysconf(_SC_CLK_TCK);
  close(fd);
  printf("flood: %ld datagrams in %.2f s; master processor time %.3f s (%.1f%% of the flood)\n", sent, wall,
         used, 100 * used / wall);
  // It reads the flood, but no more than its bound a second: at most 256 datagrams and then a rest of
  // 50 ms, so 5120 a second. Read one at a time without rests it takes nearly all of them. The count
  // is published with the statistics, so it is compared with the seconds up to that publication.
  std::string seen;
  long published = 0;
  EXPECT_TRUE(harness::eventually(
      [&] {
        seen = db_.value("SELECT value FROM x_stat WHERE id='u1' AND name='auto_seen'");
        const std::string at =
            db_.value("SELECT UNIX_TIMESTAMP(access) FROM x_stat WHERE id='u1' AND name='auto_seen'");
        published = at.empty() ? 0 : std::stol(at);
        return !seen.empty() && published >= flood_start + 4 && std::stoull(seen) >= 1000;
      },
      60))
      << velmd.log();
  const double seconds = static_cast<double>(published - flood_start + 2);
  printf("flood: master read %s datagrams in the %.0f s up to the published count\n", seen.c_str(), seconds);
  if (!seen.empty()) {
    EXPECT_LE(static_cast<double>(std::stoull(seen)), 5120 * seconds + 512);
  }
  // Still watching: the device's datagram after the flood adds its collector.
  const int dfd = device_socket();
  ASSERT_GE(dfd, 0);
  const int wanted = harness::free_port(SOCK_DGRAM);
  EXPECT_TRUE(harness::eventually(
      [&] {
        send_v5(dfd, wanted);
        return db_.value("SELECT COUNT(*) FROM x_coll WHERE port=" + std::to_string(wanted)) == "1";
      },
      30))
      << velmd.log();
  close(dfd);
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

// With an account configured, every process runs as it; a worker keeps CAP_NET_RAW and
// CAP_NET_BIND_SERVICE permitted but not effective (raised only to open its raw forwarding socket),
// the data process nothing, every process has no_new_privs, and the daemon still stores and
// forwards flows and ends cleanly.
TEST_F(Hostile, ProcessesRunAsTheAccountWithTheirOwnCapabilities) {
  // The pid file's directory belongs to the account, as /run/velmd does in the package.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  const int port = harness::free_port(SOCK_DGRAM);
  // A target that gets the datagrams with the exporter's address: a raw socket in the worker.
  const int target = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in target_address{};
  target_address.sin_family = AF_INET;
  target_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t target_length = sizeof target_address;
  ASSERT_EQ(bind(target, reinterpret_cast<sockaddr*>(&target_address), sizeof target_address), 0);
  ASSERT_EQ(getsockname(target, reinterpret_cast<sockaddr*>(&target_address), &target_length), 0);
  // The same for an IPv6 exporter's copies: a raw IPv6 socket.
  const int target6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 target6_address{};
  target6_address.sin6_family = AF_INET6;
  target6_address.sin6_addr = in6addr_loopback;
  socklen_t target6_length = sizeof target6_address;
  ASSERT_EQ(bind(target6, reinterpret_cast<sockaddr*>(&target6_address), sizeof target6_address), 0);
  ASSERT_EQ(getsockname(target6, reinterpret_cast<sockaddr*>(&target6_address), &target6_length), 0);
  db_.exec("INSERT INTO x_fwdr (id_fwd,ip,port,spoof) VALUES (5,'127.0.0.1'," +
           std::to_string(ntohs(target_address.sin_port)) + ",1),(5,'::1'," +
           std::to_string(ntohs(target6_address.sin6_port)) + ",1)");
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port,id_fwd) VALUES (1,1,0,'c',1," +
           std::to_string(port) + ",5)");
  Process velmd({harness::binary_path("velmd"), "-d", "-c", config("user=nobody\n")}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port), 30)) << velmd.log();
  EXPECT_NE(velmd.log().find("running as user nobody"), std::string::npos) << velmd.log();
  const int worker = harness::child_pid(velmd.log(), 0, port);
  const int data = harness::child_pid(velmd.log(), 1, 0);
  ASSERT_GT(worker, 0);
  ASSERT_GT(data, 0);
  const std::string nobody = "65534\t65534\t65534\t65534";
  const std::string kept = "0000000000002400";  // CAP_NET_BIND_SERVICE (10) and CAP_NET_RAW (13)
  const std::string none = "0000000000000000";
  EXPECT_EQ(status_field(worker, "Uid"), nobody);
  EXPECT_EQ(status_field(worker, "Gid"), nobody);
  EXPECT_EQ(status_field(worker, "CapPrm"), kept);
  EXPECT_EQ(status_field(worker, "CapAmb"), "0000000000000000");
  EXPECT_EQ(status_field(data, "Uid"), nobody);
  EXPECT_EQ(status_field(data, "CapEff"), "0000000000000000");
  EXPECT_EQ(status_field(data, "CapPrm"), "0000000000000000");
  EXPECT_EQ(status_field(velmd.pid(), "Uid"), nobody);
  EXPECT_EQ(status_field(velmd.pid(), "CapEff"), kept);
  for (int pid : {velmd.pid(), worker, data}) EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1") << pid;

  std::string out;
  ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                     " --version 5 --source 127.0.0.1 --flows 50 --rate 0 127.0.0.1:" +
                                     std::to_string(port) + " 2>&1",
                                 &out),
            0)
      << out;
  ASSERT_TRUE(harness::eventually(
      [&] {
        uint64_t stored = 0;
        for (const auto& t : db_.rows("SELECT name FROM x_table WHERE name LIKE 'h1\\_%'")) {
          stored += std::stoull(db_.value("SELECT COUNT(*) FROM " + t[0]));
        }
        return stored == 50;
      },
      60))
      << velmd.log();
  // Forwarded with the exporter's address: the raw socket was opened with CAP_NET_RAW raised, and
  // between forwards the worker holds nothing effective.
  char datagram[2048];
  pollfd wait_target{target, POLLIN, 0};
  ASSERT_EQ(poll(&wait_target, 1, 10000), 1) << velmd.log();
  EXPECT_GT(recv(target, datagram, sizeof datagram, 0), 0);
  close(target);
  EXPECT_EQ(velmd.log().find("error while creating raw forwarding socket"), std::string::npos) << velmd.log();
  EXPECT_EQ(status_field(worker, "CapEff"), none);
  EXPECT_EQ(status_field(worker, "CapPrm"), kept);
  ASSERT_EQ(harness::run_command(
                harness::binary_path("tools/nfgen/nfgen") +
                    " --version 5 --source ::1 --flows 5 --rate 0 [::1]:" + std::to_string(port) + " 2>&1",
                &out),
            0)
      << out;
  pollfd wait_target6{target6, POLLIN, 0};
  ASSERT_EQ(poll(&wait_target6, 1, 10000), 1) << velmd.log();
  sockaddr_in6 from6{};
  socklen_t from6_length = sizeof from6;
  EXPECT_GT(
      recvfrom(target6, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from6), &from6_length), 0);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&from6.sin6_addr));
  close(target6);
  EXPECT_EQ(velmd.log().find("error while creating raw IPv6 forwarding socket"), std::string::npos)
      << velmd.log();
  EXPECT_EQ(status_field(worker, "CapEff"), none);
  // A restart re-executes the master as the account: it keeps the two capabilities (ambient) and
  // starts its children the same way.
  velmd.signal(SIGHUP);
  ASSERT_TRUE(harness::eventually(
      [&] { return count(velmd.log(), "udp socket taken over - port " + std::to_string(port)) == 2; }, 60))
      << velmd.log();
  EXPECT_NE(velmd.log().find("Restarting Velmora"), std::string::npos);
  const int second = harness::child_pid(velmd.log(), 0, port);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, worker);
  EXPECT_EQ(status_field(second, "Uid"), nobody);
  EXPECT_EQ(status_field(second, "CapEff"), none);
  EXPECT_EQ(status_field(second, "CapPrm"), kept);
  EXPECT_EQ(status_field(second, "NoNewPrivs"), "1");
  EXPECT_EQ(status_field(velmd.pid(), "CapEff"), kept);
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
  const std::string log = velmd.log();
  EXPECT_EQ(log.find("error while destroying"), std::string::npos) << log;
  EXPECT_EQ(log.find("pid file will stay behind"), std::string::npos) << log;
  EXPECT_EQ(access((dir_ + "/velmd.pid").c_str(), F_OK), -1) << "pid file left behind";
}

// Started by an unprivileged user without capabilities: no account switch and no raw sockets or low
// ports, each said once; a collector on a high port still works.
TEST_F(Hostile, StartedUnprivilegedItSaysWhatItCannotDo) {
  if (harness::run_command("command -v setpriv", nullptr) != 0) GTEST_SKIP() << "setpriv is missing";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  const int port = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'c',1," +
           std::to_string(port) + ")");
  const std::string conf = config("user=velmd\n");
  Process velmd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                 harness::binary_path("velmd"), "-d", "-c", conf},
                dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port), 30)) << velmd.log();
  const std::string log = velmd.log();
  EXPECT_NE(log.find("running as user nobody (uid 65534) from the start"), std::string::npos) << log;
  EXPECT_NE(log.find("not started as root: cannot switch to user velmd, staying nobody"), std::string::npos)
      << log;
  EXPECT_NE(log.find("without CAP_NET_RAW"), std::string::npos) << log;
  EXPECT_NE(log.find("without CAP_NET_BIND_SERVICE"), std::string::npos) << log;
  const int worker = harness::child_pid(log, 0, port);
  ASSERT_GT(worker, 0);
  EXPECT_EQ(status_field(worker, "CapEff"), "0000000000000000");
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

// A password in a file that every local user can read is worth a warning; the same file kept from
// others is not.
TEST_F(Hostile, ConfigurationReadableByOthersWithAPasswordIsWarnedAbout) {
  for (mode_t mode : {0644, 0640}) {
    SCOPED_TRACE(mode);
    std::string path = config("");
    std::string text = harness::read_file(path);
    text.replace(text.find("password=\n"), 10, "password=not-the-real-one\n");
    harness::write_file(path, text);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    Process velmd({harness::binary_path("velmd"), "-d", "-c", path}, dir_ + "/velmd.log");
    EXPECT_EQ(velmd.wait(60), 1) << velmd.log();  // the password is wrong: the start-up ends there
    const bool warned =
        velmd.log().find("holds the database password and is readable by others") != std::string::npos;
    EXPECT_EQ(warned, mode == 0644) << velmd.log();
  }
}

// Started as root without an account: it says that the processes facing the network run as root.
// A pid file replaced by a link (to a file the daemon must not write through it) is refused: the
// start ends, the file linked to is untouched, and the link stays where it was.
TEST_F(Hostile, ALinkInPlaceOfThePidFileIsRefused) {
  const std::string victim = dir_ + "/victim";
  harness::write_file(victim, "precious\n");
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/velmd.pid").c_str()), 0);
  Process velmd({harness::binary_path("velmd"), "-d", "-c", config("")}, dir_ + "/velmd.log");
  EXPECT_EQ(velmd.wait(60), 1) << velmd.log();
  EXPECT_NE(velmd.log().find("pidfile " + dir_ + "/velmd.pid is a symbolic link - refused"),
            std::string::npos)
      << velmd.log();
  EXPECT_EQ(harness::read_file(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(lstat((dir_ + "/velmd.pid").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A hard link to another file is refused the same way.
  ASSERT_EQ(unlink((dir_ + "/velmd.pid").c_str()), 0);
  ASSERT_EQ(link(victim.c_str(), (dir_ + "/velmd.pid").c_str()), 0);
  Process again({harness::binary_path("velmd"), "-d", "-c", config("")}, dir_ + "/velmd2.log");
  EXPECT_EQ(again.wait(60), 1) << again.log();
  EXPECT_NE(again.log().find("is a hard link to another file - refused"), std::string::npos) << again.log();
  EXPECT_EQ(harness::read_file(victim), "precious\n");

  // A plain file there is taken; as root without an account, the log says what runs as root.
  ASSERT_EQ(unlink((dir_ + "/velmd.pid").c_str()), 0);
  const int port = harness::free_port(SOCK_DGRAM);
  db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'c',1," +
           std::to_string(port) + ")");
  Process plain({harness::binary_path("velmd"), "-d", "-c", config("")}, dir_ + "/velmd3.log");
  ASSERT_TRUE(plain.wait_for_log("udp socket taken over - port " + std::to_string(port), 30)) << plain.log();
  EXPECT_EQ(std::stoi(harness::read_file(dir_ + "/velmd.pid")), plain.pid());
  EXPECT_NE(plain.log().find("running as root: the processes that face the network"), std::string::npos)
      << plain.log();
  const int worker = harness::child_pid(plain.log(), 0, port);
  ASSERT_GT(worker, 0);
  EXPECT_EQ(status_field(worker, "NoNewPrivs"), "1");
  plain.signal(SIGTERM);
  EXPECT_EQ(plain.wait(30), 0) << plain.log();
}

// ---- Forged templates and announcements: a declared exporter's data must still be stored ----

// Big-endian bytes of an IPFIX message.
class Message : public test_support::ByteWriter<Message> {
 public:
  explicit Message(uint32_t domain) {
    u16(10).u16(0).u32(static_cast<uint32_t>(time(nullptr))).u32(sequence_++).u32(domain);
  }
  // Opens a set; close_set() writes its length.
  Message& open_set(uint32_t id) {
    set_at_ = size();
    return u16(id).u16(0);
  }
  Message& close_set() {
    put16(set_at_ + 2, static_cast<uint32_t>(size() - set_at_));
    return *this;
  }
  const std::vector<uint8_t>& bytes() {
    put16(2, static_cast<uint32_t>(size()));
    return buffer();
  }

 private:
  static inline uint32_t sequence_ = 0;
  size_t set_at_ = 0;
};

// A UDP socket sending from `source` (any 127.0.0.0/8 address is the machine's own) to `port`.
class Sender {
 public:
  Sender(const std::string& source, int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_aton(source.c_str(), &from.sin_addr);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    inet_aton("127.0.0.1", &to_.sin_addr);
  }
  ~Sender() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  void send(Message& m) {
    const auto& b = m.bytes();
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    // Paced, so that the worker's socket buffer never overflows on a loaded machine.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  int fd_;
  bool ok_ = false;
  sockaddr_in to_{};
};

constexpr uint32_t kFlowBytes = 1000;
constexpr uint32_t kFlowPackets = 10;

// Template 300 and `flows` records of it: addresses, ports, protocol, octets, packets and the flow
// times in seconds, all within the last two seconds.
Message flows_message(uint32_t domain, int flows, uint32_t first) {
  Message m(domain);
  m.open_set(2).u16(300).u16(9);
  for (uint32_t id_length : {8u << 16 | 4, 12u << 16 | 4, 4u << 16 | 1, 7u << 16 | 2, 11u << 16 | 2,
                             1u << 16 | 8, 2u << 16 | 8, 150u << 16 | 4, 151u << 16 | 4})
    m.u16(id_length >> 16).u16(id_length & 0xFFFF);
  m.close_set().open_set(300);
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  for (int i = 0; i < flows; ++i) {
    m.u32(0x0A000001 + first + static_cast<uint32_t>(i)).u32(0xC0A80001).u8(6).u16(40000).u16(443);
    m.u64(kFlowBytes).u64(kFlowPackets).u32(now - 2).u32(now - 1);
  }
  return m.close_set();
}

// Options template 400 (scope observationDomainId; samplingInterval) and its record: 1 in `rate`.
Message rate_message(uint32_t domain, uint32_t rate) {
  Message m(domain);
  m.open_set(3).u16(400).u16(2).u16(1).u16(149).u16(4).u16(34).u16(4).close_set();
  return m.open_set(400).u32(domain).u32(rate).close_set();
}

class ForgedSenders : public ::testing::Test {
 protected:
  // One collector whose one device is the declared exporter; with a single collector on the port,
  // it also takes datagrams of every other address (as undeclared senders).
  void SetUp() override {
    daemon_ = std::make_unique<harness::CollectorDaemon>(db_, 1, "forged", "", "test_time_divisor=2\n");
    db_.exec(std::string("INSERT INTO x_device (id,ip,name,sampling_rate,resampling_rate) VALUES (1,'") +
             kExporter + "','edge',0,1)");
    db_.exec("INSERT INTO x_devcoll (id_c,id_d) VALUES (1,1)");
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
  }
  void TearDown() override {
    if (daemon_ != nullptr && daemon_->process().running()) {
      daemon_->process().signal(SIGTERM);
      EXPECT_EQ(daemon_->process().wait(60), 0) << daemon_->log();
    }
  }
  // Bytes and packets stored for the collector, over all its hourly tables.
  std::pair<uint64_t, uint64_t> stored() {
    uint64_t bytes = 0, packets = 0;
    for (const auto& t : db_.rows("SELECT name FROM x_table WHERE name LIKE 'h1\\_%'")) {
      const auto r = db_.rows("SELECT COALESCE(SUM(bytes),0), COALESCE(SUM(pck),0) FROM " + t[0]);
      bytes += std::stoull(r[0][0]);
      packets += std::stoull(r[0][1]);
    }
    return {bytes, packets};
  }
  // The declared exporter's flows, `rounds` messages of 20, and whether all of them were stored
  // with their counts times `rate`.
  bool exporter_stored(uint32_t domain, int rounds, uint64_t rate, Sender& exporter) {
    for (int r = 0; r < rounds; ++r) {
      Message m = flows_message(domain, 20, static_cast<uint32_t>(r) * 20);
      exporter.send(m);
    }
    const uint64_t bytes = uint64_t{kFlowBytes} * rate * 20 * static_cast<uint64_t>(rounds);
    const uint64_t packets = uint64_t{kFlowPackets} * rate * 20 * static_cast<uint64_t>(rounds);
    harness::eventually([&] { return stored().first >= bytes; }, 60);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto got = stored();
    EXPECT_EQ(got.first, bytes);
    EXPECT_EQ(got.second, packets);
    return got.first == bytes && got.second == packets;
  }

  static constexpr const char* kExporter = "127.0.0.1";
  harness::TestDatabase db_{"forged"};
  std::unique_ptr<harness::CollectorDaemon> daemon_;
};

// Sweeps of forged addresses, each defining as many templates as one address may hold and never
// sending data, fill the collector's template bound for undeclared senders several times over.
// The declared exporter's templates are kept apart: its data are decoded and stored in full.
TEST_F(ForgedSenders, TemplateSweepsNeverLockOutADeclaredExporter) {
  constexpr int kAddresses = 24;  // 24 x 512 templates: three times the bound of 4096
  for (int sweep = 0; sweep < 2; ++sweep) {
    for (int a = 0; a < kAddresses; ++a) {
      Sender forged("127.0.1." + std::to_string(a + 1), daemon_->port());
      ASSERT_TRUE(forged.ok());
      // 512 templates of one field each, 128 to a message.
      for (uint32_t first = 256; first < 256 + 512; first += 128) {
        Message m(static_cast<uint32_t>(sweep));
        m.open_set(2);
        for (uint32_t id = first; id < first + 128; ++id) m.u16(id).u16(1).u16(8).u16(4);
        m.close_set();
        forged.send(m);
      }
    }
  }
  // The sweep has filled the bound once templates were refused or made room for.
  auto counter = [&](const char* name) {
    const std::string v =
        db_.value(std::string("SELECT value FROM x_stat WHERE id='c1' AND name='") + name + "'");
    return v.empty() || v == "NULL" ? 0ull : std::stoull(v);
  };
  ASSERT_TRUE(
      harness::eventually([&] { return counter("num_tmpl_refused") + counter("num_tmpl_expired") > 0; }, 60))
      << daemon_->log();
  Sender exporter(kExporter, daemon_->port());
  ASSERT_TRUE(exporter.ok());
  EXPECT_TRUE(exporter_stored(7, 10, 1, exporter)) << daemon_->log();
  EXPECT_EQ(counter("num_tmpl_refused"), 0u);
}

// Crafted options data from a forged address announce rates for ever new observation domains, more
// than the table of announced rates holds. The declared exporter's announced rate is still kept:
// its flows are stored scaled by it.
TEST_F(ForgedSenders, CraftedRateAnnouncementsNeverCostADeclaredExporterItsRate) {
  Sender forged("127.0.0.2", daemon_->port());
  ASSERT_TRUE(forged.ok());
  for (uint32_t domain = 1000; domain < 1000 + 6000; ++domain) {
    Message m = rate_message(domain, 2);
    forged.send(m);
  }
  // The worker has read the whole flood once a flow sent after it (of a domain without a rate) is
  // stored.
  Message probe = flows_message(0, 1, 0);
  forged.send(probe);
  ASSERT_TRUE(harness::eventually([&] { return stored().first == kFlowBytes; }, 60)) << daemon_->log();
  const auto before = stored();
  Sender exporter(kExporter, daemon_->port());
  ASSERT_TRUE(exporter.ok());
  Message rate = rate_message(7, 100);
  exporter.send(rate);
  for (int r = 0; r < 10; ++r) {
    Message m = flows_message(7, 20, static_cast<uint32_t>(r) * 20);
    exporter.send(m);
  }
  const uint64_t bytes = before.first + uint64_t{kFlowBytes} * 100 * 200;
  const uint64_t packets = before.second + uint64_t{kFlowPackets} * 100 * 200;
  harness::eventually([&] { return stored().first >= bytes; }, 60);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(stored().first, bytes) << daemon_->log();
  EXPECT_EQ(stored().second, packets);
}

}  // namespace
