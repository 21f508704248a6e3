// SPDX-License-Identifier: MIT
// The server's signals: SIGTERM and SIGUSR1 through a pipe written by their
// handler, SIGCHLD through a signal descriptor, both served by the loop.
#ifndef NILBEACON_SIGNALS_H
#define NILBEACON_SIGNALS_H

#include "server.h"

// Signals are only noted by the asynchronous handler: it writes the signal
// number into this pipe, which the dispatcher loop watches, and the loop
// does the work where logging and allocating are safe.
extern int signal_pipe[2];

void open_signal_pipe(server &srv);

// The ends of children are told by a signal descriptor for SIGCHLD, whose
// action lets the kernel release them itself (the server never waits for
// one). A descriptor rather than a handler, because a handler's frame
// written on the stack would cost the server a copied page for every
// connection. Returns the descriptor, or -1 when it could not be had: the
// loop then learns of ends without a record only by checking the places.
[[nodiscard]] int install_signals();

// Serves the signals noted in the pipe.
void serve_signal_pipe();

// A child's own signals: the defaults back, the pipe closed.
void reset_signals_in_child();

#endif
