#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python fixture's ports are free for TCP and for the UDP twin that
nilbeacon binds beside each: in a network namespace whose ephemeral range
is two ports, each held for UDP in turn, free_port() gives the other one
and the daemon starts with QUIC. Root only (exit 77 otherwise)."""

import os
import socket
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nbdaemon import Daemon, SKIP, check, failures, free_port  # noqa: E402

RANGE = (40000, 40001)


def in_namespace(binary):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("%d %d" % RANGE)
    for held in RANGE:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("127.0.0.1", held))
            other = RANGE[0] + RANGE[1] - held
            ports = {free_port() for _ in range(10)}
            check(ports == {other}, "UDP %d held: free_port() gave %r" % (held, ports))
            daemon = Daemon(binary)
            try:
                check(b"QUIC not answered" not in daemon.log,
                      "UDP %d held: %s" % (held, daemon.log.decode(errors="replace")))
            finally:
                daemon.stop()
    return 1 if failures else 0


def main():
    binary = os.environ.get("NILBEACON_BIN", "nilbeacon")
    if os.environ.get("NB_FIXTURE_NETNS") == "1":
        return in_namespace(binary)
    if os.geteuid() != 0:
        print("SKIPPED: needs root (a network namespace of its own)")
        return SKIP
    env = dict(os.environ, NB_FIXTURE_NETNS="1")
    done = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)],
                          env=env, timeout=120, check=False)
    if done.returncode == 0:
        print("free_port() gave the port whose UDP twin was free, both ways round")
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
