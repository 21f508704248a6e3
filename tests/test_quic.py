#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A real QUIC client gives up on nilbeacon at its first reply.

ngtcp2's example client (Debian's ngtcp2-client, /usr/bin/gtlsclient)
sends its Initial to nilbeacon's UDP socket on the listening port, once for
each QUIC version in the table. Each time it must receive one Version
Negotiation packet carrying its own connection IDs swapped and offering
only the reserved version 0x1a2a3a4a, and end with
ERR_RECV_VERSION_NEGOTIATION; afterwards both statistics pages count every
answer on the line after the statistics line. How long the client takes to
give up is measured by bench/quic_browser.py, not here. Exit 77 (skipped)
without gtlsclient.
"""

import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nbdaemon import Daemon, SKIP, check, daemon_binary, failures  # noqa: E402

CLIENT_LIMIT = 30  # seconds; unanswered, the client gives up its handshake after 10 s

# The versions the client starts with: each is answered alike.
VERSIONS = [
    ("v1", "0x00000001"),         # QUIC version 1, RFC 9000
    ("v2draft", "0x709a50c4"),    # the draft of QUIC version 2
    ("0x6b3343cf", "0x6b3343cf"),  # QUIC version 2, RFC 9369
]

SENT = re.compile(r"pkt tx pkn=0 dcid=0x([0-9a-f]*) scid=0x([0-9a-f]*) version=(0x[0-9a-f]{8}) type=Initial")
VN = re.compile(r"pkt rx pkn=0 dcid=0x([0-9a-f]*) scid=0x([0-9a-f]*) version=0x00000000 type=VN")


def main():
    binary = daemon_binary()
    if binary is None:
        return SKIP
    client = shutil.which("gtlsclient")
    if client is None:
        print("SKIP: gtlsclient (Debian package ngtcp2-client) not found")
        return SKIP

    daemon = Daemon(binary)
    try:
        for option, version in VERSIONS:
            url = "https://127.0.0.1:%d/a.gif" % daemon.port
            try:
                run = subprocess.run([client, "-v", option, "127.0.0.1", str(daemon.port), url],
                                     stdin=subprocess.DEVNULL, capture_output=True,
                                     text=True, timeout=CLIENT_LIMIT)
                said = run.stdout + run.stderr
            except subprocess.TimeoutExpired:
                said = "(no end within %d s)" % CLIENT_LIMIT
            sent, answer = SENT.search(said), VN.search(said)
            ok = check(sent is not None and sent.group(3) == version,
                       "%s: no Initial of version %s sent" % (option, version))
            ok = check(answer is not None, "%s: no Version Negotiation packet" % option) and ok
            if sent and answer:
                ok = check(answer.groups() == (sent.group(2), sent.group(1)),
                           "%s: connection IDs not swapped: sent dcid %s scid %s, got dcid %s scid %s"
                           % ((option,) + sent.groups()[:2] + answer.groups())) and ok
            ok = check("pkt rx 0 VN v=0x1a2a3a4a\n" in said and said.count(" VN v=") == 1,
                       "%s: not exactly the version 0x1a2a3a4a offered" % option) and ok
            ok = check("ngtcp2_conn_read_pkt: ERR_RECV_VERSION_NEGOTIATION\n" in said,
                       "%s: the client did not end on the Version Negotiation" % option) and ok
            if not ok:
                print("--- gtlsclient %s said ---\n%s" % (option, said[-3000:]))

        answered = len(VERSIONS)
        text = daemon.page(b"/servstats.txt")
        body = text.partition(b"\r\n\r\n")[2]
        lines = body.removesuffix(b"\r\n").split(b"\n")
        check(body.endswith(b"\r\n") and len(lines) == 3 and lines[2] == b"%d quic" % answered and
              len(lines[1].split(b", ")) == 27 and lines[1].endswith(b" hed"),
              "text page: %r" % body)
        html = daemon.page(b"/servstats")
        check(html.endswith(b" hed<br>%d quic</body></html>\r\n" % answered),
              "HTML page ends %r" % html[-80:])
    finally:
        status = daemon.stop()
    check(status == 0, "daemon ended with status %r on SIGTERM" % status)
    if failures:
        return 1
    print("gtlsclient got one Version Negotiation packet for each of %d versions" % len(VERSIONS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
