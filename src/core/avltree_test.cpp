/*
 * Drives the tree through its public calls and compares the outcome with a std::set, with small
 * hand-made cases and with the structural self-check. Trees from make_tree hold heap items that
 * their release function deletes, while lookups use stack probes that have the key at the same
 * offset.
 */
#include "core/avltree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "core/avltree_check.h"

namespace {

struct Item {
  // Has to stay the first field: avl_cmp_u32 reads the key at offset 0 of the item.
  uint32_t key;
  int payload;
};

// Global because the release callback gets nothing but the item; a test that reads it resets it
// first.
int g_released = 0;
void count_release(void* item) {
  ++g_released;
  delete static_cast<Item*>(item);
}

// With no key function the item's address is the key, and the comparator reads the number behind
// it.
avltree* make_tree() {
  return avltree_create(nullptr, avl_cmp_u32, count_release);
}

std::vector<uint32_t> walk(avltree* t) {
  std::vector<uint32_t> keys;
  AvlIterator it{};
  for (void* p = avltree_first(&it, t); p != nullptr; p = avltree_next(&it)) {
    keys.push_back(static_cast<Item*>(p)->key);
  }
  return keys;
}

TEST(AvlTree, RandomInsertDeleteKeepsInvariantsAgainstReference) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    g_released = 0;
    avltree* t = make_tree();
    std::set<uint32_t> ref;
    int live_items = 0;
    for (int op = 0; op < 3000; ++op) {
      // Only 500 keys for 3000 operations, so duplicates, hits and misses all come up often.
      uint32_t key = rng() % 500;
      if (rng() % 3 != 0) {
        auto* item = new Item{key, op};
        int rc = avltree_insert(t, item);
        if (ref.insert(key).second) {
          ASSERT_EQ(rc, 0);
          ++live_items;
        } else {
          ASSERT_EQ(rc, 1);
          delete item;  // a refused item stays with the caller
        }
      } else {
        Item probe{key, 0};
        int rc = avltree_delete(t, avl_key(&probe));
        if (ref.erase(key) == 1) {
          ASSERT_EQ(rc, 0);
          --live_items;
        } else {
          ASSERT_EQ(rc, -1);
        }
      }
      ASSERT_GE(avltree_check(t), 0) << "after op " << op;
      ASSERT_EQ(avltree_count(t), static_cast<int>(ref.size()));
    }
    ASSERT_EQ(walk(t), std::vector<uint32_t>(ref.begin(), ref.end()));
    // Deletes have already released items, so only the growth during destroy is compared with the
    // items still in the tree.
    int before = g_released;
    avltree_destroy(t);
    EXPECT_EQ(g_released - before, live_items);
  }
}

TEST(AvlTree, AscendingInsertGivesHeightTen) {
  avltree* t = make_tree();
  for (uint32_t k = 1; k <= 1000; ++k) ASSERT_EQ(avltree_insert(t, new Item{k, 0}), 0);
  // Ten is the least height that can hold 1000 nodes: nine full levels hold 511 and ten hold 1023.
  EXPECT_EQ(avltree_check(t), 10);
  std::vector<uint32_t> expect(1000);
  for (uint32_t k = 0; k < 1000; ++k) expect[k] = k + 1;
  EXPECT_EQ(walk(t), expect);
  avltree_destroy(t);
}

TEST(AvlTree, DuplicateKeepsFirstItem) {
  avltree* t = make_tree();
  Item* first = new Item{7, 1};
  // Lives on the stack, so the test also relies on a refused item never reaching the release
  // function.
  Item second{7, 2};
  ASSERT_EQ(avltree_insert(t, first), 0);
  EXPECT_EQ(avltree_insert(t, &second), 1);
  EXPECT_EQ(avltree_count(t), 1);
  Item probe{7, 0};
  EXPECT_EQ(avltree_find(t, avl_key(&probe)), first);
  avltree_destroy(t);
}

TEST(AvlTree, DeleteRootOfThreeAndMissingKey) {
  g_released = 0;
  avltree* t = make_tree();
  for (uint32_t k : {20u, 10u, 30u}) avltree_insert(t, new Item{k, 0});
  Item probe{20, 0};
  // 20 is the root with two children here, so its predecessor 10 moves up and takes 30 as its
  // right child.
  EXPECT_EQ(avltree_delete(t, avl_key(&probe)), 0);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(walk(t), (std::vector<uint32_t>{10, 30}));
  Item missing{99, 0};
  EXPECT_EQ(avltree_delete(t, avl_key(&missing)), -1);
  EXPECT_EQ(g_released, 1);
  avltree_destroy(t);
}

TEST(AvlTree, SeekLandsNextToMissingKeyAndContinuesUpwards) {
  avltree* t = make_tree();
  for (uint32_t k : {10u, 20u}) avltree_insert(t, new Item{k, 0});
  AvlIterator it{};
  Item probe{15, 0};
  // 10 is the root and 20 its right child, so the descent ends at 20; the checks accept either
  // neighbour.
  auto* at = static_cast<Item*>(avltree_seek(&it, t, avl_key(&probe)));
  ASSERT_NE(at, nullptr);
  ASSERT_TRUE(at->key == 10 || at->key == 20);
  std::vector<uint32_t> rest;
  for (void* p = at; p != nullptr; p = avltree_next(&it)) rest.push_back(static_cast<Item*>(p)->key);
  EXPECT_EQ(rest.back(), 20u);
  avltree_destroy(t);
}

TEST(AvlTree, DefaultsUsePointerKeysAndFree) {
  // Default key is the pointer, default release is free(): ASan would report a leak or bad free.
  avltree* t = avltree_create(nullptr, nullptr, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(avltree_insert(t, malloc(16)), 0);
  EXPECT_GE(avltree_check(t), 0);
  void* p = malloc(8);
  avltree_insert(t, p);
  EXPECT_EQ(avltree_find(t, avl_key(p)), p);
  EXPECT_EQ(avltree_delete(t, avl_key(p)), 0);
  avltree_clear(t);
  EXPECT_EQ(avltree_count(t), 0);
  avltree_clear(t);  // clearing an empty tree is harmless
  avltree_destroy(t);
}

TEST(AvlTree, NoTreeIsTolerated) {
  AvlIterator it{};
  EXPECT_EQ(avltree_insert(nullptr, nullptr), -2);
  EXPECT_EQ(avltree_count(nullptr), 0);
  EXPECT_EQ(avltree_first(&it, nullptr), nullptr);
  EXPECT_EQ(avltree_seek(&it, nullptr, 0), nullptr);
  EXPECT_EQ(avltree_next(&it), nullptr);
  avltree_clear(nullptr);
  avltree_destroy(nullptr);
}

TEST(AvlTree, TwoFieldAndTextComparators) {
  struct Pair {
    uint32_t a, b;
  };
  avltree* t = avltree_create(nullptr, avl_cmp_u32_u32, avl_release_none);
  // Read as signed, 0xffffffff would be -1 and sort first instead of last. The two items that
  // begin with 1 are ordered by their second field.
  Pair items[] = {{2, 1}, {1, 5}, {1, 2}, {0xffffffffu, 0}};
  for (Pair& p : items) avltree_insert(t, &p);
  AvlIterator it{};
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (void* p = avltree_first(&it, t); p; p = avltree_next(&it)) {
    got.emplace_back(static_cast<Pair*>(p)->a, static_cast<Pair*>(p)->b);
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {1, 5}, {2, 1}, {0xffffffffu, 0}}));
  avltree_destroy(t);

  avltree* s = avltree_create(nullptr, avl_cmp_str, avl_release_none);
  char a[] = "beta", b[] = "alpha";
  avltree_insert(s, a);
  avltree_insert(s, b);
  // A separate array with the same text, so the match must come from the characters and not from
  // the address.
  char probe[] = "beta";
  EXPECT_EQ(avltree_find(s, avl_key(probe)), a);
  avltree_destroy(s);
}

}  // namespace
