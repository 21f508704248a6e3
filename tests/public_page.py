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
page (PAGES) holds ads on ads.example: the small one http images (GIF,
PNG, a JPEG scaled to a 300x250 ad box), a script and an https image; the
ad-heavy one 24 of them, http and https, of the kinds such a page asks
for. When its load event fires (or at CAP_MS) it posts what happened to
each of them, with the DOMContentLoaded and load times and where its ad
boxes sit; for Firefox the round then asks the browser window whether it
shows a local-network permission prompt; with shot, it takes a picture of
the page and reads the colours in each ad box; then the page follows a
tracker link (tracker.example, by http or https; by http nilbeacon's 307
leads to shop.example) and the round notes whether the landing page was
reached, or (Firefox) the browser's error page. With quic, Firefox holds
an HTTP/3 alternative for ads.example, and UDP 443 to nilbeacon's address
is answered by nilbeacon or dropped (QUIC).
"""

import base64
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
    "lan10": "10.77.0.1",         # the same in 10.0.0.0/8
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
SETTLE_MS = 3000       # after the load event, for the ads still pending
REPORT_LIMIT = 30      # seconds more for the browser to start and report
LANDING_LIMIT = 15     # seconds for the tracker link to land
CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000
MS_BIND, MS_REC, MS_PRIVATE = 4096, 16384, 1 << 18
PROMPTS = ("local-network", "loopback-network")

PAGE_HEAD = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>News</title>
<script>
const results = {ads: {}, errors: [], boxes: {}};
let sent = false;
window.addEventListener("error", e => results.errors.push(String(e.message)));
function ad(name, ok, element) {
  results.ads[name] = {ok: ok, ms: Math.round(performance.now()),
                       width: !element || element.naturalWidth === undefined ? null
                                                                            : element.naturalWidth};
}
function beacon(name, url) {
  fetch(url, {mode: "no-cors"}).then(() => ad(name, true, null), () => ad(name, false, null));
}
function report() {
  if (sent) return;
  sent = true;
  const nav = performance.getEntriesByType("navigation")[0];
  results.dcl_ms = nav.domContentLoadedEventStart || null;
  results.load_ms = nav.loadEventStart || null;
  results.scale = window.devicePixelRatio;
  for (const box of document.querySelectorAll("img[width]")) {
    const r = box.getBoundingClientRect();
    results.boxes[box.id] = [r.left, r.top, r.width, r.height];
  }
  fetch("/report", {method: "POST", body: JSON.stringify(results)})
    .then(() => fetch("/go")).then(r => r.text())
    .then(t => { if (t === "click") document.getElementById("offer").click(); });
}
// Requests that do not hold the load event (fetches) are waited for a
// little longer, so that their outcome is in the report too.
function settle(until) {
  if (Object.keys(results.ads).length >= @COUNT@ || performance.now() > until) report();
  else setTimeout(() => settle(until), 20);
}
window.addEventListener("load", () => setTimeout(() => settle(performance.now() + @SETTLE@), 0));
setTimeout(report, @CAP@);
</script>
"""

# An ad: its name, what asks for it, its URL, its box (width, height) or None.
# The small page: one ad of each kind nilbeacon has a reply for.
NEWS_ADS = [
    ("gif", "img", "http://ads.example/ads/pixel.gif", None),
    ("png", "img", "http://ads.example/ads/pixel.png", None),
    ("jpg", "img", "http://ads.example/ads/banner.jpg", (300, 250)),
    ("tls", "img", "https://ads.example/ads/secure.gif", None),
    ("js", "script", "http://ads.example/ads/track.js", None),
]
# The ad-heavy page: 16 http and 8 https requests to the blocked name, as
# a news page with several ad slots and trackers makes them. The paths
# without a known extension and the style sheet get nilbeacon's empty
# page, which no browser takes for an image or a style sheet.
HEAVY_ADS = [
    ("banner1", "img", "http://ads.example/b/728x90/banner.jpg", (728, 90)),
    ("banner2", "img", "http://ads.example/b/300x250/banner.jpeg", (300, 250)),
    ("tls1", "img", "https://ads.example/b/300x250/secure.jpg", (300, 250)),
    ("pixel1", "img", "http://ads.example/t/pixel.gif?u=1", None),
    ("pixel2", "img", "http://ads.example/t/p.gif?ev=view", None),
    ("pixel3", "img", "http://ads.example/imp/1x1.gif", None),
    ("pixel4", "img", "http://ads.example/sync/match.gif?p=7", None),
    ("png1", "img", "http://ads.example/c/logo.png", None),
    ("png2", "img", "http://ads.example/c/adchoices.png", None),
    ("icon", "img", "http://ads.example/favicon.ico", None),
    ("noext", "img", "http://ads.example/pixel?id=42", None),
    ("js1", "script", "http://ads.example/tag/loader.js", None),
    ("js2", "script", "http://ads.example/tag/gpt.js?v=2", None),
    ("js3", "script", "http://ads.example/tag/analytics.js", None),
    ("css", "link", "http://ads.example/tag/widget.css", None),
    ("beacon1", "fetch", "http://ads.example/collect?v=1&t=pageview", None),
    ("beacon2", "fetch", "http://ads.example/t/ping.gif?e=1", None),
    ("tls2", "img", "https://ads.example/t/pixel.gif", None),
    ("tls3", "img", "https://ads.example/imp/view.gif", None),
    ("tls4", "img", "https://ads.example/c/logo.png", None),
    ("tls5", "script", "https://ads.example/tag/secure.js", None),
    ("tls6", "script", "https://ads.example/tag/prebid.js", None),
    ("tls7", "link", "https://ads.example/tag/secure.css", None),
    ("tls8", "fetch", "https://ads.example/collect?v=2", None),
]
PAGES = {"news": NEWS_ADS, "heavy": HEAVY_ADS}


def ad_element(name, kind, url, box):
    events = 'onload="ad(\'%s\', true, this)" onerror="ad(\'%s\', false, this)"' % (name, name)
    if kind == "img":
        size = ' width="%d" height="%d"' % box if box else ""
        return '<img id="%s" src="%s"%s %s>' % (name, url, size, events)
    if kind == "script":
        return '<script id="%s" src="%s" %s></script>' % (name, url, events)
    if kind == "link":
        return '<link id="%s" rel="stylesheet" href="%s" %s>' % (name, url, events)
    return '<script>beacon("%s", "%s");</script>' % (name, url)


def page_html(page, cap_ms, tracker):
    """The page's bytes (the ad boxes come early, in sight of a picture)."""
    body = "\n".join(ad_element(*a) for a in PAGES[page])
    link = "%s://tracker.example/click?u=http%%3A%%2F%%2Fshop.example%%2Flanded" % tracker
    head = PAGE_HEAD.replace("@CAP@", str(cap_ms)).replace("@SETTLE@", str(SETTLE_MS))
    return (head.replace("@COUNT@", str(len(PAGES[page]))) + "</head><body>\n<h1>Today's news</h1>\n"
            "<p>The story, with ads around it.</p>\n" + body +
            '\n<p><a id="offer" href="%s">Offer</a></p>\n</body></html>\n' % link)


def box_colours(png, box, scale=1.0, limit=30):
    """The distinct colours (r, g, b) inside box (left, top, width, height
    in CSS pixels, 2 pixels in from its edges) of the picture png, read
    with ImageMagick's convert; at most limit of them, None when the
    picture cannot be read."""
    left, top, width, height = (round(v * scale) for v in box)
    crop = "%dx%d+%d+%d" % (max(width - 4, 1), max(height - 4, 1), left + 2, top + 2)
    try:
        run = subprocess.run(["convert", png, "-crop", crop, "+repage", "-alpha", "off",
                              "-depth", "8", "-unique-colors", "txt:-"],
                             capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if run.returncode != 0:
        return None
    colours = []
    for line in run.stdout.splitlines()[1:limit + 1]:
        values = line.partition("(")[2].partition(")")[0].split(",")
        colours.append(tuple(int(float(v)) for v in values[:3]))
    return colours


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

    def __init__(self, kind, path, profile, prefs=None, certificate=None, shot=None):
        """certificate: the publisher's (path, SPKI hash, path of the
        authority's that signed it), to be trusted. shot: where Chromium
        writes its picture of the page once it has loaded (it then ends)."""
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
            if shot:
                args += ["--screenshot=" + shot, "--window-size=1280,1024"]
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

    def screenshot(self, path):
        """Firefox's picture of what the page shows, into path (PNG)."""
        data = self.driver.command("WebDriver:TakeScreenshot", {"full": False, "hash": False})
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def document(self):
        """The address of the document the tab shows (Firefox): its own, or
        about:neterror?... for the browser's error page."""
        return self.driver.command("WebDriver:ExecuteScript",
                                   {"script": "return document.documentURI;", "args": []})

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
    """One page load in one browser and mode (prefs: more Firefox prefs;
    page: a key of PAGES; tracker: the tracker link's scheme; shot: take a
    picture of the page, and with Chromium follow no link). After run():
    .report (the page's, or None), .prompts, .landed, .ending ("landed",
    "error page" (Firefox's), or None), .colours (ad box -> its colours,
    with shot), .counters (nilbeacon's, {} without it), .failure (what
    went wrong with the round itself, or None)."""

    def __init__(self, binary, kind, browser_path, mode, workdir, cap_ms=CAP_MS, prefs=None,
                 landing_limit=LANDING_LIMIT, quic=None, https=False, page="news",
                 tracker="http", shot=False):
        self.kind, self.mode = kind, mode
        self.report, self.prompts, self.landed, self.counters = None, None, False, {}
        self.ending, self.colours = None, {}
        self.failure, self.limit = None, cap_ms / 1000 + REPORT_LIMIT
        self.profile = tempfile.mkdtemp(prefix=kind + "-", dir=workdir)
        self.shot = os.path.join(self.profile, "page.png") if shot else None
        # Chromium's picture ends it, so it follows no link then.
        self.click = not (shot and kind == "chromium")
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
            "/page.html": (page_html(page, cap_ms, tracker).encode(), "text/html; charset=utf-8"),
            "/go": lambda: (b"click" if self.go.wait(REPORT_LIMIT) and self.click else b"stop",
                            "text/plain"),
        }, address=PUBLISHER, port=443 if https else 80, context=context)
        self.shop = PageServer({
            "/landed": lambda: (self.landing.set() or b"<!DOCTYPE html><title>Shop</title>",
                                "text/html"),
        }, address=DESTINATION, port=80)
        self.landing_limit = landing_limit
        self.browser = Browser(kind, browser_path, self.profile, prefs, certificate,
                               self.shot if kind == "chromium" else None)

    def follow_link(self):
        """Waits for the tracker link to land or, in Firefox, to end on the
        browser's error page; at most landing_limit seconds."""
        deadline = time.monotonic() + self.landing_limit
        while time.monotonic() < deadline:
            if self.landing.wait(0.25):
                self.ending = "landed"
                return
            if self.browser.driver is not None:
                try:
                    if str(self.browser.document()).startswith("about:neterror"):
                        self.ending = "error page"
                        return
                except MarionetteError:
                    pass  # between documents

    def take_picture(self):
        """The picture (Firefox's at once, Chromium's once it wrote it and
        ended), then the colours of each ad box in it."""
        if self.browser.driver is not None:
            self.browser.screenshot(self.shot)
        else:
            try:
                self.browser.proc.wait(REPORT_LIMIT)
            except subprocess.TimeoutExpired:
                pass
        if not os.path.exists(self.shot):
            self.failure = "%s took no picture of the page" % self.kind
            return
        scale = self.report.get("scale") or 1.0
        self.colours = {name: box_colours(self.shot, box, scale)
                        for name, box in self.report.get("boxes", {}).items()}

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
                if self.shot:
                    self.take_picture()
                self.go.set()
                if self.click:
                    self.follow_link()
                self.landed = self.ending == "landed"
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


__all__ = ["MODES", "PAGES", "QUIC", "Round", "enter_namespace", "find_chromium", "find_firefox"]
