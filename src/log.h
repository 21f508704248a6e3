// SPDX-License-Identifier: MIT
// The system log: the sender, which never waits for the logger, and the
// budget of lines caused by clients that the server and its children share.
#ifndef NILBEACON_LOG_H
#define NILBEACON_LOG_H

#include <cstddef>

// The system log. None of these ever blocks: a line the logger or standard
// error cannot take at once is dropped (or, the server's own, kept for a
// later turn), so that a slow or stuck logger never holds the server's loop
// or a child's place. errno is kept.

// Opens the log as "nilbeacon", with the pid, the console when no logger
// listens, every line on standard error too, facility LOG_DAEMON.
void log_open();

// Ends a text that was clipped; escaped client text, which has no bare
// backslash, cannot spell it.
constexpr char clipped_mark[] = "\\...";

// One line, "%m" included, to the system log and to standard error (as
// "nilbeacon[PID]: message\n"); at most PIPE_BUF bytes in all, a longer one
// clipped with clipped_mark.
void log_msg(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Hands one formatted message to the logger and to standard error. Weak,
// so that the unit tests can put a recorder in its place. A line of the
// server's own (not from_client) that the logger is too busy to take is
// kept for log_send_kept.
void log_deliver(int priority, const char *message, bool from_client);

// Sends the server's lines that the logger was too busy to take, as far as
// it takes them now, and tells any for which there was no room; called by
// the server's loop each turn. Returns the milliseconds until it should be
// called again, or -1 when nothing is kept. The first call makes the
// calling process the one whose lines are kept (children's are not), and
// has what is still kept at its exit wait a few seconds for the logger.
// While lines are kept, lines caused by clients are dropped and counted.
long log_send_kept();

// The time zone rule at the end of a TZif file of version 2 or later: tail
// holds the file's last len bytes. Copies the rule into rule and returns
// its length, or 0 when there is none that fits rule_size.
size_t zone_rule_of(const char *tail, size_t len, char *rule, size_t rule_size);

// Lines caused by clients share one budget across the server and all its
// children: a shared page made by client_log_init before the first fork.
// Without it (unit tests) log_client_msg logs every line.
void client_log_init();

// One line caused by a client: logged as log_msg does while the budget
// lasts, otherwise counted as dropped. The budget counts lines and bytes;
// a message over 352 bytes is clipped there with clipped_mark.
void log_client_msg(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Lines dropped by the budget and not yet told.
[[nodiscard]] bool client_log_pending();

// Logs "<count> lines caused by clients not logged" when any were dropped
// since the last such line. The server calls it at most once a second.
void client_log_flush();

#endif
