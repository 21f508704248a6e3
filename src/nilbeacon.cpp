// SPDX-License-Identifier: MIT
// nilbeacon: answers requests for blocked advertising and tracking content
// at once with the smallest valid reply. One single-threaded parent, one
// forked child per connection, results back through a pipe.
//
// This file is the spine: start-up as its steps, the dispatcher loop as its
// steps, and the child's side of a fork. What each step works on lives in a
// file of its own.

#include <alloca.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bounded_log.h"
#include "children.h"
#include "listen_sockets.h"
#include "log.h"
#include "privileges.h"
#include "quic.h"
#include "server.h"
#include "settings.h"
#include "signals.h"
#include "socket_handler.h"
#include "startup_heap.h"
#include "util.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define NILBEACON_LEAK_CHECK 1
#endif

namespace {

// Back-off of the listening sockets after accept fails for want of a
// resource (descriptors, memory): short at first, never longer than a
// second, so that service resumes soon after the condition ends.
constexpr long accept_backoff_first_ms = 10;
constexpr long accept_backoff_max_ms = 1000;

// Connections accepted in one turn of the loop at most, so that results
// and signals are not kept waiting behind a flood.
constexpr int accept_batch = 8;

// A child ends without the exit handlers: they would only flush copies of
// the parent's stdio buffers, and walking them faults in pages of code and
// data the child otherwise never touches, once per connection.
[[noreturn]] void end_child() {
#ifdef NILBEACON_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  _exit(0);
}

// Closes a connection with a reset, so that the client fails at once
// instead of waiting for a reply that will not come.
void refuse(int fd) {
  const struct linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

// Descriptors 0 to 2 are kept taken, on the null device if they came closed,
// so that no socket becomes standard input or a log line's destination.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // The lowest free descriptor is this one, the lower ones being taken.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
        open("/dev/null", O_RDWR) < 0)
      return;
  }
}

// Detached only once listening, so that a port or address that cannot be
// had is reported on the terminal and in the exit status.
void detach_unless_foreground(const settings &s) {
  if (s.do_foreground == 0 && daemon(0, 0) != 0) {
    log_msg(LOG_ERR, "failed to daemonize, exit: %s", strerror(errno));
    exit(1);
  }
}

void open_result_pipe(server &srv) {
  if (pipe(srv.pipefd) != 0) {
    log_msg(LOG_ERR, "pipe() error: %s", strerror(errno));
    exit(1);
  }
  if (!set_nonblocking(srv.pipefd[0])) {
    log_msg(LOG_ERR, "fcntl() error setting O_NONBLOCK on read end of pipe: %s",
            strerror(errno));
    exit(1);
  }
  watch(srv, srv.pipefd[0]);
}

// What the loop keeps between its turns, all in its own frame.
struct loop_state {
  fd_set ready;     // what the last select reported, not yet served
  int ready_count;  // bits still set in ready
  // The counters live here, on the page of stack that the parent copies
  // after each fork anyway.
  stats_counters stats;
  child_table children;
  // While accept fails for want of a resource the listening sockets rest.
  long rest_ms;     // 0: not resting; else the length of this rest
  long backoff_ms;  // the length of the last rest, 0 after a success
  struct timespec rest_start;
  reply_budget quic;
  // Written for each connection, so here, on the page each fork copies.
  proven_addresses proven;
};

// The child's side of a fork: it keeps only its connection and the pipe's
// write end, answers, and ends.
[[noreturn]] __attribute__((noinline)) void run_child(const server &srv,
                                                      int new_fd,
                                                      int32_t place) {
  // First of all, so that a SIGTERM or SIGUSR1 meant for this child, sent
  // as soon as it shows, ends it instead of waiting blocked.
  unblock_signals_in_child();
  const settings &s = *srv.config;
  // Every listening socket: a child that held one would keep its port
  // bound, and its clients waiting, after the server has ended.
  for (int i = 0; i < s.num_ports; ++i) {
    close(srv.sockfds[i]);
    if (srv.quicfds[i] >= 0) close(srv.quicfds[i]);
  }
  close(srv.pipefd[0]);
  close(srv.signal_fd);
  // Only now, holding nothing but its connection and the pipe's write end:
  // raising the score may make the child dumpable for a moment, open to
  // every process of its account, which must find no port it could take.
  // Until then the child has the server's score, and the kernel would take
  // the server, the larger, before it: a few system calls long.
  raise_child_oom_score();
  socket_handler(s.argc, s.argv, new_fd, s.select_timeout, srv.pipefd[1], place,
                 s.stats_url, s.stats_text_url, s.do_204, s.do_redirect,
                 s.ssl_alert);
  end_child();
}

// Out of descriptors or memory: the listening socket stays ready, and
// retrying at once would spin, so the listeners rest, longer each time.
void begin_rest(loop_state &st) {
  st.backoff_ms =
      st.backoff_ms == 0 ? accept_backoff_first_ms : st.backoff_ms * 2;
  if (st.backoff_ms > accept_backoff_max_ms)
    st.backoff_ms = accept_backoff_max_ms;
  st.rest_ms = st.backoff_ms;
  get_time(&st.rest_start);
}

// After a child was killed for want of memory the kernel frees the memory
// of the children it kills late, and forking again at once would take what
// is still in use: the listeners rest that long, whatever the limit says.
constexpr long oom_pause_ms = 1000;

void pause_after_oom_kill(loop_state &st) {
  if (!st.children.paused) return;
  st.children.paused = false;
  st.rest_ms = oom_pause_ms;
  get_time(&st.rest_start);
}

// Accepts one connection on sockfd and hands it to a new child, or refuses
// it when no place can be had; false when there was none to accept. A
// retry (the listener was not reported ready for it) that finds nothing
// counts nothing.
bool accept_connection(const server &srv, loop_state &st, int sockfd,
                       bool retry) {
  struct sockaddr_in their_addr;
  socklen_t sin_size = sizeof their_addr;
  const int new_fd = accept(
      sockfd, reinterpret_cast<struct sockaddr *>(&their_addr), &sin_size);
  if (new_fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (retry) return false;
      counter_inc(st.stats.count);  // the pending connection went away
      counter_inc(st.stats.cls);
      return false;
    }
    const int accept_errno = errno;
    log_bounded(accept_log, "accept: %s", strerror(accept_errno));
    if (accept_errno != ECONNABORTED && accept_errno != EINTR) begin_rest(st);
    return false;
  }
  st.backoff_ms = 0;
  counter_inc(st.stats.count);
  const uint32_t addr = their_addr.sin_addr.s_addr;
  // The handshake is done: the address is its sender's own.
  struct timespec accepted_at;
  get_time(&accepted_at);
  record_proof(st.proven, addr, to_ns(accepted_at));

  child_table &t = st.children;
  const bool room =
      t.held < t.limit || make_room(srv.pipefd[0], t, st.stats, addr);
  pause_after_oom_kill(st);
  const int place = room ? free_place_at(t) : -1;
  if (place < 0) {
    refuse(new_fd);
    counter_inc(st.stats.err);
    log_bounded(full_log,
                "connection limit of %d children reached: connection refused",
                t.limit);
    return true;
  }
  const pid_t pid = fork();
  if (pid == 0) run_child(srv, new_fd, place_tag(place, t.order));
  if (pid < 0) {
    const int fork_errno = errno;
    refuse(new_fd);
    counter_inc(st.stats.err);  // no record will come for it
    log_bounded(fork_log, "fork: %s", strerror(fork_errno));
    return true;
  }
  if (place_of(t, pid) != nullptr) {
    forget_reused_pid(srv.pipefd[0], t, st.stats, pid);
    pause_after_oom_kill(st);
  }
  take_place(t, place, pid, addr, clock_ms());
  close(new_fd);
  return true;
}

// Waits in select for what is ready; a time-out only while the listeners
// rest, a bounded log has repeats to tell, the log keeps lines the logger
// was too busy for, or living children are due a check for ends untold.
void wait_for_ready(const server &srv, loop_state &st) {
  for (;;) {
    long wait_ms = flush_bounded_logs();
    const long client_wait_ms = flush_client_log();
    if (client_wait_ms >= 0 && (wait_ms < 0 || client_wait_ms < wait_ms))
      wait_ms = client_wait_ms;
    const long kept_wait_ms = log_send_kept();
    if (kept_wait_ms >= 0 && (wait_ms < 0 || kept_wait_ms < wait_ms))
      wait_ms = kept_wait_ms;
    // Children's ends that no record or signal told.
    long scan_ms = scan_due_ms(st.children);
    if (scan_ms == 0) {
      scan_children(srv.pipefd[0], st.children, st.stats);
      pause_after_oom_kill(st);
      scan_ms = scan_due_ms(st.children);
    }
    if (scan_ms >= 0 && (wait_ms < 0 || scan_ms < wait_ms)) wait_ms = scan_ms;
    if (st.rest_ms > 0) {
      struct timespec now;
      get_time(&now);
      const long left = st.rest_ms - elapsed_ms(st.rest_start, now);
      if (left <= 0)
        st.rest_ms = 0;
      else if (wait_ms < 0 || left < wait_ms)
        wait_ms = left;
    }
    struct timeval wait_left = {
        wait_ms / 1000, static_cast<suseconds_t>(wait_ms % 1000) * 1000};
    st.ready = srv.readfds;
    if (st.rest_ms > 0)
      for (int i = 0; i < srv.config->num_ports; ++i)
        FD_CLR(srv.sockfds[i], &st.ready);
    st.ready_count = select(srv.nfds, &st.ready, nullptr, nullptr,
                            wait_ms >= 0 ? &wait_left : nullptr);
    if (st.ready_count > 0) return;
    if (st.ready_count < 0 && errno != EINTR) {
      log_msg(LOG_ERR, "main select() error: %s", strerror(errno));
      exit(1);
    }
  }
}

// Takes a ready descriptor from st.ready: in the set, first found.
bool take_ready(loop_state &st, int fd) {
  if (fd < 0 || !FD_ISSET(fd, &st.ready)) return false;
  FD_CLR(fd, &st.ready);
  --st.ready_count;
  return true;
}

// Serves one ready descriptor, listening sockets in port order first.
void serve_one_ready(const server &srv, loop_state &st) {
  const settings &s = *srv.config;
  for (int i = 0; i < s.num_ports; ++i) {
    if (!take_ready(st, srv.sockfds[i])) continue;
    // Connections arrive in bursts (a page pulls a dozen ads at once): a
    // few more are taken while they wait, saving a select each.
    // Asked with poll, since an accept that fails with EAGAIN writes errno,
    // which costs the server a copied page after each fork.
    for (int k = 0; k < accept_batch; ++k) {
      if (k > 0) {
        struct pollfd waiting = {srv.sockfds[i], POLLIN, 0};
        if (poll(&waiting, 1, 0) != 1) break;
      }
      if (!accept_connection(srv, st, srv.sockfds[i], k > 0) || st.rest_ms > 0)
        break;
    }
    return;
  }
  for (int i = 0; i < s.num_ports; ++i)
    if (take_ready(st, srv.quicfds[i]))
      return answer_quic(srv.quicfds[i], st.quic, st.proven, st.stats);
  if (take_ready(st, srv.pipefd[0])) {
    read_results(srv.pipefd[0], st.children);
    return;
  }
  if (take_ready(st, srv.signal_fd)) {
    // One signal a turn; the descriptor stays ready while more wait.
    // SIGCHLD is one pending bit however many children ended: ends that
    // came while it was pending are found by checking the places.
    struct signalfd_siginfo info;
    const int sig = take_signal(srv.signal_fd, info);
    if (sig == SIGCHLD) {
      note_child_end(srv.pipefd[0], st.children, st.stats,
                     static_cast<pid_t>(info.ssi_pid), info.ssi_code,
                     info.ssi_status);
      collect_ended_children();
      return pause_after_oom_kill(st);
    }
    if (sig != 0) serve_signal(sig);
    return;
  }
  log_msg(LOG_WARNING,
          "select() returned a value of %d but no file descriptors of "
          "interest are ready for read",
          st.ready_count);
  st.ready_count = 0;
}

// Waits for connections, results and signals for the rest of the process's
// life: one child per connection, one record per child.
[[noreturn]] __attribute__((noinline)) void dispatcher_loop(const server &srv) {
  loop_state st = {};
  start_children(st.children);
  counters = &st.stats;
  for (;;) {
    if (st.ready_count <= 0) wait_for_ready(srv, st);
    serve_one_ready(srv, st);
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  settings config;
  if (!scan_command_line(argc, argv, config)) usage(argv[0]);

  open_standard_descriptors();
  log_open();
  client_log_init();
  char *version_string = get_version(argc, argv);
  if (version_string == nullptr) exit(1);
  log_msg(LOG_INFO, "%s", version_string);
  free(version_string);

  server srv = {};
  srv.config = &config;
  FD_ZERO(&srv.readfds);
  open_listening_sockets(srv);
  open_quic_sockets(srv);
  detach_unless_foreground(config);
  report_listening(srv);
  lower_server_oom_score();
  srv.signal_fd = open_signal_descriptor();
  drop_privileges(config.user);
  learn_child_oom_score_path();
  watch(srv, srv.signal_fd);
  open_result_pipe(srv);
  end_startup_allocations();

  // The loop's frame (the counters with it) and what it calls for one
  // connection take well under a page of stack. Started at the top of a
  // page they stay in that page, so that after each fork the parent copies
  // one page of stack, and not two whenever the randomised stack happens to
  // put them across a boundary. Measured: without this, 6 of 18 starts took
  // 2.00 page faults per connection instead of 1.00.
  char here;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void *to_page_top = alloca(reinterpret_cast<uintptr_t>(&here) % page);
  asm volatile("" : : "r"(to_page_top) : "memory");
  dispatcher_loop(srv);
}
