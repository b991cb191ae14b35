// The incident hook through the real daemon: findings are written to x_na_an directly and the
// network anomalies process, its pass shortened to a second by the test time divisor, correlates
// them and runs the configured program. The program is a shell script of the test that leaves its
// input, environment and start and end marks in files of the test's directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using harness::eventually;

// Overlapping matches count too, because the search resumes one character after the last hit: "xx"
// is found twice in "xxx". `what` must not be empty, since an empty string matches at every
// position.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Also used on /proc/<pid>, where it turns false once the process has ended and been reaped. Until
// then a zombie still has its entry, so callers that wait for a death look at the state as well.
bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Newlines are dropped, a last line without one is kept, and an empty text gives no lines at all,
// so a caller's .at(0) throws on an empty file.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of `name` in a "Name:\tvalue" status file.
std::string status_field(const std::string& status, const std::string& name) {
  for (const std::string& line : lines_of(status)) {
    // The name must start the line and be followed directly by the colon. Only the blanks before
    // the value are skipped: tabs inside it stay, so "Uid" gives all four ids with the tabs
    // between them.
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "";
}

// googletest makes a new object for each case, so each has its own database, directory, metrics
// port and daemon. SetUp leaves the daemon unstarted: a case starts it through start(), or builds
// daemon_ itself, before it inserts findings.
class IncidentHook : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = harness::temp_dir("velm-hook");
    // The hook may run as another account (user=nobody): it writes here.
    chmod(dir_.c_str(), 0777);
    // Severity by the number of times a finding was stored: 1 info, 2 warning, 3 critical.
    db_.exec("INSERT INTO x_na_cfg (cid,na,e_inf,e_war,e_cri) VALUES (1,1,1,2,3)");
    // Chosen before the configuration is written, because the same number goes into metrics_listen
    // and into the URL that metrics() fetches.
    metrics_port_ = harness::free_port(SOCK_STREAM);
  }
  void TearDown() override {
    // The daemon goes first: its hook script lies in dir_ and running hooks write there, and it
    // still uses the database, which is dropped only when the fixture object is destroyed.
    daemon_.reset();
    harness::run_command("rm -rf '" + dir_ + "'", nullptr);
  }

  // Writes the hook (a shell script body) and starts the daemon with it.
  void start(const std::string& body, const std::string& settings) {
    // D is written into the script because the hook's environment holds only what the daemon sets,
    // so the directory could not be handed over in a variable. Bodies can then write to "$D/...".
    const std::string hook = dir_ + "/hook.sh";
    harness::write_file(hook, "#!/bin/sh\nD='" + dir_ + "'\n" + body);
    chmod(hook.c_str(), 0755);
    // Constructing the object writes the configuration and creates its directory but starts
    // nothing. The change of owner below has to fall between this and daemon_->start().
    daemon_ = std::make_unique<harness::CollectorDaemon>(
        db_, 1, "hook", "",
        "test_time_divisor=60\nmetrics_listen=127.0.0.1:" + std::to_string(metrics_port_) +
            "\nincident_hook=" + hook + "\n" + settings);
    // The pid file's directory belongs to the account, as /run/velmd does in the package.
    if (settings.find("user=nobody") != std::string::npos) {
      // This is the daemon's own directory with the pid file, not dir_, which SetUp has already
      // opened to every account.
      ASSERT_EQ(chmod(daemon_->dir().c_str(), 0755), 0);
      ASSERT_EQ(chown(daemon_->dir().c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
  }
  // `times` findings of type 1 from `src` to `dst` in one statement (one pass sees them all).
  void findings(uint32_t src, uint32_t dst, int times) {
    // All rows are alike, so `times` alone decides the severity. It must be at least 1, or the
    // statement would end after VALUES. After C++ and SQL unescaping p0 holds p, a double quote,
    // 0, a backslash and a newline: three characters that JSON has to escape.
    std::string values;
    const std::string now = std::to_string(time(nullptr));
    for (int i = 0; i < times; ++i) {
      if (!values.empty()) values += ",";
      values +=
          "(1," + now + ",1,0,1," + std::to_string(src) + ",1," + std::to_string(dst) + ",0,'p\"0\\\\\\n')";
    }
    db_.exec("INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,prb,p0) VALUES " + values);
  }
  // Gives "" until a pass has made the incident, which is what the cases poll for. The destination
  // alone identifies it, so incidents of one case need different destinations.
  std::string incident_of(uint32_t dst) {
    return db_.value("SELECT id FROM x_na_inc WHERE dst=" + std::to_string(dst));
  }
  // The exit status of curl is ignored: if the endpoint does not answer, the text lacks the sample
  // and metric_is() simply asks again.
  std::string metrics() {
    std::string out;
    harness::run_command("curl -s http://127.0.0.1:" + std::to_string(metrics_port_) + "/metrics", &out);
    return out;
  }
  bool metric_is(const std::string& sample) {
    // The newlines on both sides make the sample a whole line, so a value of 1 does not match 10.
    // It passes at the first poll that shows the value, so an expected 0 says nothing about later
    // polls.
    return eventually([&] { return count_of(metrics(), "\n" + sample + "\n") == 1; }, 30);
  }
  std::string log() { return daemon_->log(); }
  bool json_valid(const std::string& path) {
    // json.load raises an exception on malformed input, which ends python3 with a non-zero status.
    // The path goes in as an argument and so needs no quoting inside the Python code.
    return harness::run_command("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + path + "'",
                                nullptr) == 0;
  }

  // Declared first and therefore destroyed last, after anything that may still use it.
  harness::TestDatabase db_{"incident_hook"};
  std::string dir_;
  int metrics_port_ = 0;
  std::unique_ptr<harness::CollectorDaemon> daemon_;
};

// Each run leaves its input, environment and rights under <incident>.<severity>.
const char* const kRecordingHook =
    "N=\"$D/$VELMD_INCIDENT_ID.$VELMD_SEVERITY\"\n"
    "cat > \"$N.json.tmp\"\n"
    "env > \"$N.env\"\n"
    "cat /proc/self/status > \"$N.status\"\n"
    "mv \"$N.json.tmp\" \"$N.json\"\n";

TEST_F(IncidentHook, NewIncidentAndSeverityChangeEachRunTheHook) {
  start(kRecordingHook, "");
  const uint32_t src = 0x0A000001, dst = 0xC0A80709;  // 10.0.0.1 -> 192.168.7.9
  findings(src, dst, 1);
  ASSERT_TRUE(eventually([&] { return !incident_of(dst).empty(); }, 30)) << log();
  const std::string id = incident_of(dst);
  const std::string first = dir_ + "/" + id + ".1";
  // The script renames the .json file into place as its last step, so once it exists the input is
  // whole and the .env and .status files are complete too.
  ASSERT_TRUE(eventually([&] { return exists(first + ".json"); }, 30)) << log();

  const std::string json = harness::read_file(first + ".json");
  EXPECT_TRUE(json_valid(first + ".json")) << json;
  EXPECT_EQ(json.rfind("{\"event\":\"new\",\"previous_severity\":0,\"incident\":{\"id\":" + id + ",", 0), 0u)
      << json;
  EXPECT_EQ(count_of(json, "\"src\":\"10.0.0.1\""), 3) << "incident, alert, finding: " << json;
  EXPECT_EQ(count_of(json, "\"dst\":\"192.168.7.9\""), 3) << json;
  // The quote before the name keeps "previous_severity" out of the count.
  EXPECT_EQ(count_of(json, "\"severity\":1"), 2) << json;
  EXPECT_EQ(count_of(json, "\"state\":\"new\""), 1) << json;
  EXPECT_EQ(count_of(json, "\"src6\":\"\",\"dst6\":\"\""), 3) << json;
  EXPECT_EQ(count_of(json, "\"p0\":\"p\\\"0\\\\\\n\""), 1) << "escaped as stored: " << json;

  // The environment is what the daemon sets, nothing inherited.
  std::vector<std::string> env = lines_of(harness::read_file(first + ".env"));
  // PWD and SHLVL are set by the shell that runs the script, not by the daemon, and which of them
  // appear depends on the shell.
  env.erase(std::remove_if(
                env.begin(), env.end(),
                [](const std::string& e) { return e.rfind("PWD=", 0) == 0 || e.rfind("SHLVL=", 0) == 0; }),
            env.end());
  // The order in which env prints is not fixed. The expected list is in sorted order, so a new
  // variable has to be added at its sorted place.
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{
                     "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                     "VELMD_DESTINATION=192.168.7.9",
                     "VELMD_EVENT=new",
                     "VELMD_INCIDENT_ID=" + id,
                     "VELMD_PREVIOUS_SEVERITY=0",
                     "VELMD_SEVERITY=1",
                     "VELMD_SOURCE=10.0.0.1",
                     "VELMD_UNIT=1",
                 }));

  // The daemon runs as root here: the hook still holds no capability and cannot gain one.
  const std::string status = harness::read_file(first + ".status");
  // The status file is that of the cat the script runs, so it shows what is left after a further
  // exec, where a root process could otherwise get capabilities back.
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(status_field(status, set), "0000000000000000") << set;
  }
  EXPECT_EQ(status_field(status, "NoNewPrivs"), "1");

  // Two more sightings make it critical: the hook runs again, once.
  findings(src, dst, 2);
  // Three findings in all (1 + 2) reach e_cri=3, and the severity value of critical is 5, hence
  // the suffix. Both new ones come in one statement so that no pass can see only two and run the
  // hook for a warning in between.
  const std::string second = dir_ + "/" + id + ".5";
  ASSERT_TRUE(eventually([&] { return exists(second + ".json"); }, 30)) << log();
  const std::string raised = harness::read_file(second + ".json");
  EXPECT_TRUE(json_valid(second + ".json")) << raised;
  EXPECT_EQ(raised.rfind("{\"event\":\"severity\",\"previous_severity\":1,", 0), 0u) << raised;
  EXPECT_EQ(count_of(raised, "\"dt\":"), 3) << "its three findings: " << raised;
  EXPECT_NE(harness::read_file(second + ".env").find("VELMD_EVENT=severity\n"), std::string::npos);

  // The rise in severity is a second hook run but not a second incident, so this stays at 1 while
  // the runs below reach 2.
  EXPECT_TRUE(metric_is("velmd_incidents_raised_total{unit=\"1\",process=\"n1\"} 1")) << metrics();
  EXPECT_TRUE(metric_is("velmd_incidents_critical_total{unit=\"1\",process=\"n1\"} 1")) << metrics();
  EXPECT_TRUE(metric_is("velmd_incidents_open{unit=\"1\",process=\"n1\",severity=\"critical\"} 1"));
  EXPECT_TRUE(metric_is("velmd_incidents_open{unit=\"1\",process=\"n1\",severity=\"info\"} 0"));
  EXPECT_TRUE(metric_is("velmd_incident_hook_runs_total{unit=\"1\",process=\"n1\"} 2")) << metrics();
  EXPECT_TRUE(metric_is("velmd_incident_hook_failures_total{unit=\"1\",process=\"n1\"} 0"));
  // Taken in hand by an operator, it is no longer open.
  db_.exec("UPDATE x_na_inc SET state='seen' WHERE id=" + id);
  EXPECT_TRUE(metric_is("velmd_incidents_open{unit=\"1\",process=\"n1\",severity=\"critical\"} 0"));
  // Nothing changed for the incident: no third run.
  EXPECT_EQ(count_of(log(), "incident hook for incident " + id + " started"), 2) << log();
}

TEST_F(IncidentHook, IncidentBetweenIpv6HostsNamesThemAsText) {
  start(kRecordingHook, "");
  // findings() writes IPv4 rows only. Here the type is 2, the 32-bit columns are 0 and the
  // addresses are 16 raw bytes in src6 and dst6.
  db_.exec("INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,src6,dst6,prb) VALUES (1," +
           std::to_string(time(nullptr)) +
           ",1,0,2,0,2,0,X'20010db8000000000000000000000001',X'20010db800000000000000000000beef',0)");
  // No destination to look for, as dst is 0 here; the database is new and holds this one incident.
  ASSERT_TRUE(eventually([&] { return !db_.value("SELECT id FROM x_na_inc").empty(); }, 30)) << log();
  const std::string run = dir_ + "/" + db_.value("SELECT id FROM x_na_inc") + ".1";
  ASSERT_TRUE(eventually([&] { return exists(run + ".json"); }, 30)) << log();
  const std::string json = harness::read_file(run + ".json");
  EXPECT_TRUE(json_valid(run + ".json")) << json;
  EXPECT_EQ(count_of(json, "\"srct\":2,\"src\":\"0.0.0.0\""), 3) << json;
  EXPECT_EQ(count_of(json, "\"src6\":\"2001:db8::1\""), 3) << "incident, alert, finding: " << json;
  EXPECT_EQ(count_of(json, "\"dst6\":\"2001:db8::beef\""), 3) << json;
  const std::string env = harness::read_file(run + ".env");
  // The leading newline ties the name to the start of a line, so a longer variable name ending the
  // same way would not match.
  EXPECT_NE(env.find("\nVELMD_SOURCE=2001:db8::1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nVELMD_DESTINATION=2001:db8::beef\n"), std::string::npos) << env;
}

TEST_F(IncidentHook, RunsAsTheDaemonsAccount) {
  start(kRecordingHook, "user=nobody\n");
  const uint32_t dst = 0xC0A80001;
  findings(0x0A000002, dst, 1);
  ASSERT_TRUE(eventually([&] { return !incident_of(dst).empty(); }, 30)) << log();
  const std::string run = dir_ + "/" + incident_of(dst) + ".1";
  ASSERT_TRUE(eventually([&] { return exists(run + ".status"); }, 30)) << log();
  const std::string status = harness::read_file(run + ".status");
  // Real, effective, saved and file system user id: all four must have changed, or the hook could
  // switch back. 65534 is also the id that start() gives the daemon's directory to.
  EXPECT_EQ(status_field(status, "Uid"), "65534\t65534\t65534\t65534");
  for (const char* set : {"CapPrm", "CapEff", "CapAmb"})
    EXPECT_EQ(status_field(status, set), "0000000000000000");
}

// With incident_hook_max=1 a hook that was not cleared away would block the second incident for
// good. The "hung" file makes only the first run hang, and it is created after "sleeper", so
// waiting for it means the sleeper's pid can be read.
TEST_F(IncidentHook, HangingHookIsKilledAtItsTimeAndTheNextIncidentGetsItsHook) {
  // The first incident's hook leaves a member of its group behind and hangs; the others end.
  start(
      "if [ ! -e \"$D/hung\" ]; then\n"
      "  sleep 100000 & echo $! > \"$D/sleeper\"\n"
      "  touch \"$D/hung\"; wait\n"
      "fi\n"
      "echo \"$VELMD_INCIDENT_ID\" >> \"$D/done\"\n",
      "incident_hook_timeout=2\nincident_hook_max=1\n");
  findings(0x0A000001, 0x0A000101, 1);
  ASSERT_TRUE(eventually([&] { return exists(dir_ + "/hung"); }, 30)) << log();
  const std::string hung = incident_of(0x0A000101);
  const std::string killed = "incident hook for incident " + hung + " killed after 2 s";
  ASSERT_TRUE(eventually([&] { return log().find(killed) != std::string::npos; }, 30)) << log();
  // The whole group went with it.
  const std::string sleeper = "/proc/" + lines_of(harness::read_file(dir_ + "/sleeper")).at(0);
  EXPECT_TRUE(eventually(
      [&] {
        // A killed process keeps its /proc entry as a zombie until its parent, or whoever
        // inherited it, reaps it. In stat the state letter follows the command name in
        // parentheses, so ") Z " also counts as dead.
        return !exists(sleeper) || harness::read_file(sleeper + "/stat").find(") Z ") != std::string::npos;
      },
      10));

  // The only slot is free again: the next incident is correlated and its hook runs.
  findings(0x0A000001, 0x0A000102, 1);
  ASSERT_TRUE(eventually([&] { return exists(dir_ + "/done"); }, 30)) << log();
  // Only the second id may be there: the first hook was killed while it waited, before the line
  // that writes "done".
  EXPECT_EQ(harness::read_file(dir_ + "/done"), incident_of(0x0A000102) + "\n");
  EXPECT_TRUE(metric_is("velmd_incident_hook_timeouts_total{unit=\"1\",process=\"n1\"} 1")) << metrics();
  // The killed run counts as a run as well as a time-out.
  EXPECT_TRUE(metric_is("velmd_incident_hook_runs_total{unit=\"1\",process=\"n1\"} 2")) << metrics();
}

TEST_F(IncidentHook, HookDiesWithAKilledAnomaliesProcess) {
  // exec keeps the shell's pid, so the number in "running" is that of the sleep itself. The limit
  // of an hour rules out that the hook's own time-out ends it within this case.
  start("echo $$ > \"$D/running\"\nexec sleep 100000\n", "incident_hook_timeout=3600\n");
  findings(0x0A000001, 0x0A000401, 1);
  ASSERT_TRUE(eventually([&] { return exists(dir_ + "/running"); }, 30)) << log();
  const std::string hook = "/proc/" + lines_of(harness::read_file(dir_ + "/running")).at(0);
  const int anomalies = harness::child_pid(log(), 3, 1);
  // child_pid() gives 0 when the log shows no such child, and kill(0, SIGKILL) would hit the
  // test's own process group, so the case must stop here.
  ASSERT_GT(anomalies, 0) << log();
  // Nothing is left to hold it to its time limit, so it goes with the process.
  ASSERT_EQ(kill(anomalies, SIGKILL), 0);
  EXPECT_TRUE(eventually(
      [&] { return !exists(hook) || harness::read_file(hook + "/stat").find(") Z ") != std::string::npos; },
      10));
}

TEST_F(IncidentHook, TenIncidentsAtOnceRunTwoHooksAtATime) {
  // Each incident has a mark file of its own, so hooks running at once do not mix their lines. The
  // half second makes neighbouring runs overlap, and the times are in nanoseconds.
  start(
      "echo \"start $(date +%s%N)\" >> \"$D/$VELMD_INCIDENT_ID.mark\"\n"
      "sleep 0.5\n"
      "echo \"end $(date +%s%N)\" >> \"$D/$VELMD_INCIDENT_ID.mark\"\n",
      "incident_hook_max=2\n");
  // Ten address pairs in one statement: one pass makes ten incidents.
  std::string values;
  const std::string now = std::to_string(time(nullptr));
  for (int i = 1; i <= 10; ++i) {
    if (!values.empty()) values += ",";
    values += "(1," + now + ",1,0,1,167772161,1," + std::to_string(0x0A000200 + i) + ",0)";
  }
  db_.exec("INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,prb) VALUES " + values);
  ASSERT_TRUE(eventually([&] { return db_.value("SELECT count(*) FROM x_na_inc") == "10"; }, 30)) << log();
  std::vector<std::string> ids;
  for (const auto& row : db_.rows("SELECT id FROM x_na_inc")) ids.push_back(row[0]);
  auto ended = [&] {
    for (const std::string& id : ids) {
      // The end mark is the script's last line, so once each file has one, all start marks are
      // there too.
      if (count_of(harness::read_file(dir_ + "/" + id + ".mark"), "end ") != 1) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(ended, 60)) << log();

  // +1 at each start, -1 at each end, in time order (an end before a start at the same instant).
  std::vector<std::pair<int64_t, int>> marks;
  for (const std::string& id : ids) {
    for (const std::string& line : lines_of(harness::read_file(dir_ + "/" + id + ".mark"))) {
      const bool start_mark = line.rfind("start ", 0) == 0;
      // Nanoseconds since the epoch are about 1.7e18, which fits a signed 64-bit number but not a
      // 32-bit one.
      marks.emplace_back(std::stoll(line.substr(line.find(' ') + 1)), start_mark ? 1 : -1);
    }
  }
  // Pairs compare by time first and then by change, and -1 sorts before +1, so a slot handed over
  // at the same instant does not look like a third hook.
  std::sort(marks.begin(), marks.end());
  int running = 0, most = 0;
  for (const auto& [at, change] : marks) {
    // For example, starts at 0 and 1 ms and ends at 500 and 501 ms take `running` through 1, 2, 1,
    // 0 and leave `most` at 2.
    running += change;
    most = std::max(most, running);
  }
  EXPECT_EQ(marks.size(), 20u);
  // Exactly 2: more would break the limit, and fewer would mean that the hooks ran one after
  // another.
  EXPECT_EQ(most, 2) << "hooks running at once";
  EXPECT_TRUE(metric_is("velmd_incident_hook_runs_total{unit=\"1\",process=\"n1\"} 10")) << metrics();
  EXPECT_TRUE(metric_is("velmd_incident_hook_refused_total{unit=\"1\",process=\"n1\"} 0")) << metrics();
}

TEST_F(IncidentHook, EventsBeyondTheQueueAreRefusedAndCounted) {
  // One hook runs and never ends; 300 incidents in one pass: 256 wait, the rest is refused.
  start("exec sleep 100000\n", "incident_hook_max=1\nincident_hook_timeout=3600\n");
  std::string values;
  const std::string now = std::to_string(time(nullptr));
  for (int i = 1; i <= 300; ++i) {
    if (!values.empty()) values += ",";
    values += "(1," + now + ",1,0,1,167772161,1," + std::to_string(0x0B000000 + i) + ",0)";
  }
  db_.exec("INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,prb) VALUES " + values);
  // 300 - 256 = 44, not 43: the whole pass is queued before the first hook is taken from the
  // queue, which is also why the log line below speaks of 0 hooks running.
  EXPECT_TRUE(metric_is("velmd_incident_hook_refused_total{unit=\"1\",process=\"n1\"} 44")) << metrics();
  EXPECT_TRUE(metric_is("velmd_incidents_raised_total{unit=\"1\",process=\"n1\"} 300")) << metrics();
  EXPECT_TRUE(metric_is("velmd_incident_hook_runs_total{unit=\"1\",process=\"n1\"} 1")) << metrics();
  // Ids count from 1 in the new database, so the first event that finds the queue full is that of
  // incident 257.
  EXPECT_EQ(
      count_of(log(), "incident hook for incident 257 refused: 0 hooks running and 256 waiting (1 refused)"),
      1)
      << log();
  EXPECT_EQ(count_of(log(), " refused: "), 1) << "one line per thousand: " << log();
  // The process's stop takes the hook with it.
  daemon_->process().signal(SIGTERM);
  // The log is read after the exit, when it is complete. Only the one running hook is killed; the
  // events still waiting have no process and no such line.
  EXPECT_EQ(daemon_->process().wait(60), 0) << log();
  EXPECT_EQ(count_of(log(), "killed at the process's end"), 1) << log();
}

TEST_F(IncidentHook, FailingHookIsLoggedWithItsStatusAndBoundedStandardError) {
  // 100000 bytes are more than a Linux pipe holds by default, so a reader that kept the pipe open
  // but stopped reading after the part it logs would leave the script blocked before its exit 3.
  start(
      "printf 'cannot reach the pager\\nsecond line\\n' >&2\n"
      "head -c 100000 /dev/zero | tr '\\0' x >&2\n"
      "exit 3\n",
      "");
  findings(0x0A000001, 0x0A000301, 1);
  ASSERT_TRUE(eventually([&] { return !incident_of(0x0A000301).empty(); }, 30)) << log();
  const std::string message = "incident hook for incident " + incident_of(0x0A000301) +
                              " failed with status 3; stderr: cannot reach the pager second line xxx";
  ASSERT_TRUE(eventually([&] { return log().find(message) != std::string::npos; }, 30)) << log();
  for (const std::string& line : lines_of(log())) {
    if (line.find(message) != std::string::npos) {
      // 512 bytes are kept. The two text lines take 22 + 1 + 11 + 1 = 35 of them with their
      // newlines, which the log shows as spaces, so 477 times x remain. This relies on no other x
      // in the log line.
      EXPECT_EQ(count_of(line, "x"), 512 - 35) << "what is kept of its standard error";
    }
  }
  EXPECT_TRUE(metric_is("velmd_incident_hook_failures_total{unit=\"1\",process=\"n1\"} 1")) << metrics();
  // Correlation and storage went on as usual.
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_na_an WHERE id_inc IS NULL"), "0");
}

// A webhook receiver on a free loopback port: takes one POST, keeps its body, answers 200.
class WebhookReceiver {
 public:
  WebhookReceiver() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is 0, so the kernel picks a free one and getsockname reads it back. On
    // failure port_ stays 0 and no thread is started, which the test checks before using the
    // receiver.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener is ready and all members, also those declared after thread_,
    // are initialised.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the listener is closed, so it never polls a closed or reused
  // descriptor. It sees stop_ within 100 ms while idle, but a connection that has gone silent can
  // hold it for up to 5 s.
  ~WebhookReceiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  bool done() const { return done_; }
  // A plain string that the thread writes, so it may be read only after done() has returned true.
  const std::string& request() const { return request_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The short time-out is there to look at stop_ again; a blocking accept would keep the
      // destructor waiting for ever if no request came.
      if (poll(&p, 1, 100) != 1) continue;
      const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buffer[4096];
      for (;;) {
        const size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
          const size_t at = in.find("Content-Length: ");
          const size_t body = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
          // Complete when the headers, the blank line (4 bytes) and the body are in: with the
          // headers ending at 150 and Content-Length 300, that is 454 bytes. Without the header
          // the body counts as empty. The name is matched in this exact spelling.
          if (in.size() >= head + 4 + body) break;
        }
        pollfd r{c, POLLIN, 0};
        // A sender silent for 5 s, like one that closes early, ends the reading; what has arrived
        // is still answered and kept.
        if (poll(&r, 1, 5000) != 1) break;
        const ssize_t n = read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        in.append(buffer, static_cast<size_t>(n));
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, answer, sizeof answer - 1);
      close(c);
      request_ = in;
      // Set after request_, as it is what tells the test's thread that the string is finished.
      done_ = true;
      return;
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::string request_;
};

TEST_F(IncidentHook, ShippedWebhookExamplePostsTheIncident) {
  WebhookReceiver receiver;
  ASSERT_GT(receiver.port(), 0);
  // The example as an operator adapts it: the URL set in a copy, the URL file absent.
  std::string example = harness::read_file(harness::source_path("packaging/incident-hook-webhook"));
  const std::string url = "URL='https://hooks.example.invalid/velmd'";
  // Checked first, because replace() throws when find() gives npos, and a changed example should
  // fail with a clear message.
  ASSERT_NE(example.find(url), std::string::npos);
  example.replace(example.find(url), url.size(),
                  "URL='http://127.0.0.1:" + std::to_string(receiver.port()) + "/velmd'");
  // 33 is the length of the path being replaced.
  example.replace(example.find("/etc/netflow/incident-webhook.url"), 33, dir_ + "/none");
  const std::string hook = dir_ + "/webhook";
  harness::write_file(hook, example);
  chmod(hook.c_str(), 0755);
  // Built by hand, not through start(), which would put its own first lines in front of the
  // shipped script.
  daemon_ = std::make_unique<harness::CollectorDaemon>(
      db_, 1, "hook", "",
      "test_time_divisor=60\nmetrics_listen=127.0.0.1:" + std::to_string(metrics_port_) +
          "\nincident_hook=" + hook + "\n");
  ASSERT_TRUE(daemon_->start()) << daemon_->log();

  findings(0x0A000001, 0xC0A80709, 1);
  ASSERT_TRUE(eventually([&] { return receiver.done(); }, 30)) << log();
  const std::string& request = receiver.request();
  EXPECT_EQ(request.rfind("POST /velmd HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos) << request;
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.rfind("{\"event\":\"new\",", 0), 0u) << body;
  EXPECT_EQ(count_of(body, "\"dst\":\"192.168.7.9\""), 3) << body;
  harness::write_file(dir_ + "/body.json", body);
  EXPECT_TRUE(json_valid(dir_ + "/body.json")) << body;
  EXPECT_TRUE(eventually(
      [&] {
        // The request arrives before the script has ended, so its exit status is waited for
        // separately.
        return log().find("incident hook for incident " + incident_of(0xC0A80709) + " ended with status 0") !=
               std::string::npos;
      },
      30))
      << log();
}

}  // namespace
