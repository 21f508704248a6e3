# SPDX-License-Identifier: MIT
"""Helpers of the script tests: the failed-check list, and the nilbeacon
daemon run in the foreground on a free loopback port, its log read from
stderr, every wait bounded."""

import os
import selectors
import shutil
import signal
import socket
import subprocess
import time


failures = []
SKIP = 77  # the exit status of a skipped test, for ctest


def daemon_binary():
    """The binary under test, NILBEACON_BIN; None, after saying so, when it
    names none."""
    binary = os.environ.get("NILBEACON_BIN")
    if not binary or not os.access(binary, os.X_OK):
        print("SKIP: NILBEACON_BIN does not name the daemon binary")
        return None
    return binary


def tools_missing(*tools):
    """True, after saying which, when one of the tools is not on PATH."""
    for tool in tools:
        if shutil.which(tool) is None:
            print("SKIP: %s not found" % tool)
            return True
    return False


def check(condition, what):
    """Records and prints a failed check; returns the condition."""
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


def free_port():
    """A loopback port free for TCP and for UDP, which nilbeacon binds too."""
    # A TCP port whose twin is taken stays held until the end, or the
    # kernel would hand out the same one again.
    tried = []
    try:
        for _ in range(100):
            tcp = socket.socket()
            tried.append(tcp)
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                try:
                    udp.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
    finally:
        for tcp in tried:
            tcp.close()
    raise RuntimeError("no loopback port free for both TCP and UDP")


class Daemon:
    """nilbeacon -f -p PORT ADDRESS, its log read from stderr; a free
    loopback port unless the caller names one (in a namespace of its own);
    wrapper: the words of an emulator to run it under."""

    def __init__(self, binary, args=(), wrapper=(), address="127.0.0.1", port=None):
        self.address = address
        for _ in range(5):
            self.log = b""
            self.port = port or free_port()
            self.proc = subprocess.Popen(
                [*wrapper, binary, "-f", "-p", str(self.port), address, *args],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE)
            os.set_blocking(self.proc.stderr.fileno(), False)
            # glibc's wording and musl's
            taken = (b"Address already in use", b"Address in use")
            if self.wait_for(b"Listening on ", 10):
                # A UDP twin taken meanwhile leaves the daemon without QUIC;
                # its warning comes before the signal handlers.
                self.wait_for_handlers()
                self.pump(0)
                if port or not any(b"QUIC not answered: bind: " + w in self.log for w in taken):
                    return
            in_use = any(w in self.log for w in taken)
            self.stop()
            if port or not in_use:
                break
        raise RuntimeError("daemon did not start: " + self.log.decode(errors="replace"))

    def wait_for_handlers(self, limit=10):
        """Waits until /proc shows SIGTERM and SIGUSR1 blocked (read from the
        daemon's signal descriptor) or caught (either kills the daemon
        before); False when that did not happen in time."""
        wanted = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGUSR1 - 1))
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                taken = 0
                with open("/proc/%d/status" % self.proc.pid) as status:
                    for line in status:
                        if line.startswith(("SigBlk:", "SigCgt:")):
                            taken |= int(line.split()[1], 16)
                if taken & wanted == wanted:
                    return True
            except OSError:
                return False
            time.sleep(0.002)
        return False

    def pump(self, timeout):
        """Reads what stderr has: "data", "eof", or "idle" when nothing came."""
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stderr, selectors.EVENT_READ)
            if not sel.select(timeout):
                return "idle"
        chunk = self.proc.stderr.read(65536)
        if chunk is None:
            return "idle"
        if not chunk:
            return "eof"
        self.log += chunk
        return "data"

    def wait_for(self, needle, limit):
        deadline = time.monotonic() + limit
        while needle not in self.log:
            left = deadline - time.monotonic()
            if left <= 0 or self.pump(min(left, 0.1)) == "eof":
                return needle in self.log
        return True

    def stats_line(self, limit=5):
        """SIGUSR1; the statistics line it logs ("" when none came)."""
        start = len(self.log)
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + limit
        while b" hed\n" not in self.log[start:] and time.monotonic() < deadline:
            if self.pump(0.1) == "eof":
                break
        end = self.log.find(b" hed\n", start)
        if end < 0:
            return ""
        return self.log[self.log.rfind(b": ", start, end) + 2:end + 4].decode()

    def stats(self, limit=5):
        """SIGUSR1; the counters of the statistics line it logs, by label."""
        line = self.stats_line(limit)
        if not line:
            return {}
        return {item.split(" ")[1]: int(item.split(" ")[0]) for item in line.split(", ")}

    def page(self, path, limit=10):
        """The whole reply to a GET of path."""
        deadline = time.monotonic() + limit
        with socket.create_connection((self.address, self.port), timeout=limit) as s:
            s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            reply = b""
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
            return reply

    def stop(self):
        """SIGTERM, then the exit status; the connection children hold stderr
        open, so its end of stream says that they are gone too."""
        status = self.proc.poll()
        if status is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                status = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and self.pump(0.1) != "eof":
            pass
        self.proc.stderr.close()
        return status
