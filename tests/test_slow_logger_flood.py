#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A flood of line-making requests from many addresses against a system
logger that reads only 8 datagrams a second: the server's own lines still
all arrive, and the lines clients cause stay within the log's budget in
lines and in bytes.

In private mount and network namespaces, a logger of the test's own sits at
/dev/log (a /dev of the namespace's own). 32 threads send requests of 4095
bytes of 0x01 and empty lines, each on a connection of its own, from 200 addresses
(127.0.0.2 and up) for 15 s, while 120 more addresses (127.0.1.2 and up)
hold a silent connection each, so that the server refuses connections too;
the server is sent SIGUSR1 every second and SIGTERM at the end. Every
statistics line must reach the logger, and every other line of the server
(refusals, the counts of lines not logged, the end) that standard error
shows. Needs root (skips otherwise)."""

import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nbdaemon import Daemon, check, failures  # noqa: E402
import test_slow_logger  # noqa: E402

SECONDS = 15
THREADS = 32
ADDRESSES = 200
LOGGER_DATAGRAMS_PER_SECOND = 8
# The longest line a request makes, and the shortest, which spends the
# budget in lines rather than bytes: ten a second, more than the logger
# reads.
REQUESTS = [b"\x01" * 4095, b"\r\n", b"\r\n", b"\r\n"]
# The daemon's budget of lines caused by clients (see LIMITS in the man
# page): lines and bytes at once, and a second's worth after that.
LINE_BURST, LINES_PER_SECOND = 30, 10
BYTE_BURST, BYTES_PER_SECOND = 3000, 1000
LONGEST_CLIENT_LINE = 400
# Silent connections, one from each of as many more addresses, so that
# every place is held and the server refuses connections too.
HOLDERS = 120


class SlowLogger(test_slow_logger.SlowLogger):
    """The slow logger, reading LOGGER_DATAGRAMS_PER_SECOND."""

    def __init__(self):
        super().__init__(LOGGER_DATAGRAMS_PER_SECOND)

    def quiet_for(self, seconds, limit):
        """Waits until nothing came for seconds since the call or the last
        line (at most limit seconds)."""
        called = time.monotonic()
        deadline = called + limit
        while time.monotonic() < deadline:
            last = max(self.lines[-1][0] if self.lines else 0, called)
            if time.monotonic() - last >= seconds:
                return
            time.sleep(0.2)


def body(line):
    """The text after "nilbeacon[PID]: ", and the pid."""
    at = line.find(b"nilbeacon[")
    end = line.find(b"]: ", at)
    if at < 0 or end < 0:
        return None, line
    return int(line[at + 10:end]), line[end + 3:].rstrip(b"\n")


def main():
    cannot = test_slow_logger.in_namespaces_of_its_own(__file__)
    if cannot is not None:
        return cannot
    logger = SlowLogger()
    daemon = Daemon(os.environ["NILBEACON_BIN"])
    server = daemon.proc.pid
    port = daemon.port
    stop = threading.Event()
    made = [0] * THREADS

    def flood(k):
        i = k
        while not stop.is_set():
            source = "127.0.%d.%d" % divmod(2 + i % ADDRESSES, 256)
            i += THREADS
            try:
                with socket.socket() as s:
                    s.settimeout(2)
                    s.bind((source, 0))
                    s.connect(("127.0.0.1", port))
                    s.sendall(REQUESTS[i // THREADS % len(REQUESTS)])
                made[k] += 1
            except OSError:
                stop.wait(0.001)

    def hold():
        # One silent connection from each address, made anew once the
        # server has closed or reset it.
        held = [None] * HOLDERS
        while not stop.is_set():
            for n in range(HOLDERS):
                s = held[n]
                try:
                    if s is not None and s.recv(1, socket.MSG_DONTWAIT) == b"":
                        raise OSError("closed")
                except BlockingIOError:
                    continue
                except OSError:
                    s.close()
                    held[n] = None
                try:
                    s = socket.socket()
                    held[n] = s
                    s.settimeout(1)
                    s.bind(("127.0.1.%d" % (2 + n), 0))
                    s.connect(("127.0.0.1", port))
                except OSError:
                    pass
            stop.wait(0.2)
        for s in held:
            if s is not None:
                s.close()

    threads = [threading.Thread(target=flood, args=(k,)) for k in range(THREADS)]
    threads.append(threading.Thread(target=hold))
    started = time.monotonic()
    for t in threads:
        t.start()
    signals = 0
    next_signal = started + 1
    while time.monotonic() - started < SECONDS:
        if time.monotonic() >= next_signal:
            daemon.proc.send_signal(signal.SIGUSR1)
            signals += 1
            next_signal += 1
        daemon.pump(0.05)
    stop.set()
    for t in threads:
        t.join(15)
    elapsed = time.monotonic() - started
    # The logger catches up with what the server kept, then the end.
    logger.quiet_for(3, 60)
    status = daemon.stop()
    logger.quiet_for(3, 30)
    logger.stop()

    at_logger = [(t, *body(line), line) for t, line in logger.lines]
    received = {text for _, pid, text, _ in at_logger if pid == server}
    on_stderr = [body(line)[1] for line in daemon.log.splitlines()
                 if body(line)[0] == server]
    own = on_stderr
    refusals = sum(1 for text in own if text.startswith(b"connection limit of "))
    missing = [text for text in own if text not in received]
    stats_lines = sum(1 for _, pid, text, _ in at_logger
                      if pid == server and text.endswith(b" hed"))

    client = [(t, line) for t, pid, _, line in at_logger if pid != server]
    lines_in, bytes_in = {}, {}
    for t, line in client:
        second = int(t - started)
        lines_in[second] = lines_in.get(second, 0) + 1
        bytes_in[second] = bytes_in.get(second, 0) + len(line)
    longest = max((len(line) for _, line in client), default=0)
    print(f"{sum(made)} requests in {elapsed:.1f} s; {signals} SIGUSR1; "
          f"at the logger: {stats_lines} statistics lines, {len(own) - len(missing)} "
          f"of the server's {len(own)} lines ({refusals} refusals), "
          f"{len(client)} client lines "
          f"(busiest second {max(lines_in.values(), default=0)} lines, "
          f"{max(bytes_in.values(), default=0)} bytes), longest {longest} bytes",
          flush=True)

    check(status == 0, f"the daemon ended with status {status}")
    check(sum(made) >= 20 * SECONDS * LINES_PER_SECOND,
          f"only {sum(made)} requests: too few to fill the logger")
    check(stats_lines == signals + 1,
          f"{stats_lines} statistics lines at the logger for {signals} "
          "SIGUSR1 and the SIGTERM")
    check(refusals > 0, "the server refused no connection: the places were never all held")
    check(not missing, f"{len(missing)} lines of the server never reached the "
          f"logger, e.g. {missing[:3]}")
    check(longest <= LONGEST_CLIENT_LINE, f"a client line of {longest} bytes")
    # A second's worth and the burst, and one more line when a window's two
    # ends both fall on one.
    check(max(lines_in.values(), default=0) <= LINE_BURST + LINES_PER_SECOND + 1,
          f"{max(lines_in.values(), default=0)} client lines in one second")
    check(max(bytes_in.values(), default=0) <=
          BYTE_BURST + BYTES_PER_SECOND + LONGEST_CLIENT_LINE,
          f"{max(bytes_in.values(), default=0)} bytes of client lines in one second")
    total = sum(len(line) for _, line in client)
    check(total <= BYTE_BURST + BYTES_PER_SECOND * (elapsed + 2) + LONGEST_CLIENT_LINE,
          f"{total} bytes of client lines in {elapsed:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
