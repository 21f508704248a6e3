// SPDX-License-Identifier: MIT
// flood: a hostile LAN host against nilbeacon in a small memory cgroup.
// Starts the daemon (in the foreground, on a loopback port) inside a memory
// cgroup of its own, then holds up to --clients slow connections for
// --seconds: each sends one byte, then one more every 1.5 s, and connects
// again 1.5 s after the server ends it. Meanwhile an ordinary request every
// 250 ms must be answered or refused within a second. Afterwards every
// client goes away and service must be whole again, with req equal to the
// sum of the outcome counters. Reports the peak memory of the daemon with
// its children, the OOM kills in the group, and the answered and refused
// counts.
//
//   flood --bin PATH [--clients N] [--seconds S] [--memory-mib M]
//         [--timeout SECONDS] [--check] [--oom-ok]
//
// With --oom-ok the group is expected to run out of memory: the kernel may
// end children, but the server must survive and serve afterwards.
//
//   flood --bin PATH --quic random|own [--rate N] [--seconds S] [--check]
//
// With --quic there is no memory group: in a network namespace of its own,
// the daemon's QUIC port gets --rate forged Initials a second (default
// 300 000, from four threads) for --seconds, from random loopback sources
// or under the address of a host that has proven itself with a TCP
// connection, while that host sends an Initial of its own every 10 ms from
// a fresh port. Reports the share of the host's Initials answered within
// 100 ms (--check: at least 90 %, and the forger reached 90 % of its
// rate), the rate the forger reached, and the datagrams the kernel dropped
// because the server's socket was full.
//
// Needs root and a memory controller (cgroup v1 memory.limit_in_bytes or
// v2 memory.max). Exit status 0 when every check held (or without --check),
// 1 when one failed, 77 when no memory cgroup can be made, 2 on a setup
// error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#define NILBEACON_DEFAULT_BIN "nilbeacon"
#include "../tests/daemon.h"
#include "../tests/expected_replies.h"
#include "../tests/forged_quic.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct options {
  std::string bin;
  int clients = 3000;
  int seconds = 20;
  long memory_mib = 24;
  int timeout = 10;  // the daemon's default receive time-out
  bool check = false;
  bool oom_ok = false;  // children may be OOM-killed; the server may not
  std::string quic;      // "random" or "own": the forged QUIC flood
  long rate = 300000;
};

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// "key value" lines of a cgroup file.
long keyed_value(const std::string &text, const std::string &key) {
  std::istringstream in(text);
  std::string k;
  long v = 0;
  while (in >> k >> v)
    if (k == key) return v;
  return 0;
}

// A memory cgroup of our own, v1 or v2, under the group this process is in.
struct memory_group {
  std::string dir, home;  // the new group, and the one this process came from
  bool v2 = false;

  bool make(long limit_bytes) {
    const std::string self = read_file("/proc/self/cgroup");
    std::istringstream lines(self);
    std::string line, v1_path, v2_path;
    while (std::getline(lines, line)) {
      const size_t a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1);
      if (controllers == "memory" || controllers.find("memory,") == 0 ||
          controllers.find(",memory") != std::string::npos)
        v1_path = line.substr(b + 1);
      if (line.compare(0, 3, "0::") == 0) v2_path = line.substr(b + 1);
    }
    const std::string tag = "/nilbeacon-flood-" + std::to_string(getpid());
    if (!v1_path.empty() && access("/sys/fs/cgroup/memory/memory.limit_in_bytes", F_OK) == 0) {
      home = "/sys/fs/cgroup/memory" + (v1_path == "/" ? "" : v1_path);
      dir = home + tag;
      if (mkdir(dir.c_str(), 0755) != 0) return false;
      write_file(dir + "/memory.swappiness", "0");
      if (!write_file(dir + "/memory.limit_in_bytes", std::to_string(limit_bytes))) return false;
      write_file(dir + "/memory.memsw.limit_in_bytes", std::to_string(limit_bytes));
      return true;
    }
    if (!v2_path.empty() && read_file("/sys/fs/cgroup/cgroup.controllers").find("memory") !=
                                std::string::npos) {
      v2 = true;
      home = "/sys/fs/cgroup" + (v2_path == "/" ? "" : v2_path);
      dir = "/sys/fs/cgroup" + tag;  // a sibling: the home group holds processes
      write_file("/sys/fs/cgroup/cgroup.subtree_control", "+memory");
      if (mkdir(dir.c_str(), 0755) != 0) return false;
      write_file(dir + "/memory.swap.max", "0");
      return write_file(dir + "/memory.max", std::to_string(limit_bytes));
    }
    return false;
  }
  bool enter() const { return write_file(dir + "/cgroup.procs", std::to_string(getpid())); }
  bool leave() const { return write_file(home + "/cgroup.procs", std::to_string(getpid())); }
  long usage() const {
    return atol(read_file(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes")).c_str());
  }
  long peak() const {  // 0 where the kernel keeps none
    return atol(read_file(dir + (v2 ? "/memory.peak" : "/memory.max_usage_in_bytes")).c_str());
  }
  long oom_kills() const {
    return keyed_value(read_file(dir + (v2 ? "/memory.events" : "/memory.oom_control")),
                       "oom_kill");
  }
  void remove() const {
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

int connect_nonblocking(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// One slow client: a connection that sends a byte now and then.
struct slow_client {
  int fd = -1;
  clock_type::time_point next;  // next byte, or next connection attempt
  bool got_reply = false;
  bool half_closed = false;  // the server has sent all it will
};

struct figures {
  long slow_connections = 0, slow_refused = 0, slow_answered = 0;
  long probes = 0, probes_answered = 0, probes_refused = 0, probes_late = 0;
  double probe_max_ms = 0;
  long peak_bytes = 0;
  long oom_kills = 0;
  long max_children = 0;
};

// One ordinary request: answered (a reply came) or refused (reset or end
// without a reply); the time it took either way.
void probe(int port, figures &fig) {
  const auto begin = clock_type::now();
  nbtest::Client c(port);
  std::string got;
  if (c.ok()) {
    c.send_all("GET /probe.gif HTTP/1.1\r\nHost: ad.example\r\n\r\n");
    c.half_close();
    got = c.read_to_eof(2s);
  }
  const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - begin).count();
  ++fig.probes;
  fig.probe_max_ms = std::max(fig.probe_max_ms, ms);
  if (ms > 1000) ++fig.probes_late;
  if (got == nbreply::gif())
    ++fig.probes_answered;
  else
    ++fig.probes_refused;
}

bool parse(int argc, char **argv, options &opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (a == "--bin" && (v = value()))
      opt.bin = v;
    else if (a == "--clients" && (v = value()))
      opt.clients = atoi(v);
    else if (a == "--seconds" && (v = value()))
      opt.seconds = atoi(v);
    else if (a == "--memory-mib" && (v = value()))
      opt.memory_mib = atol(v);
    else if (a == "--timeout" && (v = value()))
      opt.timeout = atoi(v);
    else if (a == "--check")
      opt.check = true;
    else if (a == "--oom-ok")
      opt.oom_ok = true;
    else if (a == "--quic" && (v = value()))
      opt.quic = v;
    else if (a == "--rate" && (v = value()))
      opt.rate = atol(v);
    else
      return false;
  }
  return !opt.bin.empty() && opt.clients > 0 && opt.seconds > 0 && opt.memory_mib > 0 &&
         (opt.quic.empty() || opt.quic == "random" || opt.quic == "own") && opt.rate > 0;
}

// The namespace's count of UDP datagrams dropped for a full socket buffer.
long udp_receive_buffer_errors() {
  std::istringstream in(read_file("/proc/net/snmp"));
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return atol(value.c_str());
  }
  return -1;
}

int quic_flood(const options &opt) {
  if (geteuid() != 0 || !nbtest::enter_private_netns()) {
    printf("flood: no network namespace with a raw socket here (needs root)\n");
    return 77;
  }
  nbtest::Daemon d;
  if (!d.start()) {
    fprintf(stderr, "flood: the daemon did not start:\n%s", d.log().c_str());
    return 2;
  }
  const uint32_t proven = htonl(INADDR_LOOPBACK + 1);
  if (!nbtest::prove_address(proven, d.port())) {
    fprintf(stderr, "flood: no TCP answer to the host to prove\n");
    return 2;
  }
  const auto how = opt.quic == "own" ? nbtest::forged_from::victim_address
                                     : nbtest::forged_from::random_sources;
  const long dropped_before = udp_receive_buffer_errors();
  std::atomic<bool> stop{false};
  // One thread writes about 150 000 datagrams a second to the raw socket.
  constexpr int forgers = 4;
  std::vector<nbtest::forgery> forged_by(forgers);
  std::vector<std::thread> forger;
  for (int i = 0; i < forgers; ++i)
    forger.emplace_back([&, i] {
      forged_by[static_cast<size_t>(i)] = nbtest::forge_initials(
          d.port(), opt.rate / forgers, std::chrono::seconds(opt.seconds) + 1s, how, proven,
          stop, static_cast<uint64_t>(i) + 1);
    });
  std::this_thread::sleep_for(500ms);  // the flood under way
  long tries = 0, answered = 0;
  const auto end = clock_type::now() + std::chrono::seconds(opt.seconds);
  while (clock_type::now() < end) {
    answered += nbtest::initial_answered(proven, d.port(),
                                         0xabcd000000000000u + static_cast<uint64_t>(tries), 100ms);
    ++tries;
    d.log();
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  nbtest::forgery forged;
  for (int i = 0; i < forgers; ++i) {
    forger[static_cast<size_t>(i)].join();
    forged.sent += forged_by[static_cast<size_t>(i)].sent;
    forged.seconds = std::max(forged.seconds, forged_by[static_cast<size_t>(i)].seconds);
  }
  const long dropped = udp_receive_buffer_errors() - dropped_before;
  const bool alive = d.wait_exit(1ms) == -1;
  const long req = alive ? nbtest::parse_stats(d.stats_line())["req"] : -1;
  d.stop();
  const double share =
      tries > 0 ? 100.0 * static_cast<double>(answered) / static_cast<double>(tries) : 0;
  const double forged_rate = forged.seconds > 0 ? static_cast<double>(forged.sent) / forged.seconds : 0;
  printf("flood: %s, forged QUIC Initials %s at %ld/s for %d s\n", opt.bin.c_str(),
         how == nbtest::forged_from::victim_address ? "under the proven host's address"
                                                    : "from random sources",
         opt.rate, opt.seconds);
  printf("flood: forged %ld in %.1f s (%.0f/s); dropped at the server's full socket %ld\n",
         forged.sent, forged.seconds, forged_rate, dropped);
  printf("flood: the proven host's Initials: %ld of %ld answered (%.1f %%); daemon %s, req %ld\n",
         answered, tries, share, alive ? "alive" : "GONE", req);
  const bool ok = alive && share >= 90.0 && forged_rate >= 0.9 * static_cast<double>(opt.rate);
  printf("flood: %s\n", ok ? "PASS" : "FAIL");
  return !opt.check || ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  options opt;
  if (!parse(argc, argv, opt)) {
    fprintf(stderr,
            "usage: flood --bin PATH [--clients N] [--seconds S] [--memory-mib M] "
            "[--timeout SECONDS] [--check] [--oom-ok]\n"
            "       flood --bin PATH --quic random|own [--rate N] [--seconds S] [--check]\n");
    return 2;
  }
  setenv("NILBEACON_BIN", opt.bin.c_str(), 1);
  if (!opt.quic.empty()) return quic_flood(opt);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(opt.clients) + 64) {
    fprintf(stderr, "flood: %d clients need more descriptors than the %lu allowed\n",
            opt.clients, static_cast<unsigned long>(files.rlim_cur));
    return 2;
  }

  memory_group group;
  if (geteuid() != 0 || !group.make(opt.memory_mib << 20)) {
    printf("flood: no memory cgroup can be made here (needs root and a memory controller)\n");
    group.remove();
    return 77;
  }
  // The daemon is started from inside the group, so that it and all its
  // children are charged to it; this process goes back at once.
  nbtest::Daemon d;
  if (!group.enter()) {
    group.remove();
    return 2;
  }
  const bool started = d.start({"-o", std::to_string(opt.timeout)});
  group.leave();
  if (!started) {
    fprintf(stderr, "flood: the daemon did not start:\n%s", d.log().c_str());
    d.stop();
    group.remove();
    return 2;
  }
  const long idle_bytes = group.usage();
  const int port = d.port();

  figures fig;
  std::vector<slow_client> slow(static_cast<size_t>(opt.clients));
  const auto begin = clock_type::now();
  const auto end = begin + std::chrono::seconds(opt.seconds);
  auto next_probe = begin + 250ms;
  char buf[4096];
  size_t start_at = 0;  // a hundred more clients each turn
  size_t log_seen = 0;
  while (clock_type::now() < end) {
    const auto now = clock_type::now();
    for (size_t i = 0; i < slow.size(); ++i) {
      slow_client &c = slow[i];
      if (c.fd < 0) {
        if (i >= start_at || now < c.next) continue;
        c.fd = connect_nonblocking(port);
        c.got_reply = c.half_closed = false;
        c.next = now;
        if (c.fd >= 0) ++fig.slow_connections;
        continue;
      }
      // Whatever came: a reply, the server's half-close (which a hostile
      // client ignores: it trickles on), or a reset.
      const ssize_t n = c.half_closed ? -1 : recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (!c.got_reply) ++fig.slow_answered;
        c.got_reply = true;
      } else if (n == 0 && c.got_reply) {
        c.half_closed = true;
      } else if (n == 0 || (n < 0 && !c.half_closed && errno != EAGAIN && errno != ENOTCONN)) {
        if (!c.got_reply) ++fig.slow_refused;
        close(c.fd);
        c.fd = -1;
        c.next = now + 1500ms;
        continue;
      }
      if (now >= c.next) {
        if (send(c.fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 || errno == EAGAIN ||
            errno == ENOTCONN) {
          c.next = now + 1500ms;
        } else {  // the server has ended the connection
          close(c.fd);
          c.fd = -1;
          c.next = now + 1500ms;
        }
      }
    }
    start_at = std::min(slow.size(), start_at + 100);
    // The daemon logs to its standard error: read it, or it blocks.
    while (d.log().size() != log_seen) log_seen = d.log().size();
    if (now >= next_probe) {
      probe(port, fig);
      next_probe = clock_type::now() + 250ms;
      fig.max_children = std::max(fig.max_children,
                                  static_cast<long>(nbtest::children_of(d.pid()).size()));
    }
    fig.peak_bytes = std::max(fig.peak_bytes, group.usage());

    std::this_thread::sleep_for(10ms);
  }
  for (slow_client &c : slow)
    if (c.fd >= 0) close(c.fd);
  fig.peak_bytes = std::max(fig.peak_bytes, group.peak());
  fig.oom_kills = group.oom_kills();
  const int ended = d.wait_exit(1ms);
  const bool alive = ended == -1;
  if (!alive) printf("flood: the daemon ended with status %d; its last lines:\n%s\n", ended,
                     d.log().substr(d.log().size() > 600 ? d.log().size() - 600 : 0).c_str());

  // Children live at most about two time-outs; then service must be whole.
  bool restored = false;
  const auto settle = clock_type::now() + std::chrono::seconds(2 * opt.timeout + 10);
  while (alive && !restored && clock_type::now() < settle) {
    restored = true;
    for (int i = 0; i < 20 && restored; ++i)
      restored = nbtest::get(port, "/after.gif") == nbreply::gif();
    if (!restored) std::this_thread::sleep_for(200ms);
  }
  long req = -1, sum = -1;
  if (alive) {
    const auto deadline = clock_type::now() + 10s;
    do {
      auto values = nbtest::parse_stats(d.stats_line());
      req = values["req"];
      sum = 0;
      for (std::string_view label : nbreply::outcome_labels) sum += values[std::string(label)];
      if (req == sum) break;
      std::this_thread::sleep_for(50ms);
    } while (clock_type::now() < deadline);
  }
  const size_t refusal_lines = d.log_count("children reached: connection refused");
  const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
  d.stop();
  group.remove();

  printf("flood: %s, %d slow clients for %d s, receive time-out %d s, memory limit %ld MiB\n",
         opt.bin.c_str(), opt.clients, opt.seconds, opt.timeout, opt.memory_mib);
  printf("flood: memory of the daemon and its children: idle %.1f MiB, peak %.1f MiB; "
         "OOM kills %ld; most children at once %ld\n",
         static_cast<double>(idle_bytes) / 1048576.0,
         static_cast<double>(fig.peak_bytes) / 1048576.0, fig.oom_kills, fig.max_children);
  printf("flood: slow connections %ld: %ld got a child (answered), %ld refused; "
         "refusal log lines %zu\n",
         fig.slow_connections, fig.slow_answered, fig.slow_refused, refusal_lines);
  printf("flood: ordinary requests %ld: %ld answered, %ld refused, %ld took over 1 s "
         "(slowest %.0f ms)\n",
         fig.probes, fig.probes_answered, fig.probes_refused, fig.probes_late, fig.probe_max_ms);
  printf("flood: afterwards: daemon %s, service %s, req %ld, sum of outcomes %ld (%.0f s in all)\n",
         alive ? "alive" : "GONE", restored ? "whole" : "NOT RESTORED", req, sum, seconds);

  const bool ok = opt.oom_ok ? alive && restored && req == sum
                            : alive && fig.oom_kills == 0 && fig.probes_late == 0 && restored &&
                                  req == sum && fig.peak_bytes < (opt.memory_mib << 20);
  printf("flood: %s\n", ok ? "PASS" : "FAIL");
  return !opt.check || ok ? 0 : 1;
}
