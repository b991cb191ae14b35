// Attack traffic mixed into the generated flows, one kind for each thing a collector's anomaly
// detectors look for, so that a deployment's detection can be checked end to end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NfFlow;
struct NfRng;

enum class NfAttackKind : uint8_t {
  kNetScan,     // one source sweeps one TCP port across the hosts of a /22 with lone SYNs
  kHostScan,    // one source probes random ports below 1024 of one host with lone SYNs
  kIcmpFlood,   // echo requests from one source to one host
  kSynFlood,    // SYN packets from one source to one TCP port of one host
  kUdpFlood,    // large UDP flows from one source to one host
  kGames,       // a client playing on UDP port 27015
  kPeerToPeer,  // one source talking to the peers of a /26 on TCP port 6881
};

struct NfAttack {
  NfAttackKind kind = NfAttackKind::kNetScan;
  uint32_t src = 0;   // host order
  uint32_t dst = 0;   // the target, or the base of the swept hosts
  uint16_t port = 0;  // destination port where the kind has one
};

// Parses KIND[:SRC[:DST[:PORT]]]. Without SRC and DST every kind has addresses of its own:
// 172.16.0.N and 192.168.(200+N).1, N being the kind's place in the list of names (1..7).
// Returns 0, or -1 with a reason in why.
int nf_attack_parse(const std::string& text, NfAttack& out, std::string& why);
const char* nf_attack_names();  // "netscan, hostscan, ..." for the usage text

// Fills addresses, ports, protocol, flags, packets and bytes of one attack flow (not the times).
void nf_attack_flow(const NfAttack& a, NfRng& rng, NfFlow& f);
// Turns an attack flow into the same attack over IPv6: source 2001:db8:a:: and destination
// 2001:db8:b:: with the IPv4 address in their last four bytes, ICMP echo requests as ICMPv6 ones.
void nf_attack_ipv6(NfFlow& f);
