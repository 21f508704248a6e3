# SPDX-License-Identifier: MIT
"""Chromium that learned `Alt-Svc: h3` for an ad server, then meets nilbeacon.

Shared by tests/test_browser_quic.py and bench/quic_browser.py. Runs as
root in a network namespace of the calling process's own (enter_namespace):
ADDRESS on the loopback interface stands for nilbeacon's address on a
router, and Chromium resolves ads.example to it. One round, with a fresh
profile each:

1. A stand-in for the real ad server (TLS on ADDRESS:443, a certificate
   Chromium is told to accept) serves learn.gif with `Alt-Svc: h3=":443"`
   (case "plain": without it), so Chromium learns that ads.example speaks
   HTTP/3, as it does from the real server before blocking begins.
2. The learning page then asks the page server to switch: the stand-in
   goes, the case's firewall rule comes, nilbeacon starts on ADDRESS:443.
3. The page under test loads https://ads.example/banner.gif and reports its
   navigation-start-to-load-event time and the image's event.

Cases: "plain" (no QUIC attempt), "answer" (nilbeacon answers UDP),
"drop" (UDP 443 to ADDRESS silently dropped), "reject" (rejected with ICMP
port unreachable), "unbound" (nothing listens on UDP 443: nilbeacon could
not bind it). Every wait is bounded; the caller ends what it started with
Round.close().
"""

import ctypes
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

from nbdaemon import Daemon
from test_browser import PageServer, become_subreaper, find_chromium, stop_browser

ADDRESS = "192.168.77.1"
CASES = ("plain", "answer", "drop", "reject", "unbound")
REPORT_LIMIT = 60  # seconds for the browser to start, learn, load and report
CLONE_NEWNET = 0x40000000
GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f904010000000000"
                    "2c00000000010001000002024401003b")

LEARN = b"""<!DOCTYPE html><html><head><title>learn</title></head><body>
<img src="https://ads.example/learn.gif"
     onload="fetch('/switch').then(() => { location = '/page.html'; })"
     onerror="fetch('/report', {method: 'POST', body: JSON.stringify({learned: false})})">
</body></html>"""

PAGE = b"""<!DOCTYPE html><html><head><title>page</title><script>
const results = {learned: true};
window.addEventListener("load", () => {
  results.load_ms = performance.getEntriesByType("navigation")[0].loadEventStart;
  fetch("/report", {method: "POST", body: JSON.stringify(results)});
});
function image(event) { results.image = event; results.image_ms = performance.now(); }
</script></head><body>
<img src="https://ads.example/banner.gif" onload="image('load')" onerror="image('error')">
</body></html>"""

FIREWALL = {
    "drop": "drop",
    "reject": "reject with icmp type port-unreachable",
}


def enter_namespace():
    """A network namespace of this process's own with ADDRESS on lo; false
    when that cannot be had (not root, no unshare). Call it before any
    thread starts."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "addr", "add", ADDRESS + "/32", "dev", "lo"]):
        if subprocess.run(cmd, capture_output=True, timeout=10).returncode != 0:
            return False
    become_subreaper()
    return True


def make_certificate(directory):
    """A self-signed certificate for ads.example; its key's SPKI hash, which
    Chromium is told to accept."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=ads.example",
                    "-addext", "subjectAltName=DNS:ads.example"],
                   check=True, capture_output=True, timeout=30)
    return cert, key, spki_hash(cert)


def spki_hash(cert):
    """The base64 SHA-256 hash of the certificate's key (its SPKI)."""
    pub = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"],
                         check=True, capture_output=True, timeout=30).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub,
                         check=True, capture_output=True, timeout=30).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            check=True, capture_output=True, timeout=30).stdout
    return subprocess.run(["openssl", "base64", "-A"], input=digest, check=True,
                          capture_output=True, timeout=30).stdout.decode().strip()


class StandIn:
    """The real ad server, as Chromium met it before blocking began."""

    def __init__(self, cert, key, alt_svc):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "image/gif")
                self.send_header("Content-Length", str(len(GIF)))
                if alt_svc:
                    self.send_header("Alt-Svc", 'h3=":443"; ma=86400')
                # No connection left for the page under test to reuse.
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(GIF)

            def log_message(self, *args):
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd = http.server.ThreadingHTTPServer((ADDRESS, 443), Handler)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


def firewall(case):
    """The case's rule for UDP 443 to ADDRESS, or none."""
    subprocess.run(["nft", "delete", "table", "inet", "nbquic"], capture_output=True, timeout=10)
    if case in FIREWALL:
        rules = ("add table inet nbquic; "
                 "add chain inet nbquic input { type filter hook input priority 0; }; "
                 "add rule inet nbquic input ip daddr %s udp dport 443 %s" % (ADDRESS, FIREWALL[case]))
        subprocess.run(["nft", rules], check=True, capture_output=True, timeout=10)


def start_nilbeacon(binary, case):
    """nilbeacon on ADDRESS:443 behind the case's firewall rule; for
    "unbound", with its UDP port taken until it has given up on it."""
    firewall(case)
    if case != "unbound":
        return Daemon(binary, address=ADDRESS, port=443)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind((ADDRESS, 443))
        daemon = Daemon(binary, address=ADDRESS, port=443)
        if not daemon.wait_for(b"QUIC not answered", 10):
            daemon.stop()
            raise RuntimeError("nilbeacon did not warn of the taken UDP port: " +
                               daemon.log.decode(errors="replace"))
    return daemon


class Round:
    """One round of a case: learn, switch, load; results in .report (the
    page's), .page (nilbeacon's text statistics page) and .netlog (the path
    of Chromium's net log)."""

    def __init__(self, binary, chromium, case, cert, key, spki, workdir):
        self.binary, self.case = binary, case
        self.daemon, self.page, self.failure = None, b"", None
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=workdir)
        self.netlog = os.path.join(self.profile, "netlog.json")
        self.standin = StandIn(cert, key, alt_svc=case != "plain")
        self.pages = PageServer({
            "/learn.html": (LEARN, "text/html"),
            "/page.html": (PAGE, "text/html"),
            "/switch": lambda: (self.switch() or b"switched", "text/plain"),
        })
        self.args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + self.profile,
                     "--host-resolver-rules=MAP ads.example " + ADDRESS,
                     "--ignore-certificate-errors-spki-list=" + spki,
                     "--log-net-log=" + self.netlog,
                     "http://127.0.0.1:%d/learn.html" % self.pages.port]

    def switch(self):
        """The stand-in goes; the case's firewall and nilbeacon come."""
        self.standin.close()
        try:
            self.daemon = start_nilbeacon(self.binary, self.case)
        except RuntimeError as e:
            self.failure = str(e)

    def run(self):
        """Runs the browser until the page reports (bounded); then reads
        nilbeacon's counters. Returns what went wrong, or None."""
        with open(os.path.join(self.profile, "chromium.log"), "wb") as log:
            browser = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + REPORT_LIMIT
            while not self.pages.reported.wait(0.1):
                if browser.poll() is not None:
                    self.failure = "chromium ended (status %r) before the page reported" % browser.returncode
                    break
                if time.monotonic() > deadline:
                    self.failure = "the page reported nothing within %d s" % REPORT_LIMIT
                    break
        finally:
            keep = {self.daemon.proc.pid} if self.daemon else set()
            stop_browser(browser, self.profile, keep)
        if self.daemon is not None:
            # The TLS alerts are counted when the connections' children
            # report, a moment after the reply.
            deadline = time.monotonic() + 5
            while True:
                self.page = self.daemon.page(b"/servstats.txt")
                if self.counters().get("ssl", 0) >= 1 or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
        return self.failure

    @property
    def report(self):
        """What the page reported, or None."""
        return None if self.pages.report is None else json.loads(self.pages.report)

    def counters(self):
        """nilbeacon's counters by label, "quic" among them."""
        body = self.page.partition(b"\r\n\r\n")[2].decode(errors="replace")
        items = [item for line in body.splitlines()[1:] for item in line.split(", ")]
        pairs = [item.strip().split(" ") for item in items]
        return {p[1]: int(p[0]) for p in pairs if len(p) == 2 and p[0].isdigit()}

    def close(self):
        self.pages.close()
        if self.daemon is not None and self.daemon.proc.poll() is None:
            self.daemon.stop()
        try:
            self.standin.close()
        except OSError:
            pass
        firewall(None)
        # The daemon's connection children came to this process when it ended.
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass


def netlog_events(path):
    """The names of the events in Chromium's net log (cut short when the
    browser was ended before it closed the log)."""
    try:
        with open(path) as f:
            text = f.read().rstrip()
    except OSError:
        return []
    for ending in ("", "]}", "}]}"):
        try:
            log = json.loads(text.rstrip(",") + ending if ending else text)
            break
        except ValueError:
            continue
    else:
        return []
    names = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    return [(names.get(e.get("type")), e.get("params", {})) for e in log.get("events", [])]


__all__ = ["ADDRESS", "CASES", "Round", "enter_namespace", "find_chromium", "firewall",
           "make_certificate", "netlog_events", "start_nilbeacon"]
