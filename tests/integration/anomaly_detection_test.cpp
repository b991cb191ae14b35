// Anomaly detection against a real server and through the whole daemon: configuration and
// exclusions as the data process loads them, and nfgen attacks found among benign traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "anomaly/detectors.h"
#include "harness.h"

namespace {

DbSession* open_session(const harness::TestDatabase& db) {
  return db_open(db.server().host.c_str(), db.server().port, db.name().c_str(), "root", "", 1);
}

TEST(AnomalyTables, ConfigurationAndExclusionsAsLoaded) {
  harness::TestDatabase db("anomaly_tables");
  db.exec(
      "INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (7,1,0,'a',1,2055),(8,1,0,'b',1,2056),"
      "(9,2,0,'other unit',1,2057),(10,1,0,'disabled',0,2058)");
  db.exec(
      "INSERT INTO x_na_cfg (cid,na,p0,p1) VALUES (7,0,1,1),(7,256,1,1),(7,-4,1,1),(7,3,1,1),(7,12,250.5,7),"
      "(8,1,10,0)");
  // Wildcard rows, rows of this unit's collectors, rows of others, an expired and a future one.
  db.exec(
      "INSERT INTO x_na_ign (id,cid,na,nas,srct,src,dstt,dst,et) VALUES "
      "(1,'*','12','*','*','*','*','*',0),"
      "(2,'7','2','0','1','167772161','*','*',0),"
      "(3,'9','*','*','*','*','*','*',0),"
      "(4,'10','*','*','*','*','*','*',0),"
      "(5,'8','*','*','*','*','*','*',1000),"
      "(6,'8','1','x','*','*','*','*',UNIX_TIMESTAMP()+3600)");
  DbSession* session = open_session(db);
  ASSERT_NE(session, nullptr);
  avltree* list = exclusion_list_create();
  anomaly_attach(&session, list);

  CollectorDetectors d{};
  ASSERT_EQ(detectors_init(&d, 7), 0);
  EXPECT_EQ(d.configured_count, 2);  // types 3 and 12
  EXPECT_EQ(d.config[12].state, 1);
  EXPECT_DOUBLE_EQ(d.config[12].p[0], 250.5);
  EXPECT_EQ(d.config[1].state, 0);
  db.exec("DELETE FROM x_na_cfg WHERE cid=7");
  detectors_configure(&d);
  EXPECT_EQ(d.configured_count, 0);
  EXPECT_EQ(d.config[12].state, 0);

  exclusions_reload(1, 0);
  std::set<uint32_t> ids;
  AvlIterator it{};
  for (void* p = avltree_first(&it, list); p != nullptr; p = avltree_next(&it)) {
    ids.insert(static_cast<AnomalyExclusion*>(p)->id);
  }
  EXPECT_EQ(ids, (std::set<uint32_t>{1, 2, 6}));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM x_na_ign WHERE id=5"), "0");  // expired: deleted
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM x_na_ign"), "5");

  // A failed query keeps the list.
  db.exec("DROP TABLE x_na_ign");
  exclusions_reload(1, 0);
  EXPECT_EQ(avltree_count(list), 3);

  // Findings go out in one statement, the excluded ones left out.
  PendingAnomaly* a = anomaly_reserve();
  *a = PendingAnomaly{7, 12, 0, 1, 5, 1, 6, 0.5, {}, {}, {}};
  a = anomaly_reserve();
  *a = PendingAnomaly{7, 2, 0, 1, 167772161, 1, 9, 0.25, {"3"}, {}, {}};
  a = anomaly_reserve();
  *a = PendingAnomaly{7, 2, 0, 1, 167772162, 1, 9, 0.25, {"17", "6/22/4"}, {}, {}};
  anomaly_flush();
  auto rows = db.rows("SELECT cid,na,src,dst,prb,p0,p1,id_al IS NULL FROM x_na_an");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"7", "2", "167772162", "9", "0.25", "17", "6/22/4", "1"}));

  detectors_destroy(&d);
  anomaly_attach(nullptr, nullptr);
  avltree_destroy(list);
  db_close(&session, 1);
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Waits until the data process has evaluated its detectors `windows` more times.
bool wait_windows(const harness::Process& velmd, int windows, double seconds) {
  const std::string mark = "shm statistic";
  const int target = count_of(velmd.log(), mark) + windows;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (count_of(velmd.log(), mark) >= target) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::string nfgen(int port, const std::string& args) {
  std::string out;
  const int rc = harness::run_command(
      harness::binary_path("tools/nfgen/nfgen") + " " + args + " 127.0.0.1:" + std::to_string(port) + " 2>&1",
      &out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

uint32_t addr(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

TEST(AnomalyDetection, EachAttackFoundAmongBenignTraffic) {
  harness::TestDatabase db("anomaly_e2e");
  // A tenth of every interval: the detectors evaluate every 6 seconds.
  harness::CollectorDaemon daemon(db, 7, "e2e", "", "test_time_divisor=10\n");
  // Thresholds a benign mix of this size never reaches; the attacks go far beyond them.
  db.exec(
      "INSERT INTO x_na_cfg (cid,na,p0,p1,p2) VALUES (7,1,20,0,0),(7,2,5,0,0),(7,11,10000,10000,0),"
      "(7,12,1000,0,0),(7,13,0,0,0),(7,21,100,5000,0),(7,22,10,1,0)");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  harness::Process& velmd = daemon.process();
  const int port = daemon.port();

  nfgen(port, "--version 5 --rate 1500 --seconds 13 --seed 3");
  ASSERT_TRUE(wait_windows(velmd, 2, 30)) << velmd.log();
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM x_na_an"), "0");
  EXPECT_NE(db.value("SELECT COUNT(*) FROM x_table WHERE name LIKE 'h7\\_%'"), "0");

  std::string attacks;
  for (const char* kind : {"netscan", "hostscan", "icmpflood", "synflood", "udpflood", "games", "p2p"}) {
    attacks += std::string(" --attack ") + kind;
  }
  nfgen(port, "--version 5,9 --rate 2000 --seconds 13 --seed 4 --attack-share 30" + attacks);
  ASSERT_TRUE(wait_windows(velmd, 2, 30)) << velmd.log();

  std::set<std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned, unsigned>> found;
  for (const auto& r : db.rows("SELECT na,nas,srct,src,dstt,dst,prb,cid FROM x_na_an")) {
    found.insert({std::stoul(r[0]), std::stoul(r[1]), std::stoul(r[2]), std::stoul(r[3]), std::stoul(r[4]),
                  std::stoul(r[5])});
    EXPECT_EQ(r[7], "7");
  }
  auto src = [](int n) { return addr(172, 16, 0, n); };
  auto dst = [](int n) { return addr(192, 168, 200 + n, 1); };
  const std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned, unsigned> expected[] = {
      {1, 3, 1, src(1), 0, 0},        // sweep of TCP 445
      {2, 0, 1, src(2), 1, dst(2)},   // host scan
      {11, 1, 1, src(3), 1, dst(3)},  // echo requests to one host
      {12, 0, 1, src(4), 1, dst(4)},  // SYNs from one source
      {13, 0, 1, src(5), 1, dst(5)},  // udp one to one
      {21, 104, 1, src(6), 0, 0},     // port 27015
      {22, 104, 1, src(7), 0, 0},     // TCP 6881 to many peers
  };
  for (const auto& e : expected) {
    EXPECT_TRUE(found.count(e)) << "type " << std::get<0>(e) << " not found";
  }
  // Nothing from the benign part of the mix: every finding names an attacker.
  for (const auto& f : found) {
    if (std::get<2>(f) == 1) {
      EXPECT_EQ(std::get<3>(f) >> 8, addr(172, 16, 0, 0) >> 8) << std::get<0>(f);
    }
  }
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

// "20010DB8000A..." of the address nfgen gives an IPv6 attack: 2001:db8:a:: (source) or
// 2001:db8:b:: (destination) with the IPv4 address of the attack in the last four bytes.
std::string attack6(char side, uint32_t v4) {
  char text[40];
  snprintf(text, sizeof text, "20010DB8000%c000000000000%08X", side == 's' ? 'A' : 'B', v4);
  return text;
}

// Every attack over IPv6 (version 9 with an IPv6 template) beside the same attacks over IPv4 on
// the same collector: each kind is found for both families, naming the IPv6 hosts in src6/dst6;
// an exclusion by IPv6 prefix suppresses a second IPv6 network scan, from 172.16.1.1, only.
TEST(AnomalyDetection, EachAttackOverIpv6FoundBesideIpv4) {
  harness::TestDatabase db("anomaly_ipv6");
  harness::CollectorDaemon daemon(db, 7, "e2e", "", "test_time_divisor=10\n");
  db.exec(
      "INSERT INTO x_na_cfg (cid,na,p0,p1,p2) VALUES (7,1,20,0,0),(7,2,5,0,0),(7,11,10000,10000,0),"
      "(7,12,1000,0,0),(7,13,0,0,0),(7,21,100,5000,0),(7,22,10,1,0)");
  // 2001:db8:a::ac10:100/120 holds only the second network scanner (172.16.1.1) of the IPv6 attacks.
  db.exec(
      "INSERT INTO x_na_ign (cid,na,nas,srct,src,dstt,dst) VALUES "
      "('7','*','*','2','2001:db8:a::ac10:100/120','*','*')");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  harness::Process& velmd = daemon.process();
  const int port = daemon.port();

  std::string attacks;
  for (const char* kind : {"netscan", "hostscan", "icmpflood", "synflood", "udpflood", "games", "p2p"}) {
    attacks += std::string(" --attack ") + kind;
  }
  std::thread ipv4(
      [&] { nfgen(port, "--version 9 --rate 2000 --seconds 13 --seed 4 --attack-share 30" + attacks); });
  nfgen(port, "--version 9 --rate 2000 --seconds 13 --seed 6 --attack-share 30 --attack-ipv6" + attacks +
                  " --attack netscan:172.16.1.1");
  ipv4.join();
  ASSERT_TRUE(wait_windows(velmd, 2, 30)) << velmd.log();

  using Key = std::tuple<unsigned, unsigned, unsigned, std::string, unsigned, std::string>;
  std::set<Key> found;
  for (const auto& r : db.rows("SELECT na,nas,srct,src,dstt,dst,HEX(src6),HEX(dst6) FROM x_na_an")) {
    const unsigned srct = std::stoul(r[2]), dstt = std::stoul(r[4]);
    if (srct == 2 || dstt == 2) {
      // An IPv6 finding holds 0 in src and dst.
      EXPECT_EQ(r[3], "0");
      EXPECT_EQ(r[5], "0");
      found.insert({std::stoul(r[0]), std::stoul(r[1]), srct, r[6], dstt, r[7]});
    } else {
      EXPECT_EQ(r[6], "");
      EXPECT_EQ(r[7], "");
      found.insert({std::stoul(r[0]), std::stoul(r[1]), srct, r[3], dstt, r[5]});
    }
  }
  auto src = [](int n) { return addr(172, 16, 0, n); };
  auto dst = [](int n) { return addr(192, 168, 200 + n, 1); };
  auto s4 = [&](int n) { return std::to_string(src(n)); };
  auto d4 = [&](int n) { return std::to_string(dst(n)); };
  auto s6 = [&](int n) { return attack6('s', src(n)); };
  auto d6 = [&](int n) { return attack6('d', dst(n)); };
  const Key expected[] = {
      {1, 3, 1, s4(1), 0, "0"},    {2, 0, 1, s4(2), 1, d4(2)},  {11, 1, 1, s4(3), 1, d4(3)},
      {12, 0, 1, s4(4), 1, d4(4)}, {13, 0, 1, s4(5), 1, d4(5)}, {21, 104, 1, s4(6), 0, "0"},
      {22, 104, 1, s4(7), 0, "0"}, {2, 0, 2, s6(2), 2, d6(2)},  {11, 1, 2, s6(3), 2, d6(3)},
      {12, 0, 2, s6(4), 2, d6(4)}, {13, 0, 2, s6(5), 2, d6(5)}, {21, 104, 2, s6(6), 0, ""},
      {22, 104, 2, s6(7), 0, ""},  {1, 3, 2, s6(1), 0, ""},
  };
  for (const Key& e : expected) {
    EXPECT_TRUE(found.count(e)) << "type " << std::get<0>(e) << " from " << std::get<3>(e) << " not found";
  }
  // The second IPv6 network scan was suppressed by its prefix; nothing from the benign mix.
  for (const Key& f : found) {
    if (std::get<2>(f) == 2) {
      EXPECT_EQ(std::get<3>(f).substr(0, 30), s6(0).substr(0, 30)) << std::get<0>(f);
    } else if (std::get<2>(f) == 1) {
      EXPECT_EQ(std::stoul(std::get<3>(f)) >> 8, addr(172, 16, 0, 0) >> 8) << std::get<0>(f);
    }
  }
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

// A database of the schema before IPv6 findings: the IPv4 attack is still found and stored, the
// IPv6 one is logged as not storable, and the daemon keeps running.
TEST(AnomalyDetection, TablesWithoutIpv6ColumnsKeepIpv4Detection) {
  harness::TestDatabase db("anomaly_ipv6_old");
  db.exec("ALTER TABLE x_na_an DROP COLUMN src6, DROP COLUMN dst6");
  harness::CollectorDaemon daemon(db, 7, "e2e", "", "test_time_divisor=10\n");
  db.exec("INSERT INTO x_na_cfg (cid,na,p0,p1,p2) VALUES (7,12,1000,0,0)");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  harness::Process& velmd = daemon.process();
  const int port = daemon.port();
  std::thread ipv4([&] {
    nfgen(port, "--version 9 --rate 1000 --seconds 7 --seed 4 --attack-share 30 --attack synflood");
  });
  nfgen(port,
        "--version 9 --rate 1000 --seconds 7 --seed 6 --attack-share 30 --attack-ipv6 --attack synflood");
  ipv4.join();
  ASSERT_TRUE(wait_windows(velmd, 2, 30)) << velmd.log();
  EXPECT_NE(db.value("SELECT COUNT(*) FROM x_na_an WHERE na=12 AND srct=1 AND src=" +
                     std::to_string(addr(172, 16, 0, 4))),
            "0");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM x_na_an WHERE srct=2 OR dstt=2"), "0");
  EXPECT_NE(velmd.log().find("x_na_an has no columns src6/dst6 - IPv6 anomalies are not stored"),
            std::string::npos)
      << velmd.log();
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

// velmctl anomalies and incidents name IPv6 hosts as text beside IPv4 ones, and still work on
// tables without the IPv6 columns.
TEST(AnomalyDetection, VelmctlShowsIpv6Hosts) {
  harness::TestDatabase db("anomaly_ctl6");
  const std::string now = std::to_string(time(nullptr) - 60);
  db.exec("INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,src6,dst6,prb) VALUES (7," + now +
          ",12,0,2,0,2,0,INET6_ATON('2001:db8::bad'),INET6_ATON('2001:db8:ff::1'),0.5),(7," + now +
          ",2,0,1,INET_ATON('10.0.0.1'),1,INET_ATON('10.0.0.2'),'','',0.5),(7," + now +
          ",13,0,0,0,2,0,'',INET6_ATON('2001:db8:ff::2'),0.5)");
  db.exec("INSERT INTO x_na_inc (st,et,srct,src,dstt,dst,src6,dst6,severity) VALUES (" + now + "," + now +
          ",2,0,2,0,INET6_ATON('2001:db8::bad'),INET6_ATON('2001:db8:ff::1'),3),(" + now + "," + now +
          ",1,INET_ATON('10.0.0.1'),1,INET_ATON('10.0.0.2'),'','',2)");
  const std::string dir = harness::temp_dir("velm-ctl6");
  const std::string config = dir + "/velmd.conf";
  harness::write_file(config, harness::velmd_config(db, 1, dir + "/velmd.pid", "LOG_INFO"));
  auto velmctl = [&](const std::string& arguments) {
    std::string out;
    EXPECT_EQ(harness::run_command(harness::binary_path("src/ctl/velmctl") + " -c " + config + " " +
                                       arguments + " --format csv 2>&1",
                                   &out),
              0)
        << out;
    return out;
  };
  std::string out = velmctl("anomalies");
  EXPECT_NE(out.find(",2001:db8::bad,2001:db8:ff::1,"), std::string::npos) << out;
  EXPECT_NE(out.find(",10.0.0.1,10.0.0.2,"), std::string::npos) << out;
  EXPECT_NE(out.find(",,2001:db8:ff::2,"), std::string::npos) << out;
  out = velmctl("incidents");
  EXPECT_NE(out.find(",2001:db8::bad,2001:db8:ff::1,"), std::string::npos) << out;
  EXPECT_NE(out.find(",10.0.0.1,10.0.0.2,"), std::string::npos) << out;
  // Tables of the schema before: IPv4 hosts as ever.
  for (const char* table : {"x_na_an", "x_na_inc"})
    db.exec(std::string("ALTER TABLE ") + table + " DROP COLUMN src6, DROP COLUMN dst6");
  EXPECT_NE(velmctl("anomalies").find(",10.0.0.1,10.0.0.2,"), std::string::npos);
  EXPECT_NE(velmctl("incidents").find(",10.0.0.1,10.0.0.2,"), std::string::npos);
  harness::run_command("rm -rf " + dir, nullptr);
}

// Peak resident memory of a process in kB, from /proc (0 when it is gone).
long peak_rss_kb(int pid) {
  const std::string status = harness::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// A flood of spoofed sources, each a new entry for the port scan and flood detectors: the detectors
// stop tracking at their limit (and count what they leave out), every flow is still stored and the
// data process stays within the memory the limit allows.
TEST(AnomalyDetection, SpoofedFloodKeepsTheDataProcessBounded) {
  harness::TestDatabase db("anomaly_flood");
  harness::CollectorDaemon daemon(db, 8, "flood");
  db.exec("INSERT INTO x_na_cfg (cid,na) VALUES (8,1),(8,2),(8,11),(8,12),(8,13),(8,21),(8,22)");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  harness::Process& velmd = daemon.process();
  const int port = daemon.port();
  const int data_pid = harness::child_pid(velmd.log(), 1, 0);
  ASSERT_GT(data_pid, 0);

  // 1.2 million flows within one 60-second window, nearly every one from another address of a /8
  // to a low port: more new entries than the host port scan may track.
  const std::string out =
      nfgen(port,
            "--version 5 --rate 40000 --flows 1200000 --seed 8 --proto tcp --src-net 1.0.0.0/8 "
            "--dst-net 192.168.0.0/24 --packets 1-3 --dst-ports 20-1023");
  ASSERT_NE(out.find("flows=1200000"), std::string::npos) << out;
  // The counters reach x_stat within the 20-second publication.
  std::string untracked;
  for (int i = 0; i < 60; ++i) {
    untracked = db.value("SELECT value FROM x_stat WHERE id='c8' AND name='num_na_untracked'");
    if (!untracked.empty() && untracked != "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GT(std::stoull(untracked.empty() ? "0" : untracked), 50000u) << velmd.log();
  const long peak = peak_rss_kb(data_pid);
  // Seven detectors at their limit (about 90 MB each at most), the ring and the batches.
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 7L * 90 * 1024 + 100 * 1024) << "peak resident kB of the data process";
  RecordProperty("data_process_peak_kb", static_cast<int>(peak));

  // Every flow the socket took is stored once the data process catches up; only what a busy host
  // dropped before the daemon saw it may be missing (30 flows a datagram). Detectors that held up
  // storage would lose far more.
  const uint64_t dropped_flows = 30 * harness::udp_socket_drops(port);
  EXPECT_LE(dropped_flows, 1200000u / 100);
  auto stored = [&] {
    uint64_t rows = 0;
    for (const auto& t : db.rows("SELECT name FROM x_table WHERE name LIKE 'h8\\_%'")) {
      rows += std::stoull(db.value("SELECT COUNT(*) FROM " + t[0]));
    }
    return rows;
  };
  EXPECT_TRUE(harness::eventually([&] { return stored() + dropped_flows >= 1200000u; }, 180))
      << stored() << " stored, " << dropped_flows << " dropped by the kernel";
  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
  const uint64_t rows = stored();
  EXPECT_GE(rows + dropped_flows, 1200000u);
  EXPECT_LE(rows, 1200000u);
}

}  // namespace
