#include "receive/receive_pump.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_signals.h"

namespace {

constexpr int kBatch = 64;
constexpr unsigned kDatagramMax = 9999;
constexpr size_t kBlockBytes = size_t{4} << 20;
constexpr int kPollMillis = 100;

struct Held {
  size_t block;
  size_t offset;
  uint32_t length;
  ExporterAddress exporter;
  uint16_t port;
};

struct Pump {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;  // the main thread wants the socket read
  bool reading = false;  // the helper is in its reading loop
  int socket = -1;
  int wake = -1;  // eventfd: ends the helper's wait in poll at once
  std::thread thread;
  // Filled by the helper while holding, read by the main thread once it stopped.
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  size_t used = 0;  // bytes used in the last block
  size_t bytes = 0;
  std::vector<Held> held;
  unsigned long refused = 0;
  // The helper's own receive buffers.
  uint8_t buffers[kBatch][kDatagramMax];
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  sockaddr_in6 sources[kBatch];  // holds a sender of either family
};

Pump* g_pump = nullptr;

bool keep(Pump* p, const uint8_t* data, uint32_t length, const sockaddr_in6& from) {
  if (p->bytes + length > kPumpBytesMost) return false;
  if (p->blocks.empty() || p->used + length > kBlockBytes) {
    auto* block = new (std::nothrow) uint8_t[kBlockBytes];
    if (block == nullptr) return false;
    try {
      p->blocks.emplace_back(block);
    } catch (const std::bad_alloc&) {
      delete[] block;
      return false;
    }
    p->used = 0;
  }
  try {
    Held h{p->blocks.size() - 1, p->used, length, {}, 0};
    h.exporter = exporter_from_sockaddr(reinterpret_cast<const sockaddr*>(&from), &h.port);
    p->held.push_back(h);
  } catch (const std::bad_alloc&) {
    return false;
  }
  memcpy(p->blocks.back().get() + p->used, data, length);
  p->used += length;
  p->bytes += length;
  return true;
}

// Takes what the socket queued, a batch per call; false when nothing was there or memory is full.
bool read_batch(Pump* p) {
  for (int i = 0; i < kBatch; ++i) {
    p->vectors[i] = {p->buffers[i], kDatagramMax};
    p->messages[i].msg_hdr = msghdr{};
    p->messages[i].msg_hdr.msg_name = &p->sources[i];
    p->messages[i].msg_hdr.msg_namelen = sizeof p->sources[i];
    p->messages[i].msg_hdr.msg_iov = &p->vectors[i];
    p->messages[i].msg_hdr.msg_iovlen = 1;
  }
  // Only what fits is taken from the kernel: the rest stays queued there for the main thread.
  int room = kBatch;
  if (p->bytes + size_t{kBatch} * kDatagramMax > kPumpBytesMost) room = 1;
  if (p->bytes + kDatagramMax > kPumpBytesMost) {
    p->refused++;
    return false;
  }
  const int got = recvmmsg(p->socket, p->messages, static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
  if (got <= 0) return false;
  for (int i = 0; i < got; ++i) {
    if (p->messages[i].msg_len == 0) continue;
    if (!keep(p, p->buffers[i], p->messages[i].msg_len, p->sources[i])) {
      p->refused++;
      return false;
    }
  }
  return got == room;
}

void run(Pump* p) {
  std::unique_lock lock(p->mutex);
  for (;;) {
    p->changed.wait(lock, [p] { return p->holding; });
    p->reading = true;
    const int socket = p->socket;
    lock.unlock();
    for (;;) {
      pollfd fds[2] = {{socket, POLLIN, 0}, {p->wake, POLLIN, 0}};
      const int ready = poll(fds, 2, kPollMillis);
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        uint64_t value = 0;
        if (read(p->wake, &value, sizeof value) < 0) {
        }
      }
      {
        std::lock_guard check(p->mutex);
        if (!p->holding) break;
      }
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        while (read_batch(p)) {
        }
      }
    }
    lock.lock();
    p->reading = false;
    p->changed.notify_all();
  }
}

Pump* pump() {
  if (g_pump != nullptr) return g_pump;
  auto* p = new (std::nothrow) Pump;
  if (p == nullptr) return nullptr;
  p->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p->wake < 0) {
    delete p;
    return nullptr;
  }
  sigset_t old;
  thread_signals_block_for_helper(&old);
  try {
    p->thread = std::thread(run, p);
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(p->wake);
    delete p;
    return nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  p->thread.detach();  // it lives as long as the process
  g_pump = p;
  return p;
}

}  // namespace

bool pump_hold_begin(int socket) {
  if (socket <= 0) return false;
  Pump* p = pump();
  if (p == nullptr) return false;
  std::lock_guard lock(p->mutex);
  p->socket = socket;
  p->holding = true;
  p->changed.notify_all();
  return true;
}

bool pump_holding() {
  if (g_pump == nullptr) return false;
  std::lock_guard lock(g_pump->mutex);
  return g_pump->holding;
}

unsigned long pump_refused() {
  if (g_pump == nullptr) return 0;
  std::lock_guard lock(g_pump->mutex);
  return g_pump->refused;
}

long pump_hold_end(int (*deliver)(const ReceivedDatagram* datagrams, int count), int group) {
  Pump* p = g_pump;
  if (p == nullptr) return 0;
  {
    std::unique_lock lock(p->mutex);
    if (!p->holding) return 0;
    p->holding = false;
    const uint64_t one = 1;
    if (write(p->wake, &one, sizeof one) < 0) {
    }
    // The helper may not have begun yet: then it sees holding cleared and never reads.
    p->changed.wait(lock, [p] { return !p->reading; });
  }
  // The helper is parked: its queue is the main thread's now.
  const long count = static_cast<long>(p->held.size());
  std::vector<ReceivedDatagram> out;
  out.reserve(static_cast<size_t>(group));
  for (size_t i = 0; i < p->held.size();) {
    out.clear();
    for (; i < p->held.size() && static_cast<int>(out.size()) < group; ++i) {
      const Held& h = p->held[i];
      out.push_back(ReceivedDatagram{p->blocks[h.block].get() + h.offset, h.length, h.exporter, h.port});
    }
    if (deliver != nullptr) deliver(out.data(), static_cast<int>(out.size()));
  }
  p->held.clear();
  // One block stays for the next hold; the memory of a long outage goes back.
  if (p->blocks.size() > 1) p->blocks.resize(1);
  p->used = 0;
  p->bytes = 0;
  return count;
}
