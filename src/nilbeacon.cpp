// SPDX-License-Identifier: MIT
// nilbeacon: answers requests for blocked advertising and tracking content
// at once with the smallest valid reply. One single-threaded parent, one
// forked child per connection, results back through a pipe.

#include <alloca.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "socket_handler.h"
#include "util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define NILBEACON_LEAK_CHECK 1
#endif

namespace {

constexpr int max_ports = 10;  // listening sockets, one per -p
constexpr int default_select_timeout = 10;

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

// Connections the kernel queues for accept. A LAN host that opens
// thousands of connections at once overflows a queue of 128 (the parent
// refuses them at its pace, not the burst's), and every ordinary client
// whose SYN is dropped then waits a second for its retransmission; queued
// connections cost the kernel little and are served in a few milliseconds.
constexpr int listen_backlog = 1024;

// Back-off of the listening sockets after accept fails for want of a
// resource (descriptors, memory): short at first, never longer than a
// second, so that service resumes soon after the condition ends.
constexpr long accept_backoff_first_ms = 10;
constexpr long accept_backoff_max_ms = 1000;

// Connections accepted in one turn of the loop at most, so that results
// and signals are not kept waiting behind a flood.
constexpr int accept_batch = 8;

// Signals are only noted by the asynchronous handler: it writes the signal
// number into this pipe, which the dispatcher loop watches, and the loop
// does the work where logging and allocating are safe.
int signal_pipe[2] = {-1, -1};
pid_t server_pid;

// A child ends without the exit handlers: they would only flush copies of
// the parent's stdio buffers, and walking them faults in pages of code and
// data the child otherwise never touches, once per connection.
[[noreturn]] void end_child() {
#ifdef NILBEACON_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  _exit(0);
}

// The handler of SIGTERM and SIGUSR1 in the server: it only notes the
// signal for the loop.
extern "C" void signal_handler(int sig) {
  if (getpid() != server_pid) {
    // A child between its fork and its reset: end it as the default would.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(sig);
  if (write(signal_pipe[1], &byte, 1) < 0) {
    // The pipe is full of signals not yet served; nothing better to do.
  }
  errno = saved_errno;
}

void log_stats_line() {
  char *stats_string = get_stats(0, 0);
  log_msg(LOG_INFO, "%s",
          stats_string != nullptr ? stats_string : " <asprintf error>");
  free(stats_string);
}

// The work of one SIGTERM or SIGUSR1, run by the dispatcher loop.
void serve_signal(int sig) {
  if (sig != SIGTERM && sig != SIGUSR1) {
    log_msg(LOG_WARNING, "Ignoring unsupported signal number: %d", sig);
    return;
  }
  if (sig == SIGTERM) signal(SIGTERM, SIG_IGN);
  client_log_flush();
  log_stats_line();
  if (sig == SIGTERM) {
    log_msg(LOG_NOTICE, "exit on SIGTERM");
    exit(0);
  }
}

void serve_signal_pipe() {
  unsigned char sigs[64];
  const ssize_t n = read(signal_pipe[0], sigs, sizeof sigs);
  for (ssize_t i = 0; i < n; ++i) serve_signal(sigs[i]);
}

// Whether the process still holds a root identity that the account does not
// have (pw null: no account to switch to). Started without root, or as root
// inside a user namespace with "-u root", there is nothing left to give up.
bool keeps_root(const struct passwd *pw) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 ||
      getresgid(&rgid, &egid, &sgid) != 0)
    return true;
  const bool to_give_up_uid = pw == nullptr || pw->pw_uid != 0;
  const bool to_give_up_gid = pw == nullptr || pw->pw_gid != 0;
  if (to_give_up_uid && (ruid == 0 || euid == 0 || suid == 0)) return true;
  if (!to_give_up_gid) return false;
  if (rgid == 0 || egid == 0 || sgid == 0) return true;
  gid_t groups[NGROUPS_MAX];
  const int n = getgroups(NGROUPS_MAX, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == 0) return true;
  return n < 0;
}

// Logs a failed identity call. Going on is only a warning when the process
// keeps no root rights it was to give up; otherwise it ends.
void identity_failed(const char *call, long id, const struct passwd *pw) {
  const int saved_errno = errno;
  const bool fatal = keeps_root(pw);
  log_msg(fatal ? LOG_ERR : LOG_WARNING, "%s %ld: %s", call, id,
          strerror(saved_errno));
  if (fatal) exit(1);
}

// A statically linked C library cannot load the host's NSS modules: one
// named after "files" in nsswitch.conf (systemd's, say) would bring a
// shared C library into this process and crash it when the account is not
// in the file. So the static form reads the account file itself, as the
// "files" source does.
const struct passwd *find_user(const char *user) {
#ifdef NILBEACON_STATIC_LIBC
  FILE *accounts = fopen("/etc/passwd", "re");
  if (accounts == nullptr) return nullptr;
  const struct passwd *pw;
  while ((pw = fgetpwent(accounts)) != nullptr)
    if (strcmp(pw->pw_name, user) == 0) break;
  fclose(accounts);  // the entry lives in the C library's own buffer
  return pw;
#else
  return getpwnam(user);
#endif
}

// Ended children are reaped by the loop, which learns of them from a
// signal descriptor for SIGCHLD: the reaping is how the server knows that a
// place is free again, whatever ended the child (a killed child writes no
// record, and a service manager may hide the process table). A descriptor
// rather than a handler, because a handler's frame written on the stack
// would cost the server a copied page for every connection. Returns the
// descriptor, or -1 when it could not be had: the loop then reaps after
// every fork.
[[nodiscard]] int install_signals_and_drop_privileges(const char *user) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_handler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0) {
    log_msg(LOG_ERR, "SIGTERM %s", strerror(errno));
    exit(1);
  }
  int child_fd = -1;
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  if (signal(SIGCHLD, SIG_DFL) == SIG_ERR ||
      sigprocmask(SIG_BLOCK, &child_signal, nullptr) != 0 ||
      (child_fd = signalfd(-1, &child_signal, SFD_NONBLOCK | SFD_CLOEXEC)) <
          0) {
    log_msg(LOG_WARNING, "SIGCHLD %s", strerror(errno));
    sigprocmask(SIG_UNBLOCK, &child_signal, nullptr);
  }
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) {
    log_msg(LOG_ERR, "SIGUSR1 %s", strerror(errno));
    exit(1);
  }

  const struct passwd *pw = find_user(user);
  if (pw == nullptr) {
    // Serving on as root would be worse than not serving.
    const bool fatal = keeps_root(nullptr);
    log_msg(fatal ? LOG_ERR : LOG_WARNING, "Unknown user \"%s\"", user);
    if (fatal) exit(1);
  } else {
    const gid_t gid = pw->pw_gid;
    const uid_t uid = pw->pw_uid;
    if (setgroups(1, &gid) != 0)
      identity_failed("setgroups", static_cast<long>(gid), pw);
    if (setgid(gid) != 0) identity_failed("setgid", static_cast<long>(gid), pw);
    if (setuid(uid) != 0) identity_failed("setuid", static_cast<int>(uid), pw);
  }
  signal(SIGPIPE, SIG_IGN);
  return child_fd;
}

[[noreturn]] void usage(const char *argv0) {
  printf(
      "Usage:%s [IP No/hostname (all)] [-2 (disables HTTP 204 reply to "
      "generate_204 URLs)] [-c ssl_alert_code (49 - access denied)] [-f (stay "
      "in foreground - don't daemonize)] [-n i/f (all)] [-o select_timeout "
      "(%d seconds)] [-p port (80) & (443)] [-r (deprecated - ignored)] [-R "
      "(disables redirect to encoded path in tracker links)] [-s "
      "/relative_stats_html_URL (/servstats) [-t /relative_stats_txt_URL "
      "(/servstats.txt) [-u user (\"nobody\")]\n",
      argv0, default_select_timeout);
  exit(1);
}

[[nodiscard]] bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Milliseconds from since to now, at most a day: no longer wait is asked,
// and a long 32 bits wide holds it.
long elapsed_ms(const struct timespec &since, const struct timespec &now) {
  constexpr long day_s = 86400;
  const auto seconds = static_cast<long long>(now.tv_sec) - since.tv_sec;
  if (seconds >= day_s) return day_s * 1000;
  return static_cast<long>(seconds) * 1000 +
         (now.tv_nsec - since.tv_nsec) / 1000000;
}

int64_t to_ns(const struct timespec &t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A failure that can repeat at the pace of clients is logged at most once a
// second; the repeats in between are counted and reported with the next
// line, or on their own once the second is over (flush_bounded_logs).
// Touched only when something fails, so kept outside the loop's frame.
struct log_limit {
  struct timespec last;  // zero: nothing logged yet
  unsigned repeats;
  char line[160];  // the last line logged, for the report of its repeats
};
constexpr long log_interval_ms = 1000;
log_limit accept_log, fork_log, full_log;
log_limit *const bounded_logs[] = {&accept_log, &fork_log, &full_log};

void log_repeats(log_limit &limit, const struct timespec &now) {
  log_msg(LOG_WARNING, "%s (%u more since the last message)", limit.line,
          limit.repeats);
  limit.last = now;
  limit.repeats = 0;
}

__attribute__((format(printf, 2, 3), noinline)) void log_bounded(
    log_limit &limit, const char *format, ...) {
  struct timespec now;
  get_time(&now);
  if (limit.last.tv_sec != 0 && elapsed_ms(limit.last, now) < log_interval_ms) {
    ++limit.repeats;
    return;
  }
  va_list args;
  va_start(args, format);
  vsnprintf(limit.line, sizeof limit.line, format, args);
  va_end(args);
  if (limit.repeats == 0) {
    log_msg(LOG_WARNING, "%s", limit.line);
    limit.last = now;
  } else {
    log_repeats(limit, now);
  }
}

// Reports repeats still untold once their second is over; the milliseconds
// until the next one is due, or -1 when none waits.
__attribute__((noinline)) long flush_bounded_logs() {
  bool waiting = false;
  for (const log_limit *limit : bounded_logs)
    waiting = waiting || limit->repeats != 0;
  if (!waiting) return -1;
  struct timespec now;
  get_time(&now);
  long next = -1;
  for (log_limit *limit : bounded_logs) {
    if (limit->repeats == 0) continue;
    const long left = log_interval_ms - elapsed_ms(limit->last, now);
    if (left <= 0)
      log_repeats(*limit, now);
    else if (next < 0 || left < next)
      next = left;
  }
  return next;
}

// Tells the lines that clients caused and the shared budget dropped, at
// most once a second; the milliseconds until it may tell again, or -1 when
// nothing waits.
__attribute__((noinline)) long flush_client_log() {
  static struct timespec last;  // zero: never told
  if (!client_log_pending()) return -1;
  struct timespec now;
  get_time(&now);
  const long left =
      last.tv_sec == 0 ? 0 : log_interval_ms - elapsed_ms(last, now);
  if (left > 0) return left;
  client_log_flush();
  last = now;
  return -1;
}

// Closes a connection with a reset, so that the client fails at once
// instead of waiting for a reply that will not come.
void refuse(int fd) {
  const struct linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

// The kernel's choice of what to end when memory runs out: the server is
// the service and small; its children are many, cheap and each one client's.
// The server lowers its score while it may (as root), a little only, so that
// it is not kept before the router's own services; each child raises its
// own to the top. A process that no longer may write its file (no /proc, or
// not dumpable after the identity drop, which gives the file to root) is
// told by its own flag: a child sets it for a moment, having nothing to
// hide, and clears it again.
constexpr char server_oom_score_adj[] = "-100";
constexpr char child_oom_score_adj[] = "1000";
constexpr char oom_score_adj_path[] = "/proc/self/oom_score_adj";

void write_oom_score_adj(int fd, const char *value) {
  if (write(fd, value, strlen(value)) < 0) {
    // Not allowed or not there: the kernel's own choice stands.
  }
  close(fd);
}

void lower_server_oom_score() {
  const int fd = open(oom_score_adj_path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) write_oom_score_adj(fd, server_oom_score_adj);
}

void raise_child_oom_score() {
  int fd = open(oom_score_adj_path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && prctl(PR_SET_DUMPABLE, 1) == 0) {
    fd = open(oom_score_adj_path, O_WRONLY | O_CLOEXEC);
    prctl(PR_SET_DUMPABLE, 0);
  }
  if (fd >= 0) write_oom_score_adj(fd, child_oom_score_adj);
}

// A port given as a number must name a TCP port: the resolver would take
// 70000 modulo 65536, and 0 or an empty text for a port of the kernel's
// choosing. Service names are left to the resolver.
bool port_number_valid(const char *port) {
  if (*port == '\0') return false;
  char *end = nullptr;
  errno = 0;
  const long number = strtol(port, &end, 10);
  if (end == port || *end != '\0') return true;  // a service name
  return errno == 0 && number >= 1 && number <= 65535;
}

// Descriptors 0 to 2 are kept taken, on the null device if they came closed,
// so that no socket becomes standard input or a log line's destination.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // The lowest free descriptor is this one, the lower ones being taken.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
        open("/dev/null", O_RDWR) < 0)
      return;
  }
}

// The settings, filled by the command-line scan and not changed after it.
// Texts point into the argument vector, which lives as long as the process.
struct settings {
  int argc = 0;
  char **argv = nullptr;
  const char *ip_addr = "*";
  int use_ip = 0;
  const char *ports[max_ports] = {"80", "443"};
  int num_ports = 0;                               // 0: the two preset ports
  time_t select_timeout = default_select_timeout;  // receive time-out, s
  const char *ifname = "";
  int use_if = 0;
  const char *user = "nobody";
  const char *stats_url = "/servstats";
  const char *stats_text_url = "/servstats.txt";
  int do_204 = 1;
  int do_redirect = 1;
  int do_foreground = 0;
  char ssl_alert = 49;
};

// Reads the command line into s; false on a fault. Only the second
// character of an option counts; every letter but 2, f, r and R takes the
// next argument as its value, whatever it looks like.
[[nodiscard]] bool scan_command_line(int argc, char *argv[], settings &s) {
  s.argc = argc;
  s.argv = argv;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] != '-') {
      if (s.use_ip != 0) return false;
      s.ip_addr = arg;
      s.use_ip = 1;
      continue;
    }
    const char letter = arg[1];
    if (letter == '\0' || letter == '-') return false;
    if (letter == '2') {
      s.do_204 = 0;
      continue;
    }
    if (letter == 'f') {
      s.do_foreground = 1;
      continue;
    }
    if (letter == 'r') continue;
    if (letter == 'R') {
      s.do_redirect = 0;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char *value = argv[++i];
    switch (letter) {
      case 'c':
        s.ssl_alert = static_cast<char>(strtol(value, nullptr, 10) & 0xFF);
        break;
      case 'n':
        s.ifname = value;
        s.use_if = 1;
        break;
      case 'o': {
        errno = 0;
        const long seconds = strtol(value, nullptr, 10);
        if (errno != 0 || seconds <= 0) return false;
        s.select_timeout = static_cast<time_t>(seconds);
        break;
      }
      case 'p':
        if (s.num_ports == max_ports) return false;
        s.ports[s.num_ports++] = value;
        break;
      case 's':
        s.stats_url = value;
        break;
      case 't':
        s.stats_text_url = value;
        break;
      case 'u':
        s.user = value;
        break;
      default:
        return false;
    }
  }
  if (s.num_ports == 0) s.num_ports = 2;
  return true;
}

// What the dispatcher loop works with, all set up before it starts.
struct server {
  const settings *config;
  fd_set readfds;  // the listening sockets, the result pipe, the signal pipe
  int nfds;
  int sockfds[max_ports];
  int quicfds[max_ports];  // UDP on the same port, -1 where none
  int pipefd[2];
  int childfd;  // SIGCHLD as a descriptor; -1 where none
  // Why a port's QUIC socket could not be had, told once detached: the
  // call that failed (null: none did) and its error.
  const char *quic_failed_call[max_ports];
  const char *quic_failed_error[max_ports];
};

void watch(server &srv, int fd) {
  FD_SET(fd, &srv.readfds);
  if (fd >= srv.nfds) srv.nfds = fd + 1;
}

// The address query for one kind of socket: IPv4, every local address
// unless one is given.
struct addrinfo address_query(const settings &s, int socktype) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  if (s.use_ip == 0) hints.ai_flags = AI_PASSIVE;
  return hints;
}

// "Listening on" for the first `count` ports. In the foreground each is
// logged as its socket opens. A server that detaches says it once detached,
// by the process that serves (the first has ended by then, and its id in
// these lines would name nothing), or, when a later port fails, by the one
// process there is, before the failure.
void log_port_listening(const settings &s, int i) {
  log_msg(LOG_NOTICE, "Listening on %s:%s:%s", s.ifname, s.ip_addr, s.ports[i]);
}

void log_listening(const settings &s, int count) {
  if (s.do_foreground != 0) return;
  for (int i = 0; i < count; ++i) log_port_listening(s, i);
}

// One listening socket per port, in port order; the first that cannot be
// had ends start-up.
void open_listening_sockets(server &srv) {
  const settings &s = *srv.config;
  const struct addrinfo hints = address_query(s, SOCK_STREAM);
  const int yes = 1;
  for (int i = 0; i < s.num_ports; ++i) {
    const char *port = s.ports[i];
    if (!port_number_valid(port)) {
      log_listening(s, i);
      log_msg(LOG_ERR, "Abort: Port out of range (1 to 65535) - %s:%s:%s",
              s.ifname, s.ip_addr, port);
      exit(1);
    }
    struct addrinfo *servinfo = nullptr;
    const int rv = getaddrinfo(s.use_ip != 0 ? s.ip_addr : nullptr, port,
                               &hints, &servinfo);
    if (rv != 0) {
      log_listening(s, i);
      log_msg(LOG_ERR, "getaddrinfo: %s", gai_strerror(rv));
      exit(1);
    }
    const int sockfd = socket(servinfo->ai_family, servinfo->ai_socktype,
                              servinfo->ai_protocol);
    if (sockfd <= 0 ||
        setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        setsockopt(sockfd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0 ||
        (s.use_if != 0 &&
         setsockopt(sockfd, SOL_SOCKET, SO_BINDTODEVICE, s.ifname,
                    static_cast<socklen_t>(strlen(s.ifname))) != 0) ||
        bind(sockfd, servinfo->ai_addr, servinfo->ai_addrlen) != 0 ||
        listen(sockfd, listen_backlog) != 0 || !set_nonblocking(sockfd)) {
      const int bind_errno = errno;
      log_listening(s, i);
      errno = bind_errno;
      log_msg(LOG_ERR, "Abort: %s - %s:%s:%s", strerror(errno), s.ifname,
              s.ip_addr, port);
      exit(1);
    }
    srv.sockfds[i] = sockfd;
    watch(srv, sockfd);
    freeaddrinfo(servinfo);
    if (s.do_foreground != 0) log_port_listening(s, i);
  }
}

// A UDP socket beside each listening socket, for answering QUIC. One that
// cannot be had is only a warning: browsers then wait for QUIC to fail.
void open_quic_sockets(server &srv) {
  const settings &s = *srv.config;
  const struct addrinfo hints = address_query(s, SOCK_DGRAM);
  for (int i = 0; i < s.num_ports; ++i) {
    srv.quicfds[i] = -1;
    srv.quic_failed_call[i] = nullptr;
    const char *port = s.ports[i];
    struct addrinfo *servinfo = nullptr;
    const int rv = getaddrinfo(s.use_ip != 0 ? s.ip_addr : nullptr, port,
                               &hints, &servinfo);
    if (rv != 0) {
      srv.quic_failed_call[i] = "getaddrinfo";
      srv.quic_failed_error[i] = gai_strerror(rv);
      continue;
    }
    const int fd = socket(servinfo->ai_family, servinfo->ai_socktype,
                          servinfo->ai_protocol);
    const char *failed = nullptr;
    if (fd <= 0)
      failed = "socket";
    else if (s.use_if != 0 &&
             setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, s.ifname,
                        static_cast<socklen_t>(strlen(s.ifname))) != 0)
      failed = "setsockopt(SO_BINDTODEVICE)";
    else if (bind(fd, servinfo->ai_addr, servinfo->ai_addrlen) != 0)
      failed = "bind";
    else if (!set_nonblocking(fd))
      failed = "fcntl(O_NONBLOCK)";
    if (failed != nullptr) {
      srv.quic_failed_call[i] = failed;
      srv.quic_failed_error[i] = strerror(errno);
      if (fd > 0) close(fd);
    } else {
      srv.quicfds[i] = fd;
      watch(srv, fd);
    }
    freeaddrinfo(servinfo);
  }
}

// Once detached: the ports listened on, and why a port's QUIC socket could
// not be had.
void report_listening(const server &srv) {
  const settings &s = *srv.config;
  log_listening(s, s.num_ports);
  for (int i = 0; i < s.num_ports; ++i) {
    if (srv.quic_failed_call[i] != nullptr)
      log_msg(LOG_WARNING, "QUIC not answered: %s: %s - %s:%s:%s",
              srv.quic_failed_call[i], srv.quic_failed_error[i], s.ifname,
              s.ip_addr, s.ports[i]);
  }
}

// Version Negotiation replies are capped, so that datagrams with a forged
// sender cannot make the server flood a third party: a bucket of
// quic_burst replies, refilled at quic_rate a second. Each sender has a
// smaller bucket of its own within it, so that one host sending at full
// speed takes a quarter of the replies and leaves the rest to the others;
// a browser sends one Initial per blocked name it tries, a few dozen at the
// most for one page. The last quic_senders senders are remembered; a new
// one takes the place of the one idle longest.
constexpr int64_t quic_rate = 100;
constexpr int64_t quic_burst = 100;
constexpr int64_t quic_sender_rate = 25;
constexpr int64_t quic_sender_burst = 32;
constexpr int quic_senders = 16;
constexpr int64_t second_ns = 1000000000;

struct quic_sender {
  uint32_t addr;
  int64_t due_ns;  // 0: a fresh bucket
};

struct reply_budget {
  int64_t due_ns;
  quic_sender sender[quic_senders];
};

quic_sender &sender_of(reply_budget &budget, uint32_t addr) {
  quic_sender *idlest = &budget.sender[0];
  for (quic_sender &s : budget.sender) {
    if (s.addr == addr && s.due_ns != 0) return s;
    if (s.due_ns < idlest->due_ns) idlest = &s;
  }
  idlest->addr = addr;
  idlest->due_ns = 0;
  return *idlest;
}

// Whether a reply to addr is within the budget; takes it if so.
bool take_quic_reply(reply_budget &budget, uint32_t addr) {
  struct timespec now_ts;
  get_time(&now_ts);
  const int64_t now = to_ns(now_ts);
  quic_sender &sender = sender_of(budget, addr);
  constexpr int64_t interval = second_ns / quic_rate;
  constexpr int64_t sender_interval = second_ns / quic_sender_rate;
  if (!rate_allows(budget.due_ns, now, interval, quic_burst) ||
      !rate_allows(sender.due_ns, now, sender_interval, quic_sender_burst))
    return false;
  budget.due_ns = rate_after_use(budget.due_ns, now, interval);
  sender.due_ns = rate_after_use(sender.due_ns, now, sender_interval);
  return true;
}

// Answers one datagram on a QUIC socket, if it calls for it and the budget
// allows. Kept out of the loop's frame, like every step that is not taken
// for each connection: their buffers would push the frame of the loop off
// the one page of stack that a connection costs the server.
__attribute__((noinline)) void answer_quic(int fd, reply_budget &budget,
                                           stats_counters &stats) {
  unsigned char header[quic_header_max];
  struct sockaddr_in from;
  socklen_t from_len = sizeof from;
  const ssize_t size =
      recvfrom(fd, header, sizeof header, MSG_TRUNC,
               reinterpret_cast<struct sockaddr *>(&from), &from_len);
  if (size <= 0 || from_len != sizeof from) return;
  const size_t have = static_cast<size_t>(size) < sizeof header
                          ? static_cast<size_t>(size)
                          : sizeof header;
  unsigned char reply[version_negotiation_max];
  const size_t reply_size =
      version_negotiation(header, have, static_cast<size_t>(size), reply);
  if (reply_size == 0 || !take_quic_reply(budget, from.sin_addr.s_addr)) return;
  if (sendto(fd, reply, reply_size, MSG_DONTWAIT,
             reinterpret_cast<struct sockaddr *>(&from),
             from_len) == static_cast<ssize_t>(reply_size))
    counter_inc(stats.quic);
}

// Detached only once listening, so that a port or address that cannot be
// had is reported on the terminal and in the exit status.
void detach_unless_foreground(const settings &s) {
  if (s.do_foreground == 0 && daemon(0, 0) != 0) {
    log_msg(LOG_ERR, "failed to daemonize, exit: %s", strerror(errno));
    exit(1);
  }
}

void open_signal_pipe(server &srv) {
  server_pid = getpid();
  if (pipe(signal_pipe) != 0 || !set_nonblocking(signal_pipe[0]) ||
      !set_nonblocking(signal_pipe[1])) {
    log_msg(LOG_ERR, "signal pipe() error: %s", strerror(errno));
    exit(1);
  }
  watch(srv, signal_pipe[0]);
}

void open_result_pipe(server &srv) {
  if (pipe(srv.pipefd) != 0) {
    log_msg(LOG_ERR, "pipe() error: %s", strerror(errno));
    exit(1);
  }
  if (!set_nonblocking(srv.pipefd[0])) {
    log_msg(LOG_ERR, "fcntl() error setting O_NONBLOCK on read end of pipe: %s",
            strerror(errno));
    exit(1);
  }
  watch(srv, srv.pipefd[0]);
}

// Children beyond the limit that may still be ending after being told to
// make room: the table keeps their places until they are reaped, so the
// processes alive never exceed max_children + max_dying.
constexpr int max_dying = 8;
constexpr int place_slots = max_children + max_dying;

// What the loop keeps between its turns, all in its own frame.
struct loop_state {
  fd_set ready;     // what the last select reported, not yet served
  int ready_count;  // bits still set in ready
  // The counters live here, on the page of stack that the parent copies
  // after each fork anyway.
  stats_counters stats;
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
  // While accept fails for want of a resource the listening sockets rest.
  long rest_ms;     // 0: not resting; else the length of this rest
  long backoff_ms;  // the length of the last rest, 0 after a success
  struct timespec rest_start;
  reply_budget quic;
};

// Reads the waiting result records, up to a batch, and tallies them; false
// when the pipe is empty.
bool read_results(int fd, loop_state &st) {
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
  for (size_t k = 0; k < whole; ++k) update_stats(&records[k]);
  st.records += static_cast<uint32_t>(whole);
  return static_cast<size_t>(rv) == sizeof records;
}

// Frees the place of an ended child; true when the child was killed by
// someone else than the server: for want of memory, as a rule.
bool free_place(loop_state &st, pid_t pid, int status) {
  for (child_place &p : st.places) {
    if (p.pid != pid) continue;
    const bool told = p.dying;
    if (p.dying)
      --st.dying;
    else
      --st.held;
    p.pid = 0;
    p.dying = false;
    return !told && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  return false;
}

// The kernel's count of OOM kills, from /proc/vmstat; -1 when it cannot be
// read. (No sscanf: it would add its whole engine to a router's binary.)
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

// Whether a child killed by someone else than the server went for want of
// memory: the kernel's count of OOM kills moved since it was last read.
// A stray kill by hand does not lower the limit; where the count cannot be
// read, every such kill is taken for one of memory.
bool killed_for_memory(loop_state &st) {
  const long kills = oom_kills_so_far();
  const bool moved = kills < 0 || st.oom_kills < 0 || kills > st.oom_kills;
  st.oom_kills = kills;
  return moved;
}

__attribute__((noinline)) void lower_limit(loop_state &st) {
  const int lower = st.held - st.held / 8;
  st.limit = lower < min_children ? min_children : lower;
  get_time(&st.limit_since);
}

// The limit back up by one for each second without a kill.
__attribute__((noinline)) void recover_limit(loop_state &st) {
  struct timespec now;
  get_time(&now);
  const long steps = elapsed_ms(st.limit_since, now) / limit_recovery_ms;
  if (steps <= 0) return;
  st.limit = steps >= max_children - st.limit
                 ? max_children
                 : st.limit + static_cast<int>(steps);
  st.limit_since = now;
}

// Collects every ended child and frees its place; then tallies the records
// they left and counts those that left none. (errno is only read after a
// failed call: a store to it would cost a copied page per connection.)
void reap_children(const server &srv, loop_state &st) {
  bool memory_short = false;
  // Only while children are known: a last call that fails with ECHILD would
  // write errno, a copied page after each fork.
  while (st.held + st.dying > 0) {
    int status = 0;
    const pid_t reaped = waitpid(-1, &status, WNOHANG);
    if (reaped > 0) {
      memory_short = free_place(st, reaped, status) || memory_short;
      ++st.reaped;
      continue;
    }
    if (reaped == 0 || errno == ECHILD) break;
    if (errno != EINTR)
      log_msg(LOG_WARNING, "waitpid() reported error: %s", strerror(errno));
  }
  // Asking first how much waits avoids a read failing with EAGAIN.
  int waiting = 0;
  while (ioctl(srv.pipefd[0], FIONREAD, &waiting) == 0 &&
         waiting >= static_cast<int>(sizeof(response_struct)) &&
         read_results(srv.pipefd[0], st)) {
  }
  if (memory_short && killed_for_memory(st)) lower_limit(st);
  const auto missing = static_cast<int32_t>(st.reaped - st.records);
  if (missing > static_cast<int32_t>(st.lost)) {
    for (auto k = static_cast<int32_t>(st.lost); k < missing; ++k)
      counter_inc(st.stats.err);
    st.lost = static_cast<uint32_t>(missing);
  }
}

// Makes room for one more child from addr when every place is held: reaps
// what has ended and, if all are still held, has the busiest address give
// one up if that is fair. False: the connection is to be refused.
__attribute__((noinline)) bool make_room(const server &srv, loop_state &st,
                                         uint32_t addr) {
  reap_children(srv, st);
  if (st.limit < max_children) recover_limit(st);
  if (st.held < st.limit) return true;
  if (st.dying >= max_dying) return false;
  const int victim = place_to_free(st.places, place_slots, addr);
  if (victim < 0) return false;
  child_place &p = st.places[victim];
  if (kill(p.pid, SIGKILL) != 0) return false;
  p.dying = true;
  --st.held;
  ++st.dying;
  return true;
}

void take_place(loop_state &st, pid_t pid, uint32_t addr) {
  for (child_place &p : st.places) {
    if (p.pid != 0) continue;
    p.pid = pid;
    p.addr = addr;
    p.order = st.order++;
    p.dying = false;
    ++st.held;
    return;
  }
}

// The child's side of a fork: it keeps only its connection and the pipe's
// write end, answers, and ends.
[[noreturn]] __attribute__((noinline)) void run_child(const server &srv,
                                                      int new_fd) {
  // First of all: until then the child has the server's score, and the
  // kernel would take the server, the larger, before it.
  raise_child_oom_score();
  const settings &s = *srv.config;
  signal(SIGTERM, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  close(signal_pipe[0]);
  close(signal_pipe[1]);
  // Every listening socket: a child that held one would keep its port
  // bound, and its clients waiting, after the server has ended.
  for (int i = 0; i < s.num_ports; ++i) {
    close(srv.sockfds[i]);
    if (srv.quicfds[i] >= 0) close(srv.quicfds[i]);
  }
  close(srv.pipefd[0]);
  if (srv.childfd >= 0) close(srv.childfd);
  socket_handler(s.argc, s.argv, new_fd, s.select_timeout, srv.pipefd[1],
                 s.stats_url, s.stats_text_url, s.do_204, s.do_redirect,
                 s.ssl_alert);
  end_child();
}

// Out of descriptors or memory: the listening socket stays ready, and
// retrying at once would spin, so the listeners rest, longer each time.
void begin_rest(loop_state &st) {
  st.backoff_ms =
      st.backoff_ms == 0 ? accept_backoff_first_ms : st.backoff_ms * 2;
  if (st.backoff_ms > accept_backoff_max_ms)
    st.backoff_ms = accept_backoff_max_ms;
  st.rest_ms = st.backoff_ms;
  get_time(&st.rest_start);
}

// Accepts one connection on sockfd and hands it to a new child, or refuses
// it when no place can be had; false when there was none to accept. A
// retry (the listener was not reported ready for it) that finds nothing
// counts nothing.
bool accept_connection(const server &srv, loop_state &st, int sockfd,
                       bool retry) {
  struct sockaddr_in their_addr;
  socklen_t sin_size = sizeof their_addr;
  const int new_fd = accept(
      sockfd, reinterpret_cast<struct sockaddr *>(&their_addr), &sin_size);
  if (new_fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (retry) return false;
      counter_inc(st.stats.count);  // the pending connection went away
      counter_inc(st.stats.cls);
      return false;
    }
    const int accept_errno = errno;
    log_bounded(accept_log, "accept: %s", strerror(accept_errno));
    if (accept_errno != ECONNABORTED && accept_errno != EINTR) begin_rest(st);
    return false;
  }
  st.backoff_ms = 0;
  counter_inc(st.stats.count);
  const uint32_t addr = their_addr.sin_addr.s_addr;

  if (st.held >= st.limit && !make_room(srv, st, addr)) {
    refuse(new_fd);
    counter_inc(st.stats.err);
    log_bounded(full_log,
                "connection limit of %d children reached: connection refused",
                st.limit);
    return true;
  }
  const pid_t pid = fork();
  if (pid == 0) run_child(srv, new_fd);
  if (pid < 0) {
    const int fork_errno = errno;
    refuse(new_fd);
    counter_inc(st.stats.err);  // no record will come for it
    log_bounded(fork_log, "fork: %s", strerror(fork_errno));
    return true;
  }
  take_place(st, pid, addr);
  close(new_fd);
  if (srv.childfd < 0) reap_children(srv, st);
  return true;
}

// Waits in select for what is ready; a time-out only while the listeners
// rest, a bounded log has repeats to tell or the log keeps lines the logger
// was too busy for.
void wait_for_ready(const server &srv, loop_state &st) {
  for (;;) {
    long wait_ms = flush_bounded_logs();
    const long client_wait_ms = flush_client_log();
    if (client_wait_ms >= 0 && (wait_ms < 0 || client_wait_ms < wait_ms))
      wait_ms = client_wait_ms;
    const long kept_wait_ms = log_send_kept();
    if (kept_wait_ms >= 0 && (wait_ms < 0 || kept_wait_ms < wait_ms))
      wait_ms = kept_wait_ms;
    if (st.rest_ms > 0) {
      struct timespec now;
      get_time(&now);
      const long left = st.rest_ms - elapsed_ms(st.rest_start, now);
      if (left <= 0)
        st.rest_ms = 0;
      else if (wait_ms < 0 || left < wait_ms)
        wait_ms = left;
    }
    struct timeval wait_left = {
        wait_ms / 1000, static_cast<suseconds_t>(wait_ms % 1000) * 1000};
    st.ready = srv.readfds;
    if (st.rest_ms > 0)
      for (int i = 0; i < srv.config->num_ports; ++i)
        FD_CLR(srv.sockfds[i], &st.ready);
    st.ready_count = select(srv.nfds, &st.ready, nullptr, nullptr,
                            wait_ms >= 0 ? &wait_left : nullptr);
    if (st.ready_count > 0) return;
    if (st.ready_count < 0 && errno != EINTR) {
      log_msg(LOG_ERR, "main select() error: %s", strerror(errno));
      exit(1);
    }
  }
}

// Takes a ready descriptor from st.ready: in the set, first found.
bool take_ready(loop_state &st, int fd) {
  if (fd < 0 || !FD_ISSET(fd, &st.ready)) return false;
  FD_CLR(fd, &st.ready);
  --st.ready_count;
  return true;
}

// Serves one ready descriptor, listening sockets in port order first.
void serve_one_ready(const server &srv, loop_state &st) {
  const settings &s = *srv.config;
  for (int i = 0; i < s.num_ports; ++i) {
    if (!take_ready(st, srv.sockfds[i])) continue;
    // Connections arrive in bursts (a page pulls a dozen ads at once): a
    // few more are taken while they wait, saving a select each.
    // Asked with poll, since an accept that fails with EAGAIN writes errno,
    // which costs the server a copied page after each fork.
    for (int k = 0; k < accept_batch; ++k) {
      if (k > 0) {
        struct pollfd waiting = {srv.sockfds[i], POLLIN, 0};
        if (poll(&waiting, 1, 0) != 1) break;
      }
      if (!accept_connection(srv, st, srv.sockfds[i], k > 0) || st.rest_ms > 0)
        break;
    }
    return;
  }
  for (int i = 0; i < s.num_ports; ++i)
    if (take_ready(st, srv.quicfds[i]))
      return answer_quic(srv.quicfds[i], st.quic, st.stats);
  if (take_ready(st, srv.pipefd[0])) {
    read_results(srv.pipefd[0], st);
    return;
  }
  if (take_ready(st, srv.childfd)) {
    // SIGCHLD is one pending bit: one read takes it.
    struct signalfd_siginfo info;
    if (read(srv.childfd, &info, sizeof info) < 0) {
      // Taken meanwhile; the reaping below finds what there is.
    }
    return reap_children(srv, st);
  }
  if (take_ready(st, signal_pipe[0])) return serve_signal_pipe();
  log_msg(LOG_WARNING,
          "select() returned a value of %d but no file descriptors of "
          "interest are ready for read",
          st.ready_count);
  st.ready_count = 0;
}

// Waits for connections, results and signals for the rest of the process's
// life: one child per connection, one record per child.
[[noreturn]] __attribute__((noinline)) void dispatcher_loop(const server &srv) {
  loop_state st = {};
  st.limit = max_children;
  st.oom_kills = oom_kills_so_far();
  counters = &st.stats;
  for (;;) {
    if (st.ready_count <= 0) wait_for_ready(srv, st);
    serve_one_ready(srv, st);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The program's memory allocator, in place of the C library's.
//
// Start-up allocates a little that the C library then keeps for the life
// of the process (the account lookup's buffers and, where the name service
// switch runs, its state), and the C library's allocator would keep its
// heap, its metadata and its guard page mapped around it: mappings that the
// kernel copies again at every fork of the server. Here what start-up
// allocates comes from an arena inside the program's own data, and once
// start-up is over each allocation (a statistics line, a child's page) gets
// a mapping of its own that free unmaps at once. So the server holds no
// heap while it serves, and a fork copies no more than the least program of
// its shape would.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NILBEACON_OWN_ALLOCATOR 0  // the sanitizers bring their own
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define NILBEACON_OWN_ALLOCATOR 0
#endif
#endif
#ifndef NILBEACON_OWN_ALLOCATOR
#define NILBEACON_OWN_ALLOCATOR 1
#endif

#if NILBEACON_OWN_ALLOCATOR

namespace {

constexpr size_t alignment = 16;  // that of max_align_t on every target
// Mappings are made in whole pages of this size; where the system's pages
// are larger, it rounds them up itself.
constexpr size_t page_size = 4096;

// What start-up leaves in it, holes included, measured: 1.4 KiB with musl,
// 6.6 KiB with static glibc, 9.8 KiB with glibc's name service switch.
// What does not fit gets a mapping of its own, like any later allocation.
constexpr size_t arena_size = 16 * 1024;

// In front of every block.
struct alignas(alignment) block_header {
  size_t size;      // usable bytes
  uint32_t before;  // in the arena: where the block below starts, or none;
                    // mapped: from the mapping's start to the block
  uint32_t state;
};
static_assert(sizeof(block_header) == alignment);
// Unlikely words rather than 0, 1, 2, so that a stray pointer is not taken
// for a mapping to unmap.
enum : uint32_t {
  arena_used = 0x6172656e,
  arena_freed = 0x66726565,
  mapped = 0x6d617070
};
constexpr uint32_t none = UINT32_MAX;

// Where the static forms already have an anonymous mapping for their
// zero-filled data, the arena extends it, in whole pages of its own: between
// the C library's variables that a child writes (its thread block, errno)
// it would spread them over one page more for every child to copy. The
// dynamic form has no such mapping: there the arena lies in the initialised
// data, whose mapping is there anyway, and costs the file its size instead.
#ifdef NILBEACON_STATIC_LIBC
alignas(page_size) unsigned char arena[arena_size];
#else
alignas(alignment)
    __attribute__((section(".data"))) unsigned char arena[arena_size];
#endif
size_t arena_top = 0;        // the arena below is taken
uint32_t arena_last = none;  // where the topmost block starts
bool arena_open = true;      // until start-up is over

constexpr size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

block_header *header_of(void *p) { return static_cast<block_header *>(p) - 1; }

bool in_arena(const void *p) {
  const auto *q = static_cast<const unsigned char *>(p);
  return q >= arena && q < arena + arena_size;
}

block_header *arena_block(uint32_t at) {
  return reinterpret_cast<block_header *>(arena + at);
}

uint32_t offset_of(const block_header *h) {
  return static_cast<uint32_t>(reinterpret_cast<const unsigned char *>(h) -
                               arena);
}

// The block just above h, or null when h is the topmost.
block_header *block_above(const block_header *h) {
  const uint32_t at = offset_of(h);
  for (uint32_t above = arena_last; above != none;) {
    block_header *a = arena_block(above);
    if (a->before == at) return a;
    above = a->before;
  }
  return nullptr;
}

void *arena_take(size_t size) {
  if (!arena_open) return nullptr;
  // The smallest freed block that is large enough, split if much larger:
  // start-up's passing allocations (a file's buffer) leave holes below what
  // it keeps.
  block_header *best = nullptr;
  for (uint32_t at = arena_last; at != none;) {
    block_header *h = arena_block(at);
    if (h->state == arena_freed && h->size >= size &&
        (best == nullptr || h->size < best->size))
      best = h;
    at = h->before;
  }
  if (best != nullptr) {
    if (best->size >= size + 2 * sizeof(block_header)) {
      auto *rest = reinterpret_cast<block_header *>(
          reinterpret_cast<unsigned char *>(best + 1) + size);
      rest->size = best->size - size - sizeof(block_header);
      rest->before = offset_of(best);
      rest->state = arena_freed;
      if (block_header *a = block_above(best)) a->before = offset_of(rest);
      best->size = size;
    }
    best->state = arena_used;
    return best + 1;
  }
  const size_t need = sizeof(block_header) + size;
  if (need > arena_size - arena_top) return nullptr;
  auto *h = reinterpret_cast<block_header *>(arena + arena_top);
  h->size = size;
  h->before = arena_last;
  h->state = arena_used;
  arena_last = static_cast<uint32_t>(arena_top);
  arena_top += need;
  return h + 1;
}

// A freed block joins its freed neighbours, and freed blocks at the top of
// the arena are taken back.
void arena_release(block_header *h) {
  h->state = arena_freed;
  block_header *a = block_above(h);
  if (a != nullptr && a->state == arena_freed) {
    h->size += sizeof(block_header) + a->size;
    if (block_header *above = block_above(a))
      above->before = offset_of(h);
    else
      arena_last = offset_of(h);
  }
  if (h->before != none && arena_block(h->before)->state == arena_freed) {
    block_header *below = arena_block(h->before);
    below->size += sizeof(block_header) + h->size;
    if (block_header *above = block_above(h))
      above->before = offset_of(below);
    else
      arena_last = offset_of(below);
  }
  while (arena_last != none) {
    block_header *top = arena_block(arena_last);
    if (top->state != arena_freed) break;
    arena_top = arena_last;
    arena_last = top->before;
  }
}

// A mapping of its own, the block aligned to `align` within it.
void *map_take(size_t size, size_t align) {
  const size_t room = sizeof(block_header) + align + size;
  if (size > SIZE_MAX - page_size - sizeof(block_header) - align) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t length = round_up(room, page_size);
  void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;  // errno is ENOMEM
  const auto at = reinterpret_cast<uintptr_t>(base);
  const uintptr_t p = round_up(at + sizeof(block_header), align);
  block_header *h = header_of(reinterpret_cast<void *>(p));
  h->size = length - (p - at);
  h->before = static_cast<uint32_t>(p - at);
  h->state = mapped;
  return reinterpret_cast<void *>(p);
}

void *take(size_t size, size_t align) {
  if (size > SIZE_MAX / 2) {
    errno = ENOMEM;
    return nullptr;
  }
  size = round_up(size == 0 ? 1 : size, alignment);
  if (align <= alignment) {
    if (void *p = arena_take(size)) return p;
    align = alignment;
  }
  return map_take(size, align);
}

void give_back(void *p) {
  block_header *h = header_of(p);
  if (in_arena(p)) {
    arena_release(h);
  } else if (h->state == mapped) {
    munmap(static_cast<unsigned char *>(p) - h->before, h->before + h->size);
  }
}

bool power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

void end_startup_allocations() {
  arena_open = false;
  // The whole pages above what start-up keeps go back to the system, so that
  // the server does not hold those that start-up used and gave back.
  const auto at = reinterpret_cast<uintptr_t>(arena);
  const uintptr_t from = round_up(at + arena_top, page_size);
  const uintptr_t to = (at + arena_size) / page_size * page_size;
  if (from < to)
    madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

extern "C" {

void *malloc(size_t size) { return take(size, alignment); }

void free(void *p) {
  if (p != nullptr) give_back(p);
}

void *calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = take(count * size, alignment);
  // A new mapping is zero already; arena space may have been used before.
  if (p != nullptr && in_arena(p)) memset(p, 0, count * size);
  return p;
}

void *realloc(void *p, size_t size) {
  if (p == nullptr) return malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  const size_t had = header_of(p)->size;
  if (size <= had) return p;
  void *q = malloc(size);
  if (q == nullptr) return nullptr;
  memcpy(q, p, had);
  free(p);
  return q;
}

void *reallocarray(void *p, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, count * size);
}

void *aligned_alloc(size_t align, size_t size) {
  if (!power_of_two(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return take(size, align);
}

void *memalign(size_t align, size_t size) { return aligned_alloc(align, size); }

int posix_memalign(void **out, size_t align, size_t size) {
  if (!power_of_two(align) || align % sizeof(void *) != 0) return EINVAL;
  void *p = take(size, align);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void *valloc(size_t size) { return take(size, page_size); }

void *pvalloc(size_t size) {
  return take(round_up(size, page_size), page_size);
}

size_t malloc_usable_size(void *p) {
  return p != nullptr ? header_of(p)->size : 0;
}

}  // extern "C"

#else

void end_startup_allocations() {}

#endif

int main(int argc, char *argv[]) {
  settings config;
  if (!scan_command_line(argc, argv, config)) usage(argv[0]);

  open_standard_descriptors();
  log_open();
  client_log_init();
  char *version_string = get_version(argc, argv);
  if (version_string == nullptr) exit(1);
  log_msg(LOG_INFO, "%s", version_string);
  free(version_string);

  server srv = {};
  srv.config = &config;
  FD_ZERO(&srv.readfds);
  open_listening_sockets(srv);
  open_quic_sockets(srv);
  detach_unless_foreground(config);
  report_listening(srv);
  open_signal_pipe(srv);
  lower_server_oom_score();
  srv.childfd = install_signals_and_drop_privileges(config.user);
  if (srv.childfd >= 0) watch(srv, srv.childfd);
  open_result_pipe(srv);
  end_startup_allocations();

  // The loop's frame (the counters with it) and what it calls for one
  // connection take well under a page of stack. Started at the top of a
  // page they stay in that page, so that after each fork the parent copies
  // one page of stack, and not two whenever the randomised stack happens to
  // put them across a boundary. Measured: without this, 6 of 18 starts took
  // 2.00 page faults per connection instead of 1.00.
  char here;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void *to_page_top = alloca(reinterpret_cast<uintptr_t>(&here) % page);
  asm volatile("" : : "r"(to_page_top) : "memory");
  dispatcher_loop(srv);
}
