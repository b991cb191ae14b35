/*
 * Keeps a list of open connections and shuts down those that are overdue or too many for their
 * address. The server reports each connection as it opens, becomes busy, is answered and closes,
 * and passes back the handle it got at opening. A watch thread looks for passed deadlines, while
 * the bound per address is applied as a new connection arrives. Both sides work on the same list
 * and counts, under one lock.
 */
#include "core/http_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  int fd;
  std::string address;
  Clock::time_point opened;
  Clock::time_point deadline;
  bool busy = false;
  bool cut = false;  // shut down by the guard: no longer counted, waits for the server to close it
};

}  // namespace

struct HttpGuard {
  HttpGuardLimits limits{};
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  // List elements stay where they are while others come and go, so a pointer to an Entry can serve
  // as the connection's handle.
  std::list<Entry> entries;  // oldest first
  std::map<std::string, int> open_by_address;
  std::thread watch;
};

namespace {

// Shutting the socket down (never closing it: the server owns the descriptor) makes the server
// see the end of the connection at its next poll and close it the usual way.
void cut(HttpGuard* g, Entry* e) {
  // The caller holds the lock. The flag lets an entry give up its place in the count once:
  // http_guard_closed does not subtract again for a cut one.
  if (e->cut) return;
  e->cut = true;
  shutdown(e->fd, SHUT_RDWR);
  if (--g->open_by_address[e->address] <= 0) g->open_by_address.erase(e->address);
}

void watch(HttpGuard* g) {
  std::unique_lock<std::mutex> held(g->lock);
  while (!g->stopping) {
    // The lock is released during the wait. An overdue connection can outlive its deadline by
    // about these 200 ms.
    g->wake.wait_for(held, std::chrono::milliseconds(200));
    const Clock::time_point now = Clock::now();
    for (Entry& e : g->entries) {
      if (!e.busy && !e.cut && now >= e.deadline) cut(g, &e);
    }
  }
}

Entry* entry_of(void* connection) {
  return static_cast<Entry*>(connection);
}

}  // namespace

std::string http_address_key(const sockaddr* peer) {
  char text[INET6_ADDRSTRLEN + 8];
  if (peer == nullptr) return "unknown";
  if (peer->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(peer);
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) return "loopback";
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string("v4:") + text;
  }
  if (peer->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(peer);
    const in6_addr& a = v6->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return "loopback";
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      if (a.s6_addr[12] == 127) return "loopback";
      inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
      return std::string("v4:") + text;
    }
    in6_addr network{};
    // The last 8 bytes stay zero, so 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::.
    memcpy(network.s6_addr, a.s6_addr, 8);
    inet_ntop(AF_INET6, &network, text, sizeof text);
    return std::string("v6:") + text + "/64";
  }
  return "unknown";
}

HttpGuard* http_guard_start(const HttpGuardLimits& limits) {
  auto* g = new HttpGuard;
  g->limits = limits;
  if (g->limits.request_seconds < 1) g->limits.request_seconds = 1;
  // With at least 1, a new connection fits within the bound by itself once the older ones have
  // given way.
  if (g->limits.per_address < 1) g->limits.per_address = 1;
  try {
    g->watch = std::thread(watch, g);
  } catch (...) {
    delete g;
    return nullptr;
  }
  return g;
}

void http_guard_stop(HttpGuard* guard) {
  if (guard == nullptr) return;
  {
    std::lock_guard<std::mutex> held(guard->lock);
    guard->stopping = true;
  }
  guard->wake.notify_all();
  // The watch uses the guard's lock and list until it returns, so the guard may be deleted only
  // after the join.
  guard->watch.join();
  delete guard;
}

void* http_guard_opened(HttpGuard* guard, int fd, const sockaddr* peer) {
  if (guard == nullptr) return nullptr;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> held(guard->lock);
  Entry e{fd, http_address_key(peer), now, now + std::chrono::seconds(guard->limits.request_seconds)};
  guard->entries.push_back(e);
  Entry* added = &guard->entries.back();
  int& open = guard->open_by_address[added->address];
  ++open;
  // Over the bound: the address's oldest connections give way. One that the server is working on
  // is not cut (its answer is on the way).
  for (Entry& old : guard->entries) {
    // With a bound of 2, a third connection makes this 3, and one cut brings it back to 2. A cut
    // happens only at 2 or more, so the count never reaches 0 here and the reference stays valid.
    if (open <= guard->limits.per_address) break;
    if (&old != added && !old.cut && !old.busy && old.address == added->address) cut(guard, &old);
  }
  return added;
}

void http_guard_busy(HttpGuard* guard, void* connection) {
  if (guard == nullptr || connection == nullptr) return;
  std::lock_guard<std::mutex> held(guard->lock);
  entry_of(connection)->busy = true;
}

void http_guard_rearm(HttpGuard* guard, void* connection) {
  if (guard == nullptr || connection == nullptr) return;
  std::lock_guard<std::mutex> held(guard->lock);
  Entry* e = entry_of(connection);
  e->busy = false;
  e->deadline = Clock::now() + std::chrono::seconds(guard->limits.request_seconds);
}

// An entry must leave the list while its descriptor is still open: the number can be reused after
// that, and the watch would shut down a stranger's socket.
void http_guard_closed(HttpGuard* guard, void* connection) {
  if (guard == nullptr || connection == nullptr) return;
  std::lock_guard<std::mutex> held(guard->lock);
  Entry* e = entry_of(connection);
  if (!e->cut && --guard->open_by_address[e->address] <= 0) guard->open_by_address.erase(e->address);
  for (auto it = guard->entries.begin(); it != guard->entries.end(); ++it) {
    if (&*it == e) {
      guard->entries.erase(it);
      break;
    }
  }
}
