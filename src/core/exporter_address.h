// The address an export datagram came from, whichever family it travelled over. An IPv4 exporter is
// kept in the IPv4-mapped form (::ffff:a.b.c.d), so that a datagram that reached a dual-stack socket
// over IPv4 and one that names the same address in the mapped form are the same exporter.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

struct ExporterAddress {
  uint8_t bytes[16];  // network order
};

// Longest text exporter_to_string writes, with its NUL.
constexpr size_t kExporterTextSize = 46;

inline bool exporter_is_v4(const ExporterAddress& a) {
  // Asked for every flow: two word compares instead of a call of memcmp.
  static constexpr uint8_t kMark[4] = {0, 0, 0xff, 0xff};  // bytes 8..11 of the mapped form
  uint64_t high;
  uint32_t mark, mid;
  std::memcpy(&high, a.bytes, sizeof high);
  std::memcpy(&mid, a.bytes + 8, sizeof mid);
  std::memcpy(&mark, kMark, sizeof mark);
  return high == 0 && mid == mark;
}

// An exporter that sent over IPv6: neither IPv4 nor the unspecified address (which no datagram
// comes from; it is what a collector holds before its first one).
inline bool exporter_is_v6(const ExporterAddress& a) {
  uint64_t halves[2];
  std::memcpy(halves, a.bytes, sizeof halves);
  return (halves[0] | halves[1]) != 0 && !exporter_is_v4(a);
}

// The IPv4 address in host order (first octet most significant); 0 for an IPv6 exporter.
inline uint32_t exporter_v4(const ExporterAddress& a) {
  if (!exporter_is_v4(a)) return 0;
  return static_cast<uint32_t>(a.bytes[12]) << 24 | static_cast<uint32_t>(a.bytes[13]) << 16 |
         static_cast<uint32_t>(a.bytes[14]) << 8 | a.bytes[15];
}

inline ExporterAddress exporter_from_v4(uint32_t host_order) {
  ExporterAddress a{};
  a.bytes[10] = 0xff;
  a.bytes[11] = 0xff;
  a.bytes[12] = static_cast<uint8_t>(host_order >> 24);
  a.bytes[13] = static_cast<uint8_t>(host_order >> 16);
  a.bytes[14] = static_cast<uint8_t>(host_order >> 8);
  a.bytes[15] = static_cast<uint8_t>(host_order);
  return a;
}

inline bool operator==(const ExporterAddress& a, const ExporterAddress& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}
inline bool operator!=(const ExporterAddress& a, const ExporterAddress& b) {
  return !(a == b);
}
inline int exporter_compare(const ExporterAddress& a, const ExporterAddress& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes);
}

// The sender of a datagram from either family (an IPv4-mapped IPv6 sender becomes its IPv4
// address); the port in host order goes to `port` when it is not null. An address of another
// family gives ::.
ExporterAddress exporter_from_sockaddr(const sockaddr* from, uint16_t* port);

// exporter_parse results.
constexpr int kExporterParseOk = 0;
constexpr int kExporterParseBad = -1;        // no address in either family
constexpr int kExporterParseScoped = -2;     // "fe80::1%eth0": a scope names an interface
constexpr int kExporterParseLinkLocal = -3;  // fe80::/10 without a scope

// A device address as the management front end writes it: dotted IPv4 (as inet_aton reads it) or
// IPv6 in any textual form, the IPv4-mapped form included. Link-local IPv6 addresses are refused,
// with and without a scope: the same link-local address may be another router on every interface,
// and a worker's socket does not tell the exporters of one interface from those of another.
int exporter_parse(const char* text, ExporterAddress* out);

// "a.b.c.d" for an IPv4 exporter, the compressed IPv6 text otherwise; `text` holds
// kExporterTextSize bytes. Returns `text`.
char* exporter_to_string(const ExporterAddress& a, char* text);

// For hash maps keyed by exporter.
inline uint64_t exporter_hash(const ExporterAddress& a) {
  uint64_t halves[2];
  std::memcpy(halves, a.bytes, sizeof halves);
  return (halves[0] * 0x9E3779B97F4A7C15ull) ^ (halves[1] * 0xC2B2AE3D27D4EB4Full);
}
struct ExporterAddressHash {
  size_t operator()(const ExporterAddress& a) const { return static_cast<size_t>(exporter_hash(a)); }
};
