// SPDX-License-Identifier: MIT
// Unit tests of the server's decisions about its children, as tables on a
// clock and a table of places given by the test: whom a newcomer displaces,
// the cap on children ending, the limit after an OOM kill and its
// recovery, the children that left no record, the OOM-kill count, and what
// a check of the places does with the children that ended. The checks,
// SIGCHLD's news and the records run once against real children and a real
// pipe of the test.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "children.h"
#include "socket_handler.h"
#include "unit_doubles.h"

namespace {

constexpr uint32_t host_a = 1, host_b = 2;

struct timespec at_s(double seconds) {
  const auto whole = static_cast<time_t>(seconds);
  return {whole,
          static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
}

// The clock_ms of at_s(seconds).
uint32_t ms_at(double seconds) { return static_cast<uint32_t>(seconds * 1000); }

// A table holding `held` places of host_a (pids from 1000, oldest first)
// and `dying` more places told to end, at the given limit.
child_table table_of(int held, int dying, int limit,
                     struct timespec limit_since = {}) {
  static holder_table holders;
  holders = holder_table{};
  child_table t = {};
  t.holders = &holders;
  for (int i = 0; i < held + dying; ++i) {
    child_place &p = t.places[i];
    p.pid = 1000 + i;
    p.addr = host_a;
    p.order = t.order++;
    p.dying = i >= held;
  }
  t.held = held;
  t.dying = dying;
  t.most = max_children;
  t.limit = limit;
  t.limit_since = limit_since;
  return t;
}

// What a newcomer gets once held has reached the limit: 0 a place, a pid
// to end for it, -1 a refusal.
TEST(Admit, WhoMakesRoomAndWhen) {
  const struct {
    const char *name;
    child_table table;
    uint32_t newcomer;
    double now;
    int32_t expected;
    int limit_after;
  } cases[] = {
      {"below the limit: a place", table_of(10, 0, 96), host_b, 5, 0, 96},
      {"at the limit: a stranger takes the busiest host's oldest",
       table_of(96, 0, 96), host_b, 5, 1000, 96},
      {"at the limit: the busiest host itself is refused", table_of(96, 0, 96),
       host_a, 5, -1, 96},
      {"seven ending: one more may be ended", table_of(96, 7, 96), host_b, 5,
       1000, 96},
      {"eight ending: none more is ended", table_of(96, 8, 96), host_b, 5, -1,
       96},
      {"a lowered limit refuses while more are held, a takeover too",
       table_of(96, 0, 84, at_s(5)), host_b, 5.5, -1, 84},
      {"at the lowered limit, a takeover again", table_of(84, 0, 84, at_s(5)),
       host_b, 5.5, 1000, 84},
      {"the limit comes back by one a second", table_of(90, 0, 84, at_s(5)),
       host_b, 12.5, 0, 91},
      {"and not beyond the most", table_of(90, 0, 84, at_s(5)), host_b, 500, 0,
       96},
      {"come back only to the children held: a takeover",
       table_of(90, 0, 84, at_s(5)), host_b, 11.2, 1000, 90},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admit(c.table, c.newcomer, at_s(c.now), ms_at(c.now)),
              c.expected);
    EXPECT_EQ(c.table.limit, c.limit_after);
  }
}

TEST(Admit, TheEndedChildKeepsItsPlaceUntilReaped) {
  child_table t = table_of(96, 0, 96);
  const int32_t pid = admit(t, host_b, at_s(5), ms_at(5));
  ASSERT_EQ(pid, 1000);
  mark_dying(t, pid);
  EXPECT_EQ(t.held, 95);
  EXPECT_EQ(t.dying, 1);
  EXPECT_TRUE(t.places[0].dying);
  EXPECT_EQ(free_place_at(t), 96) << "the ending child's place stays taken";
}

// The children a memory group's limit holds, the server's share left out.
TEST(ChildrenForMemory, WhatTheGroupHolds) {
  constexpr long long mib = 1 << 20;
  const struct {
    const char *name;
    long long group;
    int expected;
  } cases[] = {
      {"no limit", -1, max_children},
      {"a large group", 1024 * mib, max_children},
      {"24 MiB holds them all", 24 * mib, max_children},
      {"16 MiB", 16 * mib,
       static_cast<int>((16 * mib - server_reserve_bytes) / child_cost_bytes)},
      {"8 MiB", 8 * mib,
       static_cast<int>((8 * mib - server_reserve_bytes) / child_cost_bytes)},
      {"smaller than the server's share", 2 * mib, min_children},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(children_for_memory(c.group), c.expected);
  }
  EXPECT_LE(
      children_for_memory(10 * mib) * child_cost_bytes + server_reserve_bytes,
      10 * mib);
}

TEST(MemoryGroup, ThePathInProcSelfCgroup) {
  const struct {
    const char *name;
    const char *text;
    bool found;
    const char *path;
    bool v2;
  } cases[] = {
      {"v1", "12:pids:/a\n4:memory:/user.slice/x\n1:name=systemd:/b\n", true,
       "/user.slice/x", false},
      {"v1 among others", "3:cpu,memory:/g\n", true, "/g", false},
      {"v2", "0::/system.slice/nilbeacon.service\n", true,
       "/system.slice/nilbeacon.service", true},
      {"v1's memory before v2's line", "0::/u\n5:memory:/m\n", true, "/m",
       false},
      {"the root", "0::/\n", true, "/", true},
      {"no newline at the end", "4:memory:/x", true, "/x", false},
      {"no memory controller", "12:pids:/a\n1:name=systemd:/b\n", false, "",
       false},
      {"memory as part of a name is not it", "4:memoryx:/x\n", false, "",
       false},
      {"empty", "", false, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char path[64] = "";
    bool v2 = false;
    EXPECT_EQ(memory_group_path(c.text, path, sizeof path, v2), c.found);
    if (!c.found) continue;
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(v2, c.v2);
  }
  char small[4];
  bool v2 = false;
  EXPECT_FALSE(memory_group_path("0::/long\n", small, sizeof small, v2))
      << "a path that does not fit";
}

TEST(MemoryGroup, TheLimitInItsFile) {
  const struct {
    const char *text;
    long long expected;
  } cases[] = {
      {"max\n", -1},
      {"8388608\n", 8388608},
      {"9223372036854771712\n", -1},  // v1: none
      {"0\n", -1},
      {"", -1},
      {"garbage", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(memory_limit_in(c.text), c.expected);
  }
}

// Whom a child's end or its being told to end marks as a holder, whose
// newcomers then take no other address's place held long.
TEST(Holders, AChildThatHeldItsPlaceLongMarksItsAddress) {
  const struct {
    const char *name;
    double ended_at;  // the child took its place at 5 s
    bool told;        // told to end (it then gave its place to a newcomer)
    bool marked;      // its address afterwards
  } cases[] = {
      {"answered at once", 5.01, false, false},
      {"just short of holding long", 5 + (held_long_ms - 1) / 1000.0, false,
       false},
      {"ended by itself after holding long", 5 + held_long_ms / 1000.0, false,
       true},
      {"its time-out", 15, false, true},
      {"told to end: marked when told, not again", 15, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    child_table t = table_of(1, 0, 96);
    t.places[0].since_ms = ms_at(5);
    if (c.told) mark_dying(t, 1000);
    free_place(t, t.places[0], ms_at(c.ended_at));
    EXPECT_EQ(t.places[0].pid, 0);
    EXPECT_EQ(is_holder(*t.holders, host_a, ms_at(c.ended_at)), c.marked);
  }
  child_table t = table_of(96, 0, 96);
  ASSERT_EQ(admit(t, host_b, at_s(5), ms_at(5)), 1000);
  EXPECT_TRUE(is_holder(*t.holders, host_a, ms_at(5)))
      << "the address that gave its place up";
  EXPECT_FALSE(is_holder(*t.holders, host_b, ms_at(5)));
}

// The table full, whatever held says: the connection is refused before
// any fork.
TEST(FreePlaceAt, FullTableHasNone) {
  child_table t = table_of(place_slots, 0, max_children);
  EXPECT_EQ(free_place_at(t), -1);
  t.places[37].pid = 0;
  EXPECT_EQ(free_place_at(t), 37);
  take_place(t, 37, 4242, host_b, 77);
  EXPECT_EQ(free_place_at(t), -1);
  EXPECT_EQ(t.places[37].pid, 4242);
  EXPECT_EQ(t.places[37].order, static_cast<uint32_t>(place_slots));
  EXPECT_EQ(t.places[37].since_ms, 77u);
}

TEST(LowerLimit, AnEighthBelowTheHeldNeverBelowTheLeast) {
  const struct {
    int held, expected;
  } cases[] = {{96, 84}, {90, 79}, {16, 14}, {8, 7}, {7, 7},
               {5, 5},   {4, 4},   {3, 4},   {0, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.held);
    child_table t = table_of(c.held, 0, 96);
    lower_limit(t, at_s(42.5));
    EXPECT_EQ(t.limit, c.expected);
    EXPECT_EQ(t.limit_since.tv_sec, 42);
  }
}

TEST(RecoverLimit, OneASecondUpToTheMost) {
  const struct {
    const char *name;
    int limit;
    double since, now;
    int expected;
    double since_after;
  } cases[] = {
      {"under a second: unchanged", 50, 10, 10.999, 50, 10},
      {"one second: one more", 50, 10, 11, 51, 11},
      {"three and a half: three, counted from now", 50, 10, 13.5, 53, 13.5},
      {"up to the most", 50, 10, 100, 96, 100},
      {"a day and more: the most", 4, 10, 200000, 96, 200000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    child_table t = table_of(0, 0, c.limit, at_s(c.since));
    recover_limit(t, at_s(c.now));
    EXPECT_EQ(t.limit, c.expected);
    EXPECT_EQ(t.limit_since.tv_sec, at_s(c.since_after).tv_sec);
  }
}

TEST(CountLost, ReapedWithoutARecordCountOnce) {
  const struct {
    const char *name;
    uint32_t reaped, records, lost;
    uint32_t expected, lost_after;
  } cases[] = {
      {"every record read", 5, 5, 0, 0, 0},
      {"two without a record", 5, 3, 0, 2, 2},
      {"counted already", 5, 3, 2, 0, 2},
      {"one more since", 6, 3, 2, 1, 3},
      {"records not yet reaped", 3, 5, 0, 0, 0},
      {"the counts wrap", 1, 0xfffffffeu, 0, 3, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    child_table t = {};
    t.reaped = c.reaped;
    t.records = c.records;
    t.lost = c.lost;
    EXPECT_EQ(count_lost(t), c.expected);
    EXPECT_EQ(t.lost, c.lost_after);
  }
}

TEST(OomKills, TheCountMovedOrUnreadable) {
  const struct {
    long before, now;
    bool expected;
  } cases[] = {{3, 3, false}, {3, 4, true},   {-1, 3, true},
               {3, -1, true}, {-1, -1, true}, {0, 0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.now));
    EXPECT_EQ(oom_kill_seen(c.before, c.now), c.expected);
  }
}

TEST(OomKills, ReadFromTheKernelsText) {
  const struct {
    const char *text;
    long expected;
  } cases[] = {
      {"nr_free_pages 1234\noom_kill 17\nnr_foo 2\n", 17},
      {"oom_kill 0\n", 0},
      {"nr_free_pages 1\noom_kill_other 5\n", -1},
      {"nr_free_pages 1\n", -1},
      {"", -1},
      {"xoom_kill 3\noom_kill 4", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(oom_kills_in(c.text), c.expected);
  }
}

// The baseline is the count read after every kill, the server's own
// included, so that a later stray kill is not blamed on OOM kills of other
// processes in between; only a stray kill lowers the limit.
TEST(OomKills, TheBaselineFollowsEveryKill) {
  const struct {
    const char *name;
    long baseline, kills;
    bool stray;
    bool lower;
  } cases[] = {
      {"a stray kill, the count moved", 3, 4, true, true},
      {"a stray kill, the count still", 3, 3, true, false},
      {"the server's own kill, the count moved", 3, 4, false, false},
      {"a stray kill, count unreadable", 3, -1, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    child_table t = {};
    t.oom_kills = c.baseline;
    EXPECT_EQ(note_kills(t, c.kills, c.stray), c.lower);
    EXPECT_EQ(t.oom_kills, c.kills);
  }
  child_table t = {};
  t.oom_kills = 3;
  EXPECT_FALSE(note_kills(t, 9, false)) << "evictions while others were killed";
  EXPECT_FALSE(note_kills(t, 9, true)) << "then a stray kill: not for memory";
}

// What one check of the places does with the children that have ended:
// runs(pid) is answered from the row, and the records waiting in the pipe
// free their places before the ended ones are counted.
TEST(ScanEnded, EachEndedPlaceFreedOnce) {
  const struct {
    const char *name;
    int held, dying;
    std::vector<pid_t> ended;    // the children that no longer run
    std::vector<pid_t> records;  // of those, the ones that left a record
    int held_after, dying_after;
    uint32_t reaped;
    scan_turn turn;
    int reads;
  } cases[] = {
      {"none ended", 3, 0, {}, {}, 3, 0, 0, {0, false}, 0},
      {"two ended", 3, 0, {1000, 1002}, {}, 1, 0, 2, {2, true}, 1},
      {"a record came first: freed by it alone",
       2,
       0,
       {1000},
       {1000},
       1,
       0,
       1,
       {0, false},
       1},
      {"a told child ended", 1, 1, {1001}, {}, 1, 0, 1, {1, false}, 1},
      {"every child gone (something else collected them)",
       3,
       2,
       {1000, 1001, 1002, 1003, 1004},
       {},
       0,
       0,
       5,
       {5, true},
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    child_table t = table_of(c.held, c.dying, 96);
    int asked = 0, reads = 0;
    const scan_turn turn = scan_ended(
        t, 0,
        [&](pid_t pid) {
          ++asked;
          for (const pid_t e : c.ended)
            if (e == pid) return false;
          return true;
        },
        [&](child_table &table) {
          ++reads;
          for (const pid_t r : c.records) {
            child_place *p = place_of(table, r);
            ASSERT_NE(p, nullptr);
            free_place(table, *p, 0);
            ++table.reaped;
            ++table.records;
          }
        });
    EXPECT_EQ(asked, c.held + c.dying) << "each place asked once";
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(t.held, c.held_after);
    EXPECT_EQ(t.dying, c.dying_after);
    EXPECT_EQ(t.reaped, c.reaped);
    EXPECT_EQ(turn.ended, c.turn.ended);
    EXPECT_EQ(turn.stray_end, c.turn.stray_end);
    EXPECT_EQ(count_lost(t), static_cast<uint32_t>(c.turn.ended));
  }
}

// The ends of real children: this test's own, one told to end and killed,
// one killed by someone else, one still running, and places that no child
// holds.

class pipe_pair {
 public:
  pipe_pair() {
    if (pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~pipe_pair() {
    for (const int fd : fd_)
      if (fd >= 0) close(fd);
  }
  pipe_pair(const pipe_pair &) = delete;
  pipe_pair &operator=(const pipe_pair &) = delete;
  int read_end() const { return fd_[0]; }

 private:
  int fd_[2];
};

// A child that waits to be killed, ending by itself after 10 s at most.
pid_t waiting_child() {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    for (;;) pause();
  }
  return pid;
}

// Kills pid and waits, 5 s at most, until it has ended, leaving it to be
// collected.
bool kill_and_wait(pid_t pid) {
  if (kill(pid, SIGKILL) != 0) return false;
  for (int i = 0; i < 500; ++i) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    usleep(10000);
  }
  return false;
}

child_table table_with(const std::vector<pid_t> &pids) {
  child_table t = table_of(0, 0, max_children);
  for (const pid_t pid : pids) take_place(t, free_place_at(t), pid, host_a, 0);
  return t;
}

TEST(ScanChildren, AStrayEndWithNoKnownCountLowersTheLimit) {
  pipe_pair results;
  const pid_t pid = waiting_child();
  ASSERT_GT(pid, 0);
  child_table t = table_with({pid});
  t.oom_kills = -1;  // unknown: every stray kill is taken for one of memory
  ASSERT_TRUE(kill_and_wait(pid));
  stats_counters stats = {};
  scan_children(results.read_end(), t, stats);
  EXPECT_EQ(t.held, 0);
  EXPECT_EQ(t.limit, min_children) << "an eighth below none held";
  EXPECT_EQ(stats.err, 1) << "it wrote no record";
}

TEST(ScanChildren, TheServersOwnKillOnlyReadsTheCountAgain) {
  pipe_pair results;
  const pid_t pid = waiting_child();
  ASSERT_GT(pid, 0);
  child_table t = table_with({pid});
  t.oom_kills = -1;
  mark_dying(t, pid);
  ASSERT_TRUE(kill_and_wait(pid));
  stats_counters stats = {};
  scan_children(results.read_end(), t, stats);
  EXPECT_EQ(t.dying, 0);
  EXPECT_EQ(t.limit, max_children);
  if (access("/proc/vmstat", R_OK) == 0) {
    EXPECT_GE(t.oom_kills, 0) << "the baseline read after the kill";
  }
}

TEST(StartChildren, TheWholeLimitAndTheCountReadFirst) {
  child_table t = {};
  start_children(t);
  EXPECT_EQ(t.limit, max_children);
  EXPECT_EQ(t.held + t.dying, 0);
  if (access("/proc/vmstat", R_OK) == 0) {
    EXPECT_GE(t.oom_kills, 0) << "the baseline read at start";
  }
}

// Places held by no child of the server (something else collected them):
// each is freed at the first check, and counted once, without a word: an
// end left untold is what the check is for.
TEST(ScanChildren, PlacesHeldByNoChildAreFreed) {
  pipe_pair results;
  child_table t = table_with({0x7ffffff0, 0x7ffffff1, 0x7ffffff2});
  take_log();
  stats_counters stats = {};
  scan_children(results.read_end(), t, stats);
  EXPECT_EQ(t.held, 0);
  EXPECT_EQ(free_place_at(t), 0);
  EXPECT_EQ(stats.err, 3) << "no record came from them";
  scan_children(results.read_end(), t, stats);
  EXPECT_EQ(stats.err, 3) << "counted once";
  EXPECT_EQ(take_log(), std::vector<log_record>{});
}

// A SIGCHLD names a pid: the place is freed only once that child has ended,
// never for a child that runs under the pid (the kernel may have given it
// again since), and a kill the server did not send is taken for one of
// memory where the count is unknown.
TEST(NoteChildEnd, FreesThePlaceOfAnEndedChildOnly) {
  pipe_pair results;
  const pid_t pid = waiting_child();
  ASSERT_GT(pid, 0);
  child_table t = table_with({pid});
  t.oom_kills = -1;
  stats_counters stats = {};
  note_child_end(results.read_end(), t, stats, pid, CLD_KILLED, SIGKILL);
  EXPECT_EQ(t.held, 1) << "the child still runs";
  ASSERT_TRUE(kill_and_wait(pid));
  note_child_end(results.read_end(), t, stats, pid, CLD_KILLED, SIGKILL);
  EXPECT_EQ(t.held, 0);
  EXPECT_EQ(stats.err, 1);
  EXPECT_EQ(t.limit, min_children);
  note_child_end(results.read_end(), t, stats, pid, CLD_KILLED, SIGKILL);
  EXPECT_EQ(stats.err, 1) << "told twice, counted once";
}

// A pid the kernel gave to a new child while a place still held it: that
// place's child ended unseen, and is counted once.
TEST(ForgetReusedPid, TheOldHolderEndedUnseen) {
  pipe_pair results;
  child_table t = table_with({0x7ffffff3, 0x7ffffff4});
  stats_counters stats = {};
  forget_reused_pid(results.read_end(), t, stats, 0x7ffffff3);
  EXPECT_EQ(t.places[0].pid, 0);
  EXPECT_EQ(t.held, 1);
  EXPECT_EQ(stats.err, 1);
}

// Making room at a full table never kills a pid that no longer names a
// child of the server: the places of children that ended untold are freed
// instead.
TEST(MakeRoom, NoKillForAChildThatEndedUntold) {
  pipe_pair results;
  std::vector<pid_t> gone;
  for (int i = 0; i < max_children; ++i) gone.push_back(0x7fff0000 + i);
  child_table t = table_with(gone);
  t.scanned_at = at_s(0);
  stats_counters stats = {};
  EXPECT_TRUE(make_room(results.read_end(), t, stats, host_b));
  EXPECT_EQ(t.dying, 0) << "none told to end";
  EXPECT_EQ(t.held, 0);
  EXPECT_EQ(stats.err, max_children);
}

// A record frees the place it names, if that place is still the one its
// child took; a record whose place was taken since frees nothing. Either
// way it is tallied.
TEST(ReadResults, ARecordFreesThePlaceItNames) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  child_table t = table_with({4001, 4002});
  const uint32_t order0 = t.places[0].order, order1 = t.places[1].order;
  const response_struct records[] = {
      {place_tag(0, order0) | 3, 10, 1.0},
      {place_tag(1, order1 + 1) | 3, 10, 1.0},  // a later holder's
  };
  ASSERT_EQ(write(fds[1], records, sizeof records),
            static_cast<ssize_t>(sizeof records));
  stats_counters stats = {};
  counters = &stats;
  read_results(fds[0], t);
  counters = nullptr;
  EXPECT_EQ(t.places[0].pid, 0);
  EXPECT_EQ(t.places[1].pid, 4002);
  EXPECT_EQ(t.held, 1);
  EXPECT_EQ(t.records, 1u);
  EXPECT_EQ(stats.tct, 2) << "both tallied";
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
