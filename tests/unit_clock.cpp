// SPDX-License-Identifier: MIT
// Unit tests of get_time: the read of the process's clock, the one-way
// switch from CLOCK_MONOTONIC to CLOCK_REALTIME when the former is not
// supported, and the zero time after any other failure.
//
// The switch holds for the rest of the process, so these cases live in a
// program of their own. Each case first asks which clock is in force and
// skips when it needs the other one (possible only when the cases share a
// process; ctest runs each in its own).

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "expected_replies.h"
#include "unit_doubles.h"
#include "util.h"

// ---------------------------------------------------------------------------

namespace {

namespace msg = nbreply::msg;

const log_record switch_warning{
    LOG_WARNING,
    "clock_gettime() reports CLOCK_MONOTONIC not supported; switching to less "
    "accurate CLOCK_REALTIME"};

log_record failure(int error) {
  return {LOG_ERR, msg::clock_failure + std::string(strerror(error))};
}

// The clock get_time reads now, found with one real read.
clockid_t clock_in_force() {
  clock_script clock;
  struct timespec ignored {};
  get_time(&ignored);
  return clock.calls().empty() ? -1 : clock.calls().front();
}

// get_time's result, from a timespec filled with garbage first.
struct timespec read_time() {
  struct timespec time {
    - 7, -7
  };
  get_time(&time);
  return time;
}

void expect_time(const struct timespec &time, time_t sec, long nsec) {
  EXPECT_EQ(time.tv_sec, sec);
  EXPECT_EQ(time.tv_nsec, nsec);
}

class GetTime : public ::testing::Test {
 protected:
  void SetUp() override { take_log(); }
};

TEST_F(GetTime, ReadsTheMonotonicClock) {
  if (clock_in_force() != CLOCK_MONOTONIC)
    GTEST_SKIP() << "the clock already switched in this process";
  clock_script clock({at(12, 345)});
  expect_time(read_time(), 12, 345);
  EXPECT_EQ(clock.calls(), std::vector<clockid_t>{CLOCK_MONOTONIC});
  EXPECT_TRUE(take_log().empty());
}

TEST_F(GetTime, OtherFailureOfMonotonicYieldsZeroAndKeepsTheClock) {
  if (clock_in_force() != CLOCK_MONOTONIC)
    GTEST_SKIP() << "the clock already switched in this process";
  for (const int error : {EPERM, EFAULT, EOVERFLOW}) {
    SCOPED_TRACE(strerror(error));
    clock_script clock({fails(error)});
    expect_time(read_time(), 0, 0);
    EXPECT_EQ(clock.calls(), std::vector<clockid_t>{CLOCK_MONOTONIC})
        << "no retry on another clock";
    EXPECT_EQ(take_log(), std::vector<log_record>{failure(error)});
  }
  EXPECT_EQ(clock_in_force(), CLOCK_MONOTONIC);
}

TEST_F(GetTime, UnsupportedMonotonicSwitchesToRealtimeOnce) {
  if (clock_in_force() != CLOCK_MONOTONIC)
    GTEST_SKIP() << "the clock already switched in this process";
  {
    clock_script clock({fails(EINVAL), at(1700000000, 42)});
    expect_time(read_time(), 1700000000, 42);
    EXPECT_EQ(clock.calls(),
              (std::vector<clockid_t>{CLOCK_MONOTONIC, CLOCK_REALTIME}));
    EXPECT_EQ(take_log(), std::vector<log_record>{switch_warning});
  }
  {
    // Later reads go to CLOCK_REALTIME at once, without a second warning.
    clock_script clock({at(1700000001, 7), at(1700000002, 8)});
    expect_time(read_time(), 1700000001, 7);
    expect_time(read_time(), 1700000002, 8);
    EXPECT_EQ(clock.calls(),
              (std::vector<clockid_t>{CLOCK_REALTIME, CLOCK_REALTIME}));
    EXPECT_TRUE(take_log().empty());
  }
  {
    // A failure of CLOCK_REALTIME, EINVAL included, is an error: zero time,
    // no further switch, no loop.
    for (const int error : {EINVAL, EPERM}) {
      SCOPED_TRACE(strerror(error));
      clock_script clock({fails(error)});
      expect_time(read_time(), 0, 0);
      EXPECT_EQ(clock.calls(), std::vector<clockid_t>{CLOCK_REALTIME});
      EXPECT_EQ(take_log(), std::vector<log_record>{failure(error)});
    }
  }
  EXPECT_EQ(clock_in_force(), CLOCK_REALTIME);
  EXPECT_TRUE(take_log().empty());
}

TEST_F(GetTime, RealClockGivesAPlausibleTime) {
  const struct timespec time = read_time();
  EXPECT_GT(time.tv_sec, 0);
  EXPECT_GE(time.tv_nsec, 0);
  EXPECT_LT(time.tv_nsec, 1000000000L);
  EXPECT_TRUE(take_log().empty());
}

}  // namespace
