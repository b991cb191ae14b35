// Two database ids on two MariaDB servers through the whole daemon: while the flow server of
// database id 1 is away (stopped, or not answering under SIGSTOP), the collector of database id 0
// stores every flow; database id 1 stores what its lane of the ring held once its server is back,
// and the rest is counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

struct Stored {
  uint64_t rows = 0, bytes = 0, packets = 0;
};

// Totals of every hourly table of collector `cid` in `db`.
Stored stored(harness::TestDatabase& db, int cid) {
  Stored s;
  const auto tables = db.rows("SELECT table_name FROM information_schema.tables WHERE table_schema='" +
                              db.name() + "' AND table_name LIKE 'h" + std::to_string(cid) + "\\_%'");
  for (const auto& t : tables) {
    const auto r = db.rows("SELECT COUNT(*), COALESCE(SUM(bytes),0), COALESCE(SUM(pck),0) FROM " + t[0]);
    s.rows += std::stoull(r[0][0]);
    s.bytes += std::stoull(r[0][1]);
    s.packets += std::stoull(r[0][2]);
  }
  return s;
}

uint64_t stat(harness::TestDatabase& db, int cid, const std::string& name) {
  const std::string v =
      db.value("SELECT value FROM x_stat WHERE id='c" + std::to_string(cid) + "' AND name='" + name + "'");
  return v.empty() || v == "NULL" ? 0 : std::stoull(v);
}

enum class Outage { kStopped, kNotAnswering };

void run(Outage outage) {
  harness::PrivateServer second;
  ASSERT_TRUE(second.start());
  harness::TestDatabase db("scale");
  harness::TestDatabase flows1("scale1", second.address());
  const std::string dir = harness::temp_dir("velm-scale");
  const int port0 = harness::free_port(SOCK_DGRAM);
  const int port1 = harness::free_port(SOCK_DGRAM);
  db.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (7,1,0,'db0',1," +
          std::to_string(port0) + "),(8,1,1,'db1',1," + std::to_string(port1) + ")");
  const std::string extra = "[database_1]\nhostname=" + second.address().host +
                            "\nport=" + std::to_string(second.address().port) +
                            "\ndatabase=" + flows1.name() + "\nusername=root\npassword=\n";
  harness::write_file(dir + "/velmd.conf",
                      harness::velmd_config(db, 1, dir + "/velmd.pid", "LOG_INFO", extra));
  harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir + "/velmd.conf"},
                         dir + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(port0), 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(port1), 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("database id 1 has", 5)) << velmd.log();
  ASSERT_TRUE(harness::eventually(
      [&] {
        const std::string log = velmd.log();
        size_t n = 0;
        for (size_t at = log.find("using hourly tables"); at != std::string::npos;
             at = log.find("using hourly tables", at + 1))
          ++n;
        return n >= 2;
      },
      30))
      << velmd.log();

  // A steady stream into each collector for 30 s; the outage covers 20 s of it, more than the lane
  // of database id 1 holds (half of a 10 MB ring), which a shared ring would have made everyone pay.
  const std::string nfgen =
      harness::binary_path("tools/nfgen/nfgen") + " --version 5 --flows 150000 --rate 5000";
  harness::Process gen0({"/bin/sh", "-c", nfgen + " --seed 3 127.0.0.1:" + std::to_string(port0)},
                        dir + "/gen0.out");
  harness::Process gen1({"/bin/sh", "-c", nfgen + " --seed 4 127.0.0.1:" + std::to_string(port1)},
                        dir + "/gen1.out");
  sleep(5);
  if (outage == Outage::kStopped) {
    ASSERT_TRUE(second.stop());
  } else {
    ASSERT_TRUE(second.signal(SIGSTOP));
  }
  sleep(20);
  if (outage == Outage::kStopped) {
    ASSERT_TRUE(second.start());
  } else {
    ASSERT_TRUE(second.signal(SIGCONT));
  }
  ASSERT_EQ(0, gen0.wait(120)) << harness::read_file(dir + "/gen0.out");
  ASSERT_EQ(0, gen1.wait(120)) << harness::read_file(dir + "/gen1.out");
  auto sent0 = harness::printed_totals(harness::read_file(dir + "/gen0.out"));
  auto sent1 = harness::printed_totals(harness::read_file(dir + "/gen1.out"));
  ASSERT_EQ(150000u, sent0["flows"]);
  ASSERT_EQ(150000u, sent1["flows"]);
  // Database id 1 catches up with what its lane held before the stop stores the rest.
  harness::eventually([&] { return stored(flows1, 8).rows > 0; }, 60);
  sleep(5);
  velmd.signal(SIGTERM);
  ASSERT_EQ(0, velmd.wait(120)) << velmd.log();

  const Stored s0 = stored(db, 7);
  EXPECT_EQ(sent0["flows"], s0.rows);
  EXPECT_EQ(sent0["bytes"], s0.bytes);
  EXPECT_EQ(sent0["packets"], s0.packets);
  EXPECT_EQ(0u, stat(db, 7, "num_fullbuf"));
  EXPECT_EQ(0u, stat(db, 7, "num_nocons"));

  const Stored s1 = stored(flows1, 8);
  const uint64_t full1 = stat(db, 8, "num_fullbuf");
  const uint64_t nocons1 = stat(db, 8, "num_nocons");
  EXPECT_GT(s1.rows, 0u);
  EXPECT_GT(full1, 0u);  // the outage did overrun its lane
  EXPECT_EQ(sent1["flows"], s1.rows + full1 + nocons1);
  printf(
      "[ info ] database id 0: %llu of %llu stored; database id 1: %llu stored, %llu to a full lane, %llu "
      "without consumer\n",
      static_cast<unsigned long long>(s0.rows), static_cast<unsigned long long>(sent0["flows"]),
      static_cast<unsigned long long>(s1.rows), static_cast<unsigned long long>(full1),
      static_cast<unsigned long long>(nocons1));
  harness::run_command("rm -rf " + dir, nullptr);
}

TEST(ScaleOut, FlowServerOfOneDatabaseIdStoppedNeverCostsTheOtherAFlow) {
  run(Outage::kStopped);
}

TEST(ScaleOut, FlowServerOfOneDatabaseIdNotAnsweringNeverCostsTheOtherAFlow) {
  run(Outage::kNotAnswering);
}

// The last collector of database id 1 is disabled while its exporter goes on sending: its data
// process ends, its records are counted and dropped, and collector 7 of database id 0 loses none.
TEST(ScaleOut, DisablingTheLastCollectorOfADatabaseIdCostsNoOtherCollectorAFlow) {
  harness::TestDatabase db("scaledis");
  const std::string dir = harness::temp_dir("velm-scale");
  const int port0 = harness::free_port(SOCK_DGRAM);
  const int port1 = harness::free_port(SOCK_DGRAM);
  db.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (7,1,0,'db0',1," +
          std::to_string(port0) + "),(8,1,1,'db1',1," + std::to_string(port1) + ")");
  harness::write_file(dir + "/velmd.conf", harness::velmd_config(db, 1, dir + "/velmd.pid", "LOG_INFO"));
  harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir + "/velmd.conf"},
                         dir + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(port0), 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(port1), 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("database id 1 has", 5)) << velmd.log();

  const std::string nfgen =
      harness::binary_path("tools/nfgen/nfgen") + " --version 5 --flows 150000 --rate 5000";
  harness::Process gen0({"/bin/sh", "-c", nfgen + " --seed 5 127.0.0.1:" + std::to_string(port0)},
                        dir + "/gen0.out");
  harness::Process gen1({"/bin/sh", "-c", nfgen + " --seed 6 127.0.0.1:" + std::to_string(port1)},
                        dir + "/gen1.out");
  sleep(3);
  db.exec("UPDATE x_coll SET enabled=0 WHERE id=8");
  EXPECT_TRUE(velmd.wait_for_log("Data process 1 finished", 30)) << velmd.log();
  ASSERT_EQ(0, gen0.wait(120)) << harness::read_file(dir + "/gen0.out");
  ASSERT_EQ(0, gen1.wait(120)) << harness::read_file(dir + "/gen1.out");
  auto sent0 = harness::printed_totals(harness::read_file(dir + "/gen0.out"));
  ASSERT_EQ(150000u, sent0["flows"]);
  sleep(3);
  velmd.signal(SIGTERM);
  ASSERT_EQ(0, velmd.wait(120)) << velmd.log();

  const Stored s0 = stored(db, 7);
  EXPECT_EQ(sent0["flows"], s0.rows);
  EXPECT_EQ(sent0["bytes"], s0.bytes);
  EXPECT_EQ(sent0["packets"], s0.packets);
  printf(
      "[ info ] database id 0: %llu of %llu stored; collector 8: %llu stored, %llu to a full lane, %llu "
      "without consumer\n",
      static_cast<unsigned long long>(s0.rows), static_cast<unsigned long long>(sent0["flows"]),
      static_cast<unsigned long long>(stored(db, 8).rows),
      static_cast<unsigned long long>(stat(db, 8, "num_fullbuf")),
      static_cast<unsigned long long>(stat(db, 8, "num_nocons")));
  harness::run_command("rm -rf " + dir, nullptr);
}

// A collector of a new database id enabled while the daemon runs: the supervision cycle that starts
// its data process gives it a lane (sharing the one of database id 0, the only one at the start), so
// its flows are stored at once and none is counted as having no consumer. Disabled again, it gives
// the lane back, and database id 0 goes on storing everything behind what it left there.
TEST(ScaleOut, DatabaseIdEnabledWhileRunningIsStoredWithoutARestart) {
  harness::PrivateServer second;
  ASSERT_TRUE(second.start());
  harness::TestDatabase db("scalelive");
  harness::TestDatabase flows1("scalelive1", second.address());
  const std::string dir = harness::temp_dir("velm-scale");
  const int port0 = harness::free_port(SOCK_DGRAM);
  const int port1 = harness::free_port(SOCK_DGRAM);
  db.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (7,1,0,'db0',1," +
          std::to_string(port0) + ")");
  const std::string extra = "[database_1]\nhostname=" + second.address().host +
                            "\nport=" + std::to_string(second.address().port) +
                            "\ndatabase=" + flows1.name() + "\nusername=root\npassword=\n";
  harness::write_file(dir + "/velmd.conf",
                      harness::velmd_config(db, 1, dir + "/velmd.pid", "LOG_INFO", extra));
  harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir + "/velmd.conf"},
                         dir + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("database id 0 has", 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("using hourly tables", 30)) << velmd.log();

  db.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (8,1,1,'db1',1," +
          std::to_string(port1) + ")");
  ASSERT_TRUE(velmd.wait_for_log("database id 1 shares the ring buffer lane of database id 0", 30))
      << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("Data process id=1 started", 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(port1), 30)) << velmd.log();

  const std::string nfgen = harness::binary_path("tools/nfgen/nfgen") + " --version 5 --rate 3000";
  harness::Process gen1(
      {"/bin/sh", "-c", nfgen + " --flows 6000 --seed 8 127.0.0.1:" + std::to_string(port1)},
      dir + "/gen1.out");
  harness::Process gen0(
      {"/bin/sh", "-c", nfgen + " --flows 6000 --seed 7 127.0.0.1:" + std::to_string(port0)},
      dir + "/gen0.out");
  ASSERT_EQ(0, gen1.wait(60)) << harness::read_file(dir + "/gen1.out");
  ASSERT_EQ(0, gen0.wait(60)) << harness::read_file(dir + "/gen0.out");
  auto sent1 = harness::printed_totals(harness::read_file(dir + "/gen1.out"));
  ASSERT_EQ(6000u, sent1["flows"]);
  EXPECT_TRUE(harness::eventually([&] { return stored(flows1, 8).rows == sent1["flows"]; }, 60))
      << stored(flows1, 8).rows << " stored\n"
      << velmd.log();
  EXPECT_EQ(sent1["bytes"], stored(flows1, 8).bytes);
  EXPECT_TRUE(harness::eventually([&] { return stored(db, 7).rows == 6000; }, 60)) << velmd.log();

  // Disabled while its exporter goes on: the lane goes back once data process 1 has ended, and
  // database id 0 is not held up by what database id 1 left in the lane they shared.
  harness::Process late1(
      {"/bin/sh", "-c", nfgen + " --flows 60000 --seed 9 127.0.0.1:" + std::to_string(port1)},
      dir + "/late1.out");
  sleep(2);
  db.exec("UPDATE x_coll SET enabled=0 WHERE id=8");
  ASSERT_TRUE(velmd.wait_for_log("Data process 1 finished", 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("database id 1 gives its lane of the ring buffer back", 30)) << velmd.log();
  harness::Process more0(
      {"/bin/sh", "-c", nfgen + " --flows 6000 --seed 10 127.0.0.1:" + std::to_string(port0)},
      dir + "/more0.out");
  ASSERT_EQ(0, more0.wait(60)) << harness::read_file(dir + "/more0.out");
  EXPECT_TRUE(harness::eventually([&] { return stored(db, 7).rows == 12000; }, 60))
      << stored(db, 7).rows << " stored\n"
      << velmd.log();
  late1.wait(60);
  velmd.signal(SIGTERM);
  ASSERT_EQ(0, velmd.wait(120)) << velmd.log();
  EXPECT_EQ(0u, stat(db, 7, "num_nocons"));
  EXPECT_EQ(0u, stat(db, 7, "num_fullbuf"));
  harness::run_command("rm -rf " + dir, nullptr);
}

}  // namespace
