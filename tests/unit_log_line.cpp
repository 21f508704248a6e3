// SPDX-License-Identifier: MIT
// Unit tests of the log's delivery: the bytes that reach a logger of the
// test's own at /dev/log and standard error, compared with what the C
// library's syslog() sends; "%m" and errno; and that no stuck logger or
// standard error ever holds the caller, where syslog() waits.
//
// The logger's socket must be at /dev/log: each test program makes a
// private mount namespace with a /dev of its own, which needs root; the
// cases skip otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "util.h"

namespace {

// A /dev of this process's own, once; false when that cannot be had.
bool private_dev() {
  static const bool made = [] {
    if (geteuid() != 0) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return false;
    return mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") == 0;
  }();
  return made;
}

#define NEED_PRIVATE_DEV() \
  if (!private_dev()) GTEST_SKIP() << "needs root for a /dev of its own"

// A logger of the test's own at /dev/log.
class logger_socket {
 public:
  explicit logger_socket(int type) : type_(type) {
    unlink("/dev/log");
    fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
        << strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd_, 8), 0);
    }
  }
  ~logger_socket() {
    for (const int fd : peers_) close(fd);
    close(fd_);
    unlink("/dev/log");
  }
  logger_socket(const logger_socket &) = delete;
  logger_socket &operator=(const logger_socket &) = delete;

  // The next datagram, or for a stream all bytes up to and with the next
  // NUL; empty after two seconds without one.
  std::string next() {
    if (type_ == SOCK_DGRAM) {
      if (!readable(fd_)) return "";
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    for (int wait_ms = peers_.empty() ? 2000 : 0; readable(fd_, wait_ms);
         wait_ms = 0)
      peers_.push_back(accept(fd_, nullptr, nullptr));
    std::string out;
    for (;;) {
      bool any = false;
      for (const int fd : peers_) {
        char ch;
        if (!readable(fd, 0) || recv(fd, &ch, 1, 0) != 1) continue;
        any = true;
        out += ch;
        if (ch == '\0') return out;
      }
      if (!any && !readable_any()) return out;
    }
  }

  // Everything waiting, thrown away.
  void drain() {
    char buf[65536];
    while (readable(fd_, 0) && recv(fd_, buf, sizeof buf, 0) > 0) {
    }
  }

 private:
  static bool readable(int fd, int ms = 2000) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  bool readable_any() {
    std::vector<pollfd> fds;
    for (const int fd : peers_) fds.push_back({fd, POLLIN, 0});
    return poll(fds.data(), fds.size(), 2000) > 0;
  }
  int type_;
  int fd_;
  std::vector<int> peers_;
};

// Standard error replaced by the write end of a pipe for one scope.
class stderr_capture {
 public:
  stderr_capture() {
    EXPECT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(pipe_[1], STDERR_FILENO);
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
  }
  ~stderr_capture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(pipe_[0]);
    close(pipe_[1]);
  }
  stderr_capture(const stderr_capture &) = delete;
  stderr_capture &operator=(const stderr_capture &) = delete;
  std::string take() {
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int pipe_[2];
  int saved_;
};

// "<PRI>Mmm dd hh:mm:ss " and what follows.
const std::regex line_form(
    R"(<(\d+)>([A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d) ([^]*))");

std::string stamp_of(const std::string &line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex("^<[0-9]+>(.{15}) "))
             ? m[1].str()
             : "";
}

std::string ident() { return "nilbeacon[" + std::to_string(getpid()) + "]: "; }

struct sent {
  std::string to_logger;
  std::string to_stderr;
};

// What one call sends, to a logger of the given type and to standard error.
sent capture(int type, const std::function<void()> &call) {
  logger_socket logger(type);
  stderr_capture err;
  call();
  sent out;
  out.to_logger = logger.next();
  out.to_stderr = err.take();
  return out;
}

void c_library_syslog(int priority, const std::string &message) {
  openlog("nilbeacon", LOG_PID | LOG_CONS | LOG_PERROR, LOG_DAEMON);
  syslog(priority, "%s", message.c_str());
  closelog();
}

struct format_case {
  const char *name;
  int priority;
  std::string message;
};

TEST(LogLine, SameBytesAsTheCLibrary) {
  NEED_PRIVATE_DEV();
  const format_case cases[] = {
      {"error", LOG_ERR, "client did not specify method"},
      {"warning", LOG_WARNING, "write() to pipe reported error: Broken pipe"},
      {"notice", LOG_NOTICE, "Listening on :0.0.0.0:80"},
      {"info", LOG_INFO, "1 uts, 0 req"},
      {"debug", LOG_DEBUG, "d"},
      {"a facility of its own", LOG_LOCAL3 | LOG_ERR, "local"},
      {"empty", LOG_ERR, ""},
      {"percent signs and escapes kept", LOG_WARNING, "100% \\x0A %s %m"},
      {"a line of 2000 bytes", LOG_ERR, std::string(2000, 'x')},
  };
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const format_case &c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (type == SOCK_DGRAM ? ", datagram" : ", stream"));
      sent ours, theirs;
      // Both in the same second, so that the time stamps must agree too.
      for (int attempt = 0; attempt < 5; ++attempt) {
        ours = capture(type, [&] {
          log_open();
          log_msg(c.priority, "%s", c.message.c_str());
        });
        theirs =
            capture(type, [&] { c_library_syslog(c.priority, c.message); });
        if (stamp_of(ours.to_logger) == stamp_of(theirs.to_logger)) break;
      }
      EXPECT_EQ(ours.to_logger, theirs.to_logger);
      EXPECT_EQ(ours.to_stderr, theirs.to_stderr);
      EXPECT_EQ(ours.to_stderr, ident() + c.message + "\n");
      std::smatch m;
      const std::string body =
          type == SOCK_STREAM && !ours.to_logger.empty()
              ? ours.to_logger.substr(0, ours.to_logger.size() - 1)
              : ours.to_logger;
      ASSERT_TRUE(std::regex_match(body, m, line_form)) << body;
      EXPECT_EQ(m[1].str(), std::to_string((c.priority & LOG_FACMASK) != 0
                                               ? c.priority
                                               : (LOG_DAEMON | c.priority)));
      EXPECT_EQ(m[3].str(), ident() + c.message);
    }
  }
}

// A line is at most PIPE_BUF bytes on standard error, its newline included,
// so that a pipe with room takes it whole; the logger gets the same text.
TEST(LogLine, LongMessagesAreCutToOnePipeWrite) {
  NEED_PRIVATE_DEV();
  const std::string message(3 * PIPE_BUF, 'y');
  const sent out = capture(SOCK_DGRAM, [&] {
    log_open();
    log_msg(LOG_ERR, "%s", message.c_str());
  });
  const std::string body = (ident() + message).substr(0, PIPE_BUF - 1);
  EXPECT_EQ(out.to_stderr, body + "\n");
  ASSERT_GT(out.to_logger.size(), body.size());
  EXPECT_EQ(out.to_logger.substr(out.to_logger.size() - body.size()), body);
}

TEST(LogLine, PercentMIsTheCallersErrorAndErrnoIsKept) {
  NEED_PRIVATE_DEV();
  int errno_after = 0;
  const sent out = capture(SOCK_DGRAM, [&] {
    log_open();
    // GCC's -Wpedantic warns of "%m" in a literal, which is ISO C's
    // printf no more than a glibc and musl one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    errno = EACCES;
    log_msg(LOG_ERR, "%s: %m", "open");
#pragma GCC diagnostic pop
    errno_after = errno;
  });
  EXPECT_EQ(out.to_stderr, ident() + "open: " + strerror(EACCES) + "\n");
  EXPECT_EQ(errno_after, EACCES);
}

// A logger that went away and came back (a new socket at /dev/log) gets
// the next line.
TEST(LogLine, ReconnectsToALoggerStartedAnew) {
  NEED_PRIVATE_DEV();
  stderr_capture err;
  for (const int type : {SOCK_DGRAM, SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    logger_socket logger(type);
    log_open();
    for (const char *text : {"one", "two"}) {
      log_msg(LOG_ERR, "%s", text);
      const std::string line = logger.next();
      EXPECT_NE(line.find(ident() + text), std::string::npos) << line;
    }
  }
}

// Standard error that is a stream socket (the journal's, under systemd)
// gets the same line as a pipe does.
TEST(LogLine, StandardErrorThatIsASocket) {
  NEED_PRIVATE_DEV();
  logger_socket logger(SOCK_DGRAM);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(pair[0], STDERR_FILENO);
  log_open();
  log_msg(LOG_NOTICE, "exit on SIGTERM");
  dup2(saved, STDERR_FILENO);
  close(saved);
  log_open();
  char buf[256];
  const ssize_t n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            ident() + "exit on SIGTERM\n");
  close(pair[0]);
  close(pair[1]);
}

// With no logger, the console gets the line as the C library writes it
// there; a console that cannot take it now loses it. The console here is
// a FIFO at /dev/console of the test's own.
TEST(LogLine, TheConsoleWhenNoLoggerListens) {
  NEED_PRIVATE_DEV();
  unlink("/dev/log");
  ASSERT_EQ(mkfifo("/dev/console", 0600), 0) << strerror(errno);
  const int console = open("/dev/console", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(console, 0);
  const auto read_console = [console] {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(console, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  };
  {
    stderr_capture err;
    log_open();
    log_msg(LOG_ERR, "%s", "fork: Resource temporarily unavailable");
    const std::string ours = read_console();
    c_library_syslog(LOG_ERR, "fork: Resource temporarily unavailable");
    EXPECT_EQ(ours, read_console());
    EXPECT_EQ(ours, ident() + "fork: Resource temporarily unavailable\r\n");
  }
  // A full console: the caller goes on (a child with an alarm).
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(3);
    stderr_capture err;
    log_open();
    for (int i = 0; i < 2000; ++i) log_msg(LOG_ERR, "%0200d", i);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status;
  close(console);
  unlink("/dev/console");
}

// ---------------------------------------------------------------------------
// Never waiting. Each case runs in a child with an alarm of three seconds
// for 2000 lines: a caller that waits is ended by SIGALRM.

struct stuck_case {
  const char *name;
  std::function<void()> make_stuck;  // run in the child
  bool c_library;  // log with syslog() instead, to show that it waits
};

// Fills fd, a pipe's or a stream socket's sending end, to the brim.
void fill(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'z');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (write(fd, chunk.data(), 1) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

int run_stuck(const stuck_case &c, double *seconds) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    c.make_stuck();
    alarm(3);
    if (!c.c_library) log_open();
    for (int i = 0; i < 2000; ++i) {
      if (c.c_library)
        c_library_syslog(LOG_ERR, "client did not specify method");
      else
        log_msg(LOG_ERR, "client did not specify method");
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return status;
}

TEST(LogLine, NeverWaitsForAStuckLoggerOrStandardError) {
  NEED_PRIVATE_DEV();
  // Each child leaves its sinks to the exit; the logger lives out here.
  const auto silent_logger = [](int type) {
    return [type] {
      new logger_socket(type);  // never read
    };
  };
  const auto stderr_pipe_full = [] {
    new logger_socket(SOCK_DGRAM);  // never read either
    int p[2];
    if (pipe(p) != 0) _exit(3);
    fill(p[1]);
    dup2(p[1], STDERR_FILENO);
  };
  const auto stderr_socket_full = [] {
    new logger_socket(SOCK_DGRAM);
    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0) _exit(3);
    fill(s[0]);
    dup2(s[0], STDERR_FILENO);
  };
  const auto stderr_pipe_unread = [] {
    new logger_socket(SOCK_DGRAM);
    int p[2];
    if (pipe(p) != 0) _exit(3);
    close(p[0]);  // a write would raise SIGPIPE
    dup2(p[1], STDERR_FILENO);
  };
  const stuck_case cases[] = {
      {"a datagram logger that never reads", silent_logger(SOCK_DGRAM), false},
      {"a stream logger that never reads", silent_logger(SOCK_STREAM), false},
      {"standard error a full pipe", stderr_pipe_full, false},
      {"standard error a full stream socket", stderr_socket_full, false},
      {"standard error a pipe nobody reads", stderr_pipe_unread, false},
  };
  for (const stuck_case &c : cases) {
    SCOPED_TRACE(c.name);
    double seconds = 0;
    const int status = run_stuck(c, &seconds);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status;
    EXPECT_LT(seconds, 3.0);
  }
  // The C library's syslog() against the first of them: the child waits
  // until its alarm ends it.
  double seconds = 0;
  const int status =
      run_stuck({"syslog()", silent_logger(SOCK_DGRAM), true}, &seconds);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      << "status " << status;
}

// A logger that was busy and has caught up gets lines again on the same
// connection.
TEST(LogLine, ABusyLoggerThatCatchesUpGetsLinesAgain) {
  NEED_PRIVATE_DEV();
  stderr_capture err;
  logger_socket logger(SOCK_DGRAM);
  log_open();
  for (int i = 0; i < 1000; ++i) log_msg(LOG_ERR, "flood %d", i);
  logger.drain();
  log_msg(LOG_ERR, "after");
  const std::string line = logger.next();
  EXPECT_NE(line.find(ident() + "after"), std::string::npos) << line;
}

// The closing rule of a zone file, which stands for the file where the C
// library would keep it mapped.
TEST(ZoneRule, TheRuleAtTheEndOfTheFile) {
  const struct {
    const char *name;
    std::string head, tail;
    const char *expected;  // null: none
  } cases[] = {
      {"UTC", "TZif2", std::string("\0\0UTC\0\nUTC0\n", 12), "UTC0"},
      {"a rule with a time after its slash", "TZif3",
       std::string("\0\x01\nCET-1CEST,M3.5.0,M10.5.0/3\n", 30),
       "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"a quoted name", "TZif2", "x\n<+03>-3\n", "<+03>-3"},
      {"version 1 has no rule", "TZif\0", "x\nUTC0\n", nullptr},
      {"not a zone file", "GIF89", "x\nUTC0\n", nullptr},
      {"an empty rule", "TZif2", "x\n\n", nullptr},
      {"no newline at the end", "TZif2", "x\nUTC0", nullptr},
      {"the rule longer than what was read", "TZif2", "UTC0\n", nullptr},
      {"a file name", "TZif2", "x\n:Europe/Berlin\n", nullptr},
      {"a path", "TZif2", "x\nEurope/Berlin\n", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string tail = c.tail;
    const char *rule = zone_rule(c.head.data(), tail.data(), tail.size());
    if (c.expected == nullptr)
      EXPECT_EQ(rule, nullptr);
    else
      EXPECT_STREQ(rule, c.expected);
  }
}

}  // namespace
