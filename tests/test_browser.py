#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A real browser takes the replies for what they stand in for.

The test serves a page of its own on a free loopback port; its <img> tags
load a GIF, a PNG, a JPEG and an icon from nilbeacon (on another free
loopback port) and its <script> tag a .js path. The page's own script waits
for every load and posts the results (natural size of each image, error or
load of each element) back to the test's server. Headless Chromium from the
distribution's packages loads the page; exit 77 (skipped) only when no
Chromium can be found or installed.
"""

import ctypes
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nbdaemon import Daemon, SKIP, daemon_binary  # noqa: E402

REPORT_LIMIT = 90  # seconds for the browser to start, load and report

PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>pending</title>
<script>
const results = {errors: []};
const expected = ["gif", "png", "jpg", "ico", "js"];
let sent = false;
window.addEventListener("error", e => results.errors.push(String(e.message)));
function report() {
  if (sent) return;
  sent = true;
  fetch("/report", {method: "POST", body: JSON.stringify(results)});
  document.title = "reported";
}
function loaded(name, ok, element) {
  results[name] = {ok: ok, width: element.naturalWidth === undefined ? null : element.naturalWidth,
                   height: element.naturalHeight === undefined ? null : element.naturalHeight};
  if (expected.every(n => n in results)) report();
}
// Whatever has loaded by then is reported, so a stuck load shows as missing.
setTimeout(report, 30000);
</script></head><body>
<img alt="gif" src="http://127.0.0.1:@PORT@/ads/pixel.gif"
     onload="loaded('gif', true, this)" onerror="loaded('gif', false, this)">
<img alt="png" src="http://127.0.0.1:@PORT@/ads/pixel.png"
     onload="loaded('png', true, this)" onerror="loaded('png', false, this)">
<img alt="jpg" src="http://127.0.0.1:@PORT@/ads/banner.jpg"
     onload="loaded('jpg', true, this)" onerror="loaded('jpg', false, this)">
<img alt="ico" src="http://127.0.0.1:@PORT@/favicon.ico"
     onload="loaded('ico', true, this)" onerror="loaded('ico', false, this)">
<script src="http://127.0.0.1:@PORT@/ads/track.js"
        onload="loaded('js', true, this)" onerror="loaded('js', false, this)"></script>
</body></html>
"""


def find_chromium():
    """$CHROMIUM, else chromium or chromium-browser on PATH; installed from
    the distribution when missing and allowed."""
    if os.environ.get("CHROMIUM"):
        return shutil.which(os.environ["CHROMIUM"])
    for attempt in range(2):
        for name in ("chromium", "chromium-browser"):
            path = shutil.which(name)
            if path:
                return path
        if attempt == 0 and os.geteuid() == 0 and shutil.which("apt-get"):
            print("installing chromium")
            try:
                subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "chromium"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                               timeout=400)
            except subprocess.TimeoutExpired:
                pass
    return None


class PageServer:
    """Serves pages on a free loopback port (or the address and port given;
    over TLS with an ssl context) and takes the page's report (its first
    POST to /report, raw). pages: path -> (body, type), or a function that
    returns them when the path is asked for."""

    def __init__(self, pages, address="127.0.0.1", port=0, context=None):
        self.report = None
        self.reported = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path not in pages:
                    self.send_error(404)
                    return
                served = pages[self.path]
                body, kind = served() if callable(served) else served
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the browser went away first (it ended, or navigated)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(204)
                self.end_headers()
                if self.path == "/report" and owner.report is None:
                    owner.report = body
                    owner.reported.set()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((address, port), Handler)
        self.port = self.httpd.server_address[1]
        if context is not None:
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


def become_subreaper():
    """Orphaned browser processes come to this process, which reaps them."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def leftovers(profile, keep):
    """Pids of our children other than those in keep, and of processes whose
    command line names our profile directory."""
    me, pids = os.getpid(), set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in keep:
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                parent = int(f.read().rsplit(b")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                named = profile.encode() in f.read()
        except (OSError, IndexError, ValueError):
            continue
        if parent == me or named:
            pids.add(int(entry))
    return pids


def stop_browser(proc, profile, keep):
    """Ends the browser's process group, then every process of it that left
    the group, and reaps them."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=10)
            break
        except subprocess.TimeoutExpired:
            continue
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        left = leftovers(profile, keep)
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, os.WNOHANG)
            except (ProcessLookupError, ChildProcessError):
                pass
        time.sleep(0.05)
    print("warning: browser processes left: %r" % sorted(leftovers(profile, keep)))


def main():
    binary = daemon_binary()
    if binary is None:
        return SKIP
    chromium = find_chromium()
    if chromium is None:
        print("SKIP: no Chromium: $CHROMIUM names none, or neither chromium nor "
              "chromium-browser is on PATH and none could be installed")
        return SKIP

    failures = []
    become_subreaper()
    daemon = Daemon(binary)
    page = PAGE.replace("@PORT@", str(daemon.port)).encode()
    server = PageServer({"/page.html": (page, "text/html; charset=utf-8")})
    profile = tempfile.mkdtemp(prefix="nilbeacon-browser-")
    log_path = os.path.join(profile, "chromium.log")
    args = [chromium, "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-quic", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    args.append("http://127.0.0.1:%d/page.html" % server.port)
    counters = {}
    try:
        with open(log_path, "wb") as log:
            browser = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + REPORT_LIMIT
            while not server.reported.wait(0.2):
                if browser.poll() is not None:
                    failures.append("chromium ended (status %r) before the page reported"
                                    % browser.returncode)
                    break
                if time.monotonic() > deadline:
                    failures.append("the page reported nothing within %d s" % REPORT_LIMIT)
                    break
        finally:
            stop_browser(browser, profile, {daemon.proc.pid})
        # The browser's requests as nilbeacon counted them (their records
        # may still be on the way).
        deadline = time.monotonic() + (10 if server.report is not None else 0)
        counters = daemon.stats()
        while time.monotonic() < deadline:
            if all(counters.get(k, 0) >= 1 for k in ("gif", "png", "jpg", "ico", "txt")):
                break
            time.sleep(0.1)
            counters = daemon.stats()
    finally:
        server.close()
        status = daemon.stop()
        # The daemon's connection children came to this process when it ended.
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass

    if server.report is not None:
        results = json.loads(server.report)
        print("page reported: " + json.dumps(results, sort_keys=True))
        for name in ("gif", "png", "jpg", "ico"):
            got = results.get(name)
            if got is None:
                failures.append(name + ": no load or error event")
            elif not got["ok"] or got["width"] != 1 or got["height"] != 1:
                failures.append("%s: loaded %s, natural size %sx%s" % (
                    name, got["ok"], got["width"], got["height"]))
        if not (results.get("js") or {}).get("ok"):
            failures.append("js: the script did not load: %r" % results.get("js"))
        if results.get("errors"):
            failures.append("script errors on the page: %r" % results["errors"])
    for kind in ("gif", "png", "jpg", "ico", "txt"):
        if counters.get(kind, 0) < 1:
            failures.append("nilbeacon counted no %s reply: %r" % (kind, counters))
    if status != 0:
        failures.append("daemon ended with status %r on SIGTERM" % status)

    if failures:
        for failure in failures:
            print("FAIL: " + failure)
        with open(log_path, "rb") as f:
            print("--- chromium output (end) ---\n" + f.read()[-4000:].decode(errors="replace"))
    shutil.rmtree(profile, ignore_errors=True)
    if failures:
        return 1
    print("the browser loaded every reply")
    return 0


if __name__ == "__main__":
    sys.exit(main())
