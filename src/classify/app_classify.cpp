// Giving every flow an application id: conversation cache, rules, known ports, continuation, fallback.
#include "classify/app_classify.h"

#include <sys/random.h>

#include <cstring>
#include <ctime>

#include "collector/worker_collector.h"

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

// An IPv6 address folded into the 32 bits of a cache key. Two addresses that fold alike share
// their conversations' entries, as one host would; a keyed mix keeps that rare and unplannable.
uint32_t fold6(const uint8_t* a) {
  static const uint64_t kSecret = [] {
    uint64_t secret = 0;
    if (getrandom(&secret, sizeof secret, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof secret)) {
      timespec t{};  // no entropy yet, early at boot: the clock is the next best thing
      clock_gettime(CLOCK_MONOTONIC, &t);
      secret = static_cast<uint64_t>(t.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(t.tv_sec);
    }
    return secret;
  }();
  const auto mix = [](uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  };
  uint64_t hi;
  uint64_t lo;
  memcpy(&hi, a, 8);
  memcpy(&lo, a + 8, 8);
  return static_cast<uint32_t>(mix(lo ^ mix(hi ^ kSecret)) >> 32);
}

// The key of an IPv6 conversation: its sides ordered by their whole addresses, so that both
// directions give the same key whatever the folded values.
AppKey make_key6(const FlowBody& f, const FlowExt& x) {
  AppKey k{};
  k.proto = f.proto;
  const bool source_lower = memcmp(x.sip6, x.dip6, 16) <= 0;
  k.lower = fold6(source_lower ? x.sip6 : x.dip6);
  k.higher = fold6(source_lower ? x.dip6 : x.sip6);
  k.lower_port = source_lower ? f.sp : f.dp;
  k.higher_port = source_lower ? f.dp : f.sp;
  return k;
}

// TCP and UDP: the cached conversation, else the first rule, the known and low ports, a
// continuation of another conversation of the two hosts, and the listed or higher port.
template <bool kIpv6>
uint32_t classify_conversation(AppState* s, AppCache* cache, const FlowBody& f, const AppKey& k) {
  const int32_t now = static_cast<int32_t>(time(nullptr));
  if (cache != nullptr) {
    if (AppCacheEntry* e = app_cache_find(cache, k)) {
      e->last_used = now;
      return e->app;
    }
  }
  if (s != nullptr) {
    for (const AppRule& r : s->rules) {
      if ((r.proto == 0 || r.proto == k.proto) && (kIpv6 ? rule_matches6(r, k) : rule_matches(r, k))) {
        remember(cache, k, kAppRuleBase + r.app_id, false, now);
        return kAppRuleBase + r.app_id;
      }
    }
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
    const uint32_t app = port_app(f.proto, static_cast<uint16_t>(port));
    remember(cache, k, app, false, now);
    return app;
  }

  uint32_t app = 0;
  if (cache != nullptr && continue_conversation(cache, k, now, &app)) return app;
  app = port_app(f.proto, listed[hi] ? hi : (listed[lo] ? lo : hi));
  remember(cache, k, app, true, now);
  return app;
}

// The IPv6 conversations' cache, made with the collector's first IPv6 TCP or UDP flow: a collector
// without IPv6 traffic pays nothing for it. nullptr when it cannot be made.
AppCache* cache6_of(AppState* s) {
  if (s == nullptr) return nullptr;
  if (s->cache6 == nullptr && !s->cache6_failed) {
    s->cache6 = app_cache_create();
    if (s->cache6 == nullptr) {
      s->cache6_failed = true;
    } else {
      app_cache_set_limit(s->cache6, kAppCache6Limit);
    }
  }
  return s->cache6;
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
  if (f.proto != kTcp && f.proto != kUdp) {
    f.app = classify_other(s, f, make_key(f));
    return;
  }
  if (f.sp == 0 && f.dp == 0) {
    f.app = kAppUnknown;
    return;
  }
  if (f.kind == kFlowIpv6) [[unlikely]] {
    f.app = classify_conversation<true>(s, cache6_of(s), f, make_key6(f, c->flow6));
    return;
  }
  if (f.sip == f.dip) {
    f.app = kAppUnknown;
    return;
  }
  // Without a cache (it could not be made) flows are still classified, only not remembered.
  f.app = classify_conversation<false>(s, s != nullptr ? s->cache : nullptr, f, make_key(f));
}
