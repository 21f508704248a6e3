// SPDX-License-Identifier: MIT
// The server's children: the table of their places, which one gives its
// place up when all are held, the limit that memory sets on them, how
// their ends are learned, and their scores for the kernel's OOM killer.
#ifndef NILBEACON_CHILDREN_H
#define NILBEACON_CHILDREN_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "util.h"

// A child costs the system up to about 190 KiB, measured in a memory cgroup
// under a flood of slow clients (the pages it copies, its page tables,
// kernel stack, task and socket): 96 of them stay below 19 MiB, within the
// 24 MiB a 64 MiB router can spare, whatever a LAN host opens. Beyond that
// a connection is refused at once instead of forking.
constexpr int max_children = 96;

// A child the kernel killed (SIGKILL not sent by the server) tells that
// memory ran short before the limit: the OOM killer takes children first,
// but if the server went on forking it would take the server once no
// child is left to take. So the limit drops below the children then alive,
// by an eighth, never below min_children, and comes back by one a second.
constexpr int min_children = 4;
constexpr long limit_recovery_ms = 1000;

// Children beyond the limit that may still be ending after being told to
// make room: the table keeps their places until they have ended, so the
// processes alive never exceed max_children + max_dying.
constexpr int max_dying = 8;
constexpr int place_slots = max_children + max_dying;

// One place of the server's children: which child holds it, for which
// client address, in which order it was taken. pid 0: free.
struct child_place {
  int32_t pid;
  uint32_t addr;   // IPv4, network order
  uint32_t order;  // grows by one per place taken; wraps
  bool dying;      // told to end, to make room; not yet ended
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

// A child's record names its place, so that the record itself frees it:
// the kernel releases ended children in their own context, and the server
// never waits for them. The name lives in the upper half of the record's
// status (the outcome in the lower half keeps the record's 16 bytes): the
// place's index plus one, and the low bits of its order, so that a record
// cannot free a place taken since by another child.
constexpr int place_tag_shift = 16;
constexpr int place_tag_index_bits = 7;  // place_slots + 1 fits
constexpr uint32_t place_tag_order_mask = 0xff;
[[nodiscard]] constexpr int32_t place_tag(int index, uint32_t order) {
  return static_cast<int32_t>(
      (static_cast<uint32_t>(index + 1) | (order & place_tag_order_mask)
                                              << place_tag_index_bits)
      << place_tag_shift);
}
// The place a tag names, or -1 for none; order_bits gets its order's bits.
[[nodiscard]] constexpr int tagged_place(int32_t status, uint32_t &order_bits) {
  const auto tag = static_cast<uint32_t>(status) >> place_tag_shift;
  order_bits = tag >> place_tag_index_bits & place_tag_order_mask;
  return static_cast<int>(tag & ((1u << place_tag_index_bits) - 1)) - 1;
}
[[nodiscard]] constexpr int32_t untagged_status(int32_t status) {
  return static_cast<int32_t>(static_cast<uint32_t>(status) &
                              ((1u << place_tag_shift) - 1));
}

// Ends that no record tells (a child killed or crashed) are told by
// SIGCHLD, which coalesces: one that comes while another is pending is
// lost. So every place held is also checked at most once a second, and
// when all are held before a newcomer is refused or a child evicted (at
// most once in this time, since a flood of newcomers at a full table would
// otherwise check every place for each).
constexpr long scan_interval_ms = 1000;
constexpr long full_scan_interval_ms = 10;

// The places and what the server knows of its children.
struct child_table {
  child_place places[place_slots];
  int held;   // places held by children not told to end
  int dying;  // children told to end, not yet ended
  int limit;  // of held places now: max_children unless memory ran short
  struct timespec limit_since;  // of the last change of limit
  struct timespec scanned_at;   // of the last check of every place
  long oom_kills;  // the kernel's count when last read; -1: unknown
  uint32_t order;  // of the next place taken
};

// The place the next child is to take, or -1 when none is free.
[[nodiscard]] inline int free_place(const child_table &t) {
  for (int i = 0; i < place_slots; ++i)
    if (t.places[i].pid == 0) return i;
  return -1;
}

// A pid that a place still holds names a child that has ended: the kernel
// gave its pid to the newcomer. Its record, if it wrote one, is in the pipe.
__attribute__((noinline)) void forget_reused_pid(int result_fd, child_table &t,
                                                 stats_counters &stats,
                                                 pid_t pid);

// Taken for each connection, at the place free_place gave before the fork:
// inline, as in the loop's own code.
inline void take_place(int result_fd, child_table &t, stats_counters &stats,
                       int index, pid_t pid, uint32_t addr) {
  bool reused = false;
  for (const child_place &p : t.places) reused = reused || p.pid == pid;
  if (reused) forget_reused_pid(result_fd, t, stats, pid);
  child_place &p = t.places[index];
  p.pid = pid;
  p.addr = addr;
  p.order = t.order++;
  p.dying = false;
  ++t.held;
}

// Reads the waiting result records, up to a batch, tallies them and frees
// the places they name; false when the pipe is empty.
bool read_results(int fd, child_table &t);

// A child's end told by SIGCHLD (pid, si_code, si_status): frees its place
// if no record did, counting it in err.
void note_child_end(int result_fd, child_table &t, stats_counters &stats,
                    pid_t pid, int code, int status);

// Checks every place held for a child that ended untold, frees those places
// and counts them in err.
__attribute__((noinline)) void scan_children(int result_fd, child_table &t,
                                             stats_counters &stats);

// Milliseconds until the next check of every place is due, 0 if it is, -1
// when no place is held.
[[nodiscard]] long scan_due_ms(const child_table &t);

// Makes room for one more child from addr when every place is held: frees
// the places of children that have ended and, if all are still held, has
// the busiest address give one up if that is fair. False: the connection
// is to be refused.
__attribute__((noinline)) bool make_room(int result_fd, child_table &t,
                                         stats_counters &stats, uint32_t addr);

// The kernel's count of OOM kills, from /proc/vmstat; -1 when it cannot be
// read.
long oom_kills_so_far();

// The kernel's choice of what to end when memory runs out: the server is
// the service and small; its children are many, cheap and each one client's.
// The server lowers its score while it may (as root), a little only, so that
// it is not kept before the router's own services; each child raises its
// own to the top. A process that no longer may write its file (no /proc, or
// not dumpable after the identity drop, which gives the file to root) is
// told by its own flag: a child sets it for a moment, having nothing to
// hide, and clears it again. The server learns once, after its identity
// drop, whether its children must, so that none tries the open that fails.
void lower_server_oom_score();
void learn_child_oom_score_path();
void raise_child_oom_score();

#endif
