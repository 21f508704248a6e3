// SPDX-License-Identifier: MIT
// Opening the listening and QUIC sockets, and telling where the server
// listens.

#include "listen_sockets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace {

// Connections the kernel queues for accept. A LAN host that opens
// thousands of connections at once overflows a queue of 128 (the parent
// refuses them at its pace, not the burst's), and every ordinary client
// whose SYN is dropped then waits a second for its retransmission; queued
// connections cost the kernel little and are served in a few milliseconds.
constexpr int listen_backlog = 1024;

// The address query for one kind of socket: IPv4, every local address
// unless one is given.
struct addrinfo address_query(const settings &s, int socktype) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype;
  if (s.use_ip == 0) hints.ai_flags = AI_PASSIVE;
  return hints;
}

// "Listening on" for the first `count` ports. In the foreground each is
// logged as its socket opens. A server that detaches says it once detached,
// by the process that serves (the first has ended by then, and its id in
// these lines would name nothing), or, when a later port fails, by the one
// process there is, before the failure.
void log_port_listening(const settings &s, int i) {
  log_msg(LOG_NOTICE, "Listening on %s:%s:%s", s.ifname, s.ip_addr, s.ports[i]);
}

void log_listening(const settings &s, int count) {
  if (s.do_foreground != 0) return;
  for (int i = 0; i < count; ++i) log_port_listening(s, i);
}

}  // namespace

void open_listening_sockets(server &srv) {
  const settings &s = *srv.config;
  const struct addrinfo hints = address_query(s, SOCK_STREAM);
  const int yes = 1;
  for (int i = 0; i < s.num_ports; ++i) {
    const char *port = s.ports[i];
    if (!port_number_valid(port)) {
      log_listening(s, i);
      log_msg(LOG_ERR, "Abort: Port out of range (1 to 65535) - %s:%s:%s",
              s.ifname, s.ip_addr, port);
      exit(1);
    }
    struct addrinfo *servinfo = nullptr;
    const int rv = getaddrinfo(s.use_ip != 0 ? s.ip_addr : nullptr, port,
                               &hints, &servinfo);
    if (rv != 0) {
      log_listening(s, i);
      log_msg(LOG_ERR, "getaddrinfo: %s", gai_strerror(rv));
      exit(1);
    }
    const int sockfd = socket(servinfo->ai_family, servinfo->ai_socktype,
                              servinfo->ai_protocol);
    if (sockfd <= 0 ||
        setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        setsockopt(sockfd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0 ||
        (s.use_if != 0 &&
         setsockopt(sockfd, SOL_SOCKET, SO_BINDTODEVICE, s.ifname,
                    static_cast<socklen_t>(strlen(s.ifname))) != 0) ||
        bind(sockfd, servinfo->ai_addr, servinfo->ai_addrlen) != 0 ||
        listen(sockfd, listen_backlog) != 0 || !set_nonblocking(sockfd)) {
      const int bind_errno = errno;
      log_listening(s, i);
      errno = bind_errno;
      log_msg(LOG_ERR, "Abort: %s - %s:%s:%s", strerror(errno), s.ifname,
              s.ip_addr, port);
      exit(1);
    }
    srv.sockfds[i] = sockfd;
    watch(srv, sockfd);
    freeaddrinfo(servinfo);
    if (s.do_foreground != 0) log_port_listening(s, i);
  }
}

namespace {

// Forged Initials come in bursts (a sender writes dozens at once), and the
// socket's usual buffer holds about 90 of them: a burst that comes while
// the server is answering the last one overflows it, and the kernel drops
// a proven host's Initials with the burst. quic_receive_buffer holds about
// 220; filled only under a flood, it is kernel memory the socket takes only
// then. Set beyond the system's usual maximum while root (before the
// account switch), else as far as that allows.
constexpr int quic_receive_buffer = 256 * 1024;  // the kernel doubles it

void size_quic_buffer(int fd) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &quic_receive_buffer,
                 sizeof quic_receive_buffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &quic_receive_buffer,
               sizeof quic_receive_buffer);
}

}  // namespace

// A UDP socket beside each listening socket, for answering QUIC. One that
// cannot be had is only a warning: browsers then wait for QUIC to fail.
void open_quic_sockets(server &srv) {
  const settings &s = *srv.config;
  const struct addrinfo hints = address_query(s, SOCK_DGRAM);
  for (int i = 0; i < s.num_ports; ++i) {
    srv.quicfds[i] = -1;
    srv.quic_failed_call[i] = nullptr;
    const char *port = s.ports[i];
    struct addrinfo *servinfo = nullptr;
    const int rv = getaddrinfo(s.use_ip != 0 ? s.ip_addr : nullptr, port,
                               &hints, &servinfo);
    if (rv != 0) {
      srv.quic_failed_call[i] = "getaddrinfo";
      srv.quic_failed_error[i] = gai_strerror(rv);
      continue;
    }
    const int fd = socket(servinfo->ai_family, servinfo->ai_socktype,
                          servinfo->ai_protocol);
    const char *failed = nullptr;
    if (fd <= 0)
      failed = "socket";
    else if (s.use_if != 0 &&
             setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, s.ifname,
                        static_cast<socklen_t>(strlen(s.ifname))) != 0)
      failed = "setsockopt(SO_BINDTODEVICE)";
    else if (bind(fd, servinfo->ai_addr, servinfo->ai_addrlen) != 0)
      failed = "bind";
    else if (!set_nonblocking(fd))
      failed = "fcntl(O_NONBLOCK)";
    if (failed != nullptr) {
      srv.quic_failed_call[i] = failed;
      srv.quic_failed_error[i] = strerror(errno);
      if (fd > 0) close(fd);
    } else {
      size_quic_buffer(fd);
      srv.quicfds[i] = fd;
      watch(srv, fd);
    }
    freeaddrinfo(servinfo);
  }
}

void report_listening(const server &srv) {
  const settings &s = *srv.config;
  log_listening(s, s.num_ports);
  for (int i = 0; i < s.num_ports; ++i) {
    if (srv.quic_failed_call[i] != nullptr)
      log_msg(LOG_WARNING, "QUIC not answered: %s: %s - %s:%s:%s",
              srv.quic_failed_call[i], srv.quic_failed_error[i], s.ifname,
              s.ip_addr, s.ports[i]);
  }
}
