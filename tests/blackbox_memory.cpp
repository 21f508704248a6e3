// SPDX-License-Identifier: MIT
// The server's mappings while it serves. Every fork copies them, so
// serving must leave the server none that it did not have before: nothing
// of what the children compose (statistics pages, redirects), nor of the
// statistics line that the server writes itself on SIGUSR1.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "expected_replies.h"

namespace {

using namespace nbtest;

// The server's mappings, as /proc/PID/maps lists them (addresses included,
// so that a region that grew shows too). Under an emulator the [heap] is
// the emulator's own, which grows as it translates more of the program:
// the program's break is emulated with mappings of its own, kept here.
std::vector<std::string> mappings(pid_t pid) {
  const bool emulated = !wrapper_words().empty();
  std::vector<std::string> lines;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (!emulated || !line.ends_with("[heap]")) lines.push_back(line);
  return lines;
}

// One connection of each kind that makes a child compose its reply, one
// that does not, and the statistics line (stats_when asks for it until the
// children have reported).
void serve_each_kind(Daemon &d, long round) {
  EXPECT_EQ(get(d.port(), "/a.gif"), nbreply::gif());
  EXPECT_EQ(get(d.port(), "/servstats").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(get(d.port(), "/servstats.txt").rfind("HTTP/1.1 200 OK\r\n", 0),
            0u);
  EXPECT_EQ(get(d.port(), "/r?u=http%3A%2F%2Fh%2Fp"),
            nbreply::redirect("http://h/p"));
  EXPECT_EQ(parse_stats(stats_when(d, "rdr", round))["rdr"], round);
}

TEST(Memory, ServingLeavesTheServerTheMappingsItHadBefore) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  serve_each_kind(d, 1);  // whatever the first of each faults in
  // The statistics line is out before the server frees its text: the
  // mappings are taken once they hold still.
  std::vector<std::string> before = mappings(d.pid());
  wait_until(
      [&] {
        std::this_thread::sleep_for(20ms);
        std::vector<std::string> now = mappings(d.pid());
        const bool still = now == before;
        before = std::move(now);
        return still;
      },
      2s, 1ms);
  ASSERT_FALSE(before.empty());
  for (long round = 2; round <= 4; ++round) serve_each_kind(d, round);
  wait_until([&] { return mappings(d.pid()) == before; }, 2s, 5ms);
  EXPECT_EQ(mappings(d.pid()), before);
}

}  // namespace
