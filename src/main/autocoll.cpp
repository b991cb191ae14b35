#include "main/autocoll.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/autocoll_packet.h"
#include "core/avltree.h"
#include "core/helpers.h"
#include "core/log.h"
#include "main/master.h"

namespace {

struct AutoDevice {
  uint32_t address;  // as inet_aton stores it; the tree key
  char name[32];
};

struct AutocollState {
  int raw_socket = -1;
  avltree* devices = nullptr;
  std::bitset<65536> known;
  std::bitset<65536> added;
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
}

bool open_raw_socket() {
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  if (!g_auto.atfork_set) g_auto.atfork_set = pthread_atfork(nullptr, nullptr, close_in_child) == 0;
  g_auto.raw_socket = fd;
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

void add_collector(const AutoDevice& device, uint16_t port) {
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
  g_auto.devices = avltree_create(nullptr, avl_cmp_u32, release_device);
  if (g_auto.devices == nullptr) {
    db_free_result(result);
    return;
  }
  int inserted = 0;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    in_addr addr{};
    if (row[0] == nullptr || inet_aton(row[0], &addr) == 0) continue;
    auto* device = static_cast<AutoDevice*>(zalloc(sizeof(AutoDevice)));
    if (device == nullptr) continue;
    device->address = addr.s_addr;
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
}

void autocoll_poll() {
  if (g_auto.raw_socket < 0 || g_auto.devices == nullptr) {
    // Not resumed after a signal: the loop acts on it (a child's exit, a restart) at once.
    timespec pause{1, 0};
    nanosleep(&pause, nullptr);
    return;
  }
  pollfd readable{g_auto.raw_socket, POLLIN, 0};
  if (poll(&readable, 1, 333) <= 0) return;  // a third of a second: the loop's pace while watching

  uint8_t packet[kAutocollCapture];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  ssize_t received =
      recvfrom(g_auto.raw_socket, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  if (received <= 0) return;

  AutocollPacket p{};
  if (autocoll_inspect(packet, static_cast<size_t>(received), &p) != 0) return;
  if (!autocoll_version_listed(p.version)) return;
  if (g_auto.known.test(p.port) || g_auto.added.test(p.port)) return;
  if (!autocoll_time_plausible(p.export_time, time(nullptr))) return;

  AutoDevice probe{};
  probe.address = from.sin_addr.s_addr;
  auto* device = static_cast<AutoDevice*>(avltree_find(g_auto.devices, avl_key(&probe)));
  if (device == nullptr) return;
  add_collector(*device, p.port);
}
