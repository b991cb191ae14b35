// What integration suites share: a database of their own on the test server, private MariaDB
// servers for suites that must stop and start one, files and child processes.
#pragma once

#include <mysql.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace harness {

// Connection details of the test server (from the environment the test command sets).
struct ServerAddress {
  std::string host;
  int port = 0;
  std::string socket;
};
ServerAddress test_server();

// A fresh database with the schema loaded, dropped again when the object goes.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& suite, const ServerAddress& server = test_server());
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const ServerAddress& server() const { return server_; }
  void exec(const std::string& sql);
  // First column of the first row, "" for no row, "NULL" for SQL NULL.
  std::string value(const std::string& sql);
  std::vector<std::vector<std::string>> rows(const std::string& sql);

 private:
  ServerAddress server_;
  std::string name_;
  MYSQL* conn_ = nullptr;
};

// A MariaDB server of a suite's own under a temporary directory, on a free loopback port.
class PrivateServer {
 public:
  PrivateServer();
  ~PrivateServer();
  bool start();
  bool stop();
  // SIGKILL, no clean shutdown: for tests of lost connections.
  void kill_hard();
  // Sends `sig` to the server process (SIGSTOP/SIGCONT: a server that stops answering without
  // closing its connections). False when it is not running.
  bool signal(int sig);
  ServerAddress address() const;

 private:
  std::string dir_;
  int port_ = 0;
  bool started_ = false;  // once it has answered, its port is part of configurations and stays
};

// Polls `check` every 100 ms until it holds (true) or `seconds` pass (its last answer).
bool eventually(const std::function<bool()>& check, double seconds);

int free_port(int type);        // SOCK_STREAM or SOCK_DGRAM on 127.0.0.1
bool udp_port_taken(int port);  // true while some socket holds UDP port `port` of 127.0.0.1
// A peer program's path in the Debian package's folders, "" when it is not installed.
std::string installed_program(const std::string& name);
std::string temp_dir(const std::string& prefix);
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
std::string source_path(const std::string& relative);              // under the source tree
std::string binary_path(const std::string& relative);              // under the build tree
int run_command(const std::string& command, std::string* output);  // exit status; output has stdout+stderr
int32_t utc(int year, int month, int day, int hour, int minute = 0, int second = 0);  // epoch seconds

// The "name=value" totals that nfgen and the other test tools print when they end (flows, bytes,
// packets, ...); other lines are skipped.
std::map<std::string, uint64_t> printed_totals(const std::string& out);

// Datagrams the kernel dropped at the UDP socket bound to `port` (its receive buffer was full).
uint64_t udp_socket_drops(int port);

// pid of the latest child of (family, id) whose creation a master log shows, or 0.
int child_pid(const std::string& log, int family, int id);

// A velmd configuration file of unit `unit_id` storing into `database` on `server` as root, logging
// to standard error at `level`: [main] holds the pid file, a ring of 10 MB (unless `main` sets
// shm_size) and the lines of `main`; `extra` follows [database] (lines of its own, or sections).
std::string velmd_config(const ServerAddress& server, const std::string& database, int unit_id,
                         const std::string& pidfile, const std::string& main = "",
                         const std::string& level = "LOG_INFO", const std::string& extra = "");
// The same for `db`, with worker state (learnt templates) beside the pid file.
std::string velmd_config(const TestDatabase& db, int unit_id, const std::string& pidfile,
                         const std::string& level = "LOG_DEBUG", const std::string& extra = "",
                         const std::string& main = "");

// A child process whose standard output and error go to a file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& log_path);
  ~Process();
  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `seconds` for the exit; returns the exit status, 128+signal, or -1 on time-out.
  int wait(double seconds);
  void signal(int sig);
  std::string log() const;
  // Waits until the log contains `text` (true) or `seconds` pass (false).
  bool wait_for_log(const std::string& text, double seconds) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_path_;
};

// What most end-to-end cases start from: velmd of unit 1 in a directory of its own, with one
// collector on a free UDP port. The collector's row and the configuration are written at
// construction, so that a case can add rows of its own before start(). The daemon is stopped and
// the directory removed when the object goes.
class CollectorDaemon {
 public:
  // `row` adds assignments to the collector's row (",fh='...'"), `main` lines to [main].
  CollectorDaemon(TestDatabase& db, int cid, const std::string& name, const std::string& row = "",
                  const std::string& main = "");
  ~CollectorDaemon();
  CollectorDaemon(const CollectorDaemon&) = delete;
  CollectorDaemon& operator=(const CollectorDaemon&) = delete;

  // Starts velmd and waits until the collector's worker receives and the data process has its
  // hourly tables.
  bool start();
  Process& process() { return *velmd_; }
  std::string log() const;
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Process> velmd_;
};

}  // namespace harness
