/*
 * Keeps the latest counters of each interface in one ordered map, and beside it a count of
 * interfaces per collector. Adding and expiring change both together, so a collector's count
 * equals its entries in the map and no count rests at zero. Both are plain globals, reached
 * without a lock.
 */
#include "decode/sflow_counters.h"

#include <array>
#include <cstring>
#include <map>
#include <unordered_map>

namespace {

// Ordered by collector first, so that one collector's interfaces are one range.
using Key = std::array<uint32_t, 7>;

Key key_of(const SflowInterfaceKey& k) {
  Key out{};
  // Flipping the top bit makes -1 into 0x7FFFFFFF and 0 into 0x80000000, so -1 still sorts first.
  out[0] = static_cast<uint32_t>(k.collector) ^ 0x80000000u;  // signed order
  for (int i = 0; i < 4; ++i) {
    // Big-endian words compare as the address bytes would: 10, 0, 0, 1 becomes 0x0A000001.
    out[1 + i] = static_cast<uint32_t>(k.agent[4 * i]) << 24 |
                 static_cast<uint32_t>(k.agent[4 * i + 1]) << 16 |
                 static_cast<uint32_t>(k.agent[4 * i + 2]) << 8 | k.agent[4 * i + 3];
  }
  out[5] = k.sub_agent;
  out[6] = k.if_index;
  return out;
}

struct Entry {
  SflowInterfaceKey key;
  SflowInterfaceCounters counters;
  int32_t seen;
};

std::map<Key, Entry> g_interfaces;
std::unordered_map<int32_t, uint32_t> g_per_collector;

}  // namespace

bool sflow_interface_note(const SflowInterfaceKey& key, const SflowInterfaceCounters& counters, int32_t now) {
  const Key k = key_of(key);
  auto found = g_interfaces.find(k);
  if (found == g_interfaces.end()) {
    // The lookup adds a zero count for a new collector, which a refusal has to take out again.
    uint32_t& kept = g_per_collector[key.collector];
    if (kept >= kMaxSflowInterfacesPerCollector || g_interfaces.size() >= kMaxSflowInterfaces) {
      if (kept == 0) g_per_collector.erase(key.collector);
      return false;
    }
    kept++;
    found = g_interfaces.emplace(k, Entry{key, {}, now}).first;
  }
  found->second.counters = counters;
  found->second.seen = now;
  return true;
}

uint32_t sflow_interfaces_kept(int32_t collector) {
  const auto found = g_per_collector.find(collector);
  return found == g_per_collector.end() ? 0 : found->second;
}

void sflow_interfaces_each(int32_t collector, SflowInterfaceFn fn, void* context) {
  // With its other words zero this is the collector's lowest possible key. `fn` must not remove
  // the entry it is given, as the loop steps on from it.
  Key from{};
  from[0] = static_cast<uint32_t>(collector) ^ 0x80000000u;
  for (auto it = g_interfaces.lower_bound(from); it != g_interfaces.end() && it->first[0] == from[0]; ++it)
    fn(it->second.key, it->second.counters, context);
}

void sflow_interfaces_expire(int32_t now, bool (*keep)(int32_t collector)) {
  for (auto it = g_interfaces.begin(); it != g_interfaces.end();) {
    const Entry& e = it->second;
    if (now - e.seen <= kSflowInterfaceExpiry && keep(e.key.collector)) {
      ++it;
      continue;
    }
    // The count goes down first: `e` refers into the entry that the erase destroys.
    auto count = g_per_collector.find(e.key.collector);
    if (count != g_per_collector.end() && --count->second == 0) g_per_collector.erase(count);
    it = g_interfaces.erase(it);
  }
}

void sflow_interfaces_clear() {
  g_interfaces.clear();
  g_per_collector.clear();
}
