// SPDX-License-Identifier: MIT
// What the dispatcher loop works with: the descriptors set up at start-up,
// and the settings.
#ifndef NILBEACON_SERVER_H
#define NILBEACON_SERVER_H

#include <fcntl.h>
#include <sys/select.h>

#include "settings.h"

// What the dispatcher loop works with, all set up before it starts.
struct server {
  const settings *config;
  fd_set readfds;  // the listening and QUIC sockets, the result pipe, the
                   // signal descriptor
  int nfds;
  int sockfds[max_ports];
  int quicfds[max_ports];  // UDP on the same port, -1 where none
  int pipefd[2];
  int signal_fd;  // SIGTERM, SIGUSR1 and SIGCHLD as a descriptor
  // Why a port's QUIC socket could not be had, told once detached: the
  // call that failed (null: none did) and its error.
  const char *quic_failed_call[max_ports];
  const char *quic_failed_error[max_ports];
};

inline void watch(server &srv, int fd) {
  FD_SET(fd, &srv.readfds);
  if (fd >= srv.nfds) srv.nfds = fd + 1;
}

[[nodiscard]] inline bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

#endif
