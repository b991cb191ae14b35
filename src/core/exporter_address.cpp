/*
 * Converts exporter addresses between socket addresses, text and the 16-byte form used for
 * comparing them. IPv4 input from either source goes through exporter_from_v4 and so ends up in
 * the mapped form. That makes equality a plain compare of bytes, and printing goes back to dotted
 * text for such addresses.
 */
#include "core/exporter_address.h"

#include <arpa/inet.h>

#include <cstdio>

ExporterAddress exporter_from_sockaddr(const sockaddr* from, uint16_t* port) {
  ExporterAddress a{};
  uint16_t p = 0;
  if (from->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    a = exporter_from_v4(ntohl(in->sin_addr.s_addr));
    p = ntohs(in->sin_port);
  } else if (from->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
    // Copied unchanged: a mapped sender already has the bytes that exporter_from_v4 would build.
    std::memcpy(a.bytes, in6->sin6_addr.s6_addr, sizeof a.bytes);
    p = ntohs(in6->sin6_port);
  }
  if (port != nullptr) *port = p;
  return a;
}

// Writes `out` only when it returns kExporterParseOk.
int exporter_parse(const char* text, ExporterAddress* out) {
  if (text == nullptr || text[0] == '\0') return kExporterParseBad;
  in_addr v4{};
  // inet_aton for IPv4, as device rows have always been read ("10.1" included).
  if (strchr(text, ':') == nullptr) {
    if (inet_aton(text, &v4) == 0) return kExporterParseBad;
    *out = exporter_from_v4(ntohl(v4.s_addr));
    return kExporterParseOk;
  }
  // Tested before inet_pton, which would refuse a scope as merely bad text and lose the separate
  // result.
  if (strchr(text, '%') != nullptr) return kExporterParseScoped;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text, &v6) != 1) return kExporterParseBad;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (v6.s6_addr[0] == 0xfe && (v6.s6_addr[1] & 0xc0) == 0x80) return kExporterParseLinkLocal;
  std::memcpy(out->bytes, v6.s6_addr, sizeof out->bytes);
  return kExporterParseOk;
}

char* exporter_to_string(const ExporterAddress& a, char* text) {
  if (exporter_is_v4(a)) {
    snprintf(text, kExporterTextSize, "%u.%u.%u.%u", a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
    return text;
  }
  in6_addr v6{};
  std::memcpy(v6.s6_addr, a.bytes, sizeof a.bytes);
  if (inet_ntop(AF_INET6, &v6, text, kExporterTextSize) == nullptr) snprintf(text, kExporterTextSize, "?");
  return text;
}
