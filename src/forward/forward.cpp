// Forwarding targets of a collector and the plain and address-spoofing sends.
#include "forward/forward.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "collector/worker_collector.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/net_caps.h"
#include "core/settings.h"

namespace {

// One packet at a time in this single-threaded process; the size limit keeps it fixed.
uint8_t g_packet[kSpoofMaxPacket];

void put16(uint8_t* p, uint16_t host_value) {
  uint16_t v = htons(host_value);
  memcpy(p, &v, sizeof v);
}

void open_raw(WorkerCollector* c) {
  if (c->raw_socket != 0) return;  // open, or failed before: retried only after it was closed
  {
    const NetCapsScope caps;
    c->raw_socket = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  }
  if (c->raw_socket < 0) {
    c->raw_socket = -1;
    log_write(4, "error while creating raw forwarding socket, source address spoofing disabled!");
  }
}

// IPPROTO_RAW on an IPv6 socket writes the whole IPv6 header, as on an IPv4 one; CAP_NET_RAW, which
// the IPv4 socket needs, is all it needs.
void open_raw6(WorkerCollector* c) {
  if (c->raw_socket6 != 0) return;
  {
    const NetCapsScope caps;
    c->raw_socket6 = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
  }
  if (c->raw_socket6 < 0) {
    c->raw_socket6 = -1;
    log_write(
        4,
        "error while creating raw IPv6 forwarding socket, source address spoofing to IPv6 targets disabled!");
  }
}

void open_plain6(WorkerCollector* c) {
  if (c->fwd_socket6 != 0) return;
  c->fwd_socket6 = socket(AF_INET6, SOCK_DGRAM, 0);
  if (c->fwd_socket6 < 0) {
    c->fwd_socket6 = -1;
    log_write(4, "error while creating IPv6 forwarding socket, IPv6 targets get nothing");
  }
}

void close_plain6(WorkerCollector* c) {
  if (c->fwd_socket6 > 0) close(c->fwd_socket6);
  c->fwd_socket6 = 0;
}

uint64_t target_key(const ForwardTarget& t) {
  return exporter_hash(t.address) ^ t.port;
}

char* target_text(const ForwardTarget& t, char* text) {
  return exporter_to_string(t.address, text);
}

// Failed sends of one target since its last message. A target that cannot be reached fails once per
// datagram, and a line per failure would flood the log (and a syslog that blocks would stall the
// worker): one line per target and minute, with the count.
struct FailureLog {
  int64_t logged_at;  // monotonic seconds of the last message
  uint64_t failed;    // failures since then, not yet told
};

std::unordered_map<uint64_t, FailureLog> g_failures;

int64_t monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

void send_failed(const ForwardTarget& t, int error) {
  const int divisor = g_settings.test_time_divisor > 0 ? g_settings.test_time_divisor : 1;
  const int64_t minute = 60 / divisor;
  const int64_t now = monotonic_seconds();
  auto [it, fresh] = g_failures.try_emplace(target_key(t), FailureLog{now, 0});
  FailureLog& f = it->second;
  ++f.failed;
  if (!fresh && now - f.logged_at < minute) return;
  char address[kExporterTextSize];
  target_text(t, address);
  log_write(3, "forwarding error: %d (target %s:%u, %llu failed sends in the last minute)", error, address,
            t.port, static_cast<unsigned long long>(f.failed));
  f.logged_at = now;
  f.failed = 0;
  // Targets come and go with the configuration: those quiet for a while are forgotten.
  if (g_failures.size() > 4 * kMaxForwardTargets) {
    for (auto i = g_failures.begin(); i != g_failures.end();) {
      i = now - i->second.logged_at > 2 * minute ? g_failures.erase(i) : std::next(i);
    }
  }
}

// Spoofed copies refused for a family mismatch, logged like failed sends: a line per target and
// minute with the count.
std::unordered_map<uint64_t, FailureLog> g_refusals;

void family_refused(WorkerCollector* c, const ForwardTarget& t) {
  ++c->counters.total.num_fwd_refused;
  ++c->counters.hour.num_fwd_refused;
  const int divisor = g_settings.test_time_divisor > 0 ? g_settings.test_time_divisor : 1;
  const int64_t minute = 60 / divisor;
  const int64_t now = monotonic_seconds();
  auto [it, fresh] = g_refusals.try_emplace(target_key(t), FailureLog{now, 0});
  FailureLog& f = it->second;
  ++f.failed;
  if (!fresh && now - f.logged_at < minute) return;
  char address[kExporterTextSize];
  char from[kExporterTextSize];
  log_write(4,
            "forwarding with the exporter's address refused: exporter %s and target %s:%u are of different "
            "address families (%llu copies not sent in the last minute)",
            exporter_to_string(c->exporter, from), target_text(t, address), t.port,
            static_cast<unsigned long long>(f.failed));
  f.logged_at = now;
  f.failed = 0;
  if (g_refusals.size() > 4 * kMaxForwardTargets) {
    for (auto i = g_refusals.begin(); i != g_refusals.end();) {
      i = now - i->second.logged_at > 2 * minute ? g_refusals.erase(i) : std::next(i);
    }
  }
}

}  // namespace

void forward_close_raw(WorkerCollector* c) {
  if (c->raw_socket > 0) close(c->raw_socket);
  c->raw_socket = 0;
  if (c->raw_socket6 > 0) close(c->raw_socket6);
  c->raw_socket6 = 0;
  close_plain6(c);
}

int forward_load(DbSession** session, WorkerCollector* c, int forwarder_id) {
  c->target_count = 0;
  if (forwarder_id == 0) {
    forward_close_raw(c);
    return 0;
  }
  char sql[96];
  snprintf(sql, sizeof sql, "SELECT ip,port,spoof from x_fwdr WHERE id_fwd=%d LIMIT 100", forwarder_id);
  MYSQL_RES* result = db_select(session, sql, 1);
  if (result == nullptr) {
    forward_close_raw(c);
    return 0;
  }
  bool any_spoof = false;
  bool any_spoof6 = false;
  bool any6 = false;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (c->target_count >= kMaxForwardTargets) break;
    // Only addresses: a host name would need a resolver lookup in the middle of a reload. A
    // link-local target would need the interface it is on, which a row does not name.
    ExporterAddress address{};
    if (row[0] == nullptr || exporter_parse(row[0], &address) != kExporterParseOk) continue;
    ForwardTarget& t = c->targets[c->target_count++];
    t.address = address;
    t.port = static_cast<uint16_t>(field_to_int64(row[1]));
    t.spoof = static_cast<int>(field_to_int64(row[2]));
    const bool six = !exporter_is_v4(address);
    any6 = any6 || six;
    if (t.spoof != 0) (six ? any_spoof6 : any_spoof) = true;
  }
  db_free_result(result);
  if (any_spoof) {
    open_raw(c);
  } else {
    if (c->raw_socket > 0) close(c->raw_socket);
    c->raw_socket = 0;
  }
  if (any_spoof6) {
    open_raw6(c);
  } else {
    if (c->raw_socket6 > 0) close(c->raw_socket6);
    c->raw_socket6 = 0;
  }
  if (any6) {
    open_plain6(c);
  } else {
    close_plain6(c);
  }
  return 0;
}

uint16_t ip_checksum(const uint8_t* header, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
  if (length % 2 != 0) sum += static_cast<uint32_t>(header[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

size_t spoof_build(uint8_t* packet, const uint8_t* datagram, size_t length, const sockaddr_in* exporter,
                   const sockaddr_in* destination) {
  if (length > kSpoofMaxPacket - kSpoofHeaders) return 0;
  const size_t total = kSpoofHeaders + length;
  uint8_t* ip = packet;
  memset(ip, 0, kSpoofHeaders);
  ip[0] = 0x45;  // version 4, 5 header words
  put16(ip + 2, static_cast<uint16_t>(total));
  ip[8] = 64;  // time to live
  ip[9] = IPPROTO_UDP;
  memcpy(ip + 12, &exporter->sin_addr.s_addr, 4);
  memcpy(ip + 16, &destination->sin_addr.s_addr, 4);
  put16(ip + 10, ip_checksum(ip, 20));
  uint8_t* udp = packet + 20;
  memcpy(udp, &exporter->sin_port, 2);
  memcpy(udp + 2, &destination->sin_port, 2);
  put16(udp + 4, static_cast<uint16_t>(8 + length));  // checksum stays 0: none
  if (length > 0) memcpy(packet + kSpoofHeaders, datagram, length);
  return total;
}

ssize_t spoof_send(int raw_socket, const uint8_t* datagram, size_t length, const sockaddr_in* exporter,
                   const sockaddr_in* destination) {
  size_t total = spoof_build(g_packet, datagram, length, exporter, destination);
  if (total == 0) {
    errno = EMSGSIZE;
    return -1;
  }
  return sendto(raw_socket, g_packet, total, 0, reinterpret_cast<const sockaddr*>(destination),
                sizeof *destination);
}

namespace {

// The checksum IPv6 requires of UDP: over the pseudo-header (addresses, length, next header) and
// the UDP header and payload; 0 is sent as 0xffff.
uint16_t udp6_checksum(const uint8_t* source, const uint8_t* destination, const uint8_t* udp, size_t length) {
  uint64_t sum = 0;
  auto add = [&sum](const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
  };
  add(source, 16);
  add(destination, 16);
  sum += static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xffff);
  sum += IPPROTO_UDP;
  add(udp, length);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto folded = static_cast<uint16_t>(~sum);
  return folded == 0 ? 0xffff : folded;
}

}  // namespace

size_t spoof_build6(uint8_t* packet, const uint8_t* datagram, size_t length, const sockaddr_in6* exporter,
                    const sockaddr_in6* destination) {
  if (length > kSpoofMaxPacket - kSpoofHeaders6) return 0;
  const size_t total = kSpoofHeaders6 + length;
  memset(packet, 0, kSpoofHeaders6);
  packet[0] = 0x60;  // version 6, no traffic class or flow label
  put16(packet + 4, static_cast<uint16_t>(8 + length));
  packet[6] = IPPROTO_UDP;
  packet[7] = 64;  // hop limit
  memcpy(packet + 8, exporter->sin6_addr.s6_addr, 16);
  memcpy(packet + 24, destination->sin6_addr.s6_addr, 16);
  uint8_t* udp = packet + 40;
  memcpy(udp, &exporter->sin6_port, 2);
  memcpy(udp + 2, &destination->sin6_port, 2);
  put16(udp + 4, static_cast<uint16_t>(8 + length));
  if (length > 0) memcpy(udp + 8, datagram, length);
  put16(udp + 6, udp6_checksum(packet + 8, packet + 24, udp, 8 + length));
  return total;
}

ssize_t spoof_send6(int raw_socket, const uint8_t* datagram, size_t length, const sockaddr_in6* exporter,
                    const sockaddr_in6* destination) {
  const size_t total = spoof_build6(g_packet, datagram, length, exporter, destination);
  if (total == 0) {
    errno = EMSGSIZE;
    return -1;
  }
  // A raw IPv6 socket reads the port of its address as the protocol: it must be 0 here.
  sockaddr_in6 to = *destination;
  to.sin6_port = 0;
  return sendto(raw_socket, g_packet, total, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

namespace {

sockaddr_in6 address6(const ExporterAddress& a, uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  memcpy(s.sin6_addr.s6_addr, a.bytes, sizeof a.bytes);
  s.sin6_port = htons(port);
  return s;
}

// One copy to an IPv6 target: plain, or from the exporter's address when both are IPv6.
ssize_t send_to6(WorkerCollector* c, const ForwardTarget& t) {
  const sockaddr_in6 destination = address6(t.address, t.port);
  if (t.spoof != 0 && c->raw_socket6 > 0) {
    const sockaddr_in6 exporter = address6(c->exporter, c->exporter_port);
    return spoof_send6(c->raw_socket6, c->data, c->length, &exporter, &destination);
  }
  if (c->fwd_socket6 <= 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return sendto(c->fwd_socket6, c->data, c->length, 0, reinterpret_cast<const sockaddr*>(&destination),
                sizeof destination);
}

}  // namespace

void forward_send(WorkerCollector* c) {
  sockaddr_in exporter{};
  exporter.sin_family = AF_INET;
  exporter.sin_addr.s_addr = htonl(exporter_v4(c->exporter));
  exporter.sin_port = htons(c->exporter_port);
  const bool exporter6 = exporter_is_v6(c->exporter);
  for (int i = 0; i < c->target_count; ++i) {
    const ForwardTarget& t = c->targets[i];
    ssize_t sent;
    if (!exporter_is_v4(t.address)) [[unlikely]] {
      if (t.spoof != 0 && !exporter6) {
        family_refused(c, t);
        continue;
      }
      sent = send_to6(c, t);
      if (sent > 0) {
        ++c->counters.total.num_fwd;
        ++c->counters.hour.num_fwd;
      } else {
        send_failed(t, errno);
      }
      continue;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(exporter_v4(t.address));
    destination.sin_port = htons(t.port);
    if (t.spoof != 0 && exporter6) {
      // An IPv4 packet cannot carry an IPv6 source: the copy is not sent rather than sent from
      // another address than the exporter's.
      family_refused(c, t);
      continue;
    }
    if (t.spoof != 0 && c->raw_socket > 0) {
      sent = spoof_send(c->raw_socket, c->data, c->length, &exporter, &destination);
    } else {
      sent = sendto(c->fwd_socket, c->data, c->length, 0, reinterpret_cast<const sockaddr*>(&destination),
                    sizeof destination);
    }
    if (sent > 0) {
      ++c->counters.total.num_fwd;
      ++c->counters.hour.num_fwd;
    } else {
      send_failed(t, errno);
    }
  }
}
