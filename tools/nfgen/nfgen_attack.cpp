#include "nfgen_attack.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "nfgen_encode.h"
#include "nfgen_flowgen.h"

namespace {

struct KindInfo {
  const char* name;
  NfAttackKind kind;
  uint16_t port;
};

constexpr KindInfo kKinds[] = {
    {"netscan", NfAttackKind::kNetScan, 445},    {"hostscan", NfAttackKind::kHostScan, 0},
    {"icmpflood", NfAttackKind::kIcmpFlood, 0},  {"synflood", NfAttackKind::kSynFlood, 80},
    {"udpflood", NfAttackKind::kUdpFlood, 9999}, {"games", NfAttackKind::kGames, 27015},
    {"p2p", NfAttackKind::kPeerToPeer, 6881},
};

bool parse_address(const std::string& text, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

uint16_t client_port(NfRng& rng) {
  return static_cast<uint16_t>(nf_rng_range(rng, 1024, 65535));
}

}  // namespace

const char* nf_attack_names() {
  return "netscan, hostscan, icmpflood, synflood, udpflood, games, p2p";
}

int nf_attack_parse(const std::string& text, NfAttack& out, std::string& why) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 4) {
    why = "too many fields (KIND[:SRC[:DST[:PORT]]])";
    return -1;
  }
  int index = -1;
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (parts[0] == kKinds[i].name) index = static_cast<int>(i);
  }
  if (index < 0) {
    why = "unknown kind '" + parts[0] + "'";
    return -1;
  }
  out.kind = kKinds[index].kind;
  out.port = kKinds[index].port;
  out.src = 0xAC100000u + static_cast<uint32_t>(index + 1);               // 172.16.0.N
  out.dst = 0xC0A80001u + (static_cast<uint32_t>(200 + index + 1) << 8);  // 192.168.(200+N).1
  if (parts.size() > 1 && !parts[1].empty() && !parse_address(parts[1], out.src)) {
    why = "bad source address '" + parts[1] + "'";
    return -1;
  }
  if (parts.size() > 2 && !parts[2].empty() && !parse_address(parts[2], out.dst)) {
    why = "bad destination address '" + parts[2] + "'";
    return -1;
  }
  if (parts.size() > 3) {
    char* end = nullptr;
    const unsigned long port = strtoul(parts[3].c_str(), &end, 10);
    if (parts[3].empty() || *end != '\0' || port > 65535) {
      why = "bad port '" + parts[3] + "'";
      return -1;
    }
    out.port = static_cast<uint16_t>(port);
  }
  return 0;
}

void nf_attack_flow(const NfAttack& a, NfRng& rng, NfFlow& f) {
  f.sip = a.src;
  f.dip = a.dst;
  f.smask = 32;
  f.dmask = 32;
  f.flags = 0;
  f.sp = 0;
  f.dp = a.port;
  uint32_t size = 60;  // bytes per packet
  switch (a.kind) {
    case NfAttackKind::kNetScan:
      f.proto = 6;
      f.dip = (a.dst & ~0x3ffu) | static_cast<uint32_t>(nf_rng_range(rng, 1, 1022));
      f.sp = client_port(rng);
      f.flags = 0x02;
      f.pck = 1;
      break;
    case NfAttackKind::kHostScan:
      f.proto = 6;
      f.sp = client_port(rng);
      f.dp = static_cast<uint16_t>(nf_rng_range(rng, 1, 1023));
      f.flags = 0x02;
      f.pck = 1;
      break;
    case NfAttackKind::kIcmpFlood:
      f.proto = 1;
      f.dp = 0x0800;
      f.pck = 200;
      size = 84;
      break;
    case NfAttackKind::kSynFlood:
      f.proto = 6;
      f.sp = client_port(rng);
      f.flags = 0x02;
      f.pck = 20;
      break;
    case NfAttackKind::kUdpFlood:
      f.proto = 17;
      f.sp = client_port(rng);
      f.pck = 1000;
      size = 512;
      break;
    case NfAttackKind::kGames:
      f.proto = 17;
      f.sp = client_port(rng);
      f.pck = 50;
      size = 100;
      break;
    case NfAttackKind::kPeerToPeer:
      f.proto = 6;
      f.dip = (a.dst & ~0x3fu) | static_cast<uint32_t>(nf_rng_range(rng, 1, 62));
      f.sp = client_port(rng);
      f.flags = 0x18;
      f.pck = 50;
      size = 500;
      break;
  }
  f.bytes = static_cast<uint64_t>(f.pck) * size;
}

void nf_attack_ipv6(NfFlow& f) {
  const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0a};
  const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0b};
  memcpy(f.sip6, src, 16);
  memcpy(f.dip6, dst, 16);
  for (int i = 0; i < 4; ++i) {
    f.sip6[12 + i] = static_cast<uint8_t>(f.sip >> (24 - 8 * i));
    f.dip6[12 + i] = static_cast<uint8_t>(f.dip >> (24 - 8 * i));
  }
  f.sip = 0;
  f.dip = 0;
  f.smask = 128;
  f.dmask = 128;
  if (f.proto == 1) {
    f.proto = 58;
    f.dp = static_cast<uint16_t>(128 << 8 | (f.dp & 0xff));  // echo request
  }
  f.ipv6 = true;
}
