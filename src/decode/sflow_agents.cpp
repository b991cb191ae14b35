#include "decode/sflow_agents.h"

#include <array>
#include <cstring>
#include <unordered_map>

namespace {

struct Source {
  uint32_t sequence;
  uint32_t drops;
};

}  // namespace

struct SflowAgent {
  uint32_t sequence = 0;
  bool seen = false;
  std::unordered_map<uint32_t, Source> sources;
};

namespace {

using Key = std::array<uint8_t, sizeof(int32_t) + 16 + sizeof(uint32_t)>;

// Three 64-bit words, each mixed in by a multiply: a byte at a time cost more than the rest of a
// small datagram's header.
struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = 0;
    for (size_t at = 0; at < k.size(); at += 8) {
      uint64_t w;
      std::memcpy(&w, k.data() + at, sizeof w);
      h = (h ^ w) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
    }
    return static_cast<size_t>(h);
  }
};
static_assert(sizeof(Key) % 8 == 0);

std::unordered_map<Key, SflowAgent, KeyHash> g_agents;
size_t g_sources = 0;  // source ids kept, over all agents
// The agent of the last datagram: an agent's datagrams mostly follow one another. Elements of an
// unordered_map stay where they are when it grows, and agents are only ever removed all at once.
Key g_last_key{};
SflowAgent* g_last = nullptr;

}  // namespace

SflowAgent* sflow_agent(const SflowAgentKey& key) {
  Key k;
  std::memcpy(k.data(), &key.collector, sizeof key.collector);
  std::memcpy(k.data() + sizeof key.collector, key.agent, sizeof key.agent);
  std::memcpy(k.data() + sizeof key.collector + sizeof key.agent, &key.sub_agent, sizeof key.sub_agent);
  if (g_last != nullptr && k == g_last_key) return g_last;
  auto found = g_agents.find(k);
  if (found == g_agents.end()) {
    if (g_agents.size() >= kMaxSflowAgents) return nullptr;
    found = g_agents.emplace(k, SflowAgent{}).first;
  }
  g_last_key = k;
  g_last = &found->second;
  return g_last;
}

namespace {

// How many numbers were skipped going from `last` to `next`; 0 when it went back or repeated.
uint64_t skipped(uint32_t last, uint32_t next) {
  const auto step = static_cast<int32_t>(next - last);
  return step > 1 ? static_cast<uint64_t>(step - 1) : 0;
}

}  // namespace

SflowLoss sflow_note_datagram(SflowAgent* a, uint32_t sequence) {
  SflowLoss loss{};
  if (a == nullptr) return loss;
  if (a->seen) loss.datagrams = skipped(a->sequence, sequence);
  a->sequence = sequence;
  a->seen = true;
  return loss;
}

SflowLoss sflow_note_sample(SflowAgent* a, uint32_t source_id, uint32_t sequence, uint32_t drops) {
  SflowLoss loss{};
  if (a == nullptr) return loss;
  auto found = a->sources.find(source_id);
  if (found == a->sources.end()) {
    if (a->sources.size() < kMaxSflowSources && g_sources < kMaxSflowSourcesInAll) {
      a->sources.emplace(source_id, Source{sequence, drops});
      g_sources++;
    }
    return loss;
  }
  Source& s = found->second;
  const auto step = static_cast<int32_t>(sequence - s.sequence);
  if (step > 0) {
    loss.samples = skipped(s.sequence, sequence);
    // The drop count runs on with the sequence; after a restart it starts again from the new base.
    if (drops > s.drops) loss.drops = drops - s.drops;
  }
  s.sequence = sequence;
  s.drops = drops;
  return loss;
}

void sflow_agents_clear() {
  g_last = nullptr;
  g_agents.clear();
  g_sources = 0;
}
