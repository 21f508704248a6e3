// SPDX-License-Identifier: MIT
// Shared helpers of the server and its children: the clock, the version
// line, and the statistics counters with the line built from them.
#ifndef NILBEACON_UTIL_H
#define NILBEACON_UTIL_H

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

// A rate limit kept as the instant its next use falls due (the generic cell
// rate algorithm): a use is allowed while that instant is less than burst
// intervals ahead of now, and each use moves it on by one interval. The
// time is credited exactly, so no fraction of a use is lost to rounding,
// whatever the rate of attempts. Times in nanoseconds on the process clock;
// a due time of 0 is a full bucket.
[[nodiscard]] constexpr bool rate_allows(int64_t due_ns, int64_t now_ns,
                                         int64_t interval_ns, int64_t burst) {
  const int64_t from = due_ns > now_ns ? due_ns : now_ns;
  return from - now_ns <= (burst - 1) * interval_ns;
}
[[nodiscard]] constexpr int64_t rate_after_use(int64_t due_ns, int64_t now_ns,
                                               int64_t interval_ns) {
  return (due_ns > now_ns ? due_ns : now_ns) + interval_ns;
}

// One place of the server's children: which child holds it, for which
// client address, in which order it was taken. pid 0: free.
struct child_place {
  int32_t pid;
  uint32_t addr;   // IPv4, network order
  uint32_t order;  // grows by one per place taken; wraps
  bool dying;      // told to end, to make room; not yet reaped
};

// When every place is held: the place to free for a newcomer from addr, or
// -1 to refuse it. Places are shared between addresses: a newcomer whose
// address holds at least two places fewer than the busiest address takes
// the oldest place of that address, so one host's connections, however
// many, can never keep another host out. The oldest, because a child that
// has waited longest for its client is the likeliest to be held by a
// trickle, while a young one may be about to answer. Places being freed
// are left out.
[[nodiscard]] int place_to_free(const child_place *places, int count,
                                uint32_t addr);

#endif
