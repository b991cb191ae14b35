// The metrics endpoint of a running daemon: a real Prometheus server scrapes it while nfgen feeds
// a collector, and its query API finds exactly the flows nfgen sent; the endpoint keeps answering
// with the database stopped (and says so), and clients that send nothing or garbage do not hold
// up other scrapes or the master's loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection from another address of the loopback range (127.0.0.2 and on).
int connect_from(int port, int host) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GET; the body, or "" when the answer did not come within `seconds`. `status` gets the
// status line.
std::string http_get(int port, const std::string& path, double seconds = 10,
                     const std::string& host = "127.0.0.1", std::string* status = nullptr) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return "";
  }
  std::string answer;
  char buffer[65536];
  int waited_ms = 0;
  while (waited_ms < seconds * 1000) {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r == 0) {
      waited_ms += 100;
      continue;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (status != nullptr) *status = answer.substr(0, answer.find("\r\n"));
  const size_t body = answer.find("\r\n\r\n");
  if (answer.compare(0, 12, "HTTP/1.0 200") != 0 && answer.compare(0, 12, "HTTP/1.1 200") != 0) return "";
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// The value of the sample whose line starts with `series` (name and labels as written), or -1.
double sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, series.size(), series) == 0 && line.size() > series.size() &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

// The single value of an instant query through Prometheus's HTTP API, or "" while it has none.
std::string prometheus_value(int port, const std::string& query) {
  std::string encoded;
  for (unsigned char ch : query) {
    if (isalnum(ch) || ch == '_') {
      encoded += static_cast<char>(ch);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", ch);
      encoded += hex;
    }
  }
  const std::string body = http_get(port, "/api/v1/query?query=" + encoded, 5);
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[1.2,"20000"]}]}}
  const size_t value = body.find("\"value\":[");
  if (value == std::string::npos) return "";
  const size_t open = body.find('"', body.find(',', value));
  const size_t close = body.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "";
  return body.substr(open + 1, close - open - 1);
}

const char* kFlows = "velmd_collector_flows_total{collector=\"7\"";

TEST(MetricsEndpoint, PrometheusScrapesWhatNfgenSentAndTheEndpointOutlivesTheDatabase) {
  harness::PrivateServer server;
  ASSERT_TRUE(server.start());
  harness::TestDatabase db("metrics", server.address());
  const int metrics_port = harness::free_port(SOCK_STREAM);
  harness::CollectorDaemon daemon(
      db, 7, "metrics", "",
      "test_time_divisor=10\nmetrics_listen=127.0.0.1:" + std::to_string(metrics_port) + "\n");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  harness::Process& velmd = daemon.process();
  const int udp_port = daemon.port();
  const std::string& dir = daemon.dir();

  // Prometheus of Debian's package, on a free port, scraping every second.
  const int prom_port = harness::free_port(SOCK_STREAM);
  harness::write_file(dir + "/prometheus.yml",
                      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                      "scrape_configs:\n  - job_name: velmd\n    static_configs:\n"
                      "      - targets: ['127.0.0.1:" +
                          std::to_string(metrics_port) + "']\n");
  harness::Process prometheus(
      {"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
       "--storage.tsdb.path=" + dir + "/tsdb", "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
      dir + "/prometheus.log");

  std::string out;
  ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                     " --version 5 --flows 12000 --rate 20000 --seed 5 127.0.0.1:" +
                                     std::to_string(udp_port) + " 2>/dev/null",
                                 &out),
            0)
      << out;
  const uint64_t sent = harness::printed_totals(out)["flows"];
  ASSERT_EQ(sent, 12000u);

  const std::string series = std::string(kFlows) + ",port=\"" + std::to_string(udp_port) +
                             "\",database_id=\"0\",process=\"w" + std::to_string(udp_port) + "\"}";
  std::string text;
  EXPECT_TRUE(harness::eventually(
      [&] {
        text = http_get(metrics_port, "/metrics");
        return sample(text, series) == static_cast<double>(sent);
      },
      20))
      << text;
  std::string value;
  EXPECT_TRUE(harness::eventually(
      [&] {
        value = prometheus_value(prom_port, "velmd_collector_flows_total{collector=\"7\"}");
        return value == std::to_string(sent);
      },
      60))
      << value << "\n"
      << prometheus.log();
  // The data process stored them (its rows counter) and says when.
  EXPECT_TRUE(harness::eventually(
      [&] {
        text = http_get(metrics_port, "/metrics");
        return sample(text, "velmd_stored_rows_total{collector=\"7\",database_id=\"0\",process=\"d0\"}") ==
               static_cast<double>(sent);
      },
      30))
      << text;
  EXPECT_GT(sample(text, "velmd_data_last_insert_timestamp_seconds{database_id=\"0\",process=\"d0\"}"), 0)
      << text;
  EXPECT_EQ(sample(text, "velmd_process_database_up{process=\"d0\"}"), 1) << text;
  EXPECT_EQ(
      sample(text, "velmd_child_running{family=\"worker\",process=\"w" + std::to_string(udp_port) + "\"}"), 1)
      << text;
  EXPECT_GT(sample(text, "velmd_ring_capacity_records"), 0) << text;

  // A client that connects and sends nothing and one that sends garbage hold no scrape up, and
  // the master's loop goes on publishing meanwhile.
  const int slow = connect_to(metrics_port);
  ASSERT_GE(slow, 0);
  const int garbage = connect_to(metrics_port);
  ASSERT_GE(garbage, 0);
  const char junk[] = "\x16\x03\x01\xff\xfe garbage \r\n\x00\x01\r\n\r\n";
  send(garbage, junk, sizeof junk, MSG_NOSIGNAL);
  const std::string during = http_get(metrics_port, "/metrics", 5);
  // That scrape was answered while the silent client still held its connection.
  char byte;
  EXPECT_EQ(recv(slow, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  const double master_before = sample(during, "velmd_process_last_update_timestamp_seconds{process=\"m1\"}");
  ASSERT_GT(master_before, 0) << during;
  double master_after = master_before;
  EXPECT_TRUE(harness::eventually(
      [&] {
        master_after = sample(http_get(metrics_port, "/metrics", 3),
                              "velmd_process_last_update_timestamp_seconds{process=\"m1\"}");
        return master_after > master_before;
      },
      15))
      << master_before << " " << master_after;
  // The server ends the silent connection on its own, in bounded time.
  EXPECT_TRUE(harness::eventually([&] { return recv(slow, &byte, 1, MSG_DONTWAIT) == 0; }, 20));
  close(slow);
  close(garbage);

  // With the database stopped, the endpoint answers, the counters stay, the session gauge falls.
  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(harness::eventually(
      [&] {
        text = http_get(metrics_port, "/metrics");
        return sample(text, "velmd_process_database_up{process=\"d0\"}") == 0 &&
               sample(text, "velmd_process_database_up{process=\"w" + std::to_string(udp_port) + "\"}") == 0;
      },
      40))
      << text;
  EXPECT_EQ(sample(text, series), static_cast<double>(sent)) << text;
  EXPECT_TRUE(harness::eventually(
      [&] { return prometheus_value(prom_port, "min(velmd_process_database_up{process=\"d0\"})") == "0"; },
      30));

  prometheus.signal(SIGTERM);
  EXPECT_GE(prometheus.wait(20), 0);
  ASSERT_TRUE(server.start());
  velmd.signal(SIGTERM);
  EXPECT_EQ(velmd.wait(60), 0) << velmd.log();
}

// Clients that trickle a request one byte at a time, from all over the loopback range, hold no
// scrape up: the whole range counts as one address with a few connections, the oldest giving way,
// and each connection has a deadline its bytes do not move. A name other than the endpoint's own
// (a page rebinding its name to loopback) is refused.
TEST(MetricsEndpoint, SlowClientsHoldNoScrapeUpAndForeignHostsAreRefused) {
  harness::TestDatabase db("metrics_slow");
  const int metrics_port = harness::free_port(SOCK_STREAM);
  harness::CollectorDaemon daemon(
      db, 7, "metrics_slow", "",
      "test_time_divisor=10\nmetrics_listen=127.0.0.1:" + std::to_string(metrics_port) + "\n");
  ASSERT_TRUE(daemon.start()) << daemon.log();
  ASSERT_TRUE(harness::eventually([&] { return !http_get(metrics_port, "/metrics").empty(); }, 20));

  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_from(metrics_port, 1 + i);
    if (fd >= 0) slow.push_back(fd);
  }
  ASSERT_EQ(slow.size(), 64u);
  auto trickle = [&] {
    for (int fd : slow) send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  for (int round = 0; round < 5; ++round) {
    trickle();
    usleep(200 * 1000);
  }
  const auto asked = std::chrono::steady_clock::now();
  const std::string during = http_get(metrics_port, "/metrics", 20);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_NE(during.find("velmd_ring_capacity_records"), std::string::npos) << during;
  printf("scrape during 64 slow clients answered in %.3f s\n", seconds);

  // Bytes keep coming, yet every slow connection ends.
  auto ended = [](int fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  EXPECT_TRUE(harness::eventually(
      [&] {
        trickle();
        for (int fd : slow)
          if (!ended(fd)) return false;
        return true;
      },
      30));
  for (int fd : slow) close(fd);

  std::string status;
  http_get(metrics_port, "/metrics", 10, "attacker.example:" + std::to_string(metrics_port), &status);
  EXPECT_NE(status.find(" 421"), std::string::npos) << status;
  EXPECT_FALSE(http_get(metrics_port, "/metrics", 10, "localhost:" + std::to_string(metrics_port)).empty());
  daemon.process().signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait(60), 0) << daemon.log();
}

}  // namespace
