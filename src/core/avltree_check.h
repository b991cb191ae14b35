// Structural self-check of an avltree, for tests: order, balance, heights, parents and count.
#pragma once

#include "core/avltree.h"

// Height of the tree when every invariant holds, -1 otherwise.
int avltree_check(const avltree* tree);
