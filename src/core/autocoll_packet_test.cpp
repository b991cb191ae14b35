#include "core/autocoll_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// An IPv4 datagram with an IP header of `ip_header` bytes, UDP to `port`, NetFlow `version` and
// export time `when`, cut to `length` bytes as the capture would.
std::vector<uint8_t> datagram(size_t ip_header, uint16_t port, uint16_t version, uint32_t when,
                              size_t length) {
  std::vector<uint8_t> p(ip_header + 8 + 24, 0);
  p[0] = static_cast<uint8_t>(0x40 | ip_header / 4);
  size_t u = ip_header;
  p[u + 2] = static_cast<uint8_t>(port >> 8);
  p[u + 3] = static_cast<uint8_t>(port);
  p[u + 8] = static_cast<uint8_t>(version >> 8);
  p[u + 9] = static_cast<uint8_t>(version);
  const size_t at = version == 10 ? u + 12 : u + 16;
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(when >> (24 - 8 * i));
  p.resize(length);
  return p;
}

TEST(AutocollPacket, ReadsOnlyWhatWasReceived) {
  struct Case {
    size_t ip_header, length;
    int result;
  } cases[] = {
      {20, 41, 0}, {20, 40, -1}, {20, 1, -1}, {24, 45, 0}, {24, 44, -1}, {60, 81, 0}, {60, 80, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ip_header << "/" << c.length);
    // Exactly `length` bytes on the heap: a read past them is caught by the address checker.
    std::vector<uint8_t> p = datagram(c.ip_header, 2056, 5, 0x01020304, c.length);
    p.shrink_to_fit();
    AutocollPacket out{};
    ASSERT_EQ(autocoll_inspect(p.data(), p.size(), &out), c.result);
    if (c.result == 0) {
      EXPECT_EQ(out.port, 2056);
      EXPECT_EQ(out.version, 5);
      EXPECT_EQ(out.export_time, 0x01020304u);
    }
  }
  AutocollPacket out{};
  EXPECT_EQ(autocoll_inspect(nullptr, 0, &out), -1);
}

// IPFIX puts its export time where the older versions keep the uptime: each version is read at
// its own offset, never at the other's.
TEST(AutocollPacket, ExportTimeWhereEachVersionKeepsIt) {
  const uint32_t uptime_or_time = 0x11223344, time_or_sequence = 0x55667788;
  struct Case {
    uint16_t version;
    uint32_t export_time;
  } cases[] = {{1, time_or_sequence}, {5, time_or_sequence}, {9, time_or_sequence}, {10, uptime_or_time}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<uint8_t> p = datagram(20, 4739, c.version, 0, 48);
    for (int i = 0; i < 4; ++i) {
      p[28 + 4 + i] = static_cast<uint8_t>(uptime_or_time >> (24 - 8 * i));
      p[28 + 8 + i] = static_cast<uint8_t>(time_or_sequence >> (24 - 8 * i));
    }
    AutocollPacket out{};
    ASSERT_EQ(autocoll_inspect(p.data(), p.size(), &out), 0);
    EXPECT_EQ(out.version, c.version);
    EXPECT_EQ(out.export_time, c.export_time);
  }
}

TEST(AutocollPacket, VersionsAndClock) {
  for (uint16_t v = 0; v < 12; ++v) {
    bool listed = v == 1 || v == 5 || v == 6 || v == 7 || v == 9 || v == 10;
    EXPECT_EQ(autocoll_version_listed(v), listed) << v;
  }
  EXPECT_FALSE(autocoll_version_listed(0x0500));  // little-endian 5 is not 5
  const time_t now = 1800000000;
  struct Case {
    int64_t offset;
    bool plausible;
  } cases[] = {{0, true},      {86400, true},   {-86400, true},
               {86401, false}, {-86401, false}, {-2 * 86400, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(autocoll_time_plausible(static_cast<uint32_t>(now + c.offset), now), c.plausible) << c.offset;
  }
  // Far from now in either direction of the 32-bit range.
  EXPECT_FALSE(autocoll_time_plausible(0, now));
  EXPECT_FALSE(autocoll_time_plausible(0xffffffffu, now));
}

TEST(AutocollPacket, DeviceNameKeepsWholeCharacters) {
  struct Case {
    std::string name, kept;
  } cases[] = {
      {"edge", "edge"},
      {std::string(31, 'a'), std::string(31, 'a')},
      {std::string(40, 'a'), std::string(31, 'a')},
      {std::string(30, 'a') + "\xc3\xa9", std::string(30, 'a')},  // 2-byte character across the cut
      {std::string(29, 'a') + "\xc3\xa9", std::string(29, 'a') + "\xc3\xa9"},  // ends exactly at 31
      {std::string(29, 'a') + "\xe2\x82\xac", std::string(29, 'a')},           // 3-byte character across it
      {std::string(28, 'a') + "\xe2\x82\xac" + "b", std::string(28, 'a') + "\xe2\x82\xac"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[32];
    memset(out, 'x', sizeof out);
    autocoll_copy_name(out, sizeof out, c.name.c_str());
    EXPECT_EQ(std::string(out), c.kept) << c.name;
  }
}

}  // namespace
