// SPDX-License-Identifier: MIT
// The listening sockets, one per port, and the QUIC socket beside each.
#ifndef NILBEACON_LISTEN_SOCKETS_H
#define NILBEACON_LISTEN_SOCKETS_H

#include "server.h"

// One listening socket per port, in port order; the first that cannot be
// had ends start-up.
void open_listening_sockets(server &srv);

// A UDP socket beside each listening socket, for answering QUIC. One that
// cannot be had is only a warning: browsers then wait for QUIC to fail.
void open_quic_sockets(server &srv);

// Once detached: the ports listened on, and why a port's QUIC socket could
// not be had.
void report_listening(const server &srv);

#endif
