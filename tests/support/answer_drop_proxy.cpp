#include "answer_drop_proxy.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace harness {

namespace {

// One proxied connection: what the client sent and the proxy has not yet passed on (whole packets
// are passed, so that the statement to cut is seen entire).
struct Link {
  int client;  // -1 once closed while the server still runs the cut statement
  int server;
  std::vector<uint8_t> from_client;
};

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback_address(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A command packet (sequence 0) that stores rows: COM_QUERY with an INSERT, COM_STMT_EXECUTE,
// COM_STMT_BULK_EXECUTE.
bool is_select(const uint8_t* packet, size_t payload) {
  return payload >= 7 && packet[3] == 0 && packet[4] == 0x03 && memcmp(packet + 5, "SELECT", 6) == 0;
}

bool stores_rows(const uint8_t* packet, size_t payload) {
  if (payload < 1 || packet[3] != 0) return false;
  const uint8_t command = packet[4];
  if (command == 0x17 || command == 0xfa) return true;
  return command == 0x03 && payload >= 7 && memcmp(packet + 5, "INSERT", 6) == 0;
}

// Reads one whole packet of the server's answer and throws it away.
void swallow_answer(int server) {
  std::vector<uint8_t> got;
  uint8_t buffer[65536];
  for (;;) {
    if (got.size() >= 4) {
      const size_t length = got[0] | got[1] << 8 | got[2] << 16;
      if (got.size() >= 4 + length) return;
    }
    pollfd p{server, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return;
    const ssize_t n = recv(server, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    got.insert(got.end(), buffer, buffer + n);
  }
}

}  // namespace

AnswerDropProxy::AnswerDropProxy(int server_port) : server_port_(server_port) {}

AnswerDropProxy::~AnswerDropProxy() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool AnswerDropProxy::start() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0 || pipe(wake_) != 0) return false;
  sockaddr_in a = loopback_address(0);
  socklen_t length = sizeof a;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    return false;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

void AnswerDropProxy::arm(Cut cut, std::function<void()> meanwhile, std::function<void()> then) {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = true;
  cut_ = cut;
  meanwhile_ = std::move(meanwhile);
  then_ = std::move(then);
  selects_after_ = 0;
  fired_ = false;
}

void AnswerDropProxy::run() {
  std::vector<Link> links;
  uint8_t buffer[65536];
  const auto drop = [&](size_t i) {
    if (links[i].client >= 0) close(links[i].client);
    close(links[i].server);
    links.erase(links.begin() + static_cast<long>(i));
  };
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Link& l : links) {
      fds.push_back({l.client, POLLIN, 0});
      fds.push_back({l.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      const int client = accept(listener_, nullptr, nullptr);
      const int server = client >= 0 ? connect_loopback(server_port_) : -1;
      if (server >= 0) {
        links.push_back({client, server, {}});
      } else if (client >= 0) {
        close(client);
      }
    }
    // Backwards, so that a link dropped here leaves the indexes of those still to be served.
    for (size_t k = (fds.size() - 2) / 2; k-- > 0;) {
      if (k >= links.size()) continue;
      Link& l = links[k];
      const pollfd& from_client = fds[2 + 2 * k];
      const pollfd& from_server = fds[3 + 2 * k];
      if (from_server.revents != 0 && l.client < 0) {
        drop(k);  // the cut statement's answer: nobody hears it
        continue;
      }
      if (from_server.revents != 0) {
        const ssize_t n = recv(l.server, buffer, sizeof buffer, 0);
        if (n <= 0 || !write_all(l.client, buffer, static_cast<size_t>(n))) {
          drop(k);
          continue;
        }
      }
      if (from_client.revents == 0) continue;
      const ssize_t n = recv(l.client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        drop(k);
        continue;
      }
      l.from_client.insert(l.from_client.end(), buffer, buffer + n);
      size_t at = 0;
      bool cut = false;
      Cut done = Cut::kAnswer;
      while (l.from_client.size() - at >= 4) {
        const uint8_t* packet = l.from_client.data() + at;
        const size_t payload = packet[0] | packet[1] << 8 | packet[2] << 16;
        if (l.from_client.size() - at < 4 + payload) break;
        std::function<void()> meanwhile;
        bool armed = false;
        Cut how = Cut::kAnswer;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (armed_ && stores_rows(packet, payload)) {
            armed = true;
            armed_ = false;
            how = cut_;
            meanwhile = std::move(meanwhile_);
          }
        }
        if (armed) {
          if (how != Cut::kStatement && !write_all(l.server, packet, 4 + payload)) how = Cut::kStatement;
          if (how == Cut::kAnswer) swallow_answer(l.server);
          if (meanwhile) meanwhile();
          fired_ = true;
          cut = true;
          done = how;
          break;
        }
        if (!write_all(l.server, packet, 4 + payload)) {
          cut = true;
          break;
        }
        std::function<void()> then;
        if (fired_ && (stores_rows(packet, payload) || is_select(packet, payload))) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!is_select(packet, payload) || ++selects_after_ == 2) {
            then = std::move(then_);
            then_ = nullptr;
          }
        }
        if (then) then();
        at += 4 + payload;
      }
      if (cut && done == Cut::kClientSide) {
        close(l.client);
        l.client = -1;
        continue;
      }
      if (cut) {
        drop(k);
        continue;
      }
      l.from_client.erase(l.from_client.begin(), l.from_client.begin() + static_cast<long>(at));
    }
  }
}

}  // namespace harness
