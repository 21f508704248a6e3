// SPDX-License-Identifier: MIT
// Unit tests of the budget of lines caused by clients: its rate and burst
// on a clock the test sets, the line that tells what was dropped, and one
// budget shared by processes forked after it was made.
//
// The log and the clock are the doubles of unit_doubles.h: every line that
// passes the budget is recorded with its level.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log.h"
#include "unit_doubles.h"
#include "util.h"

namespace {

// One burst of lines offered at an instant, in milliseconds after the
// budget was made.
struct offer {
  int64_t at_ms;
  int lines;
};

// Offers lines every interval_ms from from_ms to to_ms (exclusive).
std::vector<offer> steady(int64_t from_ms, int64_t to_ms, int64_t interval_ms) {
  std::vector<offer> offers;
  for (int64_t t = from_ms; t < to_ms; t += interval_ms)
    offers.push_back({t, 1});
  return offers;
}

std::vector<offer> operator+(std::vector<offer> a,
                             const std::vector<offer> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct timespec instant(int64_t ms) {
  return {static_cast<time_t>(ms / 1000),
          static_cast<long>(ms % 1000) * 1000000};
}

// Far from zero, so that the milliseconds do not start at a round value.
constexpr int64_t base_ms = 987654321;

const std::string dropped_suffix = " lines caused by clients not logged";

struct budget_case {
  const char *name;
  std::vector<offer> offers;
  size_t logged;
};

TEST(ClientLogBudget, RateAndBurst) {
  constexpr int64_t fifty_days_ms = 50LL * 24 * 3600 * 1000;
  const budget_case cases[] = {
      {"a burst: thirty of a hundred", {{0, 100}}, 30},
      {"ten a second after a burst, all",
       std::vector<offer>{{0, 30}} + steady(100, 10100, 100), 130},
      {"twenty a second after a burst, half",
       std::vector<offer>{{0, 30}} + steady(50, 10050, 50), 130},
      {"a thousand a second for ten seconds", steady(0, 10000, 1), 30 + 99},
      {"full again three seconds after a burst", {{0, 40}, {3000, 40}}, 60},
      {"one second refills ten", {{0, 40}, {1000, 40}}, 40},
      {"full after a quiet time of fifty days (the clock wrapped)",
       {{0, 40}, {fifty_days_ms, 40}},
       60},
      {"full after a quiet time of 2^32 ms",
       {{0, 40}, {(int64_t{1} << 32) + 5000, 40}},
       60},
  };
  for (const budget_case &c : cases) {
    SCOPED_TRACE(c.name);
    clock_script clock({}, instant(base_ms));
    client_log_init();
    take_log();
    size_t offered = 0;
    for (const offer &o : c.offers) {
      fake_clock.fixed = instant(base_ms + o.at_ms);
      for (int i = 0; i < o.lines; ++i) {
        log_client_msg(LOG_WARNING, "line %zu", offered);
        ++offered;
      }
    }
    const std::vector<log_record> log = take_log();
    EXPECT_EQ(log.size(), c.logged);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), (log_record{LOG_WARNING, "line 0"}));

    EXPECT_EQ(client_log_pending(), offered > c.logged);
    client_log_flush();
    if (offered > c.logged) {
      EXPECT_EQ(take_log(),
                (std::vector<log_record>{
                    {LOG_WARNING,
                     std::to_string(offered - c.logged) + dropped_suffix}}));
    } else {
      EXPECT_EQ(take_log(), std::vector<log_record>{});
    }
    // Told once: nothing is pending and a second flush is silent.
    EXPECT_FALSE(client_log_pending());
    client_log_flush();
    EXPECT_EQ(take_log(), std::vector<log_record>{});
  }
}

// A line costs its bytes' time as well: 1000 bytes a second, its message
// and 41 bytes of the logger's prefix counted; a line of up to 59 bytes
// costs no more than its place among ten a second. A message over 352
// bytes is clipped there and costs as much.
struct byte_case {
  const char *name;
  size_t length;
  std::vector<offer> offers;
  size_t logged;
};

TEST(ClientLogBudget, BytesAsWellAsLines) {
  const byte_case cases[] = {
      {"59 bytes: thirty at once", 59, {{0, 100}}, 30},
      {"60 bytes: twenty-nine at once", 60, {{0, 100}}, 29},
      {"300 bytes: nine at once", 300, {{0, 100}}, 9},
      {"300 bytes, ten a second after a burst: under three a second", 300,
       std::vector<offer>{{0, 9}} + steady(100, 10100, 100), 38},
      {"4000 bytes, clipped: eight at once", 4000, {{0, 100}}, 8},
      {"4000 bytes, a thousand a second for ten seconds", 4000,
       steady(0, 10000, 1), 33},
  };
  const std::string mark = clipped_mark;
  for (const byte_case &c : cases) {
    SCOPED_TRACE(c.name);
    clock_script clock({}, instant(base_ms));
    client_log_init();
    take_log();
    const std::string message(c.length, 'b');
    const std::string expected =
        c.length <= 352 ? message : message.substr(0, 352 - mark.size()) + mark;
    for (const offer &o : c.offers) {
      fake_clock.fixed = instant(base_ms + o.at_ms);
      for (int i = 0; i < o.lines; ++i)
        log_client_msg(LOG_WARNING, "%s", message.c_str());
    }
    const std::vector<log_record> log = take_log();
    EXPECT_EQ(log.size(), c.logged);
    for (const log_record &line : log) ASSERT_EQ(line.message, expected);
    client_log_flush();
    take_log();
  }
}

// A child preempted between reading the clock and taking from the budget
// finds the budget spent by others meanwhile, far ahead of its stale time.
// That is not the clock wrapping after a quiet time: the line is dropped and
// the budget stays spent for everyone.
TEST(ClientLogBudget, AStaleClockReadingDoesNotRefillTheBudget) {
  clock_script clock({}, instant(base_ms));
  client_log_init();
  take_log();
  fake_clock.script.push_back({0, instant(base_ms)});  // the stale reading
  fake_clock.while_read = [] {
    fake_clock.fixed = instant(base_ms + 500);
    for (int i = 0; i < 40; ++i) log_client_msg(LOG_ERR, "others");
  };
  log_client_msg(LOG_ERR, "preempted");
  for (int i = 0; i < 10; ++i) log_client_msg(LOG_ERR, "after");
  const std::vector<log_record> log = take_log();
  EXPECT_EQ(log.size(), 30u);
  for (const log_record &line : log) EXPECT_EQ(line.message, "others");
  client_log_flush();
  EXPECT_EQ(take_log(),
            (std::vector<log_record>{{LOG_WARNING, "21" + dropped_suffix}}));
}

// The server's own lines are never budgeted, however many clients caused.
TEST(ClientLogBudget, ServerLinesPassWhenClientLinesAreDropped) {
  clock_script clock({}, instant(base_ms));
  client_log_init();
  take_log();
  for (int i = 0; i < 100; ++i) log_client_msg(LOG_ERR, "client");
  log_msg(LOG_NOTICE, "server");
  const std::vector<log_record> log = take_log();
  ASSERT_EQ(log.size(), 31u);
  EXPECT_EQ(log.back(), (log_record{LOG_NOTICE, "server"}));
  client_log_flush();
  EXPECT_EQ(take_log(),
            (std::vector<log_record>{{LOG_WARNING, "70" + dropped_suffix}}));
}

// Children forked after client_log_init share one budget, however they
// race for it: with the clock standing still, thirty lines in all pass,
// and the server is told of every other one.
TEST(ClientLogBudget, ForkedChildrenShareOneBudget) {
  constexpr int children = 8;
  constexpr int lines_each = 200;
  clock_script clock({}, instant(base_ms));
  client_log_init();
  take_log();

  int counts[2];
  ASSERT_EQ(pipe(counts), 0);
  int go[2];  // all children start at once when this is closed
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < children; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char ignored;
      if (read(go[0], &ignored, 1) < 0) _exit(2);
      for (int n = 0; n < lines_each; ++n) log_client_msg(LOG_ERR, "child");
      const auto passed = static_cast<uint32_t>(take_log().size());
      _exit(write(counts[1], &passed, sizeof passed) == sizeof passed ? 0 : 1);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  close(counts[1]);
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  uint32_t total = 0, passed = 0;
  while (read(counts[0], &passed, sizeof passed) == sizeof passed)
    total += passed;
  close(counts[0]);
  EXPECT_EQ(total, 30u);
  EXPECT_TRUE(client_log_pending());
  client_log_flush();
  EXPECT_EQ(take_log(),
            (std::vector<log_record>{
                {LOG_WARNING, std::to_string(children * lines_each - 30) +
                                  dropped_suffix}}));
}

}  // namespace
