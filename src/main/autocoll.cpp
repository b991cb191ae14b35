#include "main/autocoll.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "core/autocoll_packet.h"
#include "core/avltree.h"
#include "core/exporter_address.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"
#include "main/master.h"

namespace {

struct ExporterLess {
  bool operator()(const ExporterAddress& a, const ExporterAddress& b) const {
    return exporter_compare(a, b) < 0;
  }
};

int compare_devices(AvlKey a, AvlKey b) {
  return exporter_compare(*reinterpret_cast<const ExporterAddress*>(a),
                          *reinterpret_cast<const ExporterAddress*>(b));
}

struct AutoDevice {
  ExporterAddress address;  // the tree key
  char name[32];
  int collectors;  // automatic collectors of this device: rows named after it, and those added since
  bool added;      // a row was added for it in this cycle
};

// Refusals of one device since its last message; kept across refreshes, which rebuild the devices.
struct Refusals {
  uint64_t count = 0;
  int64_t logged_at = INT64_MIN;  // monotonic seconds of the last message
};

struct AutocollState {
  int raw_socket = -1;
  int raw_socket6 = -1;  // IPv6 exporters; -1 where the host has no IPv6
  avltree* devices = nullptr;
  std::bitset<65536> known;
  std::bitset<65536> added;  // rows added, or refused, since the last refresh: looked at once a cycle
  int collectors = 0;        // automatic collectors of the unit
  uint64_t refused = 0;      // new ports refused by the bounds, in all
  uint64_t inspected = 0;    // datagrams read from the raw socket, in all
  std::map<ExporterAddress, Refusals, ExporterLess> refusals;
  bool atfork_set = false;
};

AutocollState g_auto;

void release_device(void* item) {
  free(item);
}

// The raw socket sees every UDP datagram of the machine: a child holding a copy would keep it alive
// after the master closes it, so forked children drop their copy at once.
void close_in_child() {
  if (g_auto.raw_socket >= 0) close(g_auto.raw_socket);
  g_auto.raw_socket = -1;
  if (g_auto.raw_socket6 >= 0) close(g_auto.raw_socket6);
  g_auto.raw_socket6 = -1;
}

bool open_raw_socket() {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  if (!g_auto.atfork_set) g_auto.atfork_set = pthread_atfork(nullptr, nullptr, close_in_child) == 0;
  g_auto.raw_socket = fd;
  // IPv6 exporters are seen through a socket of their own, which hands over datagrams from their UDP
  // header on. A host without IPv6 has none to see.
  g_auto.raw_socket6 = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  log_write(5, "auto collector creating is enabled (RAW socket active)");
  return true;
}

// Rows of the session's last statement, or nullptr when it sent or stored nothing.
MYSQL_RES* select_rows(const char* sql) {
  if (db_query(&g_master.db, sql, 0) != 0) return nullptr;
  MYSQL_RES* result = db_store_result(&g_master.db);
  if (result == nullptr || db_errno(&g_master.db) != 0) {
    db_free_result(result);
    return nullptr;
  }
  return result;
}

int64_t monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// A datagram from a marked device can be forged by anyone: counted, and told once an hour per device
// with the number refused meanwhile.
void refuse(const AutoDevice& device, uint16_t port, const char* reason) {
  g_auto.added.set(port);
  ++g_auto.refused;
  Refusals& r = g_auto.refusals[device.address];
  ++r.count;
  const int divisor = g_settings.test_time_divisor > 0 ? g_settings.test_time_divisor : 1;
  const int64_t now = monotonic_seconds();
  if (r.logged_at != INT64_MIN && now - r.logged_at < 3600 / divisor) return;
  log_write(4,
            "automatic collector for device %s refused (port %hu: %s); %llu refused since the last message",
            device.name, port, reason, static_cast<unsigned long long>(r.count));
  r.logged_at = now;
  r.count = 0;
}

// Another unit on this machine (or any other program) already receives on the port: a collector of
// this unit there would only fight it for the port. The raw socket sees that unit's traffic too.
bool port_served_here(uint16_t port) {
  bool in_use = false;
  if (const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    in_use = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 && errno == EADDRINUSE;
    close(fd);
  }
  // A program that listens on IPv6 alone does not hold the IPv4 port.
  if (const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); !in_use && fd >= 0) {
    const int only = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    any.sin6_addr = in6addr_any;
    in_use = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 && errno == EADDRINUSE;
    close(fd);
  }
  return in_use;
}

// Why a new collector for `device` on `port` may not be added, or nullptr when it may.
const char* bound_reached(const AutoDevice& device, uint16_t port) {
  if (port < g_settings.autocoll_port_min || port > g_settings.autocoll_port_max)
    return "outside the port range";
  if (device.collectors >= g_settings.autocoll_per_device) return "device has its automatic collectors";
  if (g_auto.collectors >= g_settings.autocoll_max) return "unit has its automatic collectors";
  if (device.added) return "one new collector per device and cycle";
  if (port_served_here(port)) return "port served by another program on this machine";
  return nullptr;
}

// Whether `name` is the name of an automatic collector of the device named `device`.
bool collector_of(const char* name, const char* device) {
  const size_t n = strlen(device);
  if (strncmp(name, "Auto_", 5) != 0 || strncmp(name + 5, device, n) != 0 || name[5 + n] != '_') return false;
  const char* digits = name + 6 + n;
  if (*digits == '\0') return false;
  for (; *digits != '\0'; ++digits) {
    if (*digits < '0' || *digits > '9') return false;
  }
  return true;
}

// Counts the automatic collectors of the unit and of each marked device from the rows' names.
void count_collectors() {
  char sql[160];
  snprintf(sql, sizeof sql, "SELECT name from x_coll WHERE id_unit='%d' AND name LIKE 'Auto\\_%%'",
           g_master.unit_id);
  MYSQL_RES* result = select_rows(sql);
  if (result == nullptr) return;
  g_auto.collectors = 0;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] == nullptr) continue;
    ++g_auto.collectors;
    AvlIterator it{};
    for (auto* d = static_cast<AutoDevice*>(avltree_first(&it, g_auto.devices)); d != nullptr;
         d = static_cast<AutoDevice*>(avltree_next(&it))) {
      if (collector_of(row[0], d->name)) ++d->collectors;
    }
  }
  db_free_result(result);
}

void add_collector(AutoDevice& device, uint16_t port) {
  if (const char* reason = bound_reached(device, port)) {
    refuse(device, port, reason);
    return;
  }
  device.added = true;
  ++device.collectors;
  ++g_auto.collectors;
  g_auto.added.set(port);
  char name[2 * sizeof device.name + 1];
  db_escape(&g_master.db, name, device.name, strlen(device.name));
  char sql[512];
  snprintf(
      sql, sizeof sql,
      "INSERT INTO x_coll(id_unit,id_db,name,enabled,port,nh,nd,nw)VALUES('%d','0','Auto_%s_%hu','1','%hu',"
      "'24','8','2')",
      g_master.unit_id, name, port, port);
  db_query(&g_master.db, sql, 0);  // a failure is logged there; the port waits for the next cycle
  log_write(5, "detected netflow traffic, adding a new collector for device %s", device.name);
}

}  // namespace

void autocoll_disable() {
  if (g_auto.raw_socket >= 0) {
    log_write(5, "auto collector creating disabled (RAW socket closed)");
    close(g_auto.raw_socket);
    g_auto.raw_socket = -1;
  }
  if (g_auto.raw_socket6 >= 0) close(g_auto.raw_socket6);
  g_auto.raw_socket6 = -1;
  avltree_destroy(g_auto.devices);
  g_auto.devices = nullptr;
  g_auto.known.reset();
  g_auto.added.reset();
}

void autocoll_refresh() {
  MYSQL_RES* result = select_rows("SELECT ip,name from x_device WHERE autocoll='1'");
  if (result == nullptr) {
    autocoll_disable();
    return;
  }
  avltree_destroy(g_auto.devices);
  g_auto.devices = avltree_create(nullptr, compare_devices, release_device);
  if (g_auto.devices == nullptr) {
    db_free_result(result);
    return;
  }
  int inserted = 0;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    ExporterAddress address{};
    if (exporter_parse(row[0], &address) != kExporterParseOk) continue;
    auto* device = static_cast<AutoDevice*>(zalloc(sizeof(AutoDevice)));
    if (device == nullptr) continue;
    device->address = address;
    autocoll_copy_name(device->name, sizeof device->name, row[1] != nullptr ? row[1] : "");
    if (avltree_insert(g_auto.devices, device) == 0) {
      ++inserted;
    } else {
      free(device);
    }
  }
  db_free_result(result);
  if (inserted == 0) {
    autocoll_disable();
    return;
  }
  // Refusal messages of devices no longer marked are forgotten.
  for (auto it = g_auto.refusals.begin(); it != g_auto.refusals.end();) {
    AutoDevice probe{};
    probe.address = it->first;
    it = avltree_find(g_auto.devices, avl_key(&probe)) == nullptr ? g_auto.refusals.erase(it) : std::next(it);
  }
  if (g_auto.raw_socket < 0 && !open_raw_socket()) return;  // tried again at the next refresh

  char sql[128];
  snprintf(sql, sizeof sql, "SELECT distinct port from x_coll WHERE id_unit='%d'", g_master.unit_id);
  result = select_rows(sql);
  if (result == nullptr) return;
  g_auto.known.reset();
  g_auto.added.reset();
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] == nullptr) continue;
    char* end = nullptr;
    long port = strtol(row[0], &end, 10);
    if (end != row[0] && port >= 0 && port <= 65535) g_auto.known.set(static_cast<size_t>(port));
  }
  db_free_result(result);
  count_collectors();
  log_write(7, "automatic collectors: %d of %d", g_auto.collectors, g_settings.autocoll_max);
}

uint64_t autocoll_refused() {
  return g_auto.refused;
}

uint64_t autocoll_inspected() {
  return g_auto.inspected;
}

namespace {

// One captured datagram: a new collector when it is NetFlow from a marked device to a port
// without one, within the bounds.
void inspect(const uint8_t* packet, size_t length, const sockaddr_in6& from) {
  AutocollPacket p{};
  const int rc = from.sin6_family == AF_INET6 ? autocoll_inspect_udp(packet, length, &p)
                                              : autocoll_inspect(packet, length, &p);
  if (rc != 0) return;
  if (!autocoll_version_listed(p.version)) return;
  if (g_auto.known.test(p.port) || g_auto.added.test(p.port)) return;
  if (!autocoll_time_plausible(p.export_time, time(nullptr))) return;

  AutoDevice probe{};
  probe.address = exporter_from_sockaddr(reinterpret_cast<const sockaddr*>(&from), nullptr);
  auto* device = static_cast<AutoDevice*>(avltree_find(g_auto.devices, avl_key(&probe)));
  if (device == nullptr) return;
  add_collector(*device, p.port);
}

}  // namespace

// The raw socket receives a copy of every UDP datagram of the machine. A pass reads what has queued
// up to a batch and then rests, so a flood costs the master at most kBatch datagrams and one pass
// of its loop per kRest; what the socket cannot hold meanwhile the kernel drops, and an exporter
// that keeps sending is seen in a later batch.
void autocoll_poll() {
  constexpr int kBatch = 256;
  constexpr long kRestNanos = 50 * 1000 * 1000;
  if (g_auto.raw_socket < 0 || g_auto.devices == nullptr) {
    // Not resumed after a signal: the loop acts on it (a child's exit, a restart) at once.
    timespec pause{1, 0};
    nanosleep(&pause, nullptr);
    return;
  }
  pollfd readable[2] = {{g_auto.raw_socket, POLLIN, 0}, {g_auto.raw_socket6, POLLIN, 0}};
  // A third of a second: the loop's pace while watching.
  if (poll(readable, g_auto.raw_socket6 >= 0 ? 2 : 1, 333) <= 0) return;

  int n = 0;
  for (const int* fd : {&g_auto.raw_socket, &g_auto.raw_socket6}) {
    for (; n < kBatch && *fd >= 0; ++n) {
      uint8_t packet[kAutocollCapture];
      sockaddr_in6 from{};  // holds a sender of either family
      socklen_t from_length = sizeof from;
      ssize_t received = recvfrom(*fd, packet, sizeof packet, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &from_length);
      if (received <= 0) break;
      ++g_auto.inspected;
      inspect(packet, static_cast<size_t>(received), from);
    }
  }
  if (n > 0) sleep_nanos(0, kRestNanos);
}
