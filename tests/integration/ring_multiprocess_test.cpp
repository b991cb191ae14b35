// Producers and consumers in processes of their own moving records through one small ring, the way
// workers and data processes do: every record arrives once, in order, or is counted as dropped.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "ring/ring.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProducers = 4;
constexpr int kConsumers = 2;
constexpr int kVictim = kProducers;  // index of the producer that is killed while it runs
constexpr int kSenders = kProducers + 1;
constexpr auto kDeadline = std::chrono::seconds(120);

enum class ConsumerMode { kLive, kSlow, kPaused, kSecondPaused };

uint32_t shm_size_for(uint32_t slot_count) {
  return kRingOverhead + slot_count * sizeof(FlowRecord);
}

// Which consumer a record goes to: runs of g_owner_run records with a random owner each, so that
// batches hold records of both owners and runs of both alternate at the head of the ring (one
// collector's batch would be all one owner). Set before the children are forked.
uint32_t g_owner_run = 97;
uint32_t g_max_batch = 1000;  // batches of 1 to g_max_batch records
// A ring split into lanes for database ids 1 and 2: producers pace on the lane of 1, the live one.
bool g_split = false;
uint32_t g_lane_capacity = 0;
uint32_t owner_of(uint32_t seq) {
  return 1 + (((seq / g_owner_run) * 2654435761u) >> 31);
}

FlowRecord make_record(uint32_t producer, uint32_t seq) {
  FlowRecord r{};
  r.id_db = owner_of(seq);
  r.cid = producer;
  r.body.st = static_cast<int32_t>(seq);
  r.body.bytes = 5ull * seq + producer + 1;
  r.body.pck = seq % 13 + 1;
  r.body.sip = seq ^ (producer << 28) ^ 0x5a5a5a5au;
  r.body.app = ~seq;
  r.body.rt = producer * 7919u;
  r.body.et = static_cast<int32_t>(seq) + 59;
  return r;
}

struct SenderResult {
  std::atomic<uint32_t> sent;
  std::atomic<uint32_t> done;
  CollectorCounters counters;
};

struct ConsumerResult {
  uint64_t received;
  uint64_t errors;
  char first_error[200];
};

// Lives in an anonymous shared mapping, so that the children's results reach the test.
struct Board {
  std::atomic<uint32_t> consumers_go;
  std::atomic<uint32_t> producers_done;
  std::atomic<uint32_t> victim_gone;
  SenderResult senders[kSenders];
  ConsumerResult consumers[kConsumers];
};

class SharedBoard {
 public:
  // The board is followed by one received flag per record of every sender.
  explicit SharedBoard(uint32_t per_sender) : per_sender_(per_sender) {
    bytes_ = sizeof(Board) + static_cast<size_t>(kSenders) * per_sender;
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    board_ = p == MAP_FAILED ? nullptr : new (p) Board{};
  }
  ~SharedBoard() {
    if (board_ != nullptr) munmap(board_, bytes_);
  }
  Board* operator->() const { return board_; }
  Board* get() const { return board_; }
  uint8_t& flag(uint32_t sender, uint32_t seq) const {
    uint8_t* flags = reinterpret_cast<uint8_t*>(board_) + sizeof(Board);
    return flags[static_cast<size_t>(sender) * per_sender_ + seq];
  }

 private:
  uint32_t per_sender_;
  size_t bytes_ = 0;
  Board* board_ = nullptr;
};

// A fresh key for the semaphore set and segment of one test, removed again at its end.
class TestRing {
 public:
  explicit TestRing(uint32_t slot_count) : shm_size_(shm_size_for(slot_count)) {
    for (uint32_t i = 0; i < 4096; ++i) {
      key_ = static_cast<key_t>(0x76530000u + ((static_cast<uint32_t>(getpid()) * 97u + i) & 0xffffu));
      if (semget(key_, 1, 0600) < 0 && shmget(key_, 0, 0600) < 0) break;
    }
    bool sem_created = false, shm_created = false;
    created_ = ring_create(key_, shm_size_, slot_count, &ring_, &sem_created, &shm_created) == 0;
    sem_created_ = sem_created;
    shm_created_ = shm_created;
    if (created_) created_ = ring_map(&ring_) == 0;
    if (created_ && g_split) {
      const uint32_t ids[2] = {1, 2};
      created_ = ring_split(&ring_, ids, 2, 1000) == 2;
      // The test process stands for both data processes' presence; the children take.
      ring_claim_lane(&ring_, 1, static_cast<int>(getpid()));
      ring_claim_lane(&ring_, 2, static_cast<int>(getpid()));
      g_lane_capacity = (slot_count - kRingLaneSlots) / 2 - 1;
    }
  }
  ~TestRing() {
    ring_detach(&ring_);
    ring_destroy(&ring_, sem_created_, shm_created_);
  }
  bool ok() const { return created_; }
  key_t key() const { return key_; }
  uint32_t shm_size() const { return shm_size_; }
  Ring* ring() { return &ring_; }

 private:
  key_t key_ = IPC_PRIVATE;
  uint32_t shm_size_;
  Ring ring_{-1, -1, nullptr, 0};
  bool created_ = false;
  bool sem_created_ = false;
  bool shm_created_ = false;
};

// Runs `body` in a child that dies with the test process; the child's exit status is its result.
pid_t spawn(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    _exit(body());
  }
  return pid;
}

// Waits for every child until the deadline; kills what is left then. Returns the exit statuses
// (-1 for a child that had to be killed, 128+n for one that died of signal n).
std::vector<int> wait_all(const std::vector<pid_t>& pids, Clock::time_point deadline) {
  std::vector<int> status(pids.size(), -2);
  size_t left = pids.size();
  while (left > 0) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (status[i] != -2) continue;
      int raw = 0;
      if (waitpid(pids[i], &raw, WNOHANG) == pids[i]) {
        status[i] = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        --left;
      }
    }
    if (left == 0) break;
    if (Clock::now() > deadline) {
      for (size_t i = 0; i < pids.size(); ++i) {
        if (status[i] != -2) continue;
        kill(pids[i], SIGKILL);
        waitpid(pids[i], nullptr, 0);
        status[i] = -1;
      }
      break;
    }
    usleep(2000);
  }
  return status;
}

bool wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
  while (!done()) {
    if (Clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}

void attach_or_exit(const TestRing& test_ring, uint32_t slot_count, Ring* ring) {
  if (ring_attach(test_ring.key(), test_ring.shm_size(), slot_count, ring) != 0) _exit(10);
}

// A worker: appends its records in batches of 1 to 1000, as datagrams of varying size do. A paced
// one waits while the ring is more than half full, like exporters that send no faster than the
// consumers store; producers that do so at the same moment still overrun the ring now and then.
int run_producer(const TestRing& test_ring, uint32_t slot_count, Board* board, uint32_t sender,
                 uint32_t count, bool paced, Clock::time_point deadline) {
  Ring ring{};
  attach_or_exit(test_ring, slot_count, &ring);
  SenderResult& result = board->senders[sender];
  std::vector<FlowRecord> batch;
  batch.reserve(1000);
  uint32_t seq = 0;
  uint32_t batch_no = 0;
  while (seq < count) {
    if (Clock::now() > deadline) return 3;
    const bool busy = g_split ? ring_lane_occupancy(&ring, 1) > g_lane_capacity / 2
                              : ring_occupancy(&ring) > slot_count / 2;
    if (paced && busy) {
      usleep(50);
      continue;
    }
    const uint32_t size =
        std::min<uint32_t>(1 + (batch_no++ * 7919u + sender * 31u) % g_max_batch, count - seq);
    batch.clear();
    for (uint32_t i = 0; i < size; ++i) batch.push_back(make_record(sender, seq + i));
    if (ring_append(&ring, &result.counters, batch.data(), static_cast<int>(size)) != 0) return 4;
    seq += size;
    result.sent.store(seq, std::memory_order_release);
  }
  result.done.store(1, std::memory_order_release);
  ring_detach(&ring);
  return 0;
}

void note_error(ConsumerResult& result, const char* what, uint32_t sender, uint32_t seq) {
  if (result.errors++ == 0)
    snprintf(result.first_error, sizeof result.first_error, "%s: sender %u seq %u", what, sender, seq);
}

// A data process: takes its own runs until the producers are done and the ring is empty, checking
// every record it gets.
int run_consumer(const TestRing& test_ring, uint32_t slot_count, const SharedBoard& board, uint32_t index,
                 uint32_t per_sender, ConsumerMode mode, Clock::time_point deadline) {
  Ring ring{};
  attach_or_exit(test_ring, slot_count, &ring);
  const uint32_t own = index + 1;
  ConsumerResult& result = board->consumers[index];
  std::vector<FlowRecord> dest(kRingTakeMax);
  int64_t last[kSenders];
  for (int64_t& l : last) l = -1;

  if (mode == ConsumerMode::kPaused || (mode == ConsumerMode::kSecondPaused && index == 1)) {
    while (board->consumers_go.load(std::memory_order_acquire) == 0) {
      if (Clock::now() > deadline) return 3;
      usleep(1000);
    }
  }
  for (;;) {
    const int n = ring_take(&ring, own, dest.data());
    for (int i = 0; i < n; ++i) {
      const FlowRecord& r = dest[i];
      const uint32_t sender = r.cid;
      const uint32_t seq = static_cast<uint32_t>(r.body.st);
      if (sender >= kSenders || seq >= per_sender) {
        note_error(result, "out of range", sender, seq);
        continue;
      }
      const FlowRecord expected = make_record(sender, seq);
      if (std::memcmp(&expected, &r, sizeof r) != 0)
        note_error(result, "damaged or foreign record", sender, seq);
      if (static_cast<int64_t>(seq) <= last[sender]) note_error(result, "out of order", sender, seq);
      last[sender] = seq;
      uint8_t& flag = board.flag(sender, seq);
      if (flag != 0) note_error(result, "duplicate", sender, seq);
      flag = 1;
      ++result.received;
    }
    if (n == 0) {
      // Done only when every producer is and nothing is queued for anyone: the other consumer
      // can take its records only while this one takes its own.
      if (board->producers_done.load(std::memory_order_acquire) == kProducers &&
          board->victim_gone.load(std::memory_order_acquire) != 0 && ring_occupancy(&ring) == 0) {
        break;
      }
      if (Clock::now() > deadline) return 3;
      sched_yield();
    }
    if (mode == ConsumerMode::kSlow) usleep(1000);
  }
  ring_detach(&ring);
  return 0;
}

struct Scenario {
  uint32_t slot_count;
  uint32_t per_producer;
  ConsumerMode mode;
  bool paced;
  bool with_victim;
  uint32_t owner_run;
  uint32_t max_batch;
  bool split = false;
};

class RingMultiprocess : public testing::Test {
 protected:
  void SetUp() override {
    log_open("", LOG_TARGET_QUICK, 0);
    log_set_level(5);
  }

  // Runs the producers and consumers of `s`; checks that each record arrived once and in its
  // producer's order or was counted as dropped, to the record and to the byte and packet.
  void run(const Scenario& s) {
    const Clock::time_point deadline = Clock::now() + kDeadline;
    g_owner_run = s.owner_run;
    g_max_batch = s.max_batch;
    g_split = s.split;
    TestRing test_ring(s.slot_count);
    ASSERT_TRUE(test_ring.ok());
    SharedBoard board(s.per_producer);
    ASSERT_NE(nullptr, board.get());
    const uint32_t victim_count = s.per_producer;

    std::vector<pid_t> consumers;
    for (uint32_t c = 0; c < kConsumers; ++c) {
      consumers.push_back(spawn([&, c] {
        return run_consumer(test_ring, s.slot_count, board, c, s.per_producer, s.mode, deadline);
      }));
    }
    pid_t victim = -1;
    if (s.with_victim) {
      victim = spawn([&] {
        run_producer(test_ring, s.slot_count, board.get(), kVictim, victim_count, s.paced, deadline);
        pause();  // killed by the test whether it finished or not
        return 0;
      });
    }
    std::vector<pid_t> producers;
    for (uint32_t p = 0; p < kProducers; ++p) {
      producers.push_back(spawn([&, p] {
        const int rc =
            run_producer(test_ring, s.slot_count, board.get(), p, s.per_producer, s.paced, deadline);
        board->producers_done.fetch_add(1, std::memory_order_acq_rel);
        return rc;
      }));
    }

    if (victim > 0) {
      // Killed somewhere in its stream, whether or not it holds the semaphore just then.
      wait_until([&] { return board->senders[kVictim].sent.load() >= victim_count / 4; }, deadline);
      kill(victim, SIGKILL);
      waitpid(victim, nullptr, 0);
    }
    board->victim_gone.store(1, std::memory_order_release);
    const std::vector<int> producer_status = wait_all(producers, deadline);
    for (size_t p = 0; p < producer_status.size(); ++p) EXPECT_EQ(0, producer_status[p]) << "producer " << p;
    board->consumers_go.store(1, std::memory_order_release);
    const std::vector<int> consumer_status = wait_all(consumers, deadline);
    for (size_t c = 0; c < consumer_status.size(); ++c) EXPECT_EQ(0, consumer_status[c]) << "consumer " << c;

    for (uint32_t c = 0; c < kConsumers; ++c) {
      EXPECT_EQ(0u, board->consumers[c].errors) << board->consumers[c].first_error;
    }
    EXPECT_EQ(0u, ring_occupancy(test_ring.ring()));
    EXPECT_EQ(0, semctl(test_ring.ring()->sem_id, 0, GETVAL));

    uint64_t received_total = 0, dropped_total = 0;
    for (uint32_t p = 0; p < kProducers; ++p) {
      const SenderResult& sender = board->senders[p];
      ASSERT_EQ(s.per_producer, sender.sent.load());
      uint64_t missing = 0, missing_bytes = 0, missing_pck = 0;
      for (uint32_t seq = 0; seq < s.per_producer; ++seq) {
        if (board.flag(p, seq) != 0) continue;
        const FlowRecord r = make_record(p, seq);
        ++missing;
        missing_bytes += r.body.bytes;
        missing_pck += r.body.pck;
      }
      const CounterSet& total = sender.counters.total;
      const CounterSet& hour = sender.counters.hour;
      EXPECT_EQ(missing, total.num_fullbuf) << "producer " << p;
      EXPECT_EQ(missing_bytes, total.num_fullbufb) << "producer " << p;
      EXPECT_EQ(missing_pck, total.num_fullbufp) << "producer " << p;
      EXPECT_EQ(total.num_fullbuf, hour.num_fullbuf);
      EXPECT_EQ(total.num_fullbufb, hour.num_fullbufb);
      EXPECT_EQ(total.num_fullbufp, hour.num_fullbufp);
      received_total += s.per_producer - missing;
      dropped_total += total.num_fullbuf;
    }
    uint64_t victim_received = 0;
    for (uint32_t seq = 0; seq < victim_count && s.with_victim; ++seq)
      victim_received += board.flag(kVictim, seq);
    EXPECT_EQ(received_total + victim_received, board->consumers[0].received + board->consumers[1].received);
    if (s.mode == ConsumerMode::kPaused) {
      // Nobody took anything while the producers ran: exactly one ring's capacity arrived.
      EXPECT_EQ(s.slot_count - 1, received_total);
      EXPECT_EQ(uint64_t{kProducers} * s.per_producer - (s.slot_count - 1), dropped_total);
    }
    if (s.mode == ConsumerMode::kSecondPaused) {
      // Database id 2 took nothing while the producers ran and got exactly its lane's capacity;
      // database id 1, paced on its own lane, lost nothing to it.
      uint64_t got[3] = {0, 0, 0}, sent[3] = {0, 0, 0};
      for (uint32_t p = 0; p < kProducers; ++p) {
        for (uint32_t seq = 0; seq < s.per_producer; ++seq) {
          ++sent[owner_of(seq)];
          got[owner_of(seq)] += board.flag(p, seq);
        }
      }
      EXPECT_EQ(sent[1], got[1]);
      EXPECT_EQ(g_lane_capacity, got[2]);
    }
    printf("[ info ] %u slots: %llu received, %llu dropped, victim %llu received\n", s.slot_count,
           static_cast<unsigned long long>(received_total), static_cast<unsigned long long>(dropped_total),
           static_cast<unsigned long long>(victim_received));
  }
};

TEST_F(RingMultiprocess, LiveConsumersGetEveryRecordOnceOrItIsCounted) {
  run({4099, 750000, ConsumerMode::kLive, true, true, 97, 1000});
}

// A ring that is full nearly all the time, owners changing from record to record: a consumer often
// finds the read position moved on by the other one, and the slot refilled, by the time it looks.
TEST_F(RingMultiprocess, TinyFullRingWithOwnersAlternatingPerRecord) {
  run({5, 30000, ConsumerMode::kLive, true, false, 1, 2});
}

TEST_F(RingMultiprocess, SlowConsumersLeaveDropsCountedExactly) {
  run({257, 200000, ConsumerMode::kSlow, false, false, 97, 1000});
}

TEST_F(RingMultiprocess, ConsumersThatNeverRanLeaveExactlyOneRingFull) {
  run({509, 50000, ConsumerMode::kPaused, false, false, 97, 1000});
}

// One database id's data process takes nothing (its server away) while the producers run: the
// other database id's flows all arrive, in their producer's order, beside it in a split ring.
TEST_F(RingMultiprocess, SplitRingKeepsOneDatabaseIdFlowingWhileTheOtherIsPaused) {
  run({kRingLaneSlots + 2 * 8192, 200000, ConsumerMode::kSecondPaused, true, false, 97, 1000, true});
  g_split = false;
}

TEST_F(RingMultiprocess, ProducerKilledWhileHoldingTheSemaphoreDoesNotBlockTheOthers) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  constexpr uint32_t kSlots = 64;
  TestRing test_ring(kSlots);
  ASSERT_TRUE(test_ring.ok());
  int ready[2];
  ASSERT_EQ(0, pipe(ready));

  const pid_t holder = spawn([&] {
    Ring ring{};
    attach_or_exit(test_ring, kSlots, &ring);
    if (ring_lock(&ring) != 0) return 4;
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) return 5;
    for (;;) pause();
  });
  close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&pfd, 1, 30000)) << "the holder never took the semaphore";
  close(ready[0]);
  EXPECT_EQ(1, semctl(test_ring.ring()->sem_id, 0, GETVAL));
  kill(holder, SIGKILL);
  const std::vector<int> holder_status = wait_all({holder}, deadline);
  EXPECT_EQ(128 + SIGKILL, holder_status[0]);
  EXPECT_EQ(0, semctl(test_ring.ring()->sem_id, 0, GETVAL));

  const pid_t producer = spawn([&] {
    Ring ring{};
    attach_or_exit(test_ring, kSlots, &ring);
    CollectorCounters counters{};
    std::vector<FlowRecord> records;
    for (uint32_t seq = 0; seq < 10; ++seq) records.push_back(make_record(0, seq));
    return ring_append(&ring, &counters, records.data(), 10) == 0 ? 0 : 4;
  });
  EXPECT_EQ(0, wait_all({producer}, deadline)[0]) << "a producer is blocked by the dead holder";

  // Both owners take in turn, as two data processes would.
  std::vector<FlowRecord> dest(2 * kRingTakeMax);
  int taken = 0;
  for (uint32_t owner = 1; taken < 10 && Clock::now() < deadline; owner = 3 - owner) {
    taken += ring_take(test_ring.ring(), owner, dest.data() + taken);
  }
  ASSERT_EQ(10, taken);
  for (uint32_t seq = 0; seq < 10; ++seq) {
    const FlowRecord expected = make_record(0, seq);
    bool found = false;
    for (int i = 0; i < taken; ++i) found = found || std::memcmp(&expected, &dest[i], sizeof expected) == 0;
    EXPECT_TRUE(found) << seq;
  }
}

}  // namespace
