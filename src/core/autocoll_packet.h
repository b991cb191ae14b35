// What the master reads from a UDP datagram captured on its raw socket: enough to tell whether
// a device has started to export NetFlow to a port without a collector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr size_t kAutocollCapture = 100;  // bytes of each datagram looked at
constexpr int64_t kAutocollClockSlack = 86400;

struct AutocollPacket {
  uint16_t port;     // UDP destination port
  uint16_t version;  // first 16 bits of the UDP payload
  // The exporter's clock: payload bytes 8..11 in versions 1, 5, 6, 7 and 9, bytes 4..7 in IPFIX (10)
  uint32_t export_time;
};

// Reads `packet` (an IPv4 datagram starting with its IP header, `length` bytes received).
// 0 when the header arithmetic fits inside what was received, -1 when it does not.
int autocoll_inspect(const uint8_t* packet, size_t length, AutocollPacket* out);
// The same for a datagram that starts with its UDP header, as an IPv6 raw socket hands it over.
int autocoll_inspect_udp(const uint8_t* udp, size_t length, AutocollPacket* out);

// Versions 1, 5, 6, 7, 9 and 10 (IPFIX) carry an export time that is read.
bool autocoll_version_listed(uint16_t version);

// Copies at most size - 1 bytes of `name` into `dest`, never ending inside a UTF-8 character:
// a device name cut there could not be stored in the collector's name.
void autocoll_copy_name(char* dest, size_t size, const char* name);

// An export time within a day of `now` either way.
bool autocoll_time_plausible(uint32_t export_time, time_t now);
