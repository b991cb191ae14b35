// IPFIX into MariaDB through the whole daemon: nfgen sends version 10 messages in every time form,
// with reduced-size counters, variable-length and enterprise elements and sampling options, from
// one exporter whose template changes layout between runs; the hourly tables then hold exactly
// what nfgen reports, and nothing was counted as undecodable. A mix of IPv4 and IPv6 flows in
// IPFIX is stored exactly per family, with 4-byte AS numbers and 32-bit interface indexes whole.
// Version 9 samplers announced in options data scale each flow by the rate of the sampler it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

TEST(IpfixEndToEnd, EveryFormIsStoredExactly) {
  harness::TestDatabase db("ipfix");
  harness::CollectorDaemon daemon(db, 9, "ipfix");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  harness::Process& velmd = daemon.process();
  const int port = daemon.port();

  const char* forms[] = {
      "--v10-times millis --v9-options",
      "--v10-times seconds --v10-counter-bytes 4 --bytes 100-60000",
      "--v10-times micros --v10-variable",
      "--v10-times nanos --v10-enterprise",
      "--v10-times delta --v10-variable --v10-enterprise --v9-template-alone",
      "--v10-times uptime --v10-counter-bytes 8 --v9-source-id 77",
  };
  uint64_t flows = 0, bytes = 0, packets = 0;
  uint64_t seed = 21;
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    std::string out;
    ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") + " --version 10 " + form +
                                       " --flows 3000 --rate 30000 --seed " + std::to_string(seed++) +
                                       " 127.0.0.1:" + std::to_string(port) + " 2>&1",
                                   &out),
              0)
        << out;
    auto sent = harness::printed_totals(out);
    ASSERT_EQ(sent["flows_v10"], 3000u) << out;
    ASSERT_GT(sent["templates_v10"], 0u) << out;
    flows += sent["flows"];
    bytes += sent["bytes"];
    packets += sent["packets"];
  }

  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();

  auto tables = db.rows("SELECT name FROM x_table WHERE name LIKE 'h9\\_%'");
  ASSERT_EQ(tables.size(), 3u);
  uint64_t rows = 0, stored_bytes = 0, stored_packets = 0;
  for (const auto& t : tables) {
    auto r = db.rows("SELECT COUNT(*), COALESCE(SUM(bytes),0), COALESCE(SUM(pck),0) FROM " + t[0]);
    rows += std::stoull(r[0][0]);
    stored_bytes += std::stoull(r[0][1]);
    stored_packets += std::stoull(r[0][2]);
  }
  // nfgen keeps every flow inside one minute: one row per flow.
  EXPECT_EQ(rows, flows);
  EXPECT_EQ(stored_bytes, bytes);
  EXPECT_EQ(stored_packets, packets);
  for (const char* counter :
       {"num_tmpl_unknown", "num_set_malformed", "num_dgram_short", "num_badver", "num_badflows"}) {
    auto r = db.rows(std::string("SELECT value FROM x_stat WHERE id='c9' AND name='") + counter + "'");
    ASSERT_EQ(r.size(), 1u) << counter;
    EXPECT_EQ(r[0][0], "0") << counter;
  }
}

// The default hourly columns and the AS numbers.
TEST(IpfixEndToEnd, Ipv4AndIpv6MixIsStoredPerFamily) {
  harness::TestDatabase db("ipfix6");
  harness::CollectorDaemon daemon(db, 10, "ipfix6",
                                  ",fh='sip,dip,proto,sp,dp,app,sif,dif,nh,sas,das,sip6,dip6,nh6'");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  harness::Process& velmd = daemon.process();
  const int port = daemon.port();

  // Fixed records, and records of variable length (the per-record offsets) with enterprise elements.
  const char* forms[] = {"--v10-times millis", "--v10-times uptime --v10-variable --v10-enterprise"};
  uint64_t flows = 0, bytes = 0, packets = 0, flows6 = 0, bytes6 = 0, packets6 = 0;
  uint64_t seed = 31;
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    std::string out;
    ASSERT_EQ(
        harness::run_command(harness::binary_path("tools/nfgen/nfgen") + " --version 10 " + form +
                                 " --ipv6 50 --src-net6 2001:db8:1::/124 --dst-net6 2001:db8:ff::/64"
                                 " --as 4200000000-4200000003 --ifaces 70000 --flows 5000 --rate 30000"
                                 " --seed " +
                                 std::to_string(seed++) + " 127.0.0.1:" + std::to_string(port) + " 2>&1",
                             &out),
        0)
        << out;
    auto sent = harness::printed_totals(out);
    ASSERT_EQ(sent["flows_v10"], 5000u) << out;
    ASSERT_GT(sent["flows_ipv6"], 1000u) << out;
    ASSERT_LT(sent["flows_ipv6"], 4000u) << out;
    flows += sent["flows"];
    bytes += sent["bytes"];
    packets += sent["packets"];
    flows6 += sent["flows_ipv6"];
    bytes6 += sent["bytes_ipv6"];
    packets6 += sent["packets_ipv6"];
  }

  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();

  auto tables = db.rows("SELECT name FROM x_table WHERE name LIKE 'h10\\_%'");
  ASSERT_EQ(tables.size(), 3u);
  auto family = [&](const std::string& where) {
    std::vector<uint64_t> sum(3, 0);
    for (const auto& t : tables) {
      auto r =
          db.rows("SELECT COUNT(*),IFNULL(SUM(bytes),0),IFNULL(SUM(pck),0) FROM " + t[0] + " WHERE " + where);
      for (int i = 0; i < 3; ++i) sum[i] += std::stoull(r[0][i]);
    }
    return sum;
  };
  auto distinct = [&](const std::string& expr, const std::string& where) {
    std::set<std::string> out;
    for (const auto& t : tables) {
      for (const auto& r : db.rows("SELECT DISTINCT " + expr + " FROM " + t[0] + " WHERE " + where))
        out.insert(r[0]);
    }
    return out;
  };
  // nfgen keeps every flow inside one minute: one row per flow, per family.
  EXPECT_EQ(family("sip6!=''"), (std::vector<uint64_t>{flows6, bytes6, packets6}));
  EXPECT_EQ(family("sip6=''"), (std::vector<uint64_t>{flows - flows6, bytes - bytes6, packets - packets6}));
  // An IPv6 flow's IPv4 columns hold 0; an IPv4 flow's IPv6 columns are empty.
  EXPECT_EQ(family("sip6!='' AND (sip!=0 OR dip!=0 OR nh!=0 OR length(sip6)!=16 OR length(dip6)!=16)")[0],
            0u);
  EXPECT_EQ(family("sip6='' AND (sip=0 OR dip6!='' OR nh6!='')")[0], 0u);
  std::set<std::string> want;
  for (int i = 0; i < 16; ++i) {
    char text[32];
    snprintf(text, sizeof text, i == 0 ? "2001:db8:1::" : "2001:db8:1::%x", i);
    want.insert(text);
  }
  EXPECT_EQ(distinct("INET6_NTOA(sip6)", "sip6!=''"), want);
  EXPECT_EQ(distinct("LEFT(INET6_NTOA(dip6),13)", "sip6!=''"), std::set<std::string>{"2001:db8:ff::"});
  EXPECT_EQ(distinct("sas", "1"),
            (std::set<std::string>{"4200000000", "4200000001", "4200000002", "4200000003"}));
  uint64_t widest = 0;
  for (const std::string& v : distinct("GREATEST(MAX(sif),MAX(dif))", "1")) {
    if (v != "NULL" && !v.empty()) widest = std::max<uint64_t>(widest, std::stoull(v));
  }
  EXPECT_GT(widest, 65535u);
  for (const char* counter : {"num_tmpl_unknown", "num_set_malformed", "num_dgram_short", "num_badflows"}) {
    auto r = db.rows(std::string("SELECT value FROM x_stat WHERE id='c10' AND name='") + counter + "'");
    ASSERT_EQ(r.size(), 1u) << counter;
    EXPECT_EQ(r[0][0], "0") << counter;
  }
}

// Two samplers of different rates in every datagram's options, flows naming them in turn: each
// flow's counts are stored times its own sampler's rate (no device row configures one).
TEST(IpfixEndToEnd, EachFlowTakesItsSamplersRate) {
  harness::TestDatabase db("samplers");
  harness::CollectorDaemon daemon(db, 11, "samplers");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  harness::Process& velmd = daemon.process();
  const int port = daemon.port();

  std::string out;
  ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                     " --version 9 --v9-options --v9-samplers 10,1000 --v9-template-every 5"
                                     " --flows 3000 --rate 30000 --seed 41 127.0.0.1:" +
                                     std::to_string(port) + " 2>&1",
                                 &out),
            0)
      << out;
  auto sent = harness::printed_totals(out);
  ASSERT_EQ(sent["flows_v9"], 3000u) << out;
  // Neither rate alone explains the totals: each sampler's flows were scaled by their own.
  ASSERT_GT(sent["bytes_scaled"], 10 * sent["bytes"]) << out;
  ASSERT_LT(sent["bytes_scaled"], 1000 * sent["bytes"]) << out;

  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
  uint64_t rows = 0, stored_bytes = 0, stored_packets = 0;
  for (const auto& t : db.rows("SELECT name FROM x_table WHERE name LIKE 'h11\\_%'")) {
    auto r = db.rows("SELECT COUNT(*), COALESCE(SUM(bytes),0), COALESCE(SUM(pck),0) FROM " + t[0]);
    rows += std::stoull(r[0][0]);
    stored_bytes += std::stoull(r[0][1]);
    stored_packets += std::stoull(r[0][2]);
  }
  EXPECT_EQ(rows, 3000u);
  EXPECT_EQ(stored_bytes, sent["bytes_scaled"]);
  EXPECT_EQ(stored_packets, sent["packets_scaled"]);
}

}  // namespace
