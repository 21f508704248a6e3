#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Page load in Firefox and Chromium by where the blocked names point.

The public news page of tests/public_page.py (http ads, a script and an
https ad on a blocked name, then a tracker link), in network and mount
namespaces of this process's own. The variants:

  benchmark      nilbeacon on 198.18.0.1
  lan            nilbeacon on 192.168.77.1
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

Each round starts a fresh browser on a fresh profile; the variants take
turns. Reported per variant: medians (and ranges) of DOMContentLoaded and
of the load event (from navigation start; "held" counts rounds whose load
event had not fired when the page gave up waiting), the ads that loaded,
the http replies nilbeacon counted, the rounds with a local-network prompt
and those whose tracker link landed.

Run as root:  python3 bench/browser_address.py [--rounds N] [--bin PATH] [--https]
With --https the page itself comes over TLS (a certificate of the test's
own authority, which the browser is told to trust), and the variants that
only tell about http replies are left out. Writes
bench/out/browser_address[-https].json and prints the table.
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
    ("firefox", "lan-closed"): ("lan-closed", None, None),
    ("firefox", "zero"): ("zero", None, None),
    ("firefox", "nxdomain"): ("nxdomain", None, None),
    ("firefox", "lan-no-prompt"): ("lan", {"network.lna.blocking": False}, None),
    ("firefox", "lan-public"): ("lan", {"network.lna.address_space.public.override":
                                        "%s:80,%s:443" % (LAN, LAN)}, None),
    ("firefox", "quic-answer"): ("benchmark", None, "answer"),
    ("firefox", "quic-drop"): ("benchmark", None, "drop"),
    ("chromium", "benchmark"): ("benchmark", None, None),
    ("chromium", "lan"): ("lan", None, None),
    ("chromium", "lan-closed"): ("lan-closed", None, None),
    ("chromium", "zero"): ("zero", None, None),
    ("chromium", "nxdomain"): ("nxdomain", None, None),
}
HTTP_ONLY = ("lan-no-prompt", "lan-public")
CAP_MS = 15000
REPLIES = ("gif", "png", "jpg", "txt")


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
    opts = parser.parse_args()
    if not scenario.enter_namespace():
        sys.exit("needs root, ip and namespaces of its own")
    browsers = {"firefox": scenario.find_firefox(), "chromium": scenario.find_chromium()}
    variants = {k: v for k, v in VARIANTS.items()
                if browsers[k[0]] and (not opts.only or k[0] == opts.only)
                and not (opts.https and k[1] in HTTP_ONLY)}
    results = {k: [] for k in variants}
    workdir = tempfile.mkdtemp(prefix="nilbeacon-bench-address-")
    for n in range(opts.rounds):
        for (kind, name), (mode, prefs, quic) in variants.items():
            run = scenario.Round(opts.bin, kind, browsers[kind], mode, workdir, cap_ms=CAP_MS,
                                 prefs=prefs, landing_limit=5, quic=quic, https=opts.https)
            try:
                run.run()
            finally:
                run.close()
            report = run.report or {}
            results[(kind, name)].append({
                "failure": run.failure, "dcl_ms": report.get("dcl_ms"),
                "load_ms": report.get("load_ms"),
                "ads": {a: v.get("ok") for a, v in report.get("ads", {}).items()},
                "ads_ms": {a: v.get("ms") for a, v in report.get("ads", {}).items()},
                "served": sum(run.counters.get(k, 0) for k in REPLIES),
                "counters": run.counters, "prompts": [p["id"] for p in run.prompts or []],
                "landed": run.landed})
            print("round %d %s %s: dcl %s load %s prompts %s served %s landed %s %s" % (
                n + 1, kind, name, report.get("dcl_ms"), report.get("load_ms"),
                results[(kind, name)][-1]["prompts"], results[(kind, name)][-1]["served"],
                run.landed, run.failure or ""), flush=True)
    out = os.path.join(here, "out")
    os.makedirs(out, exist_ok=True)
    name = "browser_address%s.json" % ("-https" if opts.https else "")
    with open(os.path.join(out, name), "w") as f:
        json.dump({"%s/%s" % k: v for k, v in results.items()}, f, indent=1)
    print("\n| browser | variant | DOMContentLoaded ms | load ms | held | script's event ms | "
          "https ad's error ms | ads loaded | http replies counted | prompt | landed |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for (kind, name), rows in results.items():
        loads = [r["load_ms"] for r in rows if r["load_ms"]]
        loaded = [sum(1 for ok in r["ads"].values() if ok) for r in rows]
        print("| %s | %s | %s | %s | %d | %s | %s | %s | %s | %d of %d | %d of %d |" % (
            kind, name, spread([r["dcl_ms"] for r in rows if r["dcl_ms"]]), spread(loads),
            len(rows) - len(loads),
            spread([r["ads_ms"]["js"] for r in rows if r["ads_ms"].get("js")]),
            spread([r["ads_ms"]["tls"] for r in rows if r["ads_ms"].get("tls")]), spread(loaded), spread([r["served"] for r in rows]),
            sum(1 for r in rows if r["prompts"]), len(rows),
            sum(1 for r in rows if r["landed"]), len(rows)))


if __name__ == "__main__":
    main()
