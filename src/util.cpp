// SPDX-License-Identifier: MIT
#include "util.h"

#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef NILBEACON_VERSION
#define NILBEACON_VERSION "unknown"
#endif
// The build's date, in __DATE__ " " __TIME__'s form: the commit's when the
// build gives one, so that one commit always gives the same bytes.
#ifndef NILBEACON_BUILD_DATE
#define NILBEACON_BUILD_DATE __DATE__ " " __TIME__
#endif

namespace {

stats_counters start_counters;  // until the loop brings its own

struct timespec startup_time;  // zero until the first get_version call
clockid_t clock_source = CLOCK_MONOTONIC;

constexpr char asprintf_error[] = " <asprintf error>";

}  // namespace

stats_counters *counters = &start_counters;

void get_time(struct timespec *time) {
  for (;;) {
    if (clock_gettime(clock_source, time) == 0) return;
    if (errno == EINVAL && clock_source == CLOCK_MONOTONIC) {
      clock_source = CLOCK_REALTIME;
      log_msg(LOG_WARNING,
              "clock_gettime() reports CLOCK_MONOTONIC not supported; "
              "switching to less accurate CLOCK_REALTIME");
      continue;
    }
    log_msg(LOG_ERR, "clock_gettime() reported failure getting time: %s",
            strerror(errno));
    time->tv_sec = 0;
    time->tv_nsec = 0;
    return;
  }
}

char *get_version(int argc, char *argv[]) {
  if (startup_time.tv_sec == 0) get_time(&startup_time);

  // Each argument takes one space and its characters; plus the terminator.
  size_t optlen = 0;
  for (int i = 1; i < argc; ++i) optlen += strlen(argv[i]) + 1;

  const char *opttext = " <none>";
  char *optbuf = nullptr;
  if (optlen > 0) {
    optbuf = static_cast<char *>(malloc(optlen + 1));
    if (optbuf == nullptr) {
      opttext = " <malloc error>";
    } else {
      char *p = optbuf;
      for (int i = 1; i < argc; ++i) {
        *p++ = ' ';
        const size_t len = strlen(argv[i]);
        memcpy(p, argv[i], len);
        p += len;
      }
      *p = '\0';
      opttext = optbuf;
    }
  }

  const char *name = (argc > 0 && argv[0] != nullptr) ? argv[0] : "nilbeacon";
  char *retbuf = nullptr;
  if (asprintf(&retbuf, "%s version: %s compiled: %s options:%s", name,
               NILBEACON_VERSION, NILBEACON_BUILD_DATE, opttext) <= 0) {
    retbuf = strdup(asprintf_error);
  }
  free(optbuf);
  return retbuf;
}

size_t write_version(char *out, size_t room, int argc, char *argv[]) {
  if (startup_time.tv_sec == 0) get_time(&startup_time);
  const char *name = (argc > 0 && argv[0] != nullptr) ? argv[0] : "nilbeacon";
  constexpr char middle[] = " version: " NILBEACON_VERSION
                            " compiled: " __DATE__ " " __TIME__ " options:";
  constexpr char no_options[] = " <none>";
  size_t length = strlen(name) + sizeof middle - 1;
  for (int i = 1; i < argc; ++i) length += 1 + strlen(argv[i]);
  if (argc <= 1) length += sizeof no_options - 1;
  if (length >= room) return length;

  char *p = out;
  const auto put = [&p](const char *text, size_t n) {
    memcpy(p, text, n);
    p += n;
  };
  put(name, strlen(name));
  put(middle, sizeof middle - 1);
  for (int i = 1; i < argc; ++i) {
    put(" ", 1);
    put(argv[i], strlen(argv[i]));
  }
  if (argc <= 1) put(no_options, sizeof no_options - 1);
  *p = '\0';
  return length;
}

int clamp_to_int(double value) {
  if (value != value) return 0;
  if (value >= 2147483648.0) return INT_MAX;
  if (value <= -2147483649.0) return INT_MIN;
  return static_cast<int>(value);
}

void update_stats(const response_struct *pipedata) {
  stats_counters &c = *counters;
  if (pipedata->status >= 0 && pipedata->status < outcome_count) {
    counter_inc(c.*outcomes[pipedata->status].counter);
  } else {
    log_msg(LOG_ERR,
            "Socket handler child process reported unknown response value: "
            "%d",
            static_cast<int>(pipedata->status));
  }

  if (pipedata->rx_total > 0) {
    counter_inc(c.act);
    // The difference of two values in [0, INT_MAX] cannot overflow in 64 bits.
    const long long diff = static_cast<long long>(pipedata->rx_total) - c.avg;
    c.avg = clamp_to_int(
        static_cast<double>(c.avg) +
        (static_cast<double>(diff) / static_cast<double>(c.act) + 0.5));
    if (c.rmx < pipedata->rx_total) c.rmx = pipedata->rx_total;
  }

  counter_inc(c.tct);
  c.tav = clamp_to_int(static_cast<double>(c.tav) +
                       ((pipedata->run_time - static_cast<double>(c.tav)) /
                            static_cast<double>(c.tct) +
                        0.5));
  if (pipedata->run_time + 0.5 > static_cast<double>(c.tmx))
    c.tmx = clamp_to_int(pipedata->run_time + 0.5);
}

stats_line get_stats(int sta_offset, int stt_offset) {
  struct timespec current_time;
  get_time(&current_time);
  const double uptime = difftime(current_time.tv_sec, startup_time.tv_sec);
  const stats_counters &c = *counters;

  stats_line line;
  constexpr size_t room = sizeof line.text;
  int n = snprintf(line.text, room,
                   "%.0f uts, %d req, %d avg, %d rmx, %d tav, %d tmx", uptime,
                   c.count, c.avg, c.rmx, c.tav, c.tmx);
  constexpr outcome_order order = line_order();
  for (const int status : order.status) {
    if (n < 0 || static_cast<size_t>(n) >= room) break;
    int value = c.*outcomes[status].counter;
    // The offsets are added in unsigned arithmetic, like the counters' own
    // increments, so a wrapped counter cannot overflow here.
    if (status == SEND_STATS)
      value = static_cast<int>(static_cast<unsigned>(value) +
                               static_cast<unsigned>(sta_offset));
    if (status == SEND_STATSTEXT)
      value = static_cast<int>(static_cast<unsigned>(value) +
                               static_cast<unsigned>(stt_offset));
    n += snprintf(line.text + n, room - static_cast<size_t>(n), ", %d %s",
                  value, outcomes[status].label);
  }
  if (n <= 0 || static_cast<size_t>(n) >= room) {
    static_assert(sizeof asprintf_error <= room);
    memcpy(line.text, asprintf_error, sizeof asprintf_error);
    n = sizeof asprintf_error - 1;
  }
  line.length = static_cast<size_t>(n);
  return line;
}
