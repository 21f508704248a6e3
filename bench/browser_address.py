#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Page load in Firefox and Chromium by where the blocked names point.

The public news page of tests/public_page.py (http ads, a script and an
https ad on a blocked name, then a tracker link), in network and mount
namespaces of this process's own. The variants:

  benchmark      nilbeacon on 198.18.0.1
  lan            nilbeacon on 192.168.77.1
  lan10          nilbeacon on 10.77.0.1
  lan-closed     the names point at a LAN address where nothing listens
  zero           the names point at 0.0.0.0 (no nilbeacon)
  nxdomain       the names do not resolve
and, for Firefox only,
  lan-no-prompt  nilbeacon on the LAN address, network.lna.blocking false
                 (no local-network prompts)
  lan-public     the same with network.lna.address_space.public.override
                 naming its address and ports instead
  quic-answer    nilbeacon on 198.18.0.1; Firefox holds an HTTP/3
                 alternative for ads.example, nilbeacon answers UDP 443
  quic-drop      the same with UDP 443 to nilbeacon dropped
  lan-quic-drop  the same with nilbeacon on 192.168.77.1
  lan10-quic-drop  the same with nilbeacon on 10.77.0.1

Each round starts a fresh browser on a fresh profile; the variants take
turns. Reported per variant: medians (and ranges) of DOMContentLoaded and
of the load event (from navigation start; "held" counts rounds whose load
event had not fired when the page gave up waiting), of the script's event
and of the last https ad's error, the ads that loaded, the http replies
nilbeacon counted and the connections it saw closed before a request
(cls), the rounds with a local-network prompt, with the load event fired
while the prompt was open, whose tracker link landed or (Firefox) ended on
the error page, and with --shot those whose first JPEG ad box was black.

Run as root:
  python3 bench/browser_address.py [--rounds N] [--bin PATH] [--https]
      [--page news|heavy] [--variants a,b,...] [--only BROWSER]
      [--tracker http|https] [--shot] [--out FILE]
With --https the page itself comes over TLS (a certificate of the test's
own authority, which the browser is told to trust), and the variants that
only tell about http replies are left out. --page heavy loads the page of
24 ads instead of the small one. Writes
bench/out/browser_address[-https][-heavy][-tracker-https][-shot][-VARIANTS].json
(or the file --out names) and prints the table.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
import public_page as scenario  # noqa: E402

LAN = scenario.MODES["lan"]
# (browser, name): mode, more Firefox prefs, UDP 443
VARIANTS = {
    ("firefox", "benchmark"): ("benchmark", None, None),
    ("firefox", "lan"): ("lan", None, None),
    ("firefox", "lan10"): ("lan10", None, None),
    ("firefox", "lan-closed"): ("lan-closed", None, None),
    ("firefox", "zero"): ("zero", None, None),
    ("firefox", "nxdomain"): ("nxdomain", None, None),
    ("firefox", "lan-no-prompt"): ("lan", {"network.lna.blocking": False}, None),
    ("firefox", "lan-public"): ("lan", {"network.lna.address_space.public.override":
                                        "%s:80,%s:443" % (LAN, LAN)}, None),
    ("firefox", "quic-answer"): ("benchmark", None, "answer"),
    ("firefox", "quic-drop"): ("benchmark", None, "drop"),
    ("firefox", "lan-quic-drop"): ("lan", None, "drop"),
    ("firefox", "lan10-quic-drop"): ("lan10", None, "drop"),
    ("chromium", "benchmark"): ("benchmark", None, None),
    ("chromium", "lan"): ("lan", None, None),
    ("chromium", "lan-closed"): ("lan-closed", None, None),
    ("chromium", "zero"): ("zero", None, None),
    ("chromium", "nxdomain"): ("nxdomain", None, None),
}
HTTP_ONLY = ("lan-no-prompt", "lan-public")
CAP_MS = 15000
QUIC_CAP_MS = 100000  # past Firefox's 30 s QUIC idle time-out, twice over
REPLIES = ("gif", "png", "jpg", "txt", "ico", "nfe", "ufe")
BLACK = 8  # no channel above this: the JPEG's black, as the picture has it


def spread(values):
    if not values:
        return "-"
    return "%.0f (%.0f-%.0f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "release", "nilbeacon"))
    parser.add_argument("--only", default="", help="browser to run alone (firefox or chromium)")
    parser.add_argument("--https", action="store_true", help="the page over https")
    parser.add_argument("--page", default="news", choices=sorted(scenario.PAGES))
    parser.add_argument("--variants", default="", help="comma-separated variant names to run")
    parser.add_argument("--tracker", default="http", choices=("http", "https"))
    parser.add_argument("--shot", action="store_true", help="read the colours of the ad boxes")
    parser.add_argument("--out", default="", help="the figures' file (default: by the options)")
    opts = parser.parse_args()
    if not scenario.enter_namespace():
        sys.exit("needs root, ip and namespaces of its own")
    browsers = {"firefox": scenario.find_firefox(), "chromium": scenario.find_chromium()}
    variants = {k: v for k, v in VARIANTS.items()
                if browsers[k[0]] and (not opts.only or k[0] == opts.only)
                and not (opts.https and k[1] in HTTP_ONLY)
                and (not opts.variants or k[1] in opts.variants.split(","))}
    results = {k: [] for k in variants}
    workdir = tempfile.mkdtemp(prefix="nilbeacon-bench-address-")
    for n in range(opts.rounds):
        for (kind, name), (mode, prefs, quic) in variants.items():
            run = scenario.Round(opts.bin, kind, browsers[kind], mode, workdir,
                                 cap_ms=QUIC_CAP_MS if quic else CAP_MS, prefs=prefs,
                                 landing_limit=5, quic=quic, https=opts.https, page=opts.page,
                                 tracker=opts.tracker, shot=opts.shot)
            try:
                run.run()
            finally:
                run.close()
            report = run.report or {}
            ads = report.get("ads", {})
            row = {
                "failure": run.failure, "dcl_ms": report.get("dcl_ms"),
                "load_ms": report.get("load_ms"),
                "ads": {a: v.get("ok") for a, v in ads.items()},
                "ads_ms": {a: v.get("ms") for a, v in ads.items()},
                "served": sum(run.counters.get(k, 0) for k in REPLIES),
                "cls": run.counters.get("cls"),
                "counters": run.counters, "prompts": [p["id"] for p in run.prompts or []],
                "landed": run.landed, "ending": run.ending, "colours": run.colours}
            results[(kind, name)].append(row)
            secure_ms = [v.get("ms") for a, v in ads.items() if a.startswith("tls")]
            print("round %d %s %s: dcl %s load %s prompts %s served %s cls %s ending %s "
                  "https errors by %s ms, %d ads without an event%s %s" % (
                      n + 1, kind, name, row["dcl_ms"], row["load_ms"], row["prompts"],
                      row["served"], row["cls"], run.ending, max(secure_ms, default=None),
                      len(scenario.PAGES[opts.page]) - len(ads),
                      " boxes %r" % run.colours if opts.shot else "", run.failure or ""),
                  flush=True)
    out = os.path.join(here, "out")
    os.makedirs(out, exist_ok=True)
    # Runs of other variants on the same page keep their own files.
    name = "browser_address%s%s%s%s%s.json" % (
        "-https" if opts.https else "", "-" + opts.page if opts.page != "news" else "",
        "-tracker-https" if opts.tracker == "https" else "", "-shot" if opts.shot else "",
        "-" + opts.variants.replace(",", "+") if opts.variants else "")
    with open(opts.out or os.path.join(out, name), "w") as f:
        json.dump({"%s/%s" % k: v for k, v in results.items()}, f, indent=1)
    print("\n| browser | variant | DOMContentLoaded ms | load ms | held | load with prompt | "
          "script's event ms | last https ad's error ms | ads loaded | http replies counted | "
          "cls | prompt | landed | error page | black box |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    scripts = [a[0] for a in scenario.PAGES[opts.page] if a[1] == "script" and "http:" in a[2]]
    secure = [a[0] for a in scenario.PAGES[opts.page] if a[2].startswith("https:")]
    boxed = [a[0] for a in scenario.PAGES[opts.page] if a[3] and a[2].startswith("http:")]
    for (kind, name), rows in results.items():
        loads = [r["load_ms"] for r in rows if r["load_ms"]]
        loaded = [sum(1 for ok in r["ads"].values() if ok) for r in rows]
        script_ms = [max(r["ads_ms"][a] for a in scripts) for r in rows
                     if all(r["ads_ms"].get(a) for a in scripts)]
        secure_ms = [max(r["ads_ms"][a] for a in secure) for r in rows
                     if all(r["ads_ms"].get(a) for a in secure)]
        black = [r for r in rows if r["colours"].get(boxed[0]) and
                 all(max(c) <= BLACK for c in r["colours"][boxed[0]])]
        print("| %s | %s | %s | %s | %d | %d of %d | %s | %s | %s | %s | %s | %d of %d | %d | %d | %s |"
              % (kind, name, spread([r["dcl_ms"] for r in rows if r["dcl_ms"]]), spread(loads),
                 len(rows) - len(loads),
                 sum(1 for r in rows if r["prompts"] and r["load_ms"]),
                 sum(1 for r in rows if r["prompts"]),
                 spread(script_ms), spread(secure_ms), spread(loaded),
                 spread([r["served"] for r in rows]),
                 spread([r["cls"] for r in rows if r["cls"] is not None]),
                 sum(1 for r in rows if r["prompts"]), len(rows),
                 sum(1 for r in rows if r["ending"] == "landed"),
                 sum(1 for r in rows if r["ending"] == "error page"),
                 "%d of %d" % (len(black), len(rows)) if opts.shot else "-"))


if __name__ == "__main__":
    main()
