// The IPv6 hosts of one collector's evaluation window, each under a 32-bit number. The detectors
// count IPv6 rows in tables of their own with these numbers where IPv4 rows carry addresses, so
// that every detector, its keys and its bound serve both families alike. Before an evaluation the
// numbers are turned into ranks in address order: the detectors then walk IPv6 hosts in address
// order as they walk IPv4 ones.
#pragma once

#include <cstdint>
#include <vector>

#include "anomaly/flat_map.h"

struct Address6 {
  uint8_t b[16];
};

class HostTable6 {
 public:
  HostTable6() = default;
  explicit HostTable6(const MapSecret& secret) : ids_(secret) {}  // tests: known secrets

  // The number of `address` in this window, given when it is new; false when `limit` hosts are
  // numbered already or its cluster is full (a bounded probe either way).
  bool number(const uint8_t address[16], uint32_t limit, uint32_t* id);
  // The numbers of a row's source and destination, as number() of the source and then, when it
  // has one, of the destination; the two lookups overlap their waits for memory.
  bool number_pair(const uint8_t source[16], const uint8_t destination[16], uint32_t limit, uint32_t* sid,
                   uint32_t* did);
  // Starts loading the slots that number_pair() of the same hosts will read first. For a caller that
  // counts rows in order: issued for the next row while this one is counted, the waits for memory
  // overlap that work instead of adding to it.
  void prefetch_pair(const uint8_t source[16], const uint8_t destination[16]) const;
  uint32_t size() const { return static_cast<uint32_t>(addresses_.size()); }

  // The ranks of the numbers given so far, in address order: for the evaluation that follows.
  void order();
  uint32_t rank(uint32_t id) const { return rank_.empty() ? id : rank_[id]; }
  void address_of_rank(uint32_t r, uint8_t out[16]) const;

  void clear();
  size_t memory() const;
  uint64_t probes() const { return ids_.probes(); }

  uint64_t refused = 0;  // rows of the window with a host that got no number

 private:
  bool number_key(const MapKey6& key, uint64_t hash, uint32_t limit, uint32_t* id);

  struct Held {
    uint64_t a, b;  // the halves of the address, as in its key: they compare as the bytes do
  };
  FlatMap<uint32_t, MapKey6> ids_;
  std::vector<Held> addresses_;  // by number
  std::vector<uint32_t> rank_;   // by number
  std::vector<uint32_t> order_;  // numbers by rank
};

// The two halves of an address (network order) as a table key.
MapKey6 address6_key(const uint8_t address[16]);
