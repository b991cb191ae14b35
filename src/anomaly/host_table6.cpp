#include "anomaly/host_table6.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <new>

MapKey6 address6_key(const uint8_t address[16]) {
  // Read big-endian, the halves compare as the bytes do.
  uint64_t a, b;
  std::memcpy(&a, address, 8);
  std::memcpy(&b, address + 8, 8);
  MapKey6 k{};
  k.a = be64toh(a);
  k.b = be64toh(b);
  return k;
}

bool HostTable6::number(const uint8_t address[16], uint32_t limit, uint32_t* id) {
  const MapKey6 key = address6_key(address);
  return number_key(key, ids_.hash(key), limit, id);
}

bool HostTable6::number_pair(const uint8_t source[16], const uint8_t destination[16], uint32_t limit,
                             uint32_t* sid, uint32_t* did) {
  const MapKey6 s = address6_key(source);
  const MapKey6 d = address6_key(destination);
  const uint64_t hs = ids_.hash(s);
  const uint64_t hd = ids_.hash(d);
  ids_.prefetch(hs);
  ids_.prefetch(hd);
  return number_key(s, hs, limit, sid) && number_key(d, hd, limit, did);
}

void HostTable6::prefetch_pair(const uint8_t source[16], const uint8_t destination[16]) const {
  ids_.prefetch(ids_.hash(address6_key(source)));
  ids_.prefetch(ids_.hash(address6_key(destination)));
}

bool HostTable6::number_key(const MapKey6& key, uint64_t hash, uint32_t limit, uint32_t* id) {
  bool created = false;
  uint32_t* v = ids_.find_or_insert(key, hash, size() < limit, created);
  if (v == nullptr) return false;
  if (created) {
    try {
      addresses_.push_back({key.a, key.b});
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
  // The addresses with their numbers side by side: sorting them reads memory in order, where
  // sorting numbers by the addresses they point to would miss the cache at every comparison.
  struct Sorted {
    uint64_t a, b;
    uint32_t id;
  };
  std::vector<Sorted> sorted;
  try {
    order_.resize(addresses_.size());
    rank_.resize(addresses_.size());
    sorted.resize(addresses_.size());
  } catch (const std::bad_alloc&) {
    // Without memory for the ranks the numbers serve as ranks: the walk is then in first-seen order.
    order_.clear();
    rank_.clear();
    return;
  }
  for (uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = {addresses_[i].a, addresses_[i].b, i};
  std::sort(sorted.begin(), sorted.end(),
            [](const Sorted& x, const Sorted& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  for (uint32_t r = 0; r < sorted.size(); ++r) {
    order_[r] = sorted[r].id;
    rank_[sorted[r].id] = r;
  }
}

void HostTable6::address_of_rank(uint32_t r, uint8_t out[16]) const {
  const Held& h = addresses_[order_.empty() ? r : order_[r]];
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(h.a >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.b >> (56 - 8 * i));
  }
}

void HostTable6::clear() {
  ids_.clear();
  addresses_.clear();
  rank_.clear();
  order_.clear();
  if (addresses_.capacity() > 4096) {
    // One flood of sources does not keep its memory.
    std::vector<Held>().swap(addresses_);
    std::vector<uint32_t>().swap(rank_);
    std::vector<uint32_t>().swap(order_);
  }
}

size_t HostTable6::memory() const {
  return ids_.memory() + addresses_.capacity() * sizeof(Held) +
         (rank_.capacity() + order_.capacity()) * sizeof(uint32_t);
}
