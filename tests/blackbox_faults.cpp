// SPDX-License-Identifier: MIT
// Faulty clients, dying children and signal storms, seen from outside: every
// case ends with the server still serving, each connection reported at most
// once and in the counter its fate calls for, no warning logged for what a
// client may do, and no child left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "expected_replies.h"

namespace {

using nbtest::Client;
using nbtest::Daemon;
using nbtest::clock_type;
using namespace std::chrono_literals;

const std::string gif_request = "GET /fault.gif HTTP/1.1\r\nHost: test\r\n\r\n";

long outcome_sum(const std::map<std::string, long> &values) {
  long sum = 0;
  for (std::string_view label : nbreply::outcome_labels) {
    const auto it = values.find(std::string(label));
    if (it != values.end()) sum += it->second;
  }
  return sum;
}

// Polls the statistics until `done` holds for them (bounded); returns them.
std::map<std::string, long> stats_until(Daemon &d,
                                        const std::function<bool(std::map<std::string, long> &)> &done,
                                        std::chrono::milliseconds limit = 10s) {
  const auto deadline = clock_type::now() + limit;
  std::map<std::string, long> values;
  do {
    values = nbtest::parse_stats(d.stats_line());
    if (done(values)) break;
    std::this_thread::sleep_for(20ms);
  } while (clock_type::now() < deadline);
  return values;
}

// Waits until every accepted connection has been reported.
std::map<std::string, long> all_reported(Daemon &d, long connections,
                                         std::chrono::milliseconds limit = 10s) {
  return stats_until(
      d, [&](auto &v) { return v["req"] == connections && outcome_sum(v) == connections; },
      limit);
}

// Nothing a client does may make the server or a child complain, lose a
// record, or crash a sanitizer build.
void expect_quiet_log(Daemon &d) {
  const char *const forbidden[] = {"reported error", "send()",         "pipe read()",
                                   "error reading from pipe",         "unknown response value",
                                   "accept:",        "select()",       "AddressSanitizer",
                                   "runtime error",  "waitpid"};
  const std::string &log = d.log();
  for (const char *f : forbidden) EXPECT_EQ(log.find(f), std::string::npos) << f << " in\n" << log;
}

// Waits until the server has no child left; false when one stayed.
bool no_children_left(Daemon &d, std::chrono::milliseconds limit = 15s) {
  const auto deadline = clock_type::now() + limit;
  while (!nbtest::children_of(d.pid()).empty()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<pid_t> live_children(pid_t server) {
  std::vector<pid_t> pids;
  for (const nbtest::process_entry &p : nbtest::children_of(server))
    if (p.state != 'Z') pids.push_back(p.pid);
  return pids;
}

bool wait_for_children(pid_t server, size_t n, std::chrono::milliseconds limit = 10s) {
  const auto deadline = clock_type::now() + limit;
  while (live_children(server).size() < n) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Reads at least `n` bytes (or until the end or the limit).
std::string read_some(Client &c, size_t n, std::chrono::milliseconds limit = 5s) {
  std::string got;
  const auto deadline = clock_type::now() + limit;
  char chunk[4096];
  while (got.size() < n && clock_type::now() < deadline) {
    pollfd pfd{c.fd(), POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t r = recv(c.fd(), chunk, sizeof chunk, 0);
    if (r <= 0) break;
    got.append(chunk, static_cast<size_t>(r));
  }
  return got;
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
       std::this_thread::sleep_for(std::chrono::microseconds(round++ % 40 * 25));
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
INSTANTIATE_TEST_SUITE_P(Faults, ClientFault, ::testing::ValuesIn(client_faults), fault_name);

// A client that sends one byte a second: the single receive takes the
// first byte (answered as that one-letter method), the drain takes the
// rest, and the child ends only after a whole receive time-out of silence.
// Meanwhile the server answers others at once (with one-byte TLS requests,
// so that the largest request size stays the slow client's).
TEST(SlowClient, OneByteASecondEndsAfterTimeoutOfSilence) {
  Daemon d;
  constexpr int timeout_s = 2;
  ASSERT_TRUE(d.start({"-o", std::to_string(timeout_s)})) << d.log();
  Client slow(d.port());
  ASSERT_TRUE(slow.ok());
  const std::string trickle = "GET ";
  ASSERT_TRUE(slow.send_all(trickle.substr(0, 1)));
  EXPECT_EQ(read_some(slow, nbreply::reply_501().size(), 900ms), nbreply::reply_501())
      << "the first byte was not answered before the second";
  for (size_t i = 1; i < trickle.size(); ++i) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(slow.send_all(trickle.substr(i, 1)));
    // The parent is not held up by the slow child.
    EXPECT_EQ(nbtest::talk(d.port(), "\x16"), nbreply::tls_alert(49));
  }
  const auto last_byte = clock_type::now();
  const long others = static_cast<long>(trickle.size()) - 1;
  auto values = stats_until(d, [&](auto &v) { return v["ssl"] == others; });
  EXPECT_EQ(values["ssl"], others);

  // Half the time-out after the last byte the slow child is still draining.
  std::this_thread::sleep_until(last_byte + std::chrono::milliseconds(timeout_s * 500));
  values = nbtest::parse_stats(d.stats_line());
  EXPECT_EQ(values["bad"], 0) << "the child ended before a time-out of silence";
  EXPECT_EQ(live_children(d.pid()).size(), 1u);

  values = stats_until(d, [](auto &v) { return v["bad"] == 1; });
  EXPECT_EQ(values["bad"], 1);
  EXPECT_GE(std::chrono::duration<double>(clock_type::now() - last_byte).count(),
            timeout_s - 0.2);
  EXPECT_EQ(values["rmx"], static_cast<long>(trickle.size()));  // the drain counted
  EXPECT_EQ(values["tmo"], 0);
  EXPECT_EQ(outcome_sum(values), values["req"]);
  EXPECT_TRUE(d.wait_for_log("non-HTTP request: G\n")) << d.log();
  EXPECT_TRUE(no_children_left(d));
  expect_quiet_log(d);
}

// A child killed before it reports leaves no record; the server goes on and
// tallies every later record.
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
  for (long i = 0; i < later; ++i) EXPECT_EQ(nbtest::get(d.port(), "/later.gif"), nbreply::gif());
  auto values = stats_until(d, [](auto &v) { return v["gif"] == later; });
  EXPECT_EQ(values["req"], later + 1);
  EXPECT_EQ(values["gif"], later);
  EXPECT_EQ(outcome_sum(values), later) << "a record for the killed child";
  EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";
  expect_quiet_log(d);
}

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
  const auto deadline = clock_type::now() + 10s;
  while ((reaped = waitpid(child, &wstatus, WNOHANG)) == 0 && clock_type::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(reaped, child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
      << "child ended by signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  d.stop();
  EXPECT_EQ(d.log_count("write() to pipe reported error: Broken pipe\n"), 1u) << d.log();
}

// Hundreds of children writing their records at the same moment: none is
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
  constexpr long clients = 300;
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
    for (auto &c : conns) ASSERT_EQ(read_some(*c, nbreply::gif().size()), nbreply::gif());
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
INSTANTIATE_TEST_SUITE_P(Faults, EndTogether, ::testing::ValuesIn(burst_cases), burst_name);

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
  while (b.complete + b.empty + b.partial < clients * per_client && sent < 5000) {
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
    if (m == "exit on SIGTERM") continue;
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
  while (b.complete < 60 && clock_type::now() < begin + 20s) std::this_thread::sleep_for(1ms);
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
    if (m == "exit on SIGTERM")
      ++exits;
    else if (m.rfind("write() to pipe reported error: ", 0) == 0)
      continue;  // a child that finished after the server had ended
    else if (nbreply::check_stats_line(m).empty())
      ++lines;
    else
      ADD_FAILURE() << "unexpected message: " << m;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(exits, 1u);
  EXPECT_TRUE(nbtest::children_of(server).empty());
  EXPECT_TRUE(nbtest::children_of(getpid()).empty()) << "a child of the server outlived it";
}

}  // namespace
