// SPDX-License-Identifier: MIT
/* The ceiling of the fork-per-connection design: the least program of
 * nilbeacon's shape. One parent waits in select on a listening socket and a
 * result pipe, accepts, forks and closes its copy; each child does one recv,
 * one fixed 125-byte send, a half-close, a drain, a close and one 16-byte
 * pipe write. Nothing else: no settings, no logging, no statistics beyond
 * counting the records, so whatever nilbeacon spends beyond this is its own.
 * Its limits are nilbeacon's, so that the two meet the same load alike: the
 * same accept queue, and beyond the same number of live children a
 * connection is refused with a reset (after reading the records that wait).
 *
 *   probe PORT [ADDRESS]   (default address 127.0.0.1)
 *   probe --fork-cost N    times N forks of this small process and prints
 *                          the median and mean microseconds of fork() alone
 *
 * SIGTERM ends it (default action). */

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The same 125 bytes as nilbeacon's GIF reply. */
static const char reply[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-type: image/gif\r\n"
    "Content-length: 42\r\n"
    "Connection: close\r\n"
    "\r\n"
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x01\x01\x01\x00\x00\x00"
    "\x21\xF9\x04\x01\x00\x00\x00\x00"
    "\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00"
    "\x02\x01\x44\x00\x3B";
_Static_assert(sizeof reply - 1 == 125, "the GIF reply is 125 bytes");

struct record {
  int32_t status;
  int32_t rx_total;
  double run_time;
};
_Static_assert(sizeof(struct record) == 16, "the record is 16 bytes");

/* nilbeacon's listen_backlog and max_children (bench/run.py checks). */
#define BACKLOG 1024
#define MAX_CHILDREN 96

/* Not inlined, so that callgrind can count a child from here on. */
__attribute__((noinline)) static void serve(int fd, int pipe_w) {
  char buf[4096];
  struct record rec = {3, 0, 0.0};
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  if (n > 0) {
    rec.rx_total = (int32_t)n;
    send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) rec.rx_total += (int32_t)n;
  }
  close(fd);
  if (write(pipe_w, &rec, sizeof rec) != (ssize_t)sizeof rec) _exit(1);
}

static int by_value(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static int fork_cost(int n) {
  if (n < 1 || n > 100000) return 2;
  double *us = malloc(sizeof *us * (size_t)n);
  double sum = 0;
  if (us == NULL) return 1;
  for (int i = 0; i < n; ++i) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    if (pid < 0) return 1;
    us[i] = (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3;
    sum += us[i];
    waitpid(pid, NULL, 0);
  }
  qsort(us, (size_t)n, sizeof *us, by_value);
  printf("{\"forks\": %d, \"median_us\": %.1f, \"mean_us\": %.1f}\n", n, us[n / 2], sum / n);
  free(us);
  return 0;
}

int main(int argc, char *argv[]) {
  if (argc == 3 && strcmp(argv[1], "--fork-cost") == 0) return fork_cost(atoi(argv[2]));
  if (argc < 2) {
    fprintf(stderr, "usage: %s PORT [ADDRESS]\n", argv[0]);
    return 2;
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)atoi(argv[1]));
  if (inet_pton(AF_INET, argc > 2 ? argv[2] : "127.0.0.1", &sa.sin_addr) != 1) {
    fprintf(stderr, "bad address\n");
    return 2;
  }
  const int yes = 1;
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int pfd[2];
  if (lfd < 0 || setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) ||
      setsockopt(lfd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) ||
      bind(lfd, (struct sockaddr *)&sa, sizeof sa) || listen(lfd, BACKLOG) ||
      fcntl(lfd, F_SETFL, O_NONBLOCK) || pipe(pfd) ||
      fcntl(pfd[0], F_SETFL, O_NONBLOCK)) {
    perror("probe start-up");
    return 1;
  }
  signal(SIGCHLD, SIG_IGN); /* the kernel reaps the children */
  signal(SIGPIPE, SIG_IGN);
  fprintf(stderr, "probe listening on %s:%s\n", argc > 2 ? argv[2] : "127.0.0.1",
          argv[1]);

  fd_set all, ready;
  FD_ZERO(&all);
  FD_SET(lfd, &all);
  FD_SET(pfd[0], &all);
  const int nfds = (lfd > pfd[0] ? lfd : pfd[0]) + 1;
  unsigned long records = 0;
  int live = 0; /* children forked that have not reported */
  for (;;) {
    ready = all;
    if (select(nfds, &ready, NULL, NULL, NULL) < 0) continue; /* EINTR */
    if (FD_ISSET(lfd, &ready)) {
      const int fd = accept(lfd, NULL, NULL);
      if (fd >= 0) {
        struct record rec;
        while (live >= MAX_CHILDREN && read(pfd[0], &rec, sizeof rec) == (ssize_t)sizeof rec) {
          ++records;
          --live;
        }
        if (live >= MAX_CHILDREN) {
          const struct linger reset = {1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else {
          const pid_t pid = fork();
          if (pid == 0) {
            serve(fd, pfd[1]);
            _exit(0);
          }
          if (pid > 0) ++live;
        }
        close(fd);
      }
    }
    if (FD_ISSET(pfd[0], &ready)) {
      struct record rec;
      if (read(pfd[0], &rec, sizeof rec) == (ssize_t)sizeof rec) {
        ++records;
        if (live > 0) --live;
      }
    }
  }
}
