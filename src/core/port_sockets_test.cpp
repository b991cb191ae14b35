#include "core/port_sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace {

int bound_port(int fd) {
  sockaddr_in6 a{};  // sin_port and sin6_port sit at the same place
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin6_port);
}

// A socket of a free port opened as the collector ports are (both families by default).
int udp_on_free_port() {
  return udp_port_open(0);
}

int ipv4_udp_on_free_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) >= 0;
}

TEST(PortSockets, VerifyAcceptsOnlyTheUdpSocketOfItsPort) {
  const int udp = udp_on_free_port();
  const int port = bound_port(udp);
  ASSERT_GT(port, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  const int udp4 = ipv4_udp_on_free_port();
  const int unbound = socket(AF_INET6, SOCK_DGRAM, 0);
  const int connected = udp_on_free_port();
  ASSERT_EQ(udp_port_detach(connected, bound_port(connected)), 0);
  const struct {
    int fd;
    int port;
    int result;
    const char* what;
  } cases[] = {
      {udp, port, 0, "the udp socket of its port"},
      {udp, port + 1 > 65535 ? 1 : port + 1, -1, "another port named"},
      {udp, 0, -1, "port 0"},
      {pipe_fds[0], port, -1, "a pipe"},
      {tcp, port, -1, "a tcp socket"},
      {udp4, bound_port(udp4), -1, "an IPv4 udp socket (an older run's) where both families are wanted"},
      {unbound, port, -1, "an unbound udp socket"},
      {connected, bound_port(connected), -1, "a connected udp socket"},
      {9999, port, -1, "a closed descriptor"},
  };
  for (const auto& c : cases) EXPECT_EQ(udp_port_verify(c.fd, c.port), c.result) << c.what;
  for (int fd : {udp, pipe_fds[0], pipe_fds[1], tcp, udp4, unbound, connected}) close(fd);
}

// Each listen setting opens the socket it names, takes datagrams of the families it names, and
// verifies only a socket opened under it.
TEST(PortSockets, ListenSettingChoosesFamiliesAndAddress) {
  struct Case {
    const char* listen;
    bool hears4;
    bool hears6;
  };
  const Case cases[] = {
      {"", true, true},
      {"any", true, true},
      {"ipv4", true, false},
      {"ipv6", false, true},
      {"127.0.0.1", true, false},
      {"::1", false, true},
      {"::ffff:127.0.0.1", true, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(udp_listen_set(c.listen), 0) << c.listen;
    const int fd = udp_port_open(0);
    ASSERT_GE(fd, 0) << c.listen;
    const int port = bound_port(fd);
    EXPECT_EQ(udp_port_verify(fd, port), 0) << c.listen;
    timeval quick{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    for (const bool six : {false, true}) {
      const int sender = socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to4{};
      to4.sin_family = AF_INET;
      to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to4.sin_port = htons(static_cast<uint16_t>(port));
      sockaddr_in6 to6{};
      to6.sin6_family = AF_INET6;
      to6.sin6_addr = in6addr_loopback;
      to6.sin6_port = htons(static_cast<uint16_t>(port));
      if (six) {
        sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6);
      } else {
        sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4);
      }
      char byte;
      const bool heard = recv(fd, &byte, 1, 0) == 1;
      EXPECT_EQ(heard, six ? c.hears6 : c.hears4) << c.listen << (six ? " over IPv6" : " over IPv4");
      close(sender);
    }
    close(fd);
  }
  // A socket opened under one setting is not the socket of another (a restart that changed it).
  ASSERT_EQ(udp_listen_set("ipv4"), 0);
  const int fd = udp_port_open(0);
  ASSERT_EQ(udp_listen_set("ipv6"), 0);
  EXPECT_EQ(udp_port_verify(fd, bound_port(fd)), -1);
  ASSERT_EQ(udp_listen_set("any"), 0);
  EXPECT_EQ(udp_port_verify(fd, bound_port(fd)), -1);
  close(fd);
  for (const char* bad : {"all", "1.2.3", "::1::", "fe80::1%nosuchif"})
    EXPECT_EQ(udp_listen_set(bad), -1) << bad;
  EXPECT_EQ(udp_listen_set(""), 0);
}

// The import takes the good pair, closes every other named descriptor from 3 up, and the export names
// what the table holds with close-on-exec cleared.
TEST(PortSockets, ImportTakesTheGoodAndClosesTheRest) {
  const int good = udp_on_free_port();
  const int port = bound_port(good);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  const std::string text = std::to_string(good) + "=" + std::to_string(port) + "," +
                           std::to_string(pipe_fds[0]) + "=" + std::to_string(port) + "," +
                           std::to_string(tcp) + "=7,2=" + std::to_string(port);
  EXPECT_EQ(port_sockets_import(text.c_str()), 1);
  EXPECT_TRUE(is_open(good));
  EXPECT_FALSE(is_open(pipe_fds[0]));
  EXPECT_FALSE(is_open(tcp));
  EXPECT_TRUE(is_open(2));  // standard descriptors are neither taken nor closed
  EXPECT_EQ(port_socket_get(port), good);
  EXPECT_TRUE(port_sockets_holds_fd(good));
  EXPECT_NE(fcntl(good, F_GETFD) & FD_CLOEXEC, 0);
  static int taken = 0, refused = 0;
  port_sockets_import_report([](int, int, bool ok) { ++(ok ? taken : refused); });
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(refused, 2);

  char out[64];
  ASSERT_EQ(port_sockets_export(out, sizeof out), 0);
  EXPECT_EQ(std::string(out), std::to_string(good) + "=" + std::to_string(port));
  EXPECT_EQ(fcntl(good, F_GETFD) & FD_CLOEXEC, 0);
  char tiny[2];
  EXPECT_EQ(port_sockets_export(tiny, sizeof tiny), -1);
  EXPECT_STREQ(tiny, "");

  // A port no longer configured is closed; keep_only in a child closes every other port.
  port_sockets_retain(nullptr, 0);
  EXPECT_FALSE(is_open(good));
  EXPECT_EQ(port_socket_get(port), -1);
  close(pipe_fds[1]);
}

TEST(PortSockets, MalformedTextTakesNothing) {
  const char* const texts[] = {"", "x", "5", "5=", "=5", "5=6x", nullptr};
  for (const char* text : texts) {
    EXPECT_EQ(port_sockets_import(text), 0) << (text != nullptr ? text : "null");
  }
}

}  // namespace
