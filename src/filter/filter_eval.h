// How one filter condition judges a field value; shared by the rule walk and the rule index.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "filter/filter.h"

static_assert(std::endian::native == std::endian::little, "fields are read as the low bytes of 8");

// Every field is read with one 8-byte load and masked to its size: no branch on the size per test.
inline uint64_t filter_read_field(const uint8_t* field, uint64_t mask) {
  uint64_t v;
  memcpy(&v, field, sizeof v);
  return v & mask;
}

inline bool filter_holds_value(const FilterTest& t, uint64_t field) {
  if (t.op >= FILTER_IN) {
    bool found = false;
    for (unsigned i = 0; i < t.list_count && !found; ++i) found = t.list[i] == field;
    return found == (t.op == FILTER_IN);
  }
  // The outcome of every operator A to F at once, one bit each in operator order.
  const unsigned eq = field == t.value;
  const unsigned lt = field < t.value;
  const unsigned outcomes =
      eq | (eq ^ 1u) << 1 | lt << 2 | ((lt | eq) ^ 1u) << 3 | (lt | eq) << 4 | (lt ^ 1u) << 5;
  return (outcomes >> t.op) & 1u;
}
