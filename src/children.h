// SPDX-License-Identifier: MIT
// The server's children: the table of their places, which one gives its
// place up when all are held, the limit that memory sets on them, how
// their ends are learned, and their scores for the kernel's OOM killer.
#ifndef NILBEACON_CHILDREN_H
#define NILBEACON_CHILDREN_H

#include <sys/types.h>

#include <cerrno>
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
static_assert(place_slots < (1 << place_tag_index_bits));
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
// when all are held before a newcomer is refused or a child evicted, if a
// SIGCHLD came since the last check (only then can an end be untold).
constexpr long scan_interval_ms = 1000;

// The places and what the server knows of its children.
struct child_table {
  child_place places[place_slots];
  int held;   // places held by children not told to end
  int dying;  // children told to end, not yet ended
  int limit;  // of held places now: max_children unless memory ran short
  struct timespec limit_since;  // of the last change of limit
  struct timespec scanned_at;   // of the last check of every place
  bool ends_untold;  // a SIGCHLD came since: others may have coalesced
  long oom_kills;    // the kernel's count when last read; -1: unknown
  uint32_t order;    // of the next place taken
  // Children known to have ended, the records among them that freed their
  // place, and the children among the ended that wrote no record (killed,
  // crashed), which are counted in err. A child writes its record before
  // it ends, so once its end is known and the pipe read, reaped - records
  // is never more than those that wrote none.
  uint32_t reaped, records, lost;
};

// The table as the loop starts: no child, the whole limit, and the
// kernel's count of OOM kills read as the first baseline.
void start_children(child_table &t);

// The first free place, or -1 when every place is taken. Asked before the
// fork: a child forked without a place would be neither counted nor
// named by its record, so that connection is refused instead.
[[nodiscard]] inline int free_place_at(const child_table &t) {
  for (int i = 0; i < place_slots; ++i)
    if (t.places[i].pid == 0) return i;
  return -1;
}

// The new child takes the place found free. Per connection: inline, as in
// the loop's own code. A pid that another place still holds names a child
// that has ended unseen (the kernel gave its pid to the newcomer): the
// caller frees that place first (forget_reused_pid).
inline void take_place(child_table &t, int at, pid_t pid, uint32_t addr) {
  child_place &p = t.places[at];
  p.pid = pid;
  p.addr = addr;
  p.order = t.order++;
  p.dying = false;
  ++t.held;
}

// The limit after a child was killed for want of memory: an eighth below
// the children then held, never below min_children.
[[nodiscard]] constexpr int lowered_limit(int held) {
  const int lower = held - held / 8;
  return lower < min_children ? min_children : lower;
}

// The limit lowered at now, after an OOM kill.
void lower_limit(child_table &t, const struct timespec &now);

// The limit back up by one for each second without a kill since its last
// change, up to max_children.
void recover_limit(child_table &t, const struct timespec &now);

// What a newcomer from addr gets at now while held has reached the limit
// and the places of what has ended are freed: 0, a place (the limit came back
// up); the pid of the child to end so that the newcomer takes its place; or -1,
// a refusal. None is ended while max_dying are still ending, nor while more are
// held than a lowered limit allows: held then falls as children end, and a host
// that would take another's place waits like any newcomer.
[[nodiscard]] int32_t admit(child_table &t, uint32_t addr,
                            const struct timespec &now);

// The child pid, told to end, keeps its place until it has ended.
void mark_dying(child_table &t, int32_t pid);

// Whether the kernel's count of OOM kills, read before and now (-1:
// unreadable), says that a kill was for want of memory. Where the count
// cannot be read, every kill is taken for one.
[[nodiscard]] constexpr bool oom_kill_seen(long before, long now) {
  return now < 0 || before < 0 || now > before;
}

// The count of OOM kills in the text of /proc/vmstat; -1 when it holds none.
[[nodiscard]] long oom_kills_in(const char *vmstat);

// After a child ended of SIGKILL, or of what is not known: takes the count
// read now as the new baseline, so that OOM kills elsewhere in the system
// before it are never blamed on a later kill; true when the limit is to be
// lowered (a kill the server did not send, and the count moved).
[[nodiscard]] bool note_kills(child_table &t, long kills, bool stray_kill);

// Children ended that left no record, beyond those counted already: the
// number to add to err. A child writes its record before it ends, so once
// its end is known and the pipe read, reaped - records is never more than
// those that wrote none.
[[nodiscard]] uint32_t count_lost(child_table &t);

// The place of a child that ended is free again; the record it left, if
// it freed the place, was counted in records.
void free_place(child_table &t, child_place &p);

// What one check of the places saw.
struct scan_turn {
  int ended;       // places freed: their children had ended untold
  bool stray_end;  // ... one the server had not told to end
};

// Checks every place held (runs(pid): whether that child still runs) and
// frees those whose child has ended. What they ended of is not known: the
// kernel released them. read_records(t) is called first, once, if any
// ended, since their records were written before their ends.
template <class Runs, class ReadRecords>
scan_turn scan_ended(child_table &t, Runs &&runs, ReadRecords &&read_records) {
  bool ended[place_slots] = {};
  bool any = false;
  for (int i = 0; i < place_slots; ++i) {
    if (t.places[i].pid == 0 || runs(t.places[i].pid)) continue;
    ended[i] = true;
    any = true;
  }
  scan_turn turn = {};
  if (!any) return turn;
  read_records(t);
  for (int i = 0; i < place_slots; ++i) {
    child_place &p = t.places[i];
    if (!ended[i] || p.pid == 0) continue;  // its record freed it
    turn.stray_end = turn.stray_end || !p.dying;
    free_place(t, p);
    ++t.reaped;
    ++turn.ended;
  }
  return turn;
}

// The place that holds pid, or null.
[[nodiscard]] child_place *place_of(child_table &t, pid_t pid);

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

// Frees the place that still holds pid, a child of the server that ended
// unseen before the kernel gave its pid to a new one.
__attribute__((noinline)) void forget_reused_pid(int result_fd, child_table &t,
                                                 stats_counters &stats,
                                                 pid_t pid);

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
// told by its own flag: a child sets it for a moment, and clears it again,
// once it has closed every descriptor it inherited but its connection and
// the result pipe's write end (run_child), so that no other process of
// its account can take a listening socket from it meanwhile. The server
// learns once, after its identity drop, whether its children must, so that
// none tries the open that fails.
void lower_server_oom_score();
void learn_child_oom_score_path();
void raise_child_oom_score();

#endif
