// Icmp flooding (many or large ICMP packets from one source), tcp/syn flooding (many connection
// attempts to one destination) and udp flooding (one to many, many to one and one to one).
#include "anomaly/detector_common.h"

namespace {

// Each number serves both to look up a detector's parameters and to label its findings.
constexpr int kIcmp = 11;
constexpr int kTcpSyn = 12;
constexpr int kUdp = 13;

// Whole division: 2999 bytes in 3 packets average 999, which misses a limit of 1000. No packets
// give 0 instead of a division by zero.
uint64_t average_size(const Volume& v) {
  return v.pck == 0 ? 0 : v.bytes / v.pck;
}

}  // namespace

// The (destination, ICMP type and code) counters of every source; a source's sums are the sums of
// its counters, added up at evaluation.
struct IcmpFloodState : DetectorStateBase {
  // The source is the high half of the key, so sorting puts all counters of one source side by
  // side.
  FlatMap<Volume> destinations;  // (sip, dip | type and code)

  void clear() override { destinations.clear(); }

  size_t memory() const override { return destinations.memory(); }

  void feed(CollectorDetectors* d, const DetectorRow& row) {
    // Every row passes here and most are no ICMP: the protocol test comes first, before any work.
    if (row.proto != (ipv6 ? 58 : 1)) return;
    // The type is the high byte of the port field: 0x0800 is type 8, code 0. An ICMPv6 type is
    // translated for this test only; the key below keeps the field as it came.
    const int type = ipv6 ? icmp6_as_icmp(row.dp >> 8) : row.dp >> 8;
    // Tested before track, so that a type that is not counted takes up no entry.
    if (!icmp_type_counted(params(d, kIcmp), type)) return;
    if (Volume* t = track(d, destinations, MapKey{pair_key(row.sip, row.dip), row.dp})) {
      t->bytes += row.bytes;
      t->pck += row.pck;
    }
  }

  // Walks the sorted counters one source at a time, each group being the range from j up to end,
  // and makes at most one finding per source. A counter qualifies with b packets of any size, or
  // with a packets averaging 1000 bytes or more.
  void analyse(CollectorDetectors* d) {
    const double* p = params(d, kIcmp);
    const double b = clamp_param(p[0], 10, 10000);
    const double a = clamp_param(p[1], 10, 10000);
    const auto dsts = sorted(d, destinations, KeyHosts::pair);
    for (size_t j = 0; j < dsts.size();) {
      const uint32_t address = high_address(dsts[j].key.a);
      const size_t end = group_end(dsts, j, address);
      Volume total{};
      for (size_t x = j; x < end; ++x) {
        total.bytes += dsts[x].value.bytes;
        total.pck += dsts[x].value.pck;
      }
      // The sums are only a first test. With b at 100, two counters of 60 small packets pass it
      // together, but neither qualifies below, so i stays 0 and nothing is reported.
      const bool large_source = average_size(total) >= 1000 && total.pck >= a;
      if (!(total.pck >= b || large_source)) {
        j = end;
        continue;
      }
      // Counts counters, not hosts: one destination flooded with two ICMP types counts as two, and
      // the finding then names no destination of its own.
      uint32_t i = 0;
      bool count_flood = false;
      bool large_flood = false;
      // The value end stands for none yet. Once a counter qualifies, r is the qualifying one with
      // the most packets, the earlier one on a tie.
      size_t r = end;
      for (size_t x = j; x < end; ++x) {
        const Volume& v = dsts[x].value;
        const bool by_count = v.pck >= b;
        const bool by_size = average_size(v) >= 1000 && v.pck >= a;
        if (!by_count && !by_size) continue;
        ++i;
        count_flood |= by_count;
        large_flood |= by_size;
        if (r == end || v.pck > dsts[r].value.pck) r = x;
      }
      if (i >= 1) {
        const Volume& rv = dsts[r].value;
        const auto rdst = static_cast<uint32_t>(dsts[r].key.a);
        // With b at 100, a strongest counter of 500 packets gives 0.5 when it alone qualifies and
        // 1.0 when several do.
        const double prb = cap_probability(static_cast<double>(rv.pck) / b / (i == 1 ? 10 : 5));
        // 1 is a flood by count, 2 by size, 3 both, which may come from two different counters.
        const int nas = count_flood && large_flood ? 3 : (count_flood ? 1 : 2);
        PendingAnomaly* f = finding(d, kIcmp, nas, 1, address, i == 1 ? 1 : 0, i == 1 ? rdst : 0, prb);
        if (f != nullptr) {
          // The totals cover all counters of the source, also those that do not qualify; the
          // fields from p[3] on describe the strongest one. Its type and code are written as one
          // number, 2048 for 0x0800.
          set_text(f->p[0], "%u", i);
          set_text(f->p[1], "%llu", static_cast<unsigned long long>(total.bytes));
          set_text(f->p[2], "%llu", static_cast<unsigned long long>(total.pck));
          set_text(f->p[3], "%u", dsts[r].key.b);
          set_text(f->p[4], "%llu", static_cast<unsigned long long>(rv.bytes));
          set_text(f->p[5], "%llu", static_cast<unsigned long long>(rv.pck));
          put_host(d, f->p[6], rdst);
        }
      }
      j = end;
    }
  }
};

// The sources and the ports of every destination of SYN packets; a destination's sum is the sum of
// its source counters.
struct TcpSynFloodState : DetectorStateBase {
  // Both tables have the destination in the high half of the key, which lets analyse walk them
  // side by side.
  FlatMap<uint64_t> sources;  // (dip, sip) -> packets
  FlatMap<uint64_t> ports;    // (dip, port, proto) -> packets

  void clear() override {
    sources.clear();
    ports.clear();
  }

  size_t memory() const override { return sources.memory() + ports.memory(); }

  void feed(CollectorDetectors* d, const DetectorRow& row) {
    // Of the SYN (0x02) and ACK (0x10) bits only SYN may be set: 0x02 is counted, the answer 0x12
    // is not. The other flags make no difference.
    if (row.proto != 6 || (row.flags & 0x12) != 2) return;
    const MapKey src{pair_key(row.dip, row.sip), 0};
    const MapKey port{address_port_key(row.dip, row.proto, row.dp), 0};
    // Both lookups come before the budget is asked, so that it is charged once for the 0, 1 or 2
    // entries the row needs. The packets are added only when both counters exist; a row refused on
    // the way changes neither sum.
    uint64_t* s = sources.find(src);
    uint64_t* q = ports.find(port);
    if (!budget.take(d, (s == nullptr) + (q == nullptr))) return;
    if (s == nullptr && (s = sources.insert_new(src)) == nullptr) return;
    // Inserting may move the entries of the table that grows. The pointer s stays valid because it
    // points into the other table.
    if (q == nullptr && (q = ports.insert_new(port)) == nullptr) return;
    *s += row.pck;
    *q += row.pck;
  }

  void analyse(CollectorDetectors* d) {
    const double v = clamp_param(params(d, kTcpSyn)[0], 5, 1000);
    const auto srcs = sorted(d, sources, KeyHosts::pair);
    const auto prts = sorted(d, ports, KeyHosts::first);
    size_t jp = 0;
    for (size_t js = 0; js < srcs.size();) {
      const uint32_t address = high_address(srcs[js].key.a);
      const size_t send = group_end(srcs, js, address);
      // Both lists are in order of destination, so the search for its ports goes on from where the
      // last group ended instead of starting over.
      jp = group_start(prts, jp, address);
      const size_t pend = group_end(prts, jp, address);
      uint64_t total = 0;
      for (size_t x = js; x < send; ++x) total += srcs[x].value;
      if (total >= v) {
        // Counts the sources that reach v by themselves, while r is the largest of all, whether it
        // reaches v or not. With v at 100, 200 sources of one packet each make a total of 200 with
        // i at 0: the finding is still made, names no source and has a probability of 1/500.
        uint32_t i = 0;
        size_t r = js;
        for (size_t x = js; x < send; ++x) {
          if (srcs[x].value >= v) ++i;
          if (srcs[x].value > srcs[r].value) r = x;
        }
        const uint64_t rp = srcs[r].value;
        const auto raddr = static_cast<uint32_t>(srcs[r].key.a);
        const double prb = cap_probability(static_cast<double>(rp) / (i == 1 ? v * 10 : v * 5));
        TopFive top;
        for (size_t x = jp; x < pend; ++x) {
          // The low half of a port key holds protocol and port together.
          const auto pk = static_cast<uint32_t>(prts[x].key.a);
          top.offer({0, key_proto(pk), key_port(pk), 0, prts[x].value});
        }
        PendingAnomaly* f = finding(d, kTcpSyn, 0, i == 1 ? 1 : 0, i == 1 ? raddr : 0, 1, address, prb);
        if (f != nullptr) {
          set_text(f->p[0], "%u", i);
          set_text(f->p[1], "%llu", static_cast<unsigned long long>(total));
          put_host(d, f->p[2], raddr);
          set_text(f->p[3], "%llu", static_cast<unsigned long long>(rp));
          put_port_slots(f, 4, top);
        }
      }
      js = send;
      jp = pend;
    }
  }
};

// The volume of every udp (source, destination) pair: a source's counter of one destination and
// that destination's counter of the source hold the same rows, and the sums of a source or a
// destination are the sums of its pairs, so one table serves every view.
struct UdpFloodState : DetectorStateBase {
  FlatMap<Volume> pairs;  // (sip, dip)

  void clear() override { pairs.clear(); }

  size_t memory() const override { return pairs.memory(); }

  void feed(CollectorDetectors* d, const DetectorRow& row) {
    if (row.proto != 17) return;
    // The same clamped k as in analyse. Rows below a hundredth of it are left out of every sum: at
    // 500, a row of 4 packets is dropped and one of 5 is counted.
    const double k = clamp_param(params(d, kUdp)[1], 500, 500000);
    if (static_cast<double>(row.pck) < k / 100) return;
    if (Volume* q = track(d, pairs, MapKey{pair_key(row.sip, row.dip), 0})) {
      q->bytes += row.bytes;
      q->pck += row.pck;
    }
  }

  // Fills p[4] to p[9] with up to three peers, each a host followed by its bytes/packets. A count
  // of 0 marks the first unused slot.
  void put_peers(const CollectorDetectors* d, PendingAnomaly* f, const TopFive& top) const {
    for (int s = 0; s < 3 && top.slot[s].count != 0; ++s) {
      put_host(d, f->p[4 + 2 * s], top.slot[s].address);
      set_text(f->p[5 + 2 * s], "%llu/%llu", static_cast<unsigned long long>(top.slot[s].bytes),
               static_cast<unsigned long long>(top.slot[s].count));
    }
  }

  // Here sum holds the packets of the i pairs that reach k, while total covers every pair of the
  // group.
  static void put_sums(PendingAnomaly* f, uint32_t i, uint64_t sum, const Volume& total) {
    set_text(f->p[0], "%u", i);
    set_text(f->p[1], "%llu", static_cast<unsigned long long>(sum));
    set_text(f->p[2], "%llu", static_cast<unsigned long long>(total.bytes));
    set_text(f->p[3], "%llu", static_cast<unsigned long long>(total.pck));
  }

  static Volume group_total(const std::vector<FlatMap<Volume>::Entry>& sorted, size_t j, size_t end) {
    Volume total{};
    for (size_t x = j; x < end; ++x) {
      total.bytes += sorted[x].value.bytes;
      total.pck += sorted[x].value.pck;
    }
    return total;
  }

  void analyse(CollectorDetectors* d) {
    const double* p = params(d, kUdp);
    const double e = clamp_param(p[0], 1000, 1000000);
    const double k = clamp_param(p[1], 500, 500000);
    const double dmin = clamp_param(p[2], 2, 50);
    // The one to one limit is not allowed below k, so a pair that reaches m also counts in i.
    const double m = std::max(k, e);
    // The least that dmin pairs of k packets add up to: 1500 for k at 500 and dmin at 3. A group
    // below it cannot have enough such pairs and is skipped without looking at them.
    const double f = k * dmin;

    // One source to many destinations.
    std::vector<uint32_t> reported;
    std::vector<FlatMap<Volume>::Entry> by_source;
    {
      by_source = sorted(d, pairs, KeyHosts::pair);
      for (size_t j = 0; j < by_source.size();) {
        const uint32_t address = high_address(by_source[j].key.a);
        const size_t end = group_end(by_source, j, address);
        const Volume total = group_total(by_source, j, end);
        if (total.pck >= f) {
          uint32_t i = 0;
          uint64_t sum = 0;
          TopFive top;
          for (size_t x = j; x < end; ++x) {
            const Volume& v = by_source[x].value;
            if (v.pck < k) continue;
            ++i;
            sum += v.pck;
            top.offer({static_cast<uint32_t>(by_source[x].key.a), 0, 0, v.bytes, v.pck});
          }
          if (i >= dmin) {
            // Added in the order of the groups, which has to be ascending for the binary search
            // further down.
            reported.push_back(address);
            PendingAnomaly* a = finding(d, kUdp, 0, 1, address, 0, 0, cap_probability(sum / (f * 10)));
            if (a != nullptr) {
              put_sums(a, i, sum, total);
              put_peers(d, a, top);
            }
          }
        }
        j = end;
      }
    }

    // Many sources to one destination, and one to one.
    // The same pairs with their halves swapped, in place.
    std::vector<FlatMap<Volume>::Entry> by_dest = std::move(by_source);
    for (FlatMap<Volume>::Entry& x : by_dest) {
      // Moves the destination into the high half, the one that groups are formed by.
      x.key.a = pair_key(static_cast<uint32_t>(x.key.a), high_address(x.key.a));
    }
    // The swap breaks the order, and group_end needs equal addresses side by side.
    std::sort(by_dest.begin(), by_dest.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
    for (size_t j = 0; j < by_dest.size();) {
      const uint32_t address = high_address(by_dest[j].key.a);
      const size_t end = group_end(by_dest, j, address);
      const Volume total = group_total(by_dest, j, end);
      // Either limit lets a destination in, as f can lie above m. With k at 500, dmin at 10 and m
      // at 1000, a total of 1200 is far from f at 5000 but may still be one large pair.
      if (total.pck >= f || total.pck >= m) {
        uint32_t i = 0;
        uint64_t sum = 0;
        TopFive top;
        size_t q = j;
        for (size_t x = j; x < end; ++x) {
          const Volume& v = by_dest[x].value;
          // Comes before the test against k, so q is the largest pair of the whole group.
          if (v.pck > by_dest[q].value.pck) q = x;
          if (v.pck < k) continue;
          ++i;
          sum += v.pck;
          top.offer({static_cast<uint32_t>(by_dest[x].key.a), 0, 0, v.bytes, v.pck});
        }
        if (i >= dmin) {
          PendingAnomaly* a = finding(d, kUdp, 0, 0, 0, 1, address, cap_probability(sum / (f * 10)));
          if (a != nullptr) {
            put_sums(a, i, sum, total);
            put_peers(d, a, top);
          }
        } else if (by_dest[q].value.pck >= m) {
          const auto source = static_cast<uint32_t>(by_dest[q].key.a);
          // One to one is tried only when there are too few large sources for many to one, and
          // only for the largest pair. If its source was already reported as flooding many
          // destinations, this destination gets no finding.
          if (!std::binary_search(reported.begin(), reported.end(), source)) {
            const double prb = cap_probability(static_cast<double>(by_dest[q].value.pck) / (m * 5));
            PendingAnomaly* a = finding(d, kUdp, 0, 1, source, 1, address, prb);
            if (a != nullptr) {
              put_sums(a, i, sum, total);
              // With a single large pair the finding already names both ends, so peers are listed
              // only from two on.
              if (i >= 2) put_peers(d, a, top);
            }
          }
        }
      }
      j = end;
    }
  }
};

VELM_DETECTOR_OPS(IcmpFloodState, kSlotIcmp)
VELM_DETECTOR_OPS(TcpSynFloodState, kSlotTcpSyn)
VELM_DETECTOR_OPS(UdpFloodState, kSlotUdp)
