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

volatile sig_atomic_t count, avg, act, rmx, tct, tav, tmx, err, tmo, cls, nou,
    pth, nfe, ufe, gif, bad, txt, jpg, png, swf, ico, ssl, sta, stt, noc, rdr,
    pst, hed;

namespace {

struct timespec startup_time;  // zero until the first get_version call
clockid_t clock_source = CLOCK_MONOTONIC;

constexpr char asprintf_error[] = " <asprintf error>";

}  // namespace

void get_time(struct timespec *time) {
  for (;;) {
    if (clock_gettime(clock_source, time) == 0) return;
    if (errno == EINVAL && clock_source == CLOCK_MONOTONIC) {
      clock_source = CLOCK_REALTIME;
      syslog(LOG_WARNING,
             "clock_gettime() reports CLOCK_MONOTONIC not supported; "
             "switching to less accurate CLOCK_REALTIME");
      continue;
    }
    syslog(LOG_ERR, "clock_gettime() reported failure getting time: %s",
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
               NILBEACON_VERSION, __DATE__ " " __TIME__, opttext) <= 0) {
    retbuf = strdup(asprintf_error);
  }
  free(optbuf);
  return retbuf;
}

int clamp_to_int(double value) {
  if (value != value) return 0;
  if (value >= 2147483648.0) return INT_MAX;
  if (value <= -2147483649.0) return INT_MIN;
  return static_cast<int>(value);
}

void update_stats(const response_struct *pipedata) {
  switch (pipedata->status) {
    case FAIL_GENERAL:
      counter_inc(err);
      break;
    case FAIL_TIMEOUT:
      counter_inc(tmo);
      break;
    case FAIL_CLOSED:
      counter_inc(cls);
      break;
    case SEND_GIF:
      counter_inc(gif);
      break;
    case SEND_TXT:
      counter_inc(txt);
      break;
    case SEND_JPG:
      counter_inc(jpg);
      break;
    case SEND_PNG:
      counter_inc(png);
      break;
    case SEND_SWF:
      counter_inc(swf);
      break;
    case SEND_ICO:
      counter_inc(ico);
      break;
    case SEND_BAD:
      counter_inc(bad);
      break;
    case SEND_SSL:
      counter_inc(ssl);
      break;
    case SEND_STATS:
      counter_inc(sta);
      break;
    case SEND_STATSTEXT:
      counter_inc(stt);
      break;
    case SEND_204:
      counter_inc(noc);
      break;
    case SEND_REDIRECT:
      counter_inc(rdr);
      break;
    case SEND_NO_EXT:
      counter_inc(nfe);
      break;
    case SEND_UNK_EXT:
      counter_inc(ufe);
      break;
    case SEND_NO_URL:
      counter_inc(nou);
      break;
    case SEND_BAD_PATH:
      counter_inc(pth);
      break;
    case SEND_POST:
      counter_inc(pst);
      break;
    case SEND_HEAD:
      counter_inc(hed);
      break;
    default:
      syslog(LOG_ERR,
             "Socket handler child process reported unknown response value: "
             "%d",
             static_cast<int>(pipedata->status));
      break;
  }

  if (pipedata->rx_total > 0) {
    counter_inc(act);
    // The difference of two values in [0, INT_MAX] cannot overflow in 64 bits.
    const long long diff = static_cast<long long>(pipedata->rx_total) - avg;
    avg = clamp_to_int(
        static_cast<double>(avg) +
        (static_cast<double>(diff) / static_cast<double>(act) + 0.5));
    if (rmx < pipedata->rx_total) rmx = pipedata->rx_total;
  }

  counter_inc(tct);
  tav = clamp_to_int(static_cast<double>(tav) +
                     ((pipedata->run_time - static_cast<double>(tav)) /
                          static_cast<double>(tct) +
                      0.5));
  if (pipedata->run_time + 0.5 > static_cast<double>(tmx))
    tmx = clamp_to_int(pipedata->run_time + 0.5);
}

char *get_stats(int sta_offset, int stt_offset) {
  struct timespec current_time;
  get_time(&current_time);
  const double uptime = difftime(current_time.tv_sec, startup_time.tv_sec);

  // The offsets are added in unsigned arithmetic, like the counters' own
  // increments, so a wrapped counter cannot overflow here.
  const int sta_shown = static_cast<int>(static_cast<unsigned>(sta) +
                                         static_cast<unsigned>(sta_offset));
  const int stt_shown = static_cast<int>(static_cast<unsigned>(stt) +
                                         static_cast<unsigned>(stt_offset));
  char *retbuf = nullptr;
  if (asprintf(
          &retbuf,
          "%.0f uts, %d req, %d avg, %d rmx, %d tav, %d tmx, %d err, "
          "%d tmo, %d cls, %d nou, %d pth, %d nfe, %d ufe, %d gif, "
          "%d bad, %d txt, %d jpg, %d png, %d swf, %d ico, %d ssl, "
          "%d sta, %d stt, %d 204, %d rdr, %d pst, %d hed",
          uptime, static_cast<int>(count), static_cast<int>(avg),
          static_cast<int>(rmx), static_cast<int>(tav), static_cast<int>(tmx),
          static_cast<int>(err), static_cast<int>(tmo), static_cast<int>(cls),
          static_cast<int>(nou), static_cast<int>(pth), static_cast<int>(nfe),
          static_cast<int>(ufe), static_cast<int>(gif), static_cast<int>(bad),
          static_cast<int>(txt), static_cast<int>(jpg), static_cast<int>(png),
          static_cast<int>(swf), static_cast<int>(ico), static_cast<int>(ssl),
          sta_shown, stt_shown, static_cast<int>(noc), static_cast<int>(rdr),
          static_cast<int>(pst), static_cast<int>(hed)) <= 0) {
    retbuf = strdup(asprintf_error);
  }
  return retbuf;
}
