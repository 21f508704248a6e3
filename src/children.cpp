// SPDX-License-Identifier: MIT
// The places of the children, their ends, the limit and the OOM scores.

#include "children.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "socket_handler.h"

int place_to_free(const child_place *places, int count, uint32_t addr) {
  int newcomer = 0;  // places the newcomer's address holds
  int busiest = -1, busiest_count = 0;
  for (int i = 0; i < count; ++i) {
    const child_place &p = places[i];
    if (p.pid == 0 || p.dying) continue;
    if (p.addr == addr) ++newcomer;
    // Counted once per address, at its first place in the table.
    bool seen = false;
    for (int j = 0; j < i && !seen; ++j)
      seen = places[j].pid != 0 && !places[j].dying && places[j].addr == p.addr;
    if (seen) continue;
    int held = 0;
    for (int j = i; j < count; ++j)
      if (places[j].pid != 0 && !places[j].dying && places[j].addr == p.addr)
        ++held;
    if (held > busiest_count) {
      busiest_count = held;
      busiest = i;
    }
  }
  if (busiest < 0 || newcomer + 1 >= busiest_count) return -1;
  const uint32_t busiest_addr = places[busiest].addr;
  int oldest = busiest;
  for (int i = busiest + 1; i < count; ++i) {
    const child_place &p = places[i];
    if (p.pid == 0 || p.dying || p.addr != busiest_addr) continue;
    // Older by the distance of the counter, which wraps.
    if (static_cast<int32_t>(p.order - places[oldest].order) < 0) oldest = i;
  }
  return oldest;
}

namespace {

constexpr char server_oom_score_adj[] = "-100";
constexpr char child_oom_score_adj[] = "1000";
constexpr char oom_score_adj_path[] = "/proc/self/oom_score_adj";

// Whether a child must make itself dumpable to open its score's file: so
// after an identity drop, which gives the file to root. Learned once by the
// server, so that no child pays for the open that would fail.
bool score_needs_dumpable = false;

void write_oom_score_adj(int fd, const char *value) {
  if (write(fd, value, strlen(value)) < 0) {
    // Not allowed or not there: the kernel's own choice stands.
  }
  close(fd);
}

}  // namespace

void lower_server_oom_score() {
  const int fd = open(oom_score_adj_path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) write_oom_score_adj(fd, server_oom_score_adj);
}

void learn_child_oom_score_path() {
  const int fd = open(oom_score_adj_path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0)
    close(fd);
  else
    score_needs_dumpable = errno == EACCES;
}

void raise_child_oom_score() {
  int fd = -1;
  if (!score_needs_dumpable)
    fd = open(oom_score_adj_path, O_WRONLY | O_CLOEXEC);
  if ((score_needs_dumpable || (fd < 0 && errno == EACCES)) &&
      prctl(PR_SET_DUMPABLE, 1) == 0) {
    fd = open(oom_score_adj_path, O_WRONLY | O_CLOEXEC);
    prctl(PR_SET_DUMPABLE, 0);
  }
  if (fd >= 0) write_oom_score_adj(fd, child_oom_score_adj);
}

namespace {

void release_place(child_table &t, child_place &p) {
  if (p.dying)
    --t.dying;
  else
    --t.held;
  p.pid = 0;
  p.dying = false;
}

}  // namespace

bool read_results(int fd, child_table &t) {
  constexpr size_t batch = 32;
  response_struct records[batch];
  const ssize_t rv = read(fd, records, sizeof records);
  if (rv < 0) {
    if (errno != EAGAIN)
      log_msg(LOG_WARNING, "error reading from pipe: %s", strerror(errno));
    return false;
  }
  if (rv == 0) {
    log_msg(LOG_WARNING, "pipe read() returned zero");
    return false;
  }
  // Records are written whole, in one write each (16 bytes are well below
  // PIPE_BUF), so a read holds whole records unless something else wrote.
  const size_t whole = static_cast<size_t>(rv) / sizeof(response_struct);
  if (static_cast<size_t>(rv) % sizeof(response_struct) != 0)
    log_msg(LOG_WARNING,
            "pipe read() got %d bytes, but %u bytes were expected - discarding",
            static_cast<int>(rv),
            static_cast<unsigned>(sizeof(response_struct)));
  for (size_t k = 0; k < whole; ++k) {
    response_struct &r = records[k];
    uint32_t order_bits = 0;
    const int at = tagged_place(r.status, order_bits);
    r.status = untagged_status(r.status);
    update_stats(&r);
    if (at < 0 || at >= place_slots) continue;
    child_place &p = t.places[at];
    if (p.pid != 0 && (p.order & place_tag_order_mask) == order_bits)
      release_place(t, p);
  }
  return static_cast<size_t>(rv) == sizeof records;
}

// No sscanf: it would add its whole engine to a router's binary.
long oom_kills_so_far() {
  const int fd = open("/proc/vmstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  static char text[8192];  // read only after a kill: kept off the stack page
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  for (const char *line = text; line != nullptr && *line != '\0';) {
    if (strncmp(line, "oom_kill ", 9) == 0)
      return strtol(line + 9, nullptr, 10);
    line = strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return -1;
}

namespace {

// Whether a child killed by someone else than the server went for want of
// memory: the kernel's count of OOM kills moved since it was last read.
// A stray kill by hand does not lower the limit; where the count cannot be
// read, every such kill is taken for one of memory.
bool killed_for_memory(child_table &t) {
  const long kills = oom_kills_so_far();
  const bool moved = kills < 0 || t.oom_kills < 0 || kills > t.oom_kills;
  t.oom_kills = kills;
  return moved;
}

__attribute__((noinline)) void lower_limit(child_table &t) {
  const int lower = t.held - t.held / 8;
  t.limit = lower < min_children ? min_children : lower;
  get_time(&t.limit_since);
}

// The limit back up by one for each second without a kill.
__attribute__((noinline)) void recover_limit(child_table &t) {
  struct timespec now;
  get_time(&now);
  const long steps = elapsed_ms(t.limit_since, now) / limit_recovery_ms;
  if (steps <= 0) return;
  t.limit = steps >= max_children - t.limit ? max_children
                                            : t.limit + static_cast<int>(steps);
  t.limit_since = now;
}

// Whether a child that a place holds still runs. waitid finds only the
// server's own children, so a pid that another process has taken since
// reads as ended; where the kernel does not release ended children itself,
// the same call collects one that waits. errno is only written for a child
// that has ended.
bool child_runs(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0)
    return errno == EINTR;
  return info.si_pid == 0;
}

// Every record written before the children's ends that are known now:
// asking first how much waits avoids a read failing with EAGAIN.
void drain_results(int result_fd, child_table &t) {
  int waiting = 0;
  while (ioctl(result_fd, FIONREAD, &waiting) == 0 &&
         waiting >= static_cast<int>(sizeof(response_struct)) &&
         read_results(result_fd, t)) {
  }
}

// Frees the place of a child that ended without a record, which err counts;
// true when the end may have been for want of memory: a kill not sent by
// the server, or an end of which nothing is known.
bool lose_place(child_table &t, child_place &p, stats_counters &stats,
                bool killed, bool known) {
  const bool told = p.dying;
  release_place(t, p);
  counter_inc(stats.err);
  return !told && (killed || !known);
}

}  // namespace

void note_child_end(int result_fd, child_table &t, stats_counters &stats,
                    pid_t pid, int code, int status) {
  child_place *held = nullptr;
  for (child_place &p : t.places)
    if (p.pid == pid) held = &p;
  if (held == nullptr) return;  // its record came first
  // A child writes its record before it ends.
  drain_results(result_fd, t);
  // A pid the kernel has given again since the signal names a live child.
  if (held->pid != pid || child_runs(pid)) return;
  const bool killed = code == CLD_KILLED && status == SIGKILL;
  if (lose_place(t, *held, stats, killed, true) && killed_for_memory(t))
    lower_limit(t);
}

void scan_children(int result_fd, child_table &t, stats_counters &stats) {
  get_time(&t.scanned_at);
  bool ended[place_slots] = {};
  bool any = false;
  for (int i = 0; i < place_slots; ++i) {
    if (t.places[i].pid == 0 || child_runs(t.places[i].pid)) continue;
    ended[i] = true;
    any = true;
  }
  if (!any) return;
  drain_results(result_fd, t);
  bool memory_short = false;
  for (int i = 0; i < place_slots; ++i)
    if (ended[i] && t.places[i].pid != 0)
      memory_short =
          lose_place(t, t.places[i], stats, false, false) || memory_short;
  if (memory_short && killed_for_memory(t)) lower_limit(t);
}

void forget_reused_pid(int result_fd, child_table &t, stats_counters &stats,
                       pid_t pid) {
  drain_results(result_fd, t);
  for (child_place &p : t.places)
    if (p.pid == pid && lose_place(t, p, stats, false, false) &&
        killed_for_memory(t))
      lower_limit(t);
}

long scan_due_ms(const child_table &t) {
  if (t.held + t.dying == 0) return -1;
  struct timespec now;
  get_time(&now);
  const long left = scan_interval_ms - elapsed_ms(t.scanned_at, now);
  return left > 0 ? left : 0;
}

bool make_room(int result_fd, child_table &t, stats_counters &stats,
               uint32_t addr) {
  drain_results(result_fd, t);
  if (t.limit < max_children) recover_limit(t);
  if (t.held < t.limit) return true;
  struct timespec now;
  get_time(&now);
  if (elapsed_ms(t.scanned_at, now) >= full_scan_interval_ms) {
    scan_children(result_fd, t, stats);
    if (t.held < t.limit) return true;
  }
  if (t.dying >= max_dying) return false;
  const int victim = place_to_free(t.places, place_slots, addr);
  if (victim < 0) return false;
  child_place &p = t.places[victim];
  // Its pid is the server's child's until that child has ended: a pid given
  // again to another process takes the kernel a whole round of pids.
  if (!child_runs(p.pid)) {
    scan_children(result_fd, t, stats);
    return t.held < t.limit;
  }
  if (kill(p.pid, SIGKILL) != 0) return false;
  p.dying = true;
  --t.held;
  ++t.dying;
  return true;
}
