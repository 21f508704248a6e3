// SPDX-License-Identifier: MIT
// Shared helpers of the server and its children: the clock, the version
// line, and the statistics counters with the line built from them.
#ifndef NILBEACON_UTIL_H
#define NILBEACON_UTIL_H

#include <cstdint>
#include <ctime>

#include "socket_handler.h"

// The statistics counters, one struct. Only the server's dispatcher loop
// changes and reads them (signals reach the loop through a pipe; no
// asynchronous handler touches them), so they are plain ints rather than
// volatile sig_atomic_t. They live in the loop's frame, on the stack page
// that each fork already makes the server copy, so a connection costs the
// server no page fault of its own for them. A child reads the copy it
// inherited at its fork. Increments wrap around instead of overflowing.
struct stats_counters {
  int count, avg, act, rmx, tct, tav, tmx, err, tmo, cls, nou, pth, nfe, ufe,
      gif, bad, txt, jpg, png, swf, ico, ssl, sta, stt, noc, rdr, pst, hed;
  // Not in the statistics line: QUIC datagrams answered with a Version
  // Negotiation packet, shown on the statistics pages after the line.
  int quic;
};

// The counters in use: the loop points this at its own once it starts.
extern stats_counters *counters;

// One outcome of a connection: the counter it feeds, its label in the
// statistics line, and its place among the outcome counters there.
struct outcome_entry {
  int stats_counters::*counter;
  const char *label;
  int line_position;
};

// Indexed by response_enum.
constexpr int outcome_count = SEND_HEAD + 1;
constexpr outcome_entry outcomes[outcome_count] = {
    {&stats_counters::err, "err", 0},   // FAIL_GENERAL
    {&stats_counters::tmo, "tmo", 1},   // FAIL_TIMEOUT
    {&stats_counters::cls, "cls", 2},   // FAIL_CLOSED
    {&stats_counters::gif, "gif", 7},   // SEND_GIF
    {&stats_counters::txt, "txt", 9},   // SEND_TXT
    {&stats_counters::jpg, "jpg", 10},  // SEND_JPG
    {&stats_counters::png, "png", 11},  // SEND_PNG
    {&stats_counters::swf, "swf", 12},  // SEND_SWF
    {&stats_counters::ico, "ico", 13},  // SEND_ICO
    {&stats_counters::bad, "bad", 8},   // SEND_BAD
    {&stats_counters::ssl, "ssl", 14},  // SEND_SSL
    {&stats_counters::sta, "sta", 15},  // SEND_STATS
    {&stats_counters::stt, "stt", 16},  // SEND_STATSTEXT
    {&stats_counters::noc, "204", 17},  // SEND_204
    {&stats_counters::rdr, "rdr", 18},  // SEND_REDIRECT
    {&stats_counters::nfe, "nfe", 5},   // SEND_NO_EXT
    {&stats_counters::ufe, "ufe", 6},   // SEND_UNK_EXT
    {&stats_counters::nou, "nou", 3},   // SEND_NO_URL
    {&stats_counters::pth, "pth", 4},   // SEND_BAD_PATH
    {&stats_counters::pst, "pst", 19},  // SEND_POST
    {&stats_counters::hed, "hed", 20},  // SEND_HEAD
};

// The outcomes in the order of the statistics line.
struct outcome_order {
  int status[outcome_count];
};
constexpr outcome_order line_order() {
  outcome_order order{};
  for (int i = 0; i < outcome_count; ++i) order.status[i] = -1;
  for (int status = 0; status < outcome_count; ++status)
    order.status[outcomes[status].line_position] = status;
  return order;
}
constexpr bool every_outcome_placed(const outcome_order &order) {
  for (const int status : order.status)
    if (status < 0) return false;
  return true;
}
static_assert(every_outcome_placed(line_order()),
              "each outcome has a place of its own in the statistics line");

// Reads the process's clock; on failure stores zero in both fields.
void get_time(struct timespec *time);

// Milliseconds from since to now, at most a day: no longer wait is asked,
// and a long 32 bits wide holds it.
inline long elapsed_ms(const struct timespec &since,
                       const struct timespec &now) {
  constexpr long day_s = 86400;
  const auto seconds = static_cast<long long>(now.tv_sec) - since.tv_sec;
  if (seconds >= day_s) return day_s * 1000;
  return static_cast<long>(seconds) * 1000 +
         (now.tv_nsec - since.tv_nsec) / 1000000;
}

inline int64_t to_ns(const struct timespec &t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// "<argv0> version: ... compiled: ... options: ..." on the heap, owned by the
// caller; null only when no storage at all can be had. The first call
// records the start-up instant.
[[nodiscard]] char *get_version(int argc, char *argv[]);

// The statistics line on the heap, owned by the caller (also the fixed
// " <asprintf error>" text when formatting fails). The offsets are added to
// sta and stt in the text only.
[[nodiscard]] char *get_stats(int sta_offset, int stt_offset);

// Tallies one result record from a child.
void update_stats(const response_struct *pipedata);

// Adds one to a counter without signed overflow.
inline void counter_inc(int &counter) {
  counter = static_cast<int>(static_cast<unsigned>(counter) + 1u);
}

// Converts a double to a counter value, truncating toward zero and
// saturating at the type's limits (NaN gives 0), so that no conversion is
// undefined.
int clamp_to_int(double value);

// A zone file's closing rule ("CET-1CEST,M3.5.0,M10.5.0/3") is at most this
// long in the time zone database; a longer one is left to the C library.
constexpr size_t zone_rule_max = 64;
constexpr size_t zone_head_size = 5;  // "TZif" and the version
// The rule that a TZif file of version 2 or later ends with, given its
// first zone_head_size bytes and its last n (tail, which is changed); null
// when there is none, or when the C library would take it for a file name.
[[nodiscard]] const char *zone_rule(const char *head, char *tail, size_t n);

// The system log. None of these ever blocks: a line the logger or standard
// error cannot take at once is dropped, so that a slow or stuck logger
// never holds the server's loop or a child's place. errno is kept.

// Opens the log as "nilbeacon", with the pid, the console when no logger
// listens, every line on standard error too, facility LOG_DAEMON.
void log_open();

// One line, "%m" included, to the system log and to standard error (as
// "nilbeacon[PID]: message\n"); at most PIPE_BUF bytes in all.
void log_msg(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Hands one formatted message to the logger and to standard error. Weak,
// so that the unit tests can put a recorder in its place.
void log_deliver(int priority, const char *message);

// Lines caused by clients share one budget across the server and all its
// children: a shared page made by client_log_init before the first fork.
// Without it (unit tests) log_client_msg logs every line.
void client_log_init();

// One line caused by a client: logged as log_msg does while the budget
// lasts, otherwise counted as dropped.
void log_client_msg(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Lines dropped by the budget and not yet told.
[[nodiscard]] bool client_log_pending();

// Logs "<count> lines caused by clients not logged" when any were dropped
// since the last such line. The server calls it at most once a second.
void client_log_flush();

#endif
