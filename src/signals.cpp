// SPDX-License-Identifier: MIT
// The signal pipe and the signal descriptor, set up and served.

#include "signals.h"

#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "util.h"

int signal_pipe[2] = {-1, -1};

namespace {

pid_t server_pid;

// The handler of SIGTERM and SIGUSR1 in the server: it only notes the
// signal for the loop.
extern "C" void signal_handler(int sig) {
  if (getpid() != server_pid) {
    // A child between its fork and its reset: end it as the default would.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(sig);
  if (write(signal_pipe[1], &byte, 1) < 0) {
    // The pipe is full of signals not yet served; nothing better to do.
  }
  errno = saved_errno;
}

// SIGCHLD's action, for its flag: with SA_NOCLDWAIT the kernel releases an
// ended child in the child's own context, not in the server's wait, and
// still tells its end. Never run: SIGCHLD stays blocked and is read from
// its descriptor.
extern "C" void child_ended(int) {}

void log_stats_line() {
  char *stats_string = get_stats(0, 0);
  log_msg(LOG_INFO, "%s",
          stats_string != nullptr ? stats_string : " <asprintf error>");
  free(stats_string);
}

// The work of one SIGTERM or SIGUSR1, run by the dispatcher loop.
void serve_signal(int sig) {
  if (sig != SIGTERM && sig != SIGUSR1) {
    log_msg(LOG_WARNING, "Ignoring unsupported signal number: %d", sig);
    return;
  }
  if (sig == SIGTERM) signal(SIGTERM, SIG_IGN);
  client_log_flush();
  log_stats_line();
  if (sig == SIGTERM) {
    log_msg(LOG_NOTICE, "exit on SIGTERM");
    exit(0);
  }
}

}  // namespace

void serve_signal_pipe() {
  unsigned char sigs[64];
  const ssize_t n = read(signal_pipe[0], sigs, sizeof sigs);
  for (ssize_t i = 0; i < n; ++i) serve_signal(sigs[i]);
}

void open_signal_pipe(server &srv) {
  server_pid = getpid();
  if (pipe(signal_pipe) != 0 || !set_nonblocking(signal_pipe[0]) ||
      !set_nonblocking(signal_pipe[1])) {
    log_msg(LOG_ERR, "signal pipe() error: %s", strerror(errno));
    exit(1);
  }
  watch(srv, signal_pipe[0]);
}

int install_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = signal_handler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0) {
    log_msg(LOG_ERR, "SIGTERM %s", strerror(errno));
    exit(1);
  }
  int child_fd = -1;
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  struct sigaction told;
  memset(&told, 0, sizeof told);
  told.sa_handler = child_ended;
  told.sa_flags = SA_NOCLDWAIT | SA_NOCLDSTOP;  // a stopped child is no end
  sigemptyset(&told.sa_mask);
  if (sigprocmask(SIG_BLOCK, &child_signal, nullptr) != 0 ||
      sigaction(SIGCHLD, &told, nullptr) != 0 ||
      (child_fd = signalfd(-1, &child_signal, SFD_NONBLOCK | SFD_CLOEXEC)) <
          0) {
    log_msg(LOG_WARNING, "SIGCHLD %s", strerror(errno));
    // Ignored, the kernel still releases the children; their ends without
    // a record are then found by checking the places.
    signal(SIGCHLD, SIG_IGN);
    sigprocmask(SIG_UNBLOCK, &child_signal, nullptr);
  }
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) {
    log_msg(LOG_ERR, "SIGUSR1 %s", strerror(errno));
    exit(1);
  }
  signal(SIGPIPE, SIG_IGN);
  return child_fd;
}

void reset_signals_in_child() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  close(signal_pipe[0]);
  close(signal_pipe[1]);
}
