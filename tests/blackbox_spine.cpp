// SPDX-License-Identifier: MIT
// The server's spine seen from outside: the command line, the start-up
// messages and listening sockets, and the replies and closing order that the
// request line alone decides.

#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <regex>

#include "daemon.h"

namespace {

using namespace nbtest;

std::string usage_text_for(const std::string &argv0) {
  return "Usage:" + argv0 +
         " [IP No/hostname (all)] [-2 (disables HTTP 204 reply to "
         "generate_204 URLs)] [-c ssl_alert_code (49 - access denied)] [-f "
         "(stay in foreground - don't daemonize)] [-n i/f (all)] [-o "
         "select_timeout (10 seconds)] [-p port (80) & (443)] [-r (deprecated "
         "- ignored)] [-R (disables redirect to encoded path in tracker "
         "links)] [-s /relative_stats_html_URL (/servstats) [-t "
         "/relative_stats_txt_URL (/servstats.txt) [-u user (\"nobody\")]\n";
}

const std::string empty_page =
    "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-length: "
    "0\r\nConnection: close\r\n\r\n";
const std::string reply_501 =
    "HTTP/1.1 501 Method Not Implemented\r\nConnection: close\r\n\r\n";
const std::string unknown_method_warning =
    "Sending HTTP 501 response for unknown HTTP method or non-SSL, non-HTTP "
    "request: ";

std::string tls_alert(unsigned char description) {
  return std::string("\x15\x03\x00\x00\x02\x02", 6) +
         static_cast<char>(description);
}

// A TLS 1.2 ClientHello record offering one cipher suite.
std::string client_hello() {
  std::string body("\x03\x03", 2);     // client version
  body += std::string(32, '\x5A');     // random
  body += std::string("\x00", 1);      // no session id
  body += std::string("\x00\x02\x00\x2F", 4);  // one cipher suite
  body += std::string("\x01\x00", 2);  // null compression only
  std::string handshake("\x01\x00\x00", 3);
  handshake += static_cast<char>(body.size());
  handshake += body;
  std::string record("\x16\x03\x01\x00", 4);
  record += static_cast<char>(handshake.size());
  return record + handshake;
}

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
    EXPECT_EQ(r.out, usage_text_for(argv0));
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
  const bool listening = d.wait_for_log("Listening on :127.0.0.1:" + port, 10s);
  if (!listening) {
    // Taken for a server that detached: end what was started, by its id.
    for (const process_entry &p : children_of(getpid())) kill(p.pid, SIGKILL);
  }
  ASSERT_TRUE(listening) << d.log();
  EXPECT_EQ(d.wait_exit(200ms), -1) << "the server did not stay in the foreground";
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
  EXPECT_EQ(messages[1], "Listening on :127.0.0.1:" + std::to_string(d.port()));
  EXPECT_EQ(d.log().rfind("nilbeacon[", 0), 0u) << d.log();
}

// Starts the server on `count` distinct free ports, retrying when one of
// them was taken meanwhile.
std::vector<int> start_on_ports(Daemon &d, int count) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<int> ports;
    std::vector<std::string> args = {"-f"};
    while (static_cast<int>(ports.size()) < count) {
      const int p = free_port();
      if (std::find(ports.begin(), ports.end(), p) != ports.end()) continue;
      ports.push_back(p);
      args.push_back("-p");
      args.push_back(std::to_string(p));
    }
    args.push_back("127.0.0.1");
    if (!d.start_raw(args)) return {};
    if (d.wait_for_log("Listening on :127.0.0.1:" + std::to_string(ports.back()),
                       10s) &&
        d.wait_for_handlers())
      return ports;
    const bool in_use = port_in_use(d.log());
    d.stop();
    if (!in_use) return {};
  }
  return {};
}

TEST(StartUp, SeveralPortsListenInOrderAndAllAnswer) {
  Daemon d;
  const std::vector<int> ports = start_on_ports(d, 3);
  ASSERT_EQ(ports.size(), 3u) << d.log();
  std::vector<std::string> listening;
  for (const std::string &m : log_messages(d.log()))
    if (m.rfind("Listening on ", 0) == 0) listening.push_back(m);
  std::vector<std::string> expected;
  for (int p : ports) expected.push_back("Listening on :127.0.0.1:" + std::to_string(p));
  EXPECT_EQ(listening, expected);
  for (int p : ports) {
    SCOPED_TRACE(p);
    EXPECT_EQ(get(p, "/x"), empty_page);
    EXPECT_EQ(talk(p, client_hello()), tls_alert(49));
  }
}

TEST(StartUp, PortInUseAbortsAfterEarlierPorts) {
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
  const std::string first = std::to_string(free_port());
  const std::string last = std::to_string(free_port());

  const run_result r =
      run_to_end({"-f", "-p", first, "-p", busy, "-p", last, "127.0.0.1"});
  close(holder);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> messages = log_messages(r.err);
  ASSERT_EQ(messages.size(), 3u) << r.err;
  EXPECT_NE(messages[0].find(" version: "), std::string::npos);
  EXPECT_EQ(messages[1], "Listening on :127.0.0.1:" + first);
  EXPECT_TRUE(holds_error("\n" + messages[2] + "\n", "\nAbort: ", EADDRINUSE,
                          " - :127.0.0.1:" + busy + "\n"))
      << messages[2];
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
      "client did not specify method",
      "browser request processing completed with FAIL_GENERAL status",
      "connection handler exiting with FAIL_GENERAL status"};
  const ReplyRow rows[] = {
      {"TLS ClientHello", client_hello(), tls_alert(49), "ssl", {}},
      {"lone TLS handshake byte", "\x16", tls_alert(49), "ssl", {}},
      {"0x16 then anything", "\x16GET /x.gif HTTP/1.1\r\n\r\n", tls_alert(49),
       "ssl", {}},
      {"POST", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       reply_501, "pst", {}},
      {"HEAD", "HEAD /x.gif HTTP/1.1\r\nHost: t\r\n\r\n", reply_501, "hed", {}},
      {"empty lines before the request line", "\r\n\r\nHEAD / HTTP/1.1\r\n\r\n",
       reply_501, "hed", {}},
      {"unknown method", "PUT /x HTTP/1.1\r\n\r\n", reply_501, "bad",
       {unknown_method_warning + "PUT"}},
      {"lower-case get", "get /x.gif HTTP/1.1\r\n\r\n", reply_501, "bad",
       {unknown_method_warning + "get"}},
      {"not HTTP", "hello there\n", reply_501, "bad",
       {unknown_method_warning + "hello"}},
      {"control bytes in the method", "G\x1b[2J /x HTTP/1.1\r\n\r\n", reply_501,
       "bad", {unknown_method_warning + "G\\x1B[2J"}},
      {"GET without extension", "GET /x HTTP/1.1\r\nHost: t\r\n\r\n",
       empty_page, "nfe", {}},
      {"GET without URL", "GET\r\n\r\n", empty_page, "nou",
       {"client did not specify URL for GET request"}},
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
  EXPECT_EQ(reply.size(), 125u);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nContent-type: image/gif\r\n", 0), 0u);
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
