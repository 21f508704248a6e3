// SPDX-License-Identifier: MIT
// Shared helpers of the server and its children: the clock, the version
// line, and the statistics counters with the line built from them.
#ifndef NILBEACON_UTIL_H
#define NILBEACON_UTIL_H

#include <cstddef>
#include <cstdint>
#include <ctime>

// Most users of these helpers log too.
#include "log.h"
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

// The version line as get_version writes it, for the statistics pages,
// which may not allocate: into out when it fits in room bytes (its NUL
// included), else nothing. Its length either way. Records the start-up
// instant as get_version does.
size_t write_version(char *out, size_t room, int argc, char *argv[]);

// The longest statistics line: the uptime as "%.0f" writes the difference
// of two time_t seconds (at most 2^64: 20 digits and a sign), the five
// figures and the outcome counters, each an int of at most 11 characters.
constexpr size_t int_text_max = 11;
constexpr size_t uptime_text_max = 21;
constexpr size_t stats_line_labels() {
  size_t n = 0;
  for (const outcome_entry &o : outcomes)
    for (const char *p = o.label; *p != '\0'; ++p) ++n;
  return n;
}
constexpr size_t stats_line_max =
    uptime_text_max + sizeof " uts" - 1 +
    5 * (sizeof ", " - 1 + int_text_max + sizeof " req" - 1) +
    outcome_count * (sizeof ", " - 1 + int_text_max + sizeof " " - 1) +
    stats_line_labels();
static_assert(stats_line_max == 467);

struct stats_line {
  char text[stats_line_max + 1];
  size_t length;
};

// The statistics line (the fixed " <asprintf error>" text should the
// formatting fail). The offsets are added to sta and stt in the text only.
[[nodiscard]] stats_line get_stats(int sta_offset, int stt_offset);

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

#endif
