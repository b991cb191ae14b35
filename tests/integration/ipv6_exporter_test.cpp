// Exporters that reach the collector over IPv6: Debian's softflowd reads a capture of IPv4 and IPv6
// flows and exports it in version 9 and IPFIX to [::1]. velmd must store exactly the capture, with
// the exporter's address in rt6 and rt 0; a device row "::1" must scale by its sampling rate; a
// collector whose devices do not list ::1 must refuse and count its datagrams; and the templates
// learnt from ::1 must survive a restart in place through the state file, so that its data records
// without templates are stored at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Process;

std::string n(int64_t v) {
  return std::to_string(v);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using Totals = std::map<std::string, uint64_t>;

class Ipv6Exporter : public ::testing::Test {
 protected:
  void SetUp() override {
    softflowd_ = harness::installed_program("softflowd");
    ASSERT_FALSE(softflowd_.empty()) << "softflowd is needed (bash scripts/deps.sh installs it)";
    dir_ = harness::temp_dir("velm-ipv6-exporter");
    harness::run_command("mkdir -p " + dir_ + "/state", nullptr);
    harness::write_file(dir_ + "/velmd.conf",
                        harness::velmd_config(db_.server(), db_.name(), 1, dir_ + "/velmd.pid",
                                              "test_time_divisor=15\nstate_dir=" + dir_ + "/state\n"));
    capture_ = dir_ + "/capture.pcap";
    std::string out;
    ASSERT_EQ(harness::run_command("/usr/bin/python3 " +
                                       harness::source_path("tools/flow_capture/flow_capture.py") + " " +
                                       capture_ + " --flows4 100 --flows6 100",
                                   &out),
              0)
        << out;
    capture_totals_ = harness::printed_totals(out);
    ASSERT_EQ(capture_totals_.size(), 6u) << out;
  }
  void TearDown() override {
    velmd_.reset();
    harness::run_command("rm -rf " + dir_, nullptr);
  }

  int add_collector(const std::string& name, int port) {
    db_.exec("INSERT INTO x_coll SET id_unit=1,id_db=0,name='" + name + "',enabled=1,port=" + n(port) +
             ",fh='sip,dip,proto,sp,dp,ver,rt,sip6,dip6,rt6'");
    return std::stoi(db_.value("SELECT max(id) FROM x_coll"));
  }
  void add_device(int cid, const std::string& ip, int sampling_rate) {
    db_.exec("INSERT INTO x_device SET ip='" + ip + "',name='d" + ip + "',sampling_rate=" + n(sampling_rate) +
             ",resampling_rate=0");
    db_.exec("INSERT INTO x_devcoll SET id_c=" + n(cid) + ",id_d=(SELECT max(id) FROM x_device)");
  }

  void start() {
    velmd_ = std::make_unique<Process>(
        std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
        dir_ + "/velmd.log");
    ASSERT_TRUE(velmd_->wait_for_log("using hourly tables", 30)) << velmd_->log();
  }

  // softflowd reads the whole capture and exports it over IPv6 from ::1.
  void export_to(int port, int version) {
    std::string out;
    EXPECT_EQ(harness::run_command("timeout 60 " + softflowd_ + " -d -r " + capture_ + " -n '[::1]:" +
                                       n(port) + "' -v " + n(version) + " -p " + dir_ + "/softflowd.pid",
                                   &out),
              0)
        << out;
  }

  // nfgen's version 9 stream from ::1, half of its flows IPv6: what it sent, by family as stored()
  // counts it.
  Totals send_from_ipv6(int port, const std::string& args) {
    std::string out;
    EXPECT_EQ(
        harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                 " --version 9 --ipv6 50 --v9-template-every 0 --flows 3000 --rate 20000"
                                 " --source ::1 " +
                                 args + " '[::1]:" + n(port) + "' 2>&1",
                             &out),
        0)
        << out;
    Totals s = harness::printed_totals(out);
    EXPECT_EQ(s["flows"], 3000u) << out;
    EXPECT_GT(s["flows_ipv6"], 0u) << out;
    return {{"flows_v4", s["flows"] - s["flows_ipv6"]},
            {"bytes_v4", s["bytes"] - s["bytes_ipv6"]},
            {"packets_v4", s["packets"] - s["packets_ipv6"]},
            {"flows_v6", s["flows_ipv6"]},
            {"bytes_v6", s["bytes_ipv6"]},
            {"packets_v6", s["packets_ipv6"]}};
  }

  void stop() {
    velmd_->signal(SIGTERM);  // a stop writes every waiting row
    ASSERT_EQ(velmd_->wait(30), 0) << velmd_->log();
  }

  // What velmd stored of one version per family, over every hourly table of collector `cid`, and
  // the distinct exporters (rt, rt6 as text) it stored them under.
  Totals stored(int cid, int version, std::vector<std::string>* exporters) {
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
      if (exporters != nullptr) {
        for (const auto& r : db_.rows("SELECT DISTINCT CONCAT(rt,' ',IFNULL(INET6_NTOA(rt6),'-')) FROM " +
                                      t[0] + " WHERE ver=" + n(version)))
          exporters->push_back(r[0]);
      }
    }
    return sum;
  }

  std::string stat(int cid, const std::string& name) {
    return db_.value("SELECT value FROM x_stat WHERE id='c" + n(cid) + "' AND name='" + name + "'");
  }

  harness::TestDatabase db_{"ipv6_exporter"};
  std::string softflowd_;
  std::string dir_;
  std::string capture_;
  Totals capture_totals_;
  std::unique_ptr<Process> velmd_;
};

Totals times(const Totals& t, uint64_t rate) {
  Totals out = t;
  for (auto& [name, value] : out) {
    if (name.rfind("flows_", 0) != 0) value *= rate;
  }
  return out;
}

TEST_F(Ipv6Exporter, SoftflowdOverIpv6IsStoredWholeWithItsAddressInRt6) {
  const int port = harness::free_port(SOCK_DGRAM);
  const int cid = add_collector("over-ipv6", port);
  start();
  for (int version : {9, 10}) export_to(port, version);
  stop();
  for (int version : {9, 10}) {
    SCOPED_TRACE("version " + n(version));
    std::vector<std::string> exporters;
    EXPECT_EQ(stored(cid, version, &exporters), capture_totals_);
    EXPECT_EQ(exporters, std::vector<std::string>{"0 ::1"});
  }
}

// A device row ::1 scales what ::1 sends by its sampling rate; on a port whose collector lists
// other devices only, the same datagrams are refused and counted as an unknown source.
TEST_F(Ipv6Exporter, DeviceRowsOfIpv6ExportersSampleAndRefuse) {
  const int port_device = harness::free_port(SOCK_DGRAM);
  const int port_others = harness::free_port(SOCK_DGRAM);
  const int sampled = add_collector("sampled", port_device);
  add_device(sampled, "0:0:0::1", 10);  // any textual form
  add_device(sampled, "2001:db8::7", 1);
  const int strict = add_collector("strict", port_others);
  add_device(strict, "2001:db8::8", 1);
  add_device(strict, "::ffff:127.0.0.9", 1);
  db_.exec("INSERT INTO x_device SET ip='fe80::1%lo',name='scoped',sampling_rate=1,resampling_rate=0");
  db_.exec("INSERT INTO x_devcoll SET id_c=" + n(strict) + ",id_d=(SELECT max(id) FROM x_device)");
  start();
  export_to(port_device, 9);
  export_to(port_others, 9);
  ASSERT_TRUE(harness::eventually(
      [&] { return stat(strict, "num_badsrc") != "" && stat(strict, "num_badsrc") != "0"; }, 30))
      << velmd_->log();
  stop();
  EXPECT_EQ(stored(sampled, 9, nullptr), times(capture_totals_, 10));
  Totals nothing = capture_totals_;
  for (auto& [name, value] : nothing) value = 0;
  EXPECT_EQ(stored(strict, 9, nullptr), nothing);
  EXPECT_EQ(stat(strict, "num_pcks"), "0");
  EXPECT_NE(velmd_->log().find("[collector " + n(strict) + "] - unrecognized source IP ::1"),
            std::string::npos)
      << velmd_->log();
  EXPECT_NE(velmd_->log().find("device address 'fe80::1%lo' ignored"), std::string::npos) << velmd_->log();
}

// Templates learnt from ::1 are written to the state file and read back by the daemon that a SIGHUP
// restarts in place, so that the data records ::1 goes on sending without templates are decoded at
// once (a file that had lost them, or an exporter key it could not read, would load no templates and
// leave those records undecodable).
TEST_F(Ipv6Exporter, TemplatesOfAnIpv6ExporterSurviveARestart) {
  const int port = harness::free_port(SOCK_DGRAM);
  const int cid = add_collector("restart", port);
  start();
  export_to(port, 10);
  // nfgen's version 9 templates go out once, in the first datagrams of its stream.
  const Totals first = send_from_ipv6(port, "--seed 5");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(harness::eventually(
      [&] { return access((dir_ + "/state/templates-" + n(port) + ".state").c_str(), R_OK) == 0; }, 30))
      << velmd_->log();
  velmd_->signal(SIGHUP);
  ASSERT_TRUE(velmd_->wait_for_log("template state " + dir_ + "/state/templates-" + n(port) + ".state: ", 60))
      << velmd_->log();
  const size_t restarted = velmd_->log().rfind("template state ");
  EXPECT_EQ(velmd_->log().find(
                "template state " + dir_ + "/state/templates-" + n(port) + ".state: 0 templates", restarted),
            std::string::npos)
      << velmd_->log();
  const std::string taken = "udp socket taken over - port " + n(port);
  ASSERT_TRUE(harness::eventually([&] { return count_of(velmd_->log(), taken) == 2; }, 60)) << velmd_->log();
  // The same exporter goes on with data records only.
  const Totals second = send_from_ipv6(port, "--seed 6 --templates-known");
  ASSERT_FALSE(HasFailure());
  stop();
  std::vector<std::string> exporters;
  EXPECT_EQ(stored(cid, 10, &exporters), capture_totals_);
  EXPECT_EQ(exporters, std::vector<std::string>{"0 ::1"});
  Totals sent = first;
  for (const auto& [name, value] : second) sent[name] += value;
  std::vector<std::string> exporters9;
  EXPECT_EQ(stored(cid, 9, &exporters9), sent);
  EXPECT_EQ(exporters9, std::vector<std::string>{"0 ::1"});
  EXPECT_EQ(stat(cid, "num_tmpl_unknown"), "0");
}

// nfgen sends to an IPv6 destination from the IPv6 source it is given: the device row of that source
// (among others, so that the row decides) takes its flows, under rt6.
TEST_F(Ipv6Exporter, NfgenFromAChosenIpv6Source) {
  const int port = harness::free_port(SOCK_DGRAM);
  const int cid = add_collector("nfgen", port);
  add_device(cid, "::1", 1);
  add_device(cid, "2001:db8::5", 1);
  start();
  std::string out;
  ASSERT_EQ(
      harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                               " --version 5 --flows 90 --rate 0 --source ::1 '[::1]:" + n(port) + "' 2>&1",
                           &out),
      0)
      << out;
  ASSERT_TRUE(harness::eventually([&] { return stat(cid, "num_flows") == "90"; }, 30)) << velmd_->log();
  stop();
  uint64_t rows = 0;
  for (const auto& t : db_.rows("SELECT name FROM x_table WHERE name LIKE 'h" + n(cid) + "\\_%'")) {
    rows += std::stoull(db_.value("SELECT COUNT(*) FROM " + t[0] + " WHERE rt=0 AND INET6_NTOA(rt6)='::1'"));
  }
  EXPECT_EQ(rows, 90u);
}

}  // namespace
