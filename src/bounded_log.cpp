// SPDX-License-Identifier: MIT
// The bounded log lines and the telling of their repeats.

#include "bounded_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "util.h"

// Each kind of failure has its own log_limit, shared by log_bounded, which logs a line or only
// counts it, and flush_bounded_logs, which reports counts that no later failure has brought out.
// Dropped client lines have a separate clock in flush_client_log. Both flushes return a wait in
// milliseconds, or -1.
log_limit accept_log, fork_log, full_log;

namespace {

log_limit *const bounded_logs[] = {&accept_log, &fork_log, &full_log};

void log_repeats(log_limit &limit, const struct timespec &now) {
  log_msg(LOG_WARNING, "%s (%u more since the last message)", limit.line,
          limit.repeats);
  // The report opens a new interval: a failure 300 ms after it is counted, not logged.
  limit.last = now;
  limit.repeats = 0;
}

}  // namespace

__attribute__((format(printf, 2, 3), noinline)) void log_bounded(
    log_limit &limit, const char *format, ...) {
  struct timespec now;
  get_time(&now);
  if (limit.last.tv_sec != 0 && elapsed_ms(limit.last, now) < log_interval_ms) {
    // last is left alone, so a steady stream of failures cannot put off the next line.
    ++limit.repeats;
    return;
  }
  // The repeats were of the line logged before, and are told under its text.
  if (limit.repeats != 0) log_repeats(limit, now);
  va_list args;
  va_start(args, format);
  vsnprintf(limit.line, sizeof limit.line, format, args);
  va_end(args);
  log_msg(LOG_WARNING, "%s", limit.line);
  limit.last = now;
}

__attribute__((noinline)) long flush_bounded_logs() {
  bool waiting = false;
  for (const log_limit *limit : bounded_logs)
    waiting = waiting || limit->repeats != 0;
  if (!waiting) return -1;
  struct timespec now;
  get_time(&now);
  long next = -1;
  for (log_limit *limit : bounded_logs) {
    if (limit->repeats == 0) continue;
    // A line logged 400 ms ago leaves 600; the smallest wait among the limits still counting is
    // returned.
    const long left = log_interval_ms - elapsed_ms(limit->last, now);
    if (left <= 0)
      log_repeats(*limit, now);
    else if (next < 0 || left < next)
      next = left;
  }
  return next;
}

__attribute__((noinline)) long flush_client_log() {
  static struct timespec last;  // zero: never told
  if (!client_log_pending()) return -1;
  struct timespec now;
  get_time(&now);
  const long left =
      last.tv_sec == 0 ? 0 : log_interval_ms - elapsed_ms(last, now);
  if (left > 0) return left;
  client_log_flush();
  last = now;
  return -1;
}
