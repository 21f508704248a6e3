// SPDX-License-Identifier: MIT
// The server's counters and its signals seen from outside: the statistics
// line after a known mix of connections, SIGUSR1 and SIGTERM on the server
// and on a child, and no zombie children.

#include <gtest/gtest.h>

#include <atomic>

#include "daemon.h"
#include "expected_replies.h"

namespace {

using namespace nbtest;

// The hed counter closes a statistics line, so matching it together with the newline finds each
// such line once.
size_t stats_lines_in(Daemon &d) { return d.log_count(" hed\n"); }

// One client of the mix: the counter it lands in, and what it sends.
enum class Kind { send, silent, closed };
// For silent and closed visits the request stays empty, so its size of 0 leaves the expected mean
// and maximum as they were.
struct Visit {
  const char *label;
  Kind kind;
  std::string request;
};

// One server takes all the visits in turn, and a model of its counters is advanced beside it; the
// two are compared only at the end. The time-out of 1 s keeps the silent visit short.
TEST(Statistics, EveryCounterAfterAKnownMix) {
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "1"})) << d.log();
  // The order matters, because the mean is rounded after each request. "gif" is listed twice, so
  // its counter must reach 2, and the 20 rows must give a req of 20.
  const Visit visits[] = {
      {"ssl", Kind::send, nbreply::client_hello()},
      {"pst", Kind::send, "POST /c HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"hed", Kind::send, "HEAD /a.gif HTTP/1.1\r\n\r\n"},
      {"bad", Kind::send, "FOO / HTTP/1.1\r\n\r\n"},
      {"gif", Kind::send, "GET /ad/banner.gif HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"err", Kind::send, "\r\n"},
      {"tmo", Kind::silent, ""},
      {"cls", Kind::closed, ""},
      {"ufe", Kind::send, "GET /x.css HTTP/1.1\r\n\r\n"},
      {"txt", Kind::send, "GET /x.js HTTP/1.1\r\n\r\n"},
      {"nfe", Kind::send, "GET /x HTTP/1.1\r\n\r\n"},
      {"nou", Kind::send, "GET\r\n"},
      {"pth", Kind::send, "GET x.gif HTTP/1.1\r\n\r\n"},
      {"png", Kind::send, "GET /p.png HTTP/1.1\r\n\r\n"},
      {"jpg", Kind::send, "GET /p.jpeg HTTP/1.1\r\n\r\n"},
      {"swf", Kind::send, "GET /f.swf HTTP/1.1\r\n\r\n"},
      {"ico", Kind::send, "GET /favicon.ico HTTP/1.1\r\n\r\n"},
      {"204", Kind::send, "GET /generate_204 HTTP/1.1\r\n\r\n"},
      {"rdr", Kind::send,
       "GET /c?u=http%3A%2F%2Fexample.com%2F HTTP/1.1\r\n\r\n"},
      {"gif", Kind::send, "GET /1x1.gif?id=7 HTTP/1.1\r\n\r\n"},
  };
  // Every label starts at 0, so the comparison of whole maps at the end also catches a counter
  // that moved when it should not have.
  std::map<std::string, long> expected;
  for (const std::string_view label : nbreply::stats_labels)
    expected[std::string(label)] = 0;
  // The server's request-size mean, step by step from the rounded mean.
  long act = 0;
  for (const Visit &v : visits) {
    SCOPED_TRACE(v.label);
    if (v.kind == Kind::closed) {
      // Nothing is sent: the client goes out of scope at once, and that closes the connection.
      Client c(d.port());
      ASSERT_TRUE(c.ok());
    } else if (v.kind == Kind::silent) {
      // The client stays open until the server gives up on it, so the visit lands in tmo and not
      // in cls.
      Client c(d.port());
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(c.read_to_eof(15s), "");
    } else {
      // Only the connection is checked here; what each request is answered with does not matter to
      // the counters.
      EXPECT_NE(talk(d.port(), v.request), "<connect failed>");
    }
    ++expected["req"];
    ++expected[v.label];
    const long rx = static_cast<long>(v.request.size());
    // Visits without a byte are left out of the divisor too, so they do not pull the mean down.
    // With a mean of 39 after one request, a second one of 24 bytes gives 39 + (-15 / 2 + 0.5) =
    // 32, and the next step starts from that 32, not from 31.5.
    if (rx > 0) {
      ++act;
      expected["avg"] =
          static_cast<long>(static_cast<double>(expected["avg"]) +
                            (static_cast<double>(rx - expected["avg"]) /
                                 static_cast<double>(act) +
                             0.5));
      expected["rmx"] = std::max(expected["rmx"], rx);
    }
    // Wait for this record, so that the records are tallied in this order.
    stats_when(d, v.label, expected[v.label], 15s);
  }
  const std::string line = d.stats_line();
  EXPECT_EQ(nbreply::check_stats_line(line), "") << line;
  auto got = parse_stats(line);
  // Times depend on the machine: the silent client took a whole second.
  EXPECT_GE(got["uts"], 1);
  EXPECT_LT(got["uts"], 120);
  EXPECT_GE(got["tmx"], 900);
  EXPECT_LT(got["tmx"], 15000);
  EXPECT_GE(got["tav"], 0);
  EXPECT_LE(got["tav"], got["tmx"]);
  // These three have been checked by range; taking them out of both maps lets all the others be
  // compared exactly.
  for (const char *timed : {"uts", "tav", "tmx"}) {
    got.erase(timed);
    expected.erase(timed);
  }
  EXPECT_EQ(got, expected) << line;
}

TEST(Statistics, EachSigusr1LogsOneLineWithTheCountersOfThatMoment) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  // Lines are counted as differences from a starting figure, so that those already in the log do
  // not matter.
  const size_t before = stats_lines_in(d);
  const auto first = parse_stats(d.stats_line());
  EXPECT_EQ(stats_lines_in(d), before + 1);
  for (const std::string_view label : nbreply::stats_labels) {
    if (label != "uts") {
      EXPECT_EQ(first.at(std::string(label)), 0) << label;
    }
  }

  EXPECT_EQ(get(d.port(), "/a.gif"), nbreply::gif());
  stats_when(d, "gif", 1);
  EXPECT_EQ(get(d.port(), "/a.png"), nbreply::png());
  stats_when(d, "png", 1);
  // Counted after the waits above, so that any lines they caused stay out of the difference of 2
  // expected below.
  const size_t now = stats_lines_in(d);
  const auto second = parse_stats(d.stats_line());
  const auto third = parse_stats(d.stats_line());
  EXPECT_EQ(stats_lines_in(d), now + 2);
  // Both lines must show the same figures: logging the counters does not reset them.
  for (const auto *line : {&second, &third}) {
    EXPECT_EQ(line->at("req"), 2);
    EXPECT_EQ(line->at("gif"), 1);
    EXPECT_EQ(line->at("png"), 1);
  }
  EXPECT_EQ(d.wait_exit(100ms), -1) << "SIGUSR1 ended the server";
  EXPECT_EQ(get(d.port(), "/x"), nbreply::empty_page());
}

// From `from` on, the server itself logged exactly its statistics line and
// then "exit on SIGTERM", and the children nothing of the kind (they may
// still log their own lines).
void expect_orderly_exit(Daemon &d, pid_t server, size_t from) {
  // The process id in the prefix tells the server's own lines from those of its children in the
  // shared log.
  const std::string own = "nilbeacon[" + std::to_string(server) + "]: ";
  std::string server_lines;
  const std::string &log = d.log();
  for (size_t at = from; at < log.size();) {
    size_t end = log.find('\n', at);
    // A last line without its newline runs to the end of the log; substr then stops there, and the
    // next start lies past the end, which ends the loop.
    if (end == std::string::npos) end = log.size();
    if (log.compare(at, own.size(), own) == 0)
      server_lines += log.substr(at, end + 1 - at);
    at = end + 1;
  }
  // The last argument is true so that the statistics line is among the messages returned.
  const std::vector<std::string> messages = log_messages(server_lines, 0, true);
  ASSERT_EQ(messages.size(), 2u) << d.log();
  EXPECT_EQ(nbreply::check_stats_line(messages[0]), "") << messages[0];
  EXPECT_EQ(messages[1], msg::exit_on_sigterm);
  // Counted again over the lines of all processes: a child that logged its own statistics or exit
  // line would raise a count to 2.
  size_t exits = 0, lines = 0;
  for (const std::string &m : log_messages(log, from, true)) {
    exits += m == msg::exit_on_sigterm;
    lines += nbreply::check_stats_line(m).empty();
  }
  EXPECT_EQ(exits, 1u);
  EXPECT_EQ(lines, 1u) << d.log();
}

TEST(Signals, SigtermWhileIdleLogsTheLineAndExitsZero) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  EXPECT_EQ(get(d.port(), "/a.gif"), nbreply::gif());
  // The record arrives soon; SIGTERM must not wait for anything.
  std::this_thread::sleep_for(100ms);
  const size_t from = d.log().size();
  const pid_t server = d.pid();
  ASSERT_EQ(kill(server, SIGTERM), 0);
  EXPECT_EQ(d.wait_exit(10s), 0);
  expect_orderly_exit(d, server, from);
  // The final line must already include the GET made before the signal.
  EXPECT_NE(d.log().find(", 1 req, "), std::string::npos) << d.log();
}

// A second SIGTERM may merge with a pending first one or arrive while the server is ending; in
// either case there must be one statistics line and one exit line.
TEST(Signals, TwoSigtermsBackToBackExitOnce) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  const size_t from = settled_log_size(d);
  const pid_t server = d.pid();
  ASSERT_EQ(kill(server, SIGTERM), 0);
  ASSERT_EQ(kill(server, SIGTERM), 0);
  EXPECT_EQ(d.wait_exit(10s), 0);
  expect_orderly_exit(d, server, from);
}

// A second thread keeps making requests while the signal is sent. It uses only the port number
// copied beforehand, so the Daemon object stays with the main thread.
TEST(Signals, SigtermUnderLoadExitsOnce) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  const int port = d.port();
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread load([&] {
    const auto deadline = clock_type::now() + 20s;
    // The deadline ends the thread even if the server goes on accepting and done is never set.
    while (!done && clock_type::now() < deadline) {
      Client c(port);
      if (!c.ok()) break;  // the server has gone
      c.send_all("GET /l.gif HTTP/1.1\r\n\r\n");
      c.half_close();
      if (c.read_to_eof(5s) == nbreply::gif()) ++answered;
    }
  });
  const auto begin = clock_type::now();
  // Twenty replies show that the load is really running before the signal goes out; the limit of
  // 10 s keeps a server that does not answer from blocking the test.
  while (answered < 20 && clock_type::now() < begin + 10s)
    std::this_thread::sleep_for(1ms);
  const size_t from = d.log().size();
  const pid_t server = d.pid();
  ASSERT_EQ(kill(server, SIGTERM), 0);
  const int status = d.wait_exit(15s);
  done = true;
  load.join();
  EXPECT_GE(answered, 20);
  EXPECT_EQ(status, 0);
  d.stop();  // collects what the children still logged
  expect_orderly_exit(d, server, from);
}

// A silent client holds one child open, and the signal goes to that child alone. Each signal gets
// a fresh server, so the counters start from 0 both times.
TEST(Signals, SignalToAChildEndsOnlyTheChild) {
  for (const int sig : {SIGUSR1, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    Daemon d;
    // A time-out well beyond the test: only the signal ends the child.
    ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
    Client silent(d.port());
    ASSERT_TRUE(silent.ok());
    const pid_t child = wait_for_child(d.pid());
    // This must stop the test before the kill below: an id of 0 or -1 would signal the whole
    // process group or every process within reach.
    ASSERT_GT(child, 0);
    const size_t from = d.log().size();
    ASSERT_EQ(kill(child, sig), 0);
    EXPECT_TRUE(wait_gone(child, d.pid()));
    EXPECT_EQ(silent.read_to_eof(5s), "");  // its end closed the connection
    // Neither signal may make the child log a statistics line or an exit line, as the same signals
    // do in the server.
    EXPECT_EQ(log_messages(d.log(), from, true), std::vector<std::string>{});

    EXPECT_EQ(get(d.port(), "/a.gif"), nbreply::gif());
    const auto stats = parse_stats(stats_when(d, "gif", 1));
    // The connection whose child was killed counts as a request as well, beside the GET.
    EXPECT_EQ(stats.at("req"), 2);
    EXPECT_EQ(stats.at("tmo"), 0);
    EXPECT_EQ(stats.at("err"), 1) << "the child that ended without its record";
    EXPECT_EQ(stats.at("cls"), 0);
    EXPECT_EQ(d.wait_exit(0ms), -1) << "the server ended";
  }
}

// Four threads make 50 requests each, so 200 children end close together, and a server that reaped
// only one child per SIGCHLD could leave some behind, since pending signals of one kind merge.
TEST(Signals, NoZombieChildrenAfterABurst) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  constexpr int clients = 4, per_client = 50;
  std::atomic<int> answered{0};
  std::vector<std::thread> burst;
  for (int t = 0; t < clients; ++t) {
    burst.emplace_back([&] {
      for (int i = 0; i < per_client; ++i)
        if (get(d.port(), "/z.gif") == nbreply::gif()) ++answered;
    });
  }
  for (std::thread &t : burst) t.join();
  EXPECT_EQ(answered, clients * per_client);
  // Waiting for all 200 records comes first, so that the look at the children does not happen
  // while requests are still being tallied.
  const auto stats =
      parse_stats(stats_when(d, "gif", clients * per_client, 30s));
  EXPECT_EQ(stats.at("gif"), clients * per_client);
  // Every child has reported; give the last ones time to end.
  no_children_left(d, 10s);
  size_t zombies = 0;
  // Zombies are counted apart from the check for any child at all, so a failure shows whether
  // children were left unreaped or were still running.
  for (const process_entry &p : children_of(d.pid())) zombies += p.state == 'Z';
  EXPECT_EQ(zombies, 0u);
  EXPECT_TRUE(children_of(d.pid()).empty());
}

}  // namespace
