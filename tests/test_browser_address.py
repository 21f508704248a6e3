#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What Firefox and Chromium do with nilbeacon's address on a public page.

A public news page (tests/public_page.py) loads http ads, a script and an
https ad from a blocked name, then follows a tracker link; one row loads
it over https, where the browser sends the http ads as https. nilbeacon sits
on 198.18.0.1, the default, which both browsers count as public, or on a
LAN address (192.168.77.1), which both count as private. The table says
what each browser must do: show Firefox's local-network permission prompt
or not, let nilbeacon's http replies reach the page (1x1 images, the
script, counted by nilbeacon) or refuse them all, fire the load event
without waiting. The https ad meets the TLS alert and fails in every row,
and the tracker link's 307 reaches the destination in every row. In the
QUIC rows Firefox holds an HTTP/3 alternative for the ad's name, as when
it learned one from the real server: answered, nilbeacon counts the QUIC
attempts and the page loads without waiting; dropped by a firewall, no
attempt reaches it, and the time the page took is printed. Needs root
(exit 77 otherwise), ip, nft, openssl, certutil, Firefox ESR and Chromium.
"""

import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nbdaemon import SKIP, check, daemon_binary, failures, tools_missing  # noqa: E402
import public_page as scenario  # noqa: E402

CAP_MS = 10000     # the page reports by then even when a prompt holds its load
LOAD_LIMIT = 5000  # ms: a load event later than this is a wait

# browser, mode, page, UDP 443 (see public_page.QUIC), prompt shown,
# nilbeacon's http replies reach the page
CASES = [
    ("firefox", "benchmark", "http", None, False, True),
    ("firefox", "lan", "http", None, True, False),
    # The http ads of an https page go out as https and meet the TLS alert.
    ("firefox", "lan", "https", None, False, False),
    ("firefox", "benchmark", "http", "answer", False, True),
    ("firefox", "benchmark", "http", "drop", False, True),
    ("chromium", "benchmark", "http", None, False, True),
    ("chromium", "lan", "http", None, False, False),
]
REPLIES = ("gif", "png", "jpg", "txt")


def check_round(run, page, quic, prompt, reach):
    name = "%s, %s page, nilbeacon on %s%s" % (run.kind, page, scenario.MODES[run.mode],
                                               ", QUIC %s" % quic if quic else "")
    report, counters = run.report or {}, run.counters
    ads = report.get("ads", {})
    print("%s: page %s; prompts %r; landed %s; nilbeacon counted %s" % (
        name, report, run.prompts, run.landed,
        {k: v for k, v in counters.items() if v and k not in ("uts", "avg", "rmx", "tav", "tmx")}))
    if not check(run.failure is None and run.report is not None, "%s: %s" % (name, run.failure)):
        return
    if run.kind == "firefox":
        shown = [p["id"] for p in run.prompts or []]
        check(bool(shown) == prompt, "%s: local-network prompts %r" % (name, shown))
    # A refused ad fails, or (the one Firefox's prompt holds) gets no event.
    for ad in ("gif", "png", "jpg", "js"):
        got = ads.get(ad, {})
        if reach:
            check(got.get("ok") is True and got.get("width") in (1, None if ad == "js" else 1),
                  "%s: the %s reply did not reach the page (as a 1x1 image): %r" % (name, ad, got))
        else:
            check(got.get("ok") is not True, "%s: the %s ad loaded: %r" % (name, ad, got))
    check(ads.get("tls", {}).get("ok") is False, "%s: the https ad: %r" % (name, ads.get("tls")))
    served = {k: counters.get(k, 0) for k in REPLIES}
    if reach:
        check(all(served.values()), "%s: nilbeacon served %r" % (name, served))
    else:
        check(not any(served.values()), "%s: replies served for a refused page: %r" % (name, served))
    check(counters.get("ssl", 0) >= 1, "%s: no TLS alert sent: %r" % (name, counters))
    if quic == "answer":
        check(counters.get("quic", 0) >= 1, "%s: no QUIC attempt answered: %r" % (name, counters))
    if quic == "drop":
        check(counters.get("quic", 0) == 0, "%s: QUIC answered through the firewall" % name)
        print("%s: load event at %s ms, the https ad's error at %s ms" % (
            name, report.get("load_ms"), ads.get("tls", {}).get("ms")))
    elif not prompt:
        load = report.get("load_ms")
        check(load is not None and load < LOAD_LIMIT, "%s: load event at %r ms" % (name, load))
    else:
        print("%s: load event %s" % (name, "at %s ms" % report["load_ms"] if report.get("load_ms")
                                     else "held by the prompt past %d ms" % CAP_MS))
    if prompt:
        # With Firefox's prompt open, a click on the tracker link landed in
        # some runs and not in others: told, not checked.
        print("%s: the tracker link %s" % (name, "landed" if run.landed else "did not land"))
        return
    check(run.landed and counters.get("rdr", 0) >= 1,
          "%s: the tracker link did not land (rdr %r)" % (name, counters.get("rdr")))


def main():
    binary = daemon_binary()
    if binary is None or tools_missing("nft", "openssl", "certutil"):
        return SKIP
    if not scenario.enter_namespace():
        print("SKIP: needs root, ip and network and mount namespaces of its own")
        return SKIP
    browsers = {"firefox": scenario.find_firefox(), "chromium": scenario.find_chromium()}
    missing = [kind for kind, path in browsers.items() if path is None]
    if missing:
        print("SKIP: not found: " + ", ".join(missing))
        return SKIP

    workdir = tempfile.mkdtemp(prefix="nilbeacon-address-")
    try:
        for kind, mode, page, quic, prompt, reach in CASES:
            run = scenario.Round(binary, kind, browsers[kind], mode, workdir, cap_ms=CAP_MS,
                                 quic=quic, https=page == "https")
            try:
                run.run()
            finally:
                run.close()
            check_round(run, page, quic, prompt, reach)
            if run.failure:
                print("--- %s output (end) ---\n%s" % (kind, run.browser.log()))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if failures:
        return 1
    print("on 198.18.0.1 both browsers took the replies without a prompt; "
          "on a LAN address both refused them, Firefox with its prompt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
