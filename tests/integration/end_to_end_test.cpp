// NetFlow into MariaDB through the whole daemon: nfgen sends v5 and v9 flows, and after the stop
// (which stores every waiting row) the hourly tables hold exactly what nfgen reports.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

TEST(EndToEnd, NfgenFlowsLandInTheHourlyTables) {
  harness::TestDatabase db("e2e");
  harness::CollectorDaemon daemon(db, 7, "e2e");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  harness::Process& velmd = daemon.process();
  const int port = daemon.port();

  std::string out;
  ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                     " --version 5,9 --flows 20000 --rate 40000 --seed 11 127.0.0.1:" +
                                     std::to_string(port) + " 2>/dev/null",
                                 &out),
            0)
      << out;
  auto sent = harness::printed_totals(out);
  ASSERT_EQ(sent["flows"], 20000u);
  ASSERT_GT(sent["flows_v9"], 0u);

  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();

  auto tables = db.rows("SELECT name FROM x_table WHERE name LIKE 'h7\\_%'");
  ASSERT_EQ(tables.size(), 3u);
  uint64_t rows = 0, bytes = 0, packets = 0;
  for (const auto& t : tables) {
    auto r = db.rows("SELECT COUNT(*), COALESCE(SUM(bytes),0), COALESCE(SUM(pck),0) FROM " + t[0]);
    rows += std::stoull(r[0][0]);
    bytes += std::stoull(r[0][1]);
    packets += std::stoull(r[0][2]);
  }
  // nfgen keeps every flow inside one minute: one row per flow.
  EXPECT_EQ(rows, sent["flows"]);
  EXPECT_EQ(bytes, sent["bytes"]);
  EXPECT_EQ(packets, sent["packets"]);
}

}  // namespace
