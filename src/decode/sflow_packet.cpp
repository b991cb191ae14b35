/*
 * Reads a sampled header from the outside in: link layer and VLAN tags first, then the IP header,
 * then the transport header. Each step hands on a pointer with the bytes left after it, and
 * lengths are checked before bytes are read. A sample may end anywhere: once the fixed IP header
 * is there, a cut further on only leaves transport fields at zero.
 */
#include "decode/sflow_packet.h"

#include <cstring>

#include "decode/decode_fixed.h"

namespace {

using decode_detail::be16;
using decode_detail::be32;

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86DD;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmpv6 = 58;

bool is_vlan_tag(uint16_t type) {
  return type == 0x8100 || type == 0x88A8 || type == 0x9100;
}

// Ports, flags or ICMP type and code, as far as the transport header was sampled.
void transport(SampledPacket& out, const uint8_t* p, uint32_t length) {
  switch (out.proto) {
    case kTcp:
      // The flags need 14 bytes but the ports only 4, so a TCP header cut to 8 bytes still gives
      // its ports, with flags 0.
      if (length >= 14) out.flags = p[13];
      [[fallthrough]];
    case kUdp:
      if (length >= 4) {
        out.sp = be16(p);
        out.dp = be16(p + 2);
      }
      break;
    case kIcmp:
    case kIcmpv6:
      if (length >= 2) out.dp = static_cast<uint16_t>(p[0] << 8 | p[1]);
      break;
    default:
      break;
  }
}

PacketParse ipv4(const uint8_t* p, uint32_t length, SampledPacket& out) {
  if (length < 20 || (p[0] >> 4) != 4) return PacketParse::kMalformed;
  // The low four bits count 32-bit words: 5 gives 20 bytes, 6 gives 24 with one word of options.
  const uint32_t header_length = (p[0] & 0x0Fu) * 4;
  if (header_length < 20) return PacketParse::kMalformed;
  out.ipv6 = false;
  out.tos = p[1];
  out.ip_length = be16(p + 2);
  out.proto = p[9];
  out.sip = be32(p + 12);
  out.dip = be32(p + 16);
  // Only the first fragment carries the transport header.
  const bool later_fragment = (be16(p + 6) & 0x1FFF) != 0;
  // Comparing first also keeps the subtraction from wrapping when the options run past the sample.
  if (!later_fragment && header_length < length) transport(out, p + header_length, length - header_length);
  return PacketParse::kIp;
}

PacketParse ipv6(const uint8_t* p, uint32_t length, SampledPacket& out) {
  if (length < 40 || (p[0] >> 4) != 6) return PacketParse::kMalformed;
  out.ipv6 = true;
  // The traffic class straddles two bytes: 0x6B 0x80 gives 0xB8.
  out.tos = static_cast<uint8_t>((p[0] & 0x0F) << 4 | p[1] >> 4);
  out.ip_length = be16(p + 4) + 40u;
  std::memcpy(out.sip6, p + 8, 16);
  std::memcpy(out.dip6, p + 24, 16);
  uint8_t next = p[6];
  uint32_t at = 40;
  for (int walked = 0;; ++walked) {
    // Hop-by-hop options, routing, destination options and fragment headers are walked; another
    // value ends the chain and is reported as the protocol.
    const bool extension = next == 0 || next == 43 || next == 60 || next == 44;
    if (!extension) break;
    // Eight extension headers pass; a ninth makes the packet malformed.
    if (walked == kMaxIpv6Extensions) return PacketParse::kMalformed;
    // `at` never passes `length`, since each advance is checked against what is left, so this
    // cannot wrap.
    if (length - at < 8) {
      // Cut inside the chain: the addresses stand, the protocol is the header it was cut in.
      out.proto = next;
      return PacketParse::kIp;
    }
    const uint8_t* h = p + at;
    if (next == 44) {
      next = h[0];
      at += 8;
      if ((be16(h + 2) >> 3) != 0) {  // a later fragment: no transport header
        out.proto = next;
        return PacketParse::kIp;
      }
    } else {
      next = h[0];
      // The length byte leaves out the first 8 bytes: 0 means 8, 2 means 24.
      const uint32_t extension_length = (h[1] + 1u) * 8;
      if (extension_length > length - at) {
        out.proto = next;
        return PacketParse::kIp;
      }
      at += extension_length;
    }
  }
  out.proto = next;
  transport(out, p + at, length - at);
  return PacketParse::kIp;
}

}  // namespace

PacketParse sflow_parse_header(uint32_t header_protocol, const uint8_t* p, uint32_t length,
                               SampledPacket& out) {
  // Cleared first, so fields the sample does not reach read as zero and nothing stays from an
  // earlier packet.
  out = SampledPacket{};
  switch (header_protocol) {
    case kSflowHeaderIpv4:
      return ipv4(p, length, out);
    case kSflowHeaderIpv6:
      return ipv6(p, length, out);
    case kSflowHeaderEthernet:
      break;
    default:
      return PacketParse::kNotIp;
  }
  if (length < 14) return PacketParse::kMalformed;
  uint32_t at = 12;
  uint16_t type = be16(p + at);
  for (int tags = 0; is_vlan_tag(type); ++tags) {
    // Six bytes cover this tag's type, its tag value and the type that follows, which is read
    // next.
    if (tags == kMaxVlanTags || length - at < 6) return PacketParse::kMalformed;
    at += 4;
    type = be16(p + at);
  }
  at += 2;
  if (type == kEtherIpv4) return ipv4(p + at, length - at, out);
  if (type == kEtherIpv6) return ipv6(p + at, length - at, out);
  return PacketParse::kNotIp;
}
