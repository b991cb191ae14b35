// Network games (much traffic to game-server ports) and peer-2-peer (many peers on file-sharing
// ports), recognised by destination port.
#include <array>

#include "anomaly/detector_common.h"

namespace {

// Each of these numbers is used twice in its analyse: to fetch the detector's parameters and as
// the type of the findings it raises.
constexpr int kGames = 21;
constexpr int kPeerToPeer = 22;

struct PortRange {
  uint16_t lo, hi;
  uint8_t nas;
};

// Every game port with its game sub-type.
constexpr PortRange kGamePorts[] = {
    {1030, 1030, 1},     {9442, 9442, 1},     {3724, 3724, 2},     {4993, 4993, 3},     {5911, 5912, 4},
    {6073, 6073, 5},     {12203, 12203, 5},   {6074, 6074, 6},     {7242, 7242, 6},     {8777, 8777, 7},
    {9777, 9777, 7},     {7787, 7787, 8},     {27900, 27900, 8},   {8767, 8768, 9},     {14567, 14567, 10},
    {7777, 7777, 11},    {15000, 15000, 11},  {17770, 17770, 12},  {23978, 23978, 13},  {26900, 26900, 14},
    {27666, 27666, 15},  {28960, 28960, 16},  {29900, 29900, 17},  {47624, 47624, 18},  {47625, 47625, 19},
    {1716, 1718, 101},   {20045, 20045, 101}, {4000, 4000, 102},   {6112, 6119, 102},   {15425, 15427, 103},
    {27010, 27019, 104}, {28910, 28910, 104}, {26000, 26000, 105}, {27910, 27910, 105}, {27950, 27970, 105},
};

struct ProtoPortRange {
  uint8_t proto;  // 0: TCP or UDP
  uint16_t lo, hi;
  uint8_t nas;
};

// These two lists decide which rows are counted at all; kPeerSubtypes only labels the result. A
// port added here without an entry there is still counted, but its findings carry sub-type 0.
constexpr uint16_t kUdpPeerPorts[][2] = {{3395, 3396}, {4444, 4444}, {4661, 4672},
                                         {6346, 6348}, {6881, 6889}, {9183, 9183}};
constexpr uint16_t kTcpPeerPorts[][2] = {{411, 413},   {1214, 1214}, {1411, 1413}, {2234, 2239}, {3395, 3396},
                                         {4444, 4444}, {4661, 4672}, {5025, 5025}, {6346, 6348}, {6699, 6699},
                                         {6881, 6889}, {9183, 9183}, {9999, 9999}};

// Searched from the top, so the first matching entry wins. The protocol matters: port 9183 gives 3
// over UDP (17) but 0 over TCP (6), the same value as no match.
constexpr ProtoPortRange kPeerSubtypes[] = {
    {6, 1214, 1214, 1},   {0, 3395, 3395, 2},   {0, 3396, 3396, 3},   {17, 9183, 9183, 3},
    {6, 5025, 5025, 4},   {0, 6346, 6346, 5},   {0, 6347, 6348, 6},   {6, 6699, 6699, 7},
    {6, 9999, 9999, 8},   {6, 411, 413, 101},   {6, 1411, 1413, 101}, {0, 4444, 4444, 101},
    {6, 2234, 2239, 102}, {0, 4661, 4672, 103}, {0, 6881, 6889, 104}, {6, 9183, 9183, 0},
};

// Game sub-type of a port plus one, 0 for ports that are no game port.
const std::array<uint8_t, 65536>& game_table() {
  // Built once, on the first call, so that the test made for each row is a single array access
  // instead of a walk over the ranges.
  static const std::array<uint8_t, 65536> table = [] {
    std::array<uint8_t, 65536> t{};
    for (const PortRange& r : kGamePorts) {
      // Stored one higher so that 0 can mean "no game port": port 1030 with sub-type 1 is held as
      // 2. The counter is wider than a port, so a range ending at 65535 would still terminate.
      for (uint32_t port = r.lo; port <= r.hi; ++port) t[port] = static_cast<uint8_t>(r.nas + 1);
    }
    return t;
  }();
  return table;
}

bool in_ranges(uint16_t port, const uint16_t (*ranges)[2], size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (port >= ranges[i][0] && port <= ranges[i][1]) return true;
  }
  return false;
}

int peer_subtype(int proto, int port) {
  for (const ProtoPortRange& r : kPeerSubtypes) {
    if ((r.proto == 0 ? (proto == 6 || proto == 17) : proto == r.proto) && port >= r.lo && port <= r.hi) {
      return r.nas;
    }
  }
  return 0;
}

}  // namespace

// The game ports of every source; a source's sum is the sum of its port counters.
struct GamesState : DetectorStateBase {
  FlatMap<Volume> ports;  // (sip, port, proto)

  void clear() override { ports.clear(); }

  size_t memory() const override { return ports.memory(); }

  void feed(CollectorDetectors* d, const DetectorRow& row) {
    if (row.proto != 6 && row.proto != 17) return;
    // Rows sent from a port below 1024 are left out, so a service's answer from port 443 to a
    // client that happens to use port 27015 does not count as game traffic.
    if (row.sp < 1024 || game_table()[row.dp] == 0) return;
    if (Volume* q = track(d, ports, MapKey{address_port_key(row.sip, row.proto, row.dp), 0})) {
      q->bytes += row.bytes;
      q->pck += row.pck;
    }
  }

  void analyse(CollectorDetectors* d) {
    // The two limits may be configured in either order; the smaller one becomes the threshold.
    // Equal limits are moved apart by one, because their difference divides the probability below.
    const double* p = params(d, kGames);
    double lo = p[0] < p[1] ? p[0] : p[1];
    double hi = p[0] < p[1] ? p[1] : p[0];
    lo = clamp_param(lo, 1, 50000);
    hi = clamp_param(hi, 2, 500000);
    if (lo == hi) hi += 1;
    const auto prts = sorted(d, ports, KeyHosts::first);
    for (size_t j = 0; j < prts.size();) {
      const uint32_t address = high_address(prts[j].key.a);
      const size_t end = group_end(prts, j, address);
      uint64_t total = 0;
      for (size_t x = j; x < end; ++x) total += prts[x].value.pck;
      // Only a cheap first test, since no single port can exceed the sum. With lo = 1000, three
      // ports of 400 packets pass here with 1200 but raise nothing, as the top port alone has to
      // reach lo.
      if (total >= lo) {
        TopFive top;
        for (size_t x = j; x < end; ++x) {
          const auto pk = static_cast<uint32_t>(prts[x].key.a);
          top.offer({0, key_proto(pk), key_port(pk), prts[x].value.bytes, prts[x].value.pck});
        }
        const uint64_t most = top.slot[0].count;
        if (most >= lo) {
          // Takes back the offset of the table. The result cannot be negative, because feed admits
          // only ports with a non-zero entry.
          const int nas = game_table()[static_cast<uint16_t>(top.slot[0].port)] - 1;
          // Grows linearly from 0 at lo: with lo = 1000 and hi = 5000, a top port of 3000 packets
          // gives 0.5.
          const double prb = cap_probability((static_cast<double>(most) - lo) / (hi - lo));
          PendingAnomaly* a = finding(d, kGames, nas, 1, address, 0, 0, prb);
          if (a != nullptr) {
            set_text(a->p[0], "%llu", static_cast<unsigned long long>(total));
            put_port_slots(a, 1, top);
          }
        }
      }
      j = end;
    }
  }
};

// The peers and the file-sharing ports of every source; a source's sum is the sum of its peer
// counters.
struct PeerToPeerState : DetectorStateBase {
  FlatMap<uint64_t> peers;  // (sip, dip) -> packets
  FlatMap<uint64_t> ports;  // (sip, port, proto) -> packets

  void clear() override {
    peers.clear();
    ports.clear();
  }

  size_t memory() const override { return peers.memory() + ports.memory(); }

  void feed(CollectorDetectors* d, const DetectorRow& row) {
    if (row.proto == 17) {
      if (!in_ranges(row.dp, kUdpPeerPorts, std::size(kUdpPeerPorts))) return;
    } else if (row.proto == 6) {
      if (!in_ranges(row.dp, kTcpPeerPorts, std::size(kTcpPeerPorts))) return;
    } else {
      return;
    }
    const MapKey peer{pair_key(row.sip, row.dip), 0};
    const MapKey port{address_port_key(row.sip, row.proto, row.dp), 0};
    // Both lookups come before any insertion, so the budget is asked once for the exact number of
    // new entries (0, 1 or 2), and a refusal leaves both maps untouched.
    uint64_t* t = peers.find(peer);
    uint64_t* q = ports.find(port);
    if (!budget.take(d, (t == nullptr) + (q == nullptr))) return;
    if (t == nullptr && (t = peers.insert_new(peer)) == nullptr) return;
    if (q == nullptr && (q = ports.insert_new(port)) == nullptr) return;
    *t += row.pck;
    *q += row.pck;
  }

  void analyse(CollectorDetectors* d) {
    const double* p = params(d, kPeerToPeer);
    // a is the packet count from which a peer counts as active, n the number of active peers
    // needed for a finding.
    const double a = clamp_param(p[0], 10, 10000);
    const double n = clamp_param(p[1], 1, 1000);
    const auto prs = sorted(d, peers, KeyHosts::pair);
    const auto prts = sorted(d, ports, KeyHosts::first);
    size_t jp = 0;
    for (size_t jd = 0; jd < prs.size();) {
      const uint32_t address = high_address(prs[jd].key.a);
      const size_t dend = group_end(prs, jd, address);
      // Both lists are grouped by source in the same order, so the port position only moves
      // forward along with the peers and is never reset.
      jp = group_start(prts, jp, address);
      const size_t pend = group_end(prts, jp, address);
      uint64_t total = 0;
      for (size_t x = jd; x < dend; ++x) total += prs[x].value;
      if (total > a) {
        uint32_t i = 0;
        size_t s = jd;
        for (size_t x = jd; x < dend; ++x) {
          if (prs[x].value >= a) ++i;
          // s ends at the peer with the most packets; on a tie the earlier one stays.
          if (prs[x].value > prs[s].value) s = x;
        }
        if (i >= n) {
          // The base is the source's packets over five times the peer threshold, then weighted by
          // the number of active peers. With a = 100 and 300 packets in total, two active peers
          // give 0.6, a single one 0.6 x 0.8 = 0.48.
          double prb = static_cast<double>(total) / (5 * a);
          if (i > 30) {
            prb *= 1.3;
          } else if (i > 10) {
            prb *= 1.15;
          } else if (i == 1) {
            prb *= 0.8;
          }
          TopFive top;
          for (size_t x = jp; x < pend; ++x) {
            const auto pk = static_cast<uint32_t>(prts[x].key.a);
            top.offer({0, key_proto(pk), key_port(pk), 0, prts[x].value});
          }
          const auto peer = static_cast<uint32_t>(prs[s].key.a);
          // The peer is named as the destination only when it is the sole active one; otherwise
          // the destination stays 0 and the busiest peer appears just in the texts.
          PendingAnomaly* f = finding(d, kPeerToPeer, peer_subtype(top.slot[0].proto, top.slot[0].port), 1,
                                      address, i == 1 ? 1 : 0, i == 1 ? peer : 0, cap_probability(prb));
          if (f != nullptr) {
            set_text(f->p[0], "%u", i);
            set_text(f->p[1], "%llu", static_cast<unsigned long long>(total));
            put_host(d, f->p[2], peer);
            set_text(f->p[3], "%llu", static_cast<unsigned long long>(prs[s].value));
            put_port_slots(f, 4, top);
          }
        }
      }
      jd = dend;
    }
  }
};

VELM_DETECTOR_OPS(GamesState, kSlotGames)
VELM_DETECTOR_OPS(PeerToPeerState, kSlotPeerToPeer)
