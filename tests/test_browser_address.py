#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What Firefox and Chromium do with nilbeacon's address on a public page.

A public news page (tests/public_page.py) loads http ads, scripts and
https ads from a blocked name, then follows a tracker link; some rows load
it over https, where the browser sends the http ads as https. The small
page has one ad of each kind; the heavy one 24, as an ad-heavy news page
has them. nilbeacon sits on 198.18.0.1, the default, which both browsers
count as public, or on a LAN address (192.168.77.1), which both count as
private. The table says what each browser must do: show Firefox's
local-network permission prompt or not, let nilbeacon's http replies
reach the page (1x1 images, the scripts, counted by nilbeacon) or refuse
them all, fire the load event without waiting. The https ads meet the TLS
alert and fail in every row. An http tracker link's 307 reaches the
destination; an https one ends on the browser's error page (the alert).
Where the rows take a picture of the page, a JPEG ad box is black (the
1x1 JPEG scaled to it) exactly where the reply reached an http page.
Firefox on a LAN address connects before it refuses: nilbeacon counts
those connections as closed before a request. In the QUIC rows Firefox
holds an HTTP/3 alternative for the ad's name, as when it learned one from
the real server: answered, nilbeacon counts the QUIC attempts and the page
loads without waiting; dropped by a firewall, no attempt reaches it, and
the time the page took is printed. Needs root (exit 77 otherwise), ip,
nft, openssl, certutil, ImageMagick's convert, Firefox ESR and Chromium.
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
BLACK = 8          # no channel above this: the JPEG's black in a picture

# browser, mode, page (public_page.PAGES), over https, UDP 443 (see
# public_page.QUIC), tracker link's scheme, picture of the ad boxes,
# prompt shown, nilbeacon's http replies reach the page
CASES = [
    ("firefox", "benchmark", "news", False, None, "http", False, False, True),
    ("firefox", "lan", "news", False, None, "http", False, True, False),
    # The http ads of an https page go out as https and meet the TLS alert.
    ("firefox", "lan", "news", True, None, "http", False, False, False),
    ("firefox", "benchmark", "news", False, "answer", "http", False, False, True),
    ("firefox", "benchmark", "news", False, "drop", "http", False, False, True),
    ("chromium", "benchmark", "news", False, None, "http", False, False, True),
    ("chromium", "lan", "news", False, None, "http", False, False, False),
    # The page of 24 ads; an https tracker link meets the TLS alert.
    ("firefox", "benchmark", "heavy", False, None, "https", True, False, True),
    ("firefox", "lan", "heavy", False, None, "https", True, True, False),
    ("firefox", "benchmark", "heavy", True, None, "http", True, False, False),
    ("chromium", "benchmark", "heavy", False, None, "http", True, False, True),
    ("chromium", "lan", "heavy", False, None, "http", True, False, False),
    ("chromium", "lan", "news", False, None, "https", False, False, False),
]
REPLIES = ("gif", "png", "jpg", "txt", "ico", "nfe", "ufe")
# Ads that no browser takes from nilbeacon whatever its address: its empty
# page for a path without a known extension, asked for as an image.
NEVER = ("noext",)
# Taken by Chromium only: the empty page as a style sheet.
CHROMIUM_ONLY = ("css",)


def taken(kind, name, url):
    """Whether the ad's reply, once it reaches the page, loads there."""
    if url.startswith("https:") or name in NEVER:
        return False
    return kind == "chromium" or name not in CHROMIUM_ONLY


def check_round(run, page, https, quic, tracker, shot, prompt, reach):
    name = "%s, %s page%s, nilbeacon on %s%s" % (
        run.kind, page, " over https" if https else "", scenario.MODES[run.mode],
        ", QUIC %s" % quic if quic else "")
    report, counters = run.report or {}, run.counters
    ads = report.get("ads", {})
    print("%s: page %s; prompts %r; ending %s; box colours %r; nilbeacon counted %s" % (
        name, report, run.prompts, run.ending, run.colours,
        {k: v for k, v in counters.items() if v and k not in ("uts", "avg", "rmx", "tav", "tmx")}))
    if not check(run.failure is None and run.report is not None, "%s: %s" % (name, run.failure)):
        return
    if run.kind == "firefox":
        shown = [p["id"] for p in run.prompts or []]
        check(bool(shown) == prompt, "%s: local-network prompts %r" % (name, shown))
    # A refused ad fails, or (the one Firefox's prompt holds) gets no event.
    for ad, element, url, box in scenario.PAGES[page]:
        got = ads.get(ad, {})
        if reach and taken(run.kind, ad, url):
            check(got.get("ok") is True and got.get("width") in (1, None if element != "img" else 1),
                  "%s: the %s reply did not reach the page (as a 1x1 image): %r" % (name, ad, got))
        elif url.startswith("https:") or not reach or ad in NEVER:
            check(got.get("ok") is not True, "%s: the %s ad loaded: %r" % (name, ad, got))
        if not shot or not box:
            continue
        colours = run.colours.get(ad) or []
        black = bool(colours) and all(max(c) <= BLACK for c in colours)
        check(black == (reach and url.startswith("http:")),
              "%s: the %s box's colours %r" % (name, ad, colours[:4]))
    served = {k: counters.get(k, 0) for k in REPLIES if k in ("gif", "jpg", "txt") or page == "heavy"}
    if reach:
        check(all(served.values()), "%s: nilbeacon served %r" % (name, served))
    else:
        check(not any(served.values()), "%s: replies served for a refused page: %r" % (name, served))
    check(counters.get("ssl", 0) >= 1, "%s: no TLS alert sent: %r" % (name, counters))
    if run.kind == "firefox" and prompt:
        # Firefox connects, then finds the address local: closed unasked.
        check(counters.get("cls", 0) >= 1, "%s: no connection closed before a request" % name)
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
        # The small page's load waits for the prompt; the page of 24 ads'
        # mostly does not: told, not checked.
        print("%s: load event %s" % (name, "at %s ms" % report["load_ms"] if report.get("load_ms")
                                     else "held by the prompt past %d ms" % CAP_MS))
    if not run.click:
        return
    if prompt:
        # With Firefox's prompt open, a click on the tracker link landed (or
        # ended on the error page) in some runs and not in others: told,
        # not checked.
        print("%s: the %s tracker link ended %s" % (name, tracker, run.ending))
        return
    if tracker == "https":
        # The TLS alert: no redirect, the browser's error page (Firefox's
        # told by its address; Chromium's seen as no landing).
        check(not run.landed and counters.get("rdr", 0) == 0,
              "%s: the https tracker link landed (rdr %r)" % (name, counters.get("rdr")))
        if run.kind == "firefox":
            check(run.ending == "error page", "%s: the https tracker link ended %r" % (
                name, run.ending))
        return
    check(run.landed and counters.get("rdr", 0) >= 1,
          "%s: the tracker link did not land (rdr %r)" % (name, counters.get("rdr")))


def main():
    binary = daemon_binary()
    if binary is None or tools_missing("nft", "openssl", "certutil", "convert"):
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
        for kind, mode, page, https, quic, tracker, shot, prompt, reach in CASES:
            run = scenario.Round(binary, kind, browsers[kind], mode, workdir, cap_ms=CAP_MS,
                                 quic=quic, https=https, page=page, tracker=tracker, shot=shot)
            try:
                run.run()
            finally:
                run.close()
            check_round(run, page, https, quic, tracker, shot, prompt, reach)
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
