// SPDX-License-Identifier: MIT
// Test fixture for black-box tests: starts the real nilbeacon binary in the
// foreground on a free loopback port, collects its log lines from stderr,
// and talks to it over real sockets. Every wait is bounded in time.
#ifndef NILBEACON_TESTS_DAEMON_H
#define NILBEACON_TESTS_DAEMON_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "expected_replies.h"

namespace nbtest {

namespace msg = nbreply::msg;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string daemon_binary() {
  const char *env = getenv("NILBEACON_BIN");
  return env != nullptr && *env != '\0' ? env : NILBEACON_DEFAULT_BIN;
}

// Words of NILBEACON_WRAPPER (e.g. an emulator) put before the binary.
inline std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char *env = getenv("NILBEACON_WRAPPER");
  if (env == nullptr) return words;
  std::string word;
  for (const char *p = env;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return words;
}

inline bool is_root() { return geteuid() == 0; }

// The most connection children the server keeps at once, as its manual
// states; connections beyond are refused with a reset.
constexpr int child_limit = 96;

// Grandchildren (the daemon's connection children) are handed to the test
// process when the daemon ends, so that the test can reap them.
inline void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Asks `done` every `step` until it holds or the limit has passed; it asks
// at least once, so that a limit of 0 is a plain look.
inline bool wait_until(const std::function<bool()> &done,
                       std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = 2ms) {
  const auto deadline = clock_type::now() + limit;
  for (;;) {
    if (done()) return true;
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// A port that was free a moment ago on 127.0.0.1 for TCP and for UDP: the
// daemon binds each listening port's UDP twin too, and only warns when it
// cannot, so a port free for TCP alone starts a daemon without QUIC.
// 0 when none was found.
inline int free_port() {
  // A TCP port whose twin is taken stays held until the end, or the kernel
  // would hand out the same one again.
  std::vector<int> tried;
  int found = 0;
  for (int attempt = 0; attempt < 100 && found == 0; ++attempt) {
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    tried.push_back(tcp);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(tcp, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(tcp, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      break;  // no TCP port left
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    if (bind(udp, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
      found = ntohs(addr.sin_port);
    close(udp);
  }
  for (const int fd : tried) close(fd);
  return found;
}

// Moves the calling process into a network namespace of its own with the
// loopback interface up (root only). Each test runs in its own process.
inline bool enter_private_netns() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Runs the binary to its end with the given arguments (no fixture daemon):
// for command lines that must fail before anything starts.
struct run_result {
  int status = -1;  // exit status, or -1 when it did not end in time
  std::string out, err;
};

inline void drain_fd(int fd, std::string &into) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    into.append(chunk, static_cast<size_t>(n));
  }
}

// Before the exec, in the new process: its set-up of a test's own (false:
// give up, with exit status 125).
using before_exec = std::function<bool()>;

inline pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd,
                   uid_t as_uid = 0, gid_t as_gid = 0,
                   const before_exec &set_up = {}) {
  std::vector<std::string> words = wrapper_words();
  words.push_back(daemon_binary());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (as_uid != 0) {
      if (setgroups(0, nullptr) != 0 || setgid(as_gid) != 0 ||
          setuid(as_uid) != 0)
        _exit(126);
    }
    if (set_up && !set_up()) _exit(125);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

inline run_result run_to_end(const std::vector<std::string> &args,
                             std::chrono::milliseconds limit = 10s) {
  int out[2], err[2];
  if (pipe2(out, O_NONBLOCK) != 0 || pipe2(err, O_NONBLOCK) != 0) return {};
  run_result result;
  const pid_t pid = spawn(args, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  const auto deadline = clock_type::now() + limit;
  int wstatus = 0;
  bool ended = false;
  while (clock_type::now() < deadline) {
    drain_fd(out[0], result.out);
    drain_fd(err[0], result.err);
    if (waitpid(pid, &wstatus, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
  } else {
    result.status =
        WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  drain_fd(out[0], result.out);
  drain_fd(err[0], result.err);
  close(out[0]);
  close(err[0]);
  return result;
}

// The processes whose parent is `parent`, with their state letter from
// /proc (R, S, Z, ...): the daemon's connection children.
struct process_entry {
  pid_t pid;
  char state;
};

inline std::vector<process_entry> children_of(pid_t parent) {
  std::vector<process_entry> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent *entry = readdir(proc)) {
    char *end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) continue;  // ended meanwhile
    char text[1024];
    const size_t n = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const char *close_paren = strrchr(text, ')');
    char state = 0;
    long ppid = 0;
    if (close_paren != nullptr &&
        sscanf(close_paren + 1, " %c %ld", &state, &ppid) == 2 &&
        ppid == parent)
      found.push_back({static_cast<pid_t>(pid), state});
  }
  closedir(proc);
  return found;
}

// How the daemon's C library may word an errno value (strerror) or a
// resolver error (gai_strerror): the host's text, and musl's where it words
// it otherwise, as the static musl builds carry musl.
inline std::vector<std::string> error_wordings(int error,
                                               bool resolver = false) {
  static const std::map<int, const char *> musl_errors = {
      {EADDRINUSE, "Address in use"},
      {EADDRNOTAVAIL, "Address not available"},
      {EMFILE, "No file descriptors available"}};
  static const std::map<int, const char *> musl_resolver = {
      {EAI_SERVICE, "Unrecognized service"},
      {EAI_NONAME, "Name does not resolve"}};
  std::vector<std::string> wordings = {resolver ? gai_strerror(error)
                                                : strerror(error)};
  const auto &musl = resolver ? musl_resolver : musl_errors;
  if (const auto it = musl.find(error);
      it != musl.end() && wordings.front() != it->second)
    wordings.push_back(it->second);
  return wordings;
}

// Whether text holds before + one wording of the error + after.
inline bool holds_error(const std::string &text, const std::string &before,
                        int error, const std::string &after = "",
                        bool resolver = false) {
  for (const std::string &w : error_wordings(error, resolver))
    if (text.find(before + w + after) != std::string::npos) return true;
  return false;
}

// Whether a start-up failed because the port was taken meanwhile.
inline bool port_in_use(const std::string &log) {
  return holds_error(log, nbreply::msg::abort, EADDRINUSE, " - ");
}

// The daemons the tests have running: their pids are children of the test
// that are not orphans to wait for.
inline std::vector<pid_t> &live_daemons() {
  static std::vector<pid_t> pids;
  return pids;
}

// One running daemon.
class Daemon {
 public:
  Daemon() { become_subreaper(); }
  ~Daemon() { stop(); }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Starts "nilbeacon -f -p PORT [address] args..." on a free port and
  // waits until it listens. With listen_address empty no address is given.
  bool start(const std::vector<std::string> &args = {},
             const std::string &listen_address = "127.0.0.1", uid_t as_uid = 0,
             gid_t as_gid = 0) {
    return launch(1, args, listen_address, as_uid, as_gid).size() == 1;
  }

  // Starts "nilbeacon -f -p PORT1 ... -p PORTn 127.0.0.1 args..." on `count`
  // distinct free ports and waits until it listens on all; returns the
  // ports in their order (none when it did not start).
  std::vector<int> start_on_ports(int count,
                                  const std::vector<std::string> &args = {}) {
    return launch(count, args, "127.0.0.1", 0, 0);
  }

  // Has start() and start_on_ports() run set_up in the new process before
  // it executes the binary (a false return ends it with status 125).
  void set_up_with(before_exec set_up) { set_up_ = std::move(set_up); }

  // Starts the binary with exactly these arguments; does not wait.
  bool start_raw(const std::vector<std::string> &args, uid_t as_uid = 0,
                 gid_t as_gid = 0, const before_exec &set_up = {}) {
    log_.clear();
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    pid_ = spawn(args, -1, err[1], as_uid, as_gid, set_up);
    if (pid_ > 0) live_daemons().push_back(pid_);
    close(err[1]);
    err_fd_ = err[0];
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    return pid_ > 0;
  }

  // "Listening on" is logged before the server takes SIGTERM and SIGUSR1
  // for itself, and either signal kills it until then: waits until /proc
  // shows both blocked (read from the server's signal descriptor) or
  // caught, and the server waiting in its loop (false when that did not
  // happen in time). Under qemu-user SigCgt is the emulator's own mask,
  // caught from the start, so only the wait tells there.
  bool wait_for_handlers(std::chrono::milliseconds limit = 10s) {
    constexpr unsigned long long wanted =
        (1ULL << (SIGTERM - 1)) | (1ULL << (SIGUSR1 - 1));
    if (pid_ <= 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid_);
    const auto deadline = clock_type::now() + limit;
    do {
      unsigned long long blocked = 0, caught = 0;
      if (FILE *file = fopen((proc + "/status").c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, file) != nullptr) {
          unsigned long long mask = 0;
          if (sscanf(line, "SigBlk: %llx", &mask) == 1) blocked = mask;
          if (sscanf(line, "SigCgt: %llx", &mask) == 1) caught = mask;
        }
        fclose(file);
      }
      if (((blocked | caught) & wanted) == wanted && in_waiting_call(proc))
        return true;
      std::this_thread::sleep_for(1ms);
    } while (clock_type::now() < deadline);
    return false;
  }

  // The (first) port it listens on.
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Everything logged so far.
  const std::string &log() {
    pump(0ms);
    return log_;
  }

  // Waits until the log holds needle (counting from byte offset from).
  bool wait_for_log(std::string_view needle,
                    std::chrono::milliseconds limit = 5s, size_t from = 0) {
    const auto deadline = clock_type::now() + limit;
    for (;;) {
      if (log_.find(needle, from) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - clock_type::now());
      if (left <= 0ms) return false;
      if (!pump(std::min(left, std::chrono::milliseconds(50)))) {
        if (log_.find(needle, from) != std::string::npos) return true;
        if (err_fd_ < 0) return false;
      }
    }
  }

  // Number of times needle appears in the log.
  size_t log_count(std::string_view needle) {
    pump(0ms);
    size_t n = 0;
    for (size_t at = log_.find(needle); at != std::string::npos;
         at = log_.find(needle, at + 1))
      ++n;
    return n;
  }

  // Sends SIGUSR1 and returns the statistics line it logs (none once the
  // daemon has ended: its pid is no longer ours to signal).
  std::string stats_line(std::chrono::milliseconds limit = 5s) {
    if (pid_ <= 0) return {};
    const size_t from = log().size();
    kill(pid_, SIGUSR1);
    if (!wait_for_log(" hed\n", limit, from)) return {};
    const size_t end = log_.find(" hed\n", from);
    const size_t start = log_.rfind(": ", end) + 2;
    return log_.substr(start, end + 4 - start);
  }

  // Exit status once the daemon has ended, or -1 when it did not in time.
  // It looks at least once, so that a limit of 0 asks whether it has ended.
  int wait_exit(std::chrono::milliseconds limit = 5s) {
    if (pid_ <= 0) return exit_status_;
    const auto deadline = clock_type::now() + limit;
    int wstatus = 0;
    for (;;) {
      pump(0ms);
      if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        forget_pid();
        exit_status_ =
            WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        return exit_status_;
      }
      if (clock_type::now() >= deadline) return -1;
      std::this_thread::sleep_for(2ms);
    }
  }

  // Ends the daemon and then the children it left, and reaps them all.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (wait_exit(5s) < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        forget_pid();
      }
    }
    // The children hold the stderr pipe open: wait for them to finish.
    const auto deadline = clock_type::now() + 15s;
    while (err_fd_ >= 0 && clock_type::now() < deadline) pump(50ms);
    reap_orphans();
    if (err_fd_ >= 0) {
      close(err_fd_);
      err_fd_ = -1;
    }
  }

 private:
  // Starts the server on `count` distinct free ports (retrying when one was
  // taken meanwhile), waits until it listens on all, then for its signal
  // handlers; returns the ports, or none.
  std::vector<int> launch(int count, const std::vector<std::string> &args,
                          const std::string &listen_address, uid_t as_uid,
                          gid_t as_gid) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::vector<int> ports;
      std::vector<std::string> full = {"-f"};
      while (static_cast<int>(ports.size()) < count) {
        const int p = free_port();
        if (p == 0) return {};
        if (std::find(ports.begin(), ports.end(), p) != ports.end()) continue;
        ports.push_back(p);
        full.push_back("-p");
        full.push_back(std::to_string(p));
      }
      if (!listen_address.empty()) full.push_back(listen_address);
      full.insert(full.end(), args.begin(), args.end());
      port_ = ports.front();
      if (start_raw(full, as_uid, as_gid, set_up_) &&
          wait_for_listening(ports.size())) {
        wait_for_handlers();
        // A UDP twin taken meanwhile: the daemon runs, but without QUIC.
        if (!holds_error(log_, "]: " + nbreply::msg::quic_bind_failed,
                         EADDRINUSE, " - "))
          return ports;
      }
      const bool in_use =
          port_in_use(log_) ||
          holds_error(log_, "]: " + nbreply::msg::quic_bind_failed, EADDRINUSE,
                      " - ");
      stop();
      if (!in_use) return {};
    }
    return {};
  }

  // Waits until the log holds `count` "Listening on" messages.
  bool wait_for_listening(size_t count, std::chrono::milliseconds limit = 10s) {
    const std::string &listening = nbreply::msg::listening;
    size_t from = 0;
    for (size_t i = 0; i < count; ++i) {
      if (!wait_for_log(listening, limit, from)) return false;
      from = log_.find(listening, from) + listening.size();
    }
    return true;
  }

  // Whether /proc/PID/syscall shows the process blocked in one of the calls
  // a dispatcher loop waits in (as the host names them, which is what qemu
  // calls for the emulated program too). Where the file cannot be read, no
  // wait is seen and the signal masks alone decide.
  static bool in_waiting_call(const std::string &proc) {
    FILE *file = fopen((proc + "/syscall").c_str(), "r");
    if (file == nullptr) return true;
    long number = -1;
    errno = 0;
    const int got = fscanf(file, "%ld", &number);
    const int error = errno;
    fclose(file);
    if (got == EOF) return error == EACCES || error == EPERM;  // unreadable
    if (got != 1) return false;                                // "running"
    static const long waiting[] = {
#ifdef SYS_select
        SYS_select,
#endif
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
#ifdef SYS_epoll_pwait2
        SYS_epoll_pwait2,
#endif
        SYS_pselect6,     SYS_ppoll, SYS_epoll_pwait};
    return std::find(std::begin(waiting), std::end(waiting), number) !=
           std::end(waiting);
  }

  // Reads what stderr has (a bounded amount); false when nothing came
  // within wait.
  bool pump(std::chrono::milliseconds wait) {
    if (err_fd_ < 0) return false;
    pollfd pfd{err_fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return false;
    bool got = false;
    char chunk[8192];
    for (int round = 0; round < 64; ++round) {
      const ssize_t n = read(err_fd_, chunk, sizeof chunk);
      if (n > 0) {
        log_.append(chunk, static_cast<size_t>(n));
        got = true;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(err_fd_);
        err_fd_ = -1;
      }
      break;
    }
    return got;
  }

  // An orphan closes its stderr while it exits, a moment before it can be
  // reaped: waits (bounded) until no child is left but running daemons.
  static void reap_orphans() {
    const auto deadline = clock_type::now() + 5s;
    for (;;) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      bool left = false;
      for (const process_entry &p : children_of(getpid())) {
        const std::vector<pid_t> &live = live_daemons();
        if (std::find(live.begin(), live.end(), p.pid) == live.end())
          left = true;
      }
      if (!left || clock_type::now() >= deadline) return;
      std::this_thread::sleep_for(2ms);
    }
  }

  void forget_pid() {
    std::vector<pid_t> &live = live_daemons();
    live.erase(std::remove(live.begin(), live.end(), pid_), live.end());
    pid_ = -1;
  }

  before_exec set_up_;
  pid_t pid_ = -1;
  int port_ = 0;
  int err_fd_ = -1;
  int exit_status_ = -1;
  std::string log_;
};

// A client connection to 127.0.0.1:port (or another IPv4 address).
class Client {
 public:
  explicit Client(int port, const char *address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &addr.sin_addr);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { close_now(); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void half_close() { shutdown(fd_, SHUT_WR); }

  // Reads until the server closes its side (or the limit passes).
  std::string read_to_eof(std::chrono::milliseconds limit = 10s) {
    return receive(std::string::npos, limit);
  }

  // Reads until at least `n` bytes came, the server closed its side (then
  // *eof is set) or the limit passed.
  std::string receive(size_t n, std::chrono::milliseconds limit,
                      bool *eof = nullptr) {
    std::string got;
    const auto deadline = clock_type::now() + limit;
    char chunk[4096];
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - clock_type::now());
      if (left <= 0ms) break;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t r = recv(fd_, chunk, sizeof chunk, 0);
      if (r == 0 && eof != nullptr) *eof = true;
      if (r <= 0) break;
      got.append(chunk, static_cast<size_t>(r));
    }
    return got;
  }

  // Sets SO_LINGER 0 so that closing resets the connection.
  void reset_on_close() {
    linger lg{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }

  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A UDP socket of the test's own on 127.0.0.1, on the given port or (0)
// on one the kernel picks; ok() is false when the port could not be had
// (bound without SO_REUSEADDR, so a server cannot share it either).
class Udp {
 public:
  // On 127.0.0.1 unless another loopback address is given as the source:
  // the server keeps a QUIC budget per sender.
  explicit Udp(int port = 0, uint32_t source = INADDR_LOOPBACK) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(source);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Udp() {
    if (fd_ >= 0) close(fd_);
  }
  Udp(const Udp &) = delete;
  Udp &operator=(const Udp &) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  void send_to(int port, const std::string &datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, datagram.data(), datagram.size(), 0,
           reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  // The datagrams that arrive within the limit (the wait starts anew after
  // each one).
  std::vector<std::string> receive(std::chrono::milliseconds quiet) const {
    std::vector<std::string> got;
    char buf[2048];
    for (;;) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0) return got;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return got;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// Sends request, half-closes, and returns everything the server sent.
inline std::string talk(int port, std::string_view request) {
  Client c(port);
  if (!c.ok()) return "<connect failed>";
  c.send_all(request);
  c.half_close();
  return c.read_to_eof();
}

// Reads at least `n` bytes (or until the end or the limit).
inline std::string read_some(Client &c, size_t n,
                             std::chrono::milliseconds limit = 5s) {
  return c.receive(n, limit);
}

struct exchange_result {
  std::string bytes;
  bool eof = false;  // the server ended its side of the stream
};

// Sends request and reads until the server's end of stream, keeping the
// client's own side open: the reply must not wait for the client to close.
inline exchange_result exchange(int port, std::string_view request,
                                std::chrono::milliseconds limit = 5s) {
  exchange_result result;
  Client c(port);
  if (!c.ok() || !c.send_all(request)) return result;
  result.bytes = c.receive(std::string::npos, limit, &result.eof);
  return result;
}

// Sends request on fd, a connection of the caller's, half-closes and
// reads for at most limit, until the server closes; what it sent.
inline std::string talk_on(int fd, std::string_view request,
                           std::chrono::milliseconds limit = 2s) {
  std::string got;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return got;
  shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, 50) != 1) continue;
    char chunk[1024];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// 127.0.0.HOST, in network order: the test's own hosts on loopback.
inline in_addr_t loopback(int host) {
  return htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host) - 1);
}

// A socket from 127.0.0.HOST to the server, connecting (non-blocking).
inline int connect_from(int host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = loopback(host);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GET from 127.0.0.HOST; whether the whole GIF reply came within 2 s.
inline bool answered_from(int host, int port) {
  const int fd = connect_from(host, port);
  if (fd < 0) return false;
  pollfd out{fd, POLLOUT, 0};
  std::string got;
  if (poll(&out, 1, 2000) == 1)
    got = talk_on(fd, "GET /ad.gif HTTP/1.1\r\nHost: ads\r\n\r\n");
  close(fd);
  return got == nbreply::gif();
}

// A GET request for path with the given further header lines.
inline std::string get_request(std::string_view path,
                               std::string_view headers = "",
                               std::string_view host = "test") {
  std::string req = "GET ";
  req += path;
  req += " HTTP/1.1\r\nHost: ";
  req += host;
  req += "\r\n";
  req += headers;
  req += "\r\n";
  return req;
}

inline std::string get(int port, std::string_view path,
                       std::string_view headers = "") {
  return talk(port, get_request(path, headers));
}

// The counters of a statistics line, by label ("uts", "req", ... "hed").
inline std::map<std::string, long> parse_stats(const std::string &line) {
  std::map<std::string, long> values;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(", ", at);
    if (end == std::string::npos) end = line.size();
    const std::string item = line.substr(at, end - at);
    const size_t space = item.find(' ');
    if (space != std::string::npos)
      values[item.substr(space + 1)] = strtol(item.c_str(), nullptr, 10);
    at = end + 2;
  }
  return values;
}

// Polls the statistics until `done` holds for them (bounded); returns them.
inline std::map<std::string, long> stats_until(
    Daemon &d, const std::function<bool(std::map<std::string, long> &)> &done,
    std::chrono::milliseconds limit = 10s) {
  std::map<std::string, long> values;
  wait_until(
      [&] {
        values = parse_stats(d.stats_line());
        return done(values);
      },
      limit, 20ms);
  return values;
}

// Waits until every accepted connection has been reported.
inline std::map<std::string, long> all_reported(
    Daemon &d, long connections, std::chrono::milliseconds limit = 10s) {
  return stats_until(
      d,
      [&](auto &v) {
        return v["req"] == connections &&
               nbreply::outcome_sum(v) == connections;
      },
      limit);
}

// Waits until the daemon's statistics show `want` for `label` (the children
// report asynchronously); returns the last line seen.
inline std::string stats_when(Daemon &d, const std::string &label, long want,
                              std::chrono::milliseconds limit = 10s) {
  std::string line;
  wait_until(
      [&] {
        line = d.stats_line();
        return parse_stats(line)[label] == want;
      },
      limit, 20ms);
  return line;
}

// The numbers of one line of /proc/PID/status ("Uid:", "Gid:", "Groups:").
inline std::vector<long> status_ids(pid_t pid, const std::string &key) {
  std::vector<long> ids;
  FILE *file = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (file == nullptr) return ids;
  char line[1024];
  while (fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, key.c_str(), key.size()) != 0) continue;
    for (char *p = line + key.size(), *end = nullptr;; p = end) {
      const long id = strtol(p, &end, 10);
      if (end == p) break;
      ids.push_back(id);
    }
    break;
  }
  fclose(file);
  return ids;
}

// The server's connection children that have not ended.
inline std::vector<pid_t> live_children(pid_t server) {
  std::vector<pid_t> pids;
  for (const process_entry &p : children_of(server))
    if (p.state != 'Z') pids.push_back(p.pid);
  return pids;
}

// The first connection child of the server that shows up within the limit.
inline pid_t wait_for_child(pid_t server,
                            std::chrono::milliseconds limit = 10s) {
  pid_t child = -1;
  wait_until(
      [&] {
        const std::vector<pid_t> live = live_children(server);
        if (!live.empty()) child = live.front();
        return child > 0;
      },
      limit);
  return child;
}

// Waits until the server has at least n children that have not ended.
inline bool wait_for_children(pid_t server, size_t n,
                              std::chrono::milliseconds limit = 10s) {
  return wait_until([&] { return live_children(server).size() >= n; }, limit);
}

// Waits until the server has no child left, not even one to be reaped;
// false when one stayed.
inline bool no_children_left(Daemon &d, std::chrono::milliseconds limit = 15s) {
  return wait_until([&] { return children_of(d.pid()).empty(); }, limit, 10ms);
}

// Waits until the process is no running child of parent any more.
inline bool wait_gone(pid_t pid, pid_t parent,
                      std::chrono::milliseconds limit = 10s) {
  return wait_until(
      [&] {
        for (const pid_t p : live_children(parent))
          if (p == pid) return false;
        return true;
      },
      limit);
}

// Waits until the process has taken the given real user id.
inline bool wait_for_uid(pid_t pid, long uid,
                         std::chrono::milliseconds limit = 10s) {
  return wait_until(
      [&] {
        const std::vector<long> ids = status_ids(pid, "Uid:");
        return !ids.empty() && ids[0] == uid;
      },
      limit);
}

// The messages of a log from byte offset `from` on, each without its
// "nilbeacon[PID]: " prefix; statistics lines left out unless asked for.
inline std::vector<std::string> log_messages(const std::string &log,
                                             size_t from = 0,
                                             bool with_stats = false) {
  std::vector<std::string> messages;
  while (from < log.size()) {
    size_t end = log.find('\n', from);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(from, end - from);
    from = end + 1;
    const size_t prefix = line.find("]: ");
    if (line.rfind("nilbeacon[", 0) == 0 && prefix != std::string::npos)
      line.erase(0, prefix + 3);
    const bool is_stats = line.find(" uts, ") != std::string::npos &&
                          line.size() >= 4 &&
                          line.compare(line.size() - 4, 4, " hed") == 0;
    if (!is_stats || with_stats) messages.push_back(line);
  }
  return messages;
}

// The log's size once the server has reached its loop: everything of the
// start-up (such as the warnings of a failed account switch) lies before it.
inline size_t settled_log_size(Daemon &d) {
  d.stats_line();
  return d.log().size();
}

}  // namespace nbtest

#endif
