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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffers.h"
#include "socket_handler.h"

namespace {

bool live(const child_place &p) { return p.pid != 0 && !p.dying; }

bool held_long(const child_place &p, uint32_t now_ms) {
  // By the distance of the clock, which wraps.
  return static_cast<int32_t>(now_ms - p.since_ms) >=
         static_cast<int32_t>(held_long_ms);
}

// Places held by addr (those held long only, when now_ms is given), those
// being freed left out.
int held_by(const child_place *places, int count, uint32_t addr,
            const uint32_t *now_ms = nullptr) {
  int held = 0;
  for (int i = 0; i < count; ++i) {
    const child_place &p = places[i];
    held += live(p) && p.addr == addr &&
            (now_ms == nullptr || held_long(p, *now_ms));
  }
  return held;
}

// Older by the distance of the counter, which wraps.
bool older(const child_place &a, const child_place &b) {
  return static_cast<int32_t>(a.order - b.order) < 0;
}

// The oldest place of addr (held long only, when now_ms is given), or -1.
int oldest_of(const child_place *places, int count, uint32_t addr,
              const uint32_t *now_ms) {
  int oldest = -1;
  for (int i = 0; i < count; ++i) {
    const child_place &p = places[i];
    if (live(p) && p.addr == addr &&
        (now_ms == nullptr || held_long(p, *now_ms)) &&
        (oldest < 0 || older(p, places[oldest])))
      oldest = i;
  }
  return oldest;
}

}  // namespace

int place_to_free(const child_place *places, int count,
                  const holder_table &holders, uint32_t addr, uint32_t now_ms) {
  const int newcomer = held_by(places, count, addr);
  int busiest = -1, busiest_count = 0;
  for (int i = 0; i < count; ++i) {
    const child_place &p = places[i];
    if (!live(p)) continue;
    // Counted once per address, at its first place in the table.
    bool seen = false;
    for (int j = 0; j < i && !seen; ++j)
      seen = live(places[j]) && places[j].addr == p.addr;
    if (seen) continue;
    const int held = held_by(places + i, count - i, p.addr);
    if (held > busiest_count) {
      busiest_count = held;
      busiest = i;
    }
  }
  if (busiest >= 0 && newcomer + 2 <= busiest_count) {
    const uint32_t busiest_addr = places[busiest].addr;
    int oldest = oldest_of(places, count, busiest_addr, &now_ms);
    if (oldest < 0 && busiest_count > browser_parallel)
      oldest = oldest_of(places, count, busiest_addr, nullptr);
    if (oldest >= 0) return oldest;
  }
  if (is_holder(holders, addr, now_ms)) return -1;
  // The oldest place held long of an address holding more such places
  // than the newcomer's.
  const int newcomer_long = held_by(places, count, addr, &now_ms);
  int oldest = -1;
  for (int i = 0; i < count; ++i) {
    const child_place &p = places[i];
    if (!live(p) || !held_long(p, now_ms) ||
        (oldest >= 0 && !older(p, places[oldest])))
      continue;
    if (newcomer_long > 0 &&
        held_by(places, count, p.addr, &now_ms) <= newcomer_long)
      continue;
    oldest = i;
  }
  if (oldest >= 0 || newcomer_long > 0) return oldest;
  // None held long, as when the holders' children all timed out at once
  // and came back: the oldest place of a holder, however young.
  for (int i = 0; i < count; ++i) {
    const child_place &p = places[i];
    if (live(p) && (oldest < 0 || older(p, places[oldest])) &&
        is_holder(holders, p.addr, now_ms))
      oldest = i;
  }
  return oldest;
}

void note_holder(holder_table &h, uint32_t addr, uint32_t now_ms) {
  h.marks[holder_slot(addr)] = {addr, now_ms + holder_wait_ms};
}

bool is_holder(const holder_table &h, uint32_t addr, uint32_t now_ms) {
  const holder_mark &m = h.marks[holder_slot(addr)];
  return m.addr == addr && static_cast<int32_t>(m.until_ms - now_ms) > 0;
}

namespace {

constexpr char server_oom_score_adj[] = "-1000";  // never to be taken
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
  if (fd >= 0 &&
      write(fd, server_oom_score_adj, sizeof server_oom_score_adj - 1) >= 0) {
    close(fd);
    return;
  }
  // Without CAP_SYS_RESOURCE (or /proc) the score stays: said once, since
  // the kernel may then take the server when memory runs out.
  log_msg(LOG_WARNING, "cannot lower the server's OOM score: %s",
          strerror(errno));
  if (fd >= 0) close(fd);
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
  const uint32_t now_ms = whole > 0 ? clock_ms() : 0;
  for (size_t k = 0; k < whole; ++k) {
    response_struct &r = records[k];
    uint32_t order_bits = 0;
    const int at = tagged_place(r.status, order_bits);
    r.status = untagged_status(r.status);
    update_stats(&r);
    if (at < 0 || at >= place_slots) continue;
    child_place &p = t.places[at];
    if (p.pid == 0 || (p.order & place_tag_order_mask) != order_bits) continue;
    free_place(t, p, now_ms);
    ++t.reaped;
    ++t.records;
  }
  return static_cast<size_t>(rv) == sizeof records;
}

bool memory_group_path(const char *cgroup, char *path, size_t size, bool &v2) {
  const char *found = nullptr;
  size_t length = 0;
  for (const char *line = cgroup; line != nullptr && *line != '\0';) {
    const char *end = strchr(line, '\n');
    const size_t n =
        end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
    // "ID:CONTROLLERS:PATH"; v1's memory controller alone or among others.
    const char *first = static_cast<const char *>(memchr(line, ':', n));
    const char *second =
        first != nullptr
            ? static_cast<const char *>(memchr(
                  first + 1, ':', n - static_cast<size_t>(first + 1 - line)))
            : nullptr;
    if (second != nullptr) {
      const char *p = first + 1;
      bool memory = false;
      while (p < second && !memory) {
        const char *comma = p;
        while (comma < second && *comma != ',') ++comma;
        memory = comma - p == 6 && strncmp(p, "memory", 6) == 0;
        p = comma + 1;
      }
      const bool unified =
          second == first + 1 && first - line == 1 && line[0] == '0';
      if (memory || (unified && found == nullptr)) {
        found = second + 1;
        length = n - static_cast<size_t>(found - line);
        v2 = !memory;
        if (memory) break;
      }
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  if (found == nullptr || length == 0 || length >= size) return false;
  memcpy(path, found, length);
  path[length] = '\0';
  return true;
}

long long memory_limit_in(const char *text) {
  if (strncmp(text, "max", 3) == 0) return -1;
  char *end = nullptr;
  const long long bytes = strtoll(text, &end, 10);
  // v1 says "none" with the largest page-rounded number.
  if (end == text || bytes <= 0 || bytes >= (1LL << 52)) return -1;
  return bytes;
}

namespace {

// The limit in the file at path, or -1.
long long read_memory_limit(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[32];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  return memory_limit_in(text);
}

}  // namespace

long long memory_group_limit() {
  // Read once, at start-up: kept off the stack page.
  NILBEACON_BUFFER static char text[4096];
  NILBEACON_BUFFER static char path[1024];
  const int fd = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  bool v2 = false;
  char group[512];
  if (!memory_group_path(text, group, sizeof group, v2)) return -1;
  const char *const root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
  const char *const file = v2 ? "memory.max" : "memory.limit_in_bytes";
  long long least = -1;
  // The group and each group above it: the smallest limit holds.
  for (size_t length = strlen(group);;) {
    group[length] = '\0';
    snprintf(path, sizeof path, "%s%s/%s", root, length > 1 ? group : "", file);
    const long long limit = read_memory_limit(path);
    if (limit > 0 && (least < 0 || limit < least)) least = limit;
    if (length <= 1) break;
    while (length > 1 && group[length - 1] != '/') --length;
    if (length > 1) --length;  // the slash too, but not the root's
  }
  return least;
}

long oom_kills_in(const char *vmstat) {
  // No sscanf: it would add its whole engine to a router's binary.
  for (const char *line = vmstat; line != nullptr && *line != '\0';) {
    if (strncmp(line, "oom_kill ", 9) == 0)
      return strtol(line + 9, nullptr, 10);
    line = strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return -1;
}

namespace {

// /proc/vmstat, read only after a kill: kept off the stack page.
NILBEACON_BUFFER char vmstat_text[8192];

}  // namespace

long oom_kills_so_far() {
  const int fd = open("/proc/vmstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char *text = vmstat_text;
  const ssize_t n = read(fd, text, sizeof vmstat_text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  return oom_kills_in(text);
}

void start_children(child_table &t) {
  NILBEACON_BUFFER static holder_table holders;  // once: the loop's table
  t = child_table{};
  t.holders = &holders;
  t.most = children_for_memory(memory_group_limit());
  t.limit = t.most;
  t.oom_kills = oom_kills_so_far();
  get_time(&t.scanned_at);
}

bool note_kills(child_table &t, long kills, bool stray_kill) {
  const bool for_memory = stray_kill && oom_kill_seen(t.oom_kills, kills);
  t.oom_kills = kills;
  return for_memory;
}

void lower_limit(child_table &t, const struct timespec &now) {
  t.limit = lowered_limit(t.held);
  t.limit_since = now;
}

void recover_limit(child_table &t, const struct timespec &now) {
  const long steps = elapsed_ms(t.limit_since, now) / limit_recovery_ms;
  if (steps <= 0) return;
  t.limit =
      steps >= t.most - t.limit ? t.most : t.limit + static_cast<int>(steps);
  t.limit_since = now;
}

int32_t admit(child_table &t, uint32_t addr, const struct timespec &now,
              uint32_t now_ms) {
  if (t.limit < t.most) recover_limit(t, now);
  if (t.held < t.limit) return 0;
  if (t.held > t.limit || t.dying >= max_dying) return -1;
  const int victim =
      place_to_free(t.places, place_slots, *t.holders, addr, now_ms);
  if (victim < 0) return -1;
  note_holder(*t.holders, t.places[victim].addr, now_ms);
  return t.places[victim].pid;
}

void mark_dying(child_table &t, int32_t pid) {
  for (child_place &p : t.places) {
    if (p.pid != pid || p.dying) continue;
    p.dying = true;
    --t.held;
    ++t.dying;
    return;
  }
}

uint32_t count_lost(child_table &t) {
  const auto missing = static_cast<int32_t>(t.reaped - t.records);
  if (missing <= static_cast<int32_t>(t.lost)) return 0;
  const uint32_t more = static_cast<uint32_t>(missing) - t.lost;
  t.lost = static_cast<uint32_t>(missing);
  return more;
}

void free_place(child_table &t, child_place &p, uint32_t now_ms) {
  if (!p.dying && held_long(p, now_ms)) note_holder(*t.holders, p.addr, now_ms);
  if (p.dying)
    --t.dying;
  else
    --t.held;
  p.pid = 0;
  p.dying = false;
}

child_place *place_of(child_table &t, pid_t pid) {
  for (child_place &p : t.places)
    if (p.pid == pid) return &p;
  return nullptr;
}

namespace {

// Whether a child that a place holds still runs. waitid finds only the
// server's own children, so a pid that another process has taken since
// reads as ended; where the kernel does not release ended children itself,
// the same call collects one that waits. errno is only written for a child
// that has ended.
bool child_runs(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0)
    return errno != ECHILD;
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

// After children ended without a record: err counts them, and a kill, or
// an end of which nothing is known, that the server had not sent takes the
// kernel's count of OOM kills as the new baseline and lowers the limit if
// it moved.
void count_ends(child_table &t, stats_counters &stats, bool stray) {
  for (uint32_t k = count_lost(t); k > 0; --k) counter_inc(stats.err);
  if (note_kills(t, oom_kills_so_far(), stray)) {
    struct timespec now;
    get_time(&now);
    lower_limit(t, now);
    t.paused = true;
  }
}

}  // namespace

void note_child_end(int result_fd, child_table &t, stats_counters &stats,
                    pid_t pid, int code, int status) {
  t.ends_untold = true;  // others may have ended while this was pending
  child_place *p = place_of(t, pid);
  if (p == nullptr) return;  // its record came first
  // A child writes its record before it ends.
  drain_results(result_fd, t);
  // A pid the kernel has given again since the signal names a live child.
  if (p->pid != pid || child_runs(pid)) return;
  const bool told = p->dying;
  free_place(t, *p, clock_ms());
  ++t.reaped;
  const bool killed = code == CLD_KILLED && status == SIGKILL;
  if (killed)
    count_ends(t, stats, !told);
  else
    for (uint32_t k = count_lost(t); k > 0; --k) counter_inc(stats.err);
}

void scan_children(int result_fd, child_table &t, stats_counters &stats) {
  get_time(&t.scanned_at);
  t.ends_untold = false;
  const scan_turn turn =
      scan_ended(t, clock_ms(), child_runs,
                 [&](child_table &table) { drain_results(result_fd, table); });
  if (turn.ended > 0) count_ends(t, stats, turn.stray_end);
}

void forget_reused_pid(int result_fd, child_table &t, stats_counters &stats,
                       pid_t pid) {
  drain_results(result_fd, t);
  child_place *p = place_of(t, pid);
  if (p == nullptr) return;
  const bool told = p->dying;
  free_place(t, *p, clock_ms());
  ++t.reaped;
  count_ends(t, stats, !told);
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
  // Ends a coalesced SIGCHLD may have left untold: looked for only after
  // news of an end came since the last look, so that a flood at the limit
  // costs no check of every place per refused connection.
  if (t.held >= t.limit && t.ends_untold) scan_children(result_fd, t, stats);
  struct timespec now = {};
  if (t.limit < t.most) get_time(&now);  // only a lowered one recovers
  const int32_t victim = admit(t, addr, now, clock_ms());
  if (victim <= 0) return victim == 0;
  // Its pid is the server's child's until that child has ended: a pid given
  // again to another process takes the kernel a whole round of pids.
  if (!child_runs(victim)) {
    scan_children(result_fd, t, stats);
    return t.held < t.limit;
  }
  if (kill(victim, SIGKILL) != 0) return false;
  mark_dying(t, victim);
  return true;
}
