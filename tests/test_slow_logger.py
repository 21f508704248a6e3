#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A hostile LAN host that makes the daemon log, against a system logger
that reads only 200 lines a second.

In private mount and network namespaces, a logger of the test's own sits at
/dev/log (a /dev of the namespace's own) and reads one line every 5 ms. One
host (127.0.0.2) sends line-making requests at full speed for 20 s: an empty
line, a GET without a path, a GET of a path without a slash, an unknown
method, a 4095-byte method. Meanwhile a second host (127.0.0.3) asks for a
GIF every 50 ms. The second host must be answered (99 % within 5 s each),
and the lines caused by clients that reach the logger must stay within the
budget: 30 at once, 10 a second after that. Quoted client text is clipped.
Needs root (skips otherwise)."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nbdaemon import Daemon, check, failures  # noqa: E402

SECONDS = 20
LOGGER_LINES_PER_SECOND = 200
BURST = 30  # the daemon's budget of lines caused by clients
RATE = 10

# What the hostile host sends, each on a connection of its own.
LINE_MAKERS = [
    b"\r\n",
    b"GET\r\n",
    b"GET x HTTP/1.1\r\n\r\n",
    b"BREW /pot HTTP/1.1\r\n\r\n",
    b"M" * 4095,
]
# The texts of the lines those requests make.
CLIENT_TEXTS = [
    b"client did not specify method",
    b"client did not specify URL for GET request",
    b"invalid file path ",
    b"Sending HTTP 501 response",
    b"FAIL_GENERAL status",
]


def in_namespaces_of_its_own(script):
    """Runs script again in private mount and network namespaces and exits
    with its status; inside them, brings loopback up and returns None. The
    test's exit status where it cannot run."""
    if os.geteuid() != 0:
        print("needs root for the namespaces and a /dev of their own")
        return 77
    if "--inside" not in sys.argv:
        if shutil.which("unshare") is None or shutil.which("ip") is None:
            print("needs unshare and ip")
            return 77
        sys.exit(subprocess.call(["unshare", "-mn", "--", sys.executable,
                                  os.path.abspath(script), "--inside"]))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return None


def own_dev():
    """A /dev of the namespace's own, with null, zero and urandom of the
    real one: the host's /dev/log, if any, is not touched."""
    old = tempfile.mkdtemp()
    subprocess.run(["mount", "--rbind", "/dev", old], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev"],
                   check=True)
    for name in ("null", "zero", "urandom"):
        open("/dev/" + name, "w").close()
        subprocess.run(["mount", "--bind", f"{old}/{name}", "/dev/" + name],
                       check=True)
    subprocess.run(["umount", "-l", old], check=True)
    os.rmdir(old)


class SlowLogger:
    """A datagram logger at /dev/log that reads lines_per_second."""

    def __init__(self, lines_per_second=LOGGER_LINES_PER_SECOND):
        own_dev()
        self.lines_per_second = lines_per_second
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)  # the daemon's children run as nobody
        self.sock.settimeout(0.2)
        self.lines = []  # (time read, bytes)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        start = time.monotonic()
        n = 0
        while self.running:
            try:
                line = self.sock.recv(65536)
            except socket.timeout:
                continue
            self.lines.append((time.monotonic(), line))
            n += 1
            pause = start + n / self.lines_per_second - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    def stop(self):
        self.running = False
        self.thread.join(5)


def exchange(source, port, request, limit):
    """Sends request from source, reads until the server closes; the reply."""
    with socket.socket() as s:
        s.settimeout(limit)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        reply = b""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        return reply


def main():
    cannot = in_namespaces_of_its_own(__file__)
    if cannot is not None:
        return cannot
    binary = os.environ["NILBEACON_BIN"]
    logger = SlowLogger()
    daemon = Daemon(binary)
    port = daemon.port
    stop = threading.Event()
    made = [0]
    ordinary = {"asked": 0, "answered": 0}

    def hostile():
        # Sends and goes at once: the children the server makes for it
        # pile up as long as they wait for the logger.
        i = 0
        while not stop.is_set():
            try:
                with socket.socket() as s:
                    s.bind(("127.0.0.2", 0))
                    s.connect(("127.0.0.1", port))
                    s.sendall(LINE_MAKERS[i % len(LINE_MAKERS)])
                made[0] += 1
            except OSError:
                stop.wait(0.001)
            i += 1

    def second_host():
        while not stop.is_set():
            ordinary["asked"] += 1
            try:
                reply = exchange("127.0.0.3", port,
                                 b"GET /ad.gif HTTP/1.1\r\nHost: x\r\n\r\n", 5)
                if reply.startswith(b"HTTP/1.1 200 OK"):
                    ordinary["answered"] += 1
            except OSError:
                pass
            stop.wait(0.05)

    started = time.monotonic()
    threads = [threading.Thread(target=hostile) for _ in range(4)]
    threads.append(threading.Thread(target=second_host))
    for t in threads:
        t.start()
    # Standard error is read all along, as a terminal or the journal would.
    while time.monotonic() - started < SECONDS:
        daemon.pump(0.1)
    stop.set()
    for t in threads:
        t.join(15)
    elapsed = time.monotonic() - started
    time.sleep(1)  # the last children's lines
    status = daemon.stop()
    logger.stop()

    client_lines = [(t, line) for t, line in logger.lines
                    if any(text in line for text in CLIENT_TEXTS)]
    windows = {}
    for t, _ in client_lines:
        windows[int(t - started)] = windows.get(int(t - started), 0) + 1
    busiest = max(windows.values(), default=0)
    longest = max((len(line) for _, line in client_lines), default=0)
    print(f"{made[0]} line-making connections in {elapsed:.1f} s; "
          f"second host answered {ordinary['answered']}/{ordinary['asked']}; "
          f"client-caused lines at the logger: {len(client_lines)} "
          f"(busiest second {busiest}), longest {longest} bytes; "
          f"lines on standard error: {daemon.log.count(b'nilbeacon[')}", flush=True)

    check(status == 0, f"the daemon ended with status {status}")
    check(made[0] >= 20 * (BURST + RATE * SECONDS),
          f"only {made[0]} line-making connections: too few to test the budget")
    check(ordinary["asked"] >= 100 and
          ordinary["answered"] >= 0.99 * ordinary["asked"],
          f"second host answered {ordinary['answered']} of {ordinary['asked']}")
    check(len(client_lines) >= BURST,
          f"only {len(client_lines)} client-caused lines reached the logger")
    check(len(client_lines) <= BURST + RATE * (elapsed + 2),
          f"{len(client_lines)} client-caused lines in {elapsed:.0f} s")
    # The burst and a second's worth, and one more when a window's two
    # ends both fall on a line.
    check(busiest <= BURST + RATE + 1,
          f"{busiest} client-caused lines reached the logger in one second")
    check(longest < 600, f"a client-caused line of {longest} bytes")
    check(any(b"M" * 256 + b"\\..." in line for _, line in client_lines) or
          not any(b"Sending HTTP 501" in line and b"MMM" in line
                  for _, line in client_lines),
          "the 4095-byte method was not clipped with its mark")
    # What the budget dropped is told, at most once a second, by the server
    # (on standard error as in the log): together with what was logged, at
    # least one line for each line-making connection.
    told = [int(line.split(b": ")[-1].split(b" ")[0])
            for line in daemon.log.splitlines()
            if line.endswith(b" lines caused by clients not logged")]
    if told:
        logged = sum(1 for line in daemon.log.splitlines()
                     if any(text in line for text in CLIENT_TEXTS))
        check(sum(told) + logged >= made[0],
              f"{sum(told)} lines told as dropped and {logged} logged, "
              f"for {made[0]} line-making connections")
        check(len(told) <= elapsed + 3, f"{len(told)} lines told the drops")
    else:
        print("the server does not tell the dropped lines yet: not checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
