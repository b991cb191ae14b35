// Attack flows of nfgen: the kinds and their addresses, and what each kind's flows look like to a
// collector's detectors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "nfgen_attack.h"
#include "nfgen_flowgen.h"

namespace {

TEST(NfgenAttack, ParsesKindsAddressesAndPorts) {
  struct Case {
    const char* text;
    int rc;
    NfAttackKind kind;
    uint32_t src, dst;
    uint16_t port;
  };
  const Case cases[] = {
      {"netscan", 0, NfAttackKind::kNetScan, 0xAC100001, 0xC0A8C901, 445},
      {"p2p", 0, NfAttackKind::kPeerToPeer, 0xAC100007, 0xC0A8CF01, 6881},
      {"synflood:10.1.2.3", 0, NfAttackKind::kSynFlood, 0x0A010203, 0xC0A8CC01, 80},
      {"udpflood::10.9.9.9:53", 0, NfAttackKind::kUdpFlood, 0xAC100005, 0x0A090909, 53},
      {"games:1.1.1.1:2.2.2.2:7777", 0, NfAttackKind::kGames, 0x01010101, 0x02020202, 7777},
      {"flood", -1, {}, 0, 0, 0},
      {"icmpflood:1.2.3", -1, {}, 0, 0, 0},
      {"hostscan:1.1.1.1:2.2.2.2:70000", -1, {}, 0, 0, 0},
      {"hostscan:1.1.1.1:2.2.2.2:1:2", -1, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    NfAttack a;
    std::string why;
    ASSERT_EQ(nf_attack_parse(c.text, a, why), c.rc) << c.text;
    if (c.rc != 0) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(a.kind, c.kind) << c.text;
    EXPECT_EQ(a.src, c.src) << c.text;
    EXPECT_EQ(a.dst, c.dst) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
}

TEST(NfgenAttack, FlowsOfEachKindAndTheirShare) {
  NfShape shape;
  for (const char* kind : {"netscan", "hostscan", "icmpflood", "synflood", "udpflood", "games", "p2p"}) {
    NfAttack a;
    std::string why;
    ASSERT_EQ(nf_attack_parse(kind, a, why), 0);
    shape.attacks.push_back(a);
  }
  shape.attack_percent = 30;
  std::string why;
  ASSERT_EQ(nf_shape_prepare(shape, why), 0) << why;
  NfRng rng;
  nf_rng_seed(rng, 5);
  const int64_t boot = 1700000000 - 86400;
  std::map<uint32_t, std::vector<NfFlow>> by_source;
  int attack = 0;
  const int total = 20000;
  for (int i = 0; i < total; ++i) {
    NfFlow f;
    nf_flow_make(shape, rng, boot, 1700000030, f);
    ASSERT_LE(f.first, f.last);
    if ((f.sip >> 8) == 0xAC1000) {
      ++attack;
      by_source[f.sip].push_back(f);
    }
  }
  EXPECT_NEAR(attack, total * 0.3, total * 0.03);
  ASSERT_EQ(by_source.size(), 7u);
  std::set<uint32_t> swept, peers;
  std::set<uint16_t> probed;
  for (const NfFlow& f : by_source[0xAC100001]) {  // sweep: lone SYNs to 445 across a /22
    EXPECT_EQ(f.proto, 6);
    EXPECT_EQ(f.flags, 0x02);
    EXPECT_EQ(f.pck, 1u);
    EXPECT_EQ(f.dp, 445);
    EXPECT_EQ(f.dip >> 10, 0xC0A8C901u >> 10);
    swept.insert(f.dip);
  }
  EXPECT_GT(swept.size(), 200u);
  for (const NfFlow& f : by_source[0xAC100002]) {  // host scan: lone SYNs to low ports of one host
    EXPECT_EQ(f.dip, 0xC0A8CA01u);
    EXPECT_LT(f.dp, 1024);
    EXPECT_GE(f.sp, 1024);
    probed.insert(f.dp);
  }
  EXPECT_GT(probed.size(), 200u);
  for (const NfFlow& f : by_source[0xAC100003]) {
    EXPECT_EQ(f.proto, 1);
    EXPECT_EQ(f.dp, 0x0800);
  }
  for (const NfFlow& f : by_source[0xAC100004]) EXPECT_EQ((f.flags & 0x12), 0x02);
  for (const NfFlow& f : by_source[0xAC100005]) EXPECT_EQ(f.proto, 17);
  for (const NfFlow& f : by_source[0xAC100006]) EXPECT_EQ(f.dp, 27015);
  for (const NfFlow& f : by_source[0xAC100007]) {
    EXPECT_EQ(f.dp, 6881);
    peers.insert(f.dip);
  }
  EXPECT_GT(peers.size(), 30u);
}

}  // namespace

namespace {

// --attack-ipv6: the same attack between 2001:db8:a:: and 2001:db8:b:: hosts that end in the IPv4
// addresses, ICMP echo requests as ICMPv6 ones, everything else as it was.
TEST(NfgenAttack, AttacksOverIpv6KeepTheirShapeAndHosts) {
  NfAttack icmp, scan;
  std::string why;
  ASSERT_EQ(nf_attack_parse("icmpflood", icmp, why), 0);
  ASSERT_EQ(nf_attack_parse("hostscan:10.1.2.3", scan, why), 0);
  NfRng rng;
  nf_rng_seed(rng, 3);
  NfFlow f;
  nf_attack_flow(icmp, rng, f);
  NfFlow v4 = f;
  nf_attack_ipv6(f);
  EXPECT_TRUE(f.ipv6);
  EXPECT_EQ(f.sip, 0u);
  EXPECT_EQ(f.dip, 0u);
  const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0a, 0, 0, 0, 0, 0, 0, 0xac, 0x10, 0, 3};
  const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0b, 0, 0, 0, 0, 0, 0, 0xc0, 0xa8, 0xcb, 1};
  EXPECT_EQ(memcmp(f.sip6, src, 16), 0);
  EXPECT_EQ(memcmp(f.dip6, dst, 16), 0);
  EXPECT_EQ(f.proto, 58);
  EXPECT_EQ(f.dp, 128 << 8);
  EXPECT_EQ(f.pck, v4.pck);
  EXPECT_EQ(f.bytes, v4.bytes);
  nf_attack_flow(scan, rng, f);
  v4 = f;
  nf_attack_ipv6(f);
  EXPECT_EQ(f.proto, 6);
  EXPECT_EQ(f.dp, v4.dp);
  EXPECT_EQ(f.flags, v4.flags);
  EXPECT_EQ(f.sip6[12], 10);
  EXPECT_EQ(f.sip6[15], 3);
}

}  // namespace
