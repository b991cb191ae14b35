// Giving every flow an application id: conversation cache, rules, known ports, continuation, fallback.
#include "collect/app_classify.h"

#include <ctime>

#include "collect/worker_collector.h"

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmp = 1;

AppKey make_key(const FlowBody& f) {
  AppKey k{};
  k.proto = f.proto;
  if (f.sip <= f.dip) {
    k.lower = f.sip;
    k.lower_port = f.sp;
    k.higher = f.dip;
    k.higher_port = f.dp;
  } else {
    k.lower = f.dip;
    k.lower_port = f.dp;
    k.higher = f.sip;
    k.higher_port = f.sp;
  }
  return k;
}

template <typename T>
inline bool within(T v, T low, T high) {
  return (low == 0 || v >= low) && (high == 0 || v <= high);
}

// The key fits the rule with its lower side as source, or with its higher side as source.
bool rule_matches(const AppRule& r, const AppKey& k) {
  if (within(k.lower, r.sipl, r.siph) && within(k.lower_port, r.spl, r.sph) &&
      within(k.higher, r.dipl, r.diph) && within(k.higher_port, r.dpl, r.dph)) {
    return true;
  }
  return within(k.higher, r.sipl, r.siph) && within(k.higher_port, r.spl, r.sph) &&
         within(k.lower, r.dipl, r.diph) && within(k.lower_port, r.dpl, r.dph);
}

// The first rule that matches, for a flow of a protocol that the cache serves (TCP, UDP).
const AppRule* find_rule(const AppState* s, const AppKey& k) {
  if (s == nullptr) return nullptr;
  for (const AppRule& r : s->rules) {
    if ((r.proto == 0 || r.proto == k.proto) && rule_matches(r, k)) return &r;
  }
  return nullptr;
}

uint32_t port_app(uint8_t proto, uint16_t port) {
  return proto == kTcp ? port : kAppUdpBase + port;
}

// Stores a classification; an entry that cannot be made is simply not stored.
void remember(AppCache* cache, const AppKey& k, uint32_t app, bool provisional, int32_t now) {
  if (cache == nullptr) return;
  AppCacheEntry* e = app_cache_insert(cache, k);
  if (e == nullptr) return;
  e->app = app;
  e->provisional = provisional;
  e->last_used = now;
}

// Another conversation between the same two hosts with the same protocol decides the id: one that
// shares a port with this flow, else the most recently used. Conversations of other hosts never do.
bool continue_conversation(AppCache* cache, const AppKey& k, int32_t now, uint32_t* app) {
  bool shared = false;
  AppCacheEntry* e = app_cache_continuation(cache, k, &shared);
  if (e == nullptr) return false;
  if (shared && e->provisional) {
    e->app = port_app(k.proto, e->key.lower_port == k.lower_port ? k.lower_port : k.higher_port);
    e->provisional = false;
  }
  *app = e->app;
  e->last_used = now;
  return true;
}

// Rules name IPv4 address ranges; an IPv6 flow fits a rule whose ranges hold every address, by its
// ports alone.
bool rule_matches6(const AppRule& r, const AppKey& k) {
  // A bound of 0 is no bound.
  const auto every = [](uint32_t low, uint32_t high) {
    return low == 0 && (high == 0 || high == 0xFFFFFFFFu);
  };
  if (!every(r.sipl, r.siph) || !every(r.dipl, r.diph)) return false;
  return (within(k.lower_port, r.spl, r.sph) && within(k.higher_port, r.dpl, r.dph)) ||
         (within(k.higher_port, r.spl, r.sph) && within(k.lower_port, r.dpl, r.dph));
}

inline bool fits(const AppRule& r, const AppKey& k, bool ipv6) {
  return ipv6 ? rule_matches6(r, k) : rule_matches(r, k);
}

uint32_t classify_other(const AppState* s, const FlowBody& f, const AppKey& k) {
  if (s != nullptr) {
    const bool ipv6 = f.kind == kFlowIpv6;
    for (const AppRule& r : s->rules) {
      if (r.proto == kTcp || r.proto == kUdp || (r.proto != 0 && r.proto != f.proto)) continue;
      if (fits(r, k, ipv6)) return kAppRuleBase + r.app_id;
    }
  }
  return f.proto == kIcmp ? kAppIcmpBase + f.dp : kAppOtherBase + f.proto;
}

// TCP and UDP over IPv6: rules, then the known and low ports, then the listed or higher port. The
// conversation cache is keyed by IPv4 addresses (an IPv6 flow's are 0) and stays out of it.
uint32_t classify_tcp_udp6(const AppState* s, const FlowBody& f, const AppKey& k) {
  if (f.sp == 0 && f.dp == 0) return kAppUnknown;
  if (s != nullptr) {
    for (const AppRule& r : s->rules) {
      if ((r.proto == 0 || r.proto == k.proto) && rule_matches6(r, k)) return kAppRuleBase + r.app_id;
    }
  }
  const AppServices* services = s != nullptr && s->services != nullptr ? s->services : app_services();
  const std::bitset<65536>& listed = f.proto == kTcp ? services->tcp : services->udp;
  const uint16_t hi = k.higher_port;
  const uint16_t lo = k.lower_port;
  if (hi <= 1023 && listed[hi]) return port_app(f.proto, hi);
  if (lo <= 1023 && listed[lo]) return port_app(f.proto, lo);
  if (hi >= 1 && hi <= 1023) return port_app(f.proto, hi);
  if (lo >= 1 && lo <= 1023) return port_app(f.proto, lo);
  return port_app(f.proto, listed[hi] ? hi : (listed[lo] ? lo : hi));
}

}  // namespace

bool app_cache_is_large(const WorkerCollector* c) {
  // Beyond this many entries the cache's indexes outgrow the processor's caches.
  constexpr uint32_t kLarge = 65536;
  return c->app != nullptr && app_cache_count(c->app->cache) >= kLarge;
}

void app_prefetch(const WorkerCollector* c, const FlowBody& f, AppPrefetch step) {
  if (c->app == nullptr || c->app->cache == nullptr || (f.proto != kTcp && f.proto != kUdp)) return;
  if (f.kind == kFlowIpv6) return;
  const AppKey k = make_key(f);
  // Without a port up to 1023 a flow that is not cached goes on to continuation, which reads the
  // port tables: their slots come along.
  const bool ports =
      (k.lower_port == 0 || k.lower_port > 1023) && (k.higher_port == 0 || k.higher_port > 1023);
  if (step == AppPrefetch::kSlots) {
    app_cache_prefetch(c->app->cache, k, ports);
  } else {
    app_cache_prefetch_entry(c->app->cache, k, ports);
  }
}

void app_classify(WorkerCollector* c) {
  FlowBody& f = c->flow;
  AppState* s = c->app;
  const AppKey k = make_key(f);
  if (f.proto != kTcp && f.proto != kUdp) {
    f.app = classify_other(s, f, k);
    return;
  }
  if (f.kind == kFlowIpv6) [[unlikely]] {
    f.app = classify_tcp_udp6(s, f, k);
    return;
  }
  if (f.sip == f.dip || (f.sp == 0 && f.dp == 0)) {
    f.app = kAppUnknown;
    return;
  }
  const int32_t now = static_cast<int32_t>(time(nullptr));
  // Without a cache (it could not be made) flows are still classified, only not remembered.
  AppCache* cache = s != nullptr ? s->cache : nullptr;
  if (cache != nullptr) {
    if (AppCacheEntry* e = app_cache_find(cache, k)) {
      f.app = e->app;
      e->last_used = now;
      return;
    }
  }
  if (const AppRule* r = find_rule(s, k)) {
    f.app = kAppRuleBase + r->app_id;
    remember(cache, k, f.app, false, now);
    return;
  }

  const AppServices* services = s != nullptr && s->services != nullptr ? s->services : app_services();
  const std::bitset<65536>& listed = f.proto == kTcp ? services->tcp : services->udp;
  const uint16_t hi = k.higher_port;
  const uint16_t lo = k.lower_port;
  int port = -1;
  if (hi <= 1023 && listed[hi]) {
    port = hi;
  } else if (lo <= 1023 && listed[lo]) {
    port = lo;
  } else if (hi >= 1 && hi <= 1023) {
    port = hi;
  } else if (lo >= 1 && lo <= 1023) {
    port = lo;
  }
  if (port >= 0) {
    f.app = port_app(f.proto, static_cast<uint16_t>(port));
    remember(cache, k, f.app, false, now);
    return;
  }

  uint32_t app = 0;
  if (cache != nullptr && continue_conversation(cache, k, now, &app)) {
    f.app = app;
    return;
  }
  uint16_t guess = listed[hi] ? hi : (listed[lo] ? lo : hi);
  f.app = port_app(f.proto, guess);
  remember(cache, k, f.app, true, now);
}
