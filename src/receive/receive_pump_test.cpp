/*
 * Drives the pump through real UDP sockets on the loopback address. Each hold is begun, fed and
 * ended on the test thread, while the pump's helper thread empties the receiver. The callback
 * records what it is handed in two globals, which the first test clears each round and compares
 * with what it sent.
 */
#include "receive/receive_pump.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_delivered;
std::vector<int> g_groups;

// A plain function, since the pump takes a bare function pointer; hence the globals. It runs
// inside pump_hold_end on the calling thread, so they need no lock.
int collect(const ReceivedDatagram* datagrams, int count) {
  g_groups.push_back(count);
  for (int i = 0; i < count; ++i) {
    g_delivered.emplace_back(reinterpret_cast<const char*>(datagrams[i].data), datagrams[i].length);
    EXPECT_EQ(datagrams[i].exporter, exporter_from_v4(INADDR_LOOPBACK));
  }
  return 0;
}

struct Loopback {
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  Loopback() {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then puts the chosen port into the address that
    // send uses.
    bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t length = sizeof to;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length);
  }
  ~Loopback() {
    close(receiver);
    close(sender);
  }
  void send(const std::string& text) {
    sendto(sender, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  bool queued_empty() {
    char byte;
    // Peeking leaves the datagram queued for the helper.
    return recv(receiver, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0;
  }
};

TEST(ReceivePump, DatagramsTakenDuringAHoldArriveInOrderInGroups) {
  Loopback net;
  for (int round = 0; round < 3; ++round) {
    g_delivered.clear();
    g_groups.clear();
    ASSERT_TRUE(pump_hold_begin(net.receiver));
    EXPECT_TRUE(pump_holding());
    std::vector<std::string> sent;
    for (int i = 0; i < 150; ++i) {
      sent.push_back("datagram " + std::to_string(round) + "/" + std::to_string(i));
      net.send(sent.back());
    }
    // The helper empties the socket while the hold lasts.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ending the hold earlier could leave datagrams in the socket. The last batch may still be
    // being stored, but pump_hold_end waits for that.
    while (!net.queued_empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(net.queued_empty());
    EXPECT_EQ(pump_hold_end(collect, 64), 150);
    EXPECT_FALSE(pump_holding());
    EXPECT_EQ(g_delivered, sent);
    EXPECT_EQ(g_groups, (std::vector<int>{64, 64, 22}));
  }
  // Outside a hold the socket is left alone.
  net.send("after");
  // Three of the helper's 100 ms poll timeouts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(net.queued_empty());
  EXPECT_EQ(pump_refused(), 0u);
}

TEST(ReceivePump, AHoldWithoutSocketOrEndedAtOnceTakesNothing) {
  EXPECT_FALSE(pump_hold_begin(0));
  EXPECT_EQ(pump_hold_end(collect, 64), 0);
  Loopback net;
  ASSERT_TRUE(pump_hold_begin(net.receiver));
  EXPECT_EQ(pump_hold_end(collect, 64), 0);
}

}  // namespace
