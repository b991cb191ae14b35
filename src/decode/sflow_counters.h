// The generic interface counters sFlow agents send in their counter samples, kept per collector,
// agent (its 16-byte address, IPv4 mapped), sub-agent and ifIndex for the metrics endpoint.
// Nothing of them is stored in the database. The table is bounded per collector and per worker:
// an interface beyond either bound is counted as refused, not kept.
#pragma once

#include <cstdint>

struct SflowInterfaceKey {
  int32_t collector;
  uint8_t agent[16];  // an IPv4 agent as ::ffff:a.b.c.d
  uint32_t sub_agent;
  uint32_t if_index;
};

// As the agent last reported them. Packets are unicast + multicast + broadcast; a counter the
// agent marks unknown (all ones) counts as 0.
struct SflowInterfaceCounters {
  uint64_t speed;  // bits per second
  uint64_t in_octets, in_packets, in_errors, in_discards;
  uint64_t out_octets, out_packets, out_errors, out_discards;
};

// A switch has tens of ports, a chassis a few hundred; the bounds leave room for several of them
// on one collector while a scrape of the endpoint stays near 10 MB at most (9 lines per interface).
constexpr uint32_t kMaxSflowInterfacesPerCollector = 1024;
constexpr uint32_t kMaxSflowInterfaces = 8192;  // per worker, over all its collectors
// An interface not reported for this long is forgotten (agents poll every 20 to 300 s), so that
// agents that went away give their room back.
constexpr int32_t kSflowInterfaceExpiry = 1800;

// Keeps the counters of one interface at `now`. Returns true, or false when it is new and a bound
// is reached.
bool sflow_interface_note(const SflowInterfaceKey& key, const SflowInterfaceCounters& counters, int32_t now);

// Interfaces kept for a collector.
uint32_t sflow_interfaces_kept(int32_t collector);

// Calls `fn` for every interface of `collector`, in the order of agent, sub-agent and ifIndex.
using SflowInterfaceFn = void (*)(const SflowInterfaceKey& key, const SflowInterfaceCounters& counters,
                                  void* context);
void sflow_interfaces_each(int32_t collector, SflowInterfaceFn fn, void* context);

// Forgets interfaces not reported since `now - kSflowInterfaceExpiry`, and those of collectors for
// which `keep` says false (the worker no longer has them).
void sflow_interfaces_expire(int32_t now, bool (*keep)(int32_t collector));

// Forgets every interface (tests).
void sflow_interfaces_clear();
