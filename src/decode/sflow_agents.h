// What sFlow agents report about their own losses, worked out from the sequence numbers and drop
// counts of their datagrams and samples. Kept per collector, agent (its 16-byte address, IPv4
// mapped) and sub-agent, and per source id within it, within fixed bounds.
#pragma once

#include <cstdint>

struct SflowAgentKey {
  int32_t collector;
  uint8_t agent[16];  // an IPv4 agent as ::ffff:a.b.c.d
  uint32_t sub_agent;
};

// Losses found by one note: datagrams and samples missing from a sequence, and samples the agent
// says it dropped since its last sample of that source.
struct SflowLoss {
  uint64_t datagrams;
  uint64_t samples;
  uint64_t drops;
};

// Agents, source ids per agent and source ids in all kept at most (per worker): beyond them new ones
// are not followed, so that forged agents cannot grow the state without end (a few megabytes).
constexpr uint32_t kMaxSflowAgents = 4096;
constexpr uint32_t kMaxSflowSources = 4096;
constexpr uint32_t kMaxSflowSourcesInAll = 131072;

// The state of one agent, found (or added) once per datagram; nullptr beyond the bound, and then
// the notes below find no loss. It stays valid until sflow_agents_clear.
struct SflowAgent;
SflowAgent* sflow_agent(const SflowAgentKey& key);

// A sequence number that goes back (or repeats) is the agent starting again, not a loss: it becomes
// the new base. The first number seen of an agent or source is a base too.
SflowLoss sflow_note_datagram(SflowAgent* agent, uint32_t sequence);
SflowLoss sflow_note_sample(SflowAgent* agent, uint32_t source_id, uint32_t sequence, uint32_t drops);

// Forgets every agent (tests).
void sflow_agents_clear();
