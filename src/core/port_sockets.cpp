#include "core/port_sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/net_caps.h"

namespace {

struct PortSocket {
  int port;
  int fd;
};

// One per configured port; the process pool caps the workers at 500.
constexpr int kMaxPorts = 512;
PortSocket g_sockets[kMaxPorts];
int g_count = 0;

struct ImportedPair {
  int fd;
  int port;
  bool taken;
};
ImportedPair g_imported[kMaxPorts];
int g_imported_count = 0;

int find(int port) {
  for (int i = 0; i < g_count; ++i) {
    if (g_sockets[i].port == port) return i;
  }
  return -1;
}

void remove_at(int i) {
  close(g_sockets[i].fd);
  g_sockets[i] = g_sockets[--g_count];
}

void set_cloexec(int fd, bool on) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return;
  flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  fcntl(fd, F_SETFD, flags);
}

}  // namespace

int udp_port_open(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_write(3, "can't create udp socket - port %d", port);
    return -1;
  }
  for (int size = 128000;; size += 16000) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 || size > 9999999) break;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int bound;
  {
    const NetCapsScope caps;  // ports below 1024
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0) {
    close(fd);
    log_write(3, "can't bind udp socket - port %d", port);
    return -2;
  }
  log_write(5, "udp socket created - port %d", port);
  return fd;
}

int udp_port_verify(int fd, int port) {
  if (fd < 0 || port <= 0 || port > 65535) return -1;
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_DGRAM) return -1;
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_INET) return -1;
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &length) != 0 || value != IPPROTO_UDP) return -1;
  sockaddr_in addr{};
  length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.sin_family != AF_INET)
    return -1;
  if (ntohs(addr.sin_port) != port || addr.sin_addr.s_addr != htonl(INADDR_ANY)) return -1;
  // A connected socket no longer receives from exporters (a stopping worker detaches its socket so).
  sockaddr_in peer{};
  length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 || errno != ENOTCONN) return -1;
  return 0;
}

int port_socket_get(int port) {
  const int i = find(port);
  return i >= 0 ? g_sockets[i].fd : -1;
}

int port_socket_ensure(int port) {
  const int i = find(port);
  if (i >= 0) return g_sockets[i].fd;
  if (g_count >= kMaxPorts || port <= 0) return -1;
  const int fd = udp_port_open(port);
  if (fd < 0) return -1;
  g_sockets[g_count++] = PortSocket{port, fd};
  return fd;
}

void port_socket_close(int port) {
  const int i = find(port);
  if (i >= 0) remove_at(i);
}

void port_sockets_retain(const int* ports, int count) {
  for (int i = 0; i < g_count;) {
    bool wanted = false;
    for (int k = 0; k < count && !wanted; ++k) wanted = ports[k] == g_sockets[i].port;
    if (wanted) {
      ++i;
    } else {
      log_write(5, "udp socket closed - port %d", g_sockets[i].port);
      remove_at(i);
    }
  }
}

void port_sockets_keep_only(int port) {
  for (int i = 0; i < g_count;) {
    if (g_sockets[i].port == port) {
      ++i;
    } else {
      remove_at(i);
    }
  }
}

int port_sockets_export(char* text, size_t size) {
  size_t used = 0;
  if (size > 0) text[0] = '\0';
  for (int i = 0; i < g_count; ++i) {
    const int n =
        snprintf(text + used, size - used, "%s%d=%d", i == 0 ? "" : ",", g_sockets[i].fd, g_sockets[i].port);
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      if (size > 0) text[0] = '\0';
      return -1;
    }
    used += static_cast<size_t>(n);
  }
  for (int i = 0; i < g_count; ++i) set_cloexec(g_sockets[i].fd, false);
  return 0;
}

int port_sockets_import(const char* text) {
  g_imported_count = 0;
  if (text == nullptr) return 0;
  int taken = 0;
  const char* p = text;
  while (*p != '\0' && g_imported_count < kMaxPorts) {
    char* end = nullptr;
    errno = 0;
    const long fd = strtol(p, &end, 10);
    if (end == p || *end != '=' || errno != 0) break;
    p = end + 1;
    const long port = strtol(p, &end, 10);
    if (end == p || (*end != ',' && *end != '\0') || errno != 0) break;
    p = *end == ',' ? end + 1 : end;
    if (fd < 3 || fd > 65535) continue;  // standard descriptors are never taken nor closed
    ImportedPair pair{static_cast<int>(fd), static_cast<int>(port), false};
    if (port > 0 && port <= 65535 && find(pair.port) < 0 && !port_sockets_holds_fd(pair.fd) &&
        udp_port_verify(pair.fd, pair.port) == 0 && g_count < kMaxPorts) {
      set_cloexec(pair.fd, true);
      g_sockets[g_count++] = PortSocket{pair.port, pair.fd};
      pair.taken = true;
      ++taken;
    } else if (!port_sockets_holds_fd(pair.fd)) {
      close(pair.fd);
    }
    g_imported[g_imported_count++] = pair;
  }
  return taken;
}

void port_sockets_import_report(void (*report)(int fd, int port, bool taken)) {
  for (int i = 0; i < g_imported_count; ++i)
    report(g_imported[i].fd, g_imported[i].port, g_imported[i].taken);
}

bool port_sockets_holds_fd(int fd) {
  for (int i = 0; i < g_count; ++i) {
    if (g_sockets[i].fd == fd) return true;
  }
  return false;
}
