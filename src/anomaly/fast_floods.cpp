#include "anomaly/fast_floods.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "anomaly/detector_common.h"
#include "anomaly/early_findings.h"

namespace {

constexpr int kIcmp = 11;
constexpr int kTcpSyn = 12;
constexpr int kUdp = 13;

// One subject of a flood (a source, a destination or a pair) in the current evaluation window.
// Besides its sliding counts it keeps the peer seen with most packets (one counter that a peer with
// more packets takes over), so that an early finding can name a single peer where the minute's
// evaluation would most likely name one too.
struct FastEntry {
  SlidingCount pck;
  SlidingCount bytes;
  uint64_t peer_pck;
  uint64_t other_pck;
  uint32_t peer;
  uint16_t peer_dp;
  uint8_t raised;  // its early finding is recorded for this window
};

struct FastFamily {
  FlatMap<FastEntry> icmp;  // by source
  FlatMap<FastEntry> syn;   // by destination
  FlatMap<FastEntry> udp;   // by (source, destination)

  void clear() {
    icmp.clear();
    syn.clear();
    udp.clear();
  }
  size_t memory() const { return icmp.memory() + syn.memory() + udp.memory(); }
};

struct FastState {
  FastFamily v4;
  FastFamily v6;
  // The IPv6 hosts of the window under numbers, never put in order: a number names its address.
  HostTable6 hosts6;
  uint32_t early = 0;  // early findings of this window
};

int g_window = 0;
int g_period = 60;
uint32_t g_limit = kFastEntryLimit;
EarlySinkFn g_sink = nullptr;
void* g_sink_context = nullptr;

FastState* state_of(CollectorDetectors* d) {
  if (d->fast == nullptr) d->fast = new (std::nothrow) FastState();
  return static_cast<FastState*>(d->fast);
}

// The share of a flow's counts that falls into the window: all of a flow no longer than the
// window, else as much as the window's part of its duration.
uint64_t in_window(uint64_t count, int64_t duration) {
  if (duration <= g_window) return count;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(count) * static_cast<uint64_t>(g_window) /
                               static_cast<uint64_t>(duration));
}

// A threshold of the evaluation period scaled to the window; never below one packet.
double scaled(double threshold) {
  return std::max(1.0, threshold * g_window / g_period);
}

FastEntry* track(CollectorDetectors* d, FlatMap<FastEntry>& map, const MapKey& k) {
  bool created = false;
  FastEntry* e = map.find_or_insert(k, map.size() < g_limit, created);
  if (map.size() > d->fast_peak) d->fast_peak = map.size();
  if (e == nullptr) d->fast_untracked++;
  return e;
}

void add_peer(FastEntry* e, uint32_t peer, uint16_t dp, uint64_t pck) {
  if (e->peer_pck == 0 || (e->peer == peer && e->peer_dp == dp)) {
    e->peer = peer;
    e->peer_dp = dp;
    e->peer_pck += pck;
    return;
  }
  e->other_pck += pck;
  if (e->other_pck > e->peer_pck) {
    e->peer = peer;
    e->peer_dp = dp;
    std::swap(e->peer_pck, e->other_pck);
  }
}

struct Raise {
  CollectorDetectors* d;
  FastState* s;
  bool v6;

  // A host of the finding: an IPv4 address, or the IPv6 address of a number.
  void host(PendingAnomaly& a, bool source, uint32_t host) const {
    uint8_t& type = source ? a.srct : a.dstt;
    uint32_t& field = source ? a.src : a.dst;
    if (!v6) {
      type = kHostIpv4;
      field = host;
      return;
    }
    type = kHostIpv6;
    field = 0;
    s->hosts6.address_of_rank(host, source ? a.src6 : a.dst6);
  }
  void host_text(char* field, uint32_t host) const {
    if (!v6) {
      set_text(field, "%u", host);
      return;
    }
    uint8_t address[16];
    s->hosts6.address_of_rank(host, address);
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, address, text, sizeof text);
    set_text(field, "%s", text);
  }
  // Whether the collector may record one more early finding in this window; `e` is settled either
  // way, so that the bound costs one look per subject.
  bool allowed(FastEntry* e) const {
    e->raised = 1;
    return s->early < kEarlyPerWindow;
  }
  void send(const PendingAnomaly& a) const {
    s->early++;
    bool stored = true;
    if (g_sink != nullptr) {
      g_sink(g_sink_context, a);
    } else {
      stored = early_record(a);
    }
    if (stored) d->early_found++;
  }
};

PendingAnomaly blank(const CollectorDetectors* d, int na, int nas, double prb) {
  PendingAnomaly a{};
  a.cid = d->cid;
  a.na = static_cast<uint8_t>(na);
  a.nas = static_cast<uint8_t>(nas);
  a.prb = cap_probability(prb);
  return a;
}

void feed_syn(const Raise& r, FlatMap<FastEntry>& map, const FlowBody& f, uint32_t sip, uint32_t dip,
              uint64_t pck, const FastSlot& t) {
  FastEntry* e = track(r.d, map, MapKey{dip, 0});
  if (e == nullptr) return;
  e->pck.advance(t.slot);
  e->pck.cur += pck;
  add_peer(e, sip, 0, pck);
  if (e->raised) return;
  const double v = scaled(clamp_param(params(r.d, kTcpSyn)[0], 5, 1000));
  const auto total = static_cast<uint64_t>(e->pck.estimate(t.weight));
  if (static_cast<double>(total) < v || !r.allowed(e)) return;
  const bool one = static_cast<double>(e->peer_pck) >= v && static_cast<double>(e->other_pck) < v;
  PendingAnomaly a = blank(r.d, kTcpSyn, 0, static_cast<double>(e->peer_pck) / (one ? v * 10 : v * 5));
  if (one) r.host(a, true, e->peer);
  r.host(a, false, dip);
  set_text(a.p[0], "%u", one ? 1u : 0u);
  set_text(a.p[1], "%llu", static_cast<unsigned long long>(total));
  r.host_text(a.p[2], e->peer);
  set_text(a.p[3], "%llu", static_cast<unsigned long long>(e->peer_pck));
  set_text(a.p[4], "%d/%d/%llu", 6, f.dp, static_cast<unsigned long long>(total));
  r.send(a);
}

void feed_icmp(const Raise& r, FlatMap<FastEntry>& map, const FlowBody& f, uint32_t sip, uint32_t dip,
               uint64_t pck, uint64_t bytes, const FastSlot& t) {
  const double* p = params(r.d, kIcmp);
  const int type = r.v6 ? icmp6_as_icmp(f.dp >> 8) : f.dp >> 8;
  if (!icmp_type_counted(p, type)) return;
  FastEntry* e = track(r.d, map, MapKey{sip, 0});
  if (e == nullptr) return;
  e->pck.advance(t.slot);
  e->bytes.advance(t.slot);
  e->pck.cur += pck;
  e->bytes.cur += bytes;
  add_peer(e, dip, f.dp, pck);
  if (e->raised) return;
  const double b = scaled(clamp_param(p[0], 10, 10000));
  const double large = scaled(clamp_param(p[1], 10, 10000));
  const auto total = static_cast<uint64_t>(e->pck.estimate(t.weight));
  const auto total_bytes = static_cast<uint64_t>(e->bytes.estimate(t.weight));
  const bool by_count = static_cast<double>(total) >= b;
  const bool by_size = total != 0 && total_bytes / total >= 1000 && static_cast<double>(total) >= large;
  if ((!by_count && !by_size) || !r.allowed(e)) return;
  const double threshold = by_count ? b : large;
  const bool one = static_cast<double>(e->other_pck) < threshold;
  PendingAnomaly a = blank(r.d, kIcmp, by_count && by_size ? 3 : (by_count ? 1 : 2),
                           static_cast<double>(e->peer_pck) / b / (one ? 10 : 5));
  r.host(a, true, sip);
  if (one) r.host(a, false, e->peer);
  set_text(a.p[0], "%u", one ? 1u : 2u);
  set_text(a.p[1], "%llu", static_cast<unsigned long long>(total_bytes));
  set_text(a.p[2], "%llu", static_cast<unsigned long long>(total));
  set_text(a.p[3], "%u", e->peer_dp);
  set_text(a.p[5], "%llu", static_cast<unsigned long long>(e->peer_pck));
  r.host_text(a.p[6], e->peer);
  r.send(a);
}

void feed_udp(const Raise& r, FlatMap<FastEntry>& map, const FlowBody& f, uint32_t sip, uint32_t dip,
              uint64_t pck, uint64_t bytes, const FastSlot& t) {
  const double* p = params(r.d, kUdp);
  const double k = clamp_param(p[1], 500, 500000);
  // The minute detector's floor on the rows it counts, on the flow as exported.
  if (static_cast<double>(f.pck) < k / 100) return;
  FastEntry* e = track(r.d, map, MapKey{pair_key(sip, dip), 0});
  if (e == nullptr) return;
  e->pck.advance(t.slot);
  e->bytes.advance(t.slot);
  e->pck.cur += pck;
  e->bytes.cur += bytes;
  if (e->raised) return;
  const double m = scaled(std::max(k, clamp_param(p[0], 1000, 1000000)));
  const auto total = static_cast<uint64_t>(e->pck.estimate(t.weight));
  if (static_cast<double>(total) < m || !r.allowed(e)) return;
  PendingAnomaly a = blank(r.d, kUdp, 0, static_cast<double>(total) / (m * 5));
  r.host(a, true, sip);
  r.host(a, false, dip);
  set_text(a.p[0], "%u", 1u);
  set_text(a.p[1], "%llu", static_cast<unsigned long long>(total));
  set_text(a.p[2], "%llu", static_cast<unsigned long long>(e->bytes.estimate(t.weight)));
  set_text(a.p[3], "%llu", static_cast<unsigned long long>(total));
  r.send(a);
}

}  // namespace

int fast_window_seconds(int setting) {
  if (setting <= 0) return 0;
  return std::min(setting, kFastWindowMax);
}

void fast_floods_configure(int window_seconds, int period_seconds) {
  g_window = fast_window_seconds(window_seconds);
  g_period = std::max(period_seconds, 1);
}

int fast_floods_window() {
  return g_window;
}

void fast_floods_feed(CollectorDetectors* d, const FlowBody& flow, const FlowExt* ext, const FastTime& t) {
  if (g_window == 0 || flow.pck == 0) return;
  const bool v6 = flow.kind == kFlowIpv6;
  const int proto = flow.proto;
  if (proto == 6) {
    if ((flow.flags & 0x12) != 2 || d->config[kTcpSyn].state != 1) return;
  } else if (proto == 17) {
    if (d->config[kUdp].state != 1) return;
  } else if (proto == (v6 ? 58 : 1)) {
    if (d->config[kIcmp].state != 1) return;
  } else {
    return;
  }
  // A flow that ended before the window belongs to the minute's evaluation alone.
  if (static_cast<int64_t>(flow.et) + g_window < t.wall) return;
  const int64_t duration = flow.et > flow.st ? static_cast<int64_t>(flow.et) - flow.st + 1 : 1;
  const uint64_t pck = in_window(flow.pck, duration);
  if (pck == 0) return;
  const uint64_t bytes = in_window(flow.bytes, duration);
  FastState* s = state_of(d);
  if (s == nullptr) return;
  uint32_t sip = flow.sip;
  uint32_t dip = flow.dip;
  if (v6) {
    if (ext == nullptr) return;
    if (!s->hosts6.number_pair(ext->sip6, ext->dip6, g_limit, &sip, &dip)) {
      d->fast_untracked++;
      return;
    }
  }
  const Raise r{d, s, v6};
  FastFamily& family = v6 ? s->v6 : s->v4;
  // The flows of one take share their time: the slot is worked out once for them.
  static int64_t s_ms = -1;
  static int s_window = 0;
  static FastSlot s_slot{};
  if (t.now_ms != s_ms || g_window != s_window) {
    s_slot = fast_slot(t.now_ms, static_cast<int64_t>(g_window) * 1000);
    s_ms = t.now_ms;
    s_window = g_window;
  }
  if (proto == 6) {
    feed_syn(r, family.syn, flow, sip, dip, pck, s_slot);
  } else if (proto == 17) {
    feed_udp(r, family.udp, flow, sip, dip, pck, bytes, s_slot);
  } else {
    feed_icmp(r, family.icmp, flow, sip, dip, pck, bytes, s_slot);
  }
}

FastSlot fast_slot(int64_t now_ms, int64_t window_ms) {
  const int64_t into = now_ms % window_ms;
  return FastSlot{static_cast<uint32_t>(now_ms / window_ms),
                  static_cast<double>(window_ms - into) / static_cast<double>(window_ms)};
}

void fast_floods_prefetch(CollectorDetectors* d, const FlowBody& flow) {
  const auto* s = static_cast<const FastState*>(d->fast);
  if (g_window == 0 || s == nullptr || flow.kind == kFlowIpv6) return;
  const FlatMap<FastEntry>* map = nullptr;
  MapKey key{flow.dip, 0};
  if (flow.proto == 6) {
    if ((flow.flags & 0x12) != 2) return;
    map = &s->v4.syn;
  } else if (flow.proto == 17) {
    map = &s->v4.udp;
    key.a = pair_key(flow.sip, flow.dip);
  } else if (flow.proto == 1) {
    map = &s->v4.icmp;
    key.a = flow.sip;
  } else {
    return;
  }
  map->prefetch(map->hash(key));
}

void fast_floods_reset(CollectorDetectors* d) {
  auto* s = static_cast<FastState*>(d->fast);
  if (s == nullptr) return;
  s->v4.clear();
  s->v6.clear();
  s->hosts6.clear();
  s->early = 0;
}

void fast_floods_destroy(CollectorDetectors* d) {
  delete static_cast<FastState*>(d->fast);
  d->fast = nullptr;
}

size_t fast_floods_memory(const CollectorDetectors* d) {
  const auto* s = static_cast<const FastState*>(d->fast);
  if (s == nullptr) return 0;
  return s->v4.memory() + s->v6.memory() + s->hosts6.memory();
}

void fast_floods_set_sink(EarlySinkFn sink, void* context) {
  g_sink = sink;
  g_sink_context = context;
}

void fast_floods_set_entry_limit(uint32_t limit) {
  g_limit = limit == 0 ? kFastEntryLimit : limit;
}

uint32_t fast_floods_entry_limit() {
  return g_limit;
}
