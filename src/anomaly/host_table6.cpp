#include "anomaly/host_table6.h"

#include <algorithm>
#include <cstring>
#include <new>

MapKey6 address6_key(const uint8_t address[16]) {
  MapKey6 k{};
  for (int i = 0; i < 8; ++i) {
    k.a = k.a << 8 | address[i];
    k.b = k.b << 8 | address[8 + i];
  }
  return k;
}

bool HostTable6::number(const uint8_t address[16], uint32_t limit, uint32_t* id) {
  const MapKey6 key = address6_key(address);
  bool created = false;
  uint32_t* v = ids_.find_or_insert(key, size() < limit, created);
  if (v == nullptr) return false;
  if (created) {
    try {
      Address6 a;
      std::memcpy(a.b, address, 16);
      addresses_.push_back(a);
    } catch (const std::bad_alloc&) {
      // The entry stays, numbered beyond the list: give it a number no row can use.
      *v = UINT32_MAX;
      return false;
    }
    *v = size() - 1;
  }
  if (*v == UINT32_MAX) return false;
  *id = *v;
  return true;
}

void HostTable6::order() {
  try {
    order_.resize(addresses_.size());
    rank_.resize(addresses_.size());
  } catch (const std::bad_alloc&) {
    // Without memory for the ranks the numbers serve as ranks: the walk is then in first-seen order.
    order_.clear();
    rank_.clear();
    return;
  }
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(),
            [this](uint32_t x, uint32_t y) { return std::memcmp(addresses_[x].b, addresses_[y].b, 16) < 0; });
  for (uint32_t r = 0; r < order_.size(); ++r) rank_[order_[r]] = r;
}

void HostTable6::clear() {
  ids_.clear();
  addresses_.clear();
  rank_.clear();
  order_.clear();
  if (addresses_.capacity() > 4096) {
    // One flood of sources does not keep its memory.
    std::vector<Address6>().swap(addresses_);
    std::vector<uint32_t>().swap(rank_);
    std::vector<uint32_t>().swap(order_);
  }
}

size_t HostTable6::memory() const {
  return ids_.memory() + addresses_.capacity() * sizeof(Address6) +
         (rank_.capacity() + order_.capacity()) * sizeof(uint32_t);
}
