// SPDX-License-Identifier: MIT
// Shared helpers of the server and its children: the clock, the version
// line, and the statistics counters with the line built from them.
#ifndef NILBEACON_UTIL_H
#define NILBEACON_UTIL_H

#include <csignal>
#include <ctime>

#include "socket_handler.h"

// The counters, in their order of declaration. Only the parent's copies are
// live; a child reads the copy it inherited at its fork. Increments wrap
// around (unsigned arithmetic folded back into the signed type) instead of
// overflowing.
extern volatile sig_atomic_t count, avg, act, rmx, tct, tav, tmx, err, tmo, cls,
    nou, pth, nfe, ufe, gif, bad, txt, jpg, png, swf, ico, ssl, sta, stt, noc,
    rdr, pst, hed;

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
inline void counter_inc(volatile sig_atomic_t &counter) {
  counter = static_cast<sig_atomic_t>(static_cast<unsigned>(counter) + 1u);
}

// Converts a double to a counter value, truncating toward zero and
// saturating at the type's limits (NaN gives 0), so that no conversion is
// undefined.
int clamp_to_int(double value);

#endif
