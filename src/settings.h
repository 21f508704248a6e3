// SPDX-License-Identifier: MIT
// The settings: what the command line asks for, read once at start-up and
// not changed after.
#ifndef NILBEACON_SETTINGS_H
#define NILBEACON_SETTINGS_H

#include <ctime>

constexpr int max_ports = 10;  // listening sockets, one per -p
constexpr int default_select_timeout = 10;

// The settings, filled by the command-line scan and not changed after it.
// Texts point into the argument vector, which lives as long as the process.
struct settings {
  int argc = 0;
  char **argv = nullptr;
  const char *ip_addr = "*";
  int use_ip = 0;
  const char *ports[max_ports] = {"80", "443"};
  int num_ports = 0;                               // 0: the two preset ports
  time_t select_timeout = default_select_timeout;  // receive time-out, s
  const char *ifname = "";
  int use_if = 0;
  const char *user = "nobody";
  const char *stats_url = "/servstats";
  const char *stats_text_url = "/servstats.txt";
  int do_204 = 1;
  int do_redirect = 1;
  int do_foreground = 0;
  char ssl_alert = 49;
};

// Reads the command line into s; false on a fault. Only the second
// character of an option counts; every letter but 2, f, r and R takes the
// next argument as its value, whatever it looks like.
[[nodiscard]] bool scan_command_line(int argc, char *argv[], settings &s);

// The usage text on standard output, then exit status 1.
[[noreturn]] void usage(const char *argv0);

// A port given as a number must name a TCP port: the resolver would take
// 70000 modulo 65536, and 0 or an empty text for a port of the kernel's
// choosing. Service names are left to the resolver.
[[nodiscard]] bool port_number_valid(const char *port);

#endif
