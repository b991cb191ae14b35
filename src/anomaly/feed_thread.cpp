#include "anomaly/feed_thread.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_signals.h"

namespace {

// Rows of a batch; room is kept for one more, the FlowExt of an IPv6 row that ends it.
constexpr size_t kBatchRows = 512;
// Batches waiting at most (about 1.2 MB of rows): a thread that falls behind slows the feeding
// down to its own pace, as counting in place would.
constexpr size_t kMaxBatches = 32;

// An IPv6 row takes two items, as in the ring: the row, then its FlowExt in the place of a row.
struct Item {
  CollectorDetectors* d;
  DetectorRow row;
};

FlowExt ext_of(const Item& item) {
  FlowExt e;
  std::memcpy(&e, &item.row, sizeof e);
  return e;
}

struct Feeder {
  FeedCountFn count = nullptr;
  FeedPrefetchFn prefetch = nullptr;
  std::mutex mutex;
  std::condition_variable work;  // a batch waits for the thread
  std::condition_variable idle;  // room for a batch, or a batch counted
  std::deque<std::vector<Item>> batches;
  std::vector<std::vector<Item>> spare;  // counted batches, kept for reuse
  bool busy = false;                     // the thread is counting a batch
  bool stop = false;
  std::thread thread;
  std::vector<Item> filling;  // the feeding side's own
};

// Freed only by feeder_stop: a process that exits leaves the thread waiting on it.
Feeder* g_feeder = nullptr;

void run(Feeder* f) {
  std::unique_lock lock(f->mutex);
  for (;;) {
    f->work.wait(lock, [f] { return !f->batches.empty() || f->stop; });
    if (f->batches.empty()) return;
    std::vector<Item> batch = std::move(f->batches.front());
    f->batches.pop_front();
    f->busy = true;
    lock.unlock();
    for (size_t i = 0; i < batch.size();) {
      const size_t places = batch[i].row.kind == kFlowIpv6 && i + 1 < batch.size() ? 2 : 1;
      // The next row's hosts are looked up while this row is counted: their cache misses, most of
      // what numbering an IPv6 host costs, then overlap this row's work.
      const size_t next = i + places;
      if (f->prefetch != nullptr && next + 1 < batch.size() && batch[next].row.kind == kFlowIpv6) {
        const auto* addresses = reinterpret_cast<const uint8_t*>(&batch[next + 1].row);
        f->prefetch(batch[next].d, addresses + offsetof(FlowExt, sip6), addresses + offsetof(FlowExt, dip6));
      }
      if (places == 2) {
        const FlowExt ext = ext_of(batch[i + 1]);
        f->count(batch[i].d, batch[i].row, &ext);
      } else {
        f->count(batch[i].d, batch[i].row, nullptr);
      }
      i = next;
    }
    batch.clear();
    lock.lock();
    f->spare.push_back(std::move(batch));
    f->busy = false;
    f->idle.notify_all();
  }
}

void hand_over(Feeder* f) {
  if (f->filling.empty()) return;
  std::unique_lock lock(f->mutex);
  f->idle.wait(lock, [f] { return f->batches.size() < kMaxBatches; });
  f->batches.push_back(std::move(f->filling));
  if (f->spare.empty()) {
    f->filling = std::vector<Item>();
  } else {
    f->filling = std::move(f->spare.back());
    f->spare.pop_back();
  }
  f->work.notify_one();
}

}  // namespace

bool feeder_start(FeedCountFn count, FeedPrefetchFn prefetch) {
  if (g_feeder != nullptr) return true;
  auto* f = new (std::nothrow) Feeder;
  if (f == nullptr) return false;
  f->count = count;
  f->prefetch = prefetch;
  try {
    f->filling.reserve(kBatchRows + 1);
    sigset_t old;
    thread_signals_block_for_helper(&old);
    try {
      f->thread = std::thread(run, f);
    } catch (const std::system_error&) {
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      delete f;
      return false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  } catch (const std::bad_alloc&) {
    delete f;
    return false;
  }
  g_feeder = f;
  return true;
}

bool feeder_active() {
  return g_feeder != nullptr;
}

void feeder_push(CollectorDetectors* d, const DetectorRow& row, const FlowExt* ext) {
  Feeder* f = g_feeder;
  if (f->filling.capacity() < kBatchRows + 1) {
    try {
      f->filling.reserve(kBatchRows + 1);
    } catch (const std::bad_alloc&) {
      feeder_wait();
      f->count(d, row, ext);  // no memory for a batch: counted in place, still in order
      return;
    }
  }
  if (row.kind == kFlowIpv6) {
    if (ext == nullptr) return;  // an IPv6 row without its addresses has nothing to count
    // Both items in one batch: the batch may go one over its size.
    f->filling.push_back(Item{d, row});
    Item second{d, {}};
    std::memcpy(&second.row, ext, sizeof *ext);
    f->filling.push_back(second);
  } else {
    f->filling.push_back(Item{d, row});
  }
  if (f->filling.size() >= kBatchRows) hand_over(f);
}

void feeder_wait() {
  Feeder* f = g_feeder;
  if (f == nullptr) return;
  hand_over(f);
  std::unique_lock lock(f->mutex);
  f->idle.wait(lock, [f] { return f->batches.empty() && !f->busy; });
}

void feeder_stop() {
  Feeder* f = g_feeder;
  if (f == nullptr) return;
  feeder_wait();
  {
    std::lock_guard lock(f->mutex);
    f->stop = true;
  }
  f->work.notify_one();
  f->thread.join();
  g_feeder = nullptr;
  delete f;
}
