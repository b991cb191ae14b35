// The first bytes of a packet as an sFlow agent samples them (its sampled-header record): what a
// flow needs from its link, network and transport headers.
#pragma once

#include <cstdint>

// The header protocols an agent names (sFlow header_protocol values) that are read.
constexpr uint32_t kSflowHeaderEthernet = 1;
constexpr uint32_t kSflowHeaderIpv4 = 11;
constexpr uint32_t kSflowHeaderIpv6 = 12;

struct SampledPacket {
  bool ipv6;
  uint32_t ip_length;  // IPv4 total length, or IPv6 payload length + 40
  uint8_t proto;
  uint8_t tos;    // IPv4 type of service, IPv6 traffic class
  uint8_t flags;  // TCP flags
  uint16_t sp;
  uint16_t dp;        // ICMP and ICMPv6: type * 256 + code
  uint32_t sip, dip;  // IPv4, host order
  uint8_t sip6[16];   // IPv6, network order
  uint8_t dip6[16];
};

enum class PacketParse {
  kIp,         // addresses and protocol found (ports too where the header reaches them)
  kNotIp,      // a frame of another network protocol, or a header protocol not read
  kMalformed,  // cut before the addresses, a bad IP header, or a VLAN stack or extension chain too long
};

// At most this many VLAN tags and IPv6 extension headers are walked before the packet is taken as
// malformed: real stacks hold two or three, and a forged one must not make the walk long.
constexpr int kMaxVlanTags = 8;
constexpr int kMaxIpv6Extensions = 8;

// Reads at most `length` bytes at `p`.
PacketParse sflow_parse_header(uint32_t header_protocol, const uint8_t* p, uint32_t length,
                               SampledPacket& out);
