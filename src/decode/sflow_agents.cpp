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

struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (uint8_t b : k) h = (h ^ b) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

std::unordered_map<Key, SflowAgent, KeyHash> g_agents;
size_t g_sources = 0;  // source ids kept, over all agents

}  // namespace

SflowAgent* sflow_agent(const SflowAgentKey& key) {
  Key k;
  std::memcpy(k.data(), &key.collector, sizeof key.collector);
  std::memcpy(k.data() + sizeof key.collector, key.agent, sizeof key.agent);
  std::memcpy(k.data() + sizeof key.collector + sizeof key.agent, &key.sub_agent, sizeof key.sub_agent);
  auto found = g_agents.find(k);
  if (found != g_agents.end()) return &found->second;
  if (g_agents.size() >= kMaxSflowAgents) return nullptr;
  return &g_agents[k];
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
  g_agents.clear();
  g_sources = 0;
}
