// The HTTP side of the metrics endpoint: libmicrohttpd with its own polling thread, so that a
// scrape never waits for the master's loop and the loop never waits for a client. Connections
// and their time are bounded, so a client that connects and sends nothing, or sends garbage, or
// sends one byte at a time, holds one connection for a few seconds at most, and one address
// (the whole loopback range counts as one) holds a few connections at most.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/http_guard.h"
#include "core/log.h"
#include "core/metrics_area.h"
#include "core/settings.h"
#include "main/metrics.h"

namespace {

constexpr unsigned kConnectionLimit = 32;
constexpr unsigned kConnectionSeconds = 5;  // idle; reset by every byte
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr HttpGuardLimits kGuardLimits{5, 4};  // per request, not reset by bytes; per address

MHD_Daemon* g_daemon = nullptr;
HttpGuard* g_guard = nullptr;
std::vector<std::string> g_hosts;  // Host headers answered while listening on loopback
pid_t g_owner = 0;
int g_listen_fd = -1;  // closed in every child the master forks
bool g_atfork = false;

void close_listen_in_child() {
  if (g_listen_fd >= 0) close(g_listen_fd);
  g_listen_fd = -1;
  g_daemon = nullptr;  // the threads that served it are not in the child
  g_guard = nullptr;
}

void notify_connection(void*, MHD_Connection* connection, void** socket_context,
                       MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (fd != nullptr)
      *socket_context =
          http_guard_opened(g_guard, fd->connect_fd, peer != nullptr ? peer->client_addr : nullptr);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    http_guard_closed(g_guard, *socket_context);
    *socket_context = nullptr;
  }
}

void* guard_handle(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? info->socket_context : nullptr;
}

MHD_Result reply(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", type);
  // No connection outlives its answer: a child forked meanwhile inherits the master's sockets, and
  // a kept-alive one it held open would swallow the next scrape.
  MHD_add_response_header(response, "Connection", "close");
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  http_guard_rearm(g_guard, guard_handle(connection));
  return result;
}

MHD_Result handle(void*, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t* upload_size, void** context) {
  // The first call only announces the request; a body, if any, is ignored.
  if (*context == nullptr) {
    static int marker;
    *context = &marker;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  http_guard_busy(g_guard, guard_handle(connection));
  // A page of another site in a browser on this machine reaches a loopback endpoint only through a
  // name of its own that resolves here (DNS rebinding): only this endpoint's own addresses are
  // answered. Off loopback anyone who can reach the port may ask directly; no names are kept.
  if (!g_hosts.empty()) {
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    bool known = false;
    for (const std::string& h : g_hosts) known = known || (host != nullptr && h == host);
    if (!known) return reply(connection, 421, "not this endpoint's address\n", "text/plain");
  }
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) {
    return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
  }
  if (strcmp(url, "/metrics") == 0) {
    HostFigures host{};
    metrics_read_host(&host);
    return reply(connection, MHD_HTTP_OK, metrics_render(metrics_area(), host),
                 "text/plain; version=0.0.4; charset=utf-8");
  }
  if (strcmp(url, "/") == 0) {
    return reply(connection, MHD_HTTP_OK, "velmd metrics: /metrics\n", "text/plain");
  }
  return reply(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
}

}  // namespace

int metrics_parse_listen(const char* text, sockaddr_storage* out, socklen_t* length) {
  memset(out, 0, sizeof *out);
  if (text == nullptr) return -1;
  std::string host;
  const char* port_text = nullptr;
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    if (close == nullptr || close[1] != ':') return -1;
    host.assign(text + 1, close);
    port_text = close + 2;
  } else {
    const char* colon = strrchr(text, ':');
    if (colon == nullptr) return -1;
    host.assign(text, colon);
    port_text = colon + 1;
  }
  char* end = nullptr;
  const long port = strtol(port_text, &end, 10);
  if (port_text[0] == '\0' || *end != '\0' || port < 1 || port > 65535) return -1;
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in);
    return 0;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in6);
    return 0;
  }
  return -1;
}

bool metrics_is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

int metrics_check_settings() {
  const char* listen = g_settings.metrics_listen;
  if (listen == nullptr || listen[0] == '\0') return 0;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (metrics_parse_listen(listen, &address, &length) != 0) {
    log_write(2,
              "metrics_listen '%s' is not an address:port (127.0.0.1:9465, [::1]:9465; empty turns it off)",
              listen);
    return -1;
  }
  if (!metrics_is_loopback(address) && g_settings.metrics_allow_remote != 1) {
    log_write(2,
              "metrics_listen '%s' is not a loopback address: the endpoint has no authentication; set "
              "metrics_allow_remote = 1 to serve it there anyway",
              listen);
    return -1;
  }
  return 0;
}

int metrics_start() {
  if (metrics_area_create() != 0) {
    log_write(2, "cannot map the metrics area");
    return -1;
  }
  metrics_proc_claim('m', g_settings.unit_id);
  const char* listen = g_settings.metrics_listen;
  if (listen == nullptr || listen[0] == '\0') {
    log_write(5, "metrics endpoint off");
    return 0;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (metrics_parse_listen(listen, &address, &length) != 0) return -1;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  g_hosts.clear();
  if (metrics_is_loopback(address)) {
    const std::string port = std::string(listen).substr(std::string(listen).rfind(':'));
    g_hosts = {listen,        "127.0.0.1", "localhost", "[::1]", "127.0.0.1" + port, "localhost" + port,
               "[::1]" + port};
  }
  // The server's threads take no signal: they stay with the master's loop.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  g_guard = http_guard_start(kGuardLimits);
  if (g_guard != nullptr) {
    g_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &handle, nullptr, MHD_OPTION_SOCK_ADDR,
                                reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT,
                                kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionSeconds,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
                                MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u, MHD_OPTION_NOTIFY_CONNECTION,
                                &notify_connection, nullptr, MHD_OPTION_END);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (g_daemon == nullptr) {
    http_guard_stop(g_guard);
    g_guard = nullptr;
    // The collector itself does not depend on the endpoint: flows are still stored without it.
    log_write(3, "metrics endpoint: cannot listen on %s - running without it", listen);
    return 0;
  }
  g_owner = getpid();
  const MHD_DaemonInfo* info = MHD_get_daemon_info(g_daemon, MHD_DAEMON_INFO_LISTEN_FD);
  g_listen_fd = info != nullptr ? info->listen_fd : -1;
  if (!g_atfork) {
    pthread_atfork(nullptr, nullptr, close_listen_in_child);
    g_atfork = true;
  }
  log_write(5, "metrics endpoint on http://%s/metrics", listen);
  return 0;
}

void metrics_stop() {
  if (g_daemon == nullptr || getpid() != g_owner) return;
  MHD_stop_daemon(g_daemon);
  http_guard_stop(g_guard);
  g_daemon = nullptr;
  g_guard = nullptr;
  g_listen_fd = -1;
}
