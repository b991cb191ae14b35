// Height-balanced ordered container of caller-owned items: every keyed table held in memory.
#pragma once

#include <cstdint>

using AvlKey = uintptr_t;
using AvlKeyFn = AvlKey (*)(const void* item);
using AvlCompareFn = int (*)(AvlKey a, AvlKey b);
using AvlReleaseFn = void (*)(void* item);

struct AvlNode;
struct avltree;

struct AvlIterator {
  avltree* tree;
  AvlNode* node;
};

avltree* avltree_create(AvlKeyFn key, AvlCompareFn compare, AvlReleaseFn release);
int avltree_insert(avltree* tree, void* item);  // 0, 1 duplicate, -1 no memory, -2 no tree
void* avltree_find(avltree* tree, AvlKey key);
void* avltree_seek(AvlIterator* it, avltree* tree, AvlKey key);
int avltree_delete(avltree* tree, AvlKey key);  // 0, -1 not found
void* avltree_first(AvlIterator* it, avltree* tree);
void* avltree_next(AvlIterator* it);
int avltree_count(const avltree* tree);
void avltree_clear(avltree* tree);
void avltree_destroy(avltree* tree);

// Comparators over keys that are item pointers: they read the key fields at the start of each item,
// so a search may pass a small probe record with the key fields at the same place.
int avl_cmp_i32(AvlKey a, AvlKey b);      // one signed 32-bit field
int avl_cmp_u32(AvlKey a, AvlKey b);      // one unsigned 32-bit field
int avl_cmp_u32_u32(AvlKey a, AvlKey b);  // two unsigned 32-bit fields in order
int avl_cmp_i32_i32(AvlKey a, AvlKey b);  // two signed 32-bit fields in order
int avl_cmp_str(AvlKey a, AvlKey b);      // a NUL-terminated text (strcmp)
void avl_release_none(void* item);        // for trees whose items live elsewhere

inline AvlKey avl_key(const void* probe) {
  return reinterpret_cast<AvlKey>(probe);
}
