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

// 96 children (child_cost_bytes each) and the server stay within the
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

// What a child costs the system, user and kernel memory together (the
// pages it copies, its page tables, kernel stack, task and socket), and
// what the server, the connections queued and the kernel's slack take
// before any child: reckoned above what a slow-client flood reaches in a
// memory cgroup (static glibc and musl alike: 20 children peak at 5.5 MiB,
// 40 at 7.8, 96 at 12.8). Where the server runs in a memory group with a
// limit, the children it may hold are what the rest of the limit holds, so
// that they never outgrow the group (a 24 MiB group holds 96).
constexpr long long child_cost_bytes = 200 * 1024;
constexpr long long server_reserve_bytes = 4LL << 20;

// The children a memory group of group_bytes holds (-1: no limit known):
// at most max_children, at least min_children.
[[nodiscard]] constexpr int children_for_memory(long long group_bytes) {
  if (group_bytes < 0) return max_children;
  const long long room =
      (group_bytes - server_reserve_bytes) / child_cost_bytes;
  return room >= max_children   ? max_children
         : room <= min_children ? min_children
                                : static_cast<int>(room);
}

// The path of the memory group in the text of /proc/self/cgroup, into path
// (of size bytes): the line of v1's memory controller, else v2's "0::"
// line; v2 tells which. False when there is none or it does not fit.
[[nodiscard]] bool memory_group_path(const char *cgroup, char *path,
                                     size_t size, bool &v2);

// A memory limit in the text of memory.max or memory.limit_in_bytes: bytes,
// or -1 for none ("max", or v1's largest page-rounded number).
[[nodiscard]] long long memory_limit_in(const char *text);

// The smallest limit of the server's memory group and the groups above it,
// or -1 where none is set or none can be read.
long long memory_group_limit();

// Children beyond the limit that may still be ending after being told to
// make room: the table keeps their places until they have ended, so the
// processes alive never exceed max_children + max_dying.
constexpr int max_dying = 8;
constexpr int place_slots = max_children + max_dying;

// One place of the server's children: which child holds it, for which
// client address, in which order and when it was taken. pid 0: free.
struct child_place {
  int32_t pid;
  uint32_t addr;      // IPv4, network order
  uint32_t order;     // grows by one per place taken; wraps
  uint32_t since_ms;  // taken at, by clock_ms; wraps
  bool dying;         // told to end, to make room; not yet ended
};

// A child alive this long waits on its client rather than answers it: a
// served request takes milliseconds, and a browser that connects ahead
// sends its request within 1.5 s. Only such a child gives its place up.
constexpr uint32_t held_long_ms = 2000;

// A browser opens up to 6 or 8 connections to one server at once, and
// each is answered in milliseconds once it sends. A host holding more
// places than this is not one browser being answered: its oldest place is
// given up, however young, to a host holding two fewer.
constexpr int browser_parallel = 16;

// An address whose child gave up a place it had held long may not take the
// place of another address's child for this long: holding places then
// costs the holder its turn, not the others theirs. Longer than a silent
// child's default time-out, so that a host whose places are taken back one
// by one stays marked while it holds the rest.
constexpr uint32_t holder_wait_ms = 15000;

// Addresses remembered as holders, one per slot of a fold of the address
// bytes: every address of a /24, the largest home network, has a slot of
// its own. Where more addresses share a slot, the last one marked keeps it.
constexpr int holder_slots = 256;

struct holder_mark {
  uint32_t addr;      // network order; 0: none
  uint32_t until_ms;  // marked until, by clock_ms
};

struct holder_table {
  holder_mark marks[holder_slots];
};

// The slot of addr: its bytes folded, so that the host byte of a /24 alone
// picks it.
[[nodiscard]] constexpr int holder_slot(uint32_t addr) {
  return static_cast<int>((addr ^ (addr >> 8) ^ (addr >> 16) ^ (addr >> 24)) &
                          0xffu);
}

// Marks addr at now_ms as having held a place long.
void note_holder(holder_table &h, uint32_t addr, uint32_t now_ms);

// Whether addr is marked at now_ms.
[[nodiscard]] bool is_holder(const holder_table &h, uint32_t addr,
                             uint32_t now_ms);

// When every place is held: the place to free at now_ms for a newcomer from
// addr, or -1 to refuse it. Only a child that has held its place long gives
// it up (but see browser_parallel): one that may still be answering never
// does. Then
// - a newcomer whose address holds at least two places fewer than the
//   busiest address takes the oldest such place of that address, so that
//   one host's connections, however many, never keep another host out;
// - otherwise a newcomer not marked in holders takes the oldest such place
//   of an address holding more places held long than its own, so that no
//   set of addresses holding one place each can keep the places: each
//   loses a place it holds long, and then waits its turn, while a
//   browser's young connections count for nothing;
// - where none is held long and the newcomer holds none so, it takes the
//   oldest place of a holder, however young: holders whose children all
//   ended at once and came back do not keep every place young.
// The oldest, because the child that has waited longest for its client is
// the likeliest to be held by a trickle. Places being freed are left out.
[[nodiscard]] int place_to_free(const child_place *places, int count,
                                const holder_table &holders, uint32_t addr,
                                uint32_t now_ms);

// A monotonic time in milliseconds that wraps, from the coarse clock: read
// in the vDSO, without a system call, and precise to a tick, far finer
// than held_long_ms. 0 where the clock cannot be read, so that every child
// looks young and none is ended for its age.
[[nodiscard]] inline uint32_t clock_ms() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return 0;
  return static_cast<uint32_t>(now.tv_sec) * 1000u +
         static_cast<uint32_t>(now.tv_nsec / 1000000);
}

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
  int held;     // places held by children not told to end
  int dying;    // children told to end, not yet ended
  int most;     // of held places: max_children, or what the memory group holds
  int limit;    // of held places now: most unless memory ran short
  bool paused;  // a child was killed for want of memory: accepts to pause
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
  // Touched only when a child held its place long: kept off the stack
  // pages the loop writes for every connection, which each fork copies.
  holder_table *holders;
};

// The table as the loop starts: no child, the whole limit, no holder, and
// the kernel's count of OOM kills read as the first baseline.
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
inline void take_place(child_table &t, int at, pid_t pid, uint32_t addr,
                       uint32_t now_ms) {
  child_place &p = t.places[at];
  p.pid = pid;
  p.addr = addr;
  p.order = t.order++;
  p.since_ms = now_ms;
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
// change, up to most.
void recover_limit(child_table &t, const struct timespec &now);

// What a newcomer from addr gets at now (now_ms by clock_ms) while held has
// reached the limit and the places of what has ended are freed: 0, a place
// (the limit came back up); the pid of the child to end so that the
// newcomer takes its place, the child's address then marked a holder; or
// -1, a refusal. None is ended while max_dying are still ending, nor while
// more are held than a lowered limit allows: held then falls as children
// end, and a host
// that would take another's place waits like any newcomer.
[[nodiscard]] int32_t admit(child_table &t, uint32_t addr,
                            const struct timespec &now, uint32_t now_ms);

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

// The place of a child that ended at now_ms is free again; the record it
// left, if it freed the place, was counted in records. A child that ended
// by itself after holding its place long marks its address a holder, as
// one told to end for it did.
void free_place(child_table &t, child_place &p, uint32_t now_ms);

// What one check of the places saw.
struct scan_turn {
  int ended;       // places freed: their children had ended untold
  bool stray_end;  // ... one the server had not told to end
};

// Checks every place held (runs(pid): whether that child still runs) and
// frees those whose child has ended at now_ms. What they ended of is not
// known: the kernel released them. read_records(t) is called first, once,
// if any ended, since their records were written before their ends.
template <class Runs, class ReadRecords>
scan_turn scan_ended(child_table &t, uint32_t now_ms, Runs &&runs,
                     ReadRecords &&read_records) {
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
    free_place(t, p, now_ms);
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
// a child that held its place long give it up if that is fair
// (place_to_free). False: the connection is to be refused.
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
