#include "core/autocoll_packet.h"

#include <cstring>

namespace {

uint16_t read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

int autocoll_inspect(const uint8_t* packet, size_t length, AutocollPacket* out) {
  if (packet == nullptr || length == 0) return -1;
  size_t h = 4u * (packet[0] & 0x0f);
  if (h >= length) return -1;
  return autocoll_inspect_udp(packet + h, length - h, out);
}

int autocoll_inspect_udp(const uint8_t* udp, size_t length, AutocollPacket* out) {
  // The last byte read is 19: the export time ends there.
  if (udp == nullptr || 20 >= length) return -1;
  out->port = read16(udp + 2);
  out->version = read16(udp + 8);
  // IPFIX has no uptime before its export time.
  out->export_time = read32(udp + (out->version == 10 ? 12 : 16));
  return 0;
}

bool autocoll_version_listed(uint16_t version) {
  switch (version) {
    case 1:
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
      return true;
    default:
      return false;
  }
}

void autocoll_copy_name(char* dest, size_t size, const char* name) {
  if (size == 0) return;
  size_t n = strnlen(name, size - 1);
  if (name[n] != '\0') {
    // Cut before a character whose bytes do not all fit: back over continuation bytes to its lead.
    size_t lead = n;
    while (lead > 0 && (static_cast<unsigned char>(name[lead]) & 0xc0) == 0x80) --lead;
    if ((static_cast<unsigned char>(name[lead]) & 0x80) != 0) n = lead;
  }
  memcpy(dest, name, n);
  dest[n] = '\0';
}

bool autocoll_time_plausible(uint32_t export_time, time_t now) {
  int64_t delta = static_cast<int64_t>(export_time) - static_cast<int64_t>(now);
  return delta <= kAutocollClockSlack && delta >= -kAutocollClockSlack;
}
