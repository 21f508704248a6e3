// SPDX-License-Identifier: MIT
// Faulty clients, dying children and signal storms, seen from outside: every
// case ends with the server still serving, each connection reported at most
// once and in the counter its fate calls for, no warning logged for what a
// client may do, and no child left behind.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "expected_replies.h"

namespace {

namespace msg = nbreply::msg;

using nbreply::outcome_sum;
using nbtest::all_reported;
using nbtest::Client;
using nbtest::clock_type;
using nbtest::Daemon;
using nbtest::live_children;
using nbtest::no_children_left;
using nbtest::read_some;
using nbtest::stats_until;
using nbtest::wait_for_children;
using namespace std::chrono_literals;

const std::string gif_request = nbtest::get_request("/fault.gif");

// Nothing a client does may make the server or a child complain, lose a
// record, or crash a sanitizer build.
void expect_quiet_log(Daemon &d) {
  const char *const forbidden[] = {"reported error",
                                   "send()",
                                   "pipe read()",
                                   "error reading from pipe",
                                   "unknown response value",
                                   "accept:",
                                   "select()",
                                   "AddressSanitizer",
                                   "runtime error",
                                   "waitpid"};
  const std::string &log = d.log();
  for (const char *f : forbidden)
    EXPECT_EQ(log.find(f), std::string::npos) << f << " in\n" << log;
}

// One misbehaving client and the counters its connection may land in.
struct client_fault {
  const char *name;
  std::function<void(Client &)> act;
  std::vector<std::string> allowed;
};

void PrintTo(const client_fault &f, std::ostream *os) { *os << f.name; }

const client_fault client_faults[] = {
    {"ResetBeforeRequest",
     [](Client &c) {
       c.reset_on_close();
       c.close_now();
     },
     {"cls"}},
    // The reset may overtake the request or the reply: either outcome.
    {"ResetRightAfterRequest",
     [](Client &c) {
       c.send_all(gif_request);
       c.reset_on_close();
       c.close_now();
     },
     {"gif", "cls"}},
    // Resets at delays spread over the moments the child may be between its
    // receive and its send: a send to a reset peer fails quietly and counts
    // as closed by the client.
    {"ResetAtSpreadDelays",
     [](Client &c) {
       static int round = 0;
       c.send_all("GET /servstats HTTP/1.1\r\n\r\n");
       std::this_thread::sleep_for(
           std::chrono::microseconds(round++ % 40 * 25));
       c.reset_on_close();
       c.close_now();
     },
     {"sta", "cls"}},
    // The child has sent its reply and waits in the drain: the reset ends
    // the drain at once, not after the receive time-out.
    {"ResetDuringReply",
     [](Client &c) {
       c.send_all(gif_request);
       EXPECT_FALSE(read_some(c, 1).empty());
       c.reset_on_close();
       c.close_now();
     },
     {"gif"}},
    {"ResetAfterReply",
     [](Client &c) {
       c.send_all(gif_request);
       EXPECT_EQ(read_some(c, nbreply::gif().size()), nbreply::gif());
       c.reset_on_close();
       c.close_now();
     },
     {"gif"}},
    // Closing with the reply unread makes the client's side answer it with
    // a reset; the child must not die of SIGPIPE or complain.
    {"CloseBeforeReading",
     [](Client &c) {
       c.send_all(gif_request);
       c.close_now();
     },
     {"gif", "cls"}},
    {"HalfCloseThenCloseBeforeReading",
     [](Client &c) {
       c.send_all(gif_request);
       c.half_close();
       c.close_now();
     },
     {"gif", "cls"}},
};

class ClientFault : public ::testing::TestWithParam<client_fault> {};

TEST_P(ClientFault, CountedOnceAndServerGoesOn) {
  const client_fault &f = GetParam();
  Daemon d;
  // A time-out far beyond the waits below: a child that waited for it
  // instead of seeing the client's end would miss them.
  ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
  // The races differ from round to round.
  const long rounds = std::string(f.name) == "ResetAtSpreadDelays" ? 200 : 5;
  for (long i = 0; i < rounds; ++i) {
    Client c(d.port());
    ASSERT_TRUE(c.ok());
    f.act(c);
  }
  auto values = all_reported(d, rounds);
  EXPECT_EQ(values["req"], rounds);
  long allowed = 0;
  for (const std::string &label : f.allowed) allowed += values[label];
  EXPECT_EQ(allowed, rounds) << d.stats_line();
  EXPECT_EQ(outcome_sum(values), rounds);

  EXPECT_EQ(nbtest::get(d.port(), "/after.png"), nbreply::png());
  values = all_reported(d, rounds + 1);
  EXPECT_EQ(values["png"], 1);
  EXPECT_EQ(outcome_sum(values), rounds + 1);
  EXPECT_TRUE(no_children_left(d));
  expect_quiet_log(d);
}

std::string fault_name(const ::testing::TestParamInfo<client_fault> &param) {
  return param.param.name;
}
INSTANTIATE_TEST_SUITE_P(Faults, ClientFault,
                         ::testing::ValuesIn(client_faults), fault_name);

// A client that sends its request one byte at a time, and goes on
// trickling after the reply: the single receive takes the first byte
// (answered as that one-letter method), and the drain ends one receive
// time-out after it began, however often a byte comes. Meanwhile the
// server answers others at once (with one-byte TLS requests, so that the
// largest request size stays the slow client's).
TEST(SlowClient, TrickleAfterTheReplyEndsOneTimeoutAfterTheDrainBegan) {
  Daemon d;
  constexpr int timeout_s = 2;
  ASSERT_TRUE(d.start({"-o", std::to_string(timeout_s)})) << d.log();
  Client slow(d.port());
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(slow.send_all("G"));
  EXPECT_EQ(read_some(slow, nbreply::reply_501().size(), 900ms),
            nbreply::reply_501())
      << "the first byte was not answered before the second";
  const auto drain_began = clock_type::now();
  long trickled = 1, others = 0;
  // Every 400 ms a byte, well past the time-out, until the child has gone.
  while (clock_type::now() <
         drain_began + std::chrono::seconds(3 * timeout_s)) {
    std::this_thread::sleep_for(400ms);
    if (!slow.send_all("E")) break;
    ++trickled;
    EXPECT_EQ(nbtest::talk(d.port(), "\x16"), nbreply::tls_alert(49));
    ++others;
    if (nbtest::parse_stats(d.stats_line())["bad"] == 1) break;
  }
  const double lived =
      std::chrono::duration<double>(clock_type::now() - drain_began).count();
  auto values = stats_until(
      d, [&](auto &v) { return v["bad"] == 1 && v["ssl"] == others; });
  EXPECT_EQ(values["bad"], 1) << "the trickling client kept its child";
  EXPECT_GE(lived, timeout_s - 0.2) << "the drain ended before its time-out";
  EXPECT_LE(lived, timeout_s + 1.5);
  EXPECT_GE(values["rmx"], 2) << "the drain counted nothing";
  EXPECT_LE(values["rmx"], trickled);
  EXPECT_EQ(values["tmo"], 0);
  EXPECT_EQ(outcome_sum(values), values["req"]);
  EXPECT_TRUE(d.wait_for_log("non-HTTP request: G\n")) << d.log();
  EXPECT_TRUE(no_children_left(d));
  expect_quiet_log(d);
}

// A child killed before it reports leaves no record; the server goes on,
// counts the killed child in err once it has reaped it, so that req is the
// sum of the outcomes again, and tallies every later record.
TEST(ChildFault, KilledBeforeReportingLeavesNoRecord) {
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
  Client silent(d.port());
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(wait_for_children(d.pid(), 1));
  const pid_t child = live_children(d.pid()).at(0);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_EQ(silent.read_to_eof(5s), "");  // its death closed the connection
  EXPECT_TRUE(no_children_left(d));

  constexpr long later = 3;
  for (long i = 0; i < later; ++i)
    EXPECT_EQ(nbtest::get(d.port(), "/later.gif"), nbreply::gif());
  auto values = stats_until(d, [](auto &v) { return v["gif"] == later; });
  EXPECT_EQ(values["req"], later + 1);
  EXPECT_EQ(values["gif"], later);
  EXPECT_EQ(values["err"], 1) << "the killed child";
  EXPECT_EQ(outcome_sum(values), values["req"]);
  EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";
  expect_quiet_log(d);
}

// However a child ends without its record (killed by someone else, crashed,
// aborted), the server learns of it though it never waits for its
// children: its place is freed once and err counts it once.
struct end_case {
  const char *name;
  int sig;
  bool quiet;  // a crash may be reported by a sanitizer's handler
};
const end_case end_cases[] = {
    {"KilledBySomeoneElse", SIGKILL, true},
    {"Crashed", SIGSEGV, false},
    {"Aborted", SIGABRT, false},
};
std::string end_name(const ::testing::TestParamInfo<end_case> &param) {
  return param.param.name;
}
class ChildEnd : public ::testing::TestWithParam<end_case> {};

TEST_P(ChildEnd, CountedOnceWithoutARecord) {
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
  Client silent(d.port());
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(wait_for_children(d.pid(), 1));
  const pid_t child = live_children(d.pid()).at(0);
  ASSERT_EQ(kill(child, GetParam().sig), 0);
  EXPECT_EQ(silent.read_to_eof(5s), "");
  EXPECT_TRUE(no_children_left(d)) << "the kernel released it";
  EXPECT_EQ(nbtest::get(d.port(), "/later.gif"), nbreply::gif());
  auto values = all_reported(d, 2);
  EXPECT_EQ(values["gif"], 1);
  EXPECT_EQ(values["err"], 1) << "the child that ended without its record";
  EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";
  if (GetParam().quiet) expect_quiet_log(d);
}

INSTANTIATE_TEST_SUITE_P(Faults, ChildEnd, ::testing::ValuesIn(end_cases),
                         end_name);

// A child that reports after the server has ended: the write into the pipe
// fails with EPIPE, which the child logs; it is not killed by SIGPIPE and
// ends normally.
TEST(ChildFault, ReportAfterServerEndedFailsWithoutSignal) {
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
  Client c(d.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send_all(gif_request));
  EXPECT_EQ(read_some(c, nbreply::gif().size()), nbreply::gif());
  ASSERT_TRUE(wait_for_children(d.pid(), 1));
  const pid_t child = live_children(d.pid()).at(0);
  ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
  ASSERT_EQ(d.wait_exit(10s), 0);
  c.half_close();  // the child leaves its drain and reports
  EXPECT_EQ(c.read_to_eof(5s), "");
  // The child has been handed to this process: its end can be seen.
  int wstatus = 0;
  pid_t reaped = 0;
  nbtest::wait_until(
      [&] { return (reaped = waitpid(child, &wstatus, WNOHANG)) != 0; }, 10s,
      5ms);
  ASSERT_EQ(reaped, child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
      << "child ended by signal "
      << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  d.stop();
  EXPECT_EQ(d.log_count(msg::pipe_write_failure + "Broken pipe\n"), 1u)
      << d.log();
}

// Over a hundred children writing their records at the same moment: none is
// lost, none torn (a torn record would count in the wrong counter, log an
// unknown status or a short read, or spoil the means).
struct burst_case {
  const char *name;
  bool silent;  // clients that send nothing and time out together
  const char *label;
};

void PrintTo(const burst_case &b, std::ostream *os) { *os << b.name; }

class EndTogether : public ::testing::TestWithParam<burst_case> {};

TEST_P(EndTogether, NoRecordLostOrTorn) {
  const burst_case &b = GetParam();
  // As many as the server keeps children at once, nearly.
  constexpr long clients = nbtest::child_limit - 8;
  Daemon d;
  ASSERT_TRUE(d.start({"-o", b.silent ? "2" : "30"})) << d.log();
  std::vector<std::unique_ptr<Client>> conns;
  for (long i = 0; i < clients; ++i) {
    conns.push_back(std::make_unique<Client>(d.port()));
    ASSERT_TRUE(conns.back()->ok()) << "client " << i;
    if (!b.silent) {
      ASSERT_TRUE(conns.back()->send_all(gif_request));
    }
  }
  if (!b.silent) {
    // Every child has replied and waits in its drain for the client's end.
    for (auto &c : conns)
      ASSERT_EQ(read_some(*c, nbreply::gif().size()), nbreply::gif());
    ASSERT_TRUE(wait_for_children(d.pid(), clients, 30s));
    EXPECT_EQ(outcome_sum(nbtest::parse_stats(d.stats_line())), 0);
    for (auto &c : conns) c->half_close();  // all end at once
  }
  auto values = all_reported(d, clients, 60s);
  EXPECT_EQ(values["req"], clients);
  EXPECT_EQ(values[b.label], clients) << d.stats_line();
  EXPECT_EQ(outcome_sum(values), clients);
  const long size = b.silent ? 0 : static_cast<long>(gif_request.size());
  EXPECT_EQ(values["rmx"], size);
  EXPECT_EQ(values["avg"], size);
  conns.clear();
  EXPECT_TRUE(no_children_left(d, 30s));
  expect_quiet_log(d);
}

const burst_case burst_cases[] = {
    {"RepliedChildrenReleasedAtOnce", false, "gif"},
    {"SilentChildrenTimeOutTogether", true, "tmo"},
};
std::string burst_name(const ::testing::TestParamInfo<burst_case> &param) {
  return param.param.name;
}
INSTANTIATE_TEST_SUITE_P(Faults, EndTogether, ::testing::ValuesIn(burst_cases),
                         burst_name);

// Clients in parallel threads, each reply checked whole.
struct burst {
  std::atomic<bool> stop{false};
  std::atomic<long> complete{0}, empty{0}, partial{0};
  std::vector<std::thread> threads;

  void start(int port, int clients, long per_client) {
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([this, port, per_client, t] {
        for (long i = 0; i < per_client && !stop; ++i) {
          const bool png = (i + t) % 2 == 0;
          const std::string got = nbtest::get(port, png ? "/s.png" : "/s.gif");
          if (got == (png ? nbreply::png() : nbreply::gif()))
            ++complete;
          else if (got.empty() || got == "<connect failed>")
            ++empty;
          else
            ++partial;
        }
      });
    }
  }
  void join() {
    for (std::thread &t : threads) t.join();
    threads.clear();
  }
};

// A storm of SIGUSR1 during a burst: every reply whole, every line well
// formed, no connection lost to an interrupted call.
TEST(SignalsDuringBurst, Sigusr1StormLosesNothing) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  const size_t from = nbtest::settled_log_size(d);
  constexpr int clients = 6;
  constexpr long per_client = 60;
  burst b;
  b.start(d.port(), clients, per_client);
  long sent = 0;
  while (b.complete + b.empty + b.partial < clients * per_client &&
         sent < 5000) {
    ASSERT_EQ(kill(d.pid(), SIGUSR1), 0);
    ++sent;
    d.log();  // keeps reading, so that the server never waits on its log
    std::this_thread::sleep_for(2ms);
  }
  b.join();
  EXPECT_EQ(b.complete, clients * per_client);
  EXPECT_EQ(b.empty, 0);
  EXPECT_EQ(b.partial, 0);
  auto values = all_reported(d, clients * per_client, 30s);
  EXPECT_EQ(values["gif"] + values["png"], clients * per_client);
  EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";

  d.stop();
  size_t lines = 0;
  for (const std::string &m : nbtest::log_messages(d.log(), from, true)) {
    if (m == msg::exit_on_sigterm) continue;
    if (m.find(" uts, ") == std::string::npos) {
      ADD_FAILURE() << "unexpected message: " << m;
      continue;
    }
    EXPECT_EQ(nbreply::check_stats_line(m), "") << m;
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(sent) + 200);  // stats_line's own, too
  expect_quiet_log(d);
}

// SIGTERM in the middle of a burst: the server logs its line once and ends
// with status 0; a client gets a whole reply or none, never part of one;
// the children it had go on to finish and end.
TEST(SignalsDuringBurst, SigtermMidBurstLeavesNoPartialReply) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  const size_t from = nbtest::settled_log_size(d);
  burst b;
  b.start(d.port(), 6, 1000);
  const auto begin = clock_type::now();
  while (b.complete < 60 && clock_type::now() < begin + 20s)
    std::this_thread::sleep_for(1ms);
  const pid_t server = d.pid();
  ASSERT_EQ(kill(server, SIGTERM), 0);
  EXPECT_EQ(d.wait_exit(10s), 0);
  b.stop = true;
  b.join();
  EXPECT_GE(b.complete, 60);
  EXPECT_EQ(b.partial, 0);
  d.stop();  // collects what the children still logged, reaps them
  size_t lines = 0, exits = 0;
  for (const std::string &m : nbtest::log_messages(d.log(), from, true)) {
    if (m == msg::exit_on_sigterm)
      ++exits;
    else if (m.rfind(msg::pipe_write_failure, 0) == 0)
      continue;  // a child that finished after the server had ended
    else if (nbreply::check_stats_line(m).empty())
      ++lines;
    else
      ADD_FAILURE() << "unexpected message: " << m;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(exits, 1u);
  EXPECT_TRUE(nbtest::children_of(server).empty());
  EXPECT_TRUE(nbtest::children_of(getpid()).empty())
      << "a child of the server outlived it";
}

// ------------------------------------------------------------ limits

// How a refused connection looks to its client: the connection is made by
// the kernel, then ended with a reset (or an end) and no reply, at once.
struct refusal {
  bool refused;
  double seconds;
};

refusal try_while_full(int port) {
  const auto begin = clock_type::now();
  Client c(port);
  if (!c.ok()) return {false, 0};
  c.send_all(gif_request);
  const std::string got = read_some(c, 1, 3s);
  return {got.empty(),
          std::chrono::duration<double>(clock_type::now() - begin).count()};
}

// Children that end at once tell the server with one SIGCHLD, which does
// not queue: those it did not tell are found all the same, and every place
// they held is free again, each once, so that the limit still holds.
TEST(ChildEndsAtOnce, AllFreeTheirPlaces) {
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
  std::vector<std::unique_ptr<Client>> held;
  constexpr size_t killed = 40;
  for (size_t i = 0; i < killed; ++i) {
    held.push_back(std::make_unique<Client>(d.port()));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(wait_for_children(d.pid(), killed));
  for (const pid_t child : live_children(d.pid()))
    ASSERT_EQ(kill(child, SIGKILL), 0);
  auto values = stats_until(
      d, [](auto &v) { return v["err"] == static_cast<long>(killed); });
  EXPECT_EQ(values["err"], static_cast<long>(killed));
  EXPECT_EQ(outcome_sum(values), values["req"]);
  held.clear();
  for (int i = 0; i < nbtest::child_limit; ++i) {
    held.push_back(std::make_unique<Client>(d.port()));
    ASSERT_TRUE(held.back()->ok());
  }
  EXPECT_TRUE(
      wait_for_children(d.pid(), static_cast<size_t>(nbtest::child_limit)))
      << "a place of a killed child stayed held";
  EXPECT_TRUE(try_while_full(d.port()).refused) << "a place was freed twice";
  held.clear();
  EXPECT_TRUE(no_children_left(d));
}

size_t lines_with(Daemon &d, std::string_view text) {
  size_t n = 0;
  for (const std::string &m : nbtest::log_messages(d.log()))
    n += m.find(text) != std::string::npos;
  return n;
}

// With every child place taken, a further connection is refused at once
// without a fork and counted as failed, so that the outcomes still add up
// to req; the refusals are logged at most once a second; once the children
// end, service is whole again.
TEST(ChildLimit, FullServerRefusesAtOnceAndCountsIt) {
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < nbtest::child_limit; ++i) {
    held.push_back(std::make_unique<Client>(d.port()));
    ASSERT_TRUE(held.back()->ok()) << "client " << i;
  }
  ASSERT_TRUE(wait_for_children(d.pid(), nbtest::child_limit, 30s));
  constexpr long extra = 6;
  for (long i = 0; i < extra; ++i) {
    const refusal r = try_while_full(d.port());
    EXPECT_TRUE(r.refused) << "connection " << i << " was answered";
    EXPECT_LT(r.seconds, 1.0) << "connection " << i << " waited";
  }
  auto values = stats_until(d, [&](auto &v) { return v["err"] == extra; });
  EXPECT_EQ(values["req"], nbtest::child_limit + extra);
  EXPECT_EQ(values["err"], extra);
  EXPECT_EQ(outcome_sum(values), extra);  // the held ones have not reported
  EXPECT_EQ(live_children(d.pid()).size(),
            static_cast<size_t>(nbtest::child_limit));
  const std::string full =
      "connection limit of 96 children reached: connection refused";
  const size_t logged = lines_with(d, full);
  EXPECT_GE(logged, 1u) << d.log();
  EXPECT_LE(logged, 2u) << d.log();

  held.clear();  // each child sees its client's end at once
  values = all_reported(d, nbtest::child_limit + extra, 15s);
  EXPECT_EQ(values["cls"], nbtest::child_limit);
  EXPECT_EQ(nbtest::get(d.port(), "/after.gif"), nbreply::gif());
  values = all_reported(d, nbtest::child_limit + extra + 1);
  EXPECT_EQ(values["gif"], 1);
  EXPECT_TRUE(no_children_left(d));
}

// The kernel's count of OOM kills (/proc/vmstat), -1 when unknown.
long oom_kills() {
  FILE *f = fopen("/proc/vmstat", "r");
  if (f == nullptr) return -1;
  char key[64];
  long value = 0, found = -1;
  while (fscanf(f, "%63s %ld", key, &value) == 2)
    if (strcmp(key, "oom_kill") == 0) found = value;
  fclose(f);
  return found;
}

// A child that dies before it reports (the OOM killer, a stray kill) must
// not keep its place for ever: the server learns of its end by reaping it.
// A stray kill, unlike one for want of memory, leaves the limit as it was.
TEST(ChildLimit, ChildrenKilledBeforeReportingFreeTheirPlaces) {
  const long kills_before = oom_kills();
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < nbtest::child_limit; ++i) {
    held.push_back(std::make_unique<Client>(d.port()));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(wait_for_children(d.pid(), nbtest::child_limit, 30s));
  const std::vector<pid_t> children = live_children(d.pid());
  constexpr size_t killed = 3;
  for (size_t i = 0; i < killed; ++i) ASSERT_EQ(kill(children[i], SIGKILL), 0);
  nbtest::wait_until(
      [&] { return live_children(d.pid()).size() <= children.size() - killed; },
      10s, 5ms);
  for (size_t i = 0; i < killed; ++i)
    EXPECT_EQ(nbtest::get(d.port(), "/room.gif"), nbreply::gif())
        << "request " << i;
  // The places are free for good, and no more than those.
  stats_until(d, [](auto &v) { return v["gif"] == static_cast<long>(killed); });
  // A place is free once its child is gone, which may be a while after its
  // record (a sanitizer's leak check runs in between).
  nbtest::wait_until(
      [&] { return live_children(d.pid()).size() <= children.size() - killed; },
      10s, 5ms);
  for (size_t i = 0; i < killed; ++i)
    held.push_back(std::make_unique<Client>(d.port()));
  const bool all_back = wait_for_children(d.pid(), nbtest::child_limit, 10s);
  const bool refused = try_while_full(d.port()).refused;
  if (kills_before < 0 || oom_kills() != kills_before)
    GTEST_SKIP() << "the kernel killed processes for want of memory meanwhile "
                    "(elsewhere on "
                    "this machine): the server rightly took the kills for such";
  EXPECT_TRUE(all_back);
  EXPECT_TRUE(refused) << "the limit no longer holds";
  held.clear();
  EXPECT_TRUE(no_children_left(d));
}

// Writes text over the whole of the file at path, keeping its inode (a
// bind mount of it shows the new text).
bool rewrite(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = fputs(text.c_str(), f) >= 0;
  return fclose(f) == 0 && written;
}

// A child killed for want of memory (the kernel's count of OOM kills moved
// with its end) rests the listeners for a second, since the kernel frees a
// killed child's memory late, and lowers the limit below the children
// alive, to recover by one a second. The server reads a count the test
// sets: a file bound over /proc/vmstat in a mount namespace of its own.
TEST(ChildLimit, AKillForWantOfMemoryRestsAndLowersTheLimit) {
  if (!nbtest::is_root()) GTEST_SKIP() << "needs root for a mount namespace";
  ASSERT_TRUE(nbtest::enter_private_netns()) << "cannot make a namespace";
  char made[] = "/tmp/nilbeacon-vmstat-XXXXXX";
  const int fd = mkstemp(made);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string vmstat = made;
  struct removed {
    std::string path;
    ~removed() { unlink(path.c_str()); }
  } cleanup{vmstat};
  ASSERT_EQ(chmod(made, 0644), 0);  // the server reads it as nobody
  ASSERT_TRUE(rewrite(vmstat, "pgfault 1\noom_kill 7\n"));
  Daemon d;
  d.set_up_with([vmstat] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(vmstat.c_str(), "/proc/vmstat", nullptr, MS_BIND, nullptr) ==
               0;
  });
  ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
  constexpr int alive = 16;  // lowered by an eighth of them: 14
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < alive; ++i) {
    held.push_back(std::make_unique<Client>(d.port()));
    ASSERT_TRUE(held.back()->ok());
  }
  ASSERT_TRUE(wait_for_children(d.pid(), alive, 30s));
  ASSERT_TRUE(rewrite(vmstat, "pgfault 1\noom_kill 8\n"));
  const auto killed_at = clock_type::now();
  ASSERT_EQ(kill(live_children(d.pid()).front(), SIGKILL), 0);
  // Connections already waiting are served before the end is read: the
  // next one comes once the server has counted it.
  stats_until(d, [](auto &v) { return v["err"] == 1; });
  // Held by 15 against a limit of 14, then 15 after the rest: refused, and
  // not before the rest ends.
  const refusal first = try_while_full(d.port());
  const double after_kill =
      std::chrono::duration<double>(clock_type::now() - killed_at).count();
  EXPECT_TRUE(first.refused) << "the limit was not lowered";
  EXPECT_GE(after_kill, 0.6) << "the listeners did not rest";
  // Back to 16 and more, one a second.
  EXPECT_TRUE(nbtest::wait_until(
      [&] { return nbtest::get(d.port(), "/back.gif") == nbreply::gif(); }, 10s,
      200ms))
      << "the limit did not recover";
  held.clear();
  EXPECT_TRUE(no_children_left(d));
  EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";
}

// The lowest descriptor number the server has free: as its limit, no new
// descriptor can be had.
rlim_t lowest_free_descriptor(pid_t pid) {
  std::vector<bool> taken;
  if (DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent *e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const auto fd = static_cast<size_t>(strtoul(e->d_name, nullptr, 10));
      if (fd >= taken.size()) taken.resize(fd + 1);
      taken[fd] = true;
    }
    closedir(dir);
  }
  rlim_t lowest = 0;
  while (lowest < taken.size() && taken[lowest]) ++lowest;
  return lowest;
}

// User and system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  unsigned long utime = 0, stime = 0;
  const char *after = strrchr(text, ')');
  if (after == nullptr ||
      sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
             &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Out of descriptors, accept fails while connections wait: the server rests
// its listening sockets instead of spinning, logs about one line a second
// with the count of failures, goes on answering signals, and serves the
// waiting connections by itself once descriptors are there again.
TEST(AcceptFailure, OutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
  // Kept as this account, whose processes this one may set limits for.
  const passwd *self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  Daemon d;
  ASSERT_TRUE(d.start({"-u", self->pw_name})) << d.log();
  nbtest::settled_log_size(d);  // in its loop: every descriptor of its own open
  rlimit before{};
  ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  // The least of a few looks: logging may hold a socket for a moment.
  rlim_t lowest = lowest_free_descriptor(d.pid());
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    lowest = std::min(lowest, lowest_free_descriptor(d.pid()));
  }
  const rlimit tight{lowest, before.rlim_max};
  ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<Client>(d.port()));
    ASSERT_TRUE(waiting.back()->ok());
    ASSERT_TRUE(waiting.back()->send_all(gif_request));
  }
  ASSERT_TRUE(d.wait_for_log("accept: ", 5s)) << d.log();
  d.wait_for_log("\n", 1s, d.log().find("accept: "));
  EXPECT_TRUE(nbtest::holds_error(d.log(), "accept: ", EMFILE)) << d.log();
  const double cpu_before = cpu_seconds(d.pid());
  std::this_thread::sleep_for(3s);
  const double cpu_used = cpu_seconds(d.pid()) - cpu_before;
  EXPECT_LT(cpu_used, 0.75) << "the server spun";
  const size_t lines = lines_with(d, "accept: ");
  EXPECT_GE(lines, 2u) << d.log();
  EXPECT_LE(lines, 5u) << d.log();
  EXPECT_NE(d.log().find("more since the last message)"), std::string::npos)
      << d.log();
  EXPECT_EQ(nbtest::parse_stats(d.stats_line())["req"], 0)
      << "the server stopped answering signals";

  ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  for (auto &c : waiting) {
    c->half_close();
    EXPECT_EQ(c->read_to_eof(5s), nbreply::gif());
  }
  auto values = all_reported(d, 3);
  EXPECT_EQ(values["gif"], 3);
}

// A child holds no listening socket: once the server has ended, a client of
// any port is refused at once, and a new server binds every port although
// old children still drain.
TEST(Restart, OldChildrenHoldNoListeningSocket) {
  const std::string ports[2] = {std::to_string(nbtest::free_port()),
                                std::to_string(nbtest::free_port())};
  const std::vector<std::string> args = {"-f",     "-o", "30",     "-p",
                                         ports[0], "-p", ports[1], "127.0.0.1"};
  Daemon old_server;
  ASSERT_TRUE(old_server.start_raw(args));
  ASSERT_TRUE(old_server.wait_for_log(
      msg::listening + ":127.0.0.1:" + ports[1] + "\n", 10s))
      << old_server.log();
  ASSERT_TRUE(old_server.wait_for_handlers());
  Client draining(std::stoi(ports[0]));
  ASSERT_TRUE(draining.ok());
  ASSERT_TRUE(draining.send_all(gif_request));
  ASSERT_EQ(read_some(draining, nbreply::gif().size()), nbreply::gif());
  ASSERT_EQ(kill(old_server.pid(), SIGTERM), 0);
  ASSERT_EQ(old_server.wait_exit(5s), 0);

  for (const std::string &port : ports) {
    Client late(std::stoi(port));
    EXPECT_FALSE(late.ok()) << "port " << port << " still takes connections";
  }
  Daemon new_server;
  ASSERT_TRUE(new_server.start_raw(args));
  EXPECT_TRUE(new_server.wait_for_log(
      msg::listening + ":127.0.0.1:" + ports[1] + "\n", 10s))
      << new_server.log();
  EXPECT_EQ(new_server.log().find("Abort"), std::string::npos)
      << new_server.log();
  ASSERT_TRUE(new_server.wait_for_handlers());
  EXPECT_EQ(nbtest::get(std::stoi(ports[1]), "/new.gif"), nbreply::gif());
  draining.close_now();
}

}  // namespace
