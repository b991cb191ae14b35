/*
 * Opens, checks and keeps UDP sockets, one per port, in a process-wide table. The listen setting
 * decides the family and address both when a socket is opened and when one is verified, so it has
 * to be set before either. For a re-execution, the export writes the table as text and lets the
 * descriptors survive exec; the import rebuilds the table from that text with checks that don't
 * depend on the setting. Revalidation then drops what doesn't fit the setting, once that is known.
 */
#include "core/port_sockets.h"

#include <arpa/inet.h>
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
// Only the first g_count entries are in use, in no lasting order. Each port appears once, and the
// table owns its descriptors: removing an entry closes it.
PortSocket g_sockets[kMaxPorts];
int g_count = 0;

// What the import decided about one pair. A refused descriptor may already be closed, so fd serves
// here as a number to report, not to use.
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

// Fills the gap with the last entry, so a loop that removes at i must look at i again before it
// advances.
void remove_at(int i) {
  close(g_sockets[i].fd);
  g_sockets[i] = g_sockets[--g_count];
}

// The listen setting, as udp_listen_set read it.
struct Listen {
  int family;     // AF_INET6 (with v6only as below) or AF_INET
  bool v6only;    // an AF_INET6 socket that takes no IPv4
  bool fallback;  // "any": an IPv4 socket stands in where the host has no IPv6
  in_addr v4;
  in6_addr v6;
};
// Starts out equal to "any", so sockets can be opened before udp_listen_set is called.
Listen g_listen{AF_INET6, false, true, {htonl(INADDR_ANY)}, IN6ADDR_ANY_INIT};

void set_cloexec(int fd, bool on) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return;
  flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  fcntl(fd, F_SETFD, flags);
}

}  // namespace

int udp_listen_set(const char* listen) {
  // Filled in locally and copied to g_listen only at the end, so a rejected text leaves the old
  // setting whole.
  Listen l{AF_INET6, false, false, {htonl(INADDR_ANY)}, IN6ADDR_ANY_INIT};
  if (listen == nullptr || listen[0] == '\0' || strcmp(listen, "any") == 0) {
    l.fallback = true;
  } else if (strcmp(listen, "ipv4") == 0) {
    l.family = AF_INET;
  } else if (strcmp(listen, "ipv6") == 0) {
    l.v6only = true;
  } else if (inet_pton(AF_INET, listen, &l.v4) == 1) {
    l.family = AF_INET;
  } else if (inet_pton(AF_INET6, listen, &l.v6) == 1) {
    // An address names one family: an IPv4-mapped one is the IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&l.v6)) {
      l.family = AF_INET;
      memcpy(&l.v4, &l.v6.s6_addr[12], 4);
    } else {
      l.v6only = true;
    }
  } else {
    return -1;
  }
  g_listen = l;
  return 0;
}

namespace {

// Tries 128000, 144000 and so on, each successful call replacing the last size. It stops at a
// refusal or once 10000000 has been set, the first step above 9999999.
void grow_buffer(int fd) {
  for (int size = 128000;; size += 16000) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 || size > 9999999) break;
  }
}

int bind_v4(int fd, in_addr address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = address;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int bind_v6(int fd, const in6_addr& address, bool v6only, int port) {
  const int only = v6only ? 1 : 0;
  // Set in both cases, so that the system-wide default doesn't decide, and before bind, since
  // Linux refuses the change on a bound socket.
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return -1;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = address;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// "any" takes an IPv4 socket (one opened before, handed over by a restart in place) only where the
// host cannot give an IPv6 one: elsewhere the port would never hear IPv6 exporters.
bool host_lacks_ipv6() {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  // Other failures, such as running out of descriptors, say nothing about IPv6 and must not let an
  // IPv4 socket pass.
  return errno == EAFNOSUPPORT;
}

}  // namespace

// Port 0 lets the kernel pick a free port. The socket is not put into the table; the caller owns
// the descriptor.
int udp_port_open(int port) {
  int family = g_listen.family;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && family == AF_INET6 && g_listen.fallback && errno == EAFNOSUPPORT) {
    family = AF_INET;
    fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    log_write(3, "can't create udp socket - port %d", port);
    return -1;
  }
  grow_buffer(fd);
  int rc;
  {
    // The block limits the raised capabilities to the bind; they are lowered before the result is
    // handled.
    const NetCapsScope caps;  // ports below 1024, of either family
    rc = family == AF_INET
             ? bind_v4(fd, g_listen.family == AF_INET ? g_listen.v4 : in_addr{htonl(INADDR_ANY)}, port)
             : bind_v6(fd, g_listen.v6, g_listen.v6only, port);
  }
  if (rc != 0) {
    close(fd);
    log_write(3, "can't bind udp socket - port %d", port);
    return -2;
  }
  log_write(5, "udp socket created - port %d", port);
  return fd;
}

int udp_port_detach(int fd, int port) {
  sockaddr_in6 own{};
  socklen_t length = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return -1;
  if (own.sin6_family == AF_INET6) {
    if (IN6_IS_ADDR_UNSPECIFIED(&own.sin6_addr)) own.sin6_addr = in6addr_loopback;
    own.sin6_port = htons(static_cast<uint16_t>(port));
    return connect(fd, reinterpret_cast<sockaddr*>(&own), sizeof own);
  }
  sockaddr_in self{};
  // sockaddr_in6 is the larger of the two, so getsockname could store either family in it; the
  // copy gives the IPv4 view.
  memcpy(&self, &own, sizeof self);
  if (self.sin_addr.s_addr == htonl(INADDR_ANY)) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  self.sin_port = htons(static_cast<uint16_t>(port));
  return connect(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
}

int udp_port_verify(int fd, int port) {
  if (fd < 0 || port <= 0 || port > 65535) return -1;
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_DGRAM) return -1;
  int family = 0;
  length = sizeof family;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0) return -1;
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &length) != 0 || value != IPPROTO_UDP) return -1;
  sockaddr_in6 bound{};
  length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return -1;
  if (family == AF_INET6 && g_listen.family == AF_INET6) {
    int only = 0;
    length = sizeof only;
    // The flag must match exactly: a dual-stack socket fails under "ipv6", and a v6-only one fails
    // under "any".
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &length) != 0 || (only != 0) != g_listen.v6only)
      return -1;
    if (bound.sin6_family != AF_INET6 || ntohs(bound.sin6_port) != port ||
        memcmp(&bound.sin6_addr, &g_listen.v6, sizeof g_listen.v6) != 0)
      return -1;
  } else if (family == AF_INET && (g_listen.family == AF_INET || (g_listen.fallback && host_lacks_ipv6()))) {
    sockaddr_in addr{};
    memcpy(&addr, &bound, sizeof addr);
    const in_addr want = g_listen.family == AF_INET ? g_listen.v4 : in_addr{htonl(INADDR_ANY)};
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != port || addr.sin_addr.s_addr != want.s_addr)
      return -1;
  } else {
    return -1;
  }
  // A connected socket no longer receives from exporters (a stopping worker detaches its socket so).
  sockaddr_in6 peer{};
  length = sizeof peer;
  // Only ENOTCONN proves there is no peer; success or another error refuses the socket.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 || errno != ENOTCONN) return -1;
  return 0;
}

int port_socket_get(int port) {
  const int i = find(port);
  return i >= 0 ? g_sockets[i].fd : -1;
}

// Refusing port 0 and below here, as the import does, keeps every port in the table positive.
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
      // Logged first, because remove_at overwrites this slot.
      log_write(5, "udp socket closed - port %d", g_sockets[i].port);
      remove_at(i);
    }
  }
}

// Port 0 matches no entry, so it empties the table.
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
    // snprintf returns the length it needed without the terminator, so n equal to the space left
    // already means a cut text. "5=2055" is 6 characters and needs 7 bytes.
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      if (size > 0) text[0] = '\0';
      return -1;
    }
    used += static_cast<size_t>(n);
  }
  // Done only after the whole text fitted, so a failed export leaves every descriptor's
  // close-on-exec flag untouched.
  for (int i = 0; i < g_count; ++i) set_cloexec(g_sockets[i].fd, false);
  return 0;
}

// A UDP socket of either family bound to `port` and not connected: what a handed-over descriptor
// must be before the configuration is read. Whether it fits the unit's listen setting is checked
// once that is known (port_sockets_revalidate).
static int udp_port_bound(int fd, int port) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_DGRAM) return -1;
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &length) != 0 || value != IPPROTO_UDP) return -1;
  sockaddr_in6 bound{};
  length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return -1;
  // Stays 0 for any other family, which matches no port the import asks about.
  uint16_t bound_port = 0;
  if (bound.sin6_family == AF_INET6) {
    bound_port = ntohs(bound.sin6_port);
  } else if (bound.sin6_family == AF_INET) {
    sockaddr_in addr{};
    memcpy(&addr, &bound, sizeof addr);
    bound_port = ntohs(addr.sin_port);
  }
  if (bound_port != port) return -1;
  sockaddr_in6 peer{};
  length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 || errno != ENOTCONN) return -1;
  return 0;
}

int port_sockets_import(const char* text) {
  g_imported_count = 0;
  if (text == nullptr) return 0;
  int taken = 0;
  const char* p = text;
  // A malformed pair ends the loop, but pairs read before it stay taken. For "7=2055,8=2056", p
  // stands at "2055" after the first number and at "8" after the second.
  while (*p != '\0' && g_imported_count < kMaxPorts) {
    char* end = nullptr;
    errno = 0;
    const long fd = strtol(p, &end, 10);
    if (end == p || *end != '=' || errno != 0) break;
    p = end + 1;
    const long port = strtol(p, &end, 10);
    if (end == p || (*end != ',' && *end != '\0') || errno != 0) break;
    p = *end == ',' ? end + 1 : end;
    // p already points at the next pair, so the skip moves on; such a pair is not recorded for the
    // report either.
    if (fd < 3 || fd > 65535) continue;  // standard descriptors are never taken nor closed
    ImportedPair pair{static_cast<int>(fd), static_cast<int>(port), false};
    // Also refuses a second pair for a port or descriptor already in the table. The check before
    // the close below keeps a repeated descriptor from closing the socket the table holds.
    if (port > 0 && port <= 65535 && find(pair.port) < 0 && !port_sockets_holds_fd(pair.fd) &&
        udp_port_bound(pair.fd, pair.port) == 0 && g_count < kMaxPorts) {
      // The export cleared the flag to get the descriptor through exec; setting it again keeps it
      // out of programs started later.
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

// Judges by the setting in force now, so it belongs after udp_listen_set.
int port_sockets_revalidate() {
  int dropped = 0;
  for (int i = 0; i < g_count;) {
    if (udp_port_verify(g_sockets[i].fd, g_sockets[i].port) == 0) {
      ++i;
    } else {
      remove_at(i);
      ++dropped;
    }
  }
  return dropped;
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
