#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Chromium that learned `Alt-Svc: h3` for an ad server falls back to TCP
at nilbeacon's Version Negotiation packet.

In a network namespace of its own (see tests/altsvc_chromium.py), headless
Chromium learns from a stand-in for the real ad server that ads.example
speaks HTTP/3; then nilbeacon takes the stand-in's address and a page loads
https://ads.example/banner.gif. The page's load event must fire and the
image's error event; Chromium's net log must show the alternative service
found and the Version Negotiation packet received; nilbeacon must have
answered QUIC ("quic" > 0) and then sent its TLS alert to the fallback over
TCP (ssl > 0). How long the page takes is measured by
bench/quic_browser.py, not here. Needs root (exit 77 otherwise), Chromium,
openssl and ip.
"""

import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nbdaemon import SKIP, check, daemon_binary, failures, tools_missing  # noqa: E402
import altsvc_chromium as scenario  # noqa: E402



def main():
    binary = daemon_binary()
    if binary is None or tools_missing("openssl", "ip"):
        return SKIP
    if not scenario.enter_namespace():
        print("SKIP: needs root and a network namespace of its own")
        return SKIP
    chromium = scenario.find_chromium()
    if chromium is None:
        print("SKIP: no Chromium")
        return SKIP

    workdir = tempfile.mkdtemp(prefix="nilbeacon-quic-browser-")
    try:
        cert, key, spki = scenario.make_certificate(workdir)
        run = scenario.Round(binary, chromium, "answer", cert, key, spki, workdir)
        try:
            failure = run.run()
        finally:
            run.close()
        check(failure is None, str(failure))
        report, counters = run.report or {}, run.counters()
        print("page reported: %r; nilbeacon counted: quic %s, ssl %s" % (
            report, counters.get("quic"), counters.get("ssl")))
        check(report.get("learned") is True, "Chromium did not learn from the stand-in: %r" % report)
        check("load_ms" in report, "no load event: %r" % report)
        check(report.get("image") == "error", "the image's event: %r" % report.get("image"))
        check(counters.get("quic", 0) >= 1, "nilbeacon answered no QUIC datagram: %r" % counters)
        check(counters.get("ssl", 0) >= 1, "no TLS fallback reached nilbeacon: %r" % counters)
        events = scenario.netlog_events(run.netlog)
        found = [p.get("alt_svc", "") for name, p in events
                 if name == "HTTP_STREAM_JOB_CONTROLLER_ALT_SVC_FOUND"]
        check(any(s.startswith("quic ads.example:443") for s in found),
              "net log: no alternative service for ads.example: %r" % found)
        check(any(name == "QUIC_SESSION_VERSION_NEGOTIATION_PACKET_RECEIVED" for name, _ in events),
              "net log: no Version Negotiation packet received (%d events)" % len(events))
        if failures:
            with open(os.path.join(run.profile, "chromium.log"), "rb") as f:
                print("--- chromium output (end) ---\n" + f.read()[-3000:].decode(errors="replace"))
            print("--- nilbeacon log ---\n" + (run.daemon.log.decode(errors="replace")
                                              if run.daemon else "(not started)"))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if failures:
        return 1
    print("Chromium gave up QUIC at the Version Negotiation packet and fell back to TCP")
    return 0


if __name__ == "__main__":
    sys.exit(main())
