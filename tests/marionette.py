# SPDX-License-Identifier: MIT
"""A small client of Firefox's Marionette protocol, standard library only.

Firefox started with --marionette listens on loopback (the port the profile's
user.js sets, or a free one it writes to MarionetteActivePort in the profile
when that is 0). Each message is "LENGTH:JSON"; a command is
[0, id, name, parameters], its answer [1, id, error, result]. Only the
commands the browser tests use are wrapped; every wait is bounded.
"""

import json
import os
import socket
import time


class MarionetteError(Exception):
    pass


class Marionette:
    def __init__(self, profile, limit=60, accept_insecure_certs=False):
        """Connects to the Firefox that runs on profile, waiting up to limit
        seconds for it to listen; then starts a WebDriver session (which
        accepts any server certificate when told to)."""
        deadline = time.monotonic() + limit
        self.sock, self.buffer, self.next_id = None, b"", 1
        while self.sock is None:
            try:
                with open(os.path.join(profile, "MarionetteActivePort")) as f:
                    port = int(f.read().strip())
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            except (OSError, ValueError):
                if time.monotonic() > deadline:
                    raise MarionetteError("Firefox did not listen for Marionette within %d s" % limit)
                time.sleep(0.1)
        self.sock.settimeout(limit)
        hello = self._receive()
        if hello.get("marionetteProtocol") != 3:
            raise MarionetteError("unknown Marionette greeting: %r" % hello)
        # Navigation returns at once; the page itself tells when it is done.
        self.command("WebDriver:NewSession",
                     {"capabilities": {"alwaysMatch": {
                         "pageLoadStrategy": "none", "acceptInsecureCerts": accept_insecure_certs}}})

    def _receive(self):
        while True:
            length, colon, rest = self.buffer.partition(b":")
            if colon and len(rest) >= int(length):
                self.buffer = rest[int(length):]
                return json.loads(rest[:int(length)])
            chunk = self.sock.recv(65536)
            if not chunk:
                raise MarionetteError("Firefox closed the Marionette connection")
            self.buffer += chunk

    def command(self, name, parameters=None, wait=True):
        """Sends one command; returns its result, raises its error. Without
        wait, returns at once; the answer is skipped when it comes."""
        msg_id, self.next_id = self.next_id, self.next_id + 1
        body = json.dumps([0, msg_id, name, parameters or {}]).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while wait:
            answer = self._receive()
            if isinstance(answer, list) and answer[:2] == [1, msg_id]:
                break
        if not wait:
            return None
        if answer[2]:
            raise MarionetteError("%s: %s" % (name, answer[2]))
        result = answer[3]
        return result.get("value", result) if isinstance(result, dict) else result

    def chrome(self, script, *args):
        """Runs script in the browser's own window (chrome), returns its value."""
        self.command("Marionette:SetContext", {"value": "chrome"})
        try:
            return self.command("WebDriver:ExecuteScript", {"script": script, "args": list(args)})
        finally:
            self.command("Marionette:SetContext", {"value": "content"})

    def close(self):
        try:
            self.command("WebDriver:DeleteSession")
        except (OSError, MarionetteError):
            pass
        self.sock.close()
