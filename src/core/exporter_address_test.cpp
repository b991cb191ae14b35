#include "core/exporter_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string text_of(const ExporterAddress& a) {
  char text[kExporterTextSize];
  return exporter_to_string(a, text);
}

// Device rows are written by hand: each form of an address is the same exporter, and what cannot be
// told apart on a worker's socket is refused.
TEST(ExporterAddress, ParsesDeviceRowsOfBothFamilies) {
  const struct {
    const char* row;
    int rc;
    const char* shown;
  } cases[] = {
      {"192.0.2.1", kExporterParseOk, "192.0.2.1"},
      {"::ffff:192.0.2.1", kExporterParseOk, "192.0.2.1"},  // the mapped form is the IPv4 device
      {"::FFFF:c000:0201", kExporterParseOk, "192.0.2.1"},
      {"2001:db8::1", kExporterParseOk, "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", kExporterParseOk, "2001:db8::1"},
      {"::1", kExporterParseOk, "::1"},
      {"fe80::1%eth0", kExporterParseScoped, nullptr},
      {"fe80::1", kExporterParseLinkLocal, nullptr},
      {"febf::1", kExporterParseLinkLocal, nullptr},
      {"fec0::1", kExporterParseOk, "fec0::1"},
      {"", kExporterParseBad, nullptr},
      {"router1", kExporterParseBad, nullptr},
      {"2001:db8::1::2", kExporterParseBad, nullptr},
      {"192.0.2.300", kExporterParseBad, nullptr},
      {"[2001:db8::1]", kExporterParseBad, nullptr},
  };
  for (const auto& c : cases) {
    ExporterAddress a{};
    EXPECT_EQ(exporter_parse(c.row, &a), c.rc) << c.row;
    if (c.rc == kExporterParseOk) {
      EXPECT_EQ(text_of(a), c.shown) << c.row;
    }
  }
  ExporterAddress a{};
  EXPECT_EQ(exporter_parse(nullptr, &a), kExporterParseBad);
}

// A sender on a dual-stack socket that came over IPv4 arrives IPv4-mapped: it is the same exporter
// as one read from an IPv4 socket, with the same rt.
TEST(ExporterAddress, SendersOfBothSocketFamiliesAgree) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(2055);
  inet_pton(AF_INET, "198.51.100.7", &v4.sin_addr);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(2056);
  inet_pton(AF_INET6, "::ffff:198.51.100.7", &mapped.sin6_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(2057);
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);

  uint16_t port = 0;
  const ExporterAddress a = exporter_from_sockaddr(reinterpret_cast<sockaddr*>(&v4), &port);
  EXPECT_EQ(port, 2055);
  const ExporterAddress b = exporter_from_sockaddr(reinterpret_cast<sockaddr*>(&mapped), &port);
  EXPECT_EQ(port, 2056);
  const ExporterAddress c = exporter_from_sockaddr(reinterpret_cast<sockaddr*>(&v6), &port);
  EXPECT_EQ(port, 2057);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(exporter_is_v4(a));
  EXPECT_EQ(exporter_v4(a), 0xC6336407u);
  EXPECT_EQ(exporter_from_v4(0xC6336407u), a);
  EXPECT_NE(a, c);
  EXPECT_FALSE(exporter_is_v4(c));
  EXPECT_EQ(exporter_v4(c), 0u);  // rt of an IPv6 exporter
  EXPECT_EQ(text_of(c), "2001:db8::7");
  EXPECT_EQ(exporter_hash(a), exporter_hash(b));
  // 0.0.0.0 and :: are different exporters; neither is taken for the other.
  EXPECT_NE(exporter_from_v4(0), ExporterAddress{});
  EXPECT_TRUE(exporter_is_v6(c));
  EXPECT_FALSE(exporter_is_v6(a));
  EXPECT_FALSE(exporter_is_v6(ExporterAddress{}));  // what a collector holds before any datagram
}

// Only the mapped form ::ffff:a.b.c.d is an IPv4 exporter: an address that differs from it in any
// one byte of its first twelve (the IPv4-compatible ::a.b.c.d, ::fffe:..., 64:ff9b::a.b.c.d ...) is
// an IPv6 exporter, whatever its last four bytes.
TEST(ExporterAddress, OnlyTheMappedFormIsIpv4) {
  const ExporterAddress mapped = exporter_from_v4(0xC0000201);
  EXPECT_TRUE(exporter_is_v4(mapped));
  EXPECT_FALSE(exporter_is_v6(mapped));
  for (int byte = 0; byte < 12; ++byte) {
    for (uint8_t bit : {0x01, 0x80}) {
      ExporterAddress a = mapped;
      a.bytes[byte] ^= bit;
      SCOPED_TRACE("byte " + std::to_string(byte) + " bit " + std::to_string(bit));
      EXPECT_FALSE(exporter_is_v4(a));
      EXPECT_TRUE(exporter_is_v6(a));
      EXPECT_EQ(exporter_v4(a), 0u);
    }
  }
}

}  // namespace
