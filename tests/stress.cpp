// SPDX-License-Identifier: MIT
// stress: a load generator for nilbeacon. Starts the daemon on two loopback
// ports, opens many connections at a fixed concurrency with a mix of every
// request kind (one per outcome counter), checks every reply byte for byte,
// then waits for the children's records and checks that nothing was lost:
// req equals the connections made and the sum of the outcome counters, each
// counter equals the requests of its kind, no child (and no zombie) is left,
// the log holds only the expected lines, and the parent's memory did not
// grow. Built and run by tests/test_stress.sh (3 000 connections) and
// bench/stress.sh (20 000 and more).
//
//   stress --bin PATH [--connections N] [--concurrency C] [--quiet]
//
// Exit status 0 when every check held, 1 when one failed, 2 on a setup error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The black-box tests' helpers; the daemon is named by --bin, which goes to
// them as NILBEACON_BIN.
#define NILBEACON_DEFAULT_BIN "nilbeacon"
#include "daemon.h"
#include "expected_replies.h"

namespace {

namespace msg = nbreply::msg;

using nbtest::clock_type;
using namespace std::chrono_literals;

struct options {
  std::string bin;
  long connections = 20000;
  int concurrency = 64;  // below the daemon's limit of 96 children
  long warmup = 0;       // 0: a tenth of the connections, at most 1000
  int receive_timeout = 1;
  long mem_slack_kb = 64;
  long max_seconds = 900;
  bool quiet = false;
};

int failures = 0;

void failure(const std::string &what) {
  ++failures;
  if (failures <= 20) fprintf(stderr, "stress: FAIL: %s\n", what.c_str());
  if (failures == 20) fprintf(stderr, "stress: (further failures not shown)\n");
}

// Failure messages show at most this much of a reply.
constexpr size_t shown_bytes = 200;

// ---------------------------------------------------------------- kinds

enum class how { send, silent, close_at_once };

struct request {
  std::string bytes;
  how action = how::send;
  std::string reply;  // the exact bytes expected, unless check is set
  int check = 0;      // 1: HTML statistics page, 2: text page
};

struct kind {
  const char *label;  // the outcome counter it raises
  request (*make)(long index);
};

std::string get(const std::string &path) {
  return nbtest::get_request(path, "", "stress");
}

request plain(std::string bytes, const std::string &reply) {
  request r;
  r.bytes = std::move(bytes);
  r.reply = reply;
  return r;
}

const kind kinds[] = {
    {"err", [](long) { return plain("\r\n", ""); }},
    {"tmo",
     [](long) {
       request r;
       r.action = how::silent;
       return r;
     }},
    {"cls",
     [](long) {
       request r;
       r.action = how::close_at_once;
       return r;
     }},
    {"nou", [](long) { return plain("GET\r\n\r\n", nbreply::empty_page()); }},
    {"pth",
     [](long i) {
       return plain(get("x" + std::to_string(i) + ".gif"),
                    nbreply::empty_page());
     }},
    {"nfe",
     [](long i) {
       return plain(get("/banner/" + std::to_string(i)), nbreply::empty_page());
     }},
    {"ufe",
     [](long) { return plain(get("/style.css"), nbreply::empty_page()); }},
    {"gif",
     [](long i) {
       return plain(get("/ad/" + std::to_string(i) + ".gif?x=1"),
                    nbreply::gif());
     }},
    {"bad",
     [](long) {
       return plain("get /a.gif HTTP/1.1\r\n\r\n", nbreply::reply_501());
     }},
    {"txt",
     [](long) { return plain(get("/tracker.js"), nbreply::empty_page()); }},
    {"jpg", [](long) { return plain(get("/photo.JPEG"), nbreply::jpg()); }},
    {"png",
     [](long) { return plain(get("http://ads.test/x.png"), nbreply::png()); }},
    {"swf", [](long) { return plain(get("/movie.swf"), nbreply::swf()); }},
    {"ico", [](long) { return plain(get("/favicon.ico"), nbreply::ico()); }},
    {"ssl",
     [](long) {
       return plain(nbreply::client_hello(), nbreply::tls_alert(49));
     }},
    {"sta",
     [](long) {
       request r = plain(get("/servstats"), "");
       r.check = 1;
       return r;
     }},
    {"stt",
     [](long) {
       request r = plain(get("/servstats.txt"), "");
       r.check = 2;
       return r;
     }},
    {"204",
     [](long) { return plain(get("/generate_204"), nbreply::reply_204()); }},
    {"rdr",
     [](long i) {
       const std::string n = std::to_string(i);
       return plain(get("/click?u=http%3A%2F%2Fh" + n + ".test%2Fp"),
                    nbreply::redirect("http://h" + n + ".test/p"));
     }},
    {"pst",
     [](long) {
       return plain("POST /submit HTTP/1.1\r\nContent-length: 5\r\n\r\nhello",
                    nbreply::reply_501());
     }},
    {"hed",
     [](long) {
       return plain("HEAD /a.gif HTTP/1.1\r\n\r\n", nbreply::reply_501());
     }},
};
constexpr size_t kind_count = std::size(kinds);
static_assert(kind_count == std::size(nbreply::outcome_labels));

// ---------------------------------------------------------------- daemon

// The daemon under load, and its log split into lines as far as it came.
struct watched {
  nbtest::Daemon daemon;
  std::vector<int> ports;
  size_t parsed = 0;  // how far the log has been split into lines
  std::vector<std::string> stats_lines;
  std::map<std::string, long> messages;  // counts of the expected kinds
  std::vector<std::string> unexpected;

  pid_t pid() const { return daemon.pid(); }
};

// The messages a healthy run may log, by what they start with.
const std::string expected_messages[] = {
    msg::listening,
    msg::exit_on_sigterm,
    msg::no_method,
    msg::fail_general_request,
    msg::fail_general_handler,
    msg::no_url,
    msg::invalid_path,
    msg::unknown_method,
    // Started without root the switch to the account fails and is logged.
    "setgroups ",
    "setgid ",
    "setuid ",
    // Without CAP_SYS_RESOURCE the server cannot take its own OOM score
    // down, and says so once.
    "cannot lower the server's OOM score: ",
};

// Reads what the daemon logged and sorts its new lines.
void read_log(watched &w) {
  const std::string &log = w.daemon.log();
  for (;;) {
    const size_t nl = log.find('\n', w.parsed);
    if (nl == std::string::npos) return;
    const std::string line = log.substr(w.parsed, nl - w.parsed);
    w.parsed = nl + 1;
    const size_t colon = line.find("]: ");
    if (line.compare(0, 10, "nilbeacon[") != 0 || colon == std::string::npos) {
      w.unexpected.push_back(line);
      continue;
    }
    const std::string msg = line.substr(colon + 3);
    if (nbreply::check_stats_line(msg).empty()) {
      w.stats_lines.push_back(msg);
      continue;
    }
    if (msg.find(" version: ") != std::string::npos &&
        w.messages["version"] == 0) {
      ++w.messages["version"];
      continue;
    }
    // Lines the shared budget held back are told as a count.
    constexpr char dropped_tail[] = " lines caused by clients not logged";
    if (msg.size() > strlen(dropped_tail) &&
        msg.compare(msg.size() - strlen(dropped_tail), std::string::npos,
                    dropped_tail) == 0) {
      w.messages["dropped"] += atol(msg.c_str());
      continue;
    }
    bool known = false;
    for (const std::string &m : expected_messages) {
      if (msg.compare(0, m.size(), m) == 0) {
        ++w.messages[m];
        known = true;
        break;
      }
    }
    if (!known) w.unexpected.push_back(line);
  }
}

void signal_daemon(const watched &w, int sig) {
  if (w.pid() > 0) kill(w.pid(), sig);  // never -1: that is every process
}

bool start_daemon(watched &w, const options &opt) {
  w.ports =
      w.daemon.start_on_ports(2, {"-o", std::to_string(opt.receive_timeout)});
  if (w.ports.size() != 2) {
    fprintf(stderr, "stress: the daemon did not start:\n%s\n",
            w.daemon.log().c_str());
    return false;
  }
  read_log(w);
  return true;
}

// Asks for the statistics line (SIGUSR1) and returns its values.
std::map<std::string, long> query_stats(watched &w) {
  const std::string line = w.daemon.stats_line(10s);
  read_log(w);
  if (line.empty()) {
    failure("no statistics line after SIGUSR1");
    return {};
  }
  return nbtest::parse_stats(line);
}

using nbreply::outcome_sum;

struct proc_memory {
  long rss_kb = -1, data_kb = -1, size_kb = -1;
};

proc_memory read_memory(pid_t pid) {
  proc_memory m;
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return m;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    long v = 0;
    if (sscanf(line, "VmRSS: %ld", &v) == 1) m.rss_kb = v;
    if (sscanf(line, "VmData: %ld", &v) == 1) m.data_kb = v;
    if (sscanf(line, "VmSize: %ld", &v) == 1) m.size_kb = v;
  }
  fclose(f);
  return m;
}

// The processes whose parent is pid, with their states.
struct child_census {
  long alive = 0, zombies = 0;
};

child_census children_of(pid_t pid) {
  child_census c;
  for (const nbtest::process_entry &p : nbtest::children_of(pid)) {
    ++c.alive;
    if (p.state == 'Z') ++c.zombies;
  }
  return c;
}

// ---------------------------------------------------------------- load

struct connection {
  int fd = -1;
  size_t kind = 0;
  long index = 0;
  request req;
  size_t sent = 0;
  bool connected = false;
  std::string got;
  clock_type::time_point deadline;
};

struct run_figures {
  long done = 0;
  long held_max = 0;      // connections open at once, at most
  long children_max = 0;  // daemon's children alive at once, at most
  long zombies_seen = 0;
  long sigusr1_sent = 0;
  std::vector<long> per_kind = std::vector<long>(kind_count, 0);
};

bool check_reply(const connection &c) {
  const std::string &got = c.got;
  std::string wrong;
  if (c.req.check != 0) {
    std::string line;
    wrong = nbreply::check_stats_page(got, c.req.check == 1, &line);
  } else if (got != c.req.reply) {
    wrong = "expected " + nbreply::printable(c.req.reply, shown_bytes) +
            " got " + nbreply::printable(got, shown_bytes);
  }
  if (wrong.empty()) return true;
  failure(std::string("reply to ") + kinds[c.kind].label + " #" +
          std::to_string(c.index) + ": " + wrong);
  return false;
}

void finish(connection &c, int epfd, run_figures &fig, long &open_now) {
  if (c.fd >= 0) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    --open_now;
  }
  ++fig.done;
}

// Runs `total` connections, `concurrency` at a time, kinds in a shuffled
// round robin so that every kind appears in every stretch of the run.
bool run_load(watched &d, long total, int concurrency, long first_index,
              run_figures &fig, const options &opt, bool signals) {
  std::vector<size_t> order;
  for (long i = 0; i < total; ++i)
    order.push_back(static_cast<size_t>(i) % kind_count);
  std::mt19937 rng(static_cast<unsigned>(first_index + 12345));
  std::shuffle(order.begin(), order.end(), rng);

  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};

  std::vector<connection> slots(static_cast<size_t>(concurrency));
  std::vector<size_t> free_slots;
  for (size_t s = 0; s < slots.size(); ++s) free_slots.push_back(s);
  long started = 0, open_now = 0;
  const long done_before = fig.done;
  const auto run_deadline =
      clock_type::now() + std::chrono::seconds(opt.max_seconds);
  auto next_census = clock_type::now();
  const long signal_every = std::max<long>(total / 20, 50);

  while (fig.done - done_before < total) {
    const auto now = clock_type::now();
    if (now > run_deadline) {
      failure("the run did not end within --max-seconds");
      break;
    }
    while (started < total && !free_slots.empty()) {
      const size_t s = free_slots.back();
      free_slots.pop_back();
      connection &c = slots[s];
      c = connection{};
      c.kind = order[static_cast<size_t>(started)];
      c.index = first_index + started;
      c.req = kinds[c.kind].make(c.index);
      c.deadline = now + 30s;
      ++started;
      ++fig.per_kind[c.kind];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) {
        failure(std::string("socket: ") + strerror(errno));
        ++fig.done;
        free_slots.push_back(s);
        continue;
      }
      ++open_now;
      // Spread the client side over a few loopback addresses so that
      // TIME_WAIT entries of earlier connections never run out ports.
      const int yes = 1;
      setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr.s_addr =
          htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(c.index % 8));
      bind(c.fd, reinterpret_cast<sockaddr *>(&src), sizeof src);
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      dst.sin_port = htons(
          static_cast<uint16_t>(d.ports[static_cast<size_t>(c.index % 2)]));
      if (connect(c.fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0 &&
          errno != EINPROGRESS) {
        failure(std::string("connect: ") + strerror(errno));
        finish(c, epfd, fig, open_now);
        free_slots.push_back(s);
        continue;
      }
      ev.events = EPOLLOUT;
      ev.data.u64 = s;
      epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev);
      if (signals && started % signal_every == 0) {
        signal_daemon(d, SIGUSR1);
        ++fig.sigusr1_sent;
      }
    }
    fig.held_max = std::max(fig.held_max, open_now);

    if (now >= next_census) {
      if (d.daemon.wait_exit(0ms) != -1) {
        failure("the daemon ended during the run");
        close(epfd);
        return false;
      }
      const child_census census = children_of(d.pid());
      fig.children_max = std::max(fig.children_max, census.alive);
      fig.zombies_seen = std::max(fig.zombies_seen, census.zombies);
      next_census = now + 250ms;
    }

    epoll_event events[256];
    const int n = epoll_wait(epfd, events, 256, 50);
    read_log(d);  // so that the daemon never waits on a full log pipe
    for (int k = 0; k < n; ++k) {
      const size_t s = events[k].data.u64;
      connection &c = slots[s];
      if (c.fd < 0) continue;
      bool done = false;
      if (!c.connected) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          failure(std::string("connect: ") + strerror(soerr));
          done = true;
        } else {
          c.connected = true;
          if (c.req.action == how::close_at_once) {
            done = true;  // nothing is expected back
          } else {
            ev.events =
                c.req.action == how::silent ? EPOLLIN : EPOLLOUT | EPOLLIN;
            ev.data.u64 = s;
            epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
          }
        }
      }
      if (!done && c.connected && c.req.action == how::send &&
          c.sent < c.req.bytes.size()) {
        const ssize_t w = send(c.fd, c.req.bytes.data() + c.sent,
                               c.req.bytes.size() - c.sent, MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) {
          failure(std::string("send: ") + strerror(errno));
          done = true;
        }
        if (!done && c.sent == c.req.bytes.size()) {
          shutdown(c.fd, SHUT_WR);
          ev.events = EPOLLIN;
          ev.data.u64 = s;
          epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (!done && c.connected &&
          (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        char chunk[4096];
        for (;;) {
          const ssize_t r = recv(c.fd, chunk, sizeof chunk, 0);
          if (r > 0) {
            c.got.append(chunk, static_cast<size_t>(r));
            continue;
          }
          if (r == 0) {
            check_reply(c);
            done = true;
          } else if (errno != EAGAIN) {
            failure(std::string("recv on ") + kinds[c.kind].label + ": " +
                    strerror(errno));
            done = true;
          }
          break;
        }
      }
      if (done) {
        finish(c, epfd, fig, open_now);
        free_slots.push_back(s);
      }
    }

    const auto later = clock_type::now();
    for (size_t s = 0; s < slots.size(); ++s) {
      connection &c = slots[s];
      if (c.fd >= 0 && later > c.deadline) {
        failure(std::string("no end of reply within 30 s for ") +
                kinds[c.kind].label);
        finish(c, epfd, fig, open_now);
        free_slots.push_back(s);
      }
    }
  }
  close(epfd);
  return true;
}

// Waits until every connection is accounted for by a record, or until no
// child is left and the figures stand still; returns the last statistics.
std::map<std::string, long> settle(watched &d, long connections) {
  std::map<std::string, long> values, previous;
  const auto deadline = clock_type::now() + 60s;
  do {
    values = query_stats(d);
    if (values["req"] == connections && outcome_sum(values) == connections)
      break;
    values.erase("uts");
    if (values == previous && children_of(d.pid()).alive == 0) break;
    previous = values;
    std::this_thread::sleep_for(300ms);
  } while (clock_type::now() < deadline);
  return values;
}

bool parse_args(int argc, char **argv, options &opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char * {
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    const char *v = nullptr;
    if (a == "--quiet") {
      opt.quiet = true;
    } else if ((a == "--bin") && (v = value())) {
      opt.bin = v;
    } else if (a == "--connections" && (v = value())) {
      opt.connections = atol(v);
    } else if (a == "--concurrency" && (v = value())) {
      opt.concurrency = atoi(v);
    } else if (a == "--warmup" && (v = value())) {
      opt.warmup = atol(v);
    } else if (a == "--receive-timeout" && (v = value())) {
      opt.receive_timeout = atoi(v);
    } else if (a == "--mem-slack-kb" && (v = value())) {
      opt.mem_slack_kb = atol(v);
    } else if (a == "--max-seconds" && (v = value())) {
      opt.max_seconds = atol(v);
    } else {
      return false;
    }
  }
  return !opt.bin.empty() && opt.connections > 0 && opt.concurrency > 0 &&
         opt.receive_timeout > 0;
}

}  // namespace

int main(int argc, char **argv) {
  options opt;
  if (!parse_args(argc, argv, opt)) {
    fprintf(stderr,
            "usage: stress --bin PATH [--connections N] [--concurrency C] "
            "[--warmup N]\n"
            "              [--receive-timeout S] [--mem-slack-kb K] "
            "[--max-seconds S] [--quiet]\n");
    return 2;
  }
  if (opt.warmup == 0)
    opt.warmup = std::min<long>(1000, std::max<long>(opt.connections / 10, 42));
  signal(SIGPIPE, SIG_IGN);
  setenv("NILBEACON_BIN", opt.bin.c_str(), 1);
  // A sanitizer build keeps freed blocks in quarantine, which would show as
  // growth of the parent's memory; let it reuse them at once.
  const char *asan = getenv("ASAN_OPTIONS");
  std::string asan_options =
      asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  asan_options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < static_cast<rlim_t>(opt.concurrency) + 64) {
    fprintf(stderr, "stress: too few descriptors for concurrency %d\n",
            opt.concurrency);
    return 2;
  }

  // Children the daemon leaves behind are handed to us (the Daemon helper
  // makes this process their subreaper), so that we see them.
  watched d;
  if (!start_daemon(d, opt)) return 2;

  // Warm-up: every code path of the parent runs once before its memory is
  // taken as the baseline.
  run_figures fig;
  const auto t0 = clock_type::now();
  run_load(d, opt.warmup, std::min(opt.concurrency, 50), 0, fig, opt, false);
  std::map<std::string, long> values = settle(d, opt.warmup);
  query_stats(d);
  const proc_memory before = read_memory(d.pid());

  const auto t1 = clock_type::now();
  run_load(d, opt.connections, opt.concurrency, opt.warmup, fig, opt, true);
  const auto t2 = clock_type::now();
  const long total = opt.warmup + opt.connections;
  values = settle(d, total);
  const auto t3 = clock_type::now();

  // Nothing lost: every connection was counted once and reported once, each
  // kind in its own counter.
  if (values["req"] != total)
    failure("req " + std::to_string(values["req"]) + " but " +
            std::to_string(total) + " connections made");
  if (outcome_sum(values) != values["req"])
    failure("req " + std::to_string(values["req"]) +
            " but the outcome counters sum to " +
            std::to_string(outcome_sum(values)));
  for (size_t k = 0; k < kind_count; ++k) {
    const long want = fig.per_kind[k];
    if (values[kinds[k].label] != want)
      failure(std::string(kinds[k].label) + " is " +
              std::to_string(values[kinds[k].label]) + ", want " +
              std::to_string(want));
  }

  // No child left behind, not even a zombie: the server reaps every child
  // it is told of (between its end and the server's next turn a child is
  // a zombie, so some are seen during the run).
  child_census census = children_of(d.pid());
  const auto child_deadline = clock_type::now() + 15s;
  while ((census.alive > 0 || census.zombies > 0) &&
         clock_type::now() < child_deadline) {
    std::this_thread::sleep_for(50ms);
    census = children_of(d.pid());
  }
  if (census.alive > 0 || census.zombies > 0)
    failure(std::to_string(census.alive) +
            " children of the daemon still there (" +
            std::to_string(census.zombies) + " zombies)");

  // The parent's memory: the same after the run as before it.
  query_stats(d);
  const proc_memory after = read_memory(d.pid());
  if (before.rss_kb < 0 || after.rss_kb < 0) {
    failure("cannot read the daemon's memory figures");
  } else {
    if (after.rss_kb - before.rss_kb > opt.mem_slack_kb)
      failure("parent resident memory grew from " +
              std::to_string(before.rss_kb) + " to " +
              std::to_string(after.rss_kb) + " kB");
    if (after.data_kb - before.data_kb > opt.mem_slack_kb)
      failure("parent data segment grew from " +
              std::to_string(before.data_kb) + " to " +
              std::to_string(after.data_kb) + " kB");
  }

  // SIGTERM: one last line, the exit message, status 0.
  signal_daemon(d, SIGTERM);
  const int status = d.daemon.wait_exit(10s);
  if (status == -1)
    failure("the daemon did not end on SIGTERM");
  else if (status != 0)
    failure("the daemon ended with status " + std::to_string(status));
  // Kills it if it is still there, collects what its children still logged
  // and reaps them.
  d.daemon.stop();
  read_log(d);

  // The log: only expected lines, each kind as often as its requests.
  for (const std::string &line : d.unexpected)
    failure("unexpected log line: " + nbreply::printable(line, shown_bytes));
  const auto count_of = [&](const char *label) {
    for (size_t k = 0; k < kind_count; ++k)
      if (strcmp(kinds[k].label, label) == 0) return fig.per_kind[k];
    return 0L;
  };
  const struct {
    const std::string &message;
    const char *label;
  } logged[] = {
      {msg::no_method, "err"},
      {msg::fail_general_request, "err"},
      {msg::fail_general_handler, "err"},
      {msg::no_url, "nou"},
      {msg::invalid_path, "pth"},
      {msg::unknown_method, "bad"},
  };
  // Each kind at most as often as its requests; those not logged are all
  // told in the counts of dropped lines.
  long lines_due = 0, lines_logged = 0;
  for (const auto &l : logged) {
    lines_due += count_of(l.label);
    lines_logged += d.messages[l.message];
    if (d.messages[l.message] > count_of(l.label))
      failure("\"" + l.message + "\" logged " +
              std::to_string(d.messages[l.message]) + " times for " +
              std::to_string(count_of(l.label)) + " requests");
  }
  if (lines_logged + d.messages["dropped"] != lines_due)
    failure(std::to_string(lines_logged) + " lines logged and " +
            std::to_string(d.messages["dropped"]) + " told as dropped for " +
            std::to_string(lines_due) + " due");
  if (d.messages[msg::exit_on_sigterm] != 1)
    failure("\"" + msg::exit_on_sigterm + "\" not logged once");
  if (fig.sigusr1_sent > 0 && d.stats_lines.empty())
    failure("no statistics line logged");

  const double load_s = std::chrono::duration<double>(t2 - t1).count();
  const double settle_s = std::chrono::duration<double>(t3 - t2).count();
  const double all_s = std::chrono::duration<double>(t3 - t0).count();
  printf(
      "stress: %ld connections (%ld warm-up + %ld) at concurrency %d in %.1f s "
      "(main run %.1f s, %.0f connections/s; records settled %.2f s later)\n",
      total, opt.warmup, opt.connections, opt.concurrency, all_s, load_s,
      static_cast<double>(opt.connections) / load_s, settle_s);
  printf(
      "stress: held at once: %ld connections, %ld daemon children; zombies "
      "seen: %ld\n",
      fig.held_max, fig.children_max, fig.zombies_seen);
  printf(
      "stress: req %ld, sum of outcomes %ld; SIGUSR1 during the load: %ld "
      "sent, %zu lines\n",
      values["req"], outcome_sum(values), fig.sigusr1_sent,
      d.stats_lines.size());
  printf(
      "stress: parent memory before/after: RSS %ld/%ld kB, data %ld/%ld kB, "
      "size %ld/%ld kB\n",
      before.rss_kb, after.rss_kb, before.data_kb, after.data_kb,
      before.size_kb, after.size_kb);
  if (!opt.quiet) {
    printf("stress: per kind:");
    for (size_t k = 0; k < kind_count; ++k)
      printf(" %s %ld", kinds[k].label, fig.per_kind[k]);
    printf("\n");
  }
  printf("stress: %s (%d failures)\n", failures == 0 ? "PASS" : "FAIL",
         failures);
  return failures == 0 ? 0 : 1;
}
