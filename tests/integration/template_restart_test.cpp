// Templates survive a restart: a version 9 and an IPFIX exporter that announce their templates only
// at the start of their streams keep being decoded after a SIGHUP restart of the daemon.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TemplateRestart, TemplatesSurviveASighupRestart) {
  harness::TestDatabase db("tplrestart");
  std::string dir = harness::temp_dir("velm-tplrestart");
  const int port = harness::free_port(SOCK_DGRAM);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // The collector row must exist before the daemon starts. Its id 11 comes back below in the table
  // names h11_ and in the statistics id c11, and its port in the name of the state file.
  db.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (11,1,0,'restart',1," +
          std::to_string(port) + ")");
  harness::write_file(dir + "/velmd.conf", harness::velmd_config(db, 1, dir + "/velmd.pid", "LOG_INFO"));
  harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir + "/velmd.conf"},
                         dir + "/velmd.log");
  // The worker reads its state file before it takes over the socket the master keeps for it.
  const std::string socket_line = "udp socket taken over - port " + std::to_string(port);
  ASSERT_TRUE(velmd.wait_for_log(socket_line, 30)) << velmd.log();
  // Nothing is sent until both the socket and the hourly tables are reported, because the totals
  // at the end must match to the last flow.
  ASSERT_TRUE(velmd.wait_for_log("using hourly tables", 20)) << velmd.log();

  const std::string nfgen = harness::binary_path("tools/nfgen/nfgen") +
                            " --version 9,10 --v9-template-every 0 --flows 3000 --rate 20000 ";
  uint64_t flows = 0, bytes = 0, packets = 0;
  // A failed ASSERT inside the lambda leaves only the lambda, not the test. That is why each call
  // is followed by a check of HasFailure. The totals add up over both runs.
  auto send = [&](const std::string& args) {
    std::string out;
    ASSERT_EQ(harness::run_command(nfgen + args + " " + where + " 2>&1", &out), 0) << out;
    auto sent = harness::printed_totals(out);
    ASSERT_EQ(sent["flows"], 3000u) << out;
    flows += sent["flows"];
    bytes += sent["bytes"];
    packets += sent["packets"];
  };
  // The templates go out once, in the first datagrams of this run.
  send("--seed 5");
  ASSERT_FALSE(HasFailure());

  velmd.signal(SIGHUP);
  ASSERT_TRUE(velmd.wait_for_log("Restarting Velmora", 30)) << velmd.log();
  // The log still holds the line from the first start, so waiting for the text alone would succeed
  // at once. Only a second occurrence shows that the new worker has the socket.
  ASSERT_TRUE(harness::eventually([&] { return count_of(velmd.log(), socket_line) == 2; }, 60))
      << velmd.log();
  ASSERT_TRUE(harness::eventually([&] { return count_of(velmd.log(), "using hourly tables") >= 2; }, 30))
      << velmd.log();
  // This line shows that the templates came from the file. Without it, a later success could not
  // be told from templates that were sent again.
  EXPECT_NE(velmd.log().find("templates-" + std::to_string(port) + ".state: 2 templates"), std::string::npos)
      << velmd.log();

  // The same exporters go on without repeating their templates.
  send("--seed 6 --templates-known");
  ASSERT_FALSE(HasFailure());

  // The tables and statistics are read only after the daemon has ended with status 0, so no flow
  // is still on its way to the database.
  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
  // The backslash makes the underscore literal. Unescaped, it would stand for any one character,
  // and the pattern would also match the tables of a collector such as 110.
  auto tables = db.rows("SELECT name FROM x_table WHERE name LIKE 'h11\\_%'");
  uint64_t rows = 0, stored_bytes = 0, stored_packets = 0;
  for (const auto& t : tables) {
    // SUM over a table without rows is NULL. COALESCE turns it into 0, which stoull can read.
    auto r = db.rows("SELECT COUNT(*), COALESCE(SUM(bytes),0), COALESCE(SUM(pck),0) FROM " + t[0]);
    rows += std::stoull(r[0][0]);
    stored_bytes += std::stoull(r[0][1]);
    stored_packets += std::stoull(r[0][2]);
  }
  // Both runs together make 6000 flows. If the templates were lost in the restart, the 3000 of the
  // second run would be missing here.
  EXPECT_EQ(rows, flows);
  EXPECT_EQ(stored_bytes, bytes);
  EXPECT_EQ(stored_packets, packets);
  // The counter must be 0 as well: no data set may have arrived while its template was unknown,
  // even for a moment after the restart.
  auto unknown = db.rows("SELECT value FROM x_stat WHERE id='c11' AND name='num_tmpl_unknown'");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0][0], "0");
  // A failed ASSERT returns before this line, so the folder with the log and the configuration
  // then stays on disk.
  harness::run_command("rm -rf " + dir, nullptr);
}

// A sampled exporter that announced its samplers' rates once, before the restart: its data after the
// restart are stored scaled by them at once, not as counted by the router until it announces again.
TEST(TemplateRestart, AnnouncedRatesSurviveASighupRestart) {
  harness::TestDatabase db("raterestart");
  std::string dir = harness::temp_dir("velm-raterestart");
  const int port = harness::free_port(SOCK_DGRAM);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  db.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (13,1,0,'rates',1," +
          std::to_string(port) + ")");
  harness::write_file(dir + "/velmd.conf", harness::velmd_config(db, 1, dir + "/velmd.pid", "LOG_INFO"));
  harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir + "/velmd.conf"},
                         dir + "/velmd.log");
  const std::string socket_line = "udp socket taken over - port " + std::to_string(port);
  ASSERT_TRUE(velmd.wait_for_log(socket_line, 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("using hourly tables", 20)) << velmd.log();

  // The two samplers have the rates 10 and 1000, far enough apart that using the wrong one shows
  // clearly in the totals.
  const std::string nfgen = harness::binary_path("tools/nfgen/nfgen") +
                            " --version 9 --v9-options --v9-samplers 10,1000 --v9-template-every 0"
                            " --flows 3000 --rate 20000 ";
  // The totals go to a map of the caller and are not summed, because the second run's figures are
  // checked on their own before both are added up.
  auto send = [&](const std::string& args, std::map<std::string, uint64_t>& sent) {
    std::string out;
    ASSERT_EQ(harness::run_command(nfgen + args + " " + where + " 2>&1", &out), 0) << out;
    sent = harness::printed_totals(out);
    ASSERT_EQ(sent["flows"], 3000u) << out;
  };
  // Templates, options template and the samplers' rates go out once, in the first datagram.
  std::map<std::string, uint64_t> before, after;
  send("--seed 7", before);
  ASSERT_FALSE(HasFailure());

  velmd.signal(SIGHUP);
  ASSERT_TRUE(velmd.wait_for_log("Restarting Velmora", 30)) << velmd.log();
  // As the log runs on over the restart, the second occurrence is the one to wait for.
  ASSERT_TRUE(harness::eventually([&] { return count_of(velmd.log(), socket_line) == 2; }, 60))
      << velmd.log();
  ASSERT_TRUE(harness::eventually([&] { return count_of(velmd.log(), "using hourly tables") >= 2; }, 30))
      << velmd.log();
  // The data and options templates, two samplers and the rate their domain took from them.
  const std::string log = velmd.log();
  const size_t state = log.find("templates-" + std::to_string(port) + ".state: ");
  ASSERT_NE(state, std::string::npos) << log;
  // Only the rest of the state file's own line is searched, so the same words elsewhere in the log
  // cannot satisfy the check.
  EXPECT_NE(log.substr(state, log.find('\n', state) - state).find(" templates, 3 sampling rates"),
            std::string::npos)
      << log;

  // Data records only, each naming its sampler.
  send("--seed 8 --templates-known", after);
  ASSERT_FALSE(HasFailure());
  // Neither rate alone explains the totals.
  ASSERT_GT(after["bytes_scaled"], 10 * after["bytes"]);
  // With one rate for all flows the scaled total would be exactly 10 or 1000 times the raw one.
  // With 100 bytes at each rate, 200 raw bytes become 101000, between 2000 and 200000. Being
  // strictly between the limits shows that this run uses both samplers.
  ASSERT_LT(after["bytes_scaled"], 1000 * after["bytes"]);

  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
  uint64_t rows = 0, stored_bytes = 0, stored_packets = 0;
  for (const auto& t : db.rows("SELECT name FROM x_table WHERE name LIKE 'h13\\_%'")) {
    auto r = db.rows("SELECT COUNT(*), COALESCE(SUM(bytes),0), COALESCE(SUM(pck),0) FROM " + t[0]);
    rows += std::stoull(r[0][0]);
    stored_bytes += std::stoull(r[0][1]);
    stored_packets += std::stoull(r[0][2]);
  }
  // Sampling scales bytes and packets but not the number of rows: 3000 flows before and 3000 after
  // the restart give 6000.
  EXPECT_EQ(rows, 6000u);
  // The expected sums are the generator's scaled totals. Flows stored unscaled, or scaled by the
  // other sampler's rate, would change them.
  EXPECT_EQ(stored_bytes, before["bytes_scaled"] + after["bytes_scaled"]);
  EXPECT_EQ(stored_packets, before["packets_scaled"] + after["packets_scaled"]);
  harness::run_command("rm -rf " + dir, nullptr);
}

// Data that arrive before any template are counted, not lost silently; a damaged state file is
// ignored with one line.
TEST(TemplateRestart, DataBeforeAnyTemplateAreCounted) {
  harness::TestDatabase db("tplunknown");
  std::string dir = harness::temp_dir("velm-tplunknown");
  const int port = harness::free_port(SOCK_DGRAM);
  db.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (12,1,0,'unknown',1," +
          std::to_string(port) + ")");
  // The file is put in place before the start, under the name the daemon uses for this port, so
  // that it is read and refused.
  harness::write_file(dir + "/templates-" + std::to_string(port) + ".state", "VELMTPL1 but cut short");
  harness::write_file(dir + "/velmd.conf", harness::velmd_config(db, 1, dir + "/velmd.pid", "LOG_INFO"));
  harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir + "/velmd.conf"},
                         dir + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port), 30)) << velmd.log();
  // The log can be checked at once, without waiting, because the worker reads its state file
  // before it takes over the socket.
  EXPECT_EQ(count_of(velmd.log(), "ignored: not a whole state file"), 1u) << velmd.log();

  std::string out;
  // With --templates-known the generator sends data without ever sending a template, and the state
  // file was of no use, so no data set can be decoded.
  ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                     " --version 9,10 --templates-known --v9-template-every 0 --flows 600 "
                                     "--flows-per-datagram 10 --rate 20000 127.0.0.1:" +
                                     std::to_string(port) + " 2>&1",
                                 &out),
            0)
      << out;
  auto sent = harness::printed_totals(out);
  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
  auto unknown = db.rows("SELECT value FROM x_stat WHERE id='c12' AND name='num_tmpl_unknown'");
  ASSERT_EQ(unknown.size(), 1u);
  // The counter goes up once for each datagram, not for each flow. With 10 flows in a datagram the
  // two numbers are far apart, so a count of flows would fail here.
  EXPECT_EQ(std::stoull(unknown[0][0]), sent["datagrams"]);
  EXPECT_NE(velmd.log().find("undecodable export data from 127.0.0.1: data set of an unknown template"),
            std::string::npos);
  harness::run_command("rm -rf " + dir, nullptr);
}

// A first start on a machine without the state folder makes it (0750) and keeps the templates there,
// instead of failing at every save.
TEST(TemplateRestart, AMissingStateFolderIsMadeAtTheFirstStart) {
  harness::TestDatabase db("tplstatedir");
  std::string dir = harness::temp_dir("velm-tplstatedir");
  const int port = harness::free_port(SOCK_DGRAM);
  db.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (14,1,0,'statedir',1," +
          std::to_string(port) + ")");
  std::string config = harness::velmd_config(db, 1, dir + "/velmd.pid", "LOG_INFO");
  const std::string line = "state_dir=" + dir + "\n";
  // The configuration is pointed at a subfolder that the test does not create. If the expected
  // line were not in the text, find would return npos and replace would throw, so the test cannot
  // run on with the old folder by mistake.
  config.replace(config.find(line), line.size(), "state_dir=" + dir + "/state\n");
  harness::write_file(dir + "/velmd.conf", config);
  harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir + "/velmd.conf"},
                         dir + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("udp socket taken over - port " + std::to_string(port), 30)) << velmd.log();
  EXPECT_NE(velmd.log().find("state directory " + dir + "/state created"), std::string::npos) << velmd.log();
  struct stat st {};
  ASSERT_EQ(stat((dir + "/state").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type and keeps the permission bits together with the setuid, setgid
  // and sticky bits, so the mode must be 0750 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  std::string out;
  // Neither template option is given here, so the templates are sent along with the data and the
  // daemon has something to save.
  ASSERT_EQ(harness::run_command(
                harness::binary_path("tools/nfgen/nfgen") +
                    " --version 9 --flows 300 --rate 20000 127.0.0.1:" + std::to_string(port) + " 2>&1",
                &out),
            0)
      << out;
  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
  EXPECT_EQ(velmd.log().find("can't write template state"), std::string::npos) << velmd.log();
  // The file is looked for after the daemon has ended, when its last save is done. It must be in
  // the new subfolder, under the usual name with the port in it.
  EXPECT_EQ(access((dir + "/state/templates-" + std::to_string(port) + ".state").c_str(), R_OK), 0)
      << velmd.log();
  harness::run_command("rm -rf " + dir, nullptr);
}

}  // namespace
