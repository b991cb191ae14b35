// The data process against a real server: flows sent as NetFlow v5 datagrams to a running daemon
// end up as minute rows in the hourly tables, with the tables flagged, the utilization history and
// the statistics written, and nothing lost when the daemon is stopped; the utilization publication
// and its pruning called directly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "byte_writer.h"
#include "core/calendar.h"
#include "core/child.h"
#include "core/helpers.h"
#include "db/db_session.h"
#include "harness.h"
#include "store/collector_store.h"
#include "store/hour_batches.h"
#include "store/utilization.h"

namespace {

using harness::Process;

std::string n(int64_t v) {
  return std::to_string(v);
}

using harness::eventually;

// One flow as the exporter reports it.
struct Flow {
  int32_t st;
  int32_t et;
  uint32_t bytes;
  uint32_t pck;
  uint16_t dp;
};

using test_support::put16;
using test_support::put32;

// A version 5 export datagram; the router has been up for kUptime ms when it sends at `now`.
std::string v5_datagram(const std::vector<Flow>& flows, int32_t now, uint32_t sequence) {
  constexpr uint32_t kUptime = 500000000;
  const auto uptime_at = [&](int32_t t) { return kUptime - static_cast<uint32_t>(now - t) * 1000u; };
  std::string d;
  put16(d, 5);
  put16(d, static_cast<uint16_t>(flows.size()));
  put32(d, kUptime);
  put32(d, static_cast<uint32_t>(now));
  put32(d, 0);  // unix_nsecs
  put32(d, sequence);
  d.append(4, '\0');  // engine type and id, sampling interval
  for (const Flow& f : flows) {
    put32(d, 0x0A000001);  // srcaddr
    put32(d, 0x0A000002);  // dstaddr
    put32(d, 0);           // nexthop
    put16(d, 1);           // input
    put16(d, 2);           // output
    put32(d, f.pck);
    put32(d, f.bytes);
    put32(d, uptime_at(f.st));
    put32(d, uptime_at(f.et));
    put16(d, 40000);  // srcport
    put16(d, f.dp);
    d.push_back('\0');    // pad
    d.push_back('\x18');  // tcp flags
    d.push_back('\x06');  // protocol
    d.push_back('\0');    // tos
    put16(d, 0);
    put16(d, 0);
    d.push_back('\x18');
    d.push_back('\x18');
    d.append(2, '\0');
  }
  return d;
}

void send_to(int port, const std::string& datagram) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));
  close(fd);
}

// Datagrams still waiting in the receive queues of the UDP sockets bound to `port`, from the
// kernel's own table; -1 when no such socket exists.
long udp_queued(int port) {
  // The collector ports are dual-stack IPv6 sockets: listed in udp6.
  std::istringstream lines(harness::read_file("/proc/net/udp") + harness::read_file("/proc/net/udp6"));
  std::string line;
  std::getline(lines, line);
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  long queued = -1;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0) continue;
    if (queued < 0) queued = 0;
    queued += strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
  }
  return queued;
}

std::string table_for(int cid, int32_t t) {
  char name[64];
  table_name_for_time('h', static_cast<unsigned>(cid), t, name, sizeof name);
  return name;
}

class DataProcessDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = harness::temp_dir("velm-dataproc");
    port_ = harness::free_port(SOCK_DGRAM);
    // Batches of 100 rows, so that the first batch is written at once; the flow tables of database
    // id 3 live in a database of their own.
    harness::write_file(
        dir_ + "/velmd.conf",
        harness::velmd_config(db_.server(), db_.name(), 1, dir_ + "/velmd.pid", "write_rows=100\n",
                              "LOG_DEBUG", "[database_3]\ndatabase=" + flow_db_.name() + "\n"));
  }
  void TearDown() override { harness::run_command("rm -rf " + dir_, nullptr); }

  std::unique_ptr<Process> start() {
    return std::make_unique<Process>(
        std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
        dir_ + "/velmd.log");
  }

  // Sends the flows, 25 to a datagram, and waits until the worker has read every datagram.
  void send_flows(const std::vector<Flow>& flows) {
    const auto now = static_cast<int32_t>(time(nullptr));
    for (size_t i = 0; i < flows.size(); i += 25) {
      std::vector<Flow> part(flows.begin() + static_cast<long>(i),
                             flows.begin() + static_cast<long>(std::min(flows.size(), i + 25)));
      send_to(port_, v5_datagram(part, now, ++sequence_));
    }
    ASSERT_TRUE(eventually([&] { return udp_queued(port_) == 0; }, 10));
  }

  harness::TestDatabase db_{"dataproc"};
  harness::TestDatabase flow_db_{"dataproc_flow"};
  std::string dir_;
  int port_ = 0;
  uint32_t sequence_ = 0;
};

struct Sums {
  int64_t rows = 0;
  uint64_t bytes = 0;
  uint64_t pck = 0;
};

TEST_F(DataProcessDaemon, StoresMinuteRowsAndLosesNothingAtStop) {
  db_.exec("INSERT INTO x_coll (id_unit,id_db,name,enabled,port) VALUES (1,0,'main',1," + n(port_) +
           "),(1,3,'elsewhere',1," + n(port_) + ")");
  const int cid = std::stoi(db_.value("SELECT id FROM x_coll WHERE name='main'"));
  const int other = std::stoi(db_.value("SELECT id FROM x_coll WHERE name='elsewhere'"));
  auto velmd = start();
  ASSERT_TRUE(velmd->wait_for_log("udp socket created - port " + n(port_), 30)) << velmd->log();

  // Flows inside the current minute, each one row; one flow three hours old, out of every window.
  const auto now = static_cast<int32_t>(time(nullptr));
  const int32_t minute = now - now % 60;
  const int32_t hour_before = epoch_hour(now);
  std::vector<Flow> first;
  Sums sent_first;
  for (int i = 0; i < 100; ++i) {
    Flow f{minute + i % 40, minute + i % 40 + 1 + i % 19, 1000u + 37u * i, 2u + i % 17,
           static_cast<uint16_t>(i)};
    first.push_back(f);
    sent_first.rows++;
    sent_first.bytes += f.bytes;
    sent_first.pck += f.pck;
  }
  first.push_back(Flow{now - 3 * 3600 - 100, now - 3 * 3600, 5000, 10, 9999});
  send_flows(first);

  // The 100th row fills the batch, which is written at once; the next publication shows it.
  const std::string table = table_for(cid, minute);
  const std::string rows_sql = "SELECT count(*),sum(bytes),sum(pck) FROM " + table;
  const std::string stat_sql = "SELECT value FROM x_stat WHERE id='c" + n(cid) + "' AND name=";
  ASSERT_TRUE(eventually([&] { return db_.value(stat_sql + "'num_rows'") == "100"; }, 40)) << velmd->log();
  EXPECT_EQ(db_.rows(rows_sql), (std::vector<std::vector<std::string>>{
                                    {"100", n(static_cast<int64_t>(sent_first.bytes)), n(sent_first.pck)}}));
  EXPECT_EQ(db_.value(stat_sql + "'num_badtime'"), "1");
  EXPECT_EQ(db_.value(stat_sql + "'num_cbadtime'"), "0");
  EXPECT_EQ(db_.value(stat_sql + "'num_rows_hour'"), "100");
  EXPECT_EQ(db_.value("SELECT value FROM x_stat WHERE id='u1_d0' AND name='pid'"),
            n(harness::child_pid(velmd->log(), 1, 0)));
  EXPECT_EQ(db_.value("SELECT sum(v) FROM x_util WHERE cid=" + n(cid) + " AND t='b'"), n(sent_first.bytes));
  EXPECT_EQ(db_.value("SELECT sum(v) FROM x_util WHERE cid=" + n(cid) + " AND t='p'"), n(sent_first.pck));
  EXPECT_EQ(db_.value("SELECT group_concat(DISTINCT dt) FROM x_util WHERE cid=" + n(cid)), n(minute));
  // The data process of database id 3 publishes its figures next to its flow tables.
  EXPECT_TRUE(eventually(
      [&] {
        return flow_db_.value("SELECT value FROM x_stat WHERE id='c" + n(other) + "' AND name='num_rows'") ==
               "100";
      },
      30));
  EXPECT_NE(velmd->log().find("collector " + n(cid) + " - corrupted flow time (bound) [" +
                              n(now - 3 * 3600 - 100) + ";" + n(now - 3 * 3600) + "]"),
            std::string::npos);
  // Empty formats were given their defaults, in the database too.
  EXPECT_NE(velmd->log().find("non-specified hourly format for collector " + n(cid)), std::string::npos);
  EXPECT_EQ(db_.rows("SELECT fh,fd,fw,fm FROM x_coll WHERE id=" + n(cid)),
            (std::vector<std::vector<std::string>>{{"sip,dip,proto,app,sp,dp,nh,sif,dif,sip6,dip6,nh6,rt6",
                                                    "sip,dip,proto,app,sp,dp,sif,dif,sip6,dip6,rt6",
                                                    "sip,dip,app,sip6,dip6,rt6", "sip,dip,sip6,dip6,rt6"}}));
  EXPECT_EQ(
      db_.value("SELECT group_concat(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
                "WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME='" +
                table + "'"),
      "st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif,sip6,dip6,nh6,rt6");

  // A smaller second lot waits in its batch; a stop right after it must still store it.
  std::vector<Flow> second;
  Sums sent_second;
  for (int i = 0; i < 37; ++i) {
    Flow f{minute + i, minute + i + 10, 20000u + 101u * i, 20u + i, static_cast<uint16_t>(1000 + i)};
    second.push_back(f);
    sent_second.rows++;
    sent_second.bytes += f.bytes;
    sent_second.pck += f.pck;
  }
  send_flows(second);
  velmd->signal(SIGTERM);
  ASSERT_EQ(velmd->wait(20), 0) << velmd->log();
  const std::string log = velmd->log();
  EXPECT_NE(log.find("got sigTERM -> terminate"), std::string::npos);
  EXPECT_NE(log.find("Data process 0 finished"), std::string::npos);
  EXPECT_NE(log.find("Data process 3 finished"), std::string::npos);

  EXPECT_EQ(db_.rows(rows_sql), (std::vector<std::vector<std::string>>{
                                    {"137", n(static_cast<int64_t>(sent_first.bytes + sent_second.bytes)),
                                     n(sent_first.pck + sent_second.pck)}}));
  // Each flow is one row of its minute, with its own values.
  EXPECT_EQ(db_.value("SELECT count(*) FROM " + table + " WHERE st=" + n(minute) +
                      " AND sip=167772161 AND "
                      "dip=167772162 AND proto=6 AND sp=40000 AND sif=1 AND dif=2"),
            "137");
  EXPECT_EQ(db_.rows("SELECT bytes,pck FROM " + table + " WHERE dp=1036"),
            (std::vector<std::vector<std::string>>{{n(20000 + 101 * 36), n(20 + 36)}}));

  // The collector's three hourly tables carry their flags.
  const int32_t hour_after = epoch_hour(static_cast<int32_t>(time(nullptr)));
  auto flagged =
      db_.rows("SELECT name,flag,id_db FROM x_table WHERE name LIKE 'h" + n(cid) + "\\_%' ORDER BY st");
  ASSERT_EQ(flagged.size(), 3u);
  std::string flags;
  for (const auto& row : flagged) flags += row[1];
  EXPECT_EQ(flags, "ACB");
  EXPECT_TRUE(flagged[1][0] == table_for(cid, hour_before) || flagged[1][0] == table_for(cid, hour_after));
  EXPECT_EQ(flagged[0][0], table_for(cid, epoch_hour(table_start_time(flagged[1][0].c_str())) - 3600));
  EXPECT_EQ(flagged[0][2], "0");

  // Database id 3 got every flow as well, in its own database, with its own registry and figures.
  const std::string other_table = table_for(other, minute);
  EXPECT_EQ(flow_db_.value("SELECT count(*) FROM " + other_table), "137");
  EXPECT_EQ(
      flow_db_.value("SELECT group_concat(flag ORDER BY st SEPARATOR '') FROM x_table WHERE name LIKE 'h" +
                     n(other) + "\\_%'"),
      "ACB");
  EXPECT_EQ(db_.value("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                      "TABLE_NAME LIKE 'h" +
                      n(other) + "\\_%'"),
            "0");
}

// publish_utilization and prune_utilization called in this process, on a session of the test database.
class Utilization : public ::testing::Test {
 protected:
  void SetUp() override {
    const harness::ServerAddress& s = db_.server();
    memset(&g_data, 0, sizeof g_data);
    memset(&g_child, 0, sizeof g_child);
    snprintf(g_child.stat_id, sizeof g_child.stat_id, "u1_d0");
    g_child.db = db_open(s.host.c_str(), s.port, db_.name().c_str(), "root", "", 1);
    ASSERT_NE(g_child.db, nullptr);
    g_data.flow = &g_child.db;
    g_data.write_rows = 100;
    g_data.collectors = collector_tree_create();
    ASSERT_NE(g_data.collectors, nullptr);
  }
  void TearDown() override {
    avltree_destroy(g_data.collectors);
    g_data.collectors = nullptr;
    db_close(&g_child.db, 1);
  }

  CollectorStore* add_collector(int32_t id, int32_t hour) {
    auto* c = static_cast<CollectorStore*>(zalloc(sizeof(CollectorStore)));
    c->id = id;
    c->tables.cid = id;
    c->tables.hour = hour;
    for (HourSlot& slot : c->slots) slot.rows = static_cast<MinuteRow*>(zalloc(sizeof(MinuteRow) * 100));
    EXPECT_EQ(avltree_insert(g_data.collectors, c), 0);
    g_data.collector_count++;
    return c;
  }

  static MinuteRow row(int32_t st, uint64_t bytes, uint64_t pck) {
    MinuteRow r{};
    r.st = st;
    r.et = st + 59;
    r.bytes = bytes;
    r.pck = pck;
    return r;
  }

  std::string stat(int cid, const std::string& name) {
    return db_.value("SELECT value FROM x_stat WHERE id='c" + n(cid) + "' AND name='" + name + "'");
  }

  harness::TestDatabase db_{"utilization"};
};

TEST_F(Utilization, PublishesEveryStoredMinuteOnce) {
  const auto now = static_cast<int32_t>(time(nullptr));
  const int32_t hour = epoch_hour(now);
  CollectorStore* c = add_collector(12, hour);
  // Three rows of minute 5 of the current hour, one of minute 59 of the previous hour.
  store_row(c, 1, row(hour + 300, 100, 1), nullptr, now);
  store_row(c, 1, row(hour + 300, 200, 2), nullptr, now);
  store_row(c, 1, row(hour + 300, 300, 3), nullptr, now);
  store_row(c, 0, row(hour - 60, 4000, 40), nullptr, now);
  c->num_rows = 7;
  c->num_rows_hour = 5;
  c->num_badtime = 3;
  publish_utilization();

  EXPECT_EQ(db_.rows("SELECT cid,dt,t,v FROM x_util ORDER BY dt,t"),
            (std::vector<std::vector<std::string>>{{"12", n(hour - 60), "b", "4000"},
                                                   {"12", n(hour - 60), "p", "40"},
                                                   {"12", n(hour + 300), "b", "600"},
                                                   {"12", n(hour + 300), "p", "6"}}));
  EXPECT_EQ(db_.value("SELECT value FROM x_stat WHERE id='u1_d0' AND name='pid'"), n(getpid()));
  EXPECT_EQ(stat(12, "num_rows"), "7");
  EXPECT_EQ(stat(12, "num_rows_hour"), "5");
  EXPECT_EQ(stat(12, "num_badtime"), "3");
  EXPECT_EQ(stat(12, "num_na_untracked"), "0");
  EXPECT_EQ(stat(12, "num_rows_discarded"), "0");
  // Six counters, the two of untracked detector rows and the two of rows discarded after refused statements.
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_stat WHERE id='c12'"), "10");
  EXPECT_EQ(c->slots[1].row_count, 3u);  // the batch itself waits for its table

  // Nothing new: no further x_util rows, the counters stay.
  publish_utilization();
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_util"), "4");
  EXPECT_EQ(stat(12, "num_badtime"), "3");
}

TEST_F(Utilization, HourChangeResetsTheHourlyCountersBeforePublishing) {
  const int32_t hour = epoch_hour(static_cast<int32_t>(time(nullptr)));
  CollectorStore* ended = add_collector(21, hour - 3600);  // still on the hour that just ended
  ended->num_rows = 900;
  ended->num_rows_hour = 400;
  ended->num_badtime = 8;
  ended->num_badtime_hour = 2;
  ended->num_cbadtime_hour = 1;
  CollectorStore* fresh = add_collector(22, hour - 3600);  // its first, incomplete hour
  fresh->num_rows = 50;
  fresh->num_rows_hour = 50;
  fresh->tables.rows_estimate = 12345;
  publish_utilization();

  EXPECT_EQ(ended->tables.rows_estimate, 400u);
  EXPECT_EQ(fresh->tables.rows_estimate, 12345u);
  EXPECT_EQ(stat(21, "num_rows"), "900");
  EXPECT_EQ(stat(21, "num_rows_hour"), "0");
  EXPECT_EQ(stat(21, "num_badtime"), "8");
  EXPECT_EQ(stat(21, "num_badtime_hour"), "0");
  EXPECT_EQ(stat(21, "num_cbadtime_hour"), "0");
  EXPECT_EQ(stat(22, "num_rows_hour"), "0");
}

TEST_F(Utilization, WithoutCollectorsOnlyThePidRow) {
  publish_utilization();
  EXPECT_EQ(db_.rows("SELECT id,name FROM x_stat"),
            (std::vector<std::vector<std::string>>{{"u1_d0", "pid"}}));
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_util"), "0");
}

TEST_F(Utilization, PruningKeepsRecentHistoryAndTheTwoBusiestMinutes) {
  const int32_t now = 1700000040;
  const int32_t old = now - 30000;        // beyond the full history
  const int32_t recent = now - 10000;     // within it
  const int32_t ancient = now - 7798000;  // beyond every history
  db_.exec(
      "INSERT INTO x_util (cid,dt,t,v) VALUES "
      // collector 5: bytes; the busiest minutes are old+60 (300+400) and old+120 (650)
      "(5," +
      n(old) + ",'b',100),(5," + n(old + 60) + ",'b',300),(5," + n(old + 60) +
      ",'b',400),"
      "(5," +
      n(old + 120) + ",'b',650),(5," + n(old + 180) + ",'b',20),(5," + n(recent) +
      ",'b',1),"
      // collector 5: packets; busiest old and old+180
      "(5," +
      n(old) + ",'p',9),(5," + n(old + 60) + ",'p',1),(5," + n(old + 180) +
      ",'p',8),"
      "(5," +
      n(recent) +
      ",'p',1),"
      // collector 6: one old minute only
      "(6," +
      n(old) +
      ",'b',5),"
      // beyond every history, whatever its size
      "(5," +
      n(ancient) + ",'b',999999),(6," + n(ancient - 60) + ",'b',999999)");
  EXPECT_EQ(prune_utilization_at(&g_child.db, 5, now, 22000), 0);
  EXPECT_EQ(prune_utilization_at(&g_child.db, 6, now, 22000), 0);
  EXPECT_EQ(db_.rows("SELECT cid,dt,t,sum(v) FROM x_util GROUP BY cid,dt,t ORDER BY cid,t,dt"),
            (std::vector<std::vector<std::string>>{{"5", n(old + 60), "b", "700"},
                                                   {"5", n(old + 120), "b", "650"},
                                                   {"5", n(recent), "b", "1"},
                                                   {"5", n(old), "p", "9"},
                                                   {"5", n(old + 180), "p", "8"},
                                                   {"5", n(recent), "p", "1"},
                                                   {"6", n(old), "b", "5"}}));
}

TEST_F(Utilization, PruningWithoutTheTableFailsWithItsCode) {
  db_.exec("RENAME TABLE x_util TO x_util_away");
  EXPECT_EQ(prune_utilization(&g_child.db, 5), 1);
  db_.exec("RENAME TABLE x_util_away TO x_util");
  EXPECT_EQ(prune_utilization(&g_child.db, 5), 0);
}

}  // namespace
