// SPDX-License-Identifier: MIT
// Black-box tests of how the server shares its child places between LAN
// hosts: hosts that hold hundreds of silent or trickling connections, or a
// hundred addresses with one each, reconnecting at once, must not keep an
// ordinary host or a browser from being answered. Each host is a loopback
// address of its own (127.0.0.2 and up), which the server tells apart as it
// would two machines; as root, in a network namespace of the test's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "expected_replies.h"

namespace {

using nbtest::answered_from;
using nbtest::clock_type;
using nbtest::connect_from;
using nbtest::Daemon;
using nbtest::loopback;
using namespace std::chrono_literals;

// Hostile hosts: each keeps `per_host` connections that send one byte and
// then one more every `trickle` (or nothing, when it is zero), and connects
// again `redial` after the server ends one (at once, when it is zero). A
// connection that `holds` goes on trickling after its reply, keeping its
// child draining until its time-out; otherwise it ends with the reply.
class Tricklers {
 public:
  Tricklers(int port, std::vector<int> hosts, int per_host,
            std::chrono::milliseconds trickle, bool holds = false,
            std::chrono::milliseconds redial = 0ms)
      : port_(port), trickle_(trickle), holds_(holds), redial_(redial) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (const int host : hosts)
      for (int i = 0; i < per_host; ++i) open_one(host);
  }
  ~Tricklers() {
    for (const auto &c : conns_)
      if (c.fd >= 0) close(c.fd);
    close(ep_);
  }
  Tricklers(const Tricklers &) = delete;
  Tricklers &operator=(const Tricklers &) = delete;

  // Serves the connections for `span`: trickles, and replaces the ended.
  void run_for(std::chrono::milliseconds span) {
    const auto end = clock_type::now() + span;
    while (clock_type::now() < end) {
      epoll_event events[64];
      const int n = epoll_wait(ep_, events, 64, 10);
      for (int i = 0; i < n; ++i) {
        const size_t k = events[i].data.u64;
        char sink[4096];
        ssize_t got = 0;
        if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0)
          got = recv(conns_[k].fd, sink, sizeof sink, 0);
        if (got == 0 && holds_ &&
            (events[i].events & (EPOLLERR | EPOLLHUP)) == 0) {
          // Half-closed by the server: trickle on until a send fails.
          epoll_ctl(ep_, EPOLL_CTL_DEL, conns_[k].fd, nullptr);
          continue;
        }
        if (got == 0 || (got < 0 && errno != EAGAIN) ||
            (events[i].events & (EPOLLERR | EPOLLHUP)) != 0)
          reopen(k);
      }
      const auto now = clock_type::now();
      for (size_t k = 0; k < conns_.size(); ++k) {
        if (conns_[k].fd < 0 && now >= conns_[k].next) attach(k);
        if (conns_[k].fd < 0 || now < conns_[k].next || trickle_ == 0ms)
          continue;
        if (send(conns_[k].fd, "G", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
            errno != ENOTCONN)
          reopen(k);
        else
          conns_[k].next = now + trickle_;
      }
    }
  }
  long reconnects() const { return reconnects_; }

 private:
  struct conn {
    int fd;
    int host;
    clock_type::time_point next;
  };
  void open_one(int host) {
    conns_.push_back({-1, host, clock_type::now()});
    attach(conns_.size() - 1);
  }
  void attach(size_t k) {
    conns_[k].fd = connect_from(conns_[k].host, port_);
    conns_[k].next = clock_type::now();
    if (conns_[k].fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = k;
    epoll_ctl(ep_, EPOLL_CTL_ADD, conns_[k].fd, &ev);
  }
  void reopen(size_t k) {
    if (conns_[k].fd >= 0) close(conns_[k].fd);
    conns_[k].fd = -1;
    ++reconnects_;
    if (redial_ == 0ms)
      attach(k);
    else
      conns_[k].next = clock_type::now() + redial_;
  }
  int port_;
  std::chrono::milliseconds trickle_;
  bool holds_;
  std::chrono::milliseconds redial_;
  int ep_ = -1;
  std::vector<conn> conns_;
  long reconnects_ = 0;
};

// The ordinary host's address: 127.0.1.1, outside the hostile ones.
constexpr int ordinary_host = 257;

// 127.0.0.FIRST and the count - 1 addresses after it.
std::vector<int> hosts_from(int first, int count) {
  std::vector<int> hosts(static_cast<size_t>(count));
  std::iota(hosts.begin(), hosts.end(), first);
  return hosts;
}

// Enough descriptors for `conns` connections of the test's own; false when
// they cannot be had.
bool descriptors_for(size_t conns) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t wanted = static_cast<rlim_t>(conns) + 64;
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min(wanted, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  return files.rlim_cur >= wanted;
}

// As root the hosts talk in a network namespace of the test's own, so that
// hundreds of connections never reach the machine's loopback; otherwise on
// it (every 127.0.0.0/8 address is local there too).
void keep_to_own_namespace() {
  if (geteuid() != 0) return;
  ASSERT_TRUE(nbtest::enter_private_netns())
      << "cannot make a network namespace";
}

// Hostile hosts that hold places with many addresses have them taken back
// only once each address has held one long (about 2 s for every 96
// addresses): the measuring starts after that.
constexpr auto many_addresses_head_start = 10s;

struct share_case {
  const char *name;
  std::vector<int> hostile;  // their loopback host numbers
  int per_host;
  std::chrono::milliseconds trickle;     // 0: silent
  bool holds;                            // trickles on after its reply
  std::chrono::milliseconds redial;      // 0: at once
  std::chrono::milliseconds head_start;  // before the measuring
  double at_least;                       // of the ordinary host's GETs answered
};

void PrintTo(const share_case &c, std::ostream *os) { *os << c.name; }

class Shares : public ::testing::TestWithParam<share_case> {};

TEST_P(Shares, AnOrdinaryHostIsAnsweredWhileOthersHoldEveryPlace) {
  const share_case &c = GetParam();
  keep_to_own_namespace();
  if (!descriptors_for(static_cast<size_t>(c.per_host) * c.hostile.size()))
    GTEST_SKIP() << "too few descriptors for the hostile hosts";

  Daemon d;
  ASSERT_TRUE(d.start({"-o", "5"})) << d.log();
  Tricklers hostile(d.port(), c.hostile, c.per_host, c.trickle, c.holds,
                    c.redial);
  // Every place taken; the log read all the while, as a logger would.
  for (auto end = clock_type::now() + c.head_start; clock_type::now() < end;) {
    hostile.run_for(50ms);
    d.log();
  }
  // The ordinary host sends a GET every 50 ms, as a busy page would.
  constexpr int tries = 200;
  int answered = 0;
  auto next = clock_type::now();
  for (int i = 0; i < tries; ++i) {
    answered += answered_from(ordinary_host, d.port());
    next += 50ms;
    do {
      hostile.run_for(5ms);
    } while (clock_type::now() < next);
    d.log();
  }
  RecordProperty("answered", answered);
  EXPECT_GE(answered, static_cast<int>(c.at_least * tries))
      << answered << " of " << tries
      << " answered; hostile reconnects: " << hostile.reconnects();
  EXPECT_GT(hostile.reconnects(), 0)
      << "the hostile hosts never filled the server";
  EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";
}

constexpr auto many = many_addresses_head_start;
const share_case share_cases[] = {
    {"OneHostReconnectingAtOnce", {2}, 200, 100ms, false, 0ms, 1500ms, 0.97},
    {"ThreeHostsReconnectingAtOnce",
     {2, 3, 4},
     200,
     100ms,
     false,
     0ms,
     1500ms,
     0.93},
    {"NinetySixHostsSilent", hosts_from(2, 96), 1, 0ms, false, 0ms, many, 0.99},
    {"HundredHostsSilent", hosts_from(2, 100), 1, 0ms, false, 0ms, many, 0.99},
    {"HundredHostsTwoEachTrickling", hosts_from(2, 100), 2, 100ms, true, 0ms,
     many, 0.99},
    {"TwoHundredHostsSilent", hosts_from(2, 200), 1, 0ms, false, 0ms, many,
     0.99},
    {"TwoHundredHostsTwoEachSilent", hosts_from(2, 200), 2, 0ms, false, 0ms,
     many, 0.99},
    {"TwoHundredHostsTricklingRedialingSlowly", hosts_from(2, 200), 1, 300ms,
     true, 1s, many, 0.99},
};
INSTANTIATE_TEST_SUITE_P(Hosts, Shares, ::testing::ValuesIn(share_cases),
                         [](const auto &row) {
                           return std::string(row.param.name);
                         });

// A browser opens `parallel` connections at once and sends a GET on each
// `delay` later, as one does that connects ahead; it reads each reply
// whole, while the hostile hosts go on. What it got, and how many replies
// were cut short (a connection ended after some of its reply came).
struct browser_round {
  int answered = 0, cut = 0;
};

browser_round browse_from(int host, int port, int parallel,
                          std::chrono::milliseconds delay, Tricklers &hostile) {
  browser_round round;
  const std::string request = "GET /ad.gif HTTP/1.1\r\nHost: ads\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < parallel; ++i) fds.push_back(connect_from(host, port));
  const auto send_at = clock_type::now() + delay;
  std::vector<bool> sent(fds.size(), false);
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size(), false);
  const auto deadline = send_at + 3s;
  while (clock_type::now() < deadline &&
         std::find(done.begin(), done.end(), false) != done.end()) {
    for (size_t k = 0; k < fds.size(); ++k) {
      if (done[k] || fds[k] < 0) {
        done[k] = true;
        continue;
      }
      if (!sent[k] && clock_type::now() >= send_at) {
        sent[k] = true;
        if (send(fds[k], request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
          done[k] = true;
        continue;
      }
      pollfd in{fds[k], POLLIN, 0};
      if (poll(&in, 1, 0) != 1) continue;
      char chunk[1024];
      const ssize_t n = recv(fds[k], chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0)
        got[k].append(chunk, static_cast<size_t>(n));
      else if (n == 0 || errno != EAGAIN)
        done[k] = true;
      if (got[k] == nbreply::gif()) done[k] = true;
    }
    hostile.run_for(2ms);
  }
  for (size_t k = 0; k < fds.size(); ++k) {
    if (fds[k] >= 0) close(fds[k]);
    if (got[k] == nbreply::gif())
      ++round.answered;
    else if (sent[k] && !got[k].empty())
      ++round.cut;
  }
  return round;
}

struct browser_case {
  const char *name;
  std::vector<int> hostile;
  int per_host;
};

void PrintTo(const browser_case &c, std::ostream *os) { *os << c.name; }

class Browser : public ::testing::TestWithParam<browser_case> {};

TEST_P(Browser, ItsParallelConnectionsAreAnsweredWhileOthersHoldEveryPlace) {
  const browser_case &c = GetParam();
  keep_to_own_namespace();
  if (!descriptors_for(static_cast<size_t>(c.per_host) * c.hostile.size()))
    GTEST_SKIP() << "too few descriptors for the hostile hosts";

  Daemon d;
  ASSERT_TRUE(d.start({"-o", "5"})) << d.log();
  Tricklers hostile(d.port(), c.hostile, c.per_host, 0ms);
  for (auto end = clock_type::now() + many_addresses_head_start;
       clock_type::now() < end;) {
    hostile.run_for(50ms);
    d.log();
  }
  constexpr int rounds = 12, parallel = 8;
  int answered = 0, cut = 0;
  for (int r = 0; r < rounds; ++r) {
    const browser_round got =
        browse_from(ordinary_host, d.port(), parallel, 1500ms, hostile);
    answered += got.answered;
    cut += got.cut;
    hostile.run_for(200ms);
    d.log();
  }
  constexpr int tries = rounds * parallel;
  RecordProperty("answered", answered);
  EXPECT_GE(answered, tries * 95 / 100) << answered << " of " << tries;
  EXPECT_EQ(cut, 0) << "replies cut short";
  EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";
}

const browser_case browser_cases[] = {
    {"AgainstFortyEightHostsTwoEach", hosts_from(2, 48), 2},
    {"AgainstHundredHosts", hosts_from(2, 100), 1},
};
INSTANTIATE_TEST_SUITE_P(Hosts, Browser, ::testing::ValuesIn(browser_cases),
                         [](const auto &row) {
                           return std::string(row.param.name);
                         });

// A child the server ends to make room for another host leaves no record:
// it is counted once, in err, its place is taken by the newcomer (and then
// by the next ones, one after another), and once every other child has
// reported req is the sum of the outcomes again.
// Connections of those held whose child was killed: the kernel closed them
// at the child's end, and the server never writes to a silent one.
int closed_by_the_server(const std::vector<int> &held) {
  int closed = 0;
  for (const int fd : held) {
    struct pollfd p = {fd, POLLIN, 0};
    char byte;
    if (poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  return closed;
}

TEST(Eviction, TheChildEndedToMakeRoomIsCountedOnce) {
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
  std::vector<int> held;
  for (int i = 0; i < nbtest::child_limit; ++i) {
    const int fd = connect_from(2, d.port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  ASSERT_TRUE(nbtest::wait_for_children(
      d.pid(), static_cast<size_t>(nbtest::child_limit), 30s));
  constexpr int newcomers = 3;
  for (int i = 0; i < newcomers; ++i)
    EXPECT_TRUE(answered_from(9, d.port())) << "newcomer " << i;
  // A newcomer's child writes its record after its reply, so the next one
  // may find every place taken again and take one more: each child ended
  // to make room is counted once, however many there were.
  int evicted = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((evicted = closed_by_the_server(held)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);  // a later kill's end, if any
  evicted = closed_by_the_server(held);
  EXPECT_GE(evicted, 1);
  EXPECT_LE(evicted, newcomers);
  for (const int fd : held) close(fd);
  auto values = nbtest::all_reported(d, nbtest::child_limit + newcomers, 15s);
  EXPECT_EQ(values["req"], nbtest::child_limit + newcomers);
  EXPECT_EQ(values["gif"], newcomers);
  EXPECT_EQ(values["err"], evicted) << "each child ended to make room";
  EXPECT_TRUE(nbtest::no_children_left(d));
  EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";
}

}  // namespace
