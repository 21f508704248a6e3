// SPDX-License-Identifier: MIT
// Doubles for clock_gettime and the log, shared by the unit-test programs.
// A definition in the executable wins over the C library's (and over the
// daemon's weak log_deliver) for every caller in it, the daemon's code
// included, so this header defines them outright: include it in exactly one
// file of each test program.
#ifndef NILBEACON_TESTS_UNIT_DOUBLES_H
#define NILBEACON_TESTS_UNIT_DOUBLES_H

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "log.h"
#include "util.h"

namespace {

struct clock_result {
  int error;  // 0: the call succeeds with value
  struct timespec value;
};

[[maybe_unused]] clock_result at(time_t sec, long nsec) {
  return {0, {sec, nsec}};
}
[[maybe_unused]] clock_result fails(int error) { return {error, {0, 0}}; }

struct fake_clock_state {
  bool armed;
  std::deque<clock_result> script;       // served first, one per call
  std::optional<struct timespec> fixed;  // then this; else the real clock
  std::vector<clockid_t> calls;          // the clock ids asked for
  // Run once by the next call after its value is taken: what other
  // processes do while the caller is preempted just after reading the clock.
  void (*while_read)();
};
fake_clock_state fake_clock;

// Arms the clock double for one scope; every call in it is recorded.
class clock_script {
 public:
  explicit clock_script(std::vector<clock_result> script = {},
                        std::optional<struct timespec> fixed = std::nullopt) {
    fake_clock.script.assign(script.begin(), script.end());
    fake_clock.fixed = fixed;
    fake_clock.calls.clear();
    fake_clock.while_read = nullptr;
    fake_clock.armed = true;
  }
  ~clock_script() {
    fake_clock.armed = false;
    fake_clock.script.clear();
    fake_clock.fixed.reset();
    fake_clock.while_read = nullptr;
  }
  clock_script(const clock_script &) = delete;
  clock_script &operator=(const clock_script &) = delete;
  const std::vector<clockid_t> &calls() const { return fake_clock.calls; }
};

struct log_record {
  int priority;
  std::string message;
  bool operator==(const log_record &) const = default;
};

void PrintTo(const log_record &record, std::ostream *os) {
  *os << "{" << record.priority << ", \"" << record.message << "\"}";
}

std::vector<log_record> logged;

// The log so far, cleared.
std::vector<log_record> take_log() {
  std::vector<log_record> result;
  result.swap(logged);
  return result;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *tp) noexcept {
  if (fake_clock.armed) {
    fake_clock.calls.push_back(id);
    std::optional<clock_result> result;
    if (!fake_clock.script.empty()) {
      result = fake_clock.script.front();
      fake_clock.script.pop_front();
    } else if (fake_clock.fixed) {
      result = clock_result{0, *fake_clock.fixed};
    }
    if (result) {
      if (void (*meanwhile)() = fake_clock.while_read) {
        fake_clock.while_read = nullptr;
        meanwhile();
      }
      if (result->error != 0) {
        errno = result->error;
        return -1;
      }
      *tp = result->value;
      return 0;
    }
  }
  return static_cast<int>(syscall(SYS_clock_gettime, id, tp));
}

// Every line the daemon's code logs, formatted ("%m" expanded) and before
// any budget is applied by the caller, with its level.
void log_deliver(int priority, const char *message, bool) {
  logged.push_back({LOG_PRI(priority), message});
}

#endif  // NILBEACON_TESTS_UNIT_DOUBLES_H
