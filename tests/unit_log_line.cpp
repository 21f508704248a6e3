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

#include "log.h"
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

  // Every datagram waiting now.
  std::vector<std::string> take_waiting() {
    std::vector<std::string> lines;
    char buf[65536];
    ssize_t n;
    while (readable(fd_, 0) && (n = recv(fd_, buf, sizeof buf, 0)) > 0)
      lines.emplace_back(buf, static_cast<size_t>(n));
    return lines;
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
// so that a pipe with room takes it whole; a longer one ends in the mark of
// clipped text. The logger gets the same text.
TEST(LogLine, LongMessagesAreClippedToOnePipeWriteWithTheMark) {
  NEED_PRIVATE_DEV();
  const size_t fits = PIPE_BUF - 1 - ident().size();
  const std::string mark = clipped_mark;
  struct length_case {
    const char *name;
    size_t length;
    bool clipped;
  };
  const length_case cases[] = {
      {"one byte short of the limit", fits - 1, false},
      {"the limit exactly", fits, false},
      {"one byte over", fits + 1, true},
      {"three pipe writes", 3 * PIPE_BUF, true},
  };
  for (const length_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message(c.length, 'y');
    const sent out = capture(SOCK_DGRAM, [&] {
      log_open();
      log_msg(LOG_ERR, "%s", message.c_str());
    });
    const std::string body =
        c.clipped ? ident() + message.substr(0, fits - mark.size()) + mark
                  : ident() + message;
    EXPECT_EQ(out.to_stderr, body + "\n");
    ASSERT_GT(out.to_logger.size(), body.size());
    EXPECT_EQ(out.to_logger.substr(out.to_logger.size() - body.size()), body);
  }
}

// The rule at the end of a zone file, which the log's local time follows.
TEST(LogZone, RuleAtTheEndOfAZoneFile) {
  struct zone_case {
    const char *name;
    std::string tail;
    std::string rule;  // empty: none
  };
  const std::string data = std::string("TZif2\0\0", 7) + "\x01\x02";
  const zone_case cases[] = {
      {"a rule with summer time", data + "\nCET-1CEST,M3.5.0,M10.5.0/3\n",
       "CET-1CEST,M3.5.0,M10.5.0/3"},
      {"a rule without", data + "\nUTC0\n", "UTC0"},
      {"a quoted name", data + "\n<+0530>-5:30\n", "<+0530>-5:30"},
      {"an empty rule", data + "\n\n", ""},
      {"no newline at the end", data + "\nCET-1", ""},
      {"its start not in the window", "CET-1CEST,M3.5.0,M10.5.0/3\n", ""},
      {"a rule naming a file", data + "\n:Europe/Berlin\n", ""},
      {"a control byte", data + "\nCET\x01-1\n", ""},
      {"too long for the buffer", data + "\n" + std::string(64, 'A') + "\n",
       ""},
  };
  for (const zone_case &c : cases) {
    SCOPED_TRACE(c.name);
    char rule[64];
    const size_t n =
        zone_rule_of(c.tail.data(), c.tail.size(), rule, sizeof rule);
    EXPECT_EQ(std::string(rule, n), c.rule);
    if (n > 0) {
      EXPECT_EQ(rule[n], '\0');
    }
  }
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

// ---------------------------------------------------------------------------
// The server's own lines and a busy logger. These cases make this process
// the server of the log (the one whose lines are kept): they come last.

// The texts (after "nilbeacon[PID]: ") of the lines, in order.
std::vector<std::string> texts_of(const std::vector<std::string> &lines) {
  std::vector<std::string> texts;
  for (const std::string &line : lines) {
    const size_t at = line.find(ident());
    texts.push_back(at == std::string::npos ? line
                                            : line.substr(at + ident().size()));
  }
  return texts;
}

using texts = std::vector<std::string>;

// A logger whose queue is full of lines caused by clients: the server's
// lines are kept, in order, and sent once it has room; client lines are
// dropped meanwhile, and pass again once nothing is kept.
TEST(LogKept, TheServersLinesWaitForABusyLogger) {
  NEED_PRIVATE_DEV();
  stderr_capture err;
  logger_socket logger(SOCK_DGRAM);
  log_open();
  client_log_init();
  EXPECT_EQ(log_send_kept(), -1);  // the loop's first turn
  for (int i = 0; i < 25; ++i) log_client_msg(LOG_ERR, "client %d", i);
  log_msg(LOG_INFO, "statistics one");
  log_msg(LOG_NOTICE, "exit on SIGTERM");
  const texts queued = texts_of(logger.take_waiting());
  // The queue has room again, but the server's lines go first.
  log_client_msg(LOG_ERR, "client while kept");
  ASSERT_FALSE(queued.empty());
  EXPECT_LT(queued.size(), 25u) << "the logger's queue did not fill";
  for (const std::string &text : queued)
    EXPECT_EQ(text.rfind("client ", 0), 0u) << text;
  EXPECT_NE(err.take().find("statistics one"), std::string::npos)
      << "standard error gets the line at once";

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  long wait_ms = 0;
  while ((wait_ms = log_send_kept()) >= 0 &&
         std::chrono::steady_clock::now() < deadline)
    usleep(static_cast<useconds_t>(wait_ms) * 1000);
  EXPECT_EQ(wait_ms, -1);
  EXPECT_EQ(texts_of(logger.take_waiting()),
            (texts{"statistics one", "exit on SIGTERM"}));
  log_client_msg(LOG_ERR, "client again");
  EXPECT_EQ(texts_of(logger.take_waiting()), (texts{"client again"}));
}

// What finds no room among the kept lines is counted and told once the
// rest are sent.
TEST(LogKept, LinesBeyondTheKeptAreCountedAndTold) {
  NEED_PRIVATE_DEV();
  stderr_capture err;
  logger_socket logger(SOCK_DGRAM);
  log_open();
  client_log_init();
  log_send_kept();
  constexpr size_t made = 100, kept_max = 32;
  for (size_t i = 0; i < made; ++i) log_msg(LOG_WARNING, "server %02zu", i);
  const size_t queued = logger.take_waiting().size();
  ASSERT_GT(queued, 0u);
  texts sent;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (long wait_ms = 0;
       wait_ms >= 0 && std::chrono::steady_clock::now() < deadline;) {
    wait_ms = log_send_kept();
    for (const std::string &text : texts_of(logger.take_waiting()))
      sent.push_back(text);
    if (wait_ms > 0) usleep(static_cast<useconds_t>(wait_ms) * 1000);
  }
  texts expected;
  for (size_t i = queued; i < queued + kept_max; ++i) {
    expected.push_back((i < 10 ? "server 0" : "server ") + std::to_string(i));
  }
  expected.push_back(std::to_string(made - queued - kept_max) +
                     " lines of the server not logged: the system logger was "
                     "busy");
  EXPECT_EQ(sent, expected);
}

}  // namespace
