// SPDX-License-Identifier: MIT
// How the server learns of its children's ends when SIGCHLD's action cannot
// be set: a seccomp filter refuses rt_sigaction for SIGCHLD, so the server
// never installs its action and finds the ends by checking its places. Each
// way a child ends must give its place back once, keep req the sum of the
// outcomes, and leave no child behind, not even one waiting to be reaped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "daemon.h"
#include "expected_replies.h"

namespace {

using nbreply::outcome_sum;
using nbtest::Client;
using nbtest::clock_type;
using nbtest::Daemon;
using nbtest::live_children;
using nbtest::wait_for_children;
using namespace std::chrono_literals;

// Makes rt_sigaction for SIGCHLD fail with EINVAL, for this process and
// what it runs; every other signal's action is left alone.
bool without_sigchld_action() {
#if defined(__x86_64__)
  constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // The low half of the first argument, on these little-endian machines.
  constexpr unsigned signal_number = offsetof(seccomp_data, args[0]);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigaction, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, signal_number),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGCHLD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(code)),
                              code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Whether a process of our own can take the filter here.
bool filter_available() {
  const pid_t pid = fork();
  if (pid == 0) _exit(without_sigchld_action() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Whether /proc shows the server catching SIGCHLD (its action set).
bool catches_sigchld(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  unsigned long long caught = 0;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "SigCgt: %llx", &caught) == 1) break;
  fclose(f);
  return (caught >> (SIGCHLD - 1) & 1) != 0;
}

// Starts the server under the filter, or says why it could not.
::testing::AssertionResult start_without_action(Daemon &d) {
  d.set_up_with([] { return without_sigchld_action(); });
  if (!d.start({"-o", "30"}))
    return ::testing::AssertionFailure() << "did not start: " << d.log();
  if (catches_sigchld(d.pid()))
    return ::testing::AssertionFailure() << "SIGCHLD's action was set";
  return ::testing::AssertionSuccess();
}

in_addr_t loopback(int host) {
  return htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host) - 1);
}

// A socket from 127.0.0.HOST to the server, connecting (non-blocking).
int connect_from(int host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = loopback(host);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GET from 127.0.0.HOST; whether the whole GIF reply came within 2 s.
bool answered_from(int host, int port) {
  const int fd = connect_from(host, port);
  if (fd < 0) return false;
  pollfd out{fd, POLLOUT, 0};
  const std::string request = nbtest::get_request("/ad.gif");
  std::string got;
  if (poll(&out, 1, 2000) == 1 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    shutdown(fd, SHUT_WR);
    const auto deadline = clock_type::now() + 2s;
    while (clock_type::now() < deadline) {
      pollfd in{fd, POLLIN, 0};
      if (poll(&in, 1, 50) != 1) continue;
      char chunk[1024];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got == nbreply::gif();
}

// A child killed with sig from outside before it reports.
void end_one_by(Daemon &d, int sig) {
  Client silent(d.port());
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(wait_for_children(d.pid(), 1));
  const pid_t child = live_children(d.pid()).at(0);
  ASSERT_EQ(kill(child, sig), 0);
  EXPECT_EQ(silent.read_to_eof(5s), "");
}

// Every place held from another host, then a newcomer: the server ends one
// child to make room, then the held ones end with their clients.
void evict_one(Daemon &d) {
  std::vector<int> held;
  for (int i = 0; i < nbtest::child_limit; ++i) {
    const int fd = connect_from(2, d.port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  EXPECT_TRUE(wait_for_children(d.pid(),
                                static_cast<size_t>(nbtest::child_limit), 30s));
  EXPECT_TRUE(answered_from(9, d.port())) << "the newcomer";
  for (const int fd : held) close(fd);
}

struct end_way {
  const char *name;
  void (*end)(Daemon &);
  long connections;  // made by end
  long err;          // of them, ended without their record
};

const end_way end_ways[] = {
    {"NormalReply",
     [](Daemon &d) {
       EXPECT_EQ(nbtest::get(d.port(), "/x.gif"), nbreply::gif());
     },
     1, 0},
    {"KilledFromOutside", [](Daemon &d) { end_one_by(d, SIGKILL); }, 1, 1},
    {"Crashed", [](Daemon &d) { end_one_by(d, SIGSEGV); }, 1, 1},
    {"EndedToMakeRoom", evict_one, nbtest::child_limit + 1, 1},
};

void PrintTo(const end_way &w, std::ostream *os) { *os << w.name; }

std::string way_name(const ::testing::TestParamInfo<end_way> &param) {
  return param.param.name;
}

class EndsWithoutAction : public ::testing::TestWithParam<end_way> {
 protected:
  void SetUp() override {
    if (!filter_available()) GTEST_SKIP() << "no seccomp filter here";
  }
};

// However the child ended, its place comes back: a whole set of new
// connections is served at once afterwards, and at rest the outcomes add
// up to req and no child is left.
TEST_P(EndsWithoutAction, EveryPlaceComesBack) {
  Daemon d;
  ASSERT_TRUE(start_without_action(d));
  GetParam().end(d);
  const long first = GetParam().connections;
  auto values = nbtest::all_reported(d, first, 15s);
  EXPECT_EQ(values["err"], GetParam().err) << d.stats_line();
  EXPECT_TRUE(nbtest::no_children_left(d)) << "a child was left";

  std::vector<std::unique_ptr<Client>> full;
  for (int i = 0; i < nbtest::child_limit; ++i) {
    full.push_back(std::make_unique<Client>(d.port()));
    ASSERT_TRUE(full.back()->ok()) << "client " << i;
  }
  EXPECT_TRUE(
      wait_for_children(d.pid(), static_cast<size_t>(nbtest::child_limit), 30s))
      << "a place stayed held";
  full.clear();
  values = nbtest::all_reported(d, first + nbtest::child_limit, 15s);
  EXPECT_EQ(values["req"], first + nbtest::child_limit);
  EXPECT_EQ(outcome_sum(values), values["req"]);
  EXPECT_EQ(values["err"], GetParam().err);
  EXPECT_TRUE(nbtest::no_children_left(d)) << "a child was left";
  EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";
}

INSTANTIATE_TEST_SUITE_P(Fallback, EndsWithoutAction,
                         ::testing::ValuesIn(end_ways), way_name);

// Many children killed at once, with no SIGCHLD to tell of any: the checks
// of the places find every one, each once.
TEST(EndsWithoutActionAtOnce, AllFreeTheirPlaces) {
  if (!filter_available()) GTEST_SKIP() << "no seccomp filter here";
  Daemon d;
  ASSERT_TRUE(start_without_action(d));
  std::vector<std::unique_ptr<Client>> held;
  constexpr long killed = 40;
  for (long i = 0; i < killed; ++i) {
    held.push_back(std::make_unique<Client>(d.port()));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(wait_for_children(d.pid(), killed));
  for (const pid_t child : live_children(d.pid()))
    ASSERT_EQ(kill(child, SIGKILL), 0);
  auto values = nbtest::all_reported(d, killed, 15s);
  EXPECT_EQ(values["err"], killed) << d.stats_line();
  EXPECT_TRUE(nbtest::no_children_left(d)) << "a child was left";
  held.clear();
  for (int i = 0; i < nbtest::child_limit; ++i) {
    held.push_back(std::make_unique<Client>(d.port()));
    ASSERT_TRUE(held.back()->ok());
  }
  EXPECT_TRUE(
      wait_for_children(d.pid(), static_cast<size_t>(nbtest::child_limit), 30s))
      << "a place of a killed child stayed held";
  held.clear();
  values = nbtest::all_reported(d, killed + nbtest::child_limit, 15s);
  EXPECT_EQ(outcome_sum(values), values["req"]);
  EXPECT_EQ(values["err"], killed);
  EXPECT_TRUE(nbtest::no_children_left(d)) << "a child was left";
}

}  // namespace
