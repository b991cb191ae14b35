/*
 * Checks the guard's timing against a clock that moves only when a test changes g_now. The fixture
 * installs that clock and sends the log to stderr, and poll hands back both the result and the
 * text logged, so a test can tell a plain firing from one with a warning. g_fired counts the
 * callback's runs, the one at the start included.
 */
#include "core/clock_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"

namespace {

int32_t g_now = 1000000;
int32_t fake_clock() {
  return g_now;
}
int g_fired = 0;
void on_fire() {
  ++g_fired;
}

class ClockGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    g_fired = 0;
    clock_guard_set_source(fake_clock);
    log_open("", LOG_TARGET_QUICK, 0);
    log_set_level(7);
  }
  // Only the clock source is restored; a test that changes the divisor has to set it back itself.
  void TearDown() override { clock_guard_set_source(nullptr); }
  // Polls once and returns what the guard logged.
  std::string poll(clock_guard* g, int* fired) {
    testing::internal::CaptureStderr();
    *fired = clock_guard_poll(g);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(ClockGuardTest, FiresAtArmingThenOncePerInterval) {
  clock_guard g{};
  clock_guard_start(&g, 10, on_fire);
  EXPECT_EQ(g_fired, 1);
  int fired = 0;
  g_now += 9;
  EXPECT_EQ(poll(&g, &fired), "");
  EXPECT_EQ(fired, 0);
  g_now += 1;
  poll(&g, &fired);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(g_fired, 2);
  g_now += 25;  // late poll: one firing, next interval measured from now
  poll(&g, &fired);
  EXPECT_EQ(g_fired, 3);
  g_now += 9;
  poll(&g, &fired);
  EXPECT_EQ(fired, 0);
}

TEST_F(ClockGuardTest, ClockSetBackFiresAndResumes) {
  clock_guard g{};
  clock_guard_start(&g, 10, on_fire);
  // This makes now smaller than last. The firing moves last to the earlier time, so the next one
  // is due 5 + 5 seconds later.
  g_now -= 3600;
  int fired = 0;
  EXPECT_EQ(poll(&g, &fired), "time changed to past - some time maybe wrong, now\n");
  EXPECT_EQ(fired, 1);
  g_now += 5;
  poll(&g, &fired);
  EXPECT_EQ(fired, 0);
  g_now += 5;
  poll(&g, &fired);
  EXPECT_EQ(fired, 1);
}

TEST_F(ClockGuardTest, LongStallFiresOnceWithWarning) {
  clock_guard g{};
  // Without a callback a due poll still returns 1, so this test looks at fired and not at g_fired.
  clock_guard_start(&g, 10, nullptr);
  int fired = 0;
  // 25200 seconds, above the limit of 21600.
  g_now += 7 * 3600;
  EXPECT_EQ(poll(&g, &fired), "time changed to future or system is overloaded\n");
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(poll(&g, &fired), "");
  EXPECT_EQ(fired, 0);
  g_now += 6 * 3600;  // exactly six hours is not yet a jump
  EXPECT_EQ(poll(&g, &fired), "");
  EXPECT_EQ(fired, 1);
}

}  // namespace

TEST_F(ClockGuardTest, DivisorShortensIntervalsButNeverBelowOneSecond) {
  clock_guard_set_divisor(10);
  EXPECT_EQ(scaled_seconds(600), 60);
  EXPECT_EQ(scaled_seconds(15), 1);
  EXPECT_EQ(scaled_seconds(5), 1);
  clock_guard g{};
  clock_guard_start(&g, 60, nullptr);
  EXPECT_EQ(g.interval, 6);
  clock_guard_set_divisor(0);  // anything below 1 means as written
  EXPECT_EQ(scaled_seconds(600), 600);
  clock_guard_set_divisor(1);
}
