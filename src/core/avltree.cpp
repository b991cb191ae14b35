/*
 * Keeps caller items in a height-balanced binary search tree, ordered by a key function and a
 * comparator chosen at creation. Lookups and changes share one descent, search; insert and delete
 * then walk back to the root through the parent pointers, restoring heights and balance. The same
 * pointers let iteration and freeing work without a stack. The tree owns its nodes and hands an
 * item to the release function when its node goes away, while an item refused by insert stays with
 * the caller.
 */
#include "core/avltree.h"

#include <cstdlib>
#include <cstring>

struct AvlNode {
  // Taken from the item once, at insertion. When the key is a pointer to the item, the fields that
  // the comparator reads must not change while the item is in the tree, or searches take the wrong
  // turn.
  AvlKey key;
  int height;
  void* item;
  AvlNode* parent;
  AvlNode* left;
  AvlNode* right;
};

struct avltree {
  AvlNode* root;
  int count;
  AvlKeyFn key_fn;
  AvlReleaseFn release_fn;
  AvlCompareFn compare_fn;
};

namespace {

AvlKey default_key(const void* item) {
  return reinterpret_cast<AvlKey>(item);
}

int default_compare(AvlKey a, AvlKey b) {
  uint32_t x = static_cast<uint32_t>(a);
  uint32_t y = static_cast<uint32_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int height(const AvlNode* n) {
  return n != nullptr ? n->height : 0;
}

void update_height(AvlNode* n) {
  int hl = height(n->left);
  int hr = height(n->right);
  n->height = 1 + (hl > hr ? hl : hr);
}

// Puts `replacement` where `old` hangs below `parent` (or at the root).
void relink(avltree* t, AvlNode* parent, AvlNode* old, AvlNode* replacement) {
  if (replacement != nullptr) replacement->parent = parent;
  if (parent == nullptr) {
    t->root = replacement;
  } else if (parent->left == old) {
    parent->left = replacement;
  } else {
    parent->right = replacement;
  }
}

AvlNode* rotate_right(avltree* t, AvlNode* n) {
  AvlNode* l = n->left;
  AvlNode* parent = n->parent;
  n->left = l->right;
  if (l->right != nullptr) l->right->parent = n;
  l->right = n;
  n->parent = l;
  relink(t, parent, n, l);
  // n now hangs below l, so its height has to be settled before l's is computed from it.
  update_height(n);
  update_height(l);
  return l;
}

AvlNode* rotate_left(avltree* t, AvlNode* n) {
  AvlNode* r = n->right;
  AvlNode* parent = n->parent;
  n->right = r->left;
  if (r->left != nullptr) r->left->parent = n;
  r->left = n;
  n->parent = r;
  relink(t, parent, n, r);
  update_height(n);
  update_height(r);
  return r;
}

AvlNode* rebalance(avltree* t, AvlNode* n) {
  int balance = height(n->right) - height(n->left);
  if (balance < -1) {
    // The taller grandchild is on the inner side, where a single rotation would only move the
    // imbalance across. With 30 over 10 and 20 to the right of 10, the first turn lines up 30, 20,
    // 10 and the second puts 20 on top.
    if (height(n->left->right) > height(n->left->left)) rotate_left(t, n->left);
    return rotate_right(t, n);
  }
  if (balance > 1) {
    if (height(n->right->left) > height(n->right->right)) rotate_right(t, n->right);
    return rotate_left(t, n);
  }
  update_height(n);
  return n;
}

void rebalance_up(avltree* t, AvlNode* n) {
  while (n != nullptr) {
    n = rebalance(t, n)->parent;
  }
}

// Where the search for `key` ends: the equal node, or the last node visited.
AvlNode* search(const avltree* t, AvlKey key, int* last_cmp) {
  AvlNode* n = t->root;
  AvlNode* last = nullptr;
  *last_cmp = 0;
  while (n != nullptr) {
    last = n;
    int c = t->compare_fn(n->key, key);
    *last_cmp = c;
    if (c == 0) break;
    n = c < 0 ? n->right : n->left;
  }
  return last;
}

void release(avltree* t, AvlNode* n) {
  if (n->item != nullptr && t->release_fn != nullptr) t->release_fn(n->item);
  free(n);
}

// Frees every node bottom-up without recursion, so deep trees cannot exhaust the stack.
void release_all(avltree* t) {
  AvlNode* n = t->root;
  while (n != nullptr) {
    if (n->left != nullptr) {
      n = n->left;
    } else if (n->right != nullptr) {
      n = n->right;
    } else {
      AvlNode* parent = n->parent;
      if (parent != nullptr) {
        // Cutting the leaf off turns its parent into a leaf in time, so the loop climbs back
        // without marking visited nodes.
        if (parent->left == n) {
          parent->left = nullptr;
        } else {
          parent->right = nullptr;
        }
      }
      release(t, n);
      n = parent;
    }
  }
  t->root = nullptr;
  t->count = 0;
}

}  // namespace

avltree* avltree_create(AvlKeyFn key, AvlCompareFn compare, AvlReleaseFn release_fn) {
  auto* t = static_cast<avltree*>(calloc(1, sizeof(avltree)));
  if (t == nullptr) return nullptr;
  t->key_fn = key != nullptr ? key : default_key;
  t->compare_fn = compare != nullptr ? compare : default_compare;
  t->release_fn = release_fn != nullptr ? release_fn : free;
  return t;
}

int avltree_insert(avltree* t, void* item) {
  if (t == nullptr) return -2;
  AvlKey key = t->key_fn(item);
  int c = 0;
  AvlNode* last = search(t, key, &c);
  // c is also 0 for an empty tree, so last has to be tested as well.
  if (last != nullptr && c == 0) return 1;
  auto* n = static_cast<AvlNode*>(calloc(1, sizeof(AvlNode)));
  if (n == nullptr) return -1;
  n->key = key;
  n->height = 1;
  n->item = item;
  n->parent = last;
  if (last == nullptr) {
    t->root = n;
  } else if (c <= 0) {
    last->right = n;
  } else {
    last->left = n;
  }
  rebalance_up(t, last);
  t->count++;
  return 0;
}

void* avltree_find(avltree* t, AvlKey key) {
  int c = 0;
  AvlNode* n = search(t, key, &c);
  return n != nullptr && c == 0 ? n->item : nullptr;
}

// For a missing key this lands on the last node of the descent, which may be the neighbour on
// either side: 15 lands on 20 when 10 is the root with 20 to its right, but on 10 when 20 is the
// root.
void* avltree_seek(AvlIterator* it, avltree* t, AvlKey key) {
  it->tree = t;
  it->node = nullptr;
  if (t == nullptr) return nullptr;
  int c = 0;
  it->node = search(t, key, &c);
  return it->node != nullptr ? it->node->item : nullptr;
}

// Relinks nodes instead of copying items between them, so iterators on other nodes stay valid; one
// standing on the deleted node does not.
int avltree_delete(avltree* t, AvlKey key) {
  int c = 0;
  AvlNode* n = search(t, key, &c);
  if (n == nullptr || c != 0) return -1;
  AvlNode* lowest;  // lowest node whose children changed
  if (n->left != nullptr) {
    AvlNode* pred = n->left;
    while (pred->right != nullptr) pred = pred->right;
    if (pred == n->left) {
      lowest = pred;
    } else {
      lowest = pred->parent;
      // pred has no right child, so its left subtree can simply take its place.
      relink(t, pred->parent, pred, pred->left);
      pred->left = n->left;
      n->left->parent = pred;
    }
    pred->right = n->right;
    if (n->right != nullptr) n->right->parent = pred;
    relink(t, n->parent, n, pred);
  } else {
    lowest = n->parent;
    relink(t, n->parent, n, n->right);
  }
  // pred still carries the height of its old place; it lies on the path from lowest to the root,
  // so this walk corrects it.
  rebalance_up(t, lowest);
  release(t, n);
  t->count--;
  return 0;
}

void* avltree_first(AvlIterator* it, avltree* t) {
  it->tree = t;
  it->node = t != nullptr ? t->root : nullptr;
  if (it->node == nullptr) return nullptr;
  while (it->node->left != nullptr) it->node = it->node->left;
  return it->node->item;
}

void* avltree_next(AvlIterator* it) {
  AvlNode* n = it->node;
  if (n == nullptr) return nullptr;
  if (n->right != nullptr) {
    n = n->right;
    while (n->left != nullptr) n = n->left;
  } else {
    AvlNode* from = n;
    n = n->parent;
    // Coming up from a right child means that the parent was already visited. The first ancestor
    // reached from its left side is the successor, and after the largest key there is none.
    while (n != nullptr && n->right == from) {
      from = n;
      n = n->parent;
    }
  }
  it->node = n;
  return n != nullptr ? n->item : nullptr;
}

int avltree_count(const avltree* t) {
  return t != nullptr ? t->count : 0;
}

void avltree_clear(avltree* t) {
  if (t != nullptr) release_all(t);
}

void avltree_destroy(avltree* t) {
  if (t == nullptr) return;
  release_all(t);
  free(t);
}

namespace {
template <typename T>
int cmp_field(AvlKey a, AvlKey b, size_t offset) {
  T x;
  T y;
  memcpy(&x, reinterpret_cast<const char*>(a) + offset, sizeof x);
  memcpy(&y, reinterpret_cast<const char*>(b) + offset, sizeof y);
  // Comparing instead of subtracting keeps the sign right for operands far apart, such as
  // INT32_MIN and 1.
  return x < y ? -1 : (x > y ? 1 : 0);
}
}  // namespace

int avl_cmp_i32(AvlKey a, AvlKey b) {
  return cmp_field<int32_t>(a, b, 0);
}
int avl_cmp_u32(AvlKey a, AvlKey b) {
  return cmp_field<uint32_t>(a, b, 0);
}
int avl_cmp_u32_u32(AvlKey a, AvlKey b) {
  int c = cmp_field<uint32_t>(a, b, 0);
  return c != 0 ? c : cmp_field<uint32_t>(a, b, 4);
}
int avl_cmp_i32_i32(AvlKey a, AvlKey b) {
  int c = cmp_field<int32_t>(a, b, 0);
  return c != 0 ? c : cmp_field<int32_t>(a, b, 4);
}
int avl_cmp_str(AvlKey a, AvlKey b) {
  return strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}
void avl_release_none(void*) {}

#include "core/avltree_check.h"

namespace {
// Returns the subtree height, or -1 on a broken invariant; counts nodes into *nodes.
int check_node(const avltree* t, const AvlNode* n, const AvlNode* parent, int* nodes) {
  if (n == nullptr) return 0;
  if (n->parent != parent) return -1;
  ++*nodes;
  if (n->left != nullptr && t->compare_fn(n->left->key, n->key) >= 0) return -1;
  if (n->right != nullptr && t->compare_fn(n->right->key, n->key) <= 0) return -1;
  int hl = check_node(t, n->left, n, nodes);
  int hr = check_node(t, n->right, n, nodes);
  // A failed child reports -1, which has to be caught by itself: next to a height of 0 it would
  // pass the balance test.
  if (hl < 0 || hr < 0 || hl - hr > 1 || hr - hl > 1) return -1;
  int h = 1 + (hl > hr ? hl : hr);
  return h == n->height ? h : -1;
}
}  // namespace

int avltree_check(const avltree* t) {
  int nodes = 0;
  int h = check_node(t, t->root, nullptr, &nodes);
  return h >= 0 && nodes == t->count ? h : -1;
}
