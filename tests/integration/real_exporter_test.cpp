// Exporters and collectors written elsewhere: Debian's softflowd reads a capture of IPv4 and IPv6
// TCP and UDP flows and exports it in version 9 and in IPFIX to a tee that sends every datagram both
// to velmd and to nfcapd (nfdump's collector). velmd must store exactly the capture's flows, bytes
// and packets of each family and version, and nfdump must read the same totals from the same
// datagrams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Process;

std::string n(int64_t v) {
  return std::to_string(v);
}

// Flows, bytes and packets per family (keys flows_v4, bytes_v4, ... flows_v6, ...).
using Totals = std::map<std::string, uint64_t>;

class RealExporter : public ::testing::Test {
 protected:
  void SetUp() override {
    softflowd_ = harness::installed_program("softflowd");
    nfcapd_ = harness::installed_program("nfcapd");
    nfdump_ = harness::installed_program("nfdump");
    ASSERT_FALSE(softflowd_.empty() || nfcapd_.empty() || nfdump_.empty())
        << "softflowd and nfdump are needed (bash scripts/deps.sh installs them)";
    dir_ = harness::temp_dir("velm-real-exporter");
    port_ = harness::free_port(SOCK_DGRAM);
    harness::write_file(
        dir_ + "/velmd.conf",
        harness::velmd_config(db_.server(), db_.name(), 1, dir_ + "/velmd.pid", "test_time_divisor=15\n"));
  }
  void TearDown() override {
    velmd_.reset();
    harness::run_command("rm -rf " + dir_, nullptr);
  }

  // One export of the capture in `version` through the tee: returns what nfdump read per family.
  Totals export_once(int version, const std::string& capture) {
    const std::string spool = dir_ + "/nfcapd-v" + n(version);
    harness::run_command("mkdir -p " + spool, nullptr);
    const int nfcapd_port = harness::free_port(SOCK_DGRAM);
    Process nfcapd({nfcapd_, "-b", "127.0.0.1", "-p", n(nfcapd_port), "-w", spool}, spool + ".log");
    EXPECT_TRUE(harness::eventually([&] { return harness::udp_port_taken(nfcapd_port); }, 20))
        << nfcapd.log();

    const int tee_port = harness::free_port(SOCK_DGRAM);
    Process tee({"/usr/bin/python3", harness::source_path("tools/udp_tee/udp_tee.py"),
                 "127.0.0.1:" + n(tee_port), "127.0.0.1:" + n(port_), "127.0.0.1:" + n(nfcapd_port)},
                dir_ + "/tee-v" + n(version) + ".log");
    EXPECT_TRUE(tee.wait_for_log("listening on", 20)) << tee.log();

    // softflowd reads the whole capture, expires every flow at its end, exports and exits (given no
    // control socket: with one it would wait for commands).
    std::string out;
    EXPECT_EQ(harness::run_command("timeout 60 " + softflowd_ + " -d -r " + capture + " -n 127.0.0.1:" +
                                       n(tee_port) + " -v " + n(version) + " -p " + dir_ + "/softflowd.pid",
                                   &out),
              0)
        << out;
    tee.signal(SIGTERM);
    EXPECT_EQ(tee.wait(20), 0) << tee.log();
    const Totals teed = harness::printed_totals(tee.log());
    EXPECT_GT(teed.count("datagrams") ? teed.at("datagrams") : 0, 0u) << tee.log();
    EXPECT_EQ(teed.count("send_errors") ? teed.at("send_errors") : 1, 0u) << tee.log();
    nfcapd.signal(SIGTERM);
    EXPECT_EQ(nfcapd.wait(20), 0) << nfcapd.log();

    Totals read;
    for (const char* family : {"v4", "v6"}) {
      out.clear();
      EXPECT_EQ(harness::run_command("timeout 60 " + nfdump_ + " -R " + spool + " -N -q -o 'fmt:%byt %pkt' " +
                                         (family == std::string("v4") ? "inet" : "inet6") + " 2>/dev/null",
                                     &out),
                0)
          << out;
      std::istringstream lines(out);
      uint64_t bytes = 0;
      uint64_t packets = 0;
      uint64_t flows = 0;
      while (lines >> bytes >> packets) {
        read["flows_" + std::string(family)] += 1;
        read["bytes_" + std::string(family)] += bytes;
        read["packets_" + std::string(family)] += packets;
        ++flows;
      }
      EXPECT_GT(flows, 0u) << family << ": " << out;
    }
    return read;
  }

  // What velmd stored of one version per family, over every hourly table of collector `cid`.
  Totals stored(int cid, int version) {
    Totals sum;
    for (const auto& t : db_.rows("SELECT name FROM x_table WHERE name LIKE 'h" + n(cid) + "\\_%'")) {
      for (const char* family : {"v4", "v6"}) {
        const std::string where =
            "ver=" + n(version) + (family == std::string("v4") ? " AND sip6=''" : " AND sip6!=''");
        auto r = db_.rows("SELECT COUNT(*),IFNULL(SUM(bytes),0),IFNULL(SUM(pck),0) FROM " + t[0] + " WHERE " +
                          where);
        sum["flows_" + std::string(family)] += std::stoull(r[0][0]);
        sum["bytes_" + std::string(family)] += std::stoull(r[0][1]);
        sum["packets_" + std::string(family)] += std::stoull(r[0][2]);
      }
    }
    return sum;
  }

  harness::TestDatabase db_{"real_exporter"};
  std::string softflowd_, nfcapd_, nfdump_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Process> velmd_;
};

TEST_F(RealExporter, SoftflowdVersion9AndIpfixStoredAsNfdumpReadsThem) {
  db_.exec("INSERT INTO x_coll SET id_unit=1,id_db=0,name='softflowd',enabled=1,port=" + n(port_) +
           ",fh='sip,dip,proto,sp,dp,ver,sip6,dip6'");
  const int cid = std::stoi(db_.value("SELECT max(id) FROM x_coll"));
  velmd_ = std::make_unique<Process>(
      std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
      dir_ + "/velmd.log");
  ASSERT_TRUE(velmd_->wait_for_log("udp socket created - port " + n(port_), 30)) << velmd_->log();
  ASSERT_TRUE(velmd_->wait_for_log("using hourly tables", 30)) << velmd_->log();

  // The capture's packets lie in the minute before the current one: flow times that the daemon
  // takes as they come, whatever the hour, and one row per flow.
  const std::string capture = dir_ + "/capture.pcap";
  std::string out;
  ASSERT_EQ(
      harness::run_command("/usr/bin/python3 " + harness::source_path("tools/flow_capture/flow_capture.py") +
                               " " + capture + " --flows4 250 --flows6 250",
                           &out),
      0)
      << out;
  const Totals capture_totals = harness::printed_totals(out);
  ASSERT_EQ(capture_totals.size(), 6u) << out;
  ASSERT_EQ(capture_totals.at("flows_v6"), 250u);

  for (int version : {9, 10}) {
    SCOPED_TRACE("version " + n(version));
    EXPECT_EQ(export_once(version, capture), capture_totals);
  }
  velmd_->signal(SIGTERM);  // a stop writes every waiting row
  ASSERT_EQ(velmd_->wait(30), 0) << velmd_->log();
  for (int version : {9, 10}) {
    SCOPED_TRACE("version " + n(version));
    EXPECT_EQ(stored(cid, version), capture_totals);
  }
  // Every IPv6 source of the capture (2001:db8:1::N for the flow numbers N after the IPv4 flows),
  // whole, and no other, in each version.
  std::set<std::string> want;
  for (int i = 250; i < 500; ++i) {
    char text[32];
    snprintf(text, sizeof text, "2001:db8:1::%x", i);
    want.insert(text);
  }
  for (int version : {9, 10}) {
    std::set<std::string> sources;
    for (const auto& t : db_.rows("SELECT name FROM x_table WHERE name LIKE 'h" + n(cid) + "\\_%'")) {
      for (const auto& r : db_.rows("SELECT DISTINCT INET6_NTOA(sip6) FROM " + t[0] +
                                    " WHERE sip6!='' AND ver=" + n(version)))
        sources.insert(r[0]);
    }
    EXPECT_EQ(sources, want) << "version " << version;
  }
}

}  // namespace
