// SPDX-License-Identifier: MIT
// Failures that clients can repeat, logged at most once a second.
#ifndef NILBEACON_BOUNDED_LOG_H
#define NILBEACON_BOUNDED_LOG_H

#include <ctime>

// A failure that can repeat at the pace of clients is logged at most once a
// second; the repeats in between are counted and told under the text of
// the line they repeat: before the next line, or on their own once the
// second is over (flush_bounded_logs).
// Touched only when something fails, so kept outside the loop's frame.
struct log_limit {
  struct timespec last;  // zero: nothing logged yet
  unsigned repeats;
  char line[160];  // the last line logged, for the report of its repeats
};
constexpr long log_interval_ms = 1000;
extern log_limit accept_log, fork_log, full_log;

__attribute__((format(printf, 2, 3), noinline)) void log_bounded(
    log_limit &limit, const char *format, ...);

// Reports repeats still untold once their second is over; the milliseconds
// until the next one is due, or -1 when none waits.
__attribute__((noinline)) long flush_bounded_logs();

// Tells the lines that clients caused and the shared budget dropped, at
// most once a second; the milliseconds until it may tell again, or -1 when
// nothing waits.
__attribute__((noinline)) long flush_client_log();

#endif
