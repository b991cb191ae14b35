// Ring throughput in records per second, beside the rate of plain memcpy of the same bytes (each
// record is copied twice: into the ring by the producer and out of it by the consumer), which is
// the ceiling for the ring on this machine.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "ring/ring.h"

namespace {

constexpr uint32_t kShmSize = 10000000;  // the smallest segment the master makes
constexpr int kBatch = 1000;             // a full flow batch of a worker
constexpr uint32_t kOwnDb = 1;
constexpr uint32_t kOtherDb = 2;

// A private ring of the smallest production size, removed at exit: shared by every database id
// or split into lanes for kOwnDb and kOtherDb.
class BenchRing {
 public:
  explicit BenchRing(bool split) {
    log_open("", LOG_TARGET_QUICK, 0);
    log_set_level(3);
    ok_ = ring_create(IPC_PRIVATE, kShmSize, ring_slot_count(kShmSize), &ring_, &sem_created_,
                      &shm_created_) == 0 &&
          ring_map(&ring_) == 0;
    if (ok_ && split) {
      const uint32_t ids[2] = {kOwnDb, kOtherDb};
      ok_ = ring_split(&ring_, ids, 2, 10) == 2;
      ring_claim_lane(&ring_, kOwnDb, static_cast<int>(getpid()));
      capacity_ = (ring_.slot_count - kRingLaneSlots) / 2 - 1;
    } else {
      capacity_ = ring_.slot_count - 1;
    }
  }
  uint32_t capacity() const { return capacity_; }
  ~BenchRing() {
    ring_detach(&ring_);
    ring_destroy(&ring_, sem_created_, shm_created_);
  }
  bool ok() const { return ok_; }
  Ring* ring() { return &ring_; }

 private:
  Ring ring_{-1, -1, nullptr, 0};
  bool sem_created_ = false;
  bool shm_created_ = false;
  bool ok_ = false;
  uint32_t capacity_ = 0;
};

// Argument 0: the shared ring; 1: the lane of one database id in a ring split for two.
BenchRing& bench_ring(int64_t split) {
  static BenchRing shared(false);
  static BenchRing lanes(true);
  return split != 0 ? lanes : shared;
}

std::vector<FlowRecord> make_batch() {
  std::vector<FlowRecord> batch(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    batch[i].id_db = kOwnDb;
    batch[i].cid = 7;
    batch[i].body.st = 1700000000 + i;
    batch[i].body.bytes = 1500u * (i + 1);
    batch[i].body.pck = i + 1u;
    batch[i].body.sip = 0x0a000001u + i;
    batch[i].body.dip = 0xc0a80001u;
    batch[i].body.et = 1700000060 + i;
  }
  return batch;
}

// One process appends a full batch and takes it back: both copies and the lock, no hand-over.
void BM_RingAppendTake(benchmark::State& state) {
  BenchRing& br = bench_ring(state.range(0));
  if (!br.ok()) {
    state.SkipWithError("cannot create the ring");
    return;
  }
  Ring* ring = br.ring();
  const std::vector<FlowRecord> batch = make_batch();
  std::vector<FlowRecord> dest(kRingTakeMax);
  CollectorCounters counters{};
  int64_t short_takes = 0;
  for (auto _ : state) {
    ring_append(ring, &counters, batch.data(), kBatch);
    const int n = ring_take(ring, kOwnDb, dest.data());
    if (n != kBatch) ++short_takes;
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(sizeof(FlowRecord)));
  state.counters["dropped"] = static_cast<double>(counters.total.num_fullbuf);
  state.counters["short_takes"] = static_cast<double>(short_takes);
}
BENCHMARK(BM_RingAppendTake)->Arg(0)->Arg(1);

// The same bytes through memcpy alone: batch -> ring-sized area (walking round it like the slots
// do) -> destination.
void BM_MemcpyTwice(benchmark::State& state) {
  const uint32_t slot_count = ring_slot_count(kShmSize);
  std::vector<FlowRecord> area(slot_count);
  const std::vector<FlowRecord> batch = make_batch();
  std::vector<FlowRecord> dest(kRingTakeMax);
  uint32_t at = 0;
  for (auto _ : state) {
    if (at + kBatch > slot_count) at = 0;
    std::memcpy(&area[at], batch.data(), kBatch * sizeof(FlowRecord));
    benchmark::ClobberMemory();
    std::memcpy(dest.data(), &area[at], kBatch * sizeof(FlowRecord));
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
    at += kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(sizeof(FlowRecord)));
}
BENCHMARK(BM_MemcpyTwice);

// One lock and unlock: the two semop calls every appended batch pays.
void BM_RingLockUnlock(benchmark::State& state) {
  BenchRing& br = bench_ring(state.range(0));
  if (!br.ok()) {
    state.SkipWithError("cannot create the ring");
    return;
  }
  for (auto _ : state) {
    ring_lock(br.ring());
    ring_unlock(br.ring());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingLockUnlock)->Arg(0);

struct ConsumerBoard {
  std::atomic<uint32_t> stop;
  std::atomic<uint64_t> taken;
};

// A producer here and a consumer in a forked process, as a worker and a data process run. The
// producer waits for room instead of dropping, so the figure is the rate that arrives.
void BM_RingTwoProcesses(benchmark::State& state) {
  BenchRing& br = bench_ring(state.range(0));
  if (!br.ok()) {
    state.SkipWithError("cannot create the ring");
    return;
  }
  Ring* ring = br.ring();
  void* shared =
      mmap(nullptr, sizeof(ConsumerBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  auto* board = new (shared) ConsumerBoard{};
  const pid_t consumer = fork();
  if (consumer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<FlowRecord> dest(kRingTakeMax);
    uint64_t taken = 0;
    for (;;) {
      const int n = ring_take(ring, kOwnDb, dest.data());
      taken += n;
      if (n == 0) {
        if (board->stop.load(std::memory_order_acquire) != 0 && ring_lane_occupancy(ring, kOwnDb) == 0) break;
        sched_yield();
      }
    }
    board->taken.store(taken, std::memory_order_release);
    _exit(0);
  }

  const std::vector<FlowRecord> batch = make_batch();
  CollectorCounters counters{};
  const uint32_t room = br.capacity() - kBatch;
  for (auto _ : state) {
    while (ring_lane_occupancy(ring, kOwnDb) > room) sched_yield();
    ring_append(ring, &counters, batch.data(), kBatch);
  }
  while (ring_lane_occupancy(ring, kOwnDb) != 0) sched_yield();
  board->stop.store(1, std::memory_order_release);
  waitpid(consumer, nullptr, 0);

  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(sizeof(FlowRecord)));
  state.counters["dropped"] = static_cast<double>(counters.total.num_fullbuf);
  state.counters["taken"] = static_cast<double>(board->taken.load());
  munmap(shared, sizeof(ConsumerBoard));
}
BENCHMARK(BM_RingTwoProcesses)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
