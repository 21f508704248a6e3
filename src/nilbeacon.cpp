// SPDX-License-Identifier: MIT
// nilbeacon: answers requests for blocked advertising and tracking content
// at once with the smallest valid reply. One single-threaded parent, one
// forked child per connection, results back through a pipe.

#include <alloca.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory.h"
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
  syslog(LOG_INFO, "%s",
         stats_string != nullptr ? stats_string : " <asprintf error>");
  free(stats_string);
}

// The work of one SIGTERM or SIGUSR1, run by the dispatcher loop.
void serve_signal(int sig) {
  if (sig != SIGTERM && sig != SIGUSR1) {
    syslog(LOG_WARNING, "Ignoring unsupported signal number: %d", sig);
    return;
  }
  if (sig == SIGTERM) signal(SIGTERM, SIG_IGN);
  log_stats_line();
  if (sig == SIGTERM) {
    syslog(LOG_NOTICE, "exit on SIGTERM");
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
  syslog(fatal ? LOG_ERR : LOG_WARNING, "%s %ld: %s", call, id,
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

// Returns whether ended children must be reaped by the loop: only when
// ignoring SIGCHLD failed, since the system disposes of them otherwise.
[[nodiscard]] bool install_signals_and_drop_privileges(const char *user) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_handler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0) {
    syslog(LOG_ERR, "SIGTERM %s", strerror(errno));
    exit(1);
  }
  bool reap_children = false;
  if (signal(SIGCHLD, SIG_IGN) == SIG_ERR) {
    syslog(LOG_WARNING, "SIGCHLD %s", strerror(errno));
    reap_children = true;
  }
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) {
    syslog(LOG_ERR, "SIGUSR1 %s", strerror(errno));
    exit(1);
  }

  const struct passwd *pw = find_user(user);
  if (pw == nullptr) {
    // Serving on as root would be worse than not serving.
    const bool fatal = keeps_root(nullptr);
    syslog(fatal ? LOG_ERR : LOG_WARNING, "Unknown user \"%s\"", user);
    if (fatal) exit(1);
  } else {
    const gid_t gid = pw->pw_gid;
    const uid_t uid = pw->pw_uid;
    if (setgroups(1, &gid) != 0)
      identity_failed("setgroups", static_cast<long>(gid), pw);
    if (setgid(gid) != 0)
      identity_failed("setgid", static_cast<long>(gid), pw);
    if (setuid(uid) != 0)
      identity_failed("setuid", static_cast<int>(uid), pw);
  }
  signal(SIGPIPE, SIG_IGN);
  return reap_children;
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

// A failure that can repeat at the pace of clients is logged at most once a
// second; the repeats in between are counted and reported with the next line.
struct log_limit {
  struct timespec last;  // zero: nothing logged yet
  unsigned repeats;
};

void log_bounded(log_limit &limit, const char *format, const char *text) {
  struct timespec now;
  get_time(&now);
  if (limit.last.tv_sec != 0 && now.tv_sec - limit.last.tv_sec < 1) {
    ++limit.repeats;
    return;
  }
  char line[256];
  snprintf(line, sizeof line, format, text);
  if (limit.repeats == 0)
    syslog(LOG_WARNING, "%s", line);
  else
    syslog(LOG_WARNING, "%s (%u more since the last message)", line,
           limit.repeats);
  limit.last = now;
  limit.repeats = 0;
}

// Closes a connection with a reset, so that the client fails at once
// instead of waiting for a reply that will not come.
void refuse(int fd) {
  const struct linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

// The children alive now, from the kernel's process table: a child killed
// before it reported (the OOM killer, a stray kill) must not hold its place
// for ever. INT_MAX when /proc cannot be read.
int count_children() {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return INT_MAX;
  const long self = getpid();
  int found = 0;
  while (const struct dirent *entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char path[sizeof "/proc//stat" + sizeof entry->d_name];
    snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    // (No sscanf: it would add its whole engine to a router's binary.)
    const char *after_name = strrchr(text, ')');
    if (after_name == nullptr || strlen(after_name) < 4) continue;
    char *end = nullptr;
    const long ppid = strtol(after_name + 4, &end, 10);  // past ") S "
    if (end != after_name + 4 && ppid == self) ++found;
  }
  closedir(proc);
  return found;
}

// A port given as a number must name a TCP port: the resolver would take
// 70000 modulo 65536 and 0 for a port of the kernel's choosing. Service
// names are left to the resolver.
bool port_number_valid(const char *port) {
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
  int num_ports = 0;  // 0: the two preset ports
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
  bool reap_children;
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

// One listening socket per port, in port order; the first that cannot be
// had ends start-up.
void open_listening_sockets(server &srv) {
  const settings &s = *srv.config;
  const struct addrinfo hints = address_query(s, SOCK_STREAM);
  const int yes = 1;
  for (int i = 0; i < s.num_ports; ++i) {
    const char *port = s.ports[i];
    if (!port_number_valid(port)) {
      syslog(LOG_ERR, "Abort: Port out of range (1 to 65535) - %s:%s:%s",
             s.ifname, s.ip_addr, port);
      exit(1);
    }
    struct addrinfo *servinfo = nullptr;
    const int rv = getaddrinfo(s.use_ip != 0 ? s.ip_addr : nullptr, port,
                               &hints, &servinfo);
    if (rv != 0) {
      syslog(LOG_ERR, "getaddrinfo: %s", gai_strerror(rv));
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
      syslog(LOG_ERR, "Abort: %s - %s:%s:%s", strerror(errno), s.ifname,
             s.ip_addr, port);
      exit(1);
    }
    srv.sockfds[i] = sockfd;
    watch(srv, sockfd);
    freeaddrinfo(servinfo);
    syslog(LOG_NOTICE, "Listening on %s:%s:%s", s.ifname, s.ip_addr, port);
  }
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

// A UDP socket beside each listening socket, for answering QUIC. One that
// cannot be had is only a warning: browsers then wait for QUIC to fail.
void open_quic_sockets(server &srv) {
  const settings &s = *srv.config;
  const struct addrinfo hints = address_query(s, SOCK_DGRAM);
  for (int i = 0; i < s.num_ports; ++i) {
    srv.quicfds[i] = -1;
    const char *port = s.ports[i];
    struct addrinfo *servinfo = nullptr;
    const int rv = getaddrinfo(s.use_ip != 0 ? s.ip_addr : nullptr, port,
                               &hints, &servinfo);
    if (rv != 0) {
      syslog(LOG_WARNING, "QUIC not answered: %s - %s:%s:%s", gai_strerror(rv),
             s.ifname, s.ip_addr, port);
      continue;
    }
    const int fd = socket(servinfo->ai_family, servinfo->ai_socktype,
                          servinfo->ai_protocol);
    if (fd <= 0 ||
        (s.use_if != 0 &&
         setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, s.ifname,
                    static_cast<socklen_t>(strlen(s.ifname))) != 0) ||
        bind(fd, servinfo->ai_addr, servinfo->ai_addrlen) != 0 ||
        !set_nonblocking(fd)) {
      syslog(LOG_WARNING, "QUIC not answered: %s - %s:%s:%s", strerror(errno),
             s.ifname, s.ip_addr, port);
      if (fd > 0) close(fd);
    } else {
      srv.quicfds[i] = fd;
      watch(srv, fd);
    }
    freeaddrinfo(servinfo);
  }
}

// Version Negotiation replies are capped, so that datagrams with a forged
// sender cannot make the server flood a third party: a bucket of
// quic_burst replies, refilled at quic_rate a second.
constexpr long quic_rate = 100;
constexpr long quic_burst = 100;

struct reply_budget {
  long milli_replies;  // thousandths of a reply left
  struct timespec last;
};

// Answers one datagram on a QUIC socket, if it calls for it and the budget
// allows.
void answer_quic(int fd, reply_budget &budget, stats_counters &stats) {
  unsigned char header[quic_header_max];
  struct sockaddr_storage from;
  socklen_t from_len = sizeof from;
  const ssize_t size = recvfrom(fd, header, sizeof header, MSG_TRUNC,
                                reinterpret_cast<struct sockaddr *>(&from),
                                &from_len);
  if (size <= 0) return;
  const size_t have =
      static_cast<size_t>(size) < sizeof header ? static_cast<size_t>(size)
                                                : sizeof header;
  unsigned char reply[version_negotiation_max];
  const size_t reply_size =
      version_negotiation(header, have, static_cast<size_t>(size), reply);
  if (reply_size == 0) return;
  struct timespec now;
  get_time(&now);
  const long long refilled =
      budget.milli_replies +
      static_cast<long long>(elapsed_ms(budget.last, now)) * quic_rate;
  budget.milli_replies = refilled > quic_burst * 1000 || budget.last.tv_sec == 0
                             ? quic_burst * 1000
                             : static_cast<long>(refilled);
  budget.last = now;
  if (budget.milli_replies < 1000) return;
  budget.milli_replies -= 1000;
  if (sendto(fd, reply, reply_size, MSG_DONTWAIT,
             reinterpret_cast<struct sockaddr *>(&from), from_len) ==
      static_cast<ssize_t>(reply_size))
    counter_inc(stats.quic);
}

// Detached only once listening, so that a port or address that cannot be
// had is reported on the terminal and in the exit status.
void detach_unless_foreground(const settings &s) {
  if (s.do_foreground == 0 && daemon(0, 0) != 0) {
    syslog(LOG_ERR, "failed to daemonize, exit: %s", strerror(errno));
    exit(1);
  }
}

void open_signal_pipe(server &srv) {
  server_pid = getpid();
  if (pipe(signal_pipe) != 0 || !set_nonblocking(signal_pipe[0]) ||
      !set_nonblocking(signal_pipe[1])) {
    syslog(LOG_ERR, "signal pipe() error: %s", strerror(errno));
    exit(1);
  }
  watch(srv, signal_pipe[0]);
}

void open_result_pipe(server &srv) {
  if (pipe(srv.pipefd) != 0) {
    syslog(LOG_ERR, "pipe() error: %s", strerror(errno));
    exit(1);
  }
  if (!set_nonblocking(srv.pipefd[0])) {
    syslog(LOG_ERR, "fcntl() error setting O_NONBLOCK on read end of pipe: %s",
           strerror(errno));
    exit(1);
  }
  watch(srv, srv.pipefd[0]);
}

// Reads one result record and tallies it; true when a whole record came.
bool read_result(int fd) {
  response_struct pipedata;
  const ssize_t rv = read(fd, &pipedata, sizeof pipedata);
  if (rv < 0) {
    if (errno != EAGAIN)
      syslog(LOG_WARNING, "error reading from pipe: %s", strerror(errno));
    return false;
  }
  if (rv == 0) {
    syslog(LOG_WARNING, "pipe read() returned zero");
    return false;
  }
  if (rv != sizeof pipedata) {
    syslog(LOG_WARNING,
           "pipe read() got %d bytes, but %u bytes were expected - discarding",
           static_cast<int>(rv), static_cast<unsigned>(sizeof pipedata));
    return false;
  }
  update_stats(&pipedata);
  return true;
}

// Waits for connections, results and signals for the rest of the process's
// life: one child per connection, one record per child.
[[noreturn]] __attribute__((noinline)) void dispatcher_loop(
    const server &srv) {
  struct sockaddr_storage their_addr;
  socklen_t sin_size = sizeof their_addr;
  fd_set selectfds;
  int select_rv = 0;
  // Children forked and not yet reported: each writes exactly one record.
  int live_children = 0;
  // The counters live here, on the page of stack that the parent copies
  // after each fork anyway.
  stats_counters stats = {};
  counters = &stats;
  const settings &s = *srv.config;
  struct timespec last_recount = {};
  // While accept fails for want of a resource the listening sockets rest.
  fd_set pipes_only = srv.readfds;
  for (int i = 0; i < s.num_ports; ++i) FD_CLR(srv.sockfds[i], &pipes_only);
  long backoff_ms = 0;
  bool resting = false;
  struct timespec rest_start = {};
  log_limit accept_log = {}, fork_log = {}, full_log = {};
  reply_budget quic_budget = {};
  for (;;) {
    if (select_rv <= 0) {
      do {
        struct timeval wait_left;
        struct timeval *timeout = nullptr;
        if (resting) {
          struct timespec now;
          get_time(&now);
          const long left = backoff_ms - elapsed_ms(rest_start, now);
          resting = left > 0;
          wait_left.tv_sec = left / 1000;
          wait_left.tv_usec = (left % 1000) * 1000;
          if (resting) timeout = &wait_left;
        }
        selectfds = resting ? pipes_only : srv.readfds;
        select_rv = select(srv.nfds, &selectfds, nullptr, nullptr, timeout);
      } while (select_rv < 0 && errno == EINTR);
      if (select_rv < 0) {
        syslog(LOG_ERR, "main select() error: %s", strerror(errno));
        exit(1);
      }
      if (select_rv == 0) {  // only a rest has a time-out: it is over
        resting = false;
        continue;
      }
    }

    int sockfd = 0;
    for (int i = 0; i < s.num_ports; ++i) {
      if (FD_ISSET(srv.sockfds[i], &selectfds)) {
        sockfd = srv.sockfds[i];
        FD_CLR(sockfd, &selectfds);
        --select_rv;
        break;
      }
    }
    if (sockfd == 0) {
      int quicfd = -1;
      for (int i = 0; i < s.num_ports && quicfd < 0; ++i)
        if (srv.quicfds[i] >= 0 && FD_ISSET(srv.quicfds[i], &selectfds))
          quicfd = srv.quicfds[i];
      if (quicfd >= 0) {
        FD_CLR(quicfd, &selectfds);
        answer_quic(quicfd, quic_budget, stats);
        --select_rv;
      } else if (FD_ISSET(srv.pipefd[0], &selectfds)) {
        FD_CLR(srv.pipefd[0], &selectfds);
        if (read_result(srv.pipefd[0]) && live_children > 0) --live_children;
        --select_rv;
      } else if (FD_ISSET(signal_pipe[0], &selectfds)) {
        FD_CLR(signal_pipe[0], &selectfds);
        serve_signal_pipe();
        --select_rv;
      } else {
        syslog(LOG_WARNING,
               "select() returned a value of %d but no file descriptors of "
               "interest are ready for read",
               select_rv);
        select_rv = 0;
      }
      continue;
    }

    const int new_fd = accept(
        sockfd, reinterpret_cast<struct sockaddr *>(&their_addr), &sin_size);
    if (new_fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        counter_inc(stats.count);  // the pending connection went away
        counter_inc(stats.cls);
      } else {
        const int accept_errno = errno;
        log_bounded(accept_log, "accept: %s", strerror(accept_errno));
        if (accept_errno != ECONNABORTED && accept_errno != EINTR) {
          // Out of descriptors or memory: the socket stays ready, and
          // retrying at once would spin.
          backoff_ms = backoff_ms == 0 ? accept_backoff_first_ms
                                       : backoff_ms * 2;
          if (backoff_ms > accept_backoff_max_ms)
            backoff_ms = accept_backoff_max_ms;
          get_time(&rest_start);
          resting = true;
          select_rv = 0;
        }
      }
      continue;
    }
    backoff_ms = 0;
    counter_inc(stats.count);

    if (live_children >= max_children) {
      // The loop reads one record a turn, so under load some wait in the
      // pipe for children that are done: those first.
      while (read_result(srv.pipefd[0]))
        if (live_children > 0) --live_children;
      struct timespec now;
      get_time(&now);
      if (live_children >= max_children &&
          now.tv_sec - last_recount.tv_sec >= 1) {
        last_recount = now;
        const int alive = count_children();
        if (alive < live_children) live_children = alive;
      }
    }
    if (live_children >= max_children) {
      refuse(new_fd);
      counter_inc(stats.err);
      char limit_text[16];
      snprintf(limit_text, sizeof limit_text, "%d", max_children);
      log_bounded(full_log,
                  "connection limit of %s children reached: connection refused",
                  limit_text);
      continue;
    }

    const pid_t pid = fork();
    if (pid == 0) {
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
      socket_handler(s.argc, s.argv, new_fd, s.select_timeout, srv.pipefd[1],
                     s.stats_url, s.stats_text_url, s.do_204, s.do_redirect,
                     s.ssl_alert);
      end_child();
    }
    if (pid < 0) {
      const int fork_errno = errno;
      refuse(new_fd);
      counter_inc(stats.err);  // no record will come for it
      log_bounded(fork_log, "fork: %s", strerror(fork_errno));
      continue;
    }
    ++live_children;
    close(new_fd);

    // With SIGCHLD ignored the loop could only find nothing, at the cost of
    // a system call and a copied page per connection while children live.
    if (!srv.reap_children) continue;
    errno = 0;
    for (;;) {
      const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
      if (reaped > 0) continue;
      if (reaped == 0 || errno == ECHILD) break;
      syslog(LOG_WARNING, "waitpid() reported error: %s", strerror(errno));
      errno = 0;
    }
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  settings config;
  if (!scan_command_line(argc, argv, config)) usage(argv[0]);

  open_standard_descriptors();
  openlog("nilbeacon", LOG_PID | LOG_CONS | LOG_PERROR, LOG_DAEMON);
  char *version_string = get_version(argc, argv);
  if (version_string == nullptr) exit(1);
  syslog(LOG_INFO, "%s", version_string);
  free(version_string);

  server srv = {};
  srv.config = &config;
  FD_ZERO(&srv.readfds);
  open_listening_sockets(srv);
  open_quic_sockets(srv);
  detach_unless_foreground(config);
  open_signal_pipe(srv);
  srv.reap_children = install_signals_and_drop_privileges(config.user);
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
