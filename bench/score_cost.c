// SPDX-License-Identifier: MIT
/* What a child pays to raise its score for the OOM killer, in each of the
 * ways nilbeacon's children may: forks N children per way, each of which
 * times the way (CLOCK_MONOTONIC) and ends; the parent reaps it and takes
 * its CPU time from wait4, the teardown of the /proc entries the write
 * made included. Prints one JSON object: per way the median microseconds
 * of the write and of the child's whole CPU time.
 *
 *   score_cost N     (as root: the account ways switch to nobody, 65534)
 *
 * The ways: none (the child only ends), root (open, write, close), and,
 * after the identity drop that makes /proc/self root's, refused-first (the
 * open that fails with EACCES, then PR_SET_DUMPABLE around a second open)
 * and dumpable-first (PR_SET_DUMPABLE around the open at once). */

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char path[] = "/proc/self/oom_score_adj";

static void raise_score(int way) {
  int fd = -1;
  if (way == 1 || way == 2) fd = open(path, O_WRONLY | O_CLOEXEC);
  if ((way == 3 || (way == 2 && fd < 0 && errno == EACCES)) &&
      prctl(PR_SET_DUMPABLE, 1) == 0) {
    fd = open(path, O_WRONLY | O_CLOEXEC);
    prctl(PR_SET_DUMPABLE, 0);
  }
  if (fd >= 0) {
    if (write(fd, "1000", 4) != 4) _exit(3);
    close(fd);
  } else if (way != 0) {
    _exit(2);
  }
}

static int by_value(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double median(double *v, int n) {
  qsort(v, (size_t)n, sizeof *v, by_value);
  return v[n / 2];
}

/* Runs n children of one way; fills the medians; 0 on success. */
static int run_way(int way, int n, double *write_us, double *cpu_us) {
  double *w = malloc(sizeof *w * (size_t)n), *c = malloc(sizeof *c * (size_t)n);
  int fds[2];
  if (w == NULL || c == NULL || pipe(fds) != 0) return 1;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      struct timespec a, b;
      clock_gettime(CLOCK_MONOTONIC, &a);
      raise_score(way);
      clock_gettime(CLOCK_MONOTONIC, &b);
      const double us = (double)(b.tv_sec - a.tv_sec) * 1e6 + (double)(b.tv_nsec - a.tv_nsec) / 1e3;
      if (write(fds[1], &us, sizeof us) != (ssize_t)sizeof us) _exit(1);
      _exit(0);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        read(fds[0], &w[i], sizeof w[i]) != (ssize_t)sizeof w[i])
      return 2;
    c[i] = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  }
  *write_us = median(w, n);
  *cpu_us = median(c, n);
  close(fds[0]);
  close(fds[1]);
  free(w);
  free(c);
  return 0;
}

int main(int argc, char *argv[]) {
  const int n = argc > 1 ? atoi(argv[1]) : 0;
  if (n < 1 || n > 100000) {
    fprintf(stderr, "usage: %s N\n", argv[0]);
    return 2;
  }
  static const char *names[] = {"none", "root", "refused-first", "dumpable-first"};
  double w[4] = {0}, c[4] = {0};
  int ok[4] = {0};
  for (int way = 0; way < 2; ++way) ok[way] = run_way(way, n, &w[way], &c[way]) == 0;
  /* The account ways: as the server after its identity drop. */
  const gid_t nobody = 65534;
  if (geteuid() == 0 && setgroups(1, &nobody) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0)
    for (int way = 2; way < 4; ++way) ok[way] = run_way(way, n, &w[way], &c[way]) == 0;
  printf("{\"children\": %d", n);
  for (int way = 0; way < 4; ++way)
    if (ok[way])
      printf(", \"%s\": {\"write_us\": %.1f, \"cpu_us\": %.1f}", names[way], w[way], c[way]);
  printf("}\n");
  return 0;
}
