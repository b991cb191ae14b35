// An sFlow agent and collector written elsewhere: pmacct's pmacctd reads a capture of IPv4 and IPv6
// TCP and UDP packets and its sfprobe plugin exports every packet (sampling rate 1) as a flow
// sample to a tee that sends each datagram both to velmd and to sfcapd (nfdump's sFlow collector).
// velmd must store exactly the capture's packets and IP bytes of each family; nfdump must read the
// same packets, and bytes higher by the frame's Ethernet header and check sequence (18 bytes a
// packet), since sfcapd counts the frame length an agent reports where velmd counts IP lengths.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::Process;

std::string n(int64_t v) {
  return std::to_string(v);
}

using Totals = std::map<std::string, uint64_t>;

// The capture ends with small packets to 192.0.2.1 that are in no total: pmacctd hands its last
// packets to the plugin only when its buffer fills, so the file's last few are never exported.
// Every collector leaves that address out.
constexpr const char* kTailAddress = "192.0.2.1";
constexpr uint32_t kTailAddressValue = 0xC0000201;
constexpr int kTailPackets = 200;
// Destination MAC, source MAC and type in front of the IP packet, the check sequence after it.
constexpr uint64_t kFrameOverhead = 14 + 4;

TEST(RealSflowAgent, PmacctdSfprobeStoredAsSfcapdReadsIt) {
  const std::string pmacctd = harness::installed_program("pmacctd");
  const std::string sfcapd = harness::installed_program("sfcapd");
  const std::string nfdump = harness::installed_program("nfdump");
  ASSERT_FALSE(pmacctd.empty() || sfcapd.empty() || nfdump.empty())
      << "pmacct and nfdump-sflow are needed (bash scripts/deps.sh installs them)";
  harness::TestDatabase db("real_sflow_agent");
  harness::CollectorDaemon daemon(db, 3, "sfprobe", ",fh='sip,dip,proto,sp,dp,ver,sip6,dip6'");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const std::string dir = daemon.dir();

  // sFlow flows take their datagram's arrival as their time, so the capture's own times (the
  // minute before this one) reach no table; the totals below are taken over every hourly table.
  const std::string capture = dir + "/capture.pcap";
  std::string out;
  ASSERT_EQ(
      harness::run_command("/usr/bin/python3 " + harness::source_path("tools/flow_capture/flow_capture.py") +
                               " " + capture + " --flows4 250 --flows6 250 --tail " + n(kTailPackets),
                           &out),
      0)
      << out;
  const Totals capture_totals = harness::printed_totals(out);
  ASSERT_EQ(capture_totals.size(), 6u) << out;

  const std::string spool = dir + "/sfcapd";
  harness::run_command("mkdir -p " + spool, nullptr);
  const int sfcapd_port = harness::free_port(SOCK_DGRAM);
  Process collector({sfcapd, "-b", "127.0.0.1", "-p", n(sfcapd_port), "-B", "8388608", "-w", spool},
                    spool + ".log");
  ASSERT_TRUE(harness::eventually([&] { return harness::udp_port_taken(sfcapd_port); }, 20))
      << collector.log();

  const int tee_port = harness::free_port(SOCK_DGRAM);
  Process tee({"/usr/bin/python3", harness::source_path("tools/udp_tee/udp_tee.py"),
               "127.0.0.1:" + n(tee_port), "127.0.0.1:" + n(daemon.port()), "127.0.0.1:" + n(sfcapd_port)},
              dir + "/tee.log");
  ASSERT_TRUE(tee.wait_for_log("listening on", 20)) << tee.log();

  // pmacctd reads the whole file, exports and ends.
  harness::write_file(dir + "/pmacctd.conf",
                      "daemonize: false\npcap_savefile: " + capture +
                          "\nplugins: sfprobe\nsfprobe_receiver: 127.0.0.1:" + n(tee_port) +
                          "\nsfprobe_agentip: 10.1.2.3\nsampling_rate: 1\n");
  const int pmacctd_rc = harness::run_command("timeout 60 " + pmacctd + " -f " + dir + "/pmacctd.conf", &out);
  // At the end of the file pmacctd stops its plugin; on a busy machine the plugin can be gone before
  // the core looks, which then ends with status 1 and says so, everything exported. What reached the
  // collectors is checked below either way.
  const bool plugin_ended_first =
      pmacctd_rc == 1 && out.find("no more plugins active. Shutting down.") != std::string::npos;
  EXPECT_TRUE(pmacctd_rc == 0 || plugin_ended_first) << out;
  tee.signal(SIGTERM);
  ASSERT_EQ(tee.wait(20), 0) << tee.log();
  const Totals teed = harness::printed_totals(tee.log());
  EXPECT_GT(teed.count("datagrams") ? teed.at("datagrams") : 0, 0u) << tee.log();
  EXPECT_EQ(teed.count("send_errors") ? teed.at("send_errors") : 1, 0u) << tee.log();
  collector.signal(SIGTERM);
  EXPECT_EQ(collector.wait(20), 0) << collector.log();
  Process& velmd = daemon.process();
  velmd.signal(SIGTERM);  // a stop writes every waiting row
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();

  // velmd: one flow per sampled packet, its IP length, rate 1.
  Totals stored;
  for (const auto& t : db.rows("SELECT name FROM x_table WHERE name LIKE 'h3\\_%'")) {
    for (const char* family : {"v4", "v6"}) {
      const std::string where =
          family == std::string("v4") ? "sip6='' AND dip!=" + n(kTailAddressValue) : "sip6!=''";
      auto r = db.rows("SELECT COUNT(*),IFNULL(SUM(bytes),0),IFNULL(SUM(pck),0) FROM " + t[0] +
                       " WHERE ver=105 AND " + where);
      stored["flows_" + std::string(family)] += std::stoull(r[0][0]);
      stored["bytes_" + std::string(family)] += std::stoull(r[0][1]);
      stored["packets_" + std::string(family)] += std::stoull(r[0][2]);
    }
  }
  Totals want = capture_totals;
  want["flows_v4"] = want["packets_v4"];
  want["flows_v6"] = want["packets_v6"];
  EXPECT_EQ(stored, want);

  // sfcapd: the same packets, frame lengths.
  for (const char* family : {"v4", "v6"}) {
    SCOPED_TRACE(family);
    out.clear();
    const std::string filter =
        family == std::string("v4") ? "'inet and not dst host " + std::string(kTailAddress) + "'" : "inet6";
    EXPECT_EQ(harness::run_command("timeout 60 " + nfdump + " -R " + spool + " -N -q -o 'fmt:%byt %pkt' " +
                                       filter + " 2>/dev/null",
                                   &out),
              0)
        << out;
    std::istringstream lines(out);
    uint64_t bytes = 0, packets = 0, sum_bytes = 0, sum_packets = 0;
    while (lines >> bytes >> packets) {
      sum_bytes += bytes;
      sum_packets += packets;
    }
    const uint64_t capture_packets = capture_totals.at("packets_" + std::string(family));
    EXPECT_EQ(sum_packets, capture_packets);
    EXPECT_EQ(sum_bytes,
              capture_totals.at("bytes_" + std::string(family)) + kFrameOverhead * capture_packets);
  }
}

}  // namespace
