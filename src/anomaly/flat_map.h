// The hash table the detectors count in: open addressing with linear probing over plain arrays,
// so that counting a row costs one or two probes and no allocation once the table has grown.
// The detectors walk their tables in address and port order by sorting the entries once per
// evaluation.
//
// The keys are addresses and ports that a sender chooses. Every table hashes with secrets of its
// own, drawn when it is made, so that nobody can compute offline a set of keys that share one
// cluster; and no key is stored further than kMapMaxProbe slots from its home, so that even keys
// that do collide cost a bounded probe each (the excess is refused like a key beyond the bound).
#pragma once

#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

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

// The key of a table of IPv6 hosts: the address as two halves, network order read big-endian.
struct MapKey6 {
  uint64_t a;
  uint64_t b;
  uint32_t used = 0;
  bool operator==(const MapKey6& o) const { return a == o.a && b == o.b; }
  bool operator<(const MapKey6& o) const { return a != o.a ? a < o.a : b < o.b; }
};

struct MapSecret {
  uint64_t s[2];
};

// Fresh secrets from the kernel; should it have none to give, from the clock and the address of a
// local, which still differ from one process and one table to the next.
inline MapSecret map_secret_random() {
  MapSecret m{};
  if (getrandom(m.s, sizeof m.s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof m.s)) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    m.s[0] ^= static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL ^ reinterpret_cast<uintptr_t>(&m);
    m.s[1] ^= static_cast<uint64_t>(ts.tv_sec) * 0xc2b2ae3d27d4eb4fULL ^ static_cast<uint64_t>(getpid());
  }
  m.s[0] |= 1;  // an odd factor: no secret turns the product into a constant
  m.s[1] |= 1;
  return m;
}

inline uint64_t map_fold(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// Two wide multiplications: the first mixes the key's halves, each with a secret; the second spreads
// every bit of that over the low bits that choose the home slot (one alone leaves the low bits of
// the product to the low bits of the key).
inline uint64_t map_hash(const MapKey& k, const MapSecret& m) {
  const uint64_t x = map_fold(k.a ^ m.s[0], (static_cast<uint64_t>(k.b) << 1) ^ m.s[1]);
  return map_fold(x ^ m.s[1], 0x9e3779b97f4a7c15ULL ^ m.s[0]);
}

// The same for a 128-bit key: its second half takes the place (and the secret) of the short one.
inline uint64_t map_hash(const MapKey6& k, const MapSecret& m) {
  const uint64_t x = map_fold(k.a ^ m.s[0], k.b ^ m.s[1]);
  return map_fold(x ^ m.s[1], 0x9e3779b97f4a7c15ULL ^ m.s[0]);
}

// The farthest a new key is stored from its home slot. A longer probe first grows the table (up to a
// sixteenth full), then refuses the key.
inline constexpr uint32_t kMapMaxProbe = 64;

template <class V, class K = MapKey>
class FlatMap {
 public:
  using Key = K;
  struct Entry {
    K key;
    V value;
  };

  FlatMap() : secret_(map_secret_random()) {}
  // A table with known secrets: for tests, which can then make keys collide.
  explicit FlatMap(const MapSecret& secret) : secret_(secret) {}
  FlatMap(const FlatMap&) = delete;
  FlatMap& operator=(const FlatMap&) = delete;
  ~FlatMap() { release(); }

  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }

  V* find(const K& k) {
    if (size_ == 0) return nullptr;
    uint32_t i = slot_of(k);
    for (uint32_t n = 0; n <= reach_; ++n, i = (i + 1) & (capacity_ - 1)) {
      ++probes_;
      if (!entries_[i].key.used) return nullptr;
      if (entries_[i].key == k) return &entries_[i].value;
    }
    return nullptr;
  }

  // Adds a zero-valued entry for a key that is not in the table; nullptr when memory runs out or
  // its cluster is full.
  V* insert_new(const K& k) {
    if (full() && !grow()) return nullptr;
    for (;;) {
      uint32_t i = slot_of(k);
      for (uint32_t n = 0; n < kMapMaxProbe; ++n, i = (i + 1) & (capacity_ - 1)) {
        ++probes_;
        if (!entries_[i].key.used) return place(i, n, k);
      }
      if (!spread()) return nullptr;
    }
  }

  // The value of `k`; when absent it is added zero-valued if `may_create` (and memory allows, and
  // its cluster has room), else nullptr. `created` tells which.
  V* find_or_insert(const K& k, bool may_create, bool& created) {
    created = false;
    if (may_create && full() && !grow()) may_create = false;
    if (capacity_ == 0) return nullptr;
    // A key that is present lies within reach_ of its home; a new one goes no further than the limit.
    for (;;) {
      const uint32_t span = reach_ + 1;
      uint32_t i = slot_of(k);
      for (uint32_t n = 0; n < span || (may_create && n < kMapMaxProbe); ++n, i = (i + 1) & (capacity_ - 1)) {
        ++probes_;
        if (!entries_[i].key.used) {
          if (!may_create) return nullptr;
          if (n >= kMapMaxProbe) break;
          created = true;
          return place(i, n, k);
        }
        if (entries_[i].key == k) return &entries_[i].value;
      }
      // Absent, with no room near its home.
      if (!may_create || !spread()) return nullptr;
    }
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
      reach_ = 0;
    }
  }

  size_t memory() const { return static_cast<size_t>(capacity_) * sizeof(Entry); }

  // Slots read by lookups and insertions so far, and the farthest an entry lies from its home.
  uint64_t probes() const { return probes_; }
  uint32_t reach() const { return reach_; }

 private:
  static constexpr uint32_t kKeepCapacity = 4096;

  // At most half full: a probe for an absent key then ends after about two slots.
  bool full() const { return (size_ + 1) * 2 > capacity_; }

  // A cluster too long for a new key: a table still more than a sixteenth full grows, which spreads
  // the clusters that keys under a good secret form by chance; keys that collide anyway are refused.
  bool spread() { return static_cast<uint64_t>(size_) * 16 >= capacity_ && grow(); }

  uint32_t slot_of(const K& k) const { return static_cast<uint32_t>(map_hash(k, secret_)) & (capacity_ - 1); }

  V* place(uint32_t i, uint32_t distance, const K& k) {
    entries_[i].key = k;
    entries_[i].key.used = 1;
    entries_[i].value = V{};
    ++size_;
    if (distance > reach_) reach_ = distance;
    return &entries_[i].value;
  }

  void release() {
    table_memory_free(entries_, static_cast<size_t>(capacity_) * sizeof(Entry));
    entries_ = nullptr;
    capacity_ = 0;
    size_ = 0;
    reach_ = 0;
  }

  bool grow() {
    const uint32_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    auto* entries = static_cast<Entry*>(table_memory(static_cast<size_t>(capacity) * sizeof(Entry)));
    if (entries == nullptr) return false;
    // Entries near their homes in the smaller table stay near them in the larger one; reach_ keeps
    // lookups exact should a few clusters have merged.
    uint32_t reach = 0;
    for (uint32_t i = 0; i < capacity_; ++i) {
      if (!entries_[i].key.used) continue;
      uint32_t j = static_cast<uint32_t>(map_hash(entries_[i].key, secret_)) & (capacity - 1);
      uint32_t n = 0;
      for (; entries[j].key.used; ++n) j = (j + 1) & (capacity - 1);
      entries[j] = entries_[i];
      if (n > reach) reach = n;
    }
    reach_ = reach;
    table_memory_free(entries_, static_cast<size_t>(capacity_) * sizeof(Entry));
    entries_ = entries;
    capacity_ = capacity;
    return true;
  }

  Entry* entries_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
  uint32_t reach_ = 0;
  uint64_t probes_ = 0;
  MapSecret secret_;
};
