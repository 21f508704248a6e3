// SPDX-License-Identifier: MIT
// The benchmark's own load generator, for what wrk cannot do: a TLS
// ClientHello, a mix of request kinds over two ports, an exact number of
// connections, and connections held open so that live children can be
// measured. Closed loop: each of -c connections opens, sends its request,
// reads to end of file, closes and starts again at once.
//
//   loadgen --port P [--tls-port P] [--host A] [--kind gif|tls|mix|hold]
//           [-c N] [-t N] [-d SECONDS | -n COUNT] [--hello FILE]
//           [--timeout SECONDS]
//
// It prints one JSON object. Latency is from connect() to end of file, the
// time to first byte from the end of the request's send to the first reply
// byte. In hold mode it opens -c connections, reads each reply, prints
// "ready" and keeps them open until its standard input closes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The tls flag decides two things: which port start() connects to, and which first reply byte
// complete() accepts.
struct request_kind {
  std::string bytes;
  bool tls;
};

struct options {
  std::string host = "127.0.0.1";
  int port = 0;
  // Zero means no separate TLS port, so ClientHellos then go to port as well.
  int tls_port = 0;
  std::string kind = "gif";
  int conns = 64;
  int threads = 4;
  double duration = 0;
  // Above zero it takes precedence over duration: the run then ends when the requests are used up,
  // not at a time. The number is shared by all threads.
  long count = 0;
  double timeout = 5;
  std::string hello_file;
};

std::string http_get(const std::string &path) {
  return "GET " + path + " HTTP/1.1\r\nHost: ads.example\r\nUser-Agent: loadgen\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

// A ClientHello of its own for when none was captured: TLS 1.2 record,
// a few common suites, SNI ads.example.
std::string builtin_hello() {
  const unsigned char sni[] = "ads.example";
  std::string ext;
  // Leaves out the terminating NUL that sizeof counts, so the length is 11.
  const size_t name_len = sizeof sni - 1;
  // Appends the low 16 bits of v, high byte first, as TLS wants its numbers.
  auto u16 = [](std::string &s, size_t v) {
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
    s.push_back(static_cast<char>(v & 0xFF));
  };
  u16(ext, 0);  // server_name
  // The sizes nest: 11 bytes of name, plus 3 for its type and length, make a list of 14; the
  // list's own 2-byte length makes the extension 16.
  u16(ext, name_len + 5);
  u16(ext, name_len + 3);
  ext.push_back(0);
  u16(ext, name_len);
  ext.append(reinterpret_cast<const char *>(sni), name_len);
  std::string body;
  body += "\x03\x03";
  body.append(32, '\x42');  // random
  body.push_back(0);        // no session id
  const unsigned short suites[] = {0xC02F, 0xC030, 0xC02B, 0xC02C, 0x009E, 0x1301, 0x1302};
  u16(body, sizeof suites);
  for (unsigned short s : suites) u16(body, s);
  body += "\x01";  // one compression method: null
  // Zero bytes are pushed one at a time because appending a string literal would stop at the first
  // NUL.
  body.push_back(0);
  u16(body, ext.size());
  body += ext;
  std::string hs;
  hs.push_back(1);  // ClientHello
  // The handshake length has 24 bits: the top byte goes here and u16 adds the other two.
  hs.push_back(static_cast<char>((body.size() >> 16) & 0xFF));
  u16(hs, body.size());
  hs += body;
  std::string rec = "\x16\x03\x01";
  u16(rec, hs.size());
  return rec + hs;
}

std::vector<request_kind> make_kinds(const options &o, const std::string &hello) {
  if (o.kind == "tls") return {{hello, true}};
  if (o.kind == "gif" || o.kind == "hold") return {{http_get("/ads/banner_728x90.gif"), false}};
  // The mix: what a blocking resolver sends a router in a browsing session,
  // a quarter of it TLS.
  std::vector<request_kind> k;
  // Order matters, because workers walk the list by position. The ClientHellos stand at 1, 5, 9
  // and 13 of 16, so every fourth request is TLS, also across the wrap-around.
  k.push_back({http_get("/ads/banner_728x90.gif"), false});
  k.push_back({hello, true});
  k.push_back({http_get("/pixel/track.png?u=123&s=abc"), false});
  k.push_back({http_get("/js/analytics.js?v=3"), false});
  k.push_back({http_get("/p/1x1.gif?cb=98765"), false});
  k.push_back({hello, true});
  k.push_back({http_get("/generate_204"), false});
  k.push_back({http_get("/img/ad.jpg"), false});
  k.push_back({http_get("/click?r=1&url=https%3A%2F%2Fwww.example.org%2Farticle%3Fid%3D42"), false});
  k.push_back({hello, true});
  k.push_back({http_get("/favicon.ico"), false});
  k.push_back({http_get("/beacon/collect"), false});
  k.push_back({"HEAD /ads/x.gif HTTP/1.1\r\nHost: ads.example\r\nConnection: close\r\n\r\n", false});
  k.push_back({hello, true});
  // Content-Length must match the body, here the 11 bytes of hello=world.
  k.push_back({"POST /collect HTTP/1.1\r\nHost: ads.example\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello=world", false});
  k.push_back({http_get("/flash/movie.swf"), false});
  return k;
}

// idle has no descriptor, connecting waits for EPOLLOUT, reading has sent its request and waits
// for EPOLLIN, and held has had a reply and is out of the epoll set.
enum class phase { idle, connecting, reading, held };

// One slot of the closed loop, reused for one connection after another. Its address is stored in
// the epoll set, so it must not move while the worker runs.
struct connection {
  int fd = -1;
  phase state = phase::idle;
  const request_kind *kind = nullptr;
  clock_type::time_point start, sent;
  bool got_first = false;
  size_t got = 0;
  char first = 0;
};

struct thread_result {
  std::vector<uint32_t> latency_us, ttfb_us;
  long completed = 0, completed_in_window = 0, errors = 0, resets = 0, unexpected = 0;
};

// Requests handed out so far in count mode, by all workers together.
std::atomic<long> tickets{0};
// Goes up once for a connection that reaches held, and is not lowered again; main waits on it.
std::atomic<int> held_ready{0};
std::atomic<bool> release_held{false};

uint32_t micros(clock_type::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // Clamped so that a long interval sticks at the top, about 71 minutes, rather than wrapping to a
  // small number.
  return static_cast<uint32_t>(std::clamp<long long>(us, 0, UINT32_MAX));
}

// One thread's share of the connections, driven by an epoll loop of its own. It keeps references
// to the options and kinds, which must outlive it, and is good for one run(), which gives its
// results away and closes the epoll set.
class worker {
 public:
  worker(const options &o, const std::vector<request_kind> &kinds, int nconns, int index,
         clock_type::time_point deadline)
      : o_(o), kinds_(kinds), conns_(static_cast<size_t>(nconns)), seq_(static_cast<size_t>(index) * 5),
        deadline_(deadline) {
    addr_.sin_family = AF_INET;
    inet_pton(AF_INET, o.host.c_str(), &addr_.sin_addr);
  }

  thread_result run() {
    ep_ = epoll_create1(0);
    const bool hold = o_.kind == "hold";
    for (auto &c : conns_) start(c);
    epoll_event events[256];
    auto last_scan = clock_type::now();
    for (;;) {
      const auto now = clock_type::now();
      const bool stopping = o_.count == 0 && !hold && now >= deadline_;
      // No open connection is left, and start() found nothing more to begin. In hold mode this can
      // be a passing state, so the loop goes on until release.
      if (active_ == 0) {
        if (!hold || release_held) break;
      }
      // Connections still open two seconds after the deadline are closed below without being
      // counted as completed or as errors.
      if (stopping && now >= deadline_ + std::chrono::seconds(2)) break;  // stragglers
      if (hold && release_held) {
        for (auto &c : conns_) finish_quietly(c);
        break;
      }
      // The 50 ms limit lets the loop notice the deadline, a release or a time-out even when no
      // socket has an event.
      const int n = epoll_wait(ep_, events, 256, 50);
      // A connection has one descriptor in the set and so at most one event per batch; restarting
      // it in handle() cannot leave a stale event for it later in the batch.
      for (int i = 0; i < n; ++i) handle(*static_cast<connection *>(events[i].data.ptr), events[i].events);
      // Time-outs are looked for about every 200 ms, so one may be noticed up to a quarter of a
      // second late. The limit covers the whole exchange from connect(), and held connections are
      // exempt.
      if (clock_type::now() - last_scan > std::chrono::milliseconds(200)) {
        last_scan = clock_type::now();
        for (auto &c : conns_)
          if ((c.state == phase::connecting || c.state == phase::reading) &&
              last_scan - c.start > std::chrono::duration<double>(o_.timeout)) {
            ++r_.errors;
            drop(c);
            start(c);
          }
      }
    }
    for (auto &c : conns_) finish_quietly(c);
    close(ep_);
    return std::move(r_);
  }

 private:
  bool may_start() {
    if (o_.kind == "hold") return true;
    // fetch_add gives the value before the increment: with -n 3 the callers that get 0, 1 and 2
    // may start. A ticket is spent even if the attempt then fails.
    if (o_.count > 0) return tickets.fetch_add(1) < o_.count;
    return clock_type::now() < deadline_;
  }

  void start(connection &c) {
    // Wipes the slot, so the old descriptor must already be closed through drop().
    c = connection{};
    if (!may_start()) return;
    c.kind = &kinds_[seq_++ % kinds_.size()];
    sockaddr_in a = addr_;
    a.sin_port = htons(static_cast<uint16_t>(c.kind->tls && o_.tls_port != 0 ? o_.tls_port : o_.port));
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      ++r_.errors;
      return;
    }
    const int yes = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    c.start = clock_type::now();
    // active_ equals the number of slots with an open descriptor: raised here once the socket
    // exists, lowered in drop().
    ++active_;
    epoll_event ev{};
    ev.data.ptr = &c;
    const int rv = connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (rv == 0) {
      ev.events = EPOLLIN;
      // Registered before sending, since send_request() may drop this socket and put another in
      // the slot.
      epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
      send_request(c);
    } else if (errno == EINPROGRESS) {
      c.state = phase::connecting;
      ev.events = EPOLLOUT;
      epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    } else {
      ++r_.errors;
      drop(c);
    }
  }

  void send_request(connection &c) {
    const std::string &b = c.kind->bytes;
    // The request must go out in a single send; a short one counts as an error. MSG_NOSIGNAL turns
    // a closed peer into an error return instead of a fatal SIGPIPE.
    const ssize_t n = send(c.fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(b.size())) {
      ++r_.errors;
      drop(c);
      start(c);
      return;
    }
    c.sent = clock_type::now();
    c.state = phase::reading;
  }

  void handle(connection &c, uint32_t events) {
    if (c.state == phase::connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      // EPOLLOUT also comes when a non-blocking connect has failed; SO_ERROR tells which it was.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
        ++r_.errors;
        drop(c);
        start(c);
        return;
      }
      epoll_event ev{};
      ev.data.ptr = &c;
      ev.events = EPOLLIN;
      epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      send_request(c);
      return;
    }
    if (c.state != phase::reading) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (!c.got_first) {
          c.got_first = true;
          c.first = buf[0];
          r_.ttfb_us.push_back(micros(clock_type::now() - c.sent));
        }
        c.got += static_cast<size_t>(n);
        if (o_.kind == "hold") {
          c.state = phase::held;
          ++held_ready;
          // epoll is level-triggered here, so a server closing its side would otherwise wake the
          // loop again and again while the connection is held.
          epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
          return;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno != ECONNRESET) {
        ++r_.errors;
        drop(c);
        start(c);
        return;
      }
      // A reset is counted on top of the outcome: complete() adds an error if no byte had come, or
      // a completed request if some had.
      if (n < 0) ++r_.resets;  // reset after or instead of a reply
      complete(c);
      return;
    }
  }

  void complete(connection &c) {
    const auto now = clock_type::now();
    if (c.got == 0) {
      ++r_.errors;
    } else {
      const bool want_tls = c.kind->tls;
      // A ClientHello should be met with a TLS alert record, whose type byte is 0x15, and a plain
      // request with a line that begins HTTP. A wrong first byte still counts as completed.
      const bool ok = want_tls ? c.first == '\x15' : c.first == 'H';
      if (!ok) ++r_.unexpected;
      ++r_.completed;
      // Replies that end after the deadline count in completed and in the latencies, but not in
      // the rate.
      if (o_.count > 0 || now <= deadline_) ++r_.completed_in_window;
      r_.latency_us.push_back(micros(now - c.start));
    }
    drop(c);
    start(c);
  }

  // Harmless on a slot already closed: the descriptor test keeps active_ from being lowered twice.
  void drop(connection &c) {
    if (c.fd >= 0) {
      close(c.fd);  // also takes it out of the epoll set
      --active_;
    }
    c.fd = -1;
    c.state = phase::idle;
  }

  void finish_quietly(connection &c) {
    if (c.fd >= 0) drop(c);
  }

  const options &o_;
  const std::vector<request_kind> &kinds_;
  std::vector<connection> conns_;
  size_t seq_;
  clock_type::time_point deadline_;
  sockaddr_in addr_{};
  int ep_ = -1;
  int active_ = 0;
  thread_result r_;
};

// Takes the element at index p times n, rounded down: of 10 samples, 0.50 gives the sixth smallest
// and 0.99 the largest. It reorders v.
double percentile(std::vector<uint32_t> &v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: loadgen --port P [--tls-port P] [--host A] [--kind gif|tls|mix|hold] [-c N] [-t N]\n"
          "               [-d SECONDS | -n COUNT] [--hello FILE] [--timeout SECONDS]\n");
  exit(2);
}

}  // namespace

int main(int argc, char *argv[]) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char *v = argv[++i];
    if (a == "--port") o.port = atoi(v);
    else if (a == "--tls-port") o.tls_port = atoi(v);
    else if (a == "--host") o.host = v;
    else if (a == "--kind") o.kind = v;
    else if (a == "-c") o.conns = atoi(v);
    else if (a == "-t") o.threads = atoi(v);
    else if (a == "-d") o.duration = atof(v);
    else if (a == "-n") o.count = atol(v);
    else if (a == "--hello") o.hello_file = v;
    else if (a == "--timeout") o.timeout = atof(v);
    else usage();
  }
  if (o.port <= 0 || o.conns <= 0 || o.threads <= 0) usage();
  if (o.kind != "gif" && o.kind != "tls" && o.kind != "mix" && o.kind != "hold") usage();
  if (o.kind != "hold" && o.duration <= 0 && o.count <= 0) usage();
  if (o.duration > 600) o.duration = 600;  // never runs away
  // Gives every worker at least one connection.
  o.threads = std::min(o.threads, o.conns);

  std::string hello = builtin_hello();
  if (!o.hello_file.empty()) {
    std::ifstream f(o.hello_file, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A file that is missing or empty leaves the built-in ClientHello in use.
    if (!s.empty()) hello = s;
  }
  const auto kinds = make_kinds(o, hello);

  const auto t0 = clock_type::now();
  const auto deadline = o.count > 0 || o.kind == "hold"
                            ? t0 + std::chrono::seconds(600)
                            : t0 + std::chrono::duration_cast<clock_type::duration>(
                                       std::chrono::duration<double>(o.duration));
  // Sized before any thread starts, so each thread can write its own element without a lock; they
  // are read after the joins.
  std::vector<thread_result> results(static_cast<size_t>(o.threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    // The remainder goes to the first threads: 10 connections on 4 threads make 3, 3, 2 and 2.
    const int n = o.conns / o.threads + (t < o.conns % o.threads ? 1 : 0);
    threads.emplace_back([&, t, n] {
      worker w(o, kinds, n, t, deadline);
      results[static_cast<size_t>(t)] = w.run();
    });
  }
  if (o.kind == "hold") {
    // Wait until every connection has its reply (or 10 s), then report and
    // hold until told to let go.
    const auto until = clock_type::now() + std::chrono::seconds(10);
    // After 10 seconds the number printed may be below -c, so the reader should check it.
    while (held_ready < o.conns && clock_type::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    printf("ready %d\n", held_ready.load());
    // Output to a pipe is buffered, so without the flush a waiting parent would not see the line.
    fflush(stdout);
    char c;
    // Input is thrown away; end of file or a read error ends the hold.
    while (read(0, &c, 1) > 0) {
    }
    release_held = true;
  }
  for (auto &t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();

  thread_result all;
  for (auto &r : results) {
    all.latency_us.insert(all.latency_us.end(), r.latency_us.begin(), r.latency_us.end());
    all.ttfb_us.insert(all.ttfb_us.end(), r.ttfb_us.begin(), r.ttfb_us.end());
    all.completed += r.completed;
    all.completed_in_window += r.completed_in_window;
    all.errors += r.errors;
    all.resets += r.resets;
    all.unexpected += r.unexpected;
  }
  // A timed run divides by the time asked for, to match the count that stops at the deadline: 2000
  // replies with -d 10 make 200 per second, even if stragglers stretch the run to 11.
  const double window = o.count > 0 ? elapsed : o.duration;
  const double rate = o.kind == "hold" ? 0 : static_cast<double>(all.completed_in_window) / window;
  const double p50 = percentile(all.latency_us, 0.50), p99 = percentile(all.latency_us, 0.99);
  const double pmax = all.latency_us.empty() ? 0 : *std::max_element(all.latency_us.begin(), all.latency_us.end());
  const double t50 = percentile(all.ttfb_us, 0.50), t99 = percentile(all.ttfb_us, 0.99);
  printf(
      "{\"completed\": %ld, \"rate\": %.1f, \"elapsed_s\": %.3f, \"errors\": %ld, \"resets\": %ld, "
      "\"unexpected\": %ld, \"p50_us\": %.0f, \"p99_us\": %.0f, \"max_us\": %.0f, \"ttfb_p50_us\": %.0f, "
      "\"ttfb_p99_us\": %.0f}\n",
      all.completed, rate, elapsed, all.errors, all.resets, all.unexpected, p50, p99, pmax, t50, t99);
  // Failed requests do not change the exit status; they show in the JSON counts.
  return 0;
}
