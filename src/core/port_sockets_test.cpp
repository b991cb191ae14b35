#include "core/port_sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

int bound_port(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

int udp_on_free_port() {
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
  const int udp6 = socket(AF_INET6, SOCK_DGRAM, 0);
  const int unbound = socket(AF_INET, SOCK_DGRAM, 0);
  const int connected = udp_on_free_port();
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(connected, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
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
      {udp6, port, -1, "an IPv6 udp socket"},
      {unbound, port, -1, "an unbound udp socket"},
      {connected, bound_port(connected), -1, "a connected udp socket"},
      {9999, port, -1, "a closed descriptor"},
  };
  for (const auto& c : cases) EXPECT_EQ(udp_port_verify(c.fd, c.port), c.result) << c.what;
  for (int fd : {udp, pipe_fds[0], pipe_fds[1], tcp, udp6, unbound, connected}) close(fd);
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
