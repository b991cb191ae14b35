// The conversation cache: entries live in fixed-size chunks (no allocation per entry, stable
// addresses); open-addressing tables with linear probing index them: one by (lower, higher, proto)
// pointing to the head of that run's chain of entries, linked through `next`, one by the full key,
// and two by a run and one port (lower-side, higher-side) pointing to a doubly linked chain of the
// run's entries with that port. A port chain's head is its entry of lowest rank, so that
// continuation finds the first entry sharing a port from two slots, however long the run; only
// a conversation that shares no port walks its run. A run of one entry, the common case of traffic
// between many hosts, stays out of the key and port tables (and its links untouched): its run slot
// finds it, so that a new conversation costs one table slot and its eviction one erasure. The run's
// second entry brings it into them, and a prune that leaves one takes it out. Every table slot keeps
// 32 bits of its hash, so that a probe reads an entry only on a likely match and a table can be
// rebuilt or shifted without reading entries at all.
#include "classify/app_cache.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kChunkBits = 16;  // 65536 entries, 3 MiB per chunk with their port links
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMinSlots = 256;
constexpr uint32_t kMaxSlots = 1u << 31;
constexpr uint32_t kMaxItems = 1u << 30;
constexpr uint32_t kEnd = 0xFFFFFFFF;   // end of a run chain or of the free list
constexpr uint32_t kFree = 0xFFFFFFFE;  // `next` of an unused item
// `prev` of a port chain's head that may no longer be the chain's lowest rank (only inside a prune).
constexpr uint32_t kUnsettled = 0xFFFFFFFE;
// Set in the `ref` of a run slot whose run has several entries (item indexes stay below 2^30): a
// lookup then goes on to the key table without reading the run's first entry.
constexpr uint32_t kSeveral = 0x80000000;

struct Item {
  AppCacheEntry e;
  uint32_t next;  // next entry of the run's chain, kEnd, or kFree (then e.app links the free list)
};
static_assert(sizeof(Item) == 32, "two entries per cache line");

// The port chains of an item, kept apart from the items, which a lookup of a known conversation
// reads alone. Side 0 is the lower-side port, side 1 the higher-side port.
struct Links {
  uint32_t next[2];  // kEnd at the end
  uint32_t prev[2];  // kEnd at the head (kUnsettled while a prune has yet to settle it)
};

inline bool is_head(uint32_t prev) {
  return prev >= kUnsettled;
}

struct Slot {
  uint32_t hash;  // low 32 bits of the hash: the home position and a cheap first comparison
  uint32_t ref;   // item index + 1; 0: empty (in the run table with kSeveral for runs of several)
};

inline uint32_t head_of(const Slot& run) {
  return (run.ref & ~kSeveral) - 1;
}
inline bool several(const Slot& run) {
  return (run.ref & kSeveral) != 0;
}

inline uint64_t fmix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// The 128-bit product of a and b, folded to 32 bits: every input bit reaches the low bits, which
// choose the home slot.
inline uint32_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  const uint64_t x = static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
  return static_cast<uint32_t>(x ^ x >> 32);
}

inline uint64_t address_pair(const AppKey& k) {
  return static_cast<uint64_t>(k.lower) << 32 | k.higher;
}

inline bool same_run(const AppKey& a, const AppKey& b) {
  return a.lower == b.lower && a.higher == b.higher && a.proto == b.proto;
}

inline bool same_key(const AppKey& a, const AppKey& b) {
  return same_run(a, b) && a.lower_port == b.lower_port && a.higher_port == b.higher_port;
}

inline uint32_t rank(const AppKey& k) {
  return static_cast<uint32_t>(k.lower_port) << 16 | k.higher_port;
}

inline uint16_t port_of(const AppKey& k, int side) {
  return side == 0 ? k.lower_port : k.higher_port;
}

inline bool same_port(const AppKey& a, const AppKey& b, int side) {
  return same_run(a, b) && port_of(a, side) == port_of(b, side);
}

inline bool expired(const AppCacheEntry& e, int64_t oldest, int64_t now) {
  return e.last_used < oldest || e.last_used > now;
}

constexpr size_t kHugePage = size_t{2} << 20;

// Zero-filled memory. A region of a huge page or more is mapped on its own, where untouched pages
// cost nothing; with `huge` it asks for huge pages: lookups land anywhere in a large table, and with
// small pages nearly every one of them would also miss the TLB.
void* zeroed(size_t bytes, bool huge, size_t populate) {
  if (bytes < kHugePage) return calloc(1, bytes);
  void* p = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Keep the aligned part only, so that every huge page of it can be backed.
  auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned != start) munmap(p, aligned - start);
  const uintptr_t tail = aligned + bytes;
  munmap(reinterpret_cast<void*>(tail), start + bytes + kHugePage - tail);
  // Only a hint, and failure is harmless. A region of a small cache stays in small pages even where
  // the system backs every region with huge pages.
  madvise(reinterpret_cast<void*>(aligned), bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  // A large table is written all over at once (a rehash) and a further chunk's items fill from its
  // start: mapping their pages in one call costs far less than a fault per page while flows wait.
  if (huge && populate > 0) madvise(reinterpret_cast<void*>(aligned), populate, MADV_POPULATE_WRITE);
  return reinterpret_cast<void*>(aligned);
}

void release(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kHugePage) {
    free(p);
  } else {
    munmap(p, bytes);
  }
}

size_t table_bytes(uint32_t mask) {
  return (static_cast<size_t>(mask) + 1) * sizeof(Slot);
}

Slot* new_table(uint32_t slots) {
  const size_t bytes = static_cast<size_t>(slots) * sizeof(Slot);
  return static_cast<Slot*>(zeroed(bytes, true, bytes));
}

constexpr size_t kChunkBytes = kChunkSize * (sizeof(Item) + sizeof(Links));

// The links of a chunk follow its items.
inline Links* links_of(Item* chunk) {
  return reinterpret_cast<Links*>(chunk + kChunkSize);
}

// Room for one more: grows at `quarters` quarters full, and goes on without growing up to fifteen
// sixteenths when memory for a larger table cannot be had.
inline bool needs_growth(uint32_t used, uint32_t mask, uint32_t quarters) {
  return (static_cast<uint64_t>(used) + 1) * 4 > (static_cast<uint64_t>(mask) + 1) * quarters;
}
inline bool too_full(uint32_t used, uint32_t mask) {
  return (static_cast<uint64_t>(used) + 1) * 16 > (static_cast<uint64_t>(mask) + 1) * 15;
}

uint32_t slots_for(uint32_t entries) {
  uint32_t slots = kMinSlots;
  while (slots < kMaxSlots && slots / 2 < entries) slots *= 2;
  return slots;
}

// Moves the slots of `table` into a new table of `new_slots` slots; false, with `table` as it was,
// when there is no memory for it.
bool rehash(Slot*& table, uint32_t& mask, uint32_t new_slots) {
  Slot* t = new_table(new_slots);
  if (t == nullptr) return false;
  const uint32_t new_mask = new_slots - 1;
  for (uint64_t i = 0; i <= mask; ++i) {
    const Slot& s = table[i];
    if (s.ref == 0) continue;
    uint32_t pos = s.hash & new_mask;
    while (t[pos].ref != 0) pos = (pos + 1) & new_mask;
    t[pos] = s;
  }
  release(table, table_bytes(mask));
  table = t;
  mask = new_mask;
  return true;
}

// Room for one more slot in `table`, growing it when it is due; false when it is too full and cannot
// grow. Most tables grow at three quarters. The run table, the one that every new conversation and
// every eviction of a flood reads and erases in, grows at half: its clusters stay short.
bool room(Slot*& table, uint32_t& mask, uint32_t used, uint32_t quarters = 3) {
  return !needs_growth(used, mask, quarters) ||
         (mask + 1 < kMaxSlots && rehash(table, mask, (mask + 1) * 2)) || !too_full(used, mask);
}

// Empties slot `pos` and moves later slots of its cluster back, so that every slot stays reachable
// from its home position without tombstones.
void erase_slot(Slot* table, uint32_t mask, uint32_t pos) {
  uint32_t hole = pos;
  for (uint32_t j = (pos + 1) & mask; table[j].ref != 0; j = (j + 1) & mask) {
    const uint32_t home = table[j].hash & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      table[hole] = table[j];
      hole = j;
    }
  }
  table[hole] = Slot{0, 0};
}

}  // namespace

struct AppCache {
  Item** chunks = nullptr;
  Item* first_chunk = nullptr;  // chunks[0]
  Links* first_links = nullptr;
  uint32_t chunk_count = 0;
  uint32_t chunk_capacity = 0;
  uint32_t used = 0;  // items handed out so far: every index below is live or on the free list
  uint32_t free_head = kEnd;
  uint32_t count = 0;
  Slot* keys = nullptr;  // the entries of runs of several only
  uint32_t key_mask = 0;
  uint32_t key_count = 0;
  Slot* runs = nullptr;
  uint32_t run_mask = 0;
  uint32_t run_count = 0;
  Slot* ports[2] = {nullptr, nullptr};  // by run and lower-side port, by run and higher-side port
  uint32_t port_mask[2] = {0, 0};
  uint32_t port_count[2] = {0, 0};
  uint64_t seed[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t limit = kAppCacheLimit;
  uint32_t run_limit = kAppRunLimit;
  uint64_t evicted = 0;
  uint64_t trimmed = 0;  // entries dropped from runs beyond run_limit (counted in `evicted` too)
  uint64_t walked = 0;   // entries visited by walks of runs

  AppCache() = default;
  AppCache(const AppCache&) = delete;
  AppCache& operator=(const AppCache&) = delete;
  ~AppCache() {
    for (uint32_t i = 0; i < chunk_count; ++i) release(chunks[i], kChunkBytes);
    free(chunks);
    release(keys, table_bytes(key_mask));
    release(runs, table_bytes(run_mask));
    for (int side = 0; side < 2; ++side) release(ports[side], table_bytes(port_mask[side]));
  }

  void swap(AppCache& o) {
    std::swap(chunks, o.chunks);
    std::swap(first_chunk, o.first_chunk);
    std::swap(first_links, o.first_links);
    std::swap(chunk_count, o.chunk_count);
    std::swap(chunk_capacity, o.chunk_capacity);
    std::swap(used, o.used);
    std::swap(free_head, o.free_head);
    std::swap(count, o.count);
    std::swap(keys, o.keys);
    std::swap(key_mask, o.key_mask);
    std::swap(key_count, o.key_count);
    std::swap(runs, o.runs);
    std::swap(run_mask, o.run_mask);
    std::swap(run_count, o.run_count);
    std::swap(ports, o.ports);
    std::swap(port_mask, o.port_mask);
    std::swap(port_count, o.port_count);
    std::swap(seed, o.seed);
    std::swap(limit, o.limit);
    std::swap(run_limit, o.run_limit);
    std::swap(evicted, o.evicted);
    std::swap(trimmed, o.trimmed);
    std::swap(walked, o.walked);
    // Storage positions change: a new sweep starts from counting.
    forget_sweep();
    o.forget_sweep();
  }

  void forget_sweep() {
    laps = 0;
    sweep = 0;
    lap_ages.clear();
  }

  bool init(uint32_t key_slots, uint32_t run_slots, uint32_t lower_port_slots, uint32_t higher_port_slots) {
    keys = new_table(key_slots);
    runs = new_table(run_slots);
    ports[0] = new_table(lower_port_slots);
    ports[1] = new_table(higher_port_slots);
    key_mask = key_slots - 1;
    run_mask = run_slots - 1;
    port_mask[0] = lower_port_slots - 1;
    port_mask[1] = higher_port_slots - 1;
    return keys != nullptr && runs != nullptr && ports[0] != nullptr && ports[1] != nullptr;
  }

  // Most caches fit their first chunk, and then an entry is one load away from its slot.
  const Item* item_address(uint32_t i) const {
    return i < kChunkSize ? &first_chunk[i] : &chunks[i >> kChunkBits][i & (kChunkSize - 1)];
  }
  Item& item(uint32_t i) { return const_cast<Item&>(*item_address(i)); }
  Links& links(uint32_t i) {
    return i < kChunkSize ? first_links[i] : links_of(chunks[i >> kChunkBits])[i & (kChunkSize - 1)];
  }
  uint32_t rank_of(uint32_t i) { return rank(item(i).e.key); }

  // One wide multiplication per hash; the per-cache secrets keep senders from aiming flows at one
  // cluster of slots.
  uint32_t key_hash(const AppKey& k) const {
    return fold(address_pair(k) ^ seed[0], (static_cast<uint64_t>(k.proto) << 32 | rank(k)) ^ seed[1]);
  }
  uint32_t run_hash(const AppKey& k) const { return fold(address_pair(k) ^ seed[2], k.proto ^ seed[3]); }
  uint32_t port_hash(const AppKey& k, int side) const {
    return fold(address_pair(k) ^ seed[4 + 2 * side],
                (static_cast<uint64_t>(k.proto) << 16 | port_of(k, side)) ^ seed[5 + 2 * side]);
  }

  // The slot of the key, or (with *found cleared) the empty slot where it would go.
  uint32_t probe_key(const AppKey& k, uint32_t h, bool* found) {
    for (uint32_t pos = h & key_mask;; pos = (pos + 1) & key_mask) {
      const Slot& s = keys[pos];
      if (s.ref == 0 || (s.hash == h && same_key(item(s.ref - 1).e.key, k))) {
        *found = s.ref != 0;
        return pos;
      }
    }
  }
  uint32_t probe_run(const AppKey& k, uint32_t h, bool* found) {
    for (uint32_t pos = h & run_mask;; pos = (pos + 1) & run_mask) {
      const Slot& s = runs[pos];
      if (s.ref == 0 || (s.hash == h && same_run(item(head_of(s)).e.key, k))) {
        *found = s.ref != 0;
        return pos;
      }
    }
  }
  // The first run slot with hash `h`, or the empty slot that ends the probe: the run's own slot but
  // for a collision of 32-bit hashes, which the callers check where it matters.
  uint32_t probe_run_hash(uint32_t h) const {
    uint32_t pos = h & run_mask;
    while (runs[pos].ref != 0 && runs[pos].hash != h) pos = (pos + 1) & run_mask;
    return pos;
  }
  uint32_t probe_port(const AppKey& k, int side, uint32_t h, bool* found) {
    const Slot* table = ports[side];
    const uint32_t mask = port_mask[side];
    for (uint32_t pos = h & mask;; pos = (pos + 1) & mask) {
      const Slot& s = table[pos];
      if (s.ref == 0 || (s.hash == h && same_port(item(s.ref - 1).e.key, k, side))) {
        *found = s.ref != 0;
        return pos;
      }
    }
  }
  // The slot of a port chain whose head is item `head`.
  uint32_t port_slot_of(uint32_t head, int side) {
    const uint32_t mask = port_mask[side];
    uint32_t pos = port_hash(item(head).e.key, side) & mask;
    while (ports[side][pos].ref != head + 1) pos = (pos + 1) & mask;
    return pos;
  }

  bool reserve() {
    if (count >= kMaxItems) return false;
    // A run's second entry brings the first into the port tables as well: room for two.
    return room(keys, key_mask, key_count + 1) && room(runs, run_mask, run_count, 2) &&
           room(ports[0], port_mask[0], port_count[0] + 1) && room(ports[1], port_mask[1], port_count[1] + 1);
  }

  uint32_t take_item() {
    if (free_head != kEnd) {
      const uint32_t i = free_head;
      free_head = item(i).e.app;
      return i;
    }
    if (used == chunk_count << kChunkBits) {
      if (chunk_count == chunk_capacity) {
        const uint32_t cap = chunk_capacity == 0 ? 16 : chunk_capacity * 2;
        auto* grown = static_cast<Item**>(realloc(chunks, cap * sizeof(Item*)));
        if (grown == nullptr) return kEnd;
        chunks = grown;
        chunk_capacity = cap;
      }
      // The first chunk is all that most collectors need, and only its used pages are ever backed.
      // Its port links are only touched by runs of several entries: they are left to be mapped on use.
      auto* chunk = static_cast<Item*>(zeroed(kChunkBytes, chunk_count > 0, kChunkSize * sizeof(Item)));
      if (chunk == nullptr) return kEnd;
      if (chunk_count == 0) {
        first_chunk = chunk;
        first_links = links_of(chunk);
      }
      chunks[chunk_count++] = chunk;
    }
    return used++;
  }

  void release_item(uint32_t i) {
    Item& it = item(i);
    it.next = kFree;
    it.e.app = free_head;
    free_head = i;
    --count;
  }

  // A run of one entry is found through its run slot alone; the entries of a longer run through
  // the key table.
  AppCacheEntry* find(const AppKey& k) {
    const uint32_t rh = run_hash(k);
    bool key_probed = false;
    for (uint32_t pos = rh & run_mask;; pos = (pos + 1) & run_mask) {
      const Slot& s = runs[pos];
      if (s.ref == 0) return nullptr;
      if (s.hash != rh) continue;
      if (several(s)) {
        // The key table compares whole keys: a run whose hash only collides with this one's finds
        // nothing there, and the probe goes on.
        if (!key_probed) {
          bool found = false;
          const uint32_t kpos = probe_key(k, key_hash(k), &found);
          if (found) return &item(keys[kpos].ref - 1).e;
          key_probed = true;
        }
        continue;
      }
      AppCacheEntry& e = item(head_of(s)).e;
      if (same_key(e.key, k)) return &e;
      if (same_run(e.key, k)) return nullptr;
    }
  }

  void add_key(uint32_t i) {
    const AppKey& k = item(i).e.key;
    const uint32_t h = key_hash(k);
    bool found = false;
    keys[probe_key(k, h, &found)] = Slot{h, i + 1};
    ++key_count;
  }

  // Puts new item `i` into its port chain: at the head when it ranks below the head, else right
  // after it, so that the head stays the chain's lowest rank without walking the chain.
  void link_port(uint32_t i, const AppKey& k, int side) {
    const uint32_t h = port_hash(k, side);
    bool found = false;
    const uint32_t pos = probe_port(k, side, h, &found);
    Links& l = links(i);
    if (!found) {
      ports[side][pos] = Slot{h, i + 1};
      ++port_count[side];
      l.next[side] = kEnd;
      l.prev[side] = kEnd;
      return;
    }
    const uint32_t head = ports[side][pos].ref - 1;
    if (rank(k) < rank_of(head)) {
      l.prev[side] = kEnd;
      l.next[side] = head;
      links(head).prev[side] = i;
      ports[side][pos].ref = i + 1;
      return;
    }
    const uint32_t after = links(head).next[side];
    l.prev[side] = head;
    l.next[side] = after;
    links(head).next[side] = i;
    if (after != kEnd) links(after).prev[side] = i;
  }

  AppCacheEntry* insert(const AppKey& k) {
    if (count >= limit) {
      if (AppCacheEntry* e = find(k)) return e;
      evict();
    }
    // Growing first keeps the probe positions valid through the insertion.
    if (!reserve()) return find(k);
    const uint32_t rh = run_hash(k);
    bool found = false;
    const uint32_t rpos = probe_run(k, rh, &found);
    if (!found) {
      const uint32_t i = new_item(k, kEnd);
      if (i == kEnd) return nullptr;
      runs[rpos] = Slot{rh, i + 1};
      ++run_count;
      return &item(i).e;
    }
    const uint32_t first = head_of(runs[rpos]);
    const bool single = !several(runs[rpos]);
    if (single) {
      if (same_key(item(first).e.key, k)) return &item(first).e;
    } else {
      const uint32_t pos = probe_key(k, key_hash(k), &found);
      if (found) return &item(keys[pos].ref - 1).e;
    }
    const uint32_t i = new_item(k, first);
    if (i == kEnd) return nullptr;
    runs[rpos].ref = (i + 1) | kSeveral;
    // A run's second entry brings the first into the key and port tables.
    if (single) {
      add_key(first);
      link_port(first, item(first).e.key, 0);
      link_port(first, item(first).e.key, 1);
    }
    add_key(i);
    link_port(i, k, 0);
    link_port(i, k, 1);
    return &item(i).e;
  }

  // A new entry for `k`, zero-filled but for the key, followed by `next` in its run; kEnd when
  // memory runs out.
  uint32_t new_item(const AppKey& k, uint32_t next) {
    const uint32_t i = take_item();
    if (i == kEnd) return kEnd;
    Item& it = item(i);
    it.e = AppCacheEntry{};
    it.e.key = k;
    it.next = next;
    ++count;
    return i;
  }

  AppCacheEntry* continuation(const AppKey& k, bool* shared) {
    *shared = false;
    bool found = false;
    const uint32_t rh = run_hash(k);
    uint32_t rpos = probe_run_hash(rh);
    if (runs[rpos].ref == 0) return nullptr;
    // The port tables compare whole runs, so the slot found by its hash is enough to use them.
    if (several(runs[rpos])) {
      // The first in rank among the entries sharing a port is the lower of the two chain heads.
      uint32_t best = kEnd;
      for (int side = 0; side < 2; ++side) {
        const uint32_t pos = probe_port(k, side, port_hash(k, side), &found);
        if (!found) continue;
        const uint32_t head = ports[side][pos].ref - 1;
        if (best == kEnd || rank_of(head) < rank_of(best)) best = head;
      }
      if (best != kEnd) {
        *shared = true;
        return &item(best).e;
      }
    }
    // A single entry, or none shares a port. The chain is in no useful order: the choice goes by
    // rank, as a walk in key order makes it.
    if (!same_run(item(head_of(runs[rpos])).e.key, k)) {
      rpos = probe_run(k, rh, &found);
      if (!found) return nullptr;
    }
    const uint32_t first = head_of(runs[rpos]);
    AppCacheEntry* sharing = nullptr;
    AppCacheEntry* latest = nullptr;
    uint32_t length = 0;
    for (uint32_t i = first; i != kEnd;) {
      Item& it = item(i);
      AppCacheEntry& e = it.e;
      if (e.key.lower_port == k.lower_port || e.key.higher_port == k.higher_port) {
        if (sharing == nullptr || rank(e.key) < rank(sharing->key)) sharing = &e;
      } else if (sharing == nullptr &&
                 (latest == nullptr || e.last_used > latest->last_used ||
                  (e.last_used == latest->last_used && rank(e.key) < rank(latest->key)))) {
        latest = &e;
      }
      i = it.next;
      ++length;
    }
    walked += length;
    *shared = sharing != nullptr;
    AppCacheEntry* chosen = sharing != nullptr ? sharing : latest;
    if (length > run_limit) trim_run(first, length, chosen);
    return chosen;
  }

  // A flow that shares no port with its run walks all of it and is not stored, so a sender could
  // repeat it at will against a run it has made long: the walk that finds a run beyond the limit
  // cuts it back to the limit, the least recently used giving way (never the entry just chosen).
  // Entries added since the last cut are walked once more, so the work per flow stays bounded.
  void trim_run(uint32_t first, uint32_t length, const AppCacheEntry* keep) {
    std::vector<std::pair<int32_t, uint32_t>> ages;
    ages.reserve(length);
    for (uint32_t i = first; i != kEnd; i = item(i).next) {
      if (&item(i).e != keep) ages.emplace_back(item(i).e.last_used, i);
    }
    const size_t drop = length - run_limit;
    if (drop > ages.size()) return;
    std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(drop - 1), ages.end());
    for (size_t j = 0; j < drop; ++j) item(ages[j].second).e.last_used = kMarked;
    const uint32_t removed = prune_run(first, int64_t{kMarked} + 1, INT64_MAX);
    evicted += removed;
    trimmed += removed;
  }

  void erase_key_of(uint32_t i) {
    const AppKey& k = item(i).e.key;
    uint32_t pos = key_hash(k) & key_mask;
    while (keys[pos].ref != i + 1) pos = (pos + 1) & key_mask;
    erase_slot(keys, key_mask, pos);
    --key_count;
  }

  // Takes item `i` out of its port chain. When it was the head, the next one takes its place
  // unsettled (it need not rank lowest); returns true then.
  bool unlink_port(uint32_t i, int side) {
    Links& l = links(i);
    const uint32_t prev = l.prev[side];
    const uint32_t next = l.next[side];
    if (!is_head(prev)) {
      links(prev).next[side] = next;
      if (next != kEnd) links(next).prev[side] = prev;
      return false;
    }
    const uint32_t pos = port_slot_of(i, side);
    if (next == kEnd) {
      erase_slot(ports[side], port_mask[side], pos);
      --port_count[side];
      return false;
    }
    ports[side][pos].ref = next + 1;
    links(next).prev[side] = kUnsettled;
    return true;
  }

  // Moves the lowest rank of the port chain headed by `head` to its head.
  void settle(uint32_t head, int side) {
    uint32_t low = head;
    for (uint32_t j = links(head).next[side]; j != kEnd; j = links(j).next[side]) {
      if (rank_of(j) < rank_of(low)) low = j;
    }
    links(head).prev[side] = kEnd;
    if (low == head) return;
    ports[side][port_slot_of(head, side)].ref = low + 1;
    Links& l = links(low);
    links(l.prev[side]).next[side] = l.next[side];
    if (l.next[side] != kEnd) links(l.next[side]).prev[side] = l.prev[side];
    l.prev[side] = kEnd;
    l.next[side] = head;
    links(head).prev[side] = low;
  }

  // Drops every expired entry of the run of item `first` in one walk of its chain; nothing when an
  // earlier walk of the run has already removed `first`. Port chains that lose their head are
  // settled afterwards, each once, however many of their entries go.
  uint32_t prune_run(uint32_t first, int64_t oldest, int64_t now) {
    if (item(first).next == kFree) return 0;
    const AppKey k = item(first).e.key;
    bool found = false;
    const uint32_t rpos = probe_run(k, run_hash(k), &found);
    if (!found) return 0;
    uint32_t head = kEnd;
    uint32_t last = kEnd;
    uint32_t removed = 0;
    bool unsettled = false;
    const bool indexed = several(runs[rpos]);
    for (uint32_t i = head_of(runs[rpos]); i != kEnd;) {
      Item& it = item(i);
      const uint32_t next = it.next;
      if (expired(it.e, oldest, now)) {
        if (indexed) {
          erase_key_of(i);
          unsettled |= unlink_port(i, 0);
          unsettled |= unlink_port(i, 1);
        }
        release_item(i);
        ++removed;
      } else {
        if (last == kEnd) {
          head = i;
        } else {
          item(last).next = i;
        }
        last = i;
      }
      i = next;
    }
    if (last == kEnd) {
      erase_slot(runs, run_mask, rpos);
      --run_count;
      return removed;
    }
    item(last).next = kEnd;
    runs[rpos].ref = head + 1;
    if (head != last) runs[rpos].ref |= kSeveral;
    if (indexed && head == last) {
      // Alone again: the head of both its chains, which hold nothing else, and found through its run.
      erase_key_of(head);
      unlink_port(head, 0);
      unlink_port(head, 1);
      return removed;
    }
    if (unsettled) {
      for (uint32_t i = head; i != kEnd; i = item(i).next) {
        for (int side = 0; side < 2; ++side) {
          if (links(i).prev[side] == kUnsettled) settle(i, side);
        }
      }
    }
    return removed;
  }

  // Removes the expired entries of the runs of the items pushed. Items are taken in groups: the
  // slots of a group are asked for in one tight loop, where their misses (and on a virtual machine
  // their address translations) overlap, and the group is removed after the next one has been asked
  // for.
  struct Removal {
    static constexpr uint32_t kGroup = 32;
    AppCache& cache;
    int64_t oldest;
    int64_t now;
    uint32_t fetched[kGroup] = {};
    uint32_t fetched_count = 0;
    uint32_t incoming[kGroup] = {};
    uint32_t incoming_count = 0;
    uint32_t removed = 0;

    void push(uint32_t i) {
      incoming[incoming_count++] = i;
      if (incoming_count == kGroup) cycle();
    }
    void cycle() {
      for (uint32_t j = 0; j < incoming_count; ++j) {
        const Item& it = cache.item(incoming[j]);
        const AppKey& k = it.e.key;
        __builtin_prefetch(&cache.runs[cache.run_hash(k) & cache.run_mask]);
        if (it.next != kEnd) {  // in a run of several, so in the key and port tables
          __builtin_prefetch(&cache.keys[cache.key_hash(k) & cache.key_mask]);
          for (int side = 0; side < 2; ++side) {
            __builtin_prefetch(&cache.ports[side][cache.port_hash(k, side) & cache.port_mask[side]]);
          }
        }
      }
      for (uint32_t j = 0; j < fetched_count; ++j) removed += cache.prune_run(fetched[j], oldest, now);
      std::copy(incoming, incoming + incoming_count, fetched);
      fetched_count = incoming_count;
      incoming_count = 0;
    }
    uint32_t finish() {
      cycle();
      cycle();
      return removed;
    }
  };

  uint32_t prune(int64_t oldest, int64_t now) {
    Removal removal{*this, oldest, now};
    for (uint32_t i = 0; i < used; ++i) {
      const Item& it = item(i);
      if (it.next != kFree && expired(it.e, oldest, now)) removal.push(i);
    }
    const uint32_t removed = removal.finish();
    if (removed != 0) shrink();
    return removed;
  }

  // Eviction at the bound. A sweep walks the items in storage order, a lap after another, a little
  // at each eviction. Every lap counts the ages of the entries it passes (whole seconds back from a
  // reference, everything over an hour old counting as equally old); at its end those counts give the
  // cut for the next lap: the least recently used eighth of what it counted. The next lap drops what
  // lies beyond the cut as it passes it, and of the entries exactly at the cut as many as the eighth
  // still needs. An entry used since it was counted is younger and stays. So the oldest go first,
  // give or take the part of a lap not yet swept, and no eviction waits for a walk of the whole cache
  // but the very first, which only counts.
  static constexpr uint32_t kAges = 3600;
  static constexpr int32_t kMarked = INT32_MIN;
  uint32_t sweep = 0;
  uint32_t laps = 0;  // laps completed since the cache was made or emptied: the first only counts
  int64_t cut_time = 0;
  uint32_t cut_rest = 0;
  bool cut_lumped = false;  // the cut lies in the oldest count, whose entries go up to cut_rest only
  int64_t lap_ref = 0;
  int64_t lap_newest = INT64_MIN;
  uint32_t lap_counted = 0;
  std::vector<uint32_t> lap_ages;

  uint32_t age_in_lap(int32_t last_used) const {
    const int64_t age = lap_ref - last_used;
    return static_cast<uint32_t>(age < 0 ? 0 : (age < kAges - 1 ? age : kAges - 1));
  }

  bool beyond_cut(int32_t last_used) {
    if (laps == 0) return false;
    if (!cut_lumped && last_used < cut_time) return true;
    if (last_used <= cut_time && cut_rest > 0) {
      --cut_rest;
      return true;
    }
    return false;
  }

  void start_lap() {
    sweep = 0;
    lap_counted = 0;
    lap_newest = INT64_MIN;
    lap_ages.assign(kAges, 0);
  }

  // Ends a lap: the next lap's cut from its counts, and its newest use as the next reference.
  void end_lap() {
    const uint32_t target = lap_counted / 8 > 0 ? lap_counted / 8 : 1;
    uint32_t cut = kAges - 1;
    uint32_t older = 0;
    while (cut > 0 && older + lap_ages[cut] < target) older += lap_ages[cut--];
    cut_rest = target - older;
    cut_lumped = cut == kAges - 1;
    cut_time = lap_ref - cut;
    ++laps;
    if (lap_newest > lap_ref) lap_ref = lap_newest;
    start_lap();
  }

  // Drops about a 64th of the bound, the least recently used as the sweep finds them.
  void evict() {
    const uint32_t target = limit / 64 > 0 ? limit / 64 : 1;
    if (lap_ages.empty()) {
      // The reference of the first lap: the newest use in the cache.
      lap_ref = INT32_MIN;
      for (uint32_t i = 0; i < used; ++i) {
        const Item& it = item(i);
        if (it.next != kFree && it.e.last_used > lap_ref) lap_ref = it.e.last_used;
      }
      start_lap();
    }
    // Victims are removed as the sweep goes, while their entries are still in the processor's caches.
    Removal removal{*this, int64_t{kMarked} + 1, INT64_MAX};
    uint32_t found = 0;
    auto drop = [&](uint32_t i) {
      item(i).e.last_used = kMarked;
      removal.push(i);
      ++found;
    };
    // Three lap ends in one call find nothing only when every entry keeps being used: then the
    // sweep takes what it meets, as the bound must hold.
    for (uint32_t ends = 0; found < target;) {
      if (sweep >= used) {
        end_lap();
        if (++ends == 3) break;
        continue;
      }
      Item& it = item(sweep++);
      if (it.next == kFree) continue;
      if (beyond_cut(it.e.last_used)) {
        drop(sweep - 1);
        continue;
      }
      if (it.e.last_used > lap_newest) lap_newest = it.e.last_used;
      ++lap_ages[age_in_lap(it.e.last_used)];
      ++lap_counted;
    }
    for (uint32_t i = 0; found == 0 && i < used; ++i) {
      if (item(i).next != kFree) drop(i);
    }
    evicted += removal.finish();
  }

  // After a burst has passed, moves the entries into storage sized for them and frees the rest.
  // Without memory for that, the cache stays as it is.
  void shrink() {
    auto sparse = [](uint32_t mask, uint32_t n) {
      return mask + 1 > kMinSlots && static_cast<uint64_t>(n) * 8 < mask + uint64_t{1};
    };
    const bool slab_sparse =
        chunk_count > 1 && static_cast<uint64_t>(count) * 4 < chunk_count * uint64_t{kChunkSize};
    if (!slab_sparse && !sparse(key_mask, key_count) && !sparse(run_mask, run_count) &&
        !sparse(port_mask[0], port_count[0]) && !sparse(port_mask[1], port_count[1])) {
      return;
    }
    AppCache fresh;
    if (!fresh.init(slots_for(key_count), slots_for(run_count), slots_for(port_count[0]),
                    slots_for(port_count[1]))) {
      return;
    }
    std::copy(std::begin(seed), std::end(seed), std::begin(fresh.seed));
    fresh.limit = limit;
    fresh.run_limit = run_limit;
    fresh.evicted = evicted;
    fresh.trimmed = trimmed;
    fresh.walked = walked;
    for (uint32_t i = 0; i < used; ++i) {
      const Item& it = item(i);
      if (it.next == kFree) continue;
      AppCacheEntry* e = fresh.insert(it.e.key);
      if (e == nullptr) return;
      *e = it.e;
    }
    swap(fresh);
  }

  void clear() {
    forget_sweep();
    for (uint32_t i = 1; i < chunk_count; ++i) release(chunks[i], kChunkBytes);
    if (chunk_count > 1) chunk_count = 1;
    used = 0;
    free_head = kEnd;
    count = 0;
    key_count = 0;
    run_count = 0;
    reset(keys, key_mask);
    reset(runs, run_mask);
    for (int side = 0; side < 2; ++side) {
      port_count[side] = 0;
      reset(ports[side], port_mask[side]);
    }
  }

  static void reset(Slot*& table, uint32_t& mask) {
    if (mask + 1 > kMinSlots) {
      if (Slot* t = new_table(kMinSlots)) {
        release(table, table_bytes(mask));
        table = t;
        mask = kMinSlots - 1;
        return;
      }
    }
    memset(table, 0, (static_cast<size_t>(mask) + 1) * sizeof(Slot));
  }
};

AppCache* app_cache_create() {
  auto* c = new (std::nothrow) AppCache;
  if (c == nullptr) return nullptr;
  if (!c->init(kMinSlots, kMinSlots, kMinSlots, kMinSlots)) {
    delete c;
    return nullptr;
  }
  if (getrandom(c->seed, sizeof c->seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof c->seed)) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_sec) << 32 ^ static_cast<uint64_t>(ts.tv_nsec) ^
                 reinterpret_cast<uintptr_t>(c);
    for (uint64_t& s : c->seed) s = fmix(x += 0x9E3779B97F4A7C15ull);
  }
  return c;
}

AppCache* app_cache_create_seeded(const uint64_t (&seeds)[8]) {
  AppCache* c = app_cache_create();
  if (c != nullptr) std::copy(std::begin(seeds), std::end(seeds), std::begin(c->seed));
  return c;
}

void app_cache_destroy(AppCache* cache) {
  delete cache;
}

AppCacheEntry* app_cache_find(AppCache* cache, const AppKey& key) {
  return cache->find(key);
}

AppCacheEntry* app_cache_insert(AppCache* cache, const AppKey& key) {
  return cache->insert(key);
}

AppCacheEntry* app_cache_continuation(AppCache* cache, const AppKey& key, bool* shared) {
  return cache->continuation(key, shared);
}

namespace {

// The slot with hash `h` among the first few of its probe, or nullptr: a displaced key is found as
// well as one in its home slot. The first step fetched the home slot's line and, near its end, the next.
const Slot* likely_slot(const Slot* table, uint32_t mask, uint32_t h) {
  constexpr uint32_t kReach = 8;
  for (uint32_t n = 0, pos = h & mask; n < kReach; ++n, pos = (pos + 1) & mask) {
    const Slot& s = table[pos];
    if (s.ref == 0) return nullptr;
    if (s.hash == h) return &s;
  }
  return nullptr;
}

void prefetch_slot(const Slot* table, uint32_t mask, uint32_t h) {
  constexpr uint32_t kPerLine = 64 / sizeof(Slot);
  const uint32_t pos = h & mask;
  __builtin_prefetch(&table[pos]);
  if (pos % kPerLine >= kPerLine - 2) __builtin_prefetch(&table[(pos + 2) & mask]);
}

}  // namespace

void app_cache_prefetch_entry(const AppCache* cache, const AppKey& key, bool ports) {
  // A run of one is the conversation itself; the entries of a longer run come through the key table.
  const Slot* r = likely_slot(cache->runs, cache->run_mask, cache->run_hash(key));
  if (r != nullptr && !several(*r)) __builtin_prefetch(cache->item_address(head_of(*r)));
  if (const Slot* s = likely_slot(cache->keys, cache->key_mask, cache->key_hash(key))) {
    __builtin_prefetch(cache->item_address(s->ref - 1));
  }
  if (!ports) return;
  for (int side = 0; side < 2; ++side) {
    if (const Slot* p =
            likely_slot(cache->ports[side], cache->port_mask[side], cache->port_hash(key, side))) {
      __builtin_prefetch(cache->item_address(p->ref - 1));
    }
  }
}

void app_cache_prefetch(const AppCache* cache, const AppKey& key, bool ports) {
  prefetch_slot(cache->keys, cache->key_mask, cache->key_hash(key));
  prefetch_slot(cache->runs, cache->run_mask, cache->run_hash(key));
  if (!ports) return;
  for (int side = 0; side < 2; ++side) {
    prefetch_slot(cache->ports[side], cache->port_mask[side], cache->port_hash(key, side));
  }
}

void app_cache_set_limit(AppCache* cache, uint32_t limit) {
  cache->limit = limit < 16 ? 16 : limit;
}

void app_cache_set_run_limit(AppCache* cache, uint32_t limit) {
  cache->run_limit = limit < 2 ? 2 : limit;
}

uint64_t app_cache_walked(const AppCache* cache) {
  return cache != nullptr ? cache->walked : 0;
}

uint64_t app_cache_trimmed(const AppCache* cache) {
  return cache != nullptr ? cache->trimmed : 0;
}

uint64_t app_cache_evicted(const AppCache* cache) {
  return cache != nullptr ? cache->evicted : 0;
}

uint32_t app_cache_count(const AppCache* cache) {
  return cache != nullptr ? cache->count : 0;
}

AppCacheEntry* app_cache_next(AppCache* cache, uint32_t* position) {
  for (uint32_t i = *position; i < cache->used; ++i) {
    Item& it = cache->item(i);
    if (it.next != kFree) {
      *position = i + 1;
      return &it.e;
    }
  }
  *position = cache->used;
  return nullptr;
}

uint32_t app_cache_prune(AppCache* cache, int64_t oldest, int64_t now) {
  return cache->prune(oldest, now);
}

void app_cache_clear(AppCache* cache) {
  cache->clear();
}
