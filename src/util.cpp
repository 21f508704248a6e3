// SPDX-License-Identifier: MIT
#include "util.h"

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
#include <new>

#ifndef NILBEACON_VERSION
#define NILBEACON_VERSION "unknown"
#endif

namespace {

stats_counters start_counters;  // until the loop brings its own

struct timespec startup_time;  // zero until the first get_version call
clockid_t clock_source = CLOCK_MONOTONIC;

constexpr char asprintf_error[] = " <asprintf error>";

}  // namespace

stats_counters *counters = &start_counters;

void get_time(struct timespec *time) {
  for (;;) {
    if (clock_gettime(clock_source, time) == 0) return;
    if (errno == EINVAL && clock_source == CLOCK_MONOTONIC) {
      clock_source = CLOCK_REALTIME;
      log_msg(LOG_WARNING,
              "clock_gettime() reports CLOCK_MONOTONIC not supported; "
              "switching to less accurate CLOCK_REALTIME");
      continue;
    }
    log_msg(LOG_ERR, "clock_gettime() reported failure getting time: %s",
            strerror(errno));
    time->tv_sec = 0;
    time->tv_nsec = 0;
    return;
  }
}

char *get_version(int argc, char *argv[]) {
  if (startup_time.tv_sec == 0) get_time(&startup_time);

  // Each argument takes one space and its characters; plus the terminator.
  size_t optlen = 0;
  for (int i = 1; i < argc; ++i) optlen += strlen(argv[i]) + 1;

  const char *opttext = " <none>";
  char *optbuf = nullptr;
  if (optlen > 0) {
    optbuf = static_cast<char *>(malloc(optlen + 1));
    if (optbuf == nullptr) {
      opttext = " <malloc error>";
    } else {
      char *p = optbuf;
      for (int i = 1; i < argc; ++i) {
        *p++ = ' ';
        const size_t len = strlen(argv[i]);
        memcpy(p, argv[i], len);
        p += len;
      }
      *p = '\0';
      opttext = optbuf;
    }
  }

  const char *name = (argc > 0 && argv[0] != nullptr) ? argv[0] : "nilbeacon";
  char *retbuf = nullptr;
  if (asprintf(&retbuf, "%s version: %s compiled: %s options:%s", name,
               NILBEACON_VERSION, __DATE__ " " __TIME__, opttext) <= 0) {
    retbuf = strdup(asprintf_error);
  }
  free(optbuf);
  return retbuf;
}

int clamp_to_int(double value) {
  if (value != value) return 0;
  if (value >= 2147483648.0) return INT_MAX;
  if (value <= -2147483649.0) return INT_MIN;
  return static_cast<int>(value);
}

void update_stats(const response_struct *pipedata) {
  stats_counters &c = *counters;
  if (pipedata->status >= 0 && pipedata->status < outcome_count) {
    counter_inc(c.*outcomes[pipedata->status].counter);
  } else {
    log_msg(LOG_ERR,
            "Socket handler child process reported unknown response value: "
            "%d",
            static_cast<int>(pipedata->status));
  }

  if (pipedata->rx_total > 0) {
    counter_inc(c.act);
    // The difference of two values in [0, INT_MAX] cannot overflow in 64 bits.
    const long long diff = static_cast<long long>(pipedata->rx_total) - c.avg;
    c.avg = clamp_to_int(
        static_cast<double>(c.avg) +
        (static_cast<double>(diff) / static_cast<double>(c.act) + 0.5));
    if (c.rmx < pipedata->rx_total) c.rmx = pipedata->rx_total;
  }

  counter_inc(c.tct);
  c.tav = clamp_to_int(static_cast<double>(c.tav) +
                       ((pipedata->run_time - static_cast<double>(c.tav)) /
                            static_cast<double>(c.tct) +
                        0.5));
  if (pipedata->run_time + 0.5 > static_cast<double>(c.tmx))
    c.tmx = clamp_to_int(pipedata->run_time + 0.5);
}

char *get_stats(int sta_offset, int stt_offset) {
  struct timespec current_time;
  get_time(&current_time);
  const double uptime = difftime(current_time.tv_sec, startup_time.tv_sec);
  const stats_counters &c = *counters;

  // Room for the widest uptime and 27 counters of eleven characters each.
  char line[1024];
  int n = snprintf(line, sizeof line,
                   "%.0f uts, %d req, %d avg, %d rmx, %d tav, %d tmx", uptime,
                   c.count, c.avg, c.rmx, c.tav, c.tmx);
  constexpr outcome_order order = line_order();
  for (const int status : order.status) {
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) break;
    int value = c.*outcomes[status].counter;
    // The offsets are added in unsigned arithmetic, like the counters' own
    // increments, so a wrapped counter cannot overflow here.
    if (status == SEND_STATS)
      value = static_cast<int>(static_cast<unsigned>(value) +
                               static_cast<unsigned>(sta_offset));
    if (status == SEND_STATSTEXT)
      value = static_cast<int>(static_cast<unsigned>(value) +
                               static_cast<unsigned>(stt_offset));
    n += snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %d %s",
                  value, outcomes[status].label);
  }
  char *retbuf = nullptr;
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line ||
      asprintf(&retbuf, "%s", line) <= 0)
    retbuf = strdup(asprintf_error);
  return retbuf;
}

// ---------------------------------------------------------------------------
// The system log.
//
// The C library's syslog() cannot be used: glibc sends on a blocking
// socket, so a logger that reads slowly (its datagram queue full) holds
// every caller in unix_wait_for_peer, and when a send fails it retries on a
// fresh socket, blocking again. Under a flood of line-making requests that
// stalled the server's loop and kept children in their places. Here every
// send and write is one attempt that does not wait; a line that cannot go
// at once is dropped. The bytes sent are the ones glibc sends.

namespace {

constexpr char log_ident[] = "nilbeacon";
constexpr int log_facility = LOG_DAEMON;
constexpr char log_path[] = "/dev/log";  // the C libraries' _PATH_LOG
constexpr char console_path[] = "/dev/console";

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

// False when no logger listens. A logger that is there but cannot take the
// line now (its queue full) loses the line; one that went away (restarted,
// its socket made anew) gets one fresh connection.
bool send_to_logger(const char *line, size_t len) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (logger.fd < 0) connect_logger();
    if (logger.fd < 0) return false;
    // A stream logger finds the end of each line by its NUL, as glibc
    // sends it.
    const size_t size = logger.type == SOCK_STREAM ? len + 1 : len;
    const ssize_t sent =
        send(logger.fd, line, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size)) return true;
    if (sent >= 0) {
      // Part of a line on a stream: what follows would run into it, so
      // the logger gets an end of stream there and a new one next time.
      disconnect_logger();
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ||
        errno == EINTR)
      return true;
    disconnect_logger();
  }
  return false;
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

#ifndef __GLIBC__
// musl keeps the zone file mapped for the life of the process, a mapping
// that the kernel copies again at every fork. The rule that a TZif file of
// version 2 or later ends with tells the local time of the present (all a
// log line needs) without it, so where TZ is not set it becomes TZ.
void take_zone_rule() {
  if (getenv("TZ") != nullptr) return;
  const int fd = open("/etc/localtime", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char head[zone_head_size];
  char tail[zone_rule_max + 2];
  const off_t size = lseek(fd, 0, SEEK_END);
  const off_t from = size - static_cast<off_t>(sizeof tail);
  const bool read_all =
      pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
      from >= static_cast<off_t>(sizeof head) &&
      pread(fd, tail, sizeof tail, from) == static_cast<ssize_t>(sizeof tail);
  close(fd);
  if (!read_all) return;
  const char *rule = zone_rule(head, tail, sizeof tail);
  if (rule != nullptr) setenv("TZ", rule, 0);
}
#endif

}  // namespace

const char *zone_rule(const char *head, char *tail, size_t n) {
  if (n < 2 || memcmp(head, "TZif", 4) != 0 || head[4] < '2') return nullptr;
  char *end = tail + n - 1;
  if (*end != '\n') return nullptr;
  *end = '\0';
  // The data before the rule holds NUL bytes: searched back from the end.
  const char *rule = end;
  while (rule > tail && rule[-1] != '\n' && rule[-1] != '\0') --rule;
  if (rule == tail || rule[-1] != '\n' || *rule == '\0') return nullptr;
  // What musl would take for a file name.
  const char *slash = strchr(rule, '/'), *comma = strchr(rule, ',');
  if (*rule == ':' || (slash != nullptr && (comma == nullptr || slash < comma)))
    return nullptr;
  return rule;
}

void log_open() {
  logger.opened = true;
  struct stat st;
  logger.stderr_is_socket =
      fstat(STDERR_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
#ifndef __GLIBC__
  take_zone_rule();
#endif
  tzset();  // the time zone read once, before any fork
  // Connected now, before the first fork, so that the children share the
  // socket instead of each making its own.
  if (logger.fd < 0) connect_logger();
}

__attribute__((weak)) void log_deliver(int priority, const char *message) {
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
  int len = snprintf(body, log_body_max + 1, "%s[%d]: %s", log_ident,
                     static_cast<int>(getpid()), message);
  if (len < 0) return;
  if (static_cast<size_t>(len) > log_body_max) len = log_body_max;

  if (!send_to_logger(line, static_cast<size_t>(header + len)))
    write_to_console(body, static_cast<size_t>(len));
  if (len == 0 || body[len - 1] != '\n') body[len++] = '\n';
  write_to_stderr(body, static_cast<size_t>(len));
}

namespace {

// Formats and hands on one line; errno as the caller had it, for "%m".
void log_formatted(int priority, const char *format, va_list ap,
                   int saved_errno) {
  char message[log_body_max + 1];
  format_message(message, format, ap, saved_errno);
  log_deliver(priority, message);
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
// which the bucket would be full again, advanced by one interval for each
// line logged; a line is logged while due lies at most the tolerance ahead
// of now. One compare-and-swap, no lock, so a child killed at any point
// leaves nothing held. The time is milliseconds of the process's clock in
// 32 bits, wrapping every 49.7 days: 64-bit atomics are not lock-free on
// 32-bit MIPS routers (nor on ARM before v7), and would need libatomic,
// whose locks are private to each process. After a quiet time due lies far
// behind now, which the unsigned difference shows as far ahead: anything ahead
// by more than can be (tolerance plus one interval) counts as a full bucket.
// Only a quiet time within three seconds of a multiple of 49.7 days is misread,
// and then costs a few seconds of lines.

namespace {

// Ten lines a second in the long run, about 1 KiB: a flood takes a minute
// to push everything else out of a home router's log (OpenWrt's logd keeps
// 64 KiB).
constexpr uint32_t client_lines_per_second = 10;
// Thirty at once: a bad request makes up to three lines, so ten of them in
// a row, a broken page's worth, are all seen.
constexpr uint32_t client_line_burst = 30;

constexpr uint32_t line_interval_ms = 1000 / client_lines_per_second;
constexpr uint32_t burst_tolerance_ms =
    (client_line_burst - 1) * line_interval_ms;

struct client_log_budget {
  std::atomic<uint32_t> due;      // milliseconds, modulo 2^32
  std::atomic<uint32_t> dropped;  // since the last line that told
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

bool take_from_budget() {
  if (budget_missing) return false;
  if (budget == nullptr) return true;
  uint32_t due = budget->due.load(std::memory_order_acquire);
  for (;;) {
    // The clock is read after due, each time round: whoever wrote due read
    // the clock before, so due lies at most a burst and a line ahead of now.
    // A reading older than due (a child preempted between the two) would
    // put due further ahead and look like the clock wrapping, refilling the
    // budget for everyone.
    const uint32_t now = now_ms();
    uint32_t ahead = due - now;
    if (ahead > burst_tolerance_ms + line_interval_ms) ahead = 0;
    if (ahead > burst_tolerance_ms) {
      budget->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (budget->due.compare_exchange_weak(due, now + ahead + line_interval_ms,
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
}

void log_client_msg(int priority, const char *format, ...) {
  const int saved_errno = errno;
  if (!take_from_budget()) {
    errno = saved_errno;
    return;
  }
  va_list ap;
  va_start(ap, format);
  log_formatted(priority, format, ap, saved_errno);
  va_end(ap);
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
