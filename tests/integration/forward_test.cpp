// Forwarding datagrams on loopback: plain copies, packets with the exporter's address, the targets
// and raw socket a reload leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/worker_collector.h"
#include "core/log.h"
#include "db/db_session.h"
#include "forward/forward.h"
#include "harness.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kExporter = 0x7F000009;  // 127.0.0.9: stays on loopback
constexpr uint16_t kExporterPort = 2055;

void set_timeout(int fd, int millis) {
  timeval tv{millis / 1000, (millis % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

// A UDP socket on 127.0.0.1 with a port of its own.
class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() { close(fd_); }
  uint16_t port() const { return port_; }
  // The next datagram within `millis`, with its source.
  std::optional<std::vector<uint8_t>> receive(sockaddr_in* from = nullptr, int millis = 2000) {
    set_timeout(fd_, millis);
    std::vector<uint8_t> buf(65536);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    if (from != nullptr) *from = src;
    return buf;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sees every UDP packet that arrives, IPv4 header included.
class Capture {
 public:
  Capture() { fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_UDP); }
  ~Capture() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next packet to 127.0.0.1:port, looking at a bounded number of packets for a bounded time.
  std::optional<std::vector<uint8_t>> packet_to(uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<uint8_t> buf(65536);
    for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < deadline; ++i) {
      set_timeout(fd_, 500);
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 28) continue;
      size_t ihl = (buf[0] & 0x0f) * 4u;
      if (static_cast<size_t>(n) < ihl + 8) continue;
      uint32_t daddr;
      memcpy(&daddr, &buf[16], 4);
      uint16_t dport = static_cast<uint16_t>(buf[ihl + 2] << 8 | buf[ihl + 3]);
      if (ntohl(daddr) != kLoopback || dport != port) continue;
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

struct Collector {
  Collector() {
    c = std::make_unique<WorkerCollector>();
    c->fwd_socket = socket(AF_INET, SOCK_DGRAM, 0);
    c->exporter = exporter_from_v4(kExporter);
    c->exporter_port = kExporterPort;
  }
  ~Collector() {
    forward_close_raw(c.get());
    close(c->fwd_socket);
  }
  void target(uint16_t port, int spoof) {
    c->targets[c->target_count++] = ForwardTarget{exporter_from_v4(kLoopback), port, spoof};
  }
  void send(const std::vector<uint8_t>& datagram) {
    c->data = datagram.data();
    c->length = static_cast<uint32_t>(datagram.size());
    forward_send(c.get());
  }
  std::unique_ptr<WorkerCollector> c;
};

class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    log_open("t", LOG_TARGET_QUICK, 0);
    log_set_level(7);
  }
  void TearDown() override { log_close(); }
};

TEST_F(Forward, PlainTargetsReceiveIdenticalDatagrams) {
  Receiver r1, r2;
  Collector col;
  col.target(r1.port(), 0);
  col.target(r2.port(), 0);
  for (size_t size : {1u, 24u, 1464u, 4000u, 9999u}) {
    SCOPED_TRACE(size);
    auto datagram = pattern(size, static_cast<uint8_t>(size));
    col.send(datagram);
    EXPECT_EQ(r1.receive(), datagram);
    EXPECT_EQ(r2.receive(), datagram);
  }
  EXPECT_EQ(col.c->counters.total.num_fwd, 10u);
  EXPECT_EQ(col.c->counters.hour.num_fwd, 10u);
}

TEST_F(Forward, SpoofedPacketCarriesTheExporter) {
  Capture capture;
  ASSERT_TRUE(capture.ok()) << "raw sockets need root";
  Receiver r;
  Collector col;
  col.c->raw_socket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GT(col.c->raw_socket, 0);
  col.target(r.port(), 1);

  for (size_t size : {24u, 1464u}) {
    SCOPED_TRACE(size);
    auto datagram = pattern(size, 7);
    col.send(datagram);

    sockaddr_in from{};
    auto got = r.receive(&from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, datagram);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), kExporter);
    EXPECT_EQ(ntohs(from.sin_port), kExporterPort);

    auto packet = capture.packet_to(r.port());
    ASSERT_TRUE(packet.has_value());
    const uint8_t* ip = packet->data();
    ASSERT_EQ(packet->size(), 28 + size);
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(get16(ip + 2), 28 + size);
    EXPECT_EQ(ip[8], 64);
    EXPECT_EQ(ip[9], IPPROTO_UDP);
    EXPECT_EQ(ip_checksum(ip, 20), 0) << "IPv4 header checksum does not verify";
    uint32_t saddr;
    memcpy(&saddr, ip + 12, 4);
    EXPECT_EQ(ntohl(saddr), kExporter);
    const uint8_t* udp = ip + 20;
    EXPECT_EQ(get16(udp), kExporterPort);
    EXPECT_EQ(get16(udp + 2), r.port());
    EXPECT_EQ(get16(udp + 4), 8 + size);
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), udp + 8));
  }
  EXPECT_EQ(col.c->counters.total.num_fwd, 2u);
}

TEST_F(Forward, OversizedSpoofFailsAndTheNextTargetIsServed) {
  Receiver spoofed, plain;
  Collector col;
  col.c->raw_socket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GT(col.c->raw_socket, 0);
  col.target(spoofed.port(), 1);
  col.target(plain.port(), 0);
  auto datagram = pattern(1473, 1);
  testing::internal::CaptureStderr();
  col.send(datagram);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("forwarding error: " + std::to_string(EMSGSIZE)), std::string::npos) << log;
  EXPECT_EQ(plain.receive(), datagram);
  EXPECT_FALSE(spoofed.receive(nullptr, 300).has_value());
  EXPECT_EQ(col.c->counters.total.num_fwd, 1u);
}

TEST_F(Forward, WithoutRawSocketSpoofTargetsGetPlainDatagrams) {
  Receiver r;
  Collector col;
  col.c->raw_socket = -1;  // creation failed
  col.target(r.port(), 1);
  auto datagram = pattern(100, 3);
  col.send(datagram);
  sockaddr_in from{};
  EXPECT_EQ(r.receive(&from), datagram);
  EXPECT_NE(ntohl(from.sin_addr.s_addr), kExporter);
}

TEST_F(Forward, TwoCollectorsForwardTheSameDatagramTwice) {
  Receiver r;
  Collector a, b;
  a.target(r.port(), 0);
  b.target(r.port(), 0);
  auto datagram = pattern(72, 9);
  a.send(datagram);
  b.send(datagram);
  EXPECT_EQ(r.receive(), datagram);
  EXPECT_EQ(r.receive(), datagram);
  EXPECT_FALSE(r.receive(nullptr, 300).has_value());
}

class ForwardLoad : public Forward {
 protected:
  void SetUp() override {
    Forward::SetUp();
    db_ = std::make_unique<harness::TestDatabase>("forward");
    session_ = db_open(db_->server().host.c_str(), db_->server().port, db_->name().c_str(), "root", "", 1);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    db_close(&session_, 1);
    Forward::TearDown();
  }
  std::unique_ptr<harness::TestDatabase> db_;
  DbSession* session_ = nullptr;
};

TEST_F(ForwardLoad, TargetsFromTheDatabase) {
  std::string rows;
  for (int i = 0; i < 150; ++i) {
    rows += (i ? "," : "") + std::string("(3,'127.0.0.1',") + std::to_string(20000 + i) + ",0)";
  }
  db_->exec("INSERT INTO x_fwdr (id_fwd,ip,port,spoof) VALUES " + rows);
  Collector col;
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  ASSERT_EQ(col.c->target_count, kMaxForwardTargets);
  for (int i = 0; i < kMaxForwardTargets; ++i) {
    EXPECT_EQ(col.c->targets[i].address, exporter_from_v4(kLoopback));
    EXPECT_EQ(col.c->targets[i].port, 20000 + i);
  }
  EXPECT_EQ(col.c->raw_socket, 0);

  // Host names are skipped, never looked up.
  db_->exec(
      "INSERT INTO x_fwdr (id_fwd,ip,port,spoof) VALUES (4,'localhost',9000,0),(4,'127.0.0.1',9001,0),"
      "(4,'flows.invalid',9002,1),(4,'',9003,0),(4,'127.0.0.2',9004,0)");
  ASSERT_EQ(forward_load(&session_, col.c.get(), 4), 0);
  ASSERT_EQ(col.c->target_count, 2);
  EXPECT_EQ(col.c->targets[0].port, 9001);
  EXPECT_EQ(col.c->targets[1].address, exporter_from_v4(0x7F000002u));
  EXPECT_EQ(col.c->raw_socket, 0);  // the only spoofing row was skipped
}

TEST_F(ForwardLoad, RawSocketLivesWhileATargetSpoofs) {
  db_->exec("INSERT INTO x_fwdr (id_fwd,ip,port,spoof) VALUES (3,'127.0.0.1',9001,0),(3,'127.0.0.1',9002,1)");
  Collector col;
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  EXPECT_EQ(col.c->target_count, 2);
  EXPECT_EQ(col.c->targets[1].spoof, 1);
  int raw = col.c->raw_socket;
  EXPECT_GT(raw, 0);
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  EXPECT_EQ(col.c->raw_socket, raw);  // kept across reloads

  db_->exec("UPDATE x_fwdr SET spoof=0");
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  EXPECT_EQ(col.c->raw_socket, 0);

  db_->exec("UPDATE x_fwdr SET spoof=5");
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  EXPECT_GT(col.c->raw_socket, 0);
  ASSERT_EQ(forward_load(&session_, col.c.get(), 0), 0);  // no forwarder
  EXPECT_EQ(col.c->raw_socket, 0);
  EXPECT_EQ(col.c->target_count, 0);

  // A raw socket that could not be made is not tried again until a reload closes it.
  col.c->raw_socket = -1;
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  EXPECT_EQ(col.c->raw_socket, -1);
  db_->exec("UPDATE x_fwdr SET spoof=0");
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  EXPECT_EQ(col.c->raw_socket, 0);

  // A failed query leaves no targets and no raw socket.
  db_->exec("UPDATE x_fwdr SET spoof=1");
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  EXPECT_GT(col.c->raw_socket, 0);
  db_->exec("DROP TABLE x_fwdr");
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  EXPECT_EQ(col.c->target_count, 0);
  EXPECT_EQ(col.c->raw_socket, 0);
}

TEST_F(ForwardLoad, NullColumns) {
  db_->exec(
      "ALTER TABLE x_fwdr MODIFY ip VARCHAR(64) NULL, MODIFY port SMALLINT UNSIGNED NULL, MODIFY spoof INT "
      "NULL");
  db_->exec(
      "INSERT INTO x_fwdr (id_fwd,ip,port,spoof) VALUES (3,NULL,9000,1),(3,'127.0.0.1',NULL,1),"
      "(3,'127.0.0.1',9002,NULL)");
  Collector col;
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  ASSERT_EQ(col.c->target_count, 2);
  EXPECT_EQ(col.c->targets[0].port, 0);
  EXPECT_EQ(col.c->targets[0].spoof, 1);
  EXPECT_EQ(col.c->targets[1].port, 9002);
  EXPECT_EQ(col.c->targets[1].spoof, 0);
}

TEST_F(ForwardLoad, LoadedSpoofTargetReceivesFromTheExporter) {
  Receiver r;
  db_->exec("INSERT INTO x_fwdr (id_fwd,ip,port,spoof) VALUES (3,'127.0.0.1'," + std::to_string(r.port()) +
            ",1)");
  Collector col;
  ASSERT_EQ(forward_load(&session_, col.c.get(), 3), 0);
  auto datagram = pattern(200, 5);
  col.send(datagram);
  sockaddr_in from{};
  EXPECT_EQ(r.receive(&from), datagram);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), kExporter);
  EXPECT_EQ(ntohs(from.sin_port), kExporterPort);
}

// A UDP socket on ::1 with a port of its own, reading each datagram's source.
class Receiver6 {
 public:
  Receiver6() {
    fd_ = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  }
  ~Receiver6() { close(fd_); }
  uint16_t port() const { return port_; }
  std::optional<std::vector<uint8_t>> receive(sockaddr_in6* from, int millis = 2000) {
    set_timeout(fd_, millis);
    std::vector<uint8_t> buf(65536);
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::string text6(const in6_addr& a) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, text, sizeof text);
}

// Targets given as IPv6 addresses get their copies over IPv6: plainly from the worker's own socket,
// and from the exporter's address and port when the exporter sent over IPv6 too. An IPv4 exporter's
// copy to an IPv6 target that asks for the exporter's address is not sent, and counted.
TEST_F(ForwardLoad, Ipv6TargetsPlainAndWithTheExportersAddress) {
  Receiver6 plain;
  Receiver6 spoofed;
  db_->exec("INSERT INTO x_fwdr (id_fwd,ip,port,spoof) VALUES (5,'::1'," + std::to_string(plain.port()) +
            ",0),(5,'0:0:0:0:0:0:0:1'," + std::to_string(spoofed.port()) + ",1),(5,'fe80::1%lo',9,0)");
  Collector col;
  ASSERT_EQ(forward_load(&session_, col.c.get(), 5), 0);
  ASSERT_EQ(col.c->target_count, 2);  // the link-local row names no usable target
  EXPECT_GT(col.c->raw_socket6, 0);
  EXPECT_EQ(col.c->raw_socket, 0);
  ASSERT_EQ(exporter_parse("2001:db8::9", &col.c->exporter), kExporterParseOk);
  auto datagram = pattern(300, 9);
  col.send(datagram);
  sockaddr_in6 from{};
  EXPECT_EQ(plain.receive(&from), datagram);
  EXPECT_EQ(text6(from.sin6_addr), "::1");
  EXPECT_NE(ntohs(from.sin6_port), kExporterPort);
  from = sockaddr_in6{};
  EXPECT_EQ(spoofed.receive(&from), datagram);
  EXPECT_EQ(text6(from.sin6_addr), "2001:db8::9");
  EXPECT_EQ(ntohs(from.sin6_port), kExporterPort);
  EXPECT_EQ(col.c->counters.total.num_fwd, 2u);

  col.c->exporter = exporter_from_v4(kExporter);
  col.send(datagram);
  EXPECT_EQ(plain.receive(&from), datagram);
  EXPECT_EQ(spoofed.receive(&from, 300), std::nullopt);
  EXPECT_EQ(col.c->counters.total.num_fwd, 3u);
  EXPECT_EQ(col.c->counters.total.num_fwd_refused, 1u);

  // Without IPv6 targets the IPv6 sockets close.
  db_->exec("INSERT INTO x_fwdr (id_fwd,ip,port,spoof) VALUES (6,'127.0.0.1',9,1)");
  ASSERT_EQ(forward_load(&session_, col.c.get(), 6), 0);
  EXPECT_EQ(col.c->raw_socket6, 0);
  EXPECT_EQ(col.c->fwd_socket6, 0);
  EXPECT_GT(col.c->raw_socket, 0);
}

}  // namespace
