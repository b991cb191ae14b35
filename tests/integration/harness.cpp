/*
 * Gives the integration tests their surroundings: database servers and schemas, child processes
 * with logs, free ports, folders and daemon configurations. TestDatabase loads the schema into a
 * database of its own over a root connection, PrivateServer runs a separate MariaDB through a
 * script, and CollectorDaemon joins a collector row, a written configuration and a Process running
 * velmd. Readiness is found by polling, either a log file or a condition, against a steady-clock
 * deadline. Destructors undo what was set up, stopping a process before its folder is removed. SQL
 * and connection failures are thrown, while process and server starts report theirs as return
 * values.
 */
#include "harness.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harness {

namespace {

// An unset variable and an empty one both give "", since building a std::string from a null
// pointer is undefined.
std::string env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

// Returns an open root connection that the caller must close, or throws. A null database selects
// none, which TestDatabase needs because its database does not exist yet. CLIENT_MULTI_STATEMENTS
// lets one text hold several statements, such as a whole schema file.
MYSQL* connect_server(const ServerAddress& s, const char* database) {
  MYSQL* c = mysql_init(nullptr);
  if (mysql_real_connect(c, s.host.c_str(), "root", "", database, static_cast<unsigned>(s.port),
                         s.socket.empty() ? nullptr : s.socket.c_str(), CLIENT_MULTI_STATEMENTS) == nullptr) {
    // The message lives inside the handle, so it is copied before mysql_close frees it.
    std::string err = mysql_error(c);
    mysql_close(c);
    throw std::runtime_error("cannot reach the test MariaDB (" + s.host + ":" + std::to_string(s.port) +
                             "): " + err);
  }
  return c;
}

void run_sql(MYSQL* c, const std::string& sql) {
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) {
    // The text is cut to 300 characters because entire schema files pass through here.
    throw std::runtime_error("SQL failed: " + sql.substr(0, 300) + ": " + mysql_error(c));
  }
  // Drain every result of a multi-statement text.
  do {
    MYSQL_RES* r = mysql_store_result(c);
    if (r != nullptr) mysql_free_result(r);
  } while (mysql_next_result(c) == 0);
  // mysql_next_result gives 0 while results remain, -1 at the end and a positive value on an
  // error. An error in the second or a later statement shows up only there, so the error number is
  // checked once the loop has ended.
  if (mysql_errno(c) != 0) throw std::runtime_error(std::string("SQL failed: ") + mysql_error(c));
}

// A connection the server dropped is opened again. A failed attempt throws with the handle already
// cleared, so that neither the destructor nor the next call uses the closed one.
void reconnect_if_gone(MYSQL*& conn, const ServerAddress& server, const std::string& database) {
  if (conn != nullptr && mysql_ping(conn) == 0) return;
  if (conn != nullptr) mysql_close(conn);
  conn = nullptr;
  // The new connection starts in the given database, so a USE or any other session state from the
  // old connection is gone.
  conn = connect_server(server, database.c_str());
}

}  // namespace

ServerAddress test_server() {
  ServerAddress s;
  s.host = env("VELM_TEST_DB_HOST");
  // atoi turns an empty or non-numeric text into 0, which the next check treats as not set.
  s.port = atoi(env("VELM_TEST_DB_PORT").c_str());
  if (s.host.empty() || s.port == 0) {
    throw std::runtime_error(
        "VELM_TEST_DB_HOST/VELM_TEST_DB_PORT are not set: run the integration tests through scripts/test.sh");
  }
  return s;
}

TestDatabase::TestDatabase(const std::string& suite, const ServerAddress& server) : server_(server) {
  // The process id keeps suites that run as separate processes on one server apart, for example
  // it_grant_4242. Ids are reused in time, so a database left under the same name by a killed run
  // is dropped first.
  name_ = "it_" + suite + "_" + std::to_string(getpid());
  conn_ = connect_server(server_, nullptr);
  run_sql(conn_, "DROP DATABASE IF EXISTS " + name_);
  run_sql(conn_, "CREATE DATABASE " + name_);
  if (mysql_select_db(conn_, name_.c_str()) != 0) throw std::runtime_error(mysql_error(conn_));
  run_sql(conn_, read_file(source_path("sql/schema.sql")));
}

TestDatabase::~TestDatabase() {
  // The handle is null if the last attempt to reconnect threw. The result of the DROP is ignored,
  // because the server may be gone and a destructor must not throw.
  if (conn_ != nullptr) {
    mysql_query(conn_, ("DROP DATABASE IF EXISTS " + name_).c_str());
    mysql_close(conn_);
  }
}

void TestDatabase::exec(const std::string& sql) {
  reconnect_if_gone(conn_, server_, name_);
  run_sql(conn_, sql);
}

// Reads one result set only, so the text must be a single statement; a further result would stay
// unread on the connection and make the next call fail. Texts with several statements belong in
// exec(), which drains them.
std::vector<std::vector<std::string>> TestDatabase::rows(const std::string& sql) {
  reconnect_if_gone(conn_, server_, name_);
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    throw std::runtime_error("SQL failed: " + sql + ": " + mysql_error(conn_));
  }
  std::vector<std::vector<std::string>> out;
  MYSQL_RES* r = mysql_store_result(conn_);
  if (r == nullptr) return out;
  unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    std::vector<std::string> cells;
    for (unsigned i = 0; i < n; ++i) cells.emplace_back(row[i] != nullptr ? row[i] : "NULL");
    out.push_back(std::move(cells));
  }
  mysql_free_result(r);
  return out;
}

std::string TestDatabase::value(const std::string& sql) {
  auto r = rows(sql);
  // No row gives "", whereas an SQL NULL gives the text "NULL" made by rows().
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

// Only reserves a folder and picks a port; no server runs until start() succeeds.
PrivateServer::PrivateServer() : dir_(temp_dir("velm-mariadb")), port_(free_port(SOCK_STREAM)) {}

PrivateServer::~PrivateServer() {
  stop();
  run_command("rm -rf '" + dir_ + "'", nullptr);
}

// Suites start their servers side by side, so a first start may lose its port to another suite's
// server between free_port() and the bind: it is tried again on another port, and what the last
// try printed is shown if none answers.
bool PrivateServer::start() {
  std::string out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Cleared on each try, because run_command appends to the string.
    out.clear();
    if (run_command(
            "bash " + source_path("scripts/mariadb.sh") + " start '" + dir_ + "' " + std::to_string(port_),
            &out) == 0) {
      started_ = true;
      return true;
    }
    // A failed start may leave a half-started server in the folder, so it is stopped before the
    // next try uses the same folder.
    stop();
    // Once the server has run, its port is kept: a restart after stop() or kill_hard() must come
    // back under the address that tests have already handed to their daemons.
    if (!started_) port_ = free_port(SOCK_STREAM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  fprintf(stderr, "private MariaDB under %s did not start:\n%s\n", dir_.c_str(), out.c_str());
  return false;
}

bool PrivateServer::stop() {
  return run_command("bash " + source_path("scripts/mariadb.sh") + " stop '" + dir_ + "'", nullptr) == 0;
}

void PrivateServer::kill_hard() {
  // read_file gives "" for a missing file, so without a pid file nothing is killed.
  std::string pid = read_file(dir_ + "/mysqld.pid");
  if (!pid.empty()) {
    pid_t p = atoi(pid.c_str());
    ::kill(p, SIGKILL);
    // Signal 0 delivers nothing and only asks whether the process still exists. The wait lasts at
    // most 100 times 50 ms, about 5 seconds, so that a following start() does not meet the dying
    // server.
    for (int i = 0; i < 100 && ::kill(p, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool PrivateServer::signal(int sig) {
  std::string pid = read_file(dir_ + "/mysqld.pid");
  if (pid.empty()) return false;
  return ::kill(atoi(pid.c_str()), sig) == 0;
}

ServerAddress PrivateServer::address() const {
  // The empty socket path makes connect_server pass a null pointer, and the numeric host makes the
  // client use TCP.
  return {"127.0.0.1", port_, ""};
}

// Takes calendar values as written, while struct tm counts years from 1900 and months from 0:
// utc(2026, 1, 1, 0, 0, 0) sets 126 and 0 and gives 1767225600. timegm ignores the local time
// zone. The 32-bit result reaches up to January 2038.
int32_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int32_t>(timegm(&t));
}

bool eventually(const std::function<bool()>& check, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts and a limit of 0 seconds still checks once.
  return check();
}

bool udp_port_taken(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback_address(port);
  // The probe is a bind of its own: if it fails, the port counts as taken. The socket is closed
  // again right away, which gives the port back.
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

std::string installed_program(const std::string& name) {
  // The folders are tried in this order and the first executable match wins; "" means that the
  // program is not installed, so a test can tell this from a failure.
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    const std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. TCP and UDP
// have separate port ranges, so the type must be that of the socket which will use the number. The
// port is not held after the return.
int free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = loopback_address(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Every test folder lies in one parent. The ring's key is ftok of a pid file, which keeps only 16
// bits of its inode: folders made straight under /tmp get inodes from all over the disk, and two of
// the many daemons that suites run side by side then share a key now and then (the second is
// rightly refused). Files under one parent get inodes close together, too close to share 16 bits.
std::string temp_dir(const std::string& prefix) {
  const std::string parent = "/tmp/velm-tests";
  // Suites running side by side share the parent, so finding it already there is the normal case.
  if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + parent);
  std::string tmpl = parent + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the real name over the X characters, so it needs a writable buffer that ends in
  // a zero byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as "", not as an error. The pid file checks of PrivateServer
// and the polling of a log that does not exist yet depend on that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects name=number lines: "flows=6000" becomes the entry flows with 6000. Lines starting with
// "nfgen:", lines with nothing after the "=" and values that do not start with a number are left
// out. A name printed twice keeps its last value.
std::map<std::string, uint64_t> printed_totals(const std::string& out) {
  std::map<std::string, uint64_t> report;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq + 1 >= line.size() || line.compare(0, 6, "nfgen:") == 0) continue;
    try {
      report[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
    } catch (const std::exception&) {
    }
  }
  return report;
}

uint64_t udp_socket_drops(int port) {
  // The collector ports are dual-stack IPv6 sockets: listed in udp6.
  std::istringstream lines(read_file("/proc/net/udp") + read_file("/proc/net/udp6"));
  std::string line;
  // Skips the header of the first table. The header of udp6 comes in the middle of the joined text
  // and drops out below, as its second word, local_address, does not end in a port.
  std::getline(lines, line);
  char local[32];
  // The kernel prints ports as four upper-case hexadecimal digits, so 2055 is searched as ":0807".
  // The comparison takes the last five characters of the local address, which works for IPv4 and
  // IPv6 alike.
  snprintf(local, sizeof local, ":%04X", port);
  uint64_t drops = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, address, field, last;
    f >> slot >> address;
    if (address.size() < 5 || address.substr(address.size() - 5) != local) continue;
    while (f >> field) last = field;
    // The drop counter is the last column of a row. Several sockets on one port are added up.
    drops += std::stoull(last);
  }
  return drops;
}

std::string source_path(const std::string& relative) {
  return std::string(VELM_SOURCE_DIR) + "/" + relative;
}
std::string binary_path(const std::string& relative) {
  return std::string(VELM_BINARY_DIR) + "/" + relative;
}

// Returns the exit status, 128 plus the signal number if the shell was killed, or -1 if it could
// not be started. Output is appended to the string and includes stderr. It is read to the end even
// without a string, since otherwise a talkative command would block on a full pipe.
int run_command(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    if (output != nullptr) output->append(buf, n);
  }
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns the pid from the last matching line, so after a child was restarted it is the new one,
// and 0 if there is none. In "child [family=1,id=2,pid=345] created" atoi stops at the bracket and
// gives 345.
int child_pid(const std::string& log, int family, int id) {
  const std::string head = "child [family=" + std::to_string(family) + ",id=" + std::to_string(id) + ",pid=";
  int pid = 0;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    size_t digits = at + head.size();
    size_t end = log.find(']', digits);
    // The text up to the newline must be there, so a line that the daemon is still writing is not
    // taken with half a number.
    if (end != std::string::npos && log.compare(end, 10, "] created\n") == 0)
      pid = atoi(log.c_str() + digits);
  }
  return pid;
}

std::string velmd_config(const ServerAddress& server, const std::string& database, int unit_id,
                         const std::string& pidfile, const std::string& main, const std::string& level,
                         const std::string& extra) {
  std::ostringstream c;
  c << "[main]\nunit_id=" << unit_id << "\npidfile=" << pidfile << "\n";
  // The default is written only if the caller's text does not set the size, so the key appears
  // once.
  if (main.find("shm_size=") == std::string::npos) c << "shm_size=10000000\n";
  // The position of the two free texts decides their section: main still belongs to [main], while
  // extra follows the [database] keys and must open a section of its own for anything else.
  c << main << "[log]\ntype=STDERR\nlevel=" << level << "\n"
    << "[database]\nhostname=" << server.host << "\nport=" << server.port << "\ndatabase=" << database
    << "\nusername=root\npassword=\n"
    << extra;
  return c.str();
}

std::string velmd_config(const TestDatabase& db, int unit_id, const std::string& pidfile,
                         const std::string& level, const std::string& extra, const std::string& main) {
  // Worker state (learnt templates) beside the pid file, in the test's own directory.
  const std::string state_dir =
      pidfile.substr(0, pidfile.rfind('/') == std::string::npos ? 0 : pidfile.rfind('/'));
  // The folder is the part before the last slash: /tmp/x/velmd.pid gives state_dir=/tmp/x. A bare
  // file name gives an empty folder and no state_dir line. Note that the two overloads take main,
  // level and extra in different orders.
  return velmd_config(db.server(), db.name(), unit_id, pidfile,
                      (state_dir.empty() ? "" : "state_dir=" + state_dir + "\n") + main, level, extra);
}

Process::Process(const std::vector<std::string>& argv, const std::string& log_path) : log_path_(log_path) {
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both output streams go into one file, which log() and wait_for_log() read from the parent.
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so the first argument has to be a path to the program.
    execv(args[0], args.data());
    // Reached only if execv failed. The child is a copy of the test program, and _exit ends it
    // without running that program's exit handlers or flushing its copied buffers. 127 is the
    // status shells use for a command that was not found.
    _exit(127);
  }
}

Process::~Process() {
  // A clean stop first, so that a failed test leaves no IPC objects or pid files behind.
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (wait(15) < 0) {
      ::kill(pid_, SIGKILL);
      wait(5);
    }
  }
}

// Also collects the ended child. waitpid hands out its status only once, so it is stored in
// status_, and from then on a value of 0 or more means that the process has ended and must not be
// waited for again.
bool Process::running() {
  if (pid_ <= 0 || status_ >= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Returns the exit status, 128 plus the signal number for a killed process (137 after SIGKILL), or
// -1 if it is still running at the deadline. The child is left alone in that case.
int Process::wait(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (running()) {
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void Process::signal(int sig) {
  // The check matters because kill() treats 0 as the caller's process group and -1 as every
  // process it may signal, and -1 is what a failed fork leaves in pid_.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string Process::log() const {
  return read_file(log_path_);
}

bool Process::wait_for_log(const std::string& text, double seconds) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The whole log is searched on each pass, so text written before the call counts too. The
    // search comes before the deadline check and therefore runs at least once.
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

CollectorDaemon::CollectorDaemon(TestDatabase& db, int cid, const std::string& name, const std::string& row,
                                 const std::string& main)
    : dir_(temp_dir("velm-" + name)), port_(free_port(SOCK_DGRAM)) {
  // The text in row is glued to the end of the SET list, so it must be empty or begin with a
  // comma, as in ",name=value". The port written here is the one whose log line start() waits for.
  db.exec("INSERT INTO x_coll SET id=" + std::to_string(cid) + ",id_unit=1,id_db=0,name='" + name +
          "',enabled=1,port=" + std::to_string(port_) + row);
  write_file(dir_ + "/velmd.conf", velmd_config(db, 1, dir_ + "/velmd.pid", "LOG_INFO", "", main));
}

CollectorDaemon::~CollectorDaemon() {
  // Destroying the Process stops the daemon, which has its configuration, log and pid file in this
  // folder, so the folder goes afterwards.
  velmd_.reset();
  run_command("rm -rf " + dir_, nullptr);
}

bool CollectorDaemon::start() {
  for (int attempt = 0;; ++attempt) {
    velmd_ = std::make_unique<Process>(
        std::vector<std::string>{binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
        dir_ + "/velmd.log");
    if (velmd_->wait_for_log("udp socket created - port " + std::to_string(port_), 30) &&
        velmd_->wait_for_log("using hourly tables", 20)) {
      return true;
    }
    // The ring's key comes from the pid file's inode (ftok keeps its low 16 bits), so among the
    // many daemons of suites run side by side two pid files can share a key; the daemon then
    // rightly refuses to start. A pid file of another name has another inode.
    if (attempt == 2 || velmd_->log().find(" is in use by velmd ") == std::string::npos) return false;
    // Ends the refused process before the configuration is rewritten for the next one.
    velmd_.reset();
    const std::string pidfile = dir_ + "/velmd.pid";
    std::string config = read_file(dir_ + "/velmd.conf");
    // The name to replace is the one the last try used. Try 0 turns velmd.pid into velmd-1.pid,
    // try 1 turns that into velmd-2.pid, and try 2 returns before it gets here.
    const std::string from =
        "pidfile=" + (attempt == 0 ? pidfile : dir_ + "/velmd-" + std::to_string(attempt) + ".pid");
    const size_t at = config.find(from);
    if (at == std::string::npos) return false;
    config.replace(at, from.size(), "pidfile=" + dir_ + "/velmd-" + std::to_string(attempt + 1) + ".pid");
    write_file(dir_ + "/velmd.conf", config);
  }
}

std::string CollectorDaemon::log() const {
  // Without a Process, before start() for instance, the file is read directly and gives "" if it
  // does not exist.
  return velmd_ ? velmd_->log() : read_file(dir_ + "/velmd.log");
}

}  // namespace harness
