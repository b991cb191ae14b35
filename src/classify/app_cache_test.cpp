#include "classify/app_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace {

using Ordered = std::tuple<uint32_t, uint32_t, uint8_t, uint16_t, uint16_t>;

Ordered order(const AppKey& k) {
  return {k.lower, k.higher, k.proto, k.lower_port, k.higher_port};
}

struct Value {
  uint32_t app;
  bool provisional;
  int32_t last_used;
};

// The cache as an ordered map: continuation walks the run in key order, as a search tree does.
struct Reference {
  std::map<Ordered, Value> entries;

  const std::pair<const Ordered, Value>* continuation(const AppKey& k, bool* shared) {
    const std::pair<const Ordered, Value>* latest = nullptr;
    *shared = false;
    for (auto it = entries.lower_bound(Ordered{k.lower, k.higher, k.proto, 0, 0});
         it != entries.end() && std::get<0>(it->first) == k.lower && std::get<1>(it->first) == k.higher &&
         std::get<2>(it->first) == k.proto;
         ++it) {
      if (std::get<3>(it->first) == k.lower_port || std::get<4>(it->first) == k.higher_port) {
        *shared = true;
        return &*it;
      }
      if (latest == nullptr || it->second.last_used > latest->second.last_used) latest = &*it;
    }
    return latest;
  }

  uint32_t prune(int64_t oldest, int64_t now) {
    uint32_t removed = 0;
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.last_used < oldest || it->second.last_used > now) {
        it = entries.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }
};

class ConversationCache : public ::testing::Test {
 protected:
  void SetUp() override { cache_ = app_cache_create(); }
  void TearDown() override { app_cache_destroy(cache_); }

  AppCacheEntry* put(const AppKey& k, uint32_t app, int32_t last_used, bool provisional = false) {
    AppCacheEntry* e = app_cache_insert(cache_, k);
    if (e != nullptr) {
      e->app = app;
      e->last_used = last_used;
      e->provisional = provisional;
    }
    return e;
  }

  void match_ordered_map();
  // Every entry of the cache, as the walk gives them, against the reference.
  void expect_same(const Reference& ref) {
    ASSERT_EQ(app_cache_count(cache_), ref.entries.size());
    std::map<Ordered, Value> seen;
    uint32_t pos = 0;
    while (AppCacheEntry* e = app_cache_next(cache_, &pos)) {
      ASSERT_TRUE(seen.emplace(order(e->key), Value{e->app, e->provisional, e->last_used}).second)
          << "visited twice";
      ASSERT_EQ(app_cache_find(cache_, e->key), e);
    }
    ASSERT_EQ(seen.size(), ref.entries.size());
    for (const auto& [k, v] : ref.entries) {
      auto it = seen.find(k);
      ASSERT_NE(it, seen.end());
      EXPECT_EQ(it->second.app, v.app);
      EXPECT_EQ(it->second.provisional, v.provisional);
      EXPECT_EQ(it->second.last_used, v.last_used);
    }
  }

  AppCache* cache_ = nullptr;
};

TEST_F(ConversationCache, FindInsertAndCount) {
  ASSERT_NE(cache_, nullptr);
  EXPECT_EQ(app_cache_count(nullptr), 0u);
  const AppKey k{10, 20, 6, 40000, 80};
  EXPECT_EQ(app_cache_find(cache_, k), nullptr);
  AppCacheEntry* e = put(k, 80, 1000);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->provisional);
  EXPECT_EQ(app_cache_insert(cache_, k), e);  // an existing key gives its entry back unchanged
  EXPECT_EQ(e->app, 80u);
  EXPECT_EQ(app_cache_count(cache_), 1u);
  // Keys that differ in one field only are other conversations.
  for (const AppKey& other :
       {AppKey{11, 20, 6, 40000, 80}, AppKey{10, 21, 6, 40000, 80}, AppKey{10, 20, 17, 40000, 80},
        AppKey{10, 20, 6, 40001, 80}, AppKey{10, 20, 6, 40000, 81}}) {
    EXPECT_EQ(app_cache_find(cache_, other), nullptr);
  }
}

// Enough entries for several storage chunks and for tables of their own mappings, then a prune deep
// enough to move what is left into smaller storage.
TEST_F(ConversationCache, GrowsAndShrinksWithItsEntries) {
  constexpr uint32_t kEntries = 200000;
  AppCacheEntry* first = put(AppKey{1, 2, 6, 1, 1}, 7, 5);
  for (uint32_t i = 0; i < kEntries; ++i) {
    ASSERT_NE(put(AppKey{i, ~i, 17, static_cast<uint16_t>(i), 6}, i, i % 4 == 0 ? 50 : 10), nullptr);
  }
  EXPECT_EQ(app_cache_find(cache_, AppKey{1, 2, 6, 1, 1}), first);  // never moved while growing
  EXPECT_EQ(app_cache_count(cache_), kEntries + 1);

  EXPECT_EQ(app_cache_prune(cache_, 20, 60), kEntries / 4 * 3 + 1);
  EXPECT_EQ(app_cache_count(cache_), kEntries / 4);
  for (uint32_t i = 0; i < kEntries; ++i) {
    const AppCacheEntry* e = app_cache_find(cache_, AppKey{i, ~i, 17, static_cast<uint16_t>(i), 6});
    if (i % 4 != 0) {
      ASSERT_EQ(e, nullptr) << i;
      continue;
    }
    ASSERT_NE(e, nullptr) << i;
    ASSERT_EQ(e->app, i);
    ASSERT_EQ(e->last_used, 50);
  }
  // Still usable after moving: new entries join and runs continue.
  ASSERT_NE(put(AppKey{4, ~4u, 17, 9, 9}, 99, 50), nullptr);
  bool shared = false;
  EXPECT_EQ(app_cache_continuation(cache_, AppKey{4, ~4u, 17, 4, 1}, &shared)->app, 4u);
  EXPECT_TRUE(shared);
  app_cache_clear(cache_);
  EXPECT_EQ(app_cache_count(cache_), 0u);
  EXPECT_EQ(app_cache_find(cache_, AppKey{0, ~0u, 17, 0, 6}), nullptr);
}

TEST_F(ConversationCache, ContinuationRanksTheRunByPorts) {
  // Inserted out of rank order; the run's choice must not depend on that order.
  put(AppKey{5, 9, 6, 300, 900}, 3, 100);
  put(AppKey{5, 9, 6, 200, 900}, 2, 100);
  put(AppKey{5, 9, 6, 100, 800}, 1, 100);
  put(AppKey{5, 9, 17, 100, 800}, 4, 500);  // same hosts, other protocol
  put(AppKey{5, 8, 6, 100, 800}, 5, 500);   // other hosts
  struct Case {
    AppKey key;
    uint32_t app;  // 0: no run
    bool shared;
  } cases[] = {
      {{5, 9, 6, 999, 900}, 2, true},   // shares the higher port with ranks 200 and 300: 200 first
      {{5, 9, 6, 300, 1}, 3, true},     // shares the lower port
      {{5, 9, 6, 300, 800}, 1, true},   // shares with 100/800 (higher) and 300/900 (lower): lower rank
      {{5, 9, 6, 999, 999}, 1, false},  // equal times: the first in rank
      {{5, 9, 1, 100, 800}, 0, false}, {{5, 7, 6, 100, 800}, 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key.lower_port * 100000 + tc.key.higher_port);
    bool shared = !tc.shared;
    const AppCacheEntry* e = app_cache_continuation(cache_, tc.key, &shared);
    if (tc.app == 0) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->app, tc.app);
    EXPECT_EQ(shared, tc.shared);
  }
  app_cache_find(cache_, AppKey{5, 9, 6, 300, 900})->last_used = 101;
  bool shared = true;
  EXPECT_EQ(app_cache_continuation(cache_, AppKey{5, 9, 6, 999, 999}, &shared)->app, 3u);
  EXPECT_FALSE(shared);
}

TEST_F(ConversationCache, PruneKeepsRunsWhole) {
  // Runs losing their newest, oldest, middle and every entry.
  Reference ref;
  for (uint16_t p = 0; p < 6; ++p) {
    for (uint32_t host = 1; host <= 4; ++host) {
      const int32_t when = (host + p) % 3 == 0 ? 10 : 50;
      const AppKey k{host, 100, 6, p, static_cast<uint16_t>(1000 + p)};
      put(k, host * 10 + p, host == 4 ? 10 : when);
      ref.entries[order(k)] = Value{host * 10 + p, false, host == 4 ? 10 : when};
    }
  }
  EXPECT_EQ(app_cache_prune(cache_, 20, 60), ref.prune(20, 60));
  expect_same(ref);
  bool shared = false;
  EXPECT_EQ(app_cache_continuation(cache_, AppKey{4, 100, 6, 9, 9}, &shared), nullptr);
  for (uint32_t host = 1; host <= 3; ++host) {
    const AppKey probe{host, 100, 6, 60000, 60000};
    const auto* want = ref.continuation(probe, &shared);
    const AppCacheEntry* got = app_cache_continuation(cache_, probe, &shared);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(order(got->key), want->first);
  }
  // Entries that claim a use after `now` go as well.
  const uint32_t left = app_cache_count(cache_);
  EXPECT_EQ(app_cache_prune(cache_, 0, 49), left);
  EXPECT_EQ(app_cache_count(cache_), 0u);
}

// A run that a prune leaves with one entry, then grows again and loses that entry: every port
// choice must follow the entries that are there.
TEST_F(ConversationCache, RunPrunedToOneEntryGrowsAgain) {
  Reference ref;
  auto add = [&](uint16_t lower_port, uint16_t higher_port, int32_t when) {
    const AppKey k{1, 2, 6, lower_port, higher_port};
    put(k, lower_port * 1000u + higher_port, when);
    ref.entries[order(k)] = Value{lower_port * 1000u + higher_port, false, when};
  };
  auto expect_continuations = [&] {
    for (uint16_t lp : {5, 10, 11, 12, 99}) {
      for (uint16_t hp : {20, 30, 40, 99}) {
        SCOPED_TRACE(lp * 1000 + hp);
        bool want_shared = false;
        bool got_shared = false;
        const auto* want = ref.continuation(AppKey{1, 2, 6, lp, hp}, &want_shared);
        const AppCacheEntry* got = app_cache_continuation(cache_, AppKey{1, 2, 6, lp, hp}, &got_shared);
        ASSERT_EQ(got == nullptr, want == nullptr);
        if (got == nullptr) continue;
        EXPECT_EQ(order(got->key), want->first);
        EXPECT_EQ(got_shared, want_shared);
      }
    }
  };
  add(10, 20, 10);
  add(10, 30, 50);
  add(11, 20, 10);
  add(11, 30, 10);
  EXPECT_EQ(app_cache_prune(cache_, 20, 60), ref.prune(20, 60));
  expect_same(ref);
  expect_continuations();
  add(10, 40, 50);
  add(5, 30, 50);
  add(12, 20, 10);
  expect_continuations();
  EXPECT_EQ(app_cache_prune(cache_, 20, 60), ref.prune(20, 60));
  add(10, 30, 10);  // the entry left alone before, now due to go
  EXPECT_EQ(app_cache_prune(cache_, 20, 60), ref.prune(20, 60));
  expect_same(ref);
  expect_continuations();
}

// Random work on a small key space, so that runs, shared ports and equal times are common, against
// the ordered reference; enough entries to grow the tables and the storage, and prunes deep enough
// to shrink them again.
// Once more with hashes made to collide: with the run secret equal to TCP's protocol number, every
// TCP run hashes to 0, so runs must be told apart by their addresses.
TEST_F(ConversationCache, MatchesAnOrderedMap) {
  match_ordered_map();
  app_cache_destroy(cache_);
  const uint64_t seeds[8] = {1, 2, 3, 6, 5, 6, 7, 8};
  cache_ = app_cache_create_seeded(seeds);
  ASSERT_NE(cache_, nullptr);
  match_ordered_map();
}

void ConversationCache::match_ordered_map() {
  Reference ref;
  std::mt19937 rng(12345);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto random_key = [&] {
    return AppKey{1 + pick(4), 1 + pick(4), static_cast<uint8_t>(pick(2) == 0 ? 6 : 17),
                  static_cast<uint16_t>(pick(24)), static_cast<uint16_t>(pick(24))};
  };
  for (int round = 0; round < 3; ++round) {
    for (int op = 0; op < 20000; ++op) {
      const AppKey k = random_key();
      const uint32_t kind = pick(10);
      if (kind < 6) {
        const Value v{pick(1000), pick(2) == 0, static_cast<int32_t>(100 + pick(8))};
        AppCacheEntry* e = app_cache_insert(cache_, k);
        ASSERT_NE(e, nullptr);
        auto [it, added] = ref.entries.try_emplace(order(k), Value{0, false, 0});
        EXPECT_EQ(e->app, it->second.app);
        EXPECT_EQ(e->last_used, it->second.last_used);
        e->app = v.app;
        e->provisional = v.provisional;
        e->last_used = v.last_used;
        it->second = v;
      } else if (kind < 9) {
        bool want_shared = false;
        bool got_shared = false;
        const auto* want = ref.continuation(k, &want_shared);
        const AppCacheEntry* got = app_cache_continuation(cache_, k, &got_shared);
        ASSERT_EQ(got == nullptr, want == nullptr);
        if (got != nullptr) {
          ASSERT_EQ(order(got->key), want->first);
          ASSERT_EQ(got_shared, want_shared);
        }
      } else {
        const AppCacheEntry* got = app_cache_find(cache_, k);
        ASSERT_EQ(got != nullptr, ref.entries.count(order(k)) == 1);
      }
      if (op % 5000 == 4999) {
        const int64_t oldest = 100 + pick(4);
        EXPECT_EQ(app_cache_prune(cache_, oldest, 106), ref.prune(oldest, 106));
        expect_same(ref);
      }
    }
    // All but the entries last used at 106 go: the storage is rebuilt smaller and must hold exactly
    // what is left.
    EXPECT_EQ(app_cache_prune(cache_, 106, 200), ref.prune(106, 200));
    expect_same(ref);
  }
  // Many address pairs with a conversation or two each: runs of one are found through their run
  // slot, which must not be taken for another run's.
  for (uint32_t i = 0; i < 3000; ++i) {
    const AppKey k{1000 + i, 9000 + i / 2, static_cast<uint8_t>(i % 3 == 0 ? 17 : 6), 40000, 80};
    const AppKey second{k.lower, k.higher, k.proto, 40001, 80};
    for (int n = 0; n < (i % 5 == 0 ? 2 : 1); ++n) {
      const AppKey& key = n == 0 ? k : second;
      ASSERT_NE(put(key, i, static_cast<int32_t>(100 + i % 8)), nullptr);
      ref.entries[order(key)] = Value{i, false, static_cast<int32_t>(100 + i % 8)};
    }
  }
  expect_same(ref);
  for (uint32_t i = 0; i < 3000; i += 7) {
    bool want_shared = false;
    bool got_shared = false;
    const AppKey k{1000 + i, 9000 + i / 2, static_cast<uint8_t>(i % 3 == 0 ? 17 : 6), 40002, 443};
    const auto* want = ref.continuation(k, &want_shared);
    const AppCacheEntry* got = app_cache_continuation(cache_, k, &got_shared);
    ASSERT_EQ(got == nullptr, want == nullptr);
    if (got != nullptr) {
      ASSERT_EQ(order(got->key), want->first);
    }
  }
  EXPECT_EQ(app_cache_prune(cache_, 104, 200), ref.prune(104, 200));
  expect_same(ref);
  app_cache_clear(cache_);
  ref.entries.clear();
  expect_same(ref);
  const AppKey k{1, 2, 6, 3, 4};
  ASSERT_NE(put(k, 9, 100), nullptr);
  EXPECT_EQ(app_cache_find(cache_, k)->app, 9u);
  EXPECT_EQ(app_cache_count(cache_), 1u);
}

// Two runs of thousands of entries with random ports, prunes that take the lowest ranks of many
// ports, and continuations that use their choice as the classifier does; the choice must stay the
// one of a walk in key order, also where no entry shares a port.
TEST_F(ConversationCache, ContinuationMatchesAnOrderedMapOnLongRuns) {
  // Runs of up to 10000 entries: the bound on a run (its own test below) is lifted here.
  app_cache_set_run_limit(cache_, kAppCacheLimit);
  Reference ref;
  std::mt19937 rng(777);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto port = [&](uint32_t n) { return static_cast<uint16_t>(pick(n)); };
  for (int round = 0; round < 3; ++round) {
    for (int op = 0; op < 12000; ++op) {
      const uint32_t kind = pick(10);
      const uint32_t lower = 1 + pick(2);
      if (kind < 6) {
        const AppKey k{lower, 9, 17, port(100), port(100)};
        const Value v{pick(1000), pick(2) == 0, static_cast<int32_t>(100 + pick(8))};
        ASSERT_NE(put(k, v.app, v.last_used, v.provisional), nullptr);
        ref.entries[order(k)] = v;
      } else if (kind < 9) {
        // A quarter of the probes share no port with any entry.
        const bool stranger = pick(4) == 0;
        const AppKey k{lower, 9, 17, stranger ? static_cast<uint16_t>(100 + port(20)) : port(100),
                       stranger ? static_cast<uint16_t>(100 + port(20)) : port(120)};
        bool want_shared = false;
        bool got_shared = false;
        const auto* want = ref.continuation(k, &want_shared);
        AppCacheEntry* got = app_cache_continuation(cache_, k, &got_shared);
        ASSERT_EQ(got == nullptr, want == nullptr);
        if (got == nullptr) continue;
        ASSERT_EQ(order(got->key), want->first);
        ASSERT_EQ(got_shared, want_shared);
        const int32_t now = static_cast<int32_t>(100 + pick(8));
        got->last_used = now;
        ref.entries[want->first].last_used = now;
      } else {
        const AppKey k{lower, 9, 17, port(100), port(100)};
        ASSERT_EQ(app_cache_find(cache_, k) != nullptr, ref.entries.count(order(k)) == 1);
      }
      if (op % 3000 == 2999) {
        const int64_t oldest = 100 + pick(4);
        EXPECT_EQ(app_cache_prune(cache_, oldest, 107), ref.prune(oldest, 107));
        expect_same(ref);
      }
    }
    EXPECT_EQ(app_cache_prune(cache_, 105, 200), ref.prune(105, 200));
    expect_same(ref);
  }
}

}  // namespace

namespace {

AppKey flood_key(uint32_t i) {
  return AppKey{0x0A000000 + i, 0xC0A80000 + (i * 7919u) % 65536, static_cast<uint8_t>(i % 2 ? 6 : 17),
                static_cast<uint16_t>(1024 + i % 60000), static_cast<uint16_t>(80 + i % 3)};
}

TEST_F(ConversationCache, FullCacheDropsTheLeastRecentlyUsedFirst) {
  constexpr uint32_t kLimit = 1000;
  app_cache_set_limit(cache_, kLimit);
  // 100 new conversations a second; the first 50 keep being used, as a long-lived conversation is.
  constexpr uint32_t kKept = 50;
  constexpr uint32_t kTotal = 20000;
  std::vector<int32_t> inserted_at(kTotal);
  for (uint32_t i = 0; i < kTotal; ++i) {
    const int32_t now = 1000 + static_cast<int32_t>(i / 100);
    for (uint32_t k = 0; k < kKept && i % 100 == 0 && i > 0; ++k) {
      AppCacheEntry* e = app_cache_find(cache_, flood_key(k));
      ASSERT_NE(e, nullptr) << "a conversation in use was dropped at " << i;
      e->last_used = now;
    }
    ASSERT_NE(put(flood_key(i), i, now), nullptr);
    inserted_at[i] = now;
    ASSERT_LE(app_cache_count(cache_), kLimit);
  }
  EXPECT_EQ(app_cache_evicted(cache_), kTotal - app_cache_count(cache_));
  EXPECT_GE(app_cache_count(cache_), kLimit - kLimit / 8);

  // What was dropped was among the least recently used: of what is kept (but for the conversations
  // in use), at most the eighth the sweep has yet to pass is older than the newest one dropped.
  int32_t newest_dropped = INT32_MIN;
  Reference ref;
  std::vector<int32_t> kept_uses;
  for (uint32_t i = 0; i < kTotal; ++i) {
    const AppKey k = flood_key(i);
    AppCacheEntry* e = app_cache_find(cache_, k);
    if (e == nullptr) {
      newest_dropped = std::max(newest_dropped, inserted_at[i]);
    } else {
      if (i >= kKept) kept_uses.push_back(e->last_used);
      ref.entries[order(k)] = Value{e->app, e->provisional, e->last_used};
    }
  }
  const auto older =
      std::count_if(kept_uses.begin(), kept_uses.end(), [&](int32_t used) { return used < newest_dropped; });
  EXPECT_LE(older, static_cast<long>(kLimit / 8));
  EXPECT_GE(newest_dropped, 1000 + static_cast<int32_t>(kTotal / 100) - 12);
  for (uint32_t k = 0; k < kKept; ++k) EXPECT_NE(app_cache_find(cache_, flood_key(k)), nullptr);
  expect_same(ref);
  // The indexes still find the conversations of a run.
  bool shared = false;
  const AppKey last = flood_key(kTotal - 1);
  AppCacheEntry* e = app_cache_continuation(
      cache_, AppKey{last.lower, last.higher, last.proto, 1, last.higher_port}, &shared);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(shared);
}

TEST_F(ConversationCache, FloodWithinOneSecondStaysWithinTheBound) {
  constexpr uint32_t kLimit = 4096;
  app_cache_set_limit(cache_, kLimit);
  for (uint32_t i = 0; i < 100000; ++i) {
    ASSERT_NE(put(flood_key(i), i, 5000), nullptr);
    ASSERT_LE(app_cache_count(cache_), kLimit);
  }
  EXPECT_EQ(app_cache_evicted(cache_), 100000 - app_cache_count(cache_));
  // The newest conversation is always kept, and a prune of nothing old leaves the rest alone.
  EXPECT_NE(app_cache_find(cache_, flood_key(99999)), nullptr);
  const uint32_t n = app_cache_count(cache_);
  EXPECT_EQ(0u, app_cache_prune(cache_, 4000, 5000));
  EXPECT_EQ(n, app_cache_count(cache_));
}

// A sender makes one run long with flows that each get an entry (a well-known port on one side),
// then repeats a flow that shares no port with any of them: that flow is never stored, so without a
// bound every repetition walks the whole run. The first walk cuts the run back to the bound, oldest
// first; later walks read no more than the bound; the chosen entry is the walk's as before.
TEST_F(ConversationCache, LongRunIsCutBackByTheWalkThatMeetsIt) {
  constexpr uint32_t kLong = 5000;
  constexpr uint32_t kStrangers = 2000;
  Reference ref;
  for (uint32_t i = 0; i < kLong; ++i) {
    const AppKey k{7, 9, 6, static_cast<uint16_t>(1 + i % 1000), static_cast<uint16_t>(2000 + i)};
    const int32_t used = static_cast<int32_t>(100 + i / 10);
    ASSERT_NE(put(k, i, used), nullptr);
    ref.entries[order(k)] = Value{i, false, used};
  }
  const AppKey stranger{7, 9, 6, 40000, 40001};
  bool want_shared = false;
  const auto* want = ref.continuation(stranger, &want_shared);
  ASSERT_NE(want, nullptr);
  for (uint32_t n = 0; n < kStrangers; ++n) {
    bool shared = true;
    AppCacheEntry* e = app_cache_continuation(cache_, stranger, &shared);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(shared);
    EXPECT_EQ(order(e->key), want->first);
  }
  EXPECT_LE(app_cache_walked(cache_), kLong + uint64_t{kStrangers} * kAppRunLimit);
  EXPECT_EQ(app_cache_count(cache_), kAppRunLimit);
  EXPECT_EQ(app_cache_trimmed(cache_), kLong - kAppRunLimit);
  // The most recently used stayed: every entry kept is at least as young as every one dropped.
  int32_t oldest_kept = INT32_MAX;
  uint32_t pos = 0;
  while (AppCacheEntry* e = app_cache_next(cache_, &pos)) {
    oldest_kept = std::min(oldest_kept, e->last_used);
    ASSERT_EQ(app_cache_find(cache_, e->key), e);
  }
  EXPECT_GE(oldest_kept, static_cast<int32_t>(100 + (kLong - kAppRunLimit) / 10));
  // Conversations sharing a port are still found through the port indexes of what is left.
  bool shared = false;
  const AppKey newest{7, 9, 6, static_cast<uint16_t>(1 + (kLong - 1) % 1000), 1};
  AppCacheEntry* e = app_cache_continuation(cache_, newest, &shared);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(shared);
}

// Runs within the bound are never cut: the same walks leave every entry in place.
TEST_F(ConversationCache, RunWithinTheBoundIsLeftWhole) {
  for (uint32_t i = 0; i < kAppRunLimit; ++i) {
    ASSERT_NE(put(AppKey{7, 9, 17, static_cast<uint16_t>(i + 1), 53}, i, 100), nullptr);
  }
  bool shared = false;
  for (int n = 0; n < 10; ++n)
    ASSERT_NE(app_cache_continuation(cache_, AppKey{7, 9, 17, 9999, 9998}, &shared), nullptr);
  EXPECT_EQ(app_cache_count(cache_), kAppRunLimit);
  EXPECT_EQ(app_cache_trimmed(cache_), 0u);
}

}  // namespace
