// SPDX-License-Identifier: MIT
// The command-line scan and the usage text.

#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Walks argv once and returns false at the first argument it cannot take, leaving s with whatever
// was set before it. Strings are stored as pointers into argv, not copied, so argv must outlive s.
[[nodiscard]] bool scan_command_line(int argc, char *argv[], settings &s) {
  s.argc = argc;
  s.argv = argv;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] != '-') {
      if (s.use_ip != 0) return false;
      s.ip_addr = arg;
      s.use_ip = 1;
      continue;
    }
    // Only this one letter counts: "-foo" acts as "-f", and "-p80" still takes its value from the
    // next argument.
    const char letter = arg[1];
    if (letter == '\0' || letter == '-') return false;
    if (letter == '2') {
      s.do_204 = 0;
      continue;
    }
    if (letter == 'f') {
      s.do_foreground = 1;
      continue;
    }
    if (letter == 'r') continue;
    if (letter == 'R') {
      s.do_redirect = 0;
      continue;
    }
    // Each letter that gets this far consumes the next argument, even one starting with a dash:
    // "-u -f" sets the user to "-f".
    if (i + 1 >= argc) return false;
    const char *value = argv[++i];
    switch (letter) {
      case 'c':
        s.ssl_alert = static_cast<char>(strtol(value, nullptr, 10) & 0xFF);
        break;
      case 'n':
        s.ifname = value;
        s.use_if = 1;
        break;
      case 'o': {
        // strtol reports overflow only through errno, which it never clears itself. Text without
        // digits gives 0 and is refused below.
        errno = 0;
        const long seconds = strtol(value, nullptr, 10);
        if (errno != 0 || seconds <= 0) return false;
        s.select_timeout = static_cast<time_t>(seconds);
        break;
      }
      case 'p':
        if (s.num_ports == max_ports) return false;
        s.ports[s.num_ports++] = value;
        break;
      case 's':
        s.stats_url = value;
        break;
      case 't':
        s.stats_text_url = value;
        break;
      case 'u':
        s.user = value;
        break;
      default:
        return false;
    }
  }
  // Without "-p", the first two entries of ports count as they stood before the scan.
  if (s.num_ports == 0) s.num_ports = 2;
  return true;
}

[[noreturn]] void usage(const char *argv0) {
  printf(
      "Usage:%s [IP No/hostname (all)] [-2 (disables HTTP 204 reply to "
      "generate_204 URLs)] [-c ssl_alert_code (49 - access denied)] [-f (stay "
      "in foreground - don't daemonize)] [-n i/f (all)] [-o select_timeout "
      "(%d seconds)] [-p port (80) & (443)] [-r (deprecated - ignored)] [-R "
      "(disables redirect to encoded path in tracker links)] [-s "
      "/relative_stats_html_URL (/servstats) [-t /relative_stats_txt_URL "
      "(/servstats.txt) [-u user (\"nobody\")]\n",
      argv0, default_select_timeout);
  exit(1);
}

// Only a string that is a number to its end is range-checked: "65536" fails, "http" passes. Empty
// text is refused first, since it would otherwise pass as a name.
bool port_number_valid(const char *port) {
  if (*port == '\0') return false;
  char *end = nullptr;
  errno = 0;
  const long number = strtol(port, &end, 10);
  if (end == port || *end != '\0') return true;  // a service name
  return errno == 0 && number >= 1 && number <= 65535;
}
