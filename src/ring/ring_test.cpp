#include "ring/ring.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/log.h"
#include "ring/ring_detail.h"

namespace {

uint32_t segment_size(uint32_t slot_count) {
  return kRingOverhead + slot_count * sizeof(FlowRecord);
}

FlowRecord make_record(uint32_t id_db, uint32_t seq) {
  FlowRecord r{};
  r.id_db = id_db;
  r.cid = seq;
  r.body.st = static_cast<int32_t>(seq);
  r.body.bytes = 3ull * seq + 1;
  r.body.pck = seq + 7ull;
  r.body.sip = ~seq;
  r.body.et = static_cast<int32_t>(seq) + 60;
  return r;
}

std::vector<FlowRecord> make_records(uint32_t id_db, uint32_t first_seq, int count) {
  std::vector<FlowRecord> records;
  for (int i = 0; i < count; ++i) records.push_back(make_record(id_db, first_seq + i));
  return records;
}

bool same_record(const FlowRecord& a, const FlowRecord& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string format(const char* fmt, unsigned a, unsigned b) {
  char line[200];
  snprintf(line, sizeof line, fmt, a, b);
  return line;
}

// A key that names no semaphore set and no segment right now.
key_t unused_key() {
  for (uint32_t i = 0; i < 4096; ++i) {
    const key_t key =
        static_cast<key_t>(0x76520000u + ((static_cast<uint32_t>(getpid()) * 131u + i) & 0xffffu));
    if (semget(key, 1, 0600) < 0 && errno == ENOENT && shmget(key, 0, 0600) < 0 && errno == ENOENT)
      return key;
  }
  ADD_FAILURE() << "no free IPC key";
  return IPC_PRIVATE;
}

int semaphore_value(int sem_id) {
  return semctl(sem_id, 0, GETVAL);
}
bool semaphore_exists(int sem_id) {
  return semctl(sem_id, 0, GETVAL) >= 0;
}
bool segment_exists(int shm_id) {
  shmid_ds info{};
  return shmctl(shm_id, IPC_STAT, &info) == 0;
}

// Standard error of the code under test, with every log line as a bare message.
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() { take(); }
  std::string take() {
    if (active_) {
      text_ = testing::internal::GetCapturedStderr();
      active_ = false;
    }
    return text_;
  }

 private:
  bool active_ = true;
  std::string text_;
};

// Every semaphore set and segment a test makes is removed at its end, whether it passed or not.
class RingTest : public testing::Test {
 protected:
  void SetUp() override {
    log_open("", LOG_TARGET_QUICK, 0);
    log_set_level(7);
  }

  void TearDown() override {
    for (Ring& ring : rings_) ring_detach(&ring);
    for (int id : sems_) semctl(id, 0, IPC_RMID);
    for (int id : shms_) shmctl(id, IPC_RMID, nullptr);
  }

  void track(const Ring& ring) {
    if (ring.sem_id >= 0) sems_.push_back(ring.sem_id);
    if (ring.shm_id >= 0) shms_.push_back(ring.shm_id);
  }
  void track_segment(int shm_id) {
    if (shm_id >= 0) shms_.push_back(shm_id);
  }
  void track_semaphore(int sem_id) {
    if (sem_id >= 0) sems_.push_back(sem_id);
  }

  // ring_create under `key`, tracked for removal. Returns ring_create's result.
  int create(key_t key, uint32_t shm_size, Ring* ring, bool* sem_created, bool* shm_created) {
    const int rc = ring_create(key, shm_size, ring_slot_count(shm_size), ring, sem_created, shm_created);
    track(*ring);
    return rc;
  }

  // An attached private ring of `slot_count` slots.
  Ring* make_ring(uint32_t slot_count) {
    Ring ring{};
    bool sem_created = false;
    bool shm_created = false;
    EXPECT_EQ(0, create(IPC_PRIVATE, segment_size(slot_count), &ring, &sem_created, &shm_created));
    EXPECT_EQ(slot_count, ring.slot_count);
    EXPECT_EQ(0, ring_map(&ring));
    rings_.push_back(ring);
    return &rings_.back();
  }

  int append(Ring* ring, const std::vector<FlowRecord>& records) {
    return ring_append(ring, &counters_, records.data(), static_cast<int>(records.size()));
  }

  // Takes for `id_db` and returns what was taken.
  std::vector<FlowRecord> take(Ring* ring, uint32_t id_db) {
    std::vector<FlowRecord> dest(kRingTakeMax);
    const int n = ring_take(ring, id_db, dest.data());
    dest.resize(n);
    return dest;
  }

  static uint32_t read_index(const Ring* ring) { return ring_detail::header(ring)->read_index; }
  static uint32_t write_index(const Ring* ring) { return ring_detail::header(ring)->write_index; }

  CollectorCounters counters_{};

 private:
  std::deque<Ring> rings_;  // stable addresses for the handles given out
  std::vector<int> sems_;
  std::vector<int> shms_;
};

TEST(RingSize, SlotCountLeavesRoomForHeaderAndTail) {
  struct Case {
    uint32_t shm_size;
    uint32_t slot_count;
  };
  const Case cases[] = {
      {50000000, 624997}, {10000000, 124997},     {2000000000, 24999997},
      {184 + 3 * 80, 3},  {184 + 3 * 80 + 79, 3}, {183, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.slot_count, ring_slot_count(c.shm_size)) << c.shm_size;
}

TEST(RingFill, CountFollowsTheIndexesAroundTheEnd) {
  struct Case {
    uint32_t read_index, write_index, slot_count, fill;
  };
  const Case cases[] = {
      {20, 10, 100, 90}, {10, 20, 100, 10}, {7, 7, 100, 0},
      {0, 99, 100, 99},  {1, 0, 100, 99},   {0, 624996, 624997, 624996},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fill, ring_fill_count(c.read_index, c.write_index, c.slot_count))
        << c.read_index << " " << c.write_index;
  }
}

TEST(RingFill, AverageRestartsWithWeightOneIn31AfterSample900) {
  uint32_t max = 0, avg = 0, count = 0;
  ring_fill_update(&max, &avg, &count, 40);
  EXPECT_EQ(40u, avg);  // the first sample is the average
  EXPECT_EQ(1u, count);
  for (int i = 2; i <= 899; ++i) ring_fill_update(&max, &avg, &count, 100);
  EXPECT_EQ(899u, count);
  ring_fill_update(&max, &avg, &count, 100);
  EXPECT_EQ(30u, count);  // sample 900
  const uint32_t before = avg;
  ring_fill_update(&max, &avg, &count, 3200);
  EXPECT_EQ((before * 30 + 3200) / 31, avg);
  EXPECT_EQ(31u, count);
  EXPECT_EQ(3200u, max);
}

TEST(RingFill, AverageOfLargeFillsDoesNotOverflow) {
  uint32_t max = 2000000000, avg = 2000000000, count = 10;
  ring_fill_update(&max, &avg, &count, 1999999989);
  EXPECT_EQ(1999999999u, avg);
  EXPECT_EQ(2000000000u, max);
}

TEST(RingIpcKey, FallsBackToTheStaticKeyWhenThePathIsMissing) {
  log_open("", LOG_TARGET_QUICK, 0);
  log_set_level(7);
  StderrCapture capture;
  EXPECT_EQ(static_cast<key_t>(0xFEDC6789u), ring_ipc_key("/nonexistent/velmd.pid", 1));
  EXPECT_EQ("error while initializing IPC key [2]; using static key 0xFEDC6789\n", capture.take());
}

TEST(RingIpcKey, UsesTheLowEightBitsOfTheUnit) {
  const char* path = "/";
  EXPECT_EQ(ftok(path, 1), ring_ipc_key(path, 1));
  EXPECT_EQ(ftok(path, 1), ring_ipc_key(path, 257));
  EXPECT_NE(ring_ipc_key(path, 1), ring_ipc_key(path, 2));
}

TEST_F(RingTest, CreateLeavesAnEmptyDetachedRingAndReportsItsCapacity) {
  const key_t key = unused_key();
  Ring ring{};
  bool sem_created = false, shm_created = false;
  StderrCapture capture;
  ASSERT_EQ(0, create(key, 50000000, &ring, &sem_created, &shm_created));
  const std::string log = capture.take();
  EXPECT_TRUE(sem_created);
  EXPECT_TRUE(shm_created);
  EXPECT_EQ(nullptr, ring.addr);
  EXPECT_EQ(624997u, ring.slot_count);
  EXPECT_EQ(format("assigned semaphore with id %u (key: 0x%08x)\n", ring.sem_id, key) +
                format("assigned shared memory with id %u (key: 0x%08x)\n", ring.shm_id, key) +
                "prepared ring buffer for 624996 flows\n",
            log);
  EXPECT_EQ(0, semaphore_value(ring.sem_id));

  Ring child{};
  ASSERT_EQ(0, ring_attach(key, 50000000, 624997, &child));
  EXPECT_EQ(ring.sem_id, child.sem_id);
  EXPECT_EQ(ring.shm_id, child.shm_id);
  EXPECT_EQ(0u, read_index(&child));
  EXPECT_EQ(0u, write_index(&child));
  EXPECT_EQ(0u, ring_occupancy(&child));
  EXPECT_EQ(0, ring_detach(&child));
  EXPECT_EQ(nullptr, child.addr);
}

// What tells another unit's ring from a leftover: the segments a process created, by key.
TEST_F(RingTest, KeysOfAProcessAreTheKeysOfTheSegmentsItCreated) {
  const key_t key = unused_key();
  Ring ring{};
  bool sem_created = false, shm_created = false;
  ASSERT_EQ(0, create(key, segment_size(16), &ring, &sem_created, &shm_created));
  key_t keys[64];
  const int n = ring_keys_of(getpid(), keys, 64);
  EXPECT_NE(keys + n, std::find(keys, keys + n, key));
  EXPECT_EQ(0, ring_keys_of(1, keys, 64));  // init makes no segment
  EXPECT_EQ(0, ring_keys_of(getpid(), keys, 0));
}

TEST_F(RingTest, CreateReplacesObjectsLeftUnderTheKey) {
  const key_t key = unused_key();
  const uint32_t size = segment_size(16);
  Ring old_ring{};
  bool sem_created = false, shm_created = false;
  ASSERT_EQ(0, create(key, size, &old_ring, &sem_created, &shm_created));
  ASSERT_EQ(0, ring_map(&old_ring));
  ASSERT_EQ(0, append(&old_ring, make_records(1, 0, 5)));
  ASSERT_EQ(0, ring_lock(&old_ring));  // a holder that never let go must not survive either
  ASSERT_EQ(0, ring_detach(&old_ring));

  Ring ring{};
  StderrCapture capture;
  ASSERT_EQ(0, create(key, size, &ring, &sem_created, &shm_created));
  const std::string log = capture.take();
  EXPECT_TRUE(sem_created);
  EXPECT_TRUE(shm_created);
  EXPECT_EQ(std::string("cannot initialize semaphore [17]\n") +
                format("assigned semaphore with id %u (key: 0x%08x)\n", ring.sem_id, key) +
                "cannot initialize shared memory [17]\n" +
                format("assigned shared memory with id %u (key: 0x%08x)\n", ring.shm_id, key) +
                "prepared ring buffer for 15 flows\n",
            log);
  EXPECT_FALSE(semaphore_exists(old_ring.sem_id));
  EXPECT_FALSE(segment_exists(old_ring.shm_id));
  EXPECT_EQ(0, semaphore_value(ring.sem_id));

  Ring child{};
  ASSERT_EQ(0, ring_attach(key, size, 16, &child));
  EXPECT_EQ(0u, ring_occupancy(&child));
  EXPECT_EQ(0u, write_index(&child));
  ring_detach(&child);
}

TEST_F(RingTest, LeftOverSmallerSegmentIsFatalAndOnlyTheSemaphoreIsRemoved) {
  const key_t key = unused_key();
  const int leftover = shmget(key, 1000, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(leftover, 0);
  track_segment(leftover);

  Ring ring{};
  bool sem_created = false, shm_created = false;
  StderrCapture capture;
  EXPECT_EQ(-2, create(key, 2000, &ring, &sem_created, &shm_created));
  const std::string log = capture.take();
  EXPECT_TRUE(sem_created);
  EXPECT_FALSE(shm_created);
  EXPECT_NE(std::string::npos,
            log.find("cannot initialize shared memory [17]\nerror re-initializing shared memory [22]\n"))
      << log;

  const int sem_id = ring.sem_id;
  EXPECT_EQ(0, ring_destroy(&ring, sem_created, shm_created));
  EXPECT_FALSE(semaphore_exists(sem_id));
  EXPECT_TRUE(segment_exists(leftover));
}

TEST_F(RingTest, DestroyLogsObjectsThatAreAlreadyGone) {
  Ring ring{};
  bool sem_created = false, shm_created = false;
  ASSERT_EQ(0, create(IPC_PRIVATE, segment_size(4), &ring, &sem_created, &shm_created));
  Ring copy = ring;
  ASSERT_EQ(0, ring_destroy(&ring, true, true));
  EXPECT_FALSE(semaphore_exists(copy.sem_id));
  EXPECT_FALSE(segment_exists(copy.shm_id));

  StderrCapture capture;
  EXPECT_EQ(-1, ring_destroy(&copy, true, true));
  EXPECT_EQ("error while destroying shared memory\nerror while destroying semaphore\n", capture.take());
}

TEST_F(RingTest, AttachReportsWhichObjectIsMissing) {
  const key_t key = unused_key();
  Ring ring{};
  {
    StderrCapture capture;
    EXPECT_EQ(-1, ring_attach(key, 1000, 10, &ring));
    EXPECT_EQ("error while initializing semaphore [2]\n", capture.take());
  }
  const int sem_id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(sem_id, 0);
  track_semaphore(sem_id);
  {
    StderrCapture capture;
    EXPECT_EQ(-1, ring_attach(key, 1000, 10, &ring));
    EXPECT_EQ("error while initializing shared memory [2]\n", capture.take());
  }
  Ring gone{-1, -1, nullptr, 10};
  {
    StderrCapture capture;
    EXPECT_EQ(-1, ring_map(&gone));
    EXPECT_EQ("error while attaching shared memory [22]\n", capture.take());
    EXPECT_EQ(nullptr, gone.addr);
  }
}

TEST_F(RingTest, AttachedProcessesShareRecords) {
  const key_t key = unused_key();
  Ring master{};
  bool sem_created = false, shm_created = false;
  ASSERT_EQ(0, create(key, segment_size(32), &master, &sem_created, &shm_created));
  Ring worker{}, data{};
  ASSERT_EQ(0, ring_attach(key, segment_size(32), 32, &worker));
  ASSERT_EQ(0, ring_attach(key, segment_size(32), 32, &data));
  const std::vector<FlowRecord> sent = make_records(4, 0, 20);
  ASSERT_EQ(0, append(&worker, sent));
  // Reading the pages in changes nothing, even with records queued; a slot count beyond the
  // segment reads no further than the segment.
  ring_touch(&worker);
  Ring beyond = data;
  beyond.slot_count = 1u << 20;
  ring_touch(&beyond);
  const std::vector<FlowRecord> got = take(&data, 4);
  ASSERT_EQ(sent.size(), got.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(same_record(sent[i], got[i])) << i;
  ring_detach(&worker);
  ring_detach(&data);
}

TEST_F(RingTest, FullRingDropsAndCountsEveryRecordThatDoesNotFit) {
  Ring* ring = make_ring(8);
  const std::vector<FlowRecord> sent = make_records(1, 0, 10);
  ASSERT_EQ(0, append(ring, sent));
  EXPECT_EQ(7u, ring_occupancy(ring));

  CollectorCounters expected{};
  for (int i = 7; i < 10; ++i) {
    for (CounterSet* set : {&expected.total, &expected.hour}) {
      set->num_fullbuf += 1;
      set->num_fullbufb += sent[i].body.bytes;
      set->num_fullbufp += sent[i].body.pck;
    }
  }
  EXPECT_EQ(0, std::memcmp(&expected, &counters_, sizeof expected));

  // A full ring takes nothing more, one record at a time either.
  ASSERT_EQ(0, append(ring, make_records(1, 10, 1)));
  EXPECT_EQ(4u, counters_.total.num_fullbuf);
  EXPECT_EQ(4u, counters_.hour.num_fullbuf);

  const std::vector<FlowRecord> got = take(ring, 1);
  ASSERT_EQ(7u, got.size());
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(same_record(sent[i], got[i])) << i;

  // Freed slots take records again.
  ASSERT_EQ(0, append(ring, make_records(1, 11, 3)));
  EXPECT_EQ(3u, ring_occupancy(ring));
  EXPECT_EQ(4u, counters_.total.num_fullbuf);
}

TEST_F(RingTest, FullRingIsLoggedAtTheFirstDropAndThenEveryTenThousandth) {
  Ring* ring = make_ring(3);
  ASSERT_EQ(0, append(ring, make_records(1, 0, 2)));
  const std::vector<FlowRecord> batch = make_records(1, 100, 1000);
  StderrCapture capture;
  ASSERT_EQ(0, append(ring, make_records(1, 2, 1)));
  EXPECT_EQ(1, count_of(capture.take(), "shared memory is full"));
  StderrCapture more;
  for (int i = 0; i < 9; ++i) ASSERT_EQ(0, append(ring, batch));
  ASSERT_EQ(0, ring_append(ring, &counters_, batch.data(), 999));  // drops 2 .. 10000
  EXPECT_EQ("", more.take());
  EXPECT_EQ(10000u, counters_.total.num_fullbuf);
  StderrCapture next;
  ASSERT_EQ(0, append(ring, make_records(1, 3, 2)));  // drops 10001 and 10002
  EXPECT_EQ("shared memory is full [3 items]\n", next.take());
}

TEST_F(RingTest, EmptyRingTakesNothing) {
  Ring* ring = make_ring(4);
  EXPECT_TRUE(take(ring, 1).empty());
  ASSERT_EQ(0, append(ring, make_records(1, 0, 2)));
  EXPECT_EQ(2u, take(ring, 1).size());
  EXPECT_TRUE(take(ring, 1).empty());
  EXPECT_EQ(read_index(ring), write_index(ring));
}

TEST_F(RingTest, TakeStopsBeforeAForeignRecord) {
  Ring* ring = make_ring(16);
  const uint32_t owners[] = {1, 1, 1, 2, 1};
  std::vector<FlowRecord> sent;
  for (uint32_t i = 0; i < 5; ++i) sent.push_back(make_record(owners[i], i));
  ASSERT_EQ(0, append(ring, sent));

  struct Step {
    uint32_t id_db;
    size_t taken;
    uint32_t first_seq;
    uint32_t read_index_after;
  };
  const Step steps[] = {{1, 3, 0, 3}, {1, 0, 0, 3}, {3, 0, 0, 3}, {2, 1, 3, 4},
                        {2, 0, 0, 4}, {1, 1, 4, 5}, {1, 0, 0, 5}};
  for (const Step& s : steps) {
    const std::vector<FlowRecord> got = take(ring, s.id_db);
    ASSERT_EQ(s.taken, got.size()) << "id_db " << s.id_db << " at " << s.read_index_after;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_record(sent[s.first_seq + i], got[i]));
    EXPECT_EQ(s.read_index_after, read_index(ring));
  }
}

TEST_F(RingTest, TwelveThousandOwnRecordsTakeTwoPasses) {
  Ring* ring = make_ring(12500);
  for (uint32_t b = 0; b < 12; ++b) ASSERT_EQ(0, append(ring, make_records(6, b * 1000, 1000)));
  ASSERT_EQ(12000u, ring_occupancy(ring));
  const std::vector<FlowRecord> first = take(ring, 6);
  ASSERT_EQ(10000u, first.size());
  EXPECT_EQ(0u, first.front().cid);
  EXPECT_EQ(9999u, first.back().cid);
  const std::vector<FlowRecord> second = take(ring, 6);
  ASSERT_EQ(2000u, second.size());
  EXPECT_EQ(10000u, second.front().cid);
  EXPECT_EQ(11999u, second.back().cid);
  EXPECT_TRUE(take(ring, 6).empty());
}

// An IPv6 flow: its record and its extension slot.
std::vector<FlowRecord> make_ipv6_pair(uint32_t id_db, uint32_t seq) {
  FlowRecord r = make_record(id_db, seq);
  r.body.kind = kFlowIpv6;
  r.body.sip = 0;
  FlowExt x{};
  x.kind = kFlowExtSlot;
  for (int i = 0; i < 16; ++i) x.sip6[i] = static_cast<uint8_t>(seq + i);
  FlowRecord e{};
  e.id_db = id_db;
  e.cid = seq;
  put_flow_ext(e, x);
  return {r, e};
}

TEST_F(RingTest, Ipv6RecordAndItsExtensionTravelTogether) {
  struct Case {
    const char* name;
    uint32_t slots;
    std::vector<int> kinds;  // 4 or 6 per flow, in batch order
    size_t stored;           // slots stored
    uint64_t dropped;        // flows counted as dropped
  };
  const Case cases[] = {
      {"mixed batch fits", 16, {4, 6, 4, 6, 6}, 8, 0},
      {"pair does not fit in the last free slot", 5, {4, 4, 4, 6}, 3, 1},
      {"a later IPv4 record still fits after a dropped pair", 5, {4, 4, 6, 4}, 4, 1},
      {"pair fills the ring exactly", 5, {4, 4, 6}, 4, 0},
  };
  for (const Case& k : cases) {
    counters_ = CollectorCounters{};
    Ring* ring = make_ring(k.slots);
    std::vector<FlowRecord> batch;
    uint32_t seq = 0;
    for (int kind : k.kinds) {
      if (kind == 4) {
        batch.push_back(make_record(1, seq));
      } else {
        for (const FlowRecord& r : make_ipv6_pair(1, seq)) batch.push_back(r);
      }
      ++seq;
    }
    ASSERT_EQ(0, append(ring, batch)) << k.name;
    EXPECT_EQ(k.stored, ring_occupancy(ring)) << k.name;
    EXPECT_EQ(k.dropped, counters_.total.num_fullbuf) << k.name;
    const std::vector<FlowRecord> got = take(ring, 1);
    ASSERT_EQ(k.stored, got.size()) << k.name;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].body.kind == kFlowIpv6) {
        ASSERT_LT(i + 1, got.size()) << k.name;
        EXPECT_EQ(kFlowExtSlot, got[i + 1].body.kind) << k.name;
        EXPECT_EQ(got[i].cid, got[i + 1].cid) << k.name;
        EXPECT_EQ(static_cast<uint8_t>(got[i].cid), flow_ext_of(got[i + 1]).sip6[0]) << k.name;
      }
    }
  }
}

// A take never ends between a record and its extension, even at its limit of records.
TEST_F(RingTest, TakeLimitDoesNotSplitAnIpv6Pair) {
  Ring* ring = make_ring(12500);
  std::vector<FlowRecord> batch = make_records(6, 0, 999);
  ASSERT_EQ(0, append(ring, batch));
  for (uint32_t b = 1; b < 10; ++b) ASSERT_EQ(0, append(ring, make_records(6, b * 1000, 1000)));
  // 9999 records, then a pair at the 10000th and 10001st places.
  ASSERT_EQ(0, append(ring, make_ipv6_pair(6, 77)));
  ASSERT_EQ(0, append(ring, make_records(6, 20000, 5)));
  const std::vector<FlowRecord> first = take(ring, 6);
  ASSERT_EQ(9999u, first.size());
  const std::vector<FlowRecord> second = take(ring, 6);
  ASSERT_EQ(7u, second.size());
  EXPECT_EQ(kFlowIpv6, second[0].body.kind);
  EXPECT_EQ(kFlowExtSlot, second[1].body.kind);
}

TEST_F(RingTest, IndexesWrapAroundTheEndOfTheRing) {
  Ring* ring = make_ring(5);
  uint32_t seq = 0;
  for (int round = 0; round < 12; ++round) {
    ASSERT_EQ(0, append(ring, make_records(1, seq, 3)));
    EXPECT_EQ(3u, ring_occupancy(ring)) << round;
    const std::vector<FlowRecord> got = take(ring, 1);
    ASSERT_EQ(3u, got.size()) << round;
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(seq + i, got[i].cid);
    seq += 3;
    EXPECT_EQ(seq % 5, read_index(ring));
  }
  // read_index 1 now: four records fill the ring across its end, the fifth is dropped.
  ASSERT_EQ(1u, read_index(ring));
  ASSERT_EQ(0, append(ring, make_records(1, seq, 5)));
  EXPECT_EQ(0u, write_index(ring));
  EXPECT_EQ(4u, ring_occupancy(ring));
  EXPECT_EQ(1u, counters_.total.num_fullbuf);
  const std::vector<FlowRecord> got = take(ring, 1);
  ASSERT_EQ(4u, got.size());
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(seq + i, got[i].cid);
  EXPECT_EQ(0u, read_index(ring));
}

TEST_F(RingTest, StaleReadPositionTakesNothing) {
  // A consumer read the read position 0 while the record there belonged to another consumer; before
  // it looks at the slot, that consumer takes its records and a producer wraps around and puts one of
  // ours into slot 0.
  Ring* ring = make_ring(4);
  ASSERT_EQ(0, append(ring, make_records(2, 0, 3)));
  const uint32_t seen = read_index(ring);
  ASSERT_EQ(3u, take(ring, 2).size());
  ASSERT_EQ(0, append(ring, make_records(1, 10, 2)));
  ASSERT_EQ(3u, read_index(ring));
  ASSERT_EQ(1u, ring_detail::slots(ring)[0].id_db);

  std::vector<FlowRecord> dest(kRingTakeMax);
  EXPECT_EQ(0, ring_detail::take_from(ring, 1, dest.data(), seen));
  EXPECT_EQ(3u, read_index(ring));
  const std::vector<FlowRecord> got = take(ring, 1);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(10u, got[0].cid);
  EXPECT_EQ(11u, got[1].cid);
}

TEST_F(RingTest, LockHoldsTheSemaphoreUntilUnlock) {
  Ring* ring = make_ring(4);
  ASSERT_EQ(0, ring_lock(ring));
  EXPECT_EQ(1, semaphore_value(ring->sem_id));
  ASSERT_EQ(0, ring_unlock(ring));
  EXPECT_EQ(0, semaphore_value(ring->sem_id));
}

TEST_F(RingTest, LockFailuresAreReportedAndAppendLeavesTheRingAlone) {
  Ring* ring = make_ring(4);
  Ring broken = *ring;
  const int sem_id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  ASSERT_GE(sem_id, 0);
  ASSERT_EQ(0, semctl(sem_id, 0, IPC_RMID));
  broken.sem_id = sem_id;

  StderrCapture capture;
  EXPECT_EQ(-1, ring_lock(&broken));
  EXPECT_EQ(-1, ring_unlock(&broken));
  EXPECT_EQ(-1, append(&broken, make_records(1, 0, 3)));
  EXPECT_EQ(
      "semaphore lock operation failed [22]\nsemaphore unlock operation failed [22]\n"
      "semaphore lock operation failed [22]\n",
      capture.take());
  EXPECT_EQ(0u, ring_occupancy(ring));
  EXPECT_EQ(0u, counters_.total.num_fullbuf);
}

}  // namespace

// ---- Lanes: a ring split per database id ----

// `ring` split into lanes for `ids`, every lane claimed by this process.
Ring* split_ring(Ring* ring, const std::vector<uint32_t>& ids, uint32_t grace) {
  EXPECT_EQ(static_cast<int>(ids.size()), ring_split(ring, ids.data(), static_cast<int>(ids.size()), grace));
  for (uint32_t id : ids) ring_claim_lane(ring, id, static_cast<int>(getpid()));
  return ring;
}

TEST_F(RingTest, SplitGivesEachDatabaseIdAnEqualLaneAfterTheLaneTable) {
  Ring* ring = make_ring(kRingLaneSlots + 3 * 10 + 2);
  const std::vector<uint32_t> ids = {7, 0, 7, 3};  // the duplicate takes no lane
  {
    StderrCapture log;
    ASSERT_EQ(3, ring_split(ring, ids.data(), 4, 5));
    EXPECT_EQ(1, count_of(log.take(), "database id 3 has 11 flows of the ring buffer"));
  }
  const RingLane* lanes = ring_detail::lanes(ring);
  EXPECT_EQ(kRingLaneSlots, lanes[0].base);
  EXPECT_EQ(7u, lanes[0].id_db);
  EXPECT_EQ(10u, lanes[0].size);
  EXPECT_EQ(lanes[0].base + 10, lanes[1].base);
  EXPECT_EQ(lanes[1].base + 10, lanes[2].base);
  EXPECT_EQ(12u, lanes[2].size);  // the remainder goes to the last lane
  EXPECT_EQ(ring->slot_count, lanes[2].base + lanes[2].size);

  std::vector<uint32_t> many;
  for (uint32_t i = 0; i <= static_cast<uint32_t>(kRingLaneMax); ++i) many.push_back(i);
  Ring* other = make_ring(1000);
  StderrCapture log;
  EXPECT_EQ(-1, ring_split(other, many.data(), static_cast<int>(many.size()), 5));
  EXPECT_EQ(1, count_of(log.take(), "the ring stays shared by all of them"));
  EXPECT_EQ(0u, ring_detail::header(other)->lane_count);
}

// The point of the lanes: a database id whose data process does not take (paused by an outage,
// slow) fills its own lane and never stops another database id.
TEST_F(RingTest, FullLaneOfOneDatabaseIdNeverStopsAnother) {
  Ring* ring = split_ring(make_ring(kRingLaneSlots + 2 * 50), {0, 1}, 0);
  // Database id 1 is never taken; its lane holds 49 and drops the rest.
  for (uint32_t round = 0; round < 10; ++round) {
    std::vector<FlowRecord> batch = make_records(1, round * 20, 20);
    const std::vector<FlowRecord> own = make_records(0, round * 30, 30);
    batch.insert(batch.begin() + 10, own.begin(), own.end());  // runs of both ids in one batch
    ASSERT_EQ(0, append(ring, batch));
    const std::vector<FlowRecord> got = take(ring, 0);
    ASSERT_EQ(30u, got.size()) << round;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_record(own[i], got[i])) << round << " " << i;
  }
  EXPECT_EQ(200u - 49u, counters_.total.num_fullbuf);
  EXPECT_EQ(0u, counters_.total.num_nocons);
  EXPECT_EQ(49u, ring_lane_occupancy(ring, 1));
  EXPECT_EQ(0u, ring_lane_occupancy(ring, 0));
  EXPECT_EQ(49u, ring_occupancy(ring));
  // Once it answers again, database id 1 gets what its lane held, in order.
  const std::vector<FlowRecord> late = take(ring, 1);
  ASSERT_EQ(49u, late.size());
  for (uint32_t i = 0; i < 49; ++i) EXPECT_EQ(i, late[i].cid);
}

TEST_F(RingTest, FlowsWithoutAConsumerAreCountedAndDroppedNotQueued) {
  struct Case {
    const char* name;
    uint32_t id_db;
    int consumer;    // 0 none, 1 this process, 2 a process that has ended
    uint32_t grace;  // seconds
    bool queued;
  };
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const Case cases[] = {
      {"database id without a lane", 9, 1, 0, false},
      {"lane never claimed, no grace", 1, 0, 0, false},
      {"lane never claimed, within the grace", 1, 0, 1000, true},
      {"consumer ended, no grace", 1, 2, 0, false},
      {"consumer ended, within the grace", 1, 2, 1000, true},
      {"consumer present", 1, 1, 0, true},
  };
  for (const Case& k : cases) {
    counters_ = CollectorCounters{};
    Ring* ring = make_ring(kRingLaneSlots + 2 * 100);
    const std::vector<uint32_t> ids = {0, 1};
    ASSERT_EQ(2, ring_split(ring, ids.data(), 2, k.grace)) << k.name;
    ring_claim_lane(ring, 0, static_cast<int>(getpid()));
    if (k.consumer == 1) ring_claim_lane(ring, 1, static_cast<int>(getpid()));
    if (k.consumer == 2) ring_claim_lane(ring, 1, static_cast<int>(gone));
    std::vector<FlowRecord> batch = make_records(k.id_db, 0, 5);
    for (const FlowRecord& r : make_ipv6_pair(k.id_db, 5)) batch.push_back(r);  // one flow, two slots
    const std::vector<FlowRecord> other = make_records(0, 100, 3);
    batch.insert(batch.end(), other.begin(), other.end());
    ASSERT_EQ(0, append(ring, batch)) << k.name;
    EXPECT_EQ(k.queued ? 0u : 6u, counters_.total.num_nocons) << k.name;
    EXPECT_EQ(k.queued ? 0u : 6u, counters_.hour.num_nocons) << k.name;
    EXPECT_EQ(0u, counters_.total.num_fullbuf) << k.name;
    EXPECT_EQ(k.queued ? 7u : 0u, ring_lane_occupancy(ring, k.id_db)) << k.name;
    EXPECT_EQ(3u, take(ring, 0).size()) << k.name;  // the other database id is never touched
  }
}

TEST_F(RingTest, ConsumerThatGivesUpItsLaneOnlyClearsItsOwnClaim) {
  Ring* ring = split_ring(make_ring(kRingLaneSlots + 20), {4}, 0);
  RingLane* lane = &ring_detail::lanes(ring)[0];
  lane->consumer_pid = static_cast<int32_t>(getpid()) + 1;  // a replacement claimed it meanwhile
  ring_claim_lane(ring, 4, 0);
  EXPECT_EQ(static_cast<int32_t>(getpid()) + 1, lane->consumer_pid);
  ring_claim_lane(ring, 4, static_cast<int>(getpid()));
  ring_claim_lane(ring, 4, 0);
  EXPECT_EQ(0, lane->consumer_pid);
}

// Each lane wraps around on its own; the pair stays whole across its end, and the order of a
// database id's records is the order they were appended in.
TEST_F(RingTest, LanesWrapAroundOnTheirOwnAndKeepOrder) {
  Ring* ring = split_ring(make_ring(kRingLaneSlots + 2 * 7), {0, 1}, 0);
  uint32_t seq = 0;
  uint32_t expect = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<FlowRecord> batch = make_records(0, seq, 2);
    for (const FlowRecord& r : make_ipv6_pair(0, seq + 2)) batch.push_back(r);
    seq += 3;
    ASSERT_EQ(0, append(ring, batch));
    ASSERT_EQ(0, append(ring, make_records(1, 0, 1)));  // the neighbour lane fills up meanwhile
    const std::vector<FlowRecord> got = take(ring, 0);
    ASSERT_EQ(4u, got.size()) << round;
    EXPECT_EQ(expect, got[0].cid);
    EXPECT_EQ(expect + 1, got[1].cid);
    EXPECT_EQ(kFlowIpv6, got[2].body.kind);
    EXPECT_EQ(kFlowExtSlot, got[3].body.kind);
    EXPECT_EQ(expect + 2, got[2].cid);
    expect += 3;
  }
  EXPECT_EQ(6u, ring_lane_occupancy(ring, 1));
  EXPECT_EQ(14u, counters_.total.num_fullbuf);
  EXPECT_EQ(0u, counters_.total.num_nocons);
}

// ---- Lanes changed while the daemon runs ----

pid_t ended_process() {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  return gone;
}

// A database id enabled after the start shares the lane with the fewest ids: its flows are queued
// (not counted as having no consumer) and its data process takes them, while the lane's first id
// goes on taking its own.
TEST_F(RingTest, DatabaseIdEnabledLaterSharesALaneAndTakesItsOwnRuns) {
  // The lane of 1 is the larger by one slot: of two lanes with one id each, it is the one shared.
  Ring* ring = split_ring(make_ring(kRingLaneSlots + 2 * 100 + 1), {0, 1}, 0);
  ASSERT_EQ(0, append(ring, make_records(2, 0, 4)));
  EXPECT_EQ(4u, counters_.total.num_nocons);  // no lane yet
  counters_ = CollectorCounters{};
  const std::vector<uint32_t> now = {0, 1, 2};
  {
    StderrCapture log;
    ASSERT_EQ(1, ring_update_lanes(ring, now.data(), 3));
    EXPECT_EQ(1, count_of(log.take(), "database id 2 shares the ring buffer lane of database id 1"));
  }
  EXPECT_EQ(0, ring_update_lanes(ring, now.data(), 3));  // nothing more to do
  ring_claim_lane(ring, 2, static_cast<int>(getpid()));
  ASSERT_EQ(0, append(ring, make_records(2, 10, 3)));
  ASSERT_EQ(0, append(ring, make_records(1, 20, 2)));
  ASSERT_EQ(0, append(ring, make_records(2, 30, 1)));
  EXPECT_EQ(0u, counters_.total.num_nocons);
  EXPECT_EQ(6u, ring_occupancy(ring));  // the shared lane is counted once
  EXPECT_TRUE(take(ring, 1).empty());   // its run is not at the read position yet
  const std::vector<FlowRecord> first = take(ring, 2);
  ASSERT_EQ(3u, first.size());
  EXPECT_EQ(10u, first[0].cid);
  EXPECT_EQ(2u, take(ring, 1).size());
  EXPECT_EQ(1u, take(ring, 2).size());
  EXPECT_TRUE(take(ring, 0).empty());
}

// A database id no longer enabled gives its lane back once its data process is gone (not before:
// that one stores what its lane holds when it stops); a new id then has those slots to itself.
TEST_F(RingTest, DisabledDatabaseIdGivesItsLaneBackToTheNextNewOne) {
  Ring* ring = split_ring(make_ring(kRingLaneSlots + 2 * 100), {0, 1}, 0);
  ASSERT_EQ(0, append(ring, make_records(1, 0, 5)));
  const std::vector<uint32_t> now = {0, 3};
  // Data process 1 still runs: its lane is kept; id 3 shares meanwhile.
  ASSERT_EQ(1, ring_update_lanes(ring, now.data(), 2));
  EXPECT_EQ(5u, take(ring, 1).size());
  ring_claim_lane(ring, 1, static_cast<int>(ended_process()));
  {
    StderrCapture log;
    ASSERT_EQ(1, ring_update_lanes(ring, now.data(), 2));
    EXPECT_EQ(1, count_of(log.take(), "database id 1 gives its lane of the ring buffer back"));
  }
  ASSERT_EQ(0, append(ring, make_records(1, 0, 2)));
  EXPECT_EQ(2u, counters_.total.num_nocons);
  // Database id 4 is new: it gets the given-back slots, all of them.
  const std::vector<uint32_t> later = {0, 3, 4};
  {
    StderrCapture log;
    ASSERT_EQ(1, ring_update_lanes(ring, later.data(), 3));
    EXPECT_EQ(1, count_of(log.take(), "database id 4 has 99 flows of the ring buffer"));
  }
  ring_claim_lane(ring, 4, static_cast<int>(getpid()));
  ASSERT_EQ(0, append(ring, make_records(4, 0, 99)));
  EXPECT_EQ(0u, counters_.total.num_fullbuf);
  EXPECT_EQ(99u, take(ring, 4).size());
}

// Records left in a shared lane by an id that no longer takes from it are passed over: the ids
// still there are not held up behind them for good.
TEST_F(RingTest, LeftoversOfAGoneIdDoNotHoldUpTheOthersOfItsLane) {
  Ring* ring = split_ring(make_ring(kRingLaneSlots + 100), {0}, 0);
  const std::vector<uint32_t> with_guest = {0, 5};
  ASSERT_EQ(1, ring_update_lanes(ring, with_guest.data(), 2));
  ring_claim_lane(ring, 5, static_cast<int>(getpid()));
  std::vector<FlowRecord> batch = make_records(5, 0, 3);
  for (const FlowRecord& r : make_ipv6_pair(5, 3)) batch.push_back(r);
  ASSERT_EQ(0, append(ring, batch));
  ASSERT_EQ(0, append(ring, make_records(0, 10, 2)));
  EXPECT_TRUE(take(ring, 0).empty());  // waits while 5 is served
  ring_claim_lane(ring, 5, static_cast<int>(ended_process()));
  const std::vector<uint32_t> alone = {0};
  ASSERT_EQ(1, ring_update_lanes(ring, alone.data(), 1));
  const std::vector<FlowRecord> got = take(ring, 0);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(10u, got[0].cid);
  EXPECT_EQ(0u, ring_occupancy(ring));
}

// A shared ring serves every id already; a full lane table is said once per attempt.
TEST_F(RingTest, LaneUpdatesOnASharedRingOrAFullTable) {
  Ring* shared = make_ring(1000);
  const std::vector<uint32_t> ids = {0, 1, 2};
  EXPECT_EQ(0, ring_update_lanes(shared, ids.data(), 3));
  EXPECT_EQ(0u, ring_detail::header(shared)->lane_count);

  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < static_cast<uint32_t>(kRingLaneMax); ++i) many.push_back(i);
  Ring* ring = split_ring(make_ring(kRingLaneSlots + 2000), many, 0);
  many.push_back(100);
  StderrCapture log;
  EXPECT_EQ(0, ring_update_lanes(ring, many.data(), static_cast<int>(many.size())));
  EXPECT_EQ(1, count_of(log.take(), "no lane of the ring buffer for database id 100"));
}
