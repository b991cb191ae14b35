// The hash table the detectors count in: open addressing with linear probing over plain arrays,
// so that counting a row costs one or two probes and no allocation once the table has grown.
// The detectors walk their tables in address and port order by sorting the entries once per
// evaluation.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Zero-filled table memory. A table of 2 MiB or more gets a mapping of its own, aligned and in
// huge pages where the system allows: rows land anywhere in a large table, and with small pages
// nearly every count would also miss the TLB, which costs most on a virtual machine.
inline constexpr size_t kTableHugePage = size_t{2} << 20;

inline size_t table_mapping_bytes(size_t bytes) {
  return (bytes + kTableHugePage - 1) / kTableHugePage * kTableHugePage;
}

inline void* table_memory(size_t bytes) {
  if (bytes < kTableHugePage) return calloc(1, bytes);
  const size_t size = table_mapping_bytes(bytes);
  void* p = mmap(nullptr, size + kTableHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kTableHugePage - 1) & ~(kTableHugePage - 1);
  if (aligned != start) munmap(p, aligned - start);
  const uintptr_t end = aligned + size;
  if (start + size + kTableHugePage != end)
    munmap(reinterpret_cast<void*>(end), start + size + kTableHugePage - end);
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint: failure is harmless
  return reinterpret_cast<void*>(aligned);
}

inline void table_memory_free(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kTableHugePage) {
    free(p);
  } else {
    munmap(p, table_mapping_bytes(bytes));
  }
}

struct MapKey {
  uint64_t a;
  uint32_t b;
  uint32_t used = 0;  // the table's mark of an occupied slot, beside the key so one probe reads both
  bool operator==(const MapKey& o) const { return a == o.a && b == o.b; }
  bool operator<(const MapKey& o) const { return a != o.a ? a < o.a : b < o.b; }
};

inline uint64_t map_hash(const MapKey& k) {
  uint64_t x = k.a ^ (static_cast<uint64_t>(k.b) * 0x9e3779b97f4a7c15ULL);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 29;
  return x;
}

template <class V>
class FlatMap {
 public:
  struct Entry {
    MapKey key;
    V value;
  };

  FlatMap() = default;
  FlatMap(const FlatMap&) = delete;
  FlatMap& operator=(const FlatMap&) = delete;
  ~FlatMap() { release(); }

  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }

  V* find(const MapKey& k) {
    if (size_ == 0) return nullptr;
    for (uint32_t i = slot_of(k);; i = (i + 1) & (capacity_ - 1)) {
      if (!entries_[i].key.used) return nullptr;
      if (entries_[i].key == k) return &entries_[i].value;
    }
  }

  // Adds a zero-valued entry for a key that is not in the table; nullptr when memory runs out.
  V* insert_new(const MapKey& k) {
    if (full() && !grow()) return nullptr;
    uint32_t i = slot_of(k);
    while (entries_[i].key.used) i = (i + 1) & (capacity_ - 1);
    entries_[i].key = MapKey{k.a, k.b, 1};
    entries_[i].value = V{};
    ++size_;
    return &entries_[i].value;
  }

  // The value of `k`; when absent it is added zero-valued if `may_create` (and memory allows), else
  // nullptr. `created` tells which.
  V* find_or_insert(const MapKey& k, bool may_create, bool& created) {
    created = false;
    if (may_create && full() && !grow()) may_create = false;
    if (capacity_ == 0) return nullptr;
    uint32_t i = slot_of(k);
    for (; entries_[i].key.used; i = (i + 1) & (capacity_ - 1)) {
      if (entries_[i].key == k) return &entries_[i].value;
    }
    if (!may_create) return nullptr;
    entries_[i].key = MapKey{k.a, k.b, 1};
    entries_[i].value = V{};
    ++size_;
    created = true;
    return &entries_[i].value;
  }

  // Calls fn(entry) for every entry, in no particular order.
  template <class Fn>
  void each(Fn&& fn) const {
    for (uint32_t i = 0; i < capacity_; ++i) {
      if (entries_[i].key.used) fn(entries_[i]);
    }
  }

  // Empties the table. It keeps its size for the next window of similar traffic, but a table
  // that was mostly empty gives its memory back, so that one flood does not keep it.
  void clear() {
    if (capacity_ > kKeepCapacity && static_cast<uint64_t>(size_) * 8 < capacity_) {
      release();
    } else if (size_ != 0) {
      for (uint32_t i = 0; i < capacity_; ++i) entries_[i].key.used = 0;
      size_ = 0;
    }
  }

  size_t memory() const { return static_cast<size_t>(capacity_) * sizeof(Entry); }

 private:
  static constexpr uint32_t kKeepCapacity = 4096;

  // At most half full: a probe for an absent key then ends after about two slots.
  bool full() const { return (size_ + 1) * 2 > capacity_; }

  uint32_t slot_of(const MapKey& k) const { return static_cast<uint32_t>(map_hash(k)) & (capacity_ - 1); }

  void release() {
    table_memory_free(entries_, static_cast<size_t>(capacity_) * sizeof(Entry));
    entries_ = nullptr;
    capacity_ = 0;
    size_ = 0;
  }

  bool grow() {
    const uint32_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    auto* entries = static_cast<Entry*>(table_memory(static_cast<size_t>(capacity) * sizeof(Entry)));
    if (entries == nullptr) return false;
    for (uint32_t i = 0; i < capacity_; ++i) {
      if (!entries_[i].key.used) continue;
      uint32_t j = static_cast<uint32_t>(map_hash(entries_[i].key)) & (capacity - 1);
      while (entries[j].key.used) j = (j + 1) & (capacity - 1);
      entries[j] = entries_[i];
    }
    table_memory_free(entries_, static_cast<size_t>(capacity_) * sizeof(Entry));
    entries_ = entries;
    capacity_ = capacity;
    return true;
  }

  Entry* entries_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
};
