// Network port scan (a source probing many hosts on few ports) and host port scan (a source
// probing many well-known ports of one host).
#include "anomaly/detector_common.h"

namespace {

// Both detectors work in two phases: `feed` folds each traffic row into hash maps, and `analyse`
// sorts those maps so that the entries of one source, or of one host pair, lie side by side and
// can be counted as a group. The network scan joins two sorted maps on the source address and
// looks for many hosts on few ports; the host scan needs one map and counts the ports of a pair. A
// group yields at most one finding, carrying its busiest ports as text parameters.
constexpr int kNetworkScan = 1;
constexpr int kHostScan = 2;

bool in_list(uint16_t port, const uint16_t (*ranges)[2], size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (port >= ranges[i][0] && port <= ranges[i][1]) return true;
  }
  return false;
}

// Destination ports of ordinary services and applications that many hosts legitimately reach with
// short connections; they say nothing about scanning.
constexpr uint16_t kTcpIgnored[][2] = {{25, 25},       {80, 80},       {443, 443},    {2346, 2346},
                                       {6346, 6348},   {6881, 6889},   {7242, 7242},  {8080, 8080},
                                       {12203, 12203}, {15000, 15000}, {27010, 27019}};
constexpr uint16_t kUdpIgnored[][2] = {
    {53, 53},       {1716, 1718},   {6346, 6348},   {7777, 7777},   {7787, 7787},   {8767, 8768},
    {8777, 8777},   {9183, 9183},   {9777, 9777},   {12203, 12203}, {14567, 14567}, {15000, 15000},
    {15425, 15427}, {20045, 20045}, {26000, 26000}, {27010, 27019}, {27900, 27900}, {27910, 27910},
    {27960, 27960}, {28765, 28766}, {28960, 28960}, {29900, 29900}};

struct ScanSubtype {
  uint8_t proto;  // 0: TCP or UDP
  uint16_t lo, hi;
  uint8_t nas;
};

// Several rows may share one `nas`: TCP 5554, 8967 and 9898 all give 12. The protocol matters as
// much as the port: UDP 1434 gives 21, while TCP 1434 matches no row and gives 0.
constexpr ScanSubtype kScanSubtypes[] = {
    {6, 42, 42, 1},        {0, 137, 139, 2},      {6, 445, 445, 3},    {6, 1080, 1080, 4},
    {6, 1433, 1433, 5},    {6, 2100, 2100, 6},    {6, 3128, 3128, 7},  {6, 3306, 3306, 8},
    {6, 3389, 3389, 9},    {6, 4444, 4444, 10},   {6, 4899, 4899, 11}, {6, 5554, 5554, 12},
    {6, 8967, 8967, 12},   {6, 9898, 9898, 12},   {6, 5900, 5904, 13}, {6, 10000, 10000, 14},
    {6, 15118, 15118, 15}, {6, 41523, 41523, 16}, {17, 135, 135, 17},  {6, 135, 135, 18},
    {17, 1026, 1031, 18},  {17, 4672, 4672, 19},  {6, 3072, 3072, 20}, {17, 1434, 1434, 21},
};

int scan_subtype(int proto, int port) {
  for (const ScanSubtype& s : kScanSubtypes) {
    if ((s.proto == 0 ? (proto == 6 || proto == 17) : proto == s.proto) && port >= s.lo && port <= s.hi) {
      return s.nas;
    }
  }
  return 0;
}

// An empty value turns the map into a set: only the presence of a key counts.
struct Unit {};

}  // namespace

// Sources with the set of hosts they reached and the rows per (protocol, port).
struct NetworkPortScanState : DetectorStateBase {
  FlatMap<Unit> destinations;  // (sip, dip)
  FlatMap<uint64_t> ports;     // (sip, port, proto) -> rows

  void clear() override {
    destinations.clear();
    ports.clear();
  }

  size_t memory() const override { return destinations.memory() + ports.memory(); }

  void feed(CollectorDetectors* d, const DetectorRow& row) {
    if (row.pck > 5) return;
    if (row.proto != 6 && row.proto != 17) return;
    const double* p = params(d, kNetworkScan);
    if (p[2] != 1.0 && row.sp < 1024) return;
    if (row.proto == 6) {
      // Of the SYN (0x02) and ACK (0x10) bits, only SYN may be set: 0x02 passes, while 0x12, the
      // answer to a connection attempt, is dropped. Rows with no flags at all are kept.
      if (row.flags != 0 && (row.flags & 0x12) != 2) return;
      if (in_list(row.dp, kTcpIgnored, std::size(kTcpIgnored))) return;
    } else if (in_list(row.dp, kUdpIgnored, std::size(kUdpIgnored))) {
      return;
    }
    const MapKey pair{pair_key(row.sip, row.dip), 0};
    const MapKey port{address_port_key(row.sip, row.proto, row.dp), 0};
    Unit* seen = destinations.find(pair);
    uint64_t* count = ports.find(port);
    // The budget is asked for 0, 1 or 2 new entries before either map is changed, so a refused row
    // leaves no trace in them. Rows that only repeat known keys ask for nothing.
    if (!budget.take(d, (seen == nullptr) + (count == nullptr))) return;
    if (seen == nullptr && destinations.insert_new(pair) == nullptr) return;
    if (count == nullptr && (count = ports.insert_new(port)) == nullptr) return;
    ++*count;
  }

  void analyse(CollectorDetectors* d) {
    const double* p = params(d, kNetworkScan);
    const double k = clamp_param(p[0], 20, 500);
    const double dmin = clamp_param(p[1], 0, 99);
    // Chosen to match the probability 1 - 5 * l below: l < t means a probability above dmin
    // percent. With dmin = 60, t is 0.08, and l = 0.08 would give exactly 0.6.
    const double t = (100 - dmin) / 500;
    // The join below moves forward only, so both lists must be in ascending order of source
    // address.
    const auto pairs = sorted(d, destinations, KeyHosts::pair);
    const auto counts = sorted(d, ports, KeyHosts::first);
    size_t i = 0, j = 0;
    while (i < pairs.size()) {
      const uint32_t source = high_address(pairs[i].key.a);
      uint32_t e = 0;
      // Keys are unique, so e is the number of distinct hosts reached. It is at least 1 here,
      // which the division by e relies on.
      for (; i < pairs.size() && high_address(pairs[i].key.a) == source; ++i) ++e;
      while (j < counts.size() && high_address(counts[j].key.a) < source) ++j;
      // Kept because j runs to the end of the source's ports while counting, and the top ports are
      // gathered in a second pass.
      const size_t port_start = j;
      uint32_t f = 0;
      for (j = port_start; j < counts.size() && high_address(counts[j].key.a) == source; ++j) ++f;
      // The ratio of ports to hosts is eased for sources far over the threshold and tightened for
      // those barely over it. With k = 100 and 12 ports, 600 hosts give 0.02 * 0.95 = 0.019, but
      // 120 hosts give 0.1 * 1.2 = 0.12. Between 1.5 and 5 it stays as it is.
      const double h = e / k;
      double l = static_cast<double>(f) / e;
      if (h > 15) {
        l *= 0.7;
      } else if (h > 10) {
        l *= 0.85;
      } else if (h > 5) {
        l *= 0.95;
      } else if (h > 1.5) {
      } else if (h > 1.3) {
        l *= 1.1;
      } else {
        l *= 1.2;
      }
      // This floor holds the reported probability to at most 0.995.
      if (l < 0.001) l = 0.001;
      if (!(e > k && l < t)) continue;
      TopFive top;
      for (size_t x = port_start; x < j; ++x) {
        const auto pk = static_cast<uint32_t>(counts[x].key.a);
        top.offer({source, key_proto(pk), key_port(pk), 0, counts[x].value});
      }
      PendingAnomaly* a = finding(d, kNetworkScan, scan_subtype(top.slot[0].proto, top.slot[0].port), 1,
                                  source, 0, 0, 1 - 5 * l);
      if (a == nullptr) continue;
      set_text(a->p[0], "%u", e);
      set_text(a->p[1], "%u", f);
      put_port_slots(a, 2, top);
    }
  }
};

// Host pairs with the packets per (protocol, port) below 1024.
struct HostPortScanState : DetectorStateBase {
  FlatMap<uint64_t> ports;  // (sip, dip | port, proto) -> packets

  void clear() override { ports.clear(); }

  size_t memory() const override { return ports.memory(); }

  void feed(CollectorDetectors* d, const DetectorRow& row) {
    if (row.dp >= 1024) return;
    if (row.proto != 6 && row.proto != 17) return;
    if (params(d, kHostScan)[1] != 1.0 && row.sp < 1024) return;
    // TCP and UDP on the same port number make separate entries, so they count as two ports in
    // `analyse`.
    const MapKey key{pair_key(row.sip, row.dip), port_key(row.proto, row.dp)};
    if (uint64_t* count = track(d, ports, key)) *count += row.pck;
  }

  void analyse(CollectorDetectors* d) {
    const double v = clamp_param(params(d, kHostScan)[0], 5, 1000);
    const auto n = static_cast<uint32_t>(v);
    const auto entries = sorted(d, ports, KeyHosts::pair);
    for (size_t i = 0; i < entries.size();) {
      const uint64_t pair = entries[i].key.a;
      size_t end = i;
      while (end < entries.size() && entries[end].key.a == pair) ++end;
      // Counts distinct ports, however many packets each one got; the packet totals only rank the
      // ports listed in the finding.
      const auto b = static_cast<uint32_t>(end - i);
      if (b >= n) {
        TopFive top;
        for (size_t x = i; x < end; ++x) {
          top.offer({0, key_proto(entries[x].key.b), key_port(entries[x].key.b), 0, entries[x].value});
        }
        // The probability grows with the port count: with v = 20, 20 ports give 1/3, and 60 ports
        // reach 1 before the cap.
        PendingAnomaly* a = finding(d, kHostScan, 0, 1, high_address(pair), 1, static_cast<uint32_t>(pair),
                                    cap_probability(b / (3 * v)));
        if (a != nullptr) {
          set_text(a->p[0], "%u", b);
          put_port_slots(a, 1, top);
        }
      }
      i = end;
    }
  }
};

VELM_DETECTOR_OPS(NetworkPortScanState, kSlotNetworkPortScan)
VELM_DETECTOR_OPS(HostPortScanState, kSlotHostPortScan)
