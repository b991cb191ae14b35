/*
 * Runs the guard on local socket pairs, with made-up peer addresses passed in next to them, so no
 * network is needed. The tests look at the client end of a pair to see whether the guard shut down
 * the server end. Closing the sockets is left to the pairs, after the guard has been stopped.
 */
#include "core/http_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The family is set only once the text has parsed. Text that is neither form leaves it zero, which
// http_address_key reports as "unknown".
sockaddr_storage address_of(const char* text) {
  sockaddr_storage s{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  }
  return s;
}

TEST(HttpGuard, AddressesCountedTogether) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.200.3.4", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.9", "loopback"},
      {"192.0.2.7", "v4:192.0.2.7"},
      {"::ffff:192.0.2.7", "v4:192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "v6:2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "v6:2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "v6:2001:db8:1:3::/64"},
  };
  // The last three rows differ in where the 64-bit boundary falls: the first two of them share
  // 2001:db8:1:2, the third has 3 in the fourth group.
  for (const auto& c : cases) {
    const sockaddr_storage a = address_of(c.address);
    EXPECT_EQ(http_address_key(reinterpret_cast<const sockaddr*>(&a)), c.key) << c.address;
  }
}

// One end of a connected pair stands for the server's socket; the other tells whether the guard
// shut it down.
struct Pair {
  int server = -1;
  int client = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
  ~Pair() {
    close(server);
    close(client);
  }
  bool cut(int wait_ms = 0) const {
    pollfd p{client, POLLIN, 0};
    char byte;
    // A read of 0 bytes is the end of the stream. The tests write nothing at the server end, so
    // the client end becomes readable only through a shutdown or close.
    return poll(&p, 1, wait_ms) == 1 && recv(client, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(HttpGuard, AnAddressOverItsBoundLosesItsOldestConnections) {
  // Two connections per address, and a deadline of a minute so that the watch does not interfere.
  HttpGuard* guard = http_guard_start({60, 2});
  ASSERT_NE(guard, nullptr);
  const sockaddr_storage local = address_of("127.0.0.5");
  const sockaddr_storage other = address_of("192.0.2.1");
  const auto* l = reinterpret_cast<const sockaddr*>(&local);
  Pair a, b, c, d, e;
  void* ha = http_guard_opened(guard, a.server, l);
  void* hb = http_guard_opened(guard, b.server, l);
  void* hd = http_guard_opened(guard, d.server, reinterpret_cast<const sockaddr*>(&other));
  EXPECT_FALSE(a.cut());
  void* hc = http_guard_opened(guard, c.server, l);
  EXPECT_TRUE(a.cut(1000));
  EXPECT_FALSE(b.cut());
  EXPECT_FALSE(c.cut());
  EXPECT_FALSE(d.cut());  // another address keeps its own
  // One the server works on is not the one that gives way.
  http_guard_busy(guard, hb);
  // This one was cut before, so closing it must not lower the count again. With b and c still
  // counted, e makes three; b is busy, so c gives way.
  http_guard_closed(guard, ha);
  void* he = http_guard_opened(guard, e.server, l);
  EXPECT_TRUE(c.cut(1000));
  EXPECT_FALSE(b.cut());
  EXPECT_FALSE(e.cut());
  for (void* h : {hb, hc, hd, he}) http_guard_closed(guard, h);
  http_guard_stop(guard);
}

TEST(HttpGuard, TheDeadlineIsNotMovedByBytesButByAnswers) {
  // A deadline of one second, and a bound far above the two connections used here, so only the
  // watch can cut.
  HttpGuard* guard = http_guard_start({1, 16});
  ASSERT_NE(guard, nullptr);
  const sockaddr_storage local = address_of("127.0.0.1");
  const auto* l = reinterpret_cast<const sockaddr*>(&local);
  Pair slow, busy;
  void* hs = http_guard_opened(guard, slow.server, l);
  void* hb = http_guard_opened(guard, busy.server, l);
  http_guard_busy(guard, hb);
  // Bytes keep arriving on the slow one: they do not matter.
  bool cut = false;
  // At most 50 waits of 100 ms, about 5 seconds, against a deadline of 1 second.
  for (int i = 0; i < 50 && !cut; ++i) {
    (void)!write(slow.client, "G", 1);
    cut = slow.cut(100);
  }
  EXPECT_TRUE(cut);
  // It was opened right after the slow one and its deadline is just as short; being busy is what
  // keeps it open.
  EXPECT_FALSE(busy.cut());
  // Once answered, the busy one has the deadline again.
  http_guard_rearm(guard, hb);
  EXPECT_TRUE(busy.cut(5000));
  http_guard_closed(guard, hs);
  http_guard_closed(guard, hb);
  http_guard_stop(guard);
}

}  // namespace
