// SPDX-License-Identifier: MIT
// The server's signals: SIGTERM, SIGUSR1 and SIGCHLD, all three read from
// one signal descriptor by the dispatcher loop.
#ifndef NILBEACON_SIGNALS_H
#define NILBEACON_SIGNALS_H

#include <sys/signalfd.h>

// Blocks SIGTERM, SIGUSR1 and SIGCHLD and returns the descriptor they are
// then read from; SIGTERM and SIGUSR1 keep their default actions, SIGCHLD's
// carries SA_NOCLDWAIT, so that the kernel releases each ended child
// itself (the server never waits for one) and still tells its end; SIGPIPE
// is ignored. The loop serves them where logging and allocating are safe,
// and no handler runs in the server at all (SIGCHLD's is there for its
// flag only): a handler's frame written on the stack would cost the server
// a copied page for every connection (SIGCHLD comes with every one).
// Without the descriptor start-up ends: every other way of hearing of a
// signal needs a handler.
[[nodiscard]] int open_signal_descriptor();

// The next signal waiting on the descriptor, or 0 when none does; info
// gets all the kernel told of it (for SIGCHLD: which child, how it ended).
[[nodiscard]] int take_signal(int fd, struct signalfd_siginfo &info);

// The work of a SIGTERM or SIGUSR1 taken from the descriptor: the
// statistics line, and for SIGTERM the end of the process.
void serve_signal(int sig);

// Where the kernel could not be made to release ended children (neither
// SIGCHLD's action nor SIGCHLD ignored could be set), waits for every child
// that has ended, after its SIGCHLD was served; otherwise does nothing.
void collect_ended_children();

// A child's own signals, first thing after its fork: unblocked, so that
// SIGTERM and SIGUSR1 end it by their default action. The descriptor goes
// with the child's other inherited descriptors.
void unblock_signals_in_child();

#endif
