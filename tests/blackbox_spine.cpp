// SPDX-License-Identifier: MIT
// The server's spine seen from outside: the command line, the start-up
// messages and listening sockets, and the replies and closing order that the
// request line alone decides.

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstddef>
#include <regex>

#include "daemon.h"
#include "expected_replies.h"
#include "syscall_filter.h"

namespace {

using namespace nbtest;

using msg::usage;

const std::string &empty_page = nbreply::empty_page();
const std::string &reply_501 = nbreply::reply_501();
const std::string &unknown_method_warning = msg::unknown_method;

using nbreply::client_hello;
using nbreply::tls_alert;

TEST(CommandLine, FaultsPrintUsageAndExitOne) {
  // Every row starts with -f and a loopback port, so that a fault taken for
  // a valid command line shows up as a foreground server, not a detached one.
  const std::string port = std::to_string(free_port());
  const std::vector<std::string> guard = {"-f", "-p", port, "127.0.0.1"};
  struct Row {
    const char *name;
    std::vector<std::string> tail;  // after the guard
  };
  std::vector<std::string> eleven_ports;
  for (int i = 0; i < 11; ++i) {
    eleven_ports.push_back("-p");
    eleven_ports.push_back(port);
  }
  const Row rows[] = {
      {"lone dash", {"-"}},
      {"two dashes", {"--"}},
      {"unknown letter with a value", {"-x", "1"}},
      {"unknown letter last", {"-x"}},
      {"-o last", {"-o"}},
      {"-o 0", {"-o", "0"}},
      {"-o -5", {"-o", "-5"}},
      {"-o abc", {"-o", "abc"}},
      {"-o out of range", {"-o", "99999999999999999999"}},
      {"-o 3 then a fault still shows 10", {"-o", "3", "-"}},
      {"eleven -p", eleven_ports},
      {"two positional arguments", {"127.0.0.2"}},
      {"-p last", {"-p"}},
  };
  const std::string argv0 = daemon_binary();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = guard;
    args.insert(args.end(), row.tail.begin(), row.tail.end());
    const run_result r = run_to_end(args, 5s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage(argv0));
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, PortValueIsTakenWhateverItLooksLike) {
  // "-p -f": the port is the text "-f", which no resolver knows.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *info = nullptr;
  const int rv = getaddrinfo("127.0.0.1", "-f", &hints, &info);
  ASSERT_NE(rv, 0) << "the resolver takes \"-f\" as a service";
  const run_result r = run_to_end({"-f", "-p", "-f", "127.0.0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(holds_error(r.err, "]: getaddrinfo: ", rv, "\n", true)) << r.err;
  EXPECT_EQ(r.err.find("Listening on"), std::string::npos) << r.err;
}

TEST(CommandLine, OptionLetterIsTheSecondCharacterOnly) {
  Daemon d;
  const std::string port = std::to_string(free_port());
  ASSERT_TRUE(d.start_raw({"-fxyz", "-p", port, "127.0.0.1"}));
  const bool listening =
      d.wait_for_log(msg::listening + ":127.0.0.1:" + port, 10s);
  if (!listening) {
    // Taken for a server that detached: end what was started, by its id.
    for (const process_entry &p : children_of(getpid())) kill(p.pid, SIGKILL);
  }
  ASSERT_TRUE(listening) << d.log();
  EXPECT_EQ(d.wait_exit(200ms), -1)
      << "the server did not stay in the foreground";
  EXPECT_EQ(get(std::stoi(port), "/x"), empty_page);
}

TEST(CommandLine, AcceptedValuesAndAlertByte) {
  struct Row {
    const char *name;
    std::vector<std::string> args;
    unsigned char alert;
  };
  const Row rows[] = {
      {"default", {}, 49},
      {"-c 300 keeps the low 8 bits", {"-c", "300"}, 44},
      {"-c abc reads as 0", {"-c", "abc"}, 0},
      {"-c 7x ignores the trailing text", {"-c", "7x"}, 7},
      {"-o 5x is accepted", {"-o", "5x"}, 49},
      {"-r is ignored", {"-r"}, 49},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Daemon d;
    ASSERT_TRUE(d.start(row.args)) << d.log();
    EXPECT_EQ(talk(d.port(), client_hello()), tls_alert(row.alert));
  }
}

TEST(StartUp, VersionLineComesFirstThenListening) {
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "3", "-r"})) << d.log();
  const std::vector<std::string> messages = log_messages(d.log());
  ASSERT_GE(messages.size(), 2u) << d.log();
  const std::string head = daemon_binary() + " version: ";
  ASSERT_EQ(messages[0].compare(0, head.size(), head), 0) << messages[0];
  const std::string rest = messages[0].substr(head.size());
  const std::string options =
      " options: -f -p " + std::to_string(d.port()) + " 127.0.0.1 -o 3 -r";
  EXPECT_TRUE(std::regex_match(
      rest, std::regex("\\S+ compiled: [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} "
                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]" +
                       std::regex_replace(options, std::regex("\\."), "\\."))))
      << messages[0];
  EXPECT_EQ(messages[1],
            msg::listening + ":127.0.0.1:" + std::to_string(d.port()));
  EXPECT_EQ(d.log().rfind("nilbeacon[", 0), 0u) << d.log();
}

TEST(StartUp, SeveralPortsListenInOrderAndAllAnswer) {
  Daemon d;
  const std::vector<int> ports = d.start_on_ports(3);
  ASSERT_EQ(ports.size(), 3u) << d.log();
  std::vector<std::string> listening;
  for (const std::string &m : log_messages(d.log()))
    if (m.rfind(msg::listening, 0) == 0) listening.push_back(m);
  std::vector<std::string> expected;
  for (int p : ports)
    expected.push_back(msg::listening + ":127.0.0.1:" + std::to_string(p));
  EXPECT_EQ(listening, expected);
  for (int p : ports) {
    SCOPED_TRACE(p);
    EXPECT_EQ(get(p, "/x"), empty_page);
    EXPECT_EQ(talk(p, client_hello()), tls_alert(49));
  }
}

// In the foreground or not, a port that cannot be had ends start-up after
// the earlier ports, on the terminal and with status 1: the server detaches
// only once it listens.
TEST(StartUp, PortInUseAbortsAfterEarlierPortsWithOrWithoutForeground) {
  // A listening socket of our own holds the middle port.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr *>(&addr), &len);
  const std::string busy = std::to_string(ntohs(addr.sin_port));

  for (const bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "-f" : "detaching");
    const std::string first = std::to_string(free_port());
    const std::string last = std::to_string(free_port());
    std::vector<std::string> args = {"-p", first, "-p",       busy,
                                     "-p", last,  "127.0.0.1"};
    if (foreground) args.insert(args.begin(), "-f");
    const run_result r = run_to_end(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> messages = log_messages(r.err);
    ASSERT_EQ(messages.size(), 3u) << r.err;
    EXPECT_NE(messages[0].find(" version: "), std::string::npos);
    EXPECT_EQ(messages[1], msg::listening + ":127.0.0.1:" + first);
    EXPECT_TRUE(holds_error("\n" + messages[2] + "\n", "\n" + msg::abort,
                            EADDRINUSE, " - :127.0.0.1:" + busy + "\n"))
        << messages[2];
  }
  close(holder);
}

// An address this host does not have is refused by bind, also when the
// server was to detach.
TEST(StartUp, AddressNotOnThisHostEndsStartUpBeforeDetaching) {
  const std::string port = std::to_string(free_port());
  const run_result r = run_to_end({"-p", port, "192.0.2.1"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> messages = log_messages(r.err);
  ASSERT_EQ(messages.size(), 2u) << r.err;
  EXPECT_TRUE(holds_error("\n" + messages[1] + "\n", "\n" + msg::abort,
                          EADDRNOTAVAIL, " - :192.0.2.1:" + port + "\n"))
      << messages[1];
}

// Started without -f, the server opens its ports, detaches, and the
// process started ends with status 0 while its detached copy serves. The
// ports are told by the detached copy (to the system log: its standard
// error is gone), so no line carries the id of the process that ended.
TEST(StartUp, DetachesOnceListening) {
  become_subreaper();  // the detached server becomes this process's child
  const std::string port = std::to_string(free_port());
  const run_result r = run_to_end({"-p", port, "127.0.0.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> messages = log_messages(r.err);
  ASSERT_EQ(messages.size(), 1u) << r.err;
  EXPECT_NE(messages[0].find(" version: "), std::string::npos);
  // Some C libraries detach through a second fork: the server is the child
  // left once the one between has ended.
  std::string reply;
  pid_t detached = -1;
  const auto deadline = clock_type::now() + 10s;
  do {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (reply.empty()) reply = get(std::stoi(port), "/detached.gif");
    const std::vector<process_entry> children = children_of(getpid());
    if (!reply.empty() && children.size() == 1 && children[0].state != 'Z')
      detached = children[0].pid;
    if (detached < 0) std::this_thread::sleep_for(10ms);
  } while (detached < 0 && clock_type::now() < deadline);
  EXPECT_EQ(reply, nbreply::gif());
  ASSERT_GT(detached, 0) << "no detached server";
  kill(detached, SIGTERM);
  int wstatus = 0;
  const auto ended = clock_type::now() + 5s;
  while (waitpid(detached, &wstatus, WNOHANG) == 0 && clock_type::now() < ended)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

// A port given as a number must be a TCP port: the resolver would take
// 70000 modulo 65536, and 0 or an empty text for a port of the kernel's
// choosing.
TEST(StartUp, PortNumberOutsideTheTcpRangeEndsStartUp) {
  for (const char *port :
       {"0", "65536", "65616", "70000", "-1", "99999999999999999999", ""}) {
    SCOPED_TRACE(port);
    const run_result r = run_to_end({"-f", "-p", port, "127.0.0.1"});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> messages = log_messages(r.err);
    ASSERT_EQ(messages.size(), 2u) << r.err;
    EXPECT_EQ(messages[1], msg::abort +
                               "Port out of range (1 to 65535) - :127.0.0.1:" +
                               std::string(port));
  }
}

// Started with standard input and output closed, the server takes them on
// the null device, so that no socket becomes descriptor 0 or 1.
TEST(StartUp, ClosedStandardDescriptorsAreNotGivenToSockets) {
  const std::string port = std::to_string(free_port());
  Daemon d;
  ASSERT_TRUE(d.start_raw({"-f", "-p", port, "127.0.0.1"}, 0, 0, [] {
    close(0);
    close(1);
    return true;
  }));
  ASSERT_TRUE(
      d.wait_for_log("]: " + msg::listening + ":127.0.0.1:" + port + "\n", 10s))
      << d.log();
  ASSERT_TRUE(d.wait_for_handlers());
  if (getenv("NILBEACON_WRAPPER") == nullptr ||
      *getenv("NILBEACON_WRAPPER") == '\0') {
    for (const int fd : {0, 1}) {
      char target[256] = {};
      const std::string link =
          "/proc/" + std::to_string(d.pid()) + "/fd/" + std::to_string(fd);
      EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << fd;
      EXPECT_STREQ(target, "/dev/null") << fd;
    }
  }
  EXPECT_EQ(get(std::stoi(port), "/closed.gif"), nbreply::gif());
}

// Makes the system calls that open a signal descriptor fail with ENOSYS,
// as on a kernel built without them, for this process and what it runs.
bool without_signal_descriptors() {
  constexpr sock_filter deny =
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
  return nbtest::filter_calls({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_signalfd4, 0, 1),
      deny,
#ifdef SYS_signalfd
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_signalfd, 0, 1),
      deny,
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

// Without a signal descriptor the server could hear of SIGTERM, SIGUSR1 and
// ended children only through handlers: it ends start-up instead, saying
// why, before it serves anything.
TEST(StartUp, NoSignalDescriptorEndsStartUp) {
  const std::string port = std::to_string(free_port());
  Daemon d;
  ASSERT_TRUE(d.start_raw({"-f", "-p", port, "127.0.0.1"}, 0, 0,
                          [] { return without_signal_descriptors(); }));
  const int status = d.wait_exit(10s);
  if (status == 125) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(status, 1) << d.log();
  const std::vector<std::string> messages = log_messages(d.log());
  ASSERT_FALSE(messages.empty()) << d.log();
  EXPECT_EQ(messages.back(),
            "signalfd() error: " + std::string(strerror(ENOSYS)))
      << d.log();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       msg::listening + ":127.0.0.1:" + port),
            1)
      << d.log();
}

TEST(StartUp, UnresolvableAddressEndsWithResolverError) {
  const run_result r = run_to_end(
      {"-f", "-p", std::to_string(free_port()), "no.such.host.invalid"}, 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> messages = log_messages(r.err);
  ASSERT_EQ(messages.size(), 2u) << r.err;
  EXPECT_NE(messages[0].find(" version: "), std::string::npos);
  EXPECT_EQ(messages[1].rfind("getaddrinfo: ", 0), 0u) << messages[1];
  EXPECT_GT(messages[1].size(), strlen("getaddrinfo: "));
}

// One connection on a fresh server: the reply, what the server logged for it
// and the counter its outcome lands in.
struct ReplyRow {
  const char *name;
  std::string request;
  std::string reply;
  const char *label;
  std::vector<std::string> messages;
};

TEST(Replies, DecidedByTheRequestLine) {
  const std::vector<std::string> fail_general = {
      msg::no_method, msg::fail_general_request, msg::fail_general_handler};
  const ReplyRow rows[] = {
      {"TLS ClientHello", client_hello(), tls_alert(49), "ssl", {}},
      {"lone TLS handshake byte", "\x16", tls_alert(49), "ssl", {}},
      {"0x16 then anything",
       "\x16GET /x.gif HTTP/1.1\r\n\r\n",
       tls_alert(49),
       "ssl",
       {}},
      {"POST",
       "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       reply_501,
       "pst",
       {}},
      {"HEAD", "HEAD /x.gif HTTP/1.1\r\nHost: t\r\n\r\n", reply_501, "hed", {}},
      {"empty lines before the request line",
       "\r\n\r\nHEAD / HTTP/1.1\r\n\r\n",
       reply_501,
       "hed",
       {}},
      {"unknown method",
       "PUT /x HTTP/1.1\r\n\r\n",
       reply_501,
       "bad",
       {unknown_method_warning + "PUT"}},
      {"lower-case get",
       "get /x.gif HTTP/1.1\r\n\r\n",
       reply_501,
       "bad",
       {unknown_method_warning + "get"}},
      {"not HTTP",
       "hello there\n",
       reply_501,
       "bad",
       {unknown_method_warning + "hello"}},
      {"control bytes in the method",
       "G\x1b[2J /x HTTP/1.1\r\n\r\n",
       reply_501,
       "bad",
       {unknown_method_warning + "G\\x1B[2J"}},
      {"GET without extension",
       "GET /x HTTP/1.1\r\nHost: t\r\n\r\n",
       empty_page,
       "nfe",
       {}},
      {"GET without URL", "GET\r\n\r\n", empty_page, "nou", {msg::no_url}},
      {"lone CRLF", "\r\n", "", "err", fail_general},
      {"only spaces", "   \r\n", "", "err", fail_general},
  };
  for (const ReplyRow &row : rows) {
    SCOPED_TRACE(row.name);
    Daemon d;
    ASSERT_TRUE(d.start()) << d.log();
    const size_t from = settled_log_size(d);
    EXPECT_EQ(talk(d.port(), row.request), row.reply);
    const auto stats = parse_stats(stats_when(d, row.label, 1));
    EXPECT_EQ(stats.at(row.label), 1);
    EXPECT_EQ(stats.at("req"), 1);
    EXPECT_EQ(stats.at("rmx"), static_cast<long>(row.request.size()));
    // The last FAIL_GENERAL warning follows the record.
    if (!row.messages.empty()) {
      EXPECT_TRUE(d.wait_for_log(row.messages.back()));
    }
    EXPECT_EQ(log_messages(d.log(), from), row.messages);
  }
}

TEST(Replies, ClientThatClosesAtOnceIsCountedSilently) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    Daemon d;
    ASSERT_TRUE(d.start()) << d.log();
    const size_t from = settled_log_size(d);
    {
      Client c(d.port());
      ASSERT_TRUE(c.ok());
      if (reset) c.reset_on_close();
    }
    const auto stats = parse_stats(stats_when(d, "cls", 1));
    EXPECT_EQ(stats.at("cls"), 1);
    EXPECT_EQ(stats.at("req"), 1);
    EXPECT_EQ(stats.at("rmx"), 0);
    EXPECT_EQ(log_messages(d.log(), from), std::vector<std::string>{});
  }
}

TEST(Replies, SilentClientTimesOut) {
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "1"})) << d.log();
  const size_t from = settled_log_size(d);
  Client c(d.port());
  ASSERT_TRUE(c.ok());
  const auto begin = clock_type::now();
  EXPECT_EQ(c.read_to_eof(15s), "");  // closed by the server, nothing sent
  const auto waited = clock_type::now() - begin;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 15s);
  const auto stats = parse_stats(stats_when(d, "tmo", 1));
  EXPECT_EQ(stats.at("tmo"), 1);
  EXPECT_EQ(stats.at("rmx"), 0);
  EXPECT_EQ(stats.at("avg"), 0);
  EXPECT_GE(stats.at("tmx"), 900);
  EXPECT_EQ(log_messages(d.log(), from), std::vector<std::string>{});
}

TEST(Replies, DrainCountsWhatFollowsTheReply) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  std::string request = "GET /d.gif HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  request += std::string(100 - request.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(request.size(), 100u);
  Client c(d.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send_all(request));
  // The reply, then the end of the server's side while ours stays open.
  const std::string reply = c.read_to_eof();
  EXPECT_EQ(reply, nbreply::gif());
  EXPECT_TRUE(c.send_all(std::string(50, 'z')));
  c.half_close();
  EXPECT_EQ(c.read_to_eof(), "");
  c.close_now();
  const auto stats = parse_stats(stats_when(d, "gif", 1));
  EXPECT_EQ(stats.at("rmx"), 150);
  EXPECT_EQ(stats.at("avg"), 150);
}

TEST(Replies, RequestSplitAfterTwoLettersIsAnsweredAsThatMethod) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  Client c(d.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send_all("GE"));
  EXPECT_EQ(c.read_to_eof(), reply_501);
  const std::string rest = "T /x.gif HTTP/1.1\r\nHost: t\r\n\r\n";
  EXPECT_TRUE(c.send_all(rest));
  c.half_close();
  c.close_now();
  const auto stats = parse_stats(stats_when(d, "bad", 1));
  EXPECT_EQ(stats.at("gif"), 0);
  EXPECT_EQ(stats.at("rmx"), static_cast<long>(2 + rest.size()));
  EXPECT_EQ(d.log_count(unknown_method_warning + "GE\n"), 1u) << d.log();
}

}  // namespace
