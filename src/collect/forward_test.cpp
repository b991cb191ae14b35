#include "collect/forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

}  // namespace
