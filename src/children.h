// SPDX-License-Identifier: MIT
// The server's children: the table of their places, which one gives its
// place up when all are held, the limit that memory sets on them, their
// reaping, and their scores for the kernel's OOM killer.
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
// make room: the table keeps their places until they are reaped, so the
// processes alive never exceed max_children + max_dying.
constexpr int max_dying = 8;
constexpr int place_slots = max_children + max_dying;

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

// The places and what the server knows of its children.
struct child_table {
  child_place places[place_slots];
  int held;   // places held by children not told to end
  int dying;  // children told to end, not yet reaped
  int limit;  // of held places now: max_children unless memory ran short
  struct timespec limit_since;  // of the last change of limit
  long oom_kills;  // the kernel's count when last read; -1: unknown
  uint32_t order;  // of the next place taken
  // Children ended, records read, and the children among the ended that
  // wrote no record (killed, crashed), which are counted in err. A child
  // writes its record before it ends, so once it is reaped and the pipe
  // read, reaped - records is never more than those that wrote none.
  uint32_t reaped, records, lost;
};

// Taken for each connection: inline, as in the loop's own code.
inline void take_place(child_table &t, pid_t pid, uint32_t addr) {
  for (child_place &p : t.places) {
    if (p.pid != 0) continue;
    p.pid = pid;
    p.addr = addr;
    p.order = t.order++;
    p.dying = false;
    ++t.held;
    return;
  }
}

// Reads the waiting result records, up to a batch, and tallies them; false
// when the pipe is empty.
bool read_results(int fd, child_table &t);

// Collects every ended child and frees its place; then tallies the records
// they left (from the result pipe's read end) and counts those that left
// none.
void reap_children(int result_fd, child_table &t, stats_counters &stats);

// Makes room for one more child from addr when every place is held: reaps
// what has ended and, if all are still held, has the busiest address give
// one up if that is fair. False: the connection is to be refused.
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
// hide, and clears it again.
void lower_server_oom_score();
void raise_child_oom_score();

#endif
