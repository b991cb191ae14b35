#include "forward/forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "collector/worker_collector.h"
#include "core/log.h"
#include "core/log_sink.h"

namespace {

sockaddr_in address(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_aton(dotted, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

TEST(IpChecksum, KnownHeaders) {
  // A captured header whose checksum field (b861) is already filled in, and the same with it zeroed.
  uint8_t header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(ip_checksum(header, 20), 0xb861);
  header[10] = 0xb8;
  header[11] = 0x61;
  EXPECT_EQ(ip_checksum(header, 20), 0);
  // Carries fold back more than once.
  uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(ip_checksum(ones, 4), 0);
  uint8_t odd[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(ip_checksum(odd, 3), static_cast<uint16_t>(~(0x0102 + 0x0300)));
}

TEST(SpoofBuild, HeadersCarryTheExporter) {
  struct Case {
    size_t length;
    size_t packet;
  } cases[] = {{0, 28}, {24, 52}, {1464, 1492}, {1472, 1500}, {1473, 0}, {9999, 0}};
  const sockaddr_in exporter = address("127.0.0.9", 2055);
  const sockaddr_in destination = address("127.0.0.20", 9995);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> datagram(c.length);
    for (size_t i = 0; i < c.length; ++i) datagram[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> packet(kSpoofMaxPacket, 0xee);
    ASSERT_EQ(spoof_build(packet.data(), datagram.data(), c.length, &exporter, &destination), c.packet);
    if (c.packet == 0) continue;
    const uint8_t* ip = packet.data();
    EXPECT_EQ(ip[0], 0x45);
    EXPECT_EQ(ip[1], 0);
    EXPECT_EQ(get16(ip + 2), c.packet);
    EXPECT_EQ(get16(ip + 4), 0);  // identification
    EXPECT_EQ(get16(ip + 6), 0);  // flags, fragment offset
    EXPECT_EQ(ip[8], 64);
    EXPECT_EQ(ip[9], 17);
    EXPECT_EQ(ip_checksum(ip, 20), 0) << "header checksum does not verify";
    EXPECT_EQ(memcmp(ip + 12, &exporter.sin_addr, 4), 0);
    EXPECT_EQ(memcmp(ip + 16, &destination.sin_addr, 4), 0);
    const uint8_t* udp = ip + 20;
    EXPECT_EQ(get16(udp), 2055);
    EXPECT_EQ(get16(udp + 2), 9995);
    EXPECT_EQ(get16(udp + 4), 8 + c.length);
    EXPECT_EQ(get16(udp + 6), 0);
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), udp + 8));
  }
}

TEST(SpoofSend, OversizedPacketIsNotSent) {
  const sockaddr_in exporter = address("127.0.0.9", 2055);
  const sockaddr_in destination = address("127.0.0.1", 9);
  std::vector<uint8_t> datagram(1473);
  // An invalid socket would fail with EBADF if a send were tried.
  errno = 0;
  EXPECT_EQ(spoof_send(-1, datagram.data(), datagram.size(), &exporter, &destination), -1);
  EXPECT_EQ(errno, EMSGSIZE);
}

std::vector<std::string> g_lines;
void capture_line(int, const char* line) {
  g_lines.emplace_back(line);
}

// Two targets that refuse every send (UDP to port 0 fails in the sender's kernel; nothing leaves the
// machine): a thousand datagrams give one line per target, each with its count, and no send counted.
TEST(ForwardSend, FailuresAreLoggedOncePerTargetAndMinute) {
  g_lines.clear();
  log_set_syslog_function(capture_line);
  log_open("w2055", LOG_TARGET_SYSLOG, 0);
  log_set_level(7);
  auto* c = new WorkerCollector{};
  c->fwd_socket = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(c->fwd_socket, 0);
  c->targets[0] = ForwardTarget{exporter_from_v4(0x7f000001), 0, 0};
  c->targets[1] = ForwardTarget{exporter_from_v4(0x7f000002), 0, 0};
  c->target_count = 2;
  const uint8_t datagram[24] = {0, 5};
  c->data = datagram;
  c->length = sizeof datagram;
  c->exporter = exporter_from_v4(0x7f000009);
  c->exporter_port = 2055;
  for (int i = 0; i < 1000; ++i) forward_send(c);
  close(c->fwd_socket);
  EXPECT_EQ(c->counters.total.num_fwd, 0u);
  int lines = 0;
  for (const std::string& line : g_lines) {
    if (line.find("forwarding error:") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(line.find("127.0.0."), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 2);
  delete c;
  log_close();
  log_set_syslog_function(nullptr);
}

// A copy with the exporter's address cannot cross families: an IPv4 packet has no room for an IPv6
// source, and the other way round. Each such copy is counted and not sent, with one line per target
// and minute; the plain targets of the same collector are served as ever.
TEST(ForwardSend, SpoofAcrossFamiliesIsRefusedAndCounted) {
  g_lines.clear();
  log_set_syslog_function(capture_line);
  log_open("w2055", LOG_TARGET_SYSLOG, 0);
  log_set_level(7);
  ExporterAddress six{};
  ASSERT_EQ(exporter_parse("::1", &six), kExporterParseOk);
  const struct {
    const char* what;
    ExporterAddress exporter;
    ExporterAddress target;
  } cases[] = {
      {"IPv6 exporter, IPv4 target", six, exporter_from_v4(0x7f000001)},
      {"IPv4 exporter, IPv6 target", exporter_from_v4(0x7f000009), six},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    g_lines.clear();
    auto c = std::make_unique<WorkerCollector>();
    c->fwd_socket = socket(AF_INET, SOCK_DGRAM, 0);
    c->raw_socket = -1;  // even without raw sockets nothing goes out from another address
    c->raw_socket6 = -1;
    c->targets[0] = ForwardTarget{k.target, 9, 1};
    c->target_count = 1;
    const uint8_t datagram[24] = {0, 5};
    c->data = datagram;
    c->length = sizeof datagram;
    c->exporter = k.exporter;
    c->exporter_port = 2055;
    for (int i = 0; i < 500; ++i) forward_send(c.get());
    close(c->fwd_socket);
    EXPECT_EQ(c->counters.total.num_fwd, 0u);
    EXPECT_EQ(c->counters.total.num_fwd_refused, 500u);
    EXPECT_EQ(c->counters.hour.num_fwd_refused, 500u);
    int lines = 0;
    for (const std::string& line : g_lines)
      lines += line.find("are of different address families") != std::string::npos;
    EXPECT_EQ(lines, 1);
  }
  log_close();
  log_set_syslog_function(nullptr);
}

// The IPv6 packet of a copy with the exporter's address: header fields, and a UDP checksum that
// verifies over the pseudo-header (a receiver drops IPv6 UDP without one).
TEST(ForwardSend, SpoofedIpv6PacketIsWhole) {
  sockaddr_in6 exporter{};
  exporter.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::9", &exporter.sin6_addr);
  exporter.sin6_port = htons(2055);
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &target.sin6_addr);
  target.sin6_port = htons(9995);
  for (size_t length : {size_t{0}, size_t{1}, size_t{25}, kSpoofMaxPacket - kSpoofHeaders6}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> datagram(length);
    for (size_t i = 0; i < length; ++i) datagram[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> packet(kSpoofMaxPacket);
    ASSERT_EQ(spoof_build6(packet.data(), datagram.data(), length, &exporter, &target),
              kSpoofHeaders6 + length);
    EXPECT_EQ(packet[0] >> 4, 6);
    EXPECT_EQ(packet[4] << 8 | packet[5], static_cast<int>(8 + length));  // payload length
    EXPECT_EQ(packet[6], IPPROTO_UDP);
    EXPECT_EQ(memcmp(packet.data() + 8, &exporter.sin6_addr, 16), 0);
    EXPECT_EQ(memcmp(packet.data() + 24, &target.sin6_addr, 16), 0);
    EXPECT_EQ(packet[40] << 8 | packet[41], 2055);
    EXPECT_EQ(packet[42] << 8 | packet[43], 9995);
    if (length > 0) {
      EXPECT_EQ(memcmp(packet.data() + 48, datagram.data(), length), 0);
    }
    // The one's-complement sum over pseudo-header, header and payload, checksum included, is 0xffff.
    uint64_t sum = 0;
    auto add = [&sum](const uint8_t* p, size_t n) {
      for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
      if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
    };
    add(packet.data() + 8, 32);
    sum += 8 + length + IPPROTO_UDP;
    add(packet.data() + 40, 8 + length);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
    EXPECT_NE(packet[46] << 8 | packet[47], 0);
  }
  std::vector<uint8_t> packet(kSpoofMaxPacket);
  std::vector<uint8_t> big(kSpoofMaxPacket - kSpoofHeaders6 + 1);
  EXPECT_EQ(spoof_build6(packet.data(), big.data(), big.size(), &exporter, &target), 0u);
}

}  // namespace
