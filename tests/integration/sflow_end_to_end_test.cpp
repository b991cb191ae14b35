// sFlow version 5 through the whole daemon: nfgen's flow samples of IPv4 and IPv6 packets are
// stored exactly per family, scaled by the sampling rate, and a SYN flood that a switch samples is
// found by the detector like one a router exports as NetFlow. The interface counters of counter
// samples reach the metrics endpoint as sent, within their bound.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decode/sflow_counters.h"
#include "harness.h"

namespace {

std::string n(int64_t v) {
  return std::to_string(v);
}

std::map<std::string, uint64_t> nfgen(int port, const std::string& args) {
  std::string out;
  const int rc = harness::run_command(
      harness::binary_path("tools/nfgen/nfgen") + " " + args + " 127.0.0.1:" + n(port) + " 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  return harness::printed_totals(out);
}

// Rows, bytes and packets of the collector's hourly tables matching `where`.
std::vector<uint64_t> stored(harness::TestDatabase& db, int cid, const std::string& where) {
  std::vector<uint64_t> sum(3, 0);
  for (const auto& t : db.rows("SELECT name FROM x_table WHERE name LIKE 'h" + n(cid) + "\\_%'")) {
    auto r =
        db.rows("SELECT COUNT(*),IFNULL(SUM(bytes),0),IFNULL(SUM(pck),0) FROM " + t[0] + " WHERE " + where);
    for (int i = 0; i < 3; ++i) sum[i] += std::stoull(r[0][i]);
  }
  return sum;
}

TEST(SflowEndToEnd, Ipv4AndIpv6SamplesAreStoredExactlyScaledByTheirRate) {
  harness::TestDatabase db("sflow_e2e");
  harness::CollectorDaemon daemon(
      db, 5, "sflow", ",sd=3600,rfd=-1,fh='sip,dip,proto,sp,dp,app,sif,dif,nh,sas,das,sip6,dip6,nh6'");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  // A rate below 20 keeps every sample in one minute row, so that rows count samples.
  const uint64_t rate = 10;
  auto sent = nfgen(daemon.port(),
                    "--version sflow --sflow-rate " + n(rate) +
                        " --sflow-vlans 2 --sflow-extended --sflow-counters --ipv6 40 --as 64500-64510 "
                        "--flows 6000 --rate 20000 --seed 35");
  ASSERT_EQ(sent["flows_sflow"], 6000u);
  ASSERT_GT(sent["flows_ipv6"], 1000u);
  // The same again in expanded samples of sampled IP records from an IPv6 agent.
  auto more =
      nfgen(daemon.port(),
            "--version sflow --sflow-rate " + n(rate) +
                " --sflow-expanded --sflow-ip-records --sflow-agent6 --ipv6 40 --flows 3000 --rate 20000 "
                "--seed 36");
  ASSERT_EQ(more["flows_sflow"], 3000u);
  for (const char* k :
       {"flows", "bytes", "packets", "flows_ipv6", "bytes_ipv6", "packets_ipv6", "bytes_scaled"})
    sent[k] += more[k];
  harness::Process& velmd = daemon.process();
  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();

  EXPECT_EQ(stored(db, 5, "sip6!=''"), (std::vector<uint64_t>{sent["flows_ipv6"], sent["bytes_ipv6"] * rate,
                                                              sent["packets_ipv6"] * rate}));
  EXPECT_EQ(
      stored(db, 5, "sip6=''"),
      (std::vector<uint64_t>{sent["flows"] - sent["flows_ipv6"], (sent["bytes"] - sent["bytes_ipv6"]) * rate,
                             (sent["packets"] - sent["packets_ipv6"]) * rate}));
  EXPECT_EQ(stored(db, 5, "1")[1], sent["bytes_scaled"]);
  // The extended gateway records of the first run gave the AS numbers; its flows have addresses of
  // their family only.
  EXPECT_EQ(stored(db, 5, "sas BETWEEN 64500 AND 64510 AND das BETWEEN 64500 AND 64510")[0], 6000u);
  EXPECT_EQ(stored(db, 5, "sip6!='' AND (sip!=0 OR dip!=0)")[0], 0u);
  EXPECT_EQ(stored(db, 5, "sip6='' AND (sip=0 OR dip=0)")[0], 0u);
}

int count_of(const std::string& text, const std::string& what) {
  int k = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++k;
  return k;
}

// Waits until the data process has evaluated its detectors `windows` more times.
bool wait_windows(const harness::Process& velmd, int windows, double seconds) {
  const std::string mark = "shm statistic";
  const int target = count_of(velmd.log(), mark) + windows;
  return harness::eventually([&] { return count_of(velmd.log(), mark) >= target; }, seconds);
}

TEST(SflowEndToEnd, SampledSynFloodIsFound) {
  harness::TestDatabase db("sflow_flood");
  // A tenth of every interval: the detectors evaluate every 6 seconds.
  harness::CollectorDaemon daemon(db, 7, "sflow-flood", "", "test_time_divisor=10\n");
  db.exec("INSERT INTO x_na_cfg (cid,na,p0,p1,p2) VALUES (7,12,1000,0,0)");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  harness::Process& velmd = daemon.process();

  nfgen(daemon.port(), "--version sflow --sflow-rate 4 --rate 1500 --seconds 13 --seed 3");
  ASSERT_TRUE(wait_windows(velmd, 2, 30)) << velmd.log();
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM x_na_an"), "0");

  nfgen(daemon.port(), "--version sflow --sflow-rate 4 --rate 1500 --seconds 13 --seed 4 --attack synflood");
  ASSERT_TRUE(wait_windows(velmd, 2, 30)) << velmd.log();
  // The SYNs from 172.16.0.4 to 192.168.204.1 (the fourth kind of attack), and nothing else.
  const auto rows = db.rows("SELECT na,srct,src,dstt,dst FROM x_na_an");
  ASSERT_FALSE(rows.empty());
  const std::set<std::vector<std::string>> found(rows.begin(), rows.end());
  EXPECT_EQ(found, (std::set<std::vector<std::string>>{{"12", "1", n(0xAC100004), "1", n(0xC0A8CC01)}}));
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

// The series of metric `name` (velmd_ and name) whose labels hold `label`: how many and their sum.
struct Series {
  uint64_t count = 0;
  uint64_t sum = 0;
};
Series series(const std::string& text, const std::string& name, const std::string& label) {
  Series out;
  std::istringstream lines(text);
  std::string line;
  const std::string start = "velmd_" + name + "{";
  while (std::getline(lines, line)) {
    if (line.compare(0, start.size(), start) != 0) continue;
    const size_t close = line.find("} ");
    if (close == std::string::npos || line.substr(0, close).find(label) == std::string::npos) continue;
    out.count++;
    out.sum += std::stoull(line.substr(close + 2));
  }
  return out;
}

std::string scrape(int port) {
  std::string out;
  harness::run_command("curl -s --max-time 5 http://127.0.0.1:" + n(port) + "/metrics", &out);
  return out;
}

const char* const kInterfaceFigures[] = {"in_octets",  "in_packets",  "in_errors",  "in_discards",
                                         "out_octets", "out_packets", "out_errors", "out_discards"};

// An IPv4 agent's counter samples round five interfaces and an IPv6 agent's (sub-agent 3) round
// four: every interface is one series of each figure, holding what its last sample reported.
TEST(SflowEndToEnd, CounterSamplesReachTheMetricsEndpointAsSent) {
  harness::TestDatabase db("sflow_counters");
  const int metrics_port = harness::free_port(SOCK_STREAM);
  harness::CollectorDaemon daemon(db, 6, "sflow-counters", "",
                                  "metrics_listen=127.0.0.1:" + n(metrics_port) + "\n");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  auto sent = nfgen(daemon.port(),
                    "--version sflow --sflow-interfaces 5 --flows 700 --flows-per-datagram 7 --rate 20000 "
                    "--seed 5");
  ASSERT_EQ(sent["sflow_counter_samples"], 100u);
  auto six = nfgen(daemon.port(),
                   "--version sflow --sflow-agent6 --v9-source-id 3 --sflow-interfaces 4 --flows 210 "
                   "--flows-per-datagram 7 --rate 20000 --seed 6");
  ASSERT_EQ(six["sflow_interfaces"], 4u);
  const std::string mine = "collector=\"6\"";
  std::string text;
  // Workers publish once a second: wait for the last reports.
  const bool arrived = harness::eventually(
      [&] {
        text = scrape(metrics_port);
        return series(text, "sflow_interface_out_discards_total", mine).sum ==
               sent["sflow_if_out_discards"] + six["sflow_if_out_discards"];
      },
      20);
  ASSERT_TRUE(arrived) << text;
  for (const char* figure : kInterfaceFigures) {
    SCOPED_TRACE(figure);
    const Series got = series(text, "sflow_interface_" + std::string(figure) + "_total", mine);
    EXPECT_EQ(got.count, 9u);
    EXPECT_EQ(got.sum, sent["sflow_if_" + std::string(figure)] + six["sflow_if_" + std::string(figure)]);
    // Each agent's own.
    EXPECT_EQ(series(text, "sflow_interface_" + std::string(figure) + "_total",
                     "agent=\"2001:db8:ffff::1\",sub_agent=\"3\"")
                  .sum,
              six["sflow_if_" + std::string(figure)]);
  }
  EXPECT_EQ(series(text, "sflow_interface_speed_bits", mine).sum, uint64_t{9} * 1000000000);
  EXPECT_EQ(series(text, "sflow_interface_in_octets_total", "agent=\"127.0.0.1\",sub_agent=\"0\"").count, 5u);
  EXPECT_EQ(series(text, "collector_sflow_interfaces", mine).sum, 9u);
  EXPECT_EQ(series(text, "collector_sflow_interfaces_refused_total", mine).sum, 0u);
  EXPECT_EQ(series(text, "collector_malformed_sets_total", mine).sum, 0u);
  harness::Process& velmd = daemon.process();
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

// One agent reporting more interfaces than a collector keeps: the first ones are kept and shown,
// every report of the others is counted.
TEST(SflowEndToEnd, InterfacesBeyondTheBoundAreCountedNotKept) {
  harness::TestDatabase db("sflow_interface_bound");
  const int metrics_port = harness::free_port(SOCK_STREAM);
  harness::CollectorDaemon daemon(db, 8, "sflow-bound", "",
                                  "metrics_listen=127.0.0.1:" + n(metrics_port) + "\n");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const uint64_t interfaces = kMaxSflowInterfacesPerCollector + 76;
  // Two rounds of every interface, one counter sample per datagram.
  auto sent = nfgen(daemon.port(), "--version sflow --sflow-interfaces " + n(interfaces) +
                                       " --flows-per-datagram 1 --flows " + n(2 * interfaces) +
                                       " --rate 20000 --seed 8");
  ASSERT_EQ(sent["sflow_counter_samples"], 2 * interfaces);
  const std::string mine = "collector=\"8\"";
  std::string text;
  const bool counted = harness::eventually(
      [&] {
        text = scrape(metrics_port);
        return series(text, "collector_sflow_interfaces_refused_total", mine).sum == 2 * 76u;
      },
      20);
  ASSERT_TRUE(counted) << text.substr(0, 4000);
  EXPECT_EQ(series(text, "collector_sflow_interfaces", mine).sum, kMaxSflowInterfacesPerCollector);
  EXPECT_EQ(series(text, "sflow_interface_in_octets_total", mine).count, kMaxSflowInterfacesPerCollector);
  EXPECT_EQ(series(text, "sflow_interface_in_octets_total", "ifindex=\"1025\"").count, 0u);
  EXPECT_EQ(series(text, "sflow_interface_in_octets_total", "ifindex=\"1024\"").count, 1u);
  // And in the collector's statistics row (written every 20 s).
  EXPECT_TRUE(harness::eventually(
      [&] {
        return db.value("SELECT value FROM x_stat WHERE id='c8' AND name='num_sflow_if_refused'") == "152";
      },
      45));
  harness::Process& velmd = daemon.process();
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
}

}  // namespace
