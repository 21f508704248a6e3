# SPDX-License-Identifier: MIT
"""A public news page with ads on a blocked name, in Firefox or Chromium.

Shared by tests/test_browser_address.py and bench/browser_address.py. Runs as root in network and mount namespaces of
the calling process's own (enter_namespace): the addresses below sit on the
loopback interface, and a private /etc/hosts (bind-mounted over the real
one, inside the namespace only) stands for the resolver that points the
blocked names at nilbeacon. Browsers classify by address, not by interface,
so news.example on PUBLISHER is a public site to both of them.

One round: nilbeacon on the mode's address (ports 80 and 443), a fresh
profile, the browser opens http://news.example/page.html (or, with https,
the same over TLS, with a certificate the browser is told to trust). The
page holds http images (GIF, PNG, a JPEG scaled to a 300x250 ad box), a script and an
https image, all on ads.example. When its load event fires (or at CAP_MS)
it posts what happened to each of them, with the DOMContentLoaded and load
times; for Firefox the round then asks the browser window whether it shows
a local-network permission prompt; then the page follows a tracker link
(tracker.example, a 307 from nilbeacon to shop.example) and the round
notes whether the landing page was reached. With quic, Firefox holds an
HTTP/3 alternative for ads.example, and UDP 443 to nilbeacon's address is
answered by nilbeacon or dropped (QUIC).
"""

import ctypes
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import time

from altsvc_chromium import spki_hash
from marionette import Marionette, MarionetteError
from nbdaemon import Daemon
from test_browser import PageServer, become_subreaper, find_chromium, stop_browser

PUBLISHER = "203.0.113.10"    # news.example
DESTINATION = "203.0.113.20"  # shop.example, where the tracker link leads
# Where the blocked names point, by mode; None: not in /etc/hosts at all
# (the resolver in the namespace answers nothing, as for NXDOMAIN).
MODES = {
    "lan": "192.168.77.1",        # nilbeacon on a LAN address
    "benchmark": "198.18.0.1",    # nilbeacon on the 198.18.0.0/15 default
    "lan-closed": "192.168.77.2", # a LAN address where nothing listens
    "zero": "0.0.0.0",            # a DNS blocker's null address
    "nxdomain": None,
}
UNSERVED = ("lan-closed", "zero")  # modes without nilbeacon
# What meets a browser that tries QUIC on ads.example, by nftables rule for
# UDP 443 to nilbeacon's address: nilbeacon's answer, or silence.
QUIC = {"answer": None, "drop": "drop"}
CAP_MS = 45000         # the page reports what it has by then (default)
REPORT_LIMIT = 30      # seconds more for the browser to start and report
LANDING_LIMIT = 15     # seconds for the tracker link to land
CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000
MS_BIND, MS_REC, MS_PRIVATE = 4096, 16384, 1 << 18
PROMPTS = ("local-network", "loopback-network")

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>News</title>
<script>
const results = {ads: {}, errors: []};
let sent = false;
window.addEventListener("error", e => results.errors.push(String(e.message)));
function ad(name, ok, element) {
  results.ads[name] = {ok: ok, ms: Math.round(performance.now()),
                       width: element.naturalWidth === undefined ? null : element.naturalWidth};
}
function report() {
  if (sent) return;
  sent = true;
  const nav = performance.getEntriesByType("navigation")[0];
  results.dcl_ms = nav.domContentLoadedEventStart || null;
  results.load_ms = nav.loadEventStart || null;
  fetch("/report", {method: "POST", body: JSON.stringify(results)})
    .then(() => fetch("/go")).then(r => r.text())
    .then(t => { if (t === "click") document.getElementById("offer").click(); });
}
window.addEventListener("load", () => setTimeout(report, 0));
setTimeout(report, @CAP@);
</script></head><body>
<h1>Today's news</h1>
<p>The story, with ads around it.</p>
<img src="http://ads.example/ads/pixel.gif" onload="ad('gif', true, this)" onerror="ad('gif', false, this)">
<img src="http://ads.example/ads/pixel.png" onload="ad('png', true, this)" onerror="ad('png', false, this)">
<img src="http://ads.example/ads/banner.jpg" width="300" height="250"
     onload="ad('jpg', true, this)" onerror="ad('jpg', false, this)">
<img src="https://ads.example/ads/secure.gif" onload="ad('tls', true, this)" onerror="ad('tls', false, this)">
<script src="http://ads.example/ads/track.js" onload="ad('js', true, this)" onerror="ad('js', false, this)"></script>
<p><a id="offer" href="http://tracker.example/click?u=http%3A%2F%2Fshop.example%2Flanded">Offer</a></p>
</body></html>
"""

# Prefs of the Firefox profile: only what a headless run on a closed network
# needs. The automation's own recommended prefs stay off, since some of
# them change what is measured (permission prompts among them).
FIREFOX_PREFS = {
    "remote.prefs.recommended": False,
    "marionette.port": 0,
    "app.update.disabledForTesting": True,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "startup.homepage_welcome_url": "about:blank",
    "network.captive-portal-service.enabled": False,
}


def find_firefox():
    """$FIREFOX, else firefox-esr or firefox on PATH (tests/install-deps.sh
    installs firefox-esr); None when there is none."""
    if os.environ.get("FIREFOX"):
        return shutil.which(os.environ["FIREFOX"])
    for name in ("firefox-esr", "firefox"):
        path = shutil.which(name)
        if path:
            return path
    return None


def enter_namespace():
    """Network and mount namespaces of this process's own: lo up with the
    addresses above, /etc/hosts replaced by a file of ours and the resolver
    configuration by an empty one. False when that cannot be had (not root,
    no ip). Call it before any thread starts."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET | CLONE_NEWNS) != 0:
        return False
    # Our mounts stay in this namespace.
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return False
    # The mounts keep the files; their names can go at once.
    scratch = tempfile.mkdtemp(prefix="nilbeacon-public-page-")
    try:
        for name in ("hosts", "resolv.conf"):
            path = os.path.join(scratch, name)
            with open(path, "w") as f:
                f.write("127.0.0.1 localhost\n")
            if libc.mount(path.encode(), b"/etc/" + name.encode(), None, MS_BIND, None) != 0:
                return False
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    cmds = [["ip", "link", "set", "lo", "up"]]
    cmds += [["ip", "addr", "add", a + "/32", "dev", "lo"]
             for a in (PUBLISHER, DESTINATION) + tuple(a for a in MODES.values()
                                                       if a and a != MODES["zero"])]
    for cmd in cmds:
        if subprocess.run(cmd, capture_output=True, timeout=10).returncode != 0:
            return False
    become_subreaper()
    return True


def point_names(mode):
    """The resolver's answers for the mode: the blocked names at its address."""
    lines = ["127.0.0.1 localhost", PUBLISHER + " news.example", DESTINATION + " shop.example"]
    if MODES[mode]:
        lines.append(MODES[mode] + " ads.example tracker.example")
    # Rewritten in place: the bind mount holds the file's inode.
    with open("/etc/hosts", "w") as f:
        f.write("\n".join(lines) + "\n")


def publisher_certificate(directory):
    """news.example's certificate, signed by an authority of the test's own
    (made once in directory): its path, its key's SPKI hash (for Chromium)
    and the authority's path (for Firefox)."""
    cert, ca = os.path.join(directory, "news.pem"), os.path.join(directory, "ca.pem")
    spki = os.path.join(directory, "news.spki")
    if not os.path.exists(spki):
        ca_key = os.path.join(directory, "ca.key")
        key, csr = os.path.join(directory, "news.key"), os.path.join(directory, "news.csr")
        ext = os.path.join(directory, "news.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:news.example\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        for cmd in (["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
                     "-subj", "/CN=nilbeacon test authority"],
                    ["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=news.example"],
                    ["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                     "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert]):
            subprocess.run(cmd, check=True, capture_output=True, timeout=30)
        with open(spki, "w") as f:
            f.write(spki_hash(cert))
    with open(spki) as f:
        return cert, f.read(), ca


def firewall(address, verdict):
    """The verdict's nftables rule for UDP 443 to address, or none."""
    subprocess.run(["nft", "delete", "table", "inet", "nbpublic"], capture_output=True, timeout=10)
    if verdict:
        subprocess.run(["nft", "add table inet nbpublic; "
                        "add chain inet nbpublic input { type filter hook input priority 0; }; "
                        "add rule inet nbpublic input ip daddr %s udp dport 443 %s" % (address, verdict)],
                       check=True, capture_output=True, timeout=10)


class Browser:
    """A browser process on a fresh profile, ended with stop()."""

    def __init__(self, kind, path, profile, prefs=None, certificate=None):
        """certificate: the publisher's (path, SPKI hash, path of the
        authority's that signed it), to be trusted."""
        self.kind, self.profile, self.driver = kind, profile, None
        if kind == "firefox" and certificate:
            # Firefox takes no self-signed server certificate, so the test's
            # own authority that signed it goes into the profile.
            for cmd in (["certutil", "-N", "-d", "sql:" + profile, "--empty-password"],
                        ["certutil", "-A", "-d", "sql:" + profile, "-n", "nilbeacon test",
                         "-t", "C,,", "-i", certificate[2]]):
                subprocess.run(cmd, check=True, capture_output=True, timeout=30)
        env = dict(os.environ)
        if kind == "firefox":
            with open(os.path.join(profile, "user.js"), "w") as f:
                for name, value in dict(FIREFOX_PREFS, **(prefs or {})).items():
                    f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
            # System access: the prompts are looked up in the browser window.
            args = [path, "--headless", "--marionette", "--remote-allow-system-access",
                    "--no-remote", "--profile", profile]
            env.update(HOME=profile, MOZ_CRASHREPORTER_DISABLE="1")
        else:
            args = [path, "--headless", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--user-data-dir=" + profile]
            if certificate:
                args.append("--ignore-certificate-errors-spki-list=" + certificate[1])
            if os.geteuid() == 0:
                args.append("--no-sandbox")
        self.args, self.env = args, env
        self.proc = None

    def open(self, url):
        log = open(os.path.join(self.profile, "browser.log"), "wb")
        # Firefox is sent to the page through Marionette, Chromium by argument.
        args = self.args if self.kind == "firefox" else self.args + [url]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, env=self.env,
                                     start_new_session=True)
        log.close()
        if self.kind == "firefox":
            self.driver = Marionette(self.profile)
            # Not waited for: Marionette's navigation waits for the load
            # however it is told, also while a permission prompt holds it.
            self.driver.command("WebDriver:Navigate", {"url": url}, wait=False)

    def prompts(self):
        """The local-network permission prompts the window shows for the
        page (Firefox), with their text; None for Chromium."""
        if self.driver is None:
            return None
        return self.driver.chrome(
            "const browser = gBrowser.selectedBrowser;"
            "return arguments[0].map(id => PopupNotifications.getNotification(id, browser))"
            "  .filter(n => n).map(n => ({id: n.id, message: n.message}));", list(PROMPTS))

    def log(self):
        try:
            with open(os.path.join(self.profile, "browser.log"), "rb") as f:
                return f.read()[-4000:].decode(errors="replace")
        except OSError:
            return ""

    def stop(self, keep):
        if self.driver is not None:
            self.driver.close()
        if self.proc is not None:
            stop_browser(self.proc, self.profile, keep)


class Round:
    """One page load in one browser and mode (prefs: more Firefox prefs).
    After run(): .report (the page's, or None), .prompts, .landed,
    .counters (nilbeacon's, {} without it), .failure (what went wrong with
    the round itself, or None)."""

    def __init__(self, binary, kind, browser_path, mode, workdir, cap_ms=CAP_MS, prefs=None,
                 landing_limit=LANDING_LIMIT, quic=None, https=False):
        self.kind, self.mode = kind, mode
        self.report, self.prompts, self.landed, self.counters = None, None, False, {}
        self.failure, self.limit = None, cap_ms / 1000 + REPORT_LIMIT
        self.profile = tempfile.mkdtemp(prefix=kind + "-", dir=workdir)
        self.go = threading.Event()
        self.landing = threading.Event()
        point_names(mode)
        prefs = dict(prefs or {})
        if quic is not None:
            # Firefox's own stand-in for an `Alt-Svc: h3` it learned from
            # the real ad server before blocking began.
            prefs["network.http.http3.alt-svc-mapping-for-testing"] = "ads.example;h3=:443"
        firewall(MODES[mode], QUIC.get(quic))
        self.daemon = None
        if MODES[mode] and mode not in UNSERVED:
            self.daemon = Daemon(binary, args=("-p", "443"), address=MODES[mode], port=80)
        certificate, context = None, None
        if https:
            certificate = publisher_certificate(workdir)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificate[0], os.path.join(workdir, "news.key"))
        self.url = "%s://news.example/page.html" % ("https" if https else "http")
        self.news = PageServer({
            "/page.html": (PAGE.replace("@CAP@", str(cap_ms)).encode(), "text/html; charset=utf-8"),
            "/go": lambda: (b"click" if self.go.wait(REPORT_LIMIT) else b"stop", "text/plain"),
        }, address=PUBLISHER, port=443 if https else 80, context=context)
        self.shop = PageServer({
            "/landed": lambda: (self.landing.set() or b"<!DOCTYPE html><title>Shop</title>",
                                "text/html"),
        }, address=DESTINATION, port=80)
        self.landing_limit = landing_limit
        self.browser = Browser(kind, browser_path, self.profile, prefs, certificate)

    def run(self):
        keep = {self.daemon.proc.pid} if self.daemon else set()
        try:
            self.browser.open(self.url)
            deadline = time.monotonic() + self.limit
            while not self.news.reported.wait(0.1):
                if self.browser.proc.poll() is not None:
                    self.failure = "%s ended (status %r) before the page reported" % (
                        self.kind, self.browser.proc.returncode)
                    break
                if time.monotonic() > deadline:
                    self.failure = "the page reported nothing within %d s" % self.limit
                    break
            if self.news.report is not None:
                self.report = json.loads(self.news.report)
                self.prompts = self.browser.prompts()
                self.go.set()
                self.landed = self.landing.wait(self.landing_limit)
        except (OSError, MarionetteError) as e:
            self.failure = "%s: %s" % (self.kind, e)
        finally:
            self.go.set()
            self.browser.stop(keep)
        if self.daemon is not None:
            self.counters = self.daemon.stats()
            # The QUIC answers are counted on a line of the text page only.
            body = self.daemon.page(b"/servstats.txt").partition(b"\r\n\r\n")[2]
            for line in body.decode(errors="replace").splitlines():
                if line.endswith(" quic") and line.split()[0].isdigit():
                    self.counters["quic"] = int(line.split()[0])
        return self.failure

    def close(self):
        firewall(None, None)
        self.news.close()
        self.shop.close()
        if self.daemon is not None and self.daemon.proc.poll() is None:
            self.daemon.stop()
        # The daemon's connection children came to this process when it ended.
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        shutil.rmtree(self.profile, ignore_errors=True)


__all__ = ["MODES", "QUIC", "Round", "enter_namespace", "find_chromium", "find_firefox"]
