#include "anomaly/host_table6.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr MapSecret kKnown{{0x0123456789abcdefULL, 0xfedcba9876543211ULL}};

Address6 address(uint64_t high, uint64_t low) {
  Address6 a{};
  for (int i = 0; i < 8; ++i) {
    a.b[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    a.b[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return a;
}

// IPv6 sources that a sender who knows the secret would send: all with one home slot in every
// table of up to 4096 slots.
std::vector<Address6> colliding_sources(size_t n) {
  std::vector<Address6> out;
  const uint64_t home = map_hash(address6_key(address(0x20010db800000000ULL, 0).b), kKnown) & 0xfff;
  for (uint64_t low = 1; out.size() < n; ++low) {
    const Address6 a = address(0x20010db800000000ULL, low);
    if ((map_hash(address6_key(a.b), kKnown) & 0xfff) == home) out.push_back(a);
  }
  return out;
}

TEST(HostTable6, CollidingSourcesUnderAKnownSecretCostABoundedProbeEach) {
  const auto sources = colliding_sources(400);
  HostTable6 hosts(kKnown);
  uint64_t most = 0;
  uint32_t numbered = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Address6& a : sources) {
      const uint64_t before = hosts.probes();
      uint32_t id = 0;
      if (hosts.number(a.b, 1000000, &id) && round == 0) ++numbered;
      most = std::max(most, hosts.probes() - before);
    }
  }
  // One cluster of all 400 would cost the last rows hundreds of slots each; a refused host reads
  // its cluster at most once before and once after the table grows.
  EXPECT_LE(most, 4 * kMapMaxProbe);
  EXPECT_LE(hosts.probes(), sources.size() * 2 * 2 * kMapMaxProbe);
  EXPECT_LE(numbered, 2 * kMapMaxProbe);
  EXPECT_GT(numbered, 0u);
}

TEST(HostTable6, TheSameSourcesUnderARandomSecretAllGetNumbers) {
  const auto sources = colliding_sources(400);
  HostTable6 hosts;
  for (size_t i = 0; i < sources.size(); ++i) {
    uint32_t id = 99999;
    ASSERT_TRUE(hosts.number(sources[i].b, 1000000, &id));
    EXPECT_EQ(id, i);
  }
  EXPECT_LT(hosts.probes(), sources.size() * 8);
}

TEST(HostTable6, NumbersInArrivalRanksInAddressOrderUpToTheBound) {
  HostTable6 hosts;
  const char* texts[] = {"2001:db8::3", "::1", "2001:db8::2", "ff02::1", "2001:db8::3"};
  std::vector<uint32_t> ids;
  for (const char* t : texts) {
    Address6 a{};
    ASSERT_EQ(inet_pton(AF_INET6, t, a.b), 1);
    uint32_t id = 0;
    ASSERT_TRUE(hosts.number(a.b, 4, &id));
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 0}));
  Address6 extra{};
  extra.b[0] = 0xfe;
  uint32_t id = 0;
  EXPECT_FALSE(hosts.number(extra.b, 4, &id));  // a fifth host is beyond the bound
  hosts.order();
  const std::vector<uint32_t> ranks = {hosts.rank(0), hosts.rank(1), hosts.rank(2), hosts.rank(3)};
  EXPECT_EQ(ranks, (std::vector<uint32_t>{2, 0, 1, 3}));
  char text[INET6_ADDRSTRLEN];
  std::vector<std::string> in_order;
  for (uint32_t r = 0; r < 4; ++r) {
    uint8_t a[16];
    hosts.address_of_rank(r, a);
    in_order.push_back(inet_ntop(AF_INET6, a, text, sizeof text));
  }
  EXPECT_EQ(in_order, (std::vector<std::string>{"::1", "2001:db8::2", "2001:db8::3", "ff02::1"}));
  hosts.clear();
  EXPECT_EQ(hosts.size(), 0u);
  EXPECT_TRUE(hosts.number(extra.b, 4, &id));
  EXPECT_EQ(id, 0u);
}

// A prefetch is a hint: before the first host (no table yet), of hosts numbered and not, it gives no
// number, reads no slot and leaves the next numbers as they would be.
TEST(HostTable6, PrefetchingChangesNothing) {
  HostTable6 hosts(kKnown);
  const Address6 a = address(0x20010db800000000ULL, 1);
  const Address6 b = address(0x20010db800000000ULL, 2);
  hosts.prefetch_pair(a.b, b.b);
  EXPECT_EQ(hosts.size(), 0u);
  uint32_t sid = 99, did = 99;
  ASSERT_TRUE(hosts.number_pair(a.b, b.b, 10, &sid, &did));
  EXPECT_EQ(sid, 0u);
  EXPECT_EQ(did, 1u);
  const uint64_t probes = hosts.probes();
  const Address6 c = address(0x20010db800000000ULL, 3);
  hosts.prefetch_pair(b.b, c.b);
  EXPECT_EQ(hosts.probes(), probes);
  EXPECT_EQ(hosts.size(), 2u);
  ASSERT_TRUE(hosts.number_pair(c.b, a.b, 10, &sid, &did));
  EXPECT_EQ(sid, 2u);
  EXPECT_EQ(did, 0u);
}

}  // namespace
