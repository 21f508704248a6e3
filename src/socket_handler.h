// SPDX-License-Identifier: MIT
// The connection handler: everything a child does with its one connection.
#ifndef NILBEACON_SOCKET_HANDLER_H
#define NILBEACON_SOCKET_HANDLER_H

#include <cstddef>
#include <cstdint>
#include <ctime>

// Outcome of one connection; the numbering is part of the result record.
enum response_enum : int32_t {
  FAIL_GENERAL,
  FAIL_TIMEOUT,
  FAIL_CLOSED,
  SEND_GIF,
  SEND_TXT,
  SEND_JPG,
  SEND_PNG,
  SEND_SWF,
  SEND_ICO,
  SEND_BAD,
  SEND_SSL,
  SEND_STATS,
  SEND_STATSTEXT,
  SEND_204,
  SEND_REDIRECT,
  SEND_NO_EXT,
  SEND_UNK_EXT,
  SEND_NO_URL,
  SEND_BAD_PATH,
  SEND_POST,
  SEND_HEAD,
};

// The record a child writes into the result pipe in one write, host order.
// status is kept as a plain 32-bit integer so that a record read from the
// pipe may hold any value without it being an invalid enumerator.
struct response_struct {
  int32_t status;
  int32_t rx_total;  // bytes received, first receive plus the drain
  double run_time;   // milliseconds, -1.0 when the start time is unknown
};
static_assert(sizeof(response_struct) == 16, "the record is 16 bytes");
static_assert(sizeof(double) == 8, "run_time is an IEEE 754 double");

// place is or-ed into the record's status: the server's name for the
// child's place.
void socket_handler(int argc, char *argv[], int new_fd, time_t select_timeout,
                    int pipefd, int32_t place, const char *stats_url,
                    const char *stats_text_url, int do_204, int do_redirect,
                    char ssl_alert);

// The pieces of the handler that work without a socket.

// Milliseconds since start_time on the process's clock; -1.0 for a zero one.
double elapsed_time_msec(struct timespec start_time);

// Value of one hex digit; deliberately unvalidated ('g' gives 16).
signed char from_hex(char ch);

// Percent-decodes encoded into decoded (room for strlen(encoded) + 1).
void urldecode(char *decoded, const char *encoded);

// Last occurrence of str2 in str1 that does not start at str1's first byte.
const char *strstr_last(const char *str1, const char *str2);

// What one request asks for: the settings of the handler that bear on it.
struct reply_settings {
  int argc;
  char **argv;
  const char *stats_url;
  const char *stats_text_url;
  int do_204;
  int do_redirect;
  char ssl_alert;
};

// The chosen reply. response points at a constant reply, at ssl_no, or at
// aspbuf, a composed reply on the heap that the caller frees after sending.
// Not to be copied while response may point into it.
struct reply_choice {
  int32_t status;
  const char *response;
  int rsize;
  char *aspbuf;
  char ssl_no[7];
};

// Decides the reply to the NUL-terminated request in buf (at least one byte
// received), working in place on buf. Logs what the handler logs for it.
void choose_reply(char *buf, const reply_settings &settings,
                  reply_choice &choice);

#endif
