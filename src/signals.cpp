// SPDX-License-Identifier: MIT
// The signal descriptor, set up and served.

#include "signals.h"

#include <sys/signalfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace {

// The signals the server serves: blocked in the server, so that they wait
// on the descriptor, and unblocked in each child. Made once at start-up, so
// that a child does not fault in the code that makes a set.
sigset_t served_signals;

// SIGCHLD's action, for its flag: with SA_NOCLDWAIT the kernel releases an
// ended child in the child's own context, not in the server's wait, and
// still tells its end. Never run in the server: SIGCHLD stays blocked and
// is read from the descriptor.
extern "C" void child_ended(int) {}

// Whether the kernel releases ended children itself (SIGCHLD's action with
// SA_NOCLDWAIT, or SIGCHLD ignored); if neither could be set, the server
// collects them.
bool children_released = false;

// Whether an ended child is really released by the kernel: an emulator
// (qemu-user) takes the action but need not pass its flag on, and the
// children would stay as zombies. A child that ends at once tells: the
// wait finds no such child once it has been released, and collects it
// otherwise. Its SIGCHLD, blocked by now, is taken back.
bool kernel_releases_children() {
  const pid_t pid = fork();
  if (pid < 0) return false;  // collected after each SIGCHLD, then
  if (pid == 0) _exit(0);
  bool released = false;
  for (;;) {
    siginfo_t info;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) == 0) break;
    if (errno != EINTR) {
      released = true;
      break;
    }
  }
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const struct timespec now = {0, 0};
  sigtimedwait(&chld, nullptr, &now);
  return released;
}

void log_stats_line() {
  const stats_line line = get_stats(0, 0);
  log_msg(LOG_INFO, "%s", line.text);
}

}  // namespace

int open_signal_descriptor() {
  // Default actions, whatever the server inherited: a child, once it has
  // unblocked them, ends on SIGTERM and SIGUSR1.
  signal(SIGTERM, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  struct sigaction told;
  memset(&told, 0, sizeof told);
  told.sa_handler = child_ended;
  told.sa_flags = SA_NOCLDWAIT | SA_NOCLDSTOP;  // a stopped child is no end
  sigemptyset(&told.sa_mask);
  // It cannot fail with these arguments; if it did, SIGCHLD ignored would
  // still have the kernel release the children, and their ends without a
  // record would be found by checking the places alone. If that failed too,
  // SIGCHLD still comes, and collect_ended_children waits for the ended.
  children_released = sigaction(SIGCHLD, &told, nullptr) == 0 ||
                      signal(SIGCHLD, SIG_IGN) != SIG_ERR;
  sigemptyset(&served_signals);
  sigaddset(&served_signals, SIGTERM);
  sigaddset(&served_signals, SIGUSR1);
  sigaddset(&served_signals, SIGCHLD);
  int fd = -1;
  if (sigprocmask(SIG_BLOCK, &served_signals, nullptr) != 0 ||
      (fd = signalfd(-1, &served_signals, SFD_NONBLOCK | SFD_CLOEXEC)) < 0) {
    log_msg(LOG_ERR, "signalfd() error: %s", strerror(errno));
    exit(1);
  }
  if (children_released) children_released = kernel_releases_children();
  signal(SIGPIPE, SIG_IGN);
  return fd;
}

// Called when select reports the descriptor ready, so the read finds a
// signal and writes no errno.
int take_signal(int fd, struct signalfd_siginfo &info) {
  if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
    return 0;
  return static_cast<int>(info.ssi_signo);
}

void serve_signal(int sig) {
  if (sig != SIGTERM && sig != SIGUSR1) {
    log_msg(LOG_WARNING, "Ignoring unsupported signal number: %d", sig);
    return;
  }
  client_log_flush();
  log_stats_line();
  if (sig == SIGTERM) {
    // A further SIGTERM stays blocked until the end: one line, one exit.
    log_msg(LOG_NOTICE, "exit on SIGTERM");
    exit(0);
  }
}

void collect_ended_children() {
  if (children_released) return;
  // Each turn collects one ended child; none waits once all are collected.
  siginfo_t info;
  do {
    info.si_pid = 0;
  } while (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0);
}

void unblock_signals_in_child() {
  sigprocmask(SIG_UNBLOCK, &served_signals, nullptr);
}
