#include "anomaly/flat_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr MapSecret kKnown{{0x0123456789abcdefULL, 0xfedcba9876543211ULL}};

// Keys that a sender who knows the secret would send: every one with the same low 12 bits of hash,
// so that they share a home slot in every table of up to 4096 slots.
std::vector<MapKey> colliding_keys(size_t n) {
  std::vector<MapKey> keys;
  const uint32_t b = 17 << 8 | 6;
  const uint64_t home = map_hash(MapKey{0, b}, kKnown) & 0xfff;
  for (uint64_t a = 1; keys.size() < n; ++a) {
    const MapKey k{a << 32 | 0x0a000001, b};
    if ((map_hash(k, kKnown) & 0xfff) == home) keys.push_back(k);
  }
  return keys;
}

struct Feed {
  uint64_t counting_probes = 0;  // slots read while new entries could still be made
  uint64_t max_probes = 0;       // the most slots one row read once no new entry could be made
  uint32_t stored = 0;
};

// Counts every key once, as rows of a detector do, then counts them all again with no room for new
// entries (the detector's bound reached).
Feed feed(FlatMap<uint64_t>& map, const std::vector<MapKey>& keys) {
  Feed f;
  for (bool may_create : {true, false}) {
    for (const MapKey& k : keys) {
      const uint64_t before = map.probes();
      bool created = false;
      if (uint64_t* v = map.find_or_insert(k, may_create, created)) ++*v;
      if (created) ++f.stored;
      if (may_create) {
        f.counting_probes += map.probes() - before;
      } else {
        f.max_probes = std::max(f.max_probes, map.probes() - before);
      }
    }
  }
  return f;
}

TEST(FlatMap, KeysCollidingUnderAKnownSecretCostABoundedProbeEach) {
  const auto keys = colliding_keys(400);
  FlatMap<uint64_t> map(kKnown);
  const Feed f = feed(map, keys);
  // One cluster of all 400 would make the last rows read hundreds of slots each. The table grows
  // while it is sparse enough to try, then refuses what its clusters cannot take.
  EXPECT_LE(f.max_probes, 2 * kMapMaxProbe);
  EXPECT_LE(f.counting_probes, keys.size() * 2 * kMapMaxProbe);
  EXPECT_LE(f.stored, 2 * kMapMaxProbe);
  EXPECT_GT(f.stored, 0u);
  EXPECT_LE(map.reach(), 2 * kMapMaxProbe);
  EXPECT_LE(map.capacity(), 32 * f.stored);
}

TEST(FlatMap, TheSameKeysUnderARandomSecretSpread) {
  const auto keys = colliding_keys(400);
  FlatMap<uint64_t> map;
  const Feed f = feed(map, keys);
  EXPECT_EQ(f.stored, keys.size());
  EXPECT_EQ(map.size(), keys.size());
  EXPECT_LT(map.reach(), kMapMaxProbe / 2);
  EXPECT_LT(map.probes(), keys.size() * 2 * 8);
  EXPECT_LE(f.max_probes, map.reach() + 1);
  for (const MapKey& k : keys) {
    const uint64_t* v = map.find(k);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 2u);
  }
}

TEST(FlatMap, TwoTablesDrawDifferentSecrets) {
  FlatMap<uint64_t> a;
  FlatMap<uint64_t> b;
  // Ordinary keys all land; two tables put the same keys in different orders.
  std::vector<uint64_t> order_a;
  std::vector<uint64_t> order_b;
  for (uint64_t i = 0; i < 1000; ++i) {
    bool created = false;
    ASSERT_NE(a.find_or_insert(MapKey{i, 0}, true, created), nullptr);
    ASSERT_NE(b.find_or_insert(MapKey{i, 0}, true, created), nullptr);
  }
  a.each([&](const FlatMap<uint64_t>::Entry& e) { order_a.push_back(e.key.a); });
  b.each([&](const FlatMap<uint64_t>::Entry& e) { order_b.push_back(e.key.a); });
  EXPECT_EQ(order_a.size(), 1000u);
  EXPECT_NE(order_a, order_b);
}

}  // namespace
