// SPDX-License-Identifier: MIT
// How the server learns of its children's ends when SIGCHLD's action cannot
// be set: a seccomp filter refuses rt_sigaction for SIGCHLD, so the server
// never installs its action and finds the ends by checking its places. Each
// way a child ends must give its place back once, keep req the sum of the
// outcomes, and leave no child behind, not even one waiting to be reaped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "daemon.h"
#include "expected_replies.h"
#include "syscall_filter.h"

namespace {

using nbreply::outcome_sum;
using nbtest::answered_from;
using nbtest::Client;
using nbtest::clock_type;
using nbtest::connect_from;
using nbtest::Daemon;
using nbtest::live_children;
using nbtest::wait_for_children;
using namespace std::chrono_literals;

// Which calls of rt_sigaction for SIGCHLD the filter makes fail.
enum class refused {
  // Those that ask for no old action: the server's setting of its action
  // fails, and SIGCHLD ignored (signal() asks for the old one) still works.
  action,
  // Every one: the server can set neither.
  every,
};

// Makes rt_sigaction for SIGCHLD fail with EINVAL, for this process and
// what it runs, as `which` says; every other signal's action is left alone.
bool without_sigchld_action(refused which) {
  // The halves of the arguments, on these little-endian machines.
  constexpr unsigned signal_number = offsetof(seccomp_data, args[0]);
  constexpr unsigned old_low = offsetof(seccomp_data, args[2]);
  constexpr unsigned old_high = old_low + 4;
  constexpr sock_filter deny =
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL);
  constexpr sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const bool every = which == refused::every;
  return nbtest::filter_calls({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigaction, 1, 0),
      allow,
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, signal_number),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIGCHLD, 1, 0),
      allow,
      // every: deny here; action: deny only when no old action is asked.
      BPF_JUMP(BPF_JMP | BPF_JA, every ? 0u : 1u, 0, 0),
      deny,
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, old_low),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      allow,
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, old_high),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      deny,
      allow,
  });
}

// Whether a process of our own can take the filter here.
bool filter_available() {
  const pid_t pid = fork();
  if (pid == 0) _exit(without_sigchld_action(refused::every) ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Whether the mask of a line of /proc/PID/status ("SigCgt:", "SigIgn:")
// holds SIGCHLD.
bool sigchld_in(pid_t pid, const char *key) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  unsigned long long mask = 0;
  const size_t key_size = strlen(key);
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, key, key_size) == 0) {
      mask = strtoull(line + key_size, nullptr, 16);
      break;
    }
  fclose(f);
  return (mask >> (SIGCHLD - 1) & 1) != 0;
}

// Starts the server under the filter, or says why it could not; checks
// that SIGCHLD's action is what the refusal leaves.
::testing::AssertionResult start_without_action(Daemon &d, refused which) {
  d.set_up_with([which] { return without_sigchld_action(which); });
  if (!d.start({"-o", "30"}))
    return ::testing::AssertionFailure() << "did not start: " << d.log();
  if (sigchld_in(d.pid(), "SigCgt:"))
    return ::testing::AssertionFailure() << "SIGCHLD's action was set";
  if (sigchld_in(d.pid(), "SigIgn:") != (which == refused::action))
    return ::testing::AssertionFailure()
           << "SIGCHLD ignored: " << sigchld_in(d.pid(), "SigIgn:");
  return ::testing::AssertionSuccess();
}

struct refusal {
  const char *name;
  refused which;
};
const refusal refusals[] = {
    {"ActionRefused", refused::action},
    {"EveryActionRefused", refused::every},
};
void PrintTo(const refusal &r, std::ostream *os) { *os << r.name; }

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

using fallback_case = std::tuple<refusal, end_way>;

std::string case_name(const ::testing::TestParamInfo<fallback_case> &param) {
  return std::string(std::get<0>(param.param).name) + "_" +
         std::get<1>(param.param).name;
}

// Cases that need the filter on the server's own calls.
template <typename Param>
class Filtered : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!nbtest::wrapper_words().empty())
      GTEST_SKIP() << "under an emulator the filter meets its calls, not the "
                      "server's";
    if (!filter_available()) GTEST_SKIP() << "no seccomp filter here";
  }
};

class EndsWithoutAction : public Filtered<fallback_case> {};

// However the child ended, its place comes back: a whole set of new
// connections is served at once afterwards, and at rest the outcomes add
// up to req and no child is left.
TEST_P(EndsWithoutAction, EveryPlaceComesBack) {
  const end_way &way = std::get<1>(GetParam());
  Daemon d;
  ASSERT_TRUE(start_without_action(d, std::get<0>(GetParam()).which));
  way.end(d);
  auto values = nbtest::all_reported(d, way.connections, 15s);
  EXPECT_EQ(values["err"], way.err) << d.stats_line();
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
  const long all = way.connections + nbtest::child_limit;
  values = nbtest::all_reported(d, all, 15s);
  EXPECT_EQ(values["req"], all);
  EXPECT_EQ(outcome_sum(values), values["req"]);
  EXPECT_EQ(values["err"], way.err);
  EXPECT_TRUE(nbtest::no_children_left(d)) << "a child was left";
  EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";
}

INSTANTIATE_TEST_SUITE_P(Fallback, EndsWithoutAction,
                         ::testing::Combine(::testing::ValuesIn(refusals),
                                            ::testing::ValuesIn(end_ways)),
                         case_name);

class EndsWithoutActionAtOnce : public Filtered<refusal> {};

// Many children killed at once, their SIGCHLDs coalesced or never sent: the
// checks of the places find every one, each once.
TEST_P(EndsWithoutActionAtOnce, AllFreeTheirPlaces) {
  Daemon d;
  ASSERT_TRUE(start_without_action(d, GetParam().which));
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

INSTANTIATE_TEST_SUITE_P(Fallback, EndsWithoutActionAtOnce,
                         ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<refusal> &p) {
                           return p.param.name;
                         });

}  // namespace
