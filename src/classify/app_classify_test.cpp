/*
 * Runs the classifier and the cache pruning on a real collector and checks both the id that comes
 * back and what the cache holds afterwards. The classification tests copy a flow into the
 * collector, call app_classify and read the id from the same flow, with a small port table of
 * their own in place of the system's. Rules are written straight into the state, so a test decides
 * when they appear between two flows. Conversations are keyed by ordered address pairs, so which
 * host has the smaller address decides which port counts as the higher side. The pruning tests
 * fill the cache by hand and pass a fixed time.
 */
#include "classify/app_classify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "collector/worker_collector.h"

namespace {

// Repeated here because the classifier keeps its own copies in an unnamed namespace.
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

uint32_t ip(const char* dotted) {
  // Unsigned, so that shifting an octet of 128 or more left by 24 stays defined.
  unsigned a, b, c, d;
  sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

// Fields without a parameter stay zero; the IPv6 tests set the kind themselves. For ICMP, dp
// carries type * 256 + code, so an echo request (type 8, code 0) is written as 2048 and expected
// as 200000 + 2048 = 202048.
FlowBody flow(uint8_t proto, const char* sip, uint16_t sp, const char* dip, uint16_t dp) {
  FlowBody f{};
  f.proto = proto;
  f.sip = ip(sip);
  f.sp = sp;
  f.dip = ip(dip);
  f.dp = dp;
  return f;
}

// Bounds left out are 0, which means no limit, so rule(7, kTcp) fits every IPv4 TCP flow.
// Addresses come before ports: a rule on ports alone has to pass four zeros first.
AppRule rule(uint32_t id, uint8_t proto, uint32_t sipl = 0, uint32_t siph = 0, uint32_t dipl = 0,
             uint32_t diph = 0, uint16_t spl = 0, uint16_t sph = 0, uint16_t dpl = 0, uint16_t dph = 0) {
  return AppRule{id, proto, sipl, siph, dipl, diph, spl, sph, dpl, dph};
}

// Fixture with a fresh collector and state for each test, so no conversation carries over from one
// test to the next.
class AppClassify : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = std::make_unique<WorkerCollector>();
    // A fatal failure here keeps the test body from running, so the bodies may use c_->app and its
    // cache unchecked.
    ASSERT_EQ(app_state_init(c_.get()), 0);
    services_.tcp.set(80);
    services_.tcp.set(22);
    services_.udp.set(53);
    services_.tcp.set(3306);  // listed, but above 1023
    // Has to follow app_state_init, which makes the state this pointer lives in. With it, results
    // do not depend on which services the host lists.
    c_->app->services = &services_;
  }
  void TearDown() override { app_state_free(c_.get()); }

  // app_classify works in place on the collector's current flow, hence the copy in and the read
  // back.
  uint32_t classify(const FlowBody& f) {
    c_->flow = f;
    app_classify(c_.get());
    return c_->flow.app;
  }
  // Counts the IPv4 conversations only; IPv6 ones are in cache6. The cast lets tests compare with
  // plain int literals.
  int cached() { return static_cast<int>(app_cache_count(c_->app->cache)); }
  // Builds the key by the same ordering as the classifier's make_key, which is out of reach here;
  // if the two differed, lookups would miss. Either direction of a flow finds the same entry, and
  // nullptr means that none is stored. For IPv4 flows only.
  const AppCacheEntry* entry(const FlowBody& f) {
    AppKey k{};
    k.proto = f.proto;
    bool src_low = f.sip <= f.dip;
    k.lower = src_low ? f.sip : f.dip;
    k.higher = src_low ? f.dip : f.sip;
    k.lower_port = src_low ? f.sp : f.dp;
    k.higher_port = src_low ? f.dp : f.sp;
    return app_cache_find(c_->app->cache, k);
  }

  // Held by the fixture because the state only points to it: TearDown frees the state before the
  // members are destroyed.
  AppServices services_;
  std::unique_ptr<WorkerCollector> c_;
};

TEST_F(AppClassify, SingleFlows) {
  // Each row is one flow against an empty cache. In "listed beats unlisted low port" the higher
  // side has 999 and the lower side 22: 999 is not listed, 22 is, so 22 wins, although 999 would
  // win if neither were listed.
  struct Case {
    const char* name;
    std::vector<AppRule> rules;
    FlowBody f;
    uint32_t app;
    // False where app_classify answers before it reaches the cache: other protocols, equal
    // addresses, both ports 0.
    bool cached;
  } cases[] = {
      {"listed tcp port", {}, flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 80), 80, true},
      {"udp port", {}, flow(kUdp, "10.0.0.5", 40000, "10.0.0.9", 53), 100053, true},
      {"icmp echo", {}, flow(1, "10.0.0.5", 0, "10.0.0.9", 2048), 202048, false},
      {"gre", {}, flow(47, "10.0.0.5", 0, "10.0.0.9", 0), 90047, false},
      {"equal addresses", {}, flow(kTcp, "10.0.0.5", 40000, "10.0.0.5", 80), 99999, false},
      {"both ports 0", {}, flow(kUdp, "10.0.0.5", 0, "10.0.0.9", 0), 99999, false},
      {"listed lower-side port", {}, flow(kTcp, "10.0.0.9", 40000, "10.0.0.5", 22), 22, true},
      {"listed beats unlisted low port", {}, flow(kTcp, "10.0.0.5", 22, "10.0.0.9", 999), 22, true},
      {"unlisted low port, higher side first", {}, flow(kTcp, "10.0.0.5", 998, "10.0.0.9", 999), 999, true},
      {"unlisted low port on the lower side", {}, flow(kTcp, "10.0.0.5", 998, "10.0.0.9", 40000), 998, true},
      {"fallback prefers a listed high port",
       {},
       flow(kTcp, "10.0.0.5", 3306, "10.0.0.9", 50000),
       3306,
       true},
      {"fallback takes the higher side", {}, flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 50000), 50000, true},
      {"udp fallback", {}, flow(kUdp, "10.0.0.5", 40000, "10.0.0.9", 50000), 150000, true},
      // Bounds as loading leaves them: a single value is low == high.
      {"rule single port",
       {rule(7, 0, 0, 0, 0, 0, 0, 0, 80, 80)},
       flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 80),
       300007,
       true},
      {"rule single port, other port",
       {rule(7, 0, 0, 0, 0, 0, 0, 0, 80, 80)},
       flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 81),
       81,
       true},
      {"rule 0..0 matches every port",
       {rule(7, kTcp)},
       flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 81),
       300007,
       true},
      {"rule port range",
       {rule(7, kTcp, 0, 0, 0, 0, 0, 0, 100, 1000)},
       flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 1000),
       300007,
       true},
      {"rule port range, below",
       {rule(7, kTcp, 0, 0, 0, 0, 0, 0, 100, 1000)},
       flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 99),
       99,
       true},
      {"rule of another protocol", {rule(7, kUdp)}, flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 80), 80, true},
      {"rule in reverse orientation",
       {rule(7, 0, ip("10.0.0.9"), ip("10.0.0.9"), ip("10.0.0.5"), ip("10.0.0.5"), 80, 80, 0, 0)},
       flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 80),
       300007,
       true},
      {"first rule in list order wins",
       {rule(1, 0), rule(2, 0)},
       flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 80),
       300001,
       true},
      {"rule for gre", {rule(9, 47)}, flow(47, "10.0.0.5", 0, "10.0.0.9", 0), 300009, false},
      {"tcp rule ignored for gre",
       {rule(8, kTcp), rule(9, 0)},
       flow(47, "10.0.0.5", 0, "10.0.0.9", 0),
       300009,
       false},
      {"gre without its rule", {rule(8, 50)}, flow(47, "10.0.0.5", 0, "10.0.0.9", 0), 90047, false},
      {"rule for icmp with type bounds",
       {rule(4, 1, 0, 0, 0, 0, 0, 0, 2048, 2048)},
       flow(1, "10.0.0.5", 0, "10.0.0.9", 2048),
       300004,
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Rows reuse the same two hosts, so an entry left by an earlier row could answer a later one,
    // as a cache hit or by continuation. The new state also needs its port table and rules set
    // again.
    app_state_free(c_.get());
    ASSERT_EQ(app_state_init(c_.get()), 0);
    c_->app->services = &services_;
    c_->app->rules = tc.rules;
    EXPECT_EQ(classify(tc.f), tc.app);
    EXPECT_EQ(cached(), tc.cached ? 1 : 0);
  }
}

// IPv6 flows (their IPv4 addresses are 0): rules without address bounds, listed and low ports;
// nothing goes into the conversation cache, which is keyed by IPv4 addresses.
TEST_F(AppClassify, Ipv6Flows) {
  struct Case {
    const char* name;
    std::vector<AppRule> rules;
    FlowBody f;
    uint32_t app;
  } cases[] = {
      {"listed tcp port", {}, flow(kTcp, "0.0.0.0", 40000, "0.0.0.0", 80), 80},
      {"udp port", {}, flow(kUdp, "0.0.0.0", 40000, "0.0.0.0", 53), 100053},
      {"unlisted low port", {}, flow(kTcp, "0.0.0.0", 998, "0.0.0.0", 40000), 998},
      {"fallback prefers a listed high port", {}, flow(kTcp, "0.0.0.0", 3306, "0.0.0.0", 50000), 3306},
      {"fallback takes the higher side", {}, flow(kTcp, "0.0.0.0", 40000, "0.0.0.0", 50000), 50000},
      {"both ports 0", {}, flow(kUdp, "0.0.0.0", 0, "0.0.0.0", 0), 99999},
      {"icmp", {}, flow(58, "0.0.0.0", 0, "0.0.0.0", 0), 90058},
      {"rule by ports",
       {rule(7, kTcp, 0, 0, 0, 0, 0, 0, 80, 80)},
       flow(kTcp, "0.0.0.0", 40000, "0.0.0.0", 80),
       300007},
      {"rule by ports, reverse",
       {rule(7, kTcp, 0, 0, 0, 0, 80, 80, 0, 0)},
       flow(kTcp, "0.0.0.0", 40000, "0.0.0.0", 80),
       300007},
      {"rule over every address",
       {rule(7, 0, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu)},
       flow(kTcp, "0.0.0.0", 40000, "0.0.0.0", 81),
       300007},
      {"rule bound to IPv4 addresses",
       {rule(7, 0, ip("10.0.0.0"), ip("10.255.255.255"))},
       flow(kTcp, "0.0.0.0", 40000, "0.0.0.0", 81),
       81},
      {"rule for a protocol", {rule(9, 58)}, flow(58, "0.0.0.0", 0, "0.0.0.0", 0), 300009},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new state starts without cache6 as well, so the IPv6 rows cannot continue one another.
    app_state_free(c_.get());
    ASSERT_EQ(app_state_init(c_.get()), 0);
    c_->app->services = &services_;
    c_->app->rules = tc.rules;
    FlowBody f = tc.f;
    f.kind = kFlowIpv6;
    EXPECT_EQ(classify(f), tc.app);
    EXPECT_EQ(cached(), 0);  // the IPv4 conversations' cache
  }
}

// IPv6 conversations have a cache of their own, with continuation as for IPv4; the two families
// never continue each other, nor do other IPv6 host pairs.
TEST_F(AppClassify, Ipv6Conversations) {
  // Besides returning the flow, this sets the collector's flow6, so a flow must be classified
  // before the next one is built. Hosts differ in the last two bytes, high byte first, so the
  // byte-wise address order follows the host number and host 5 is the lower side against 9, 10 and
  // 11.
  const auto flow6 = [this](uint8_t proto, uint16_t source_host, uint16_t sp, uint16_t destination_host,
                            uint16_t dp) {
    FlowBody f = flow(proto, "0.0.0.0", sp, "0.0.0.0", dp);
    f.kind = kFlowIpv6;
    FlowExt x{};
    const uint8_t prefix[6] = {0x20, 0x01, 0x0d, 0xb8, 0, 1};
    memcpy(x.sip6, prefix, 6);
    memcpy(x.dip6, prefix, 6);
    x.sip6[14] = static_cast<uint8_t>(source_host >> 8);
    x.sip6[15] = static_cast<uint8_t>(source_host);
    x.dip6[14] = static_cast<uint8_t>(destination_host >> 8);
    x.dip6[15] = static_cast<uint8_t>(destination_host);
    c_->flow6 = x;
    return f;
  };
  const auto classify6 = [this](const FlowBody& f) {
    c_->flow = f;  // flow6 set by flow6() just before
    app_classify(c_.get());
    return c_->flow.app;
  };
  EXPECT_EQ(c_->app->cache6, nullptr);  // made with the first IPv6 conversation
  // A provisional guess, settled by a later flow of the pair that shares its port, in either direction.
  EXPECT_EQ(classify6(flow6(kTcp, 5, 40000, 9, 50000)), 50000u);
  ASSERT_NE(c_->app->cache6, nullptr);
  EXPECT_EQ(app_cache_count(c_->app->cache6), 1u);
  // Host 5 is the lower side with port 40000, as in the stored entry, so the provisional 50000 is
  // replaced by the shared port. No entry is made for this flow.
  EXPECT_EQ(classify6(flow6(kTcp, 9, 50001, 5, 40000)), 40000u);
  EXPECT_EQ(classify6(flow6(kTcp, 5, 40000, 9, 50000)), 40000u);  // the entry took the shared port
  // Another pair, the other protocol, and the same ports over IPv4 are conversations of their own.
  EXPECT_EQ(classify6(flow6(kTcp, 5, 41000, 10, 51000)), 51000u);
  EXPECT_EQ(classify6(flow6(kUdp, 5, 41000, 9, 51000)), 151000u);
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 41000, "10.0.0.9", 51000)), 51000u);
  // The TCP pair 5 and 9, the TCP pair 5 and 10, and the UDP pair 5 and 9; the continued flow
  // added none.
  EXPECT_EQ(app_cache_count(c_->app->cache6), 3u);
  EXPECT_EQ(cached(), 1);
  // Without a shared port the pair's latest conversation continues.
  EXPECT_EQ(classify6(flow6(kTcp, 9, 52000, 5, 42000)), 40000u);
  // A rule without address bounds decides a new IPv6 conversation, and it is remembered.
  c_->app->rules = {rule(4, kTcp, 0, 0, 0, 0, 0, 0, 7000, 7000)};
  EXPECT_EQ(classify6(flow6(kTcp, 5, 43000, 11, 7000)), 300004u);
  // With no rules left, the id can come only from the cache: a new conversation on these ports
  // would fall back to 7000.
  c_->app->rules.clear();
  EXPECT_EQ(classify6(flow6(kTcp, 11, 7000, 5, 43000)), 300004u);
  // Pruning and freeing take the IPv6 cache along.
  app_prune(c_->app, static_cast<int32_t>(time(nullptr)) + 100000);
  EXPECT_EQ(app_cache_count(c_->app->cache6), 0u);
}

// The reply swaps addresses and ports, but ordering the sides gives both flows one key. The hit
// returns before the rules are read, so the rule that fits everything changes nothing. Port 80 is
// a listed low port, so the entry was definite from the start.
TEST_F(AppClassify, BothDirectionsShareTheCache) {
  FlowBody out = flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 80);
  FlowBody back = flow(kTcp, "10.0.0.9", 80, "10.0.0.5", 40000);
  EXPECT_EQ(classify(out), 80u);
  // A rule that arrives later does not change a cached conversation.
  c_->app->rules = {rule(5, 0)};
  EXPECT_EQ(classify(back), 80u);
  EXPECT_EQ(cached(), 1);
  EXPECT_FALSE(entry(back)->provisional);
}

// Neither port is listed or up to 1023, so the first flow gets the higher side's port as a guess,
// marked provisional.
TEST_F(AppClassify, ProvisionalBecomesDefinite) {
  FlowBody first = flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 50000);
  EXPECT_EQ(classify(first), 50000u);
  ASSERT_NE(entry(first), nullptr);
  EXPECT_TRUE(entry(first)->provisional);

  // Shares port 50000, which the guess already named, so the id stays and only the provisional
  // mark goes.
  FlowBody second = flow(kTcp, "10.0.0.5", 40001, "10.0.0.9", 50000);
  EXPECT_EQ(classify(second), 50000u);
  EXPECT_FALSE(entry(first)->provisional);
  EXPECT_EQ(entry(second), nullptr);  // continuation creates no entry
  EXPECT_EQ(cached(), 1);
}

TEST_F(AppClassify, ProvisionalTakesTheSharedPort) {
  // First guess: the higher-side port 50000. A later flow shares the lower-side port 40000.
  FlowBody first = flow(kUdp, "10.0.0.5", 40000, "10.0.0.9", 50000);
  EXPECT_EQ(classify(first), 150000u);
  EXPECT_EQ(classify(flow(kUdp, "10.0.0.9", 50001, "10.0.0.5", 40000)), 140000u);
  // The stored id itself is rewritten, so later flows of the first conversation get 140000
  // although its first flow got 150000.
  EXPECT_EQ(entry(first)->app, 140000u);
  EXPECT_FALSE(entry(first)->provisional);
}

TEST_F(AppClassify, ContinuationWithoutSharedPortTakesLatest) {
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 50000)), 50000u);
  // Neither 41000 nor 51000 matches the stored ports, so the id is borrowed as it stands and the
  // entry stays provisional.
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 41000, "10.0.0.9", 51000)), 50000u);  // continues the first
  // Make a second conversation of the pair the most recently used.
  c_->app->rules = {rule(3, 0, 0, 0, 0, 0, 42000, 42000, 0, 0)};
  // Rules are tried before continuation, so this flow gets an entry of its own instead of
  // continuing the first.
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 42000, "10.0.0.9", 52000)), 300003u);
  c_->app->rules.clear();
  // entry() hands out a const pointer to an entry the cache itself holds as modifiable, so the
  // cast is only to let the test age it.
  auto* older = const_cast<AppCacheEntry*>(entry(flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 50000)));
  // All these flows can fall within one second and would then tie on last_used; taking 100 seconds
  // off makes the rule's conversation clearly the latest.
  older->last_used -= 100;
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 43000, "10.0.0.9", 53000)), 300003u);
  // The flows from 41000 and 43000 were continuations and left no entries.
  EXPECT_EQ(cached(), 2);
}

TEST_F(AppClassify, OtherHostsNeverContinue) {
  // Conversations of other address pairs and of the same pair with another protocol surround the key.
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.4", 40000, "10.0.0.9", 22)), 22u);
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.6", 40000, "10.0.0.9", 22)), 22u);
  EXPECT_EQ(classify(flow(kUdp, "10.0.0.5", 40000, "10.0.0.9", 53)), 100053u);
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 40000, "10.0.0.7", 22)), 22u);
  // Continuing any neighbour would give 22 or 100053; 50000, stored as provisional, shows that the
  // fallback decided.
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 50000)), 50000u);
  EXPECT_TRUE(entry(flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 50000))->provisional);
}

TEST_F(AppClassify, ContinuationScansTheWholeRun) {
  // Many conversations of one pair, each with its own id: the one sharing a port is found wherever
  // it stands in the run.
  for (uint16_t p = 0; p < 200; ++p) {
    // Inserted directly, because through app_classify the second flow of the pair would already
    // continue the first and leave no entry.
    AppCacheEntry* e = app_cache_insert(
        c_->app->cache, AppKey{ip("10.0.0.5"), ip("10.0.0.9"), kTcp, static_cast<uint16_t>(40000 + p),
                               static_cast<uint16_t>(50000 + p)});
    ASSERT_NE(e, nullptr);
    e->app = 1000u + p;
  }
  for (uint16_t p = 0; p < 200; p += 7) {
    SCOPED_TRACE(p);
    // For p = 7 the shared port is 50007 and the id 1007. Port 65000, and 30000 in the next check,
    // lie outside both inserted ranges, so exactly one entry shares a port. A provisional entry
    // would have turned into its port number instead of keeping 1000 + p.
    EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 65000, "10.0.0.9", 50000 + p)), 1000u + p);
    EXPECT_EQ(classify(flow(kTcp, "10.0.0.9", 30000, "10.0.0.5", 40000 + p)), 1000u + p);
  }
  EXPECT_EQ(cached(), 200);
}

TEST_F(AppClassify, NewCollectorKeepsPortIdsAfterRulesArrive) {
  FlowBody f = flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 80);
  EXPECT_EQ(classify(f), 80u);
  c_->app->rules = {rule(12, kTcp)};
  EXPECT_EQ(classify(f), 80u);
  // The new source port makes a new key, so the lookup misses and the rule is tried, ahead of both
  // port 80 and the cached conversation of the pair.
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 40001, "10.0.0.9", 80)), 300012u);  // a new conversation
}

TEST_F(AppClassify, RuleHitsAreCachedAsDefinite) {
  c_->app->rules = {rule(12, kUdp, ip("10.1.0.0"), ip("10.1.255.255"), ip("10.2.0.0"), ip("10.2.255.255"))};
  EXPECT_EQ(classify(flow(kUdp, "10.1.3.4", 5000, "10.2.0.1", 6000)), 300012u);
  EXPECT_EQ(classify(flow(kUdp, "10.2.0.1", 7000, "10.1.3.4", 8000)), 300012u);  // other direction
  EXPECT_EQ(classify(flow(kUdp, "10.3.0.1", 7000, "10.1.3.4", 8000)), 107000u);  // outside both
  EXPECT_FALSE(entry(flow(kUdp, "10.1.3.4", 5000, "10.2.0.1", 6000))->provisional);
}

TEST_F(AppClassify, WithoutCacheStillClassifies) {
  app_cache_destroy(c_->app->cache);
  // The classifier tells a missing cache by nullptr alone, so the pointer must be cleared once the
  // cache is destroyed.
  c_->app->cache = nullptr;
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 80)), 80u);
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 50000)), 50000u);
  // With a cache this flow would continue the previous one and give 50000.
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 40001, "10.0.0.9", 50001)), 50001u);
  c_->app->rules = {rule(3, kTcp)};
  // The same flow gave 80 above; as nothing was remembered, the new rule takes effect at once.
  EXPECT_EQ(classify(flow(kTcp, "10.0.0.5", 40000, "10.0.0.9", 80)), 300003u);
  app_prune(c_->app, static_cast<int32_t>(time(nullptr)));

  // No state at all: ports and fallback from the worker's tables.
  WorkerCollector bare{};
  bare.flow = flow(kUdp, "10.0.0.5", 40000, "10.0.0.9", 50000);
  app_classify(&bare);
  EXPECT_EQ(bare.flow.app, 150000u);
  bare.flow = flow(47, "10.0.0.5", 0, "10.0.0.9", 0);
  app_classify(&bare);
  EXPECT_EQ(bare.flow.app, 90047u);
}

// Rows sit on both sides of each size step, such as 99999 and 100000. Below 100000 entries the
// expected limits fit 340000 / growth + 240 in whole numbers, with growth held between 500 and
// 30000: growth 600 gives 566 + 240 = 806, and growth 100 counts as 500 and gives 920.
TEST(AppAgeLimit, BySizeAndGrowth) {
  struct Case {
    uint32_t n, growth;
    int32_t limit;
  } cases[] = {
      {1000, 100, 920},     {1000, 0, 920},           {1000, 600, 806},    {99999, 30000, 251},
      {99999, 90000, 251},  {100000, 500, 640},       {199999, 1000, 420}, {200000, 500, 268},
      {299999, 44000, 181}, {300000, 1, 160},         {399999, 1, 160},    {400000, 1, 120},
      {499999, 1, 120},     {500000, 1, 100},         {699999, 1, 100},    {700000, 1, 60},
      {5000000, 1, 60},     {1000, 4294967295u, 251},  // shrunk since the last pruning: wraps, limited
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_age_limit(c.n, c.growth), c.limit) << c.n << " " << c.growth;
  }
}

// Works on cache entries directly, without flows or rules, so each test controls size, past growth
// and last use.
class AppPrune : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = std::make_unique<WorkerCollector>();
    ASSERT_EQ(app_state_init(c_.get()), 0);
  }
  void TearDown() override { app_state_free(c_.get()); }
  // n entries, all last used at `when`.
  void fill(uint32_t n, int32_t when) {
    // The lower address alone tells the entries apart, so at(i) finds the i-th one until it is
    // pruned. A failed assertion in this helper ends the helper, not the calling test.
    for (uint32_t i = 0; i < n; ++i) {
      AppCacheEntry* e = app_cache_insert(c_->app->cache, AppKey{i, 0xFFFFFFFF, kTcp, 1, 2});
      ASSERT_NE(e, nullptr);
      e->last_used = when;
    }
  }
  AppCacheEntry* at(uint32_t lower) {
    return app_cache_find(c_->app->cache, AppKey{lower, 0xFFFFFFFF, kTcp, 1, 2});
  }
  std::unique_ptr<WorkerCollector> c_;
};

TEST_F(AppPrune, SlowGrowthDropsIdleAndFutureEntries) {
  const int32_t now = 1700000000;
  fill(1000, now);
  c_->app->pruned_size = 900;  // grew by 100: age limit 920 s
  // One second over the limit goes, exactly 920 seconds stays, and a use one second in the future
  // goes too. Entries 0 and 999 cover the first and last inserted.
  at(1)->last_used = now - 921;
  at(2)->last_used = now - 920;
  at(3)->last_used = now + 1;
  at(999)->last_used = now - 5000;
  at(0)->last_used = now - 5000;
  app_prune(c_->app, now);
  EXPECT_EQ(at(1), nullptr);
  EXPECT_NE(at(2), nullptr);
  EXPECT_EQ(at(3), nullptr);
  EXPECT_EQ(at(999), nullptr);
  EXPECT_EQ(at(0), nullptr);
  EXPECT_EQ(app_cache_count(c_->app->cache), 996u);
  // The remaining size is recorded as the base from which the next call measures growth.
  EXPECT_EQ(c_->app->pruned_size, 996u);
}

TEST_F(AppPrune, FastGrowthOfAModerateCacheWaits) {
  const int32_t now = 1700000000;
  // Every entry is far past any age limit, so only the growth check can keep them.
  fill(20000, now - 100000);
  c_->app->pruned_size = 15000;  // grew by 5000
  app_prune(c_->app, now);
  EXPECT_EQ(app_cache_count(c_->app->cache), 20000u);
  // Recorded even though nothing was dropped; otherwise the next call would see the same growth
  // and wait again.
  EXPECT_EQ(c_->app->pruned_size, 20000u);
  // Next round, without growth: every entry is idle.
  app_prune(c_->app, now);
  EXPECT_EQ(app_cache_count(c_->app->cache), 0u);
  EXPECT_EQ(c_->app->pruned_size, 0u);
}

TEST_F(AppPrune, LargeCacheIsPrunedWhateverItsGrowth) {
  const int32_t now = 1700000000;
  fill(50000, now);
  c_->app->pruned_size = 0;  // grew by 50000: limit 340000/30000 + 240 = 251 s
  // The even entries are one second over the limit, the odd ones were used just now, so exactly
  // half remain.
  for (uint32_t i = 0; i < 50000; i += 2) at(i)->last_used = now - 252;
  app_prune(c_->app, now);
  EXPECT_EQ(app_cache_count(c_->app->cache), 25000u);
  EXPECT_EQ(at(0), nullptr);
  EXPECT_NE(at(1), nullptr);
}

}  // namespace
