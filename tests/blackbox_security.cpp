// SPDX-License-Identifier: MIT
// What a hostile client or a careless start could turn against the host,
// seen from outside: the identity the server and its children run under,
// the descriptors a child holds, header and log injection through redirect
// targets and client text, and requests at and far beyond the size of the
// receive buffer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/syscall.h>

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.h"
#include "expected_replies.h"

namespace {

namespace msg = nbreply::msg;

using nbtest::Client;
using nbtest::clock_type;
using nbtest::Daemon;
using nbtest::status_ids;
using nbtest::wait_for_child;
using namespace std::chrono_literals;

// ------------------------------------------------------------ identity

struct account_case {
  const char *name;
  const char *user;  // nullptr: the default account
};

void PrintTo(const account_case &c, std::ostream *os) { *os << c.name; }

class Identity : public ::testing::TestWithParam<account_case> {};

// Started as root with supplementary groups of its own, the server and its
// children end up with the account's user and group as real, effective,
// saved and file-system ids, and the account's primary group as their only
// supplementary group.
TEST_P(Identity, ServerAndChildrenTakeTheAccountWhole) {
  const account_case &c = GetParam();
  if (!nbtest::is_root()) GTEST_SKIP() << "needs root to switch accounts";
  ASSERT_TRUE(nbtest::enter_private_netns())
      << "cannot make a network namespace";
  const passwd *pw = getpwnam(c.user != nullptr ? c.user : "nobody");
  if (pw == nullptr)
    GTEST_SKIP() << "no account named " << (c.user ? c.user : "nobody");
  const long uid = pw->pw_uid, gid = pw->pw_gid;
  // Groups the server must not keep (this test runs as a process of its own).
  const gid_t extra[] = {0, 4, 27, 100};
  ASSERT_EQ(setgroups(std::size(extra), extra), 0);

  std::vector<std::string> args = {"-o", "30"};
  if (c.user != nullptr) args.insert(args.end(), {"-u", c.user});
  Daemon d;
  ASSERT_TRUE(d.start(args)) << d.log();
  nbtest::wait_until(
      [&] { return status_ids(d.pid(), "Uid:") == std::vector<long>(4, uid); },
      10s);
  Client silent(d.port());  // holds a child alive
  ASSERT_TRUE(silent.ok());
  const pid_t child = wait_for_child(d.pid());
  ASSERT_GT(child, 0);
  for (const pid_t pid : {d.pid(), child}) {
    SCOPED_TRACE(pid == child ? "child" : "server");
    EXPECT_EQ(status_ids(pid, "Uid:"), std::vector<long>(4, uid));
    EXPECT_EQ(status_ids(pid, "Gid:"), std::vector<long>(4, gid));
    EXPECT_EQ(status_ids(pid, "Groups:"), std::vector<long>{gid});
  }
  EXPECT_EQ(d.log().find("Unknown user"), std::string::npos) << d.log();
  silent.close_now();  // the child sees the end at once
  EXPECT_EQ(nbtest::get(d.port(), "/a.gif"), nbreply::gif());
}

const account_case account_cases[] = {
    {"DefaultAccount", nullptr},
    {"NamedAccount", "daemon"},
};
std::string account_name(const ::testing::TestParamInfo<account_case> &param) {
  return param.param.name;
}
INSTANTIATE_TEST_SUITE_P(Security, Identity, ::testing::ValuesIn(account_cases),
                         account_name);

// ------------------------------------------------------------ same account

// What a process of the server's account got from the children it tried.
struct take_report {
  long children = 0;   // children it held a pidfd of
  long listening = 0;  // listening TCP sockets taken
  long quic = 0;       // UDP sockets taken
  long other = 0;      // any other descriptor taken (a connection, the pipe)
};

constexpr int attack_first_fd = 3, attack_last_fd = 12;

// Tries to take every descriptor of the server's children with pidfd_getfd,
// from the moment each child exists until it has ended. Children are found
// by their pid, the next after the last one: in a pid namespace of the
// test's own only the server forks (and, under the sanitizers, a child's
// leak check, which is tried too).
// The pid handed out last in the caller's pid namespace.
pid_t last_pid_of_namespace() {
  static const int fd = open("/proc/sys/kernel/ns_last_pid", O_RDONLY);
  char text[16] = {};
  return pread(fd, text, sizeof text - 1, 0) > 0 ? atoi(text) : 0;
}

take_report take_from_children(pid_t server, clock_type::time_point until) {
  struct held_process {
    int pidfd;
    clock_type::time_point until;  // a connection's child lives far shorter
  };
  std::vector<held_process> held;
  take_report got;
  pid_t next = server + 1;
  while (clock_type::now() < until) {
    while (held.size() < 16) {
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, next, 0));
      if (pidfd >= 0) {
        held.push_back({pidfd, clock_type::now() + 50ms});
        ++got.children;
        ++next;
        continue;
      }
      // Not yet forked, or already gone if a later pid was handed out: the
      // server forks one child at a time, and pids are handed out in order.
      if (last_pid_of_namespace() <= next) break;
      ++next;
    }
    // The youngest first: its first moments are the ones to catch.
    for (size_t k = held.size(); k-- > 0;) {
      bool ended = true;  // until it shows a descriptor
      for (int fd = attack_first_fd; fd <= attack_last_fd; ++fd) {
        const int taken =
            static_cast<int>(syscall(SYS_pidfd_getfd, held[k].pidfd, fd, 0));
        if (taken < 0) {
          if (errno == ESRCH) break;
          ended = ended && errno == EBADF;
          continue;
        }
        ended = false;
        int type = 0, listening = 0;
        socklen_t len = sizeof type;
        getsockopt(taken, SOL_SOCKET, SO_TYPE, &type, &len);
        len = sizeof listening;
        getsockopt(taken, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
        if (type == SOCK_STREAM && listening != 0)
          ++got.listening;
        else if (type == SOCK_DGRAM)
          ++got.quic;
        else
          ++got.other;
        close(taken);
      }
      if (ended || clock_type::now() >= held[k].until) {
        close(held[k].pidfd);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
  }
  for (const held_process &h : held) close(h.pidfd);
  return got;
}

// What one attack run saw, handed from the process that ran it.
struct attack_run {
  bool started = false;  // the server listened and took the account
  long answered = 0;     // connections answered meanwhile
  take_report got;
};

constexpr auto attack_time = 3s;

// Starts the server on ports 80 and 443 with "-u nobody" in namespaces of
// its own (network, and pid so that its children's pids follow each
// other), tries to take descriptors from its children as nobody, and
// churns connections meanwhile. Run in a process of its own, which the
// namespaces end with.
attack_run run_attack(uid_t uid, gid_t gid) {
  attack_run run;
  if (!nbtest::enter_private_netns() || unshare(CLONE_NEWPID) != 0) return run;
  nbtest::become_subreaper();
  int err[2], report[2];
  if (pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) return run;
  const pid_t attacker = fork();  // the first process of the pid namespace
  if (attacker == 0) {
    close(err[0]);
    close(report[0]);
    const pid_t server = nbtest::spawn(
        {"-f", "-p", "80", "-p", "443", "127.0.0.1", "-u", "nobody"}, -1,
        err[1]);
    close(err[1]);
    if (server < 0 || setgroups(1, &gid) != 0 || setgid(gid) != 0 ||
        setuid(uid) != 0)
      _exit(2);
    if (write(report[1], "R", 1) != 1) _exit(2);
    const take_report got =
        take_from_children(server, clock_type::now() + attack_time + 1s);
    if (write(report[1], &got, sizeof got) != sizeof got) _exit(2);
    kill(server, SIGTERM);
    // The pid namespace ends with this process: what is left is killed.
    const auto until = clock_type::now() + 5s;
    while (waitpid(server, nullptr, WNOHANG) == 0 && clock_type::now() < until)
      std::this_thread::sleep_for(5ms);
    _exit(0);
  }
  if (attacker < 0) return run;
  close(err[1]);
  close(report[1]);
  const auto read_within = [](int fd, void *into, size_t size,
                              std::chrono::milliseconds limit) {
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, static_cast<int>(limit.count())) == 1 &&
           read(fd, into, size) == static_cast<ssize_t>(size);
  };
  char ready = 0;
  const bool attacking = read_within(report[0], &ready, 1, 10s);
  std::string log;
  const bool listening = nbtest::wait_until(
      [&] {
        char chunk[4096];
        pollfd pfd{err[0], POLLIN, 0};
        if (poll(&pfd, 1, 0) == 1) {
          const ssize_t n = read(err[0], chunk, sizeof chunk);
          if (n > 0) log.append(chunk, static_cast<size_t>(n));
        }
        return log.find(msg::listening + ":127.0.0.1:443\n") !=
               std::string::npos;
      },
      10s);
  const std::vector<pid_t> started = nbtest::live_children(attacker);
  run.started = attacking && listening && started.size() == 1 &&
                nbtest::wait_until(
                    [&] {
                      return nbtest::status_ids(started[0], "Uid:") ==
                             std::vector<long>(4, static_cast<long>(uid));
                    },
                    10s);
  if (run.started) {
    const auto until = clock_type::now() + attack_time;
    for (long i = 0; clock_type::now() < until; ++i) {
      if (i % 2 == 0)
        run.answered += nbtest::get(80, "/a.gif") == nbreply::gif();
      else
        run.answered += nbtest::talk(443, nbreply::client_hello()) ==
                        nbreply::tls_alert(49);
    }
  }
  if (!read_within(report[0], &run.got, sizeof run.got, 10s))
    run.started = false;
  nbtest::wait_until([&] { return waitpid(attacker, nullptr, WNOHANG) != 0; },
                     10s);
  return run;
}

// Another process of the account the server runs as (nobody, which other
// daemons share) tries to take descriptors from every child, all through
// each child's life, while connections churn: it never gets a listening
// socket of port 80 or 443, TCP or UDP, which only root could bind. The
// attacker is an ancestor of the server, so that a kernel which lets only
// ancestors trace (Yama) does not hide a fault.
TEST(SameAccount, NeverTakesAListeningSocketFromAChild) {
  if (!nbtest::is_root()) GTEST_SKIP() << "needs root for ports 80 and 443";
  if (getenv("NILBEACON_WRAPPER") != nullptr &&
      *getenv("NILBEACON_WRAPPER") != '\0')
    GTEST_SKIP() << "under an emulator the descriptors are the emulator's";
  const passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no account named nobody";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const int probe = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (probe < 0) GTEST_SKIP() << "no pidfd_open here";
  close(probe);

  int result[2];
  ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
  const pid_t runner = fork();
  if (runner == 0) {
    close(result[0]);
    const attack_run run = run_attack(uid, gid);
    _exit(write(result[1], &run, sizeof run) == sizeof run ? 0 : 1);
  }
  ASSERT_GT(runner, 0);
  close(result[1]);
  attack_run run;
  pollfd pfd{result[0], POLLIN, 0};
  const bool reported =
      poll(&pfd, 1, 60000) == 1 &&
      read(result[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
  close(result[0]);
  nbtest::wait_until([&] { return waitpid(runner, nullptr, WNOHANG) != 0; },
                     10s);
  ASSERT_TRUE(reported && run.started) << "the attack did not run";
  EXPECT_GT(run.answered, 100);
  // Unless it held most of the children, the test proves nothing.
  EXPECT_GT(run.got.children, run.answered / 2);
  EXPECT_EQ(run.got.listening, 0) << "listening sockets taken";
  EXPECT_EQ(run.got.quic, 0) << "QUIC sockets taken";
  std::cout << "children held " << run.got.children << " of " << run.answered
            << ", other descriptors taken " << run.got.other << "\n";
}

// ------------------------------------------------------------ descriptors

// A daemon started with nothing open but standard input, output and error,
// so that every further descriptor is one it made itself.
struct bare_daemon {
  pid_t pid = -1;
  int ports[2] = {0, 0};
  std::string log_path;

  bool start(const std::vector<std::string> &extra) {
    nbtest::become_subreaper();  // so that its children can be waited for
    char tmpl[] = "/tmp/nilbeacon-fds-XXXXXX";
    const int log_fd = mkstemp(tmpl);
    if (log_fd < 0) return false;
    log_path = tmpl;
    ports[0] = nbtest::free_port();
    do ports[1] = nbtest::free_port();
    while (ports[1] == ports[0]);
    std::vector<std::string> words = {nbtest::daemon_binary(),
                                      "-f",
                                      "-p",
                                      std::to_string(ports[0]),
                                      "-p",
                                      std::to_string(ports[1]),
                                      "127.0.0.1"};
    words.insert(words.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(log_fd, 2);
      close_range(3, ~0U, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(log_fd);
    const auto deadline = clock_type::now() + 10s;
    while (clock_type::now() < deadline) {
      if (count_in_log(msg::listening) == 2) return true;
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  size_t count_in_log(const std::string &needle) const {
    FILE *f = fopen(log_path.c_str(), "r");
    if (f == nullptr) return 0;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;)
      text.append(chunk, n);
    fclose(f);
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
      ++count;
    return count;
  }

  ~bare_daemon() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    // Its connection children end once their clients are gone.
    const auto deadline = clock_type::now() + 15s;
    while (waitpid(-1, nullptr, WNOHANG) >= 0 && clock_type::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (!log_path.empty()) unlink(log_path.c_str());
  }
};

// One open descriptor of a process, as /proc shows it.
struct descriptor {
  int fd;
  std::string target;  // "socket:[N]", "pipe:[N]", a path
  int flags;           // open flags, octal in fdinfo
};

std::vector<descriptor> descriptors_of(pid_t pid) {
  std::vector<descriptor> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char target[256] = {};
    if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) <
        0)
      continue;
    unsigned flags = 0;
    FILE *info = fopen(
        ("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name).c_str(), "r");
    if (info != nullptr) {
      char line[256];
      while (fgets(line, sizeof line, info) != nullptr)
        if (sscanf(line, "flags: %o", &flags) == 1) break;
      fclose(info);
    }
    found.push_back({atoi(e->d_name), target, static_cast<int>(flags)});
  }
  closedir(d);
  std::sort(
      found.begin(), found.end(),
      [](const descriptor &a, const descriptor &b) { return a.fd < b.fd; });
  return found;
}

// The socket inodes of the process's network namespace by local port:
// listening ones, and established ones with their remote port.
struct tcp_entry {
  int local_port, remote_port, state;
  std::string inode;
};

std::vector<tcp_entry> tcp_table(pid_t pid, const char *protocol = "tcp") {
  std::vector<tcp_entry> table;
  FILE *f =
      fopen(("/proc/" + std::to_string(pid) + "/net/" + protocol).c_str(), "r");
  if (f == nullptr) return table;
  char line[512];
  fgets(line, sizeof line, f);  // the heading
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned local_addr = 0, local_port = 0, remote_addr = 0, remote_port = 0,
             state = 0;
    unsigned long inode = 0;
    if (sscanf(line, " %*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %*d %*d %lu",
               &local_addr, &local_port, &remote_addr, &remote_port, &state,
               &inode) == 6)
      table.push_back({static_cast<int>(local_port),
                       static_cast<int>(remote_port), static_cast<int>(state),
                       "socket:[" + std::to_string(inode) + "]"});
  }
  fclose(f);
  return table;
}

constexpr int tcp_established = 1, tcp_listen = 10;

// The Unix socket inodes of the process's network namespace, as
// "socket:[N]". musl's syslog keeps its socket open once it has tried
// /dev/log, even where nothing listens there; glibc closes it then.
std::set<std::string> unix_sockets(pid_t pid) {
  std::set<std::string> found;
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/net/unix").c_str(), "r");
  if (f == nullptr) return found;
  char line[512];
  fgets(line, sizeof line, f);  // the heading
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long inode = 0;
    if (sscanf(line, "%*s %*x %*x %*x %*x %*x %lu", &inode) == 1)
      found.insert("socket:[" + std::to_string(inode) + "]");
  }
  fclose(f);
  return found;
}

std::string socket_of(const std::vector<tcp_entry> &table, int local_port,
                      int state, int remote_port = 0) {
  for (const tcp_entry &e : table)
    if (e.local_port == local_port && e.state == state &&
        (remote_port == 0 || e.remote_port == remote_port))
      return e.inode;
  return "?";
}

class Descriptors : public ::testing::TestWithParam<int> {};

// The child of a connection holds its standard descriptors, its connection
// and the result pipe's write end, and nothing else: no listening socket,
// not the pipe's read end, not the signal descriptor. The server holds no
// connection.
TEST_P(Descriptors, ChildHoldsOnlyWhatItNeeds) {
  const int accepting = GetParam();  // which of the two ports is connected to
  if (getenv("NILBEACON_WRAPPER") != nullptr &&
      *getenv("NILBEACON_WRAPPER") != '\0')
    GTEST_SKIP() << "a wrapper process holds descriptors of its own";
  bare_daemon d;
  ASSERT_TRUE(d.start({"-o", "30"}));
  Client silent(d.ports[accepting]);
  ASSERT_TRUE(silent.ok());
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(silent.fd(), reinterpret_cast<sockaddr *>(&mine), &len);
  const pid_t child = wait_for_child(d.pid);
  ASSERT_GT(child, 0);

  const std::vector<tcp_entry> tcp = tcp_table(d.pid);
  const std::string listening[2] = {socket_of(tcp, d.ports[0], tcp_listen),
                                    socket_of(tcp, d.ports[1], tcp_listen)};
  const std::string connection =
      socket_of(tcp, d.ports[accepting], tcp_established, ntohs(mine.sin_port));
  ASSERT_NE(listening[0], "?");
  ASSERT_NE(listening[1], "?");
  ASSERT_NE(connection, "?");

  // The server: standard three, both listening sockets, a UDP socket on
  // each port for QUIC, the result pipe with both ends, and the descriptor
  // of its signals; the result pipe is the one whose write end blocks. The
  // C library's log socket, if it keeps one, is left aside.
  const std::vector<descriptor> server = descriptors_of(d.pid);
  const std::set<std::string> unix_socket = unix_sockets(d.pid);
  std::multiset<std::string> server_targets, server_log, child_log;
  std::string result_pipe;
  for (const descriptor &fd : server) {
    if (fd.fd > 2 && unix_socket.count(fd.target) != 0) {
      server_log.insert(fd.target);
      continue;
    }
    if (fd.fd > 2) server_targets.insert(fd.target);
    if (fd.target.rfind("pipe:", 0) == 0 &&
        (fd.flags & O_ACCMODE) == O_WRONLY && (fd.flags & O_NONBLOCK) == 0)
      result_pipe = fd.target;
  }
  ASSERT_FALSE(result_pipe.empty())
      << "no blocking pipe write end in the server";
  EXPECT_EQ(server_targets.count(listening[0]), 1u);
  EXPECT_EQ(server_targets.count(listening[1]), 1u);
  EXPECT_EQ(server_targets.count(connection), 0u)
      << "the server kept the connection";
  size_t pipe_ends = 0;
  for (const std::string &t : server_targets)
    pipe_ends += t.rfind("pipe:", 0) == 0;
  EXPECT_EQ(pipe_ends, 2u);
  const std::vector<tcp_entry> udp = tcp_table(d.pid, "udp");
  for (const int port : d.ports)
    EXPECT_EQ(server_targets.count(socket_of(udp, port, 7)), 1u)
        << "no QUIC socket on " << port;
  EXPECT_EQ(server_targets.count("anon_inode:[signalfd]"), 1u);
  EXPECT_EQ(server_targets.size(), 7u);

  // The child.
  const std::vector<descriptor> held = descriptors_of(child);
  std::multiset<std::string> child_targets;
  for (const descriptor &fd : held) {
    if (fd.fd <= 2) {
      EXPECT_EQ(fd.target, server.at(static_cast<size_t>(fd.fd)).target)
          << "fd " << fd.fd;
      continue;
    }
    if (unix_socket.count(fd.target) != 0) {
      child_log.insert(fd.target);
      continue;
    }
    child_targets.insert(fd.target);
    if (fd.target == result_pipe) {
      EXPECT_EQ(fd.flags & O_ACCMODE, O_WRONLY)
          << "the child holds the pipe's read end";
    }
  }
  const std::multiset<std::string> wanted = {connection, result_pipe};
  EXPECT_EQ(child_targets, wanted);
  EXPECT_EQ(held.size(), 5u + child_log.size());
  EXPECT_LE(server_log.size(), 1u);
  EXPECT_EQ(child_log, server_log)
      << "the child's log socket is not the server's";
}

std::string port_name(const ::testing::TestParamInfo<int> &param) {
  return param.param == 0 ? "FirstPort" : "SecondPort";
}
INSTANTIATE_TEST_SUITE_P(Security, Descriptors, ::testing::Values(0, 1),
                         port_name);

// ------------------------------------------------------------ injection

// Whatever a redirect target holds, the reply keeps its fixed header lines:
// a target with CR or LF is refused (the empty page), any other target
// stays inside the one Location line.
struct target_case {
  const char *name;
  const char *path;
  bool refused;
};

void PrintTo(const target_case &c, std::ostream *os) { *os << c.name; }

class RedirectTarget : public ::testing::TestWithParam<target_case> {};

TEST_P(RedirectTarget, NeverAddsAHeaderLine) {
  const target_case &c = GetParam();
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  const std::string got = nbtest::get(d.port(), c.path);
  if (c.refused) {
    EXPECT_EQ(got, nbreply::empty_page());
  } else if (got != nbreply::empty_page()) {
    EXPECT_EQ(nbreply::check_redirect(got), "") << got;
  }
  // Either way exactly the reply's own header lines and one empty line.
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(head_end + 4, got.size());
  size_t lines = 0;
  for (size_t at = 0; at <= head_end; at = got.find("\r\n", at) + 2) ++lines;
  EXPECT_EQ(lines, got == nbreply::empty_page() ? 4u : 5u);
  EXPECT_EQ(got.find('\n'), got.find("\r\n") + 1);  // no bare LF
}

const target_case target_cases[] = {
    {"CrLf", "/r?u=http%3A%2F%2Fh%2F%0D%0ASet-Cookie:%20a=b", true},
    {"LoneCr", "/r?u=http%3A%2F%2Fh%2F%0DSet-Cookie:%20a=b", true},
    {"LoneLf", "/r?u=http%3A%2F%2Fh%2F%0ASet-Cookie:%20a=b", true},
    {"DoubleEncodedCrLf",
     "/r?u=http%253A%252F%252Fh%252F%250D%250ASet-Cookie:a", true},
    {"CrLfBeforeTheScheme", "/r?u=%0D%0Ahttp%3A%2F%2Fh%2F", false},
    {"Tab", "/r?u=http%3A%2F%2Fh%2F%09x", false},
    {"Escape", "/r?u=http%3A%2F%2Fh%2F%1B%5B2J", false},
    {"Delete", "/r?u=http%3A%2F%2Fh%2F%7F", false},
    {"Nul", "/r?u=http%3A%2F%2Fh%2F%00%0D%0AX:y", false},
};
std::string target_name(const ::testing::TestParamInfo<target_case> &param) {
  return param.param.name;
}
INSTANTIATE_TEST_SUITE_P(Security, RedirectTarget,
                         ::testing::ValuesIn(target_cases), target_name);

// Client text in the log (an unknown method, a path without '/', also after
// the redirect step decoded it) shows every byte outside printable ASCII,
// and the backslash, as \xHH: no forged log line, no terminal escape (C1
// controls included), and a line reads back to the bytes received.
TEST(LogInjection, ClientTextCarriesNoControlBytes) {
  struct {
    std::string request, logged;
  } cases[] = {
      {"\x1b[2J\x07\x7f\t /a.gif HTTP/1.1\r\n\r\n",
       "non-HTTP request: \\x1B[2J\\x07\\x7F\\x09\n"},
      {"GET x\x1b]0;title\x07 HTTP/1.1\r\n\r\n",
       msg::invalid_path + "x\\x1B]0\n"},
      {"GET x%0D%0Anilbeacon[1]:%20forged%1B=http HTTP/1.1\r\n\r\n",
       msg::invalid_path + "x\\x0D\\x0Anilbeacon[1]: forged\\x1B\n"},
      {"GET\x0b/a.gif HTTP/1.1\r\n\r\n", "non-HTTP request: GET\\x0B/a.gif\n"},
      {"\x9b"
       "31m\xc3\xa9 / HTTP/1.1\r\n\r\n",
       "non-HTTP request: \\x9B31m\\xC3\\xA9\n"},
      {"X\\x1b\x1b / HTTP/1.1\r\n\r\n", "non-HTTP request: X\\x5Cx1b\\x1B\n"},
  };
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(nbtest::talk(d.port(), c.request).empty(), false);
    EXPECT_TRUE(d.wait_for_log(c.logged)) << d.log();
  }
  nbtest::stats_when(d, "req", static_cast<long>(std::size(cases)));
  d.stop();
  const std::string &log = d.log();
  size_t line_start = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const auto b = static_cast<unsigned char>(log[i]);
    if (b == '\n') {
      EXPECT_EQ(log.compare(line_start, 10, "nilbeacon["), 0)
          << "a line not from the daemon: "
          << log.substr(line_start, i - line_start);
      line_start = i + 1;
      continue;
    }
    EXPECT_FALSE(b < 0x20 || b >= 0x7F)
        << "control byte " << static_cast<int>(b) << " at " << i;
  }
  EXPECT_EQ(line_start, log.size()) << "the log ends inside a line";
}

// ------------------------------------------------------------ request size

// Requests at the buffer's size and far beyond: decided from the first 4095
// bytes alone, the rest drained and counted; a sanitizer build would report
// any read behind the buffer in the log.
struct size_case {
  const char *name;
  std::string request;
  std::string reply;
  const char *counter;
};

void PrintTo(const size_case &c, std::ostream *os) { *os << c.name; }

class RequestSize : public ::testing::TestWithParam<size_case> {};

TEST_P(RequestSize, DecidedFromTheBufferAlone) {
  const size_case &c = GetParam();
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  Client client(d.port());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send_all(c.request));
  client.half_close();
  EXPECT_EQ(client.read_to_eof(), c.reply);
  auto values = nbtest::parse_stats(nbtest::stats_when(d, c.counter, 1));
  EXPECT_EQ(values[c.counter], 1);
  EXPECT_EQ(values["rmx"], static_cast<long>(c.request.size()));
  EXPECT_EQ(values["err"], 0);
  EXPECT_EQ(nbtest::get(d.port(), "/after.png"), nbreply::png());
  d.stop();
  EXPECT_EQ(d.log().find("AddressSanitizer"), std::string::npos) << d.log();
  EXPECT_EQ(d.log().find("runtime error"), std::string::npos) << d.log();
}

const std::string pad_4086(4086, 'a');
const std::string one_mib(1 << 20, 'a');

const size_case size_cases[] = {
    // 4095 bytes, the extension in the very last bytes, no line end.
    {"FullBufferEndsInExtension", "GET /" + pad_4086 + ".gif", nbreply::gif(),
     "gif"},
    // One byte more: the first receive ends in ".gi".
    {"OneBeyondCutsTheExtension", "GET /" + pad_4086 + "a.gif",
     nbreply::empty_page(), "ufe"},
    {"FarLargerAfterTheRequestLine",
     "GET /big.gif HTTP/1.1\r\nX-Pad: " + one_mib + "\r\n\r\n", nbreply::gif(),
     "gif"},
    {"FarLargerInOneLine", "GET /" + one_mib + ".gif HTTP/1.1\r\n\r\n",
     nbreply::empty_page(), "nfe"},
    {"FarLargerTls", "\x16\x03\x01" + one_mib, nbreply::tls_alert(49), "ssl"},
};
std::string size_name(const ::testing::TestParamInfo<size_case> &param) {
  return param.param.name;
}
INSTANTIATE_TEST_SUITE_P(Security, RequestSize, ::testing::ValuesIn(size_cases),
                         size_name);

}  // namespace
