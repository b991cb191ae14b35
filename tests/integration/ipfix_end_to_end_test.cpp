// IPFIX into MariaDB through the whole daemon: nfgen sends version 10 messages in every time form,
// with reduced-size counters, variable-length and enterprise elements and sampling options, from
// one exporter whose template changes layout between runs; the hourly tables then hold exactly
// what nfgen reports, and nothing was counted as undecodable.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

std::map<std::string, uint64_t> parse_report(const std::string& out) {
  std::map<std::string, uint64_t> report;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
  }
  return report;
}

TEST(IpfixEndToEnd, EveryFormIsStoredExactly) {
  harness::TestDatabase db("ipfix");
  std::string dir = harness::temp_dir("velm-ipfix");
  const int port = harness::free_port(SOCK_DGRAM);
  db.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (9,1,0,'ipfix',1," +
          std::to_string(port) + ")");
  harness::write_file(dir + "/velmd.conf", harness::velmd_config(db, 1, dir + "/velmd.pid", "LOG_INFO"));
  harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir + "/velmd.conf"},
                         dir + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(port), 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("using hourly tables", 20)) << velmd.log();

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
    auto sent = parse_report(out);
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
  harness::run_command("rm -rf " + dir, nullptr);
}

}  // namespace
