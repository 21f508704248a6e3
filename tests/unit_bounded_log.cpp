// SPDX-License-Identifier: MIT
// Unit tests of the lines logged at most once a second: what is logged, and
// under which text the repeats in between are told, on a clock the test
// sets. The log and the clock are the doubles of unit_doubles.h.

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bounded_log.h"
#include "unit_doubles.h"

namespace {

// Far from zero, which stands for "nothing logged yet".
constexpr int64_t base_ms = 987654321;

struct timespec instant(int64_t ms) {
  return {static_cast<time_t>(ms / 1000),
          static_cast<long>(ms % 1000) * 1000000};
}

// A failure offered to the bounded log at a time, or (line null) the loop's
// turn that tells repeats whose second is over.
struct event {
  int64_t at_ms;
  const char *line;
};

struct bounded_case {
  const char *name;
  std::vector<event> events;
  std::vector<std::string> logged;
};

log_record warning(const std::string &text) { return {LOG_WARNING, text}; }

TEST(BoundedLog, RepeatsAreToldUnderTheLineTheyRepeat) {
  const bounded_case cases[] = {
      {"one line, as it is", {{0, "accept: A"}}, {"accept: A"}},
      {"repeats within the second counted, not logged",
       {{0, "accept: A"}, {100, "accept: A"}, {999, "accept: B"}},
       {"accept: A"}},
      {"a line a second later, with nothing repeated: that line alone",
       {{0, "accept: A"}, {1000, "accept: B"}},
       {"accept: A", "accept: B"}},
      {"a line after repeats: their count under the old text, then the line",
       {{0, "accept: A"},
        {100, "accept: A"},
        {200, "accept: B"},
        {1500, "accept: C"}},
       {"accept: A", "accept: A (2 more since the last message)", "accept: C"}},
      {"the second over: the repeats told by the loop under the old text",
       {{0, "accept: A"}, {300, "accept: B"}, {700, nullptr}, {1300, nullptr}},
       {"accept: A", "accept: A (1 more since the last message)"}},
      {"after a told count the next second is counted from it",
       {{0, "accept: A"},
        {300, "accept: B"},
        {1300, nullptr},
        {1400, "accept: C"},
        {2300, "accept: D"}},
       {"accept: A", "accept: A (1 more since the last message)",
        "accept: A (1 more since the last message)", "accept: D"}},
  };
  for (const bounded_case &c : cases) {
    SCOPED_TRACE(c.name);
    accept_log = {};
    take_log();
    for (const event &e : c.events) {
      clock_script clock({}, instant(base_ms + e.at_ms));
      if (e.line != nullptr)
        log_bounded(accept_log, "%s", e.line);
      else
        flush_bounded_logs();
    }
    std::vector<log_record> wanted;
    for (const std::string &text : c.logged) wanted.push_back(warning(text));
    EXPECT_EQ(take_log(), wanted);
  }
  accept_log = {};
}

}  // namespace
