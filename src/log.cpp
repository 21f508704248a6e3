// SPDX-License-Identifier: MIT
#include "log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "buffers.h"
#include "util.h"

// ---------------------------------------------------------------------------
// The system log.
//
// The C library's syslog() cannot be used: glibc sends on a blocking
// socket, so a logger that reads slowly (its datagram queue full) holds
// every caller in unix_wait_for_peer, and when a send fails it retries on a
// fresh socket, blocking again. Under a flood of line-making requests that
// stalled the server's loop and kept children in their places. Here every
// send and write is one attempt that does not wait; a line that cannot go
// at once is dropped. Every form sends the bytes glibc's syslog() sends:
// the local time, which is what RFC 3164 asks and what a logger that keeps
// the sender's stamp (busybox syslogd, syslog-ng) shows beside other
// programs' lines, and no newline at the end (musl's syslog() sends the
// time in UTC and a newline). A line too long for one write is clipped with
// clipped_mark.

namespace {

constexpr char log_ident[] = "nilbeacon";
constexpr int log_facility = LOG_DAEMON;
constexpr char log_path[] = "/dev/log";  // the C libraries' _PATH_LOG
constexpr char console_path[] = "/dev/console";
constexpr char zone_path[] = "/etc/localtime";
// The end of a zone file read for its rule: the longest rules are under 60
// bytes.
constexpr size_t zone_tail_max = 128;

// The message with the identity, as it goes to standard error, is at most
// PIPE_BUF bytes with its newline: a pipe with room takes that much whole,
// so the write after a poll that found room does not wait.
constexpr size_t log_body_max = PIPE_BUF - 1;
// "<191>Mmm dd hh:mm:ss ", with room to spare.
constexpr size_t log_header_max = 32;

struct log_state {
  int fd;    // connected to the logger, or -1
  int type;  // SOCK_DGRAM, or SOCK_STREAM for a logger that only takes those
  bool opened;
  bool stderr_is_socket;
};
log_state logger = {-1, SOCK_DGRAM, false, false};

// Like glibc: a datagram socket, or a stream socket when the logger takes
// only those. Non-blocking, so that neither connect() nor send() waits.
void connect_logger() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  static_assert(sizeof log_path <= sizeof addr.sun_path);
  memcpy(addr.sun_path, log_path, sizeof log_path);
  constexpr int types[] = {SOCK_DGRAM, SOCK_STREAM};
  for (const int type : types) {
    const int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) ==
        0) {
      logger.fd = fd;
      logger.type = type;
      return;
    }
    const int error = errno;
    close(fd);
    if (error != EPROTOTYPE) return;
  }
}

void disconnect_logger() {
  close(logger.fd);
  logger.fd = -1;
}

enum class sent_to { taken, nobody, busy };

// A logger that is there but cannot take the line now (its queue full) is
// busy; one that went away (restarted, its socket made anew) gets one fresh
// connection.
sent_to send_to_logger(const char *line, size_t len) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (logger.fd < 0) connect_logger();
    if (logger.fd < 0) return sent_to::nobody;
    // A stream logger finds the end of each line by its NUL, as glibc
    // sends it.
    const size_t size = logger.type == SOCK_STREAM ? len + 1 : len;
    const ssize_t sent =
        send(logger.fd, line, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size)) return sent_to::taken;
    if (sent >= 0) {
      // Part of a line on a stream: what follows would run into it, so
      // the logger gets an end of stream there and a new one next time.
      disconnect_logger();
      return sent_to::taken;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ||
        errno == EINTR)
      return sent_to::busy;
    disconnect_logger();
  }
  return sent_to::nobody;
}

// The server's own lines that a busy logger could not take, kept in the
// order they were made and sent by the loop as the logger takes them
// (log_send_kept), so that a flood of lines caused by clients cannot cost
// the owner a statistics line or a refusal. Only the process that called
// log_send_kept keeps: a child's line would die with it. Bounded; what
// finds no room is counted and told.
constexpr size_t kept_bytes_max = 8192;  // two dozen statistics lines
constexpr int kept_lines_max = 32;
// The loop tries again this soon, doubling while the logger takes nothing,
// up to once a second for a logger that is stuck.
constexpr uint32_t kept_retry_min_ms = 50;
constexpr uint32_t kept_retry_max_ms = 1000;
// At exit the server waits this long at most for the logger to take them.
constexpr int kept_exit_wait_ms = 3000;

struct kept_lines {
  pid_t keeper;  // 0 until the loop's first turn
  int count;
  size_t used;
  unsigned dropped;  // found no room since the last line that told
  uint32_t tried_ms, retry_ms;
  uint16_t lengths[kept_lines_max];
  char bytes[kept_bytes_max];  // each line followed by a NUL
};
NILBEACON_BUFFER kept_lines kept;

void hold_client_lines(bool hold);
uint32_t now_ms();

void keep_line(const char *line, size_t len) {
  if (kept.count == kept_lines_max || kept.used + len + 1 > kept_bytes_max) {
    ++kept.dropped;
    return;
  }
  if (kept.count == 0) {
    kept.tried_ms = now_ms();
    kept.retry_ms = kept_retry_min_ms;
  }
  memcpy(kept.bytes + kept.used, line, len);
  kept.bytes[kept.used + len] = '\0';
  kept.lengths[kept.count++] = static_cast<uint16_t>(len);
  kept.used += len + 1;
  hold_client_lines(true);
}

// Sends kept lines from the first while the logger takes them; the number
// sent.
int send_kept() {
  int sent = 0;
  size_t at = 0;
  while (sent < kept.count) {
    const sent_to result = send_to_logger(kept.bytes + at, kept.lengths[sent]);
    if (result == sent_to::busy) break;
    // Sent, or no logger any more: nothing more to wait for then.
    at += kept.lengths[sent] + 1u;
    ++sent;
  }
  if (sent == 0) return 0;
  memmove(kept.bytes, kept.bytes + at, kept.used - at);
  memmove(kept.lengths, kept.lengths + sent,
          static_cast<size_t>(kept.count - sent) * sizeof kept.lengths[0]);
  kept.used -= at;
  kept.count -= sent;
  return sent;
}

// At the server's exit (SIGTERM), what is kept gets a last, bounded wait.
void send_kept_at_exit() {
  if (kept.keeper != getpid()) return;
  const uint32_t start = now_ms();
  for (;;) {
    send_kept();
    const int left = kept_exit_wait_ms - static_cast<int>(now_ms() - start);
    if (kept.count == 0 || logger.fd < 0 || left <= 0) return;
    pollfd ready = {logger.fd, POLLOUT, 0};
    if (poll(&ready, 1, left) < 0 && errno != EINTR) return;
  }
}

// LOG_CONS: with no logger, the line goes to the console as glibc writes it
// there; a console that cannot take it now loses it.
void write_to_console(const char *body, size_t len) {
  const int fd =
      open(console_path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char crlf[] = "\r\n";
  iovec parts[2] = {{const_cast<char *>(body), len}, {crlf, 2}};
  if (writev(fd, parts, 2) < 0) {
    // Nothing better to do.
  }
  close(fd);
}

// LOG_PERROR. Under systemd standard error is a stream socket to the
// journal, which takes a send that does not wait; a pipe or a terminal is
// written only when poll finds room now. (Another child may fill a pipe
// between the poll and the write: that rare write waits.)
void write_to_stderr(const char *text, size_t len) {
  if (logger.stderr_is_socket) {
    if (send(STDERR_FILENO, text, len, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ||
        errno != ENOTSOCK)
      return;
    logger.stderr_is_socket = false;  // replaced since, e.g. by daemon()
  }
  pollfd ready = {STDERR_FILENO, POLLOUT, 0};
  if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0 ||
      (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
    return;
  if (write(STDERR_FILENO, text, len) < 0) {
    // Nothing better to do.
  }
}

// Formats the message into body (log_body_max + 1 bytes) with the caller's
// errno in force, for "%m".
void format_message(char *body, const char *format, va_list ap,
                    int saved_errno) {
  errno = saved_errno;
  if (vsnprintf(body, log_body_max + 1, format, ap) < 0) body[0] = '\0';
}

}  // namespace

size_t zone_rule_of(const char *tail, size_t len, char *rule,
                    size_t rule_size) {
  // The rule sits between the last two newlines; an empty rule (a zone no
  // rule describes) or one whose start is not in tail gives none. A rule
  // starting with ':' would name a file again.
  if (len < 2 || tail[len - 1] != '\n') return 0;
  size_t start = len - 1;
  while (start > 0 && tail[start - 1] != '\n') --start;
  if (start == 0 || tail[start] == ':') return 0;
  const size_t n = len - 1 - start;
  if (n == 0 || n >= rule_size) return 0;
  for (size_t i = start; i < len - 1; ++i)
    if (tail[i] < 0x20 || tail[i] > 0x7E) return 0;
  memcpy(rule, tail + start, n);
  rule[n] = '\0';
  return n;
}

namespace {

// The local time of the log's time stamps follows the rule at the end of
// /etc/localtime (TZif version 2 and later), handed to the C library as
// TZ: musl then keeps no mapping of the file for the process's life, as it
// does when it reads the zone itself, and glibc computes the same local
// time either way. TZ set by the caller is left alone.
void use_zone_rule() {
  if (getenv("TZ") != nullptr) return;
  const int fd = open(zone_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char head[5];
  char tail[zone_tail_max];
  struct stat st;
  ssize_t got = -1;
  if (fstat(fd, &st) == 0 && pread(fd, head, sizeof head, 0) == 5 &&
      memcmp(head, "TZif", 4) == 0 && head[4] >= '2') {
    const off_t from = st.st_size > static_cast<off_t>(sizeof tail)
                           ? st.st_size - static_cast<off_t>(sizeof tail)
                           : 0;
    got = pread(fd, tail, sizeof tail, from);
  }
  close(fd);
  char rule[zone_tail_max];
  if (got > 0 &&
      zone_rule_of(tail, static_cast<size_t>(got), rule, sizeof rule) > 0)
    setenv("TZ", rule, 0);
}

}  // namespace

void log_open() {
  logger.opened = true;
  struct stat st;
  logger.stderr_is_socket =
      fstat(STDERR_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
  use_zone_rule();
  tzset();  // the time zone read once, before any fork
  // Connected now, before the first fork, so that the children share the
  // socket instead of each making its own.
  if (logger.fd < 0) connect_logger();
}

__attribute__((weak)) void log_deliver(int priority, const char *message,
                                       bool from_client) {
  if (!logger.opened) log_open();
  if ((priority & LOG_FACMASK) == 0) priority |= log_facility;
  priority &= LOG_PRIMASK | LOG_FACMASK;

  // "<PRI>Mmm dd hh:mm:ss nilbeacon[PID]: message": the local time in the
  // C locale's month names, the day padded with a space, as glibc and musl
  // write it. Room for a NUL or a newline behind the body.
  static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr",
                                         "May", "Jun", "Jul", "Aug",
                                         "Sep", "Oct", "Nov", "Dec"};
  char line[log_header_max + log_body_max + 2];
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  int header =
      snprintf(line, log_header_max, "<%d>%s %2d %02d:%02d:%02d ", priority,
               months[(local.tm_mon % 12 + 12) % 12], local.tm_mday,
               local.tm_hour, local.tm_min, local.tm_sec);
  if (header < 0 || static_cast<size_t>(header) >= log_header_max) header = 0;
  char *body = line + header;
  const pid_t pid = getpid();
  int len = snprintf(body, log_body_max + 1, "%s[%d]: %s", log_ident,
                     static_cast<int>(pid), message);
  if (len < 0) return;
  if (static_cast<size_t>(len) > log_body_max) {
    // Clipped where standard error takes it whole, with the mark of clipped
    // client text, so that a reader sees the line is not all there.
    len = log_body_max;
    memcpy(body + len - (sizeof clipped_mark - 1), clipped_mark,
           sizeof clipped_mark - 1);
  }

  const size_t size = static_cast<size_t>(header + len);
  const bool keeps = !from_client && kept.keeper != 0 && kept.keeper == pid;
  if (keeps && kept.count > 0) {
    keep_line(line, size);  // behind the others
  } else {
    const sent_to result = send_to_logger(line, size);
    if (result == sent_to::nobody)
      write_to_console(body, static_cast<size_t>(len));
    else if (result == sent_to::busy && keeps)
      keep_line(line, size);
  }
  if (len == 0 || body[len - 1] != '\n') body[len++] = '\n';
  write_to_stderr(body, static_cast<size_t>(len));
}

namespace {

// Formats and hands on one line; errno as the caller had it, for "%m".
void log_formatted(int priority, const char *format, va_list ap,
                   int saved_errno) {
  char message[log_body_max + 1];
  format_message(message, format, ap, saved_errno);
  log_deliver(priority, message, false);
}

}  // namespace

void log_msg(int priority, const char *format, ...) {
  const int saved_errno = errno;
  va_list ap;
  va_start(ap, format);
  log_formatted(priority, format, ap, saved_errno);
  va_end(ap);
  errno = saved_errno;
}

// ---------------------------------------------------------------------------
// The budget of lines caused by clients.
//
// A generic cell rate algorithm in one shared word: due is the time at
// which the bucket would be full again, advanced for each line logged by
// the line's cost (its interval, or its bytes' time when that is longer);
// a line is logged while due lies at most the tolerance ahead of now. One
// compare-and-swap, no lock, so a child killed at any point leaves nothing
// held. The time is milliseconds of the process's clock in 32 bits,
// wrapping every 49.7 days: 64-bit atomics are not lock-free on 32-bit MIPS
// routers (nor on ARM before v7), and would need libatomic, whose locks are
// private to each process. After a quiet time due lies far behind now,
// which the unsigned difference shows as far ahead: anything ahead by more
// than can be (tolerance plus the dearest line) counts as a full bucket.
// Only a quiet time within four seconds of a multiple of 49.7 days is
// misread, and then costs a few seconds of lines.

namespace {

// Ten lines and 1000 bytes a second in the long run: a flood takes a
// minute to push everything else out of a home router's log (OpenWrt's
// logd keeps 64 KiB), whatever its lines quote.
constexpr uint32_t client_lines_per_second = 10;
constexpr uint32_t client_bytes_per_second = 1000;
// Thirty at once (about 3000 bytes): a bad request makes up to three
// lines, so ten of them in a row, a broken page's worth, are all seen.
constexpr uint32_t client_line_burst = 30;
// A line caused by a client is at most this long before the logger's
// prefix, clipped with clipped_mark: the longest fixed text with 256 bytes
// of quoted client text fits.
constexpr size_t client_message_max = 352;
// What the logger gets before the message: "<191>Mmm dd hh:mm:ss " and
// "nilbeacon[4194304]: " at most, counted in each line's bytes.
constexpr uint32_t line_prefix_max = 41;

constexpr uint32_t line_interval_ms = 1000 / client_lines_per_second;
constexpr uint32_t burst_tolerance_ms =
    (client_line_burst - 1) * line_interval_ms;

// The time a line of len bytes (without the prefix) takes from the budget.
constexpr uint32_t line_cost_ms(size_t len) {
  const uint64_t bytes_ms =
      ((len + line_prefix_max) * uint64_t{1000} + client_bytes_per_second - 1) /
      client_bytes_per_second;
  return bytes_ms > line_interval_ms ? static_cast<uint32_t>(bytes_ms)
                                     : line_interval_ms;
}
constexpr uint32_t dearest_line_ms = line_cost_ms(client_message_max);
static_assert(line_cost_ms(0) == line_interval_ms &&
              dearest_line_ms == client_message_max + line_prefix_max);

struct client_log_budget {
  std::atomic<uint32_t> due;      // milliseconds, modulo 2^32
  std::atomic<uint32_t> dropped;  // since the last line that told
  // Not zero while the server keeps lines the logger was too busy for:
  // lines caused by clients are dropped then, so that the logger's queue
  // frees for the server's.
  std::atomic<uint32_t> held;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the budget is shared between processes without locks");

client_log_budget *budget;  // null: every line logged (no init)
bool budget_missing;        // init failed: lines caused by clients dropped

uint32_t now_ms() {
  struct timespec now;
  get_time(&now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void hold_client_lines(bool hold) {
  if (budget != nullptr &&
      budget->held.load(std::memory_order_relaxed) != (hold ? 1u : 0u))
    budget->held.store(hold ? 1 : 0, std::memory_order_relaxed);
}

bool take_from_budget(uint32_t cost_ms) {
  if (budget_missing) return false;
  if (budget == nullptr) return true;
  if (budget->held.load(std::memory_order_relaxed) != 0) {
    budget->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  uint32_t due = budget->due.load(std::memory_order_acquire);
  for (;;) {
    // The clock is read after due, each time round: whoever wrote due read
    // the clock before, so due lies at most a burst and a line ahead of now.
    // A reading older than due (a child preempted between the two) would
    // put due further ahead and look like the clock wrapping, refilling the
    // budget for everyone.
    const uint32_t now = now_ms();
    uint32_t ahead = due - now;
    if (ahead > burst_tolerance_ms + dearest_line_ms) ahead = 0;
    if (ahead > burst_tolerance_ms) {
      budget->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (budget->due.compare_exchange_weak(due, now + ahead + cost_ms,
                                          std::memory_order_acq_rel,
                                          std::memory_order_acquire))
      return true;
  }
}

}  // namespace

void client_log_init() {
  void *page = mmap(nullptr, sizeof(client_log_budget), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    // Better no lines caused by clients than a log they can flood.
    budget_missing = true;
    log_msg(LOG_WARNING,
            "mmap() of the log budget failed, lines caused by clients not "
            "logged: %s",
            strerror(errno));
    return;
  }
  budget = new (page) client_log_budget;
  budget->due.store(now_ms(), std::memory_order_relaxed);
  budget->dropped.store(0, std::memory_order_relaxed);
  budget->held.store(0, std::memory_order_relaxed);
}

void log_client_msg(int priority, const char *format, ...) {
  const int saved_errno = errno;
  if (budget_missing) return;
  // Formatted first: what a line costs depends on its length.
  char message[client_message_max + 1];
  va_list ap;
  va_start(ap, format);
  errno = saved_errno;
  int len = vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  if (len < 0) len = 0;
  if (static_cast<size_t>(len) > client_message_max) {
    len = static_cast<int>(client_message_max);
    memcpy(message + len - (sizeof clipped_mark - 1), clipped_mark,
           sizeof clipped_mark - 1);
  }
  message[len] = '\0';
  if (take_from_budget(line_cost_ms(static_cast<size_t>(len))))
    log_deliver(priority, message, true);
  errno = saved_errno;
}

bool client_log_pending() {
  return budget != nullptr &&
         budget->dropped.load(std::memory_order_relaxed) != 0;
}

void client_log_flush() {
  if (budget == nullptr) return;
  const uint32_t dropped =
      budget->dropped.exchange(0, std::memory_order_relaxed);
  if (dropped > 0)
    log_msg(LOG_WARNING, "%u lines caused by clients not logged",
            static_cast<unsigned>(dropped));
}

long log_send_kept() {
  if (kept.keeper == 0) {
    kept.keeper = getpid();
    atexit(send_kept_at_exit);
  }
  if (kept.count == 0 && kept.dropped == 0) return -1;
  const uint32_t waited = now_ms() - kept.tried_ms;
  if (kept.count > 0 && waited < kept.retry_ms) return kept.retry_ms - waited;
  if (send_kept() > 0)
    kept.retry_ms = kept_retry_min_ms;
  else if (kept.retry_ms < kept_retry_max_ms)
    kept.retry_ms = kept.retry_ms * 2 < kept_retry_max_ms ? kept.retry_ms * 2
                                                          : kept_retry_max_ms;
  kept.tried_ms = now_ms();
  if (kept.count == 0 && kept.dropped > 0) {
    const unsigned dropped = kept.dropped;
    kept.dropped = 0;
    log_msg(LOG_WARNING,
            "%u lines of the server not logged: the system logger was busy",
            dropped);
  }
  if (kept.count > 0) return kept.retry_ms;
  hold_client_lines(false);
  return -1;
}
