// SPDX-License-Identifier: MIT
// The server's signals: SIGTERM, SIGUSR1 and SIGCHLD, all three read from
// one signal descriptor by the dispatcher loop.
#ifndef NILBEACON_SIGNALS_H
#define NILBEACON_SIGNALS_H

// Blocks SIGTERM, SIGUSR1 and SIGCHLD, with their default actions, and
// returns the descriptor they are then read from; SIGPIPE is ignored. The
// loop serves them where logging and allocating are safe, and no handler
// runs in the server at all: a handler's frame written on the stack would
// cost the server a copied page for every connection (SIGCHLD comes with
// every one). Without the descriptor start-up ends: every other way of
// hearing of a signal needs a handler.
[[nodiscard]] int open_signal_descriptor();

// The next signal waiting on the descriptor, or 0 when none does.
[[nodiscard]] int take_signal(int fd);

// The work of a SIGTERM or SIGUSR1 taken from the descriptor: the
// statistics line, and for SIGTERM the end of the process.
void serve_signal(int sig);

// A child's own signals, first thing after its fork: unblocked, so that
// SIGTERM and SIGUSR1 end it by their default action. The descriptor goes
// with the child's other inherited descriptors.
void unblock_signals_in_child();

#endif
