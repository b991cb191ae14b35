// What the detectors share: their operation table, parameter clamps, the top-five list, the bound
// on their state and the filling of findings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <new>
#include <vector>

#include "anomaly/detectors.h"
#include "anomaly/flat_map.h"
#include "anomaly/host_table6.h"

struct AnomalyDetector {
  int id;  // anomaly type, 1..255
  const char* name;
  int (*create)(CollectorDetectors* d);  // 0, or nonzero when memory runs out
  void (*destroy)(CollectorDetectors* d);
  void (*reset)(CollectorDetectors* d);
  // Counts a row into `state`: the detector's IPv4 or IPv6 state, which the caller picks once per
  // row for every detector.
  void (*feed)(CollectorDetectors* d, void* state, const DetectorRow& row);
  void (*analyse)(CollectorDetectors* d);
};

// The detector table, in the order every operation visits it, ended by a row with id 0.
extern const AnomalyDetector kDetectors[kDetectorCount + 1];

// Index of each detector's state in CollectorDetectors::state (its place in the table).
enum DetectorSlot : int {
  kSlotNetworkPortScan = 0,
  kSlotHostPortScan,
  kSlotIcmp,
  kSlotTcpSyn,
  kSlotUdp,
  kSlotGames,
  kSlotPeerToPeer,
};

// X'..' of the address of a host of type 2 (35 characters and the terminating zero); '' (the
// column's default, as in the rows of IPv4 findings) for no IPv6 host.
void anomaly_hex6(char out[36], uint8_t type, const uint8_t address[16]);

// The session the framework of this process reads and writes through (nullptr: none attached).
DbSession** anomaly_session();
avltree* anomaly_exclusions();

// Parameters outside the range a detector can work with are pulled into it. A value that is not a
// number takes the lower end: it could otherwise reach an integer conversion or the statement.
inline double clamp_param(double x, double lo, double hi) {
  if (std::isnan(x)) return lo;
  if (x > hi) return hi;
  if (x < lo) return lo;
  return x;
}

inline double cap_probability(double p) {
  return p > 0.999 ? 0.999 : p;
}

inline const double* params(const CollectorDetectors* d, int na) {
  return d->config[na].p;
}

// The ICMP type whose parameters an ICMPv6 type follows: echo request and reply those of echo
// request and reply, every other type those of the other ICMP types.
inline int icmp6_as_icmp(int type) {
  if (type == 128) return 8;
  if (type == 129) return 0;
  return 255;
}

// Whether the ICMP flood detectors (the minute's and the fast window's) count a packet of ICMP
// `type` with parameters `p`: echo requests always, echo replies, unreachables and the other types
// only while their threshold is set.
inline bool icmp_type_counted(const double* p, int type) {
  if (type == 0) return p[4] != 0;
  if (type == 3) return p[2] != 0;
  return type == 8 || p[3] != 0;
}

// How many entries a detector created in the current window, against the limit.
struct EntryBudget {
  uint32_t entries;
  uint64_t untracked;  // rows of this window that needed an entry beyond the limit

  // Takes `need` new entries; false (and the row is counted as untracked) beyond the limit.
  bool take(CollectorDetectors* d, uint32_t need);
  // A row that gets no entry although the limit allows one (its cluster is full): untracked too.
  void refuse(CollectorDetectors* d);
  void reset() { entries = 0, untracked = 0; }
  // The once-per-window warning about rows that were not counted.
  void report(const CollectorDetectors* d, const char* detector) const;
};

uint32_t detector_entry_limit();
void detector_set_entry_limit(uint32_t limit);  // tests; 0 restores kDetectorEntryLimit

// One slot of a top-five list: the key of the entry and its counts.
struct RankSlot {
  uint32_t address;
  int proto;
  int port;
  uint64_t bytes;
  uint64_t count;
};

// Five slots filled by one walk in the container's order: an entry enters at the bottom when it
// beats the fifth and rises past every slot it strictly beats, so the first met wins ties.
struct TopFive {
  RankSlot slot[5]{};

  void offer(const RankSlot& s) {
    if (s.count <= slot[4].count) return;
    int i = 4;
    slot[i] = s;
    while (i > 0 && slot[i].count > slot[i - 1].count) {
      std::swap(slot[i], slot[i - 1]);
      --i;
    }
  }
  int filled() const {
    int n = 0;
    while (n < 5 && slot[n].count != 0) ++n;
    return n;
  }
};

void set_text(char* field, const char* format, ...) __attribute__((format(printf, 2, 3)));
// "%d/%d/%llu" of the filled slots into p[first], p[first + 1], ...
void put_port_slots(PendingAnomaly* a, int first, const TopFive& top);

// A finding with its common fields filled; nullptr when the anomaly buffer is full.
PendingAnomaly* new_finding(const CollectorDetectors* d, int na, int nas, int srct, uint32_t src, int dstt,
                            uint32_t dst, double prb);

// The entries of a table in key order.
template <class V>
std::vector<typename FlatMap<V>::Entry> sorted_entries(const FlatMap<V>& map) {
  // Sized first and filled by index: a push_back per entry is a call once the compiler stops
  // inlining it, a measurable part of an evaluation.
  std::vector<typename FlatMap<V>::Entry> out(map.size());
  size_t n = 0;
  map.each([&](const typename FlatMap<V>::Entry& e) { out[n++] = e; });
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
  return out;
}

// Packing of the keys: an address pair, or an address with a port and protocol that sort in port
// order (port first, then protocol).
inline uint64_t pair_key(uint32_t first, uint32_t second) {
  return static_cast<uint64_t>(first) << 32 | second;
}
inline uint32_t port_key(uint8_t proto, uint16_t port) {
  return static_cast<uint32_t>(port) << 8 | proto;
}
inline uint64_t address_port_key(uint32_t address, uint8_t proto, uint16_t port) {
  return static_cast<uint64_t>(address) << 32 | port_key(proto, port);
}
inline uint32_t high_address(uint64_t key) {
  return static_cast<uint32_t>(key >> 32);
}
inline int key_port(uint32_t pk) {
  return static_cast<int>(pk >> 8 & 0xffff);
}
inline int key_proto(uint32_t pk) {
  return static_cast<int>(pk & 0xff);
}

inline HostTable6* hosts6_of(const CollectorDetectors* d) {
  return static_cast<HostTable6*>(d->hosts6);
}

// Which halves of a key's first part are hosts: both (an address pair) or the high one only (an
// address with a port and protocol).
enum class KeyHosts { pair, first };

// What every detector state holds besides its tables.
struct DetectorStateBase {
  EntryBudget budget{};
  // The state of IPv6 rows: its keys hold host numbers, which the evaluation reads as ranks in
  // address order, and its findings name IPv6 hosts.
  bool ipv6 = false;

  // The entries of a table in key order; in an IPv6 state with the host numbers turned into ranks.
  template <class V>
  std::vector<typename FlatMap<V>::Entry> sorted(const CollectorDetectors* d, const FlatMap<V>& map,
                                                 KeyHosts hosts) const {
    if (!ipv6) return sorted_entries(map);
    const HostTable6* h = hosts6_of(d);
    std::vector<typename FlatMap<V>::Entry> out(map.size());
    size_t n = 0;
    map.each([&](const typename FlatMap<V>::Entry& e) {
      typename FlatMap<V>::Entry& r = out[n++];
      r = e;
      const uint32_t low = static_cast<uint32_t>(e.key.a);
      r.key.a = static_cast<uint64_t>(h->rank(high_address(e.key.a))) << 32 |
                (hosts == KeyHosts::pair ? h->rank(low) : low);
    });
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
    return out;
  }

  // A finding with its common fields filled; srct/dstt 1 names an IPv4 address, or in an IPv6
  // state the host of that rank. nullptr when the anomaly buffer is full.
  PendingAnomaly* finding(const CollectorDetectors* d, int na, int nas, int srct, uint32_t src, int dstt,
                          uint32_t dst, double prb) const;
  // The text of a host in a parameter: an IPv4 address as its number, an IPv6 one as its text.
  void put_host(const CollectorDetectors* d, char* field, uint32_t host) const;

  // The entry of `k` in a detector's only table, created when the budget allows; nullptr (and the
  // row counted as untracked) when it would be a new entry beyond the limit or its cluster is full.
  // Inlined into each detector's feed, as it was before IPv6 states stood beside the IPv4 ones: out
  // of line, the largest table's lookup (host port scan) waits for its cache miss in a call.
  template <class V>
  __attribute__((always_inline)) V* track(CollectorDetectors* d, FlatMap<V>& map, const MapKey& k) {
    bool created = false;
    V* v = map.find_or_insert(k, budget.entries < detector_entry_limit(), created);
    if (created) {
      budget.entries++;
    } else if (v == nullptr) {
      budget.refuse(d);
    }
    return v;
  }

  virtual ~DetectorStateBase() = default;
  virtual void clear() = 0;
  virtual size_t memory() const = 0;  // bytes held by the tables
};

inline DetectorStateBase* state_base(const CollectorDetectors* d, int slot) {
  return static_cast<DetectorStateBase*>(d->state[slot]);
}

struct Volume {
  uint64_t bytes;
  uint64_t pck;
};

// In a sorted table whose keys start with an address: where the entries of `address` begin, from
// `i` on, and where they end.
template <class E>
size_t group_start(const std::vector<E>& sorted, size_t i, uint32_t address) {
  while (i < sorted.size() && high_address(sorted[i].key.a) < address) ++i;
  return i;
}

template <class E>
size_t group_end(const std::vector<E>& sorted, size_t i, uint32_t address) {
  while (i < sorted.size() && high_address(sorted[i].key.a) == address) ++i;
  return i;
}

inline DetectorStateBase* state6_base(const CollectorDetectors* d, int slot) {
  return static_cast<DetectorStateBase*>(d->state6[slot]);
}

// State objects of the detectors, created with new(nothrow) and found again through the slot.
template <class State>
State* state_of(const CollectorDetectors* d, int slot) {
  return static_cast<State*>(state_base(d, slot));
}

template <class State>
State* state6_of(const CollectorDetectors* d, int slot) {
  return static_cast<State*>(state6_base(d, slot));
}

template <class State>
int create_state(CollectorDetectors* d, int slot) {
  DetectorStateBase* s = new (std::nothrow) State();
  d->state[slot] = s;
  DetectorStateBase* s6 = new (std::nothrow) State();
  if (s6 != nullptr) s6->ipv6 = true;
  d->state6[slot] = s6;
  return s == nullptr || s6 == nullptr ? -1 : 0;
}

template <class State>
void destroy_state(CollectorDetectors* d, int slot) {
  delete state_of<State>(d, slot);
  d->state[slot] = nullptr;
  delete state6_of<State>(d, slot);
  d->state6[slot] = nullptr;
}

template <class State>
void reset_state(CollectorDetectors* d, int slot) {
  for (State* s : {state_of<State>(d, slot), state6_of<State>(d, slot)}) {
    if (s != nullptr) {
      s->clear();
      s->budget.reset();
    }
  }
}

// The end of every evaluation: the findings go out, the budget is reported and starts again.
void finish_window(CollectorDetectors* d, DetectorStateBase* s, const char* name);

// One evaluation of a state, IPv4 or IPv6, which then starts empty.
template <class State>
void analyse_state(CollectorDetectors* d, State* s, const char* name) {
  try {
    s->analyse(d);
  } catch (const std::bad_alloc&) {
  }
  finish_window(d, s, name);
  s->clear();
}

// The operations of a detector whose state type has clear(), feed(d, row) and analyse(d).
#define VELM_DETECTOR_OPS(State, Slot)                                            \
  int create_##State(CollectorDetectors* d) {                                     \
    return create_state<State>(d, Slot);                                          \
  }                                                                               \
  void destroy_##State(CollectorDetectors* d) {                                   \
    destroy_state<State>(d, Slot);                                                \
  }                                                                               \
  void reset_##State(CollectorDetectors* d) {                                     \
    reset_state<State>(d, Slot);                                                  \
  }                                                                               \
  void feed_##State(CollectorDetectors* d, void* state, const DetectorRow& row) { \
    static_cast<State*>(static_cast<DetectorStateBase*>(state))->feed(d, row);    \
  }                                                                               \
  void analyse_##State(CollectorDetectors* d) {                                   \
    analyse_state(d, state_of<State>(d, Slot), kDetectors[Slot].name);            \
    analyse_state(d, state6_of<State>(d, Slot), kDetectors[Slot].name);           \
  }
