#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Page-load time when a browser tries QUIC on a blocked name.

Headless Chromium learns `Alt-Svc: h3` for ads.example from a stand-in for
the real ad server, then nilbeacon takes the stand-in's address and a page
loads https://ads.example/banner.gif (tests/altsvc_chromium.py does one
round, in a network namespace of this process's own). The cases:

  plain    the stand-in sent no Alt-Svc: no QUIC attempt
  answer   nilbeacon answers UDP 443 with its Version Negotiation packet
  drop     UDP 443 to nilbeacon's address silently dropped (nftables)
  reject   the same rejected with ICMP port unreachable (nftables)
  unbound  nothing listens on UDP 443 (nilbeacon could not bind it)

Each round starts a fresh browser; the cases take turns, and each reports
the median (and range) of navigation start to load event, and of the
image's error event. Then ngtcp2's gtlsclient: its wall time from start to
exit against nilbeacon answering (medians), and against the dropped and the
unbound port (one run each: it waits for its 10 s handshake time-out).

Run as root:  python3 bench/quic_browser.py [--rounds N] [--bin PATH]
As root it installs what is missing (chromium, ngtcp2-client, nftables,
openssl, iproute2: Debian packages). Writes bench/out/quic_browser.json and
prints the table that bench/README.md keeps.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests"))
import altsvc_chromium as scenario  # noqa: E402

PACKAGES = {"chromium": "chromium", "gtlsclient": "ngtcp2-client", "nft": "nftables",
            "openssl": "openssl", "ip": "iproute2"}
CLIENT_RUNS = 15
CLIENT_LIMIT = 60  # seconds for one gtlsclient run


def install_missing():
    missing = [pkg for tool, pkg in PACKAGES.items() if shutil.which(tool) is None]
    if missing:
        print("installing " + " ".join(missing), flush=True)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=900,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    return [tool for tool in PACKAGES if shutil.which(tool) is None]


def summary(values):
    if not values:
        return {"median": None, "min": None, "max": None, "n": 0}
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "n": len(values)}


def browser_rounds(binary, chromium, rounds, workdir):
    cert, key, spki = scenario.make_certificate(workdir)
    results = {case: {"load_ms": [], "image_ms": [], "quic": [], "ssl": [], "failures": []}
               for case in scenario.CASES}
    for n in range(rounds):
        for case in scenario.CASES:
            run = scenario.Round(binary, chromium, case, cert, key, spki, workdir)
            try:
                failure = run.run()
            finally:
                run.close()
            shutil.rmtree(run.profile, ignore_errors=True)
            got, report = results[case], run.report or {}
            if failure or not report.get("learned") or "load_ms" not in report:
                got["failures"].append(failure or repr(report))
                print("round %d %s: %s" % (n + 1, case, got["failures"][-1]), flush=True)
                continue
            counters = run.counters()
            if (case == "unbound") != (b"QUIC not answered" in run.daemon.log):
                print("round %d %s: nilbeacon's log: %s" % (n + 1, case, run.daemon.log.decode()))
            got["load_ms"].append(report["load_ms"])
            got["image_ms"].append(report.get("image_ms"))
            got["quic"].append(counters.get("quic", 0))
            got["ssl"].append(counters.get("ssl", 0))
            print("round %d %s: load %.1f ms, image %s at %s ms, quic %d, ssl %d" % (
                n + 1, case, report["load_ms"], report.get("image"), report.get("image_ms"),
                counters.get("quic", 0), counters.get("ssl", 0)), flush=True)
    return results


def client_times(binary, case, runs):
    """Wall times of gtlsclient runs against ADDRESS:443 in the case, and
    what the last one said last."""
    daemon = scenario.start_nilbeacon(binary, case)
    times, said = [], ""
    try:
        for _ in range(runs):
            start = time.monotonic()
            try:
                run = subprocess.run(["gtlsclient", "-q", scenario.ADDRESS, "443",
                                      "https://ads.example/a.gif"],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=CLIENT_LIMIT)
                said = (run.stdout + run.stderr).strip().splitlines()[-1:] or [""]
                said = said[0]
            except subprocess.TimeoutExpired:
                said = "no end within %d s" % CLIENT_LIMIT
            times.append((time.monotonic() - start) * 1000.0)
    finally:
        daemon.stop()
        scenario.firewall(None)
    return {"ms": summary(times), "said": said}


def fmt(s):
    if s["median"] is None:
        return "-"
    return "%.0f (%.0f-%.0f)" % (s["median"], s["min"], s["max"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--bin", default=None, help="nilbeacon (default: build/release-static, "
                        "else build/release)")
    parser.add_argument("--no-client", action="store_true", help="skip the gtlsclient runs")
    args = parser.parse_args()
    root = os.path.normpath(os.path.join(here, ".."))
    binary = args.bin or next((p for p in (os.path.join(root, "build", f, "nilbeacon")
                                           for f in ("release-static", "release"))
                               if os.access(p, os.X_OK)), None)
    if binary is None or not os.access(binary, os.X_OK):
        sys.exit("no nilbeacon binary: build one (cmake --preset release-static) or give --bin")
    if os.geteuid() != 0:
        sys.exit("run as root: the browser and nilbeacon run in a network namespace of their own")
    missing = install_missing()
    if missing:
        sys.exit("missing: " + " ".join(missing))
    if not scenario.enter_namespace():
        sys.exit("could not make a network namespace")
    chromium = scenario.find_chromium()
    version = subprocess.run([chromium, "--version"], capture_output=True, text=True,
                             timeout=60).stdout.strip()
    cases = len(scenario.CASES)
    print("%s; %d rounds of %d cases, about %d s" % (version, args.rounds, cases,
                                                     args.rounds * (cases * 2 + 4)), flush=True)

    workdir = tempfile.mkdtemp(prefix="nilbeacon-quic-bench-")
    try:
        browser = browser_rounds(binary, chromium, args.rounds, workdir)
        client = {}
        if not args.no_client:
            client["answer"] = client_times(binary, "answer", CLIENT_RUNS)
            for case in ("drop", "unbound"):
                client[case] = client_times(binary, case, 1)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    figures = {"date": time.strftime("%Y-%m-%d %H:%M"), "cores": os.cpu_count(),
               "chromium": version, "rounds": args.rounds, "binary": binary,
               "browser": {case: dict(got, load=summary(got["load_ms"]),
                                      image=summary([v for v in got["image_ms"] if v is not None]))
                           for case, got in browser.items()},
               "client": client}
    out = os.path.join(here, "out")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "quic_browser.json"), "w") as f:
        json.dump(figures, f, indent=1)

    plain = figures["browser"]["plain"]["load"]["median"]
    print("\n%s, %d cores, %s; %d rounds, medians (range) in ms:\n" % (
        figures["date"], figures["cores"], version, args.rounds))
    print("| case | page load | image error event | load / plain | quic answered | ssl | failed rounds |")
    print("|---|---|---|---|---|---|---|")
    for case in scenario.CASES:
        got = figures["browser"][case]
        load = got["load"]["median"]
        ratio = "%.2f" % (load / plain) if load is not None and plain else "-"
        print("| %s | %s | %s | %s | %s | %s | %d |" % (
            case, fmt(got["load"]), fmt(got["image"]), ratio,
            "-" if not got["quic"] else "%d-%d" % (min(got["quic"]), max(got["quic"])),
            "-" if not got["ssl"] else "%d-%d" % (min(got["ssl"]), max(got["ssl"])),
            len(got["failures"])))
    for case, got in client.items():
        print("\ngtlsclient, %s: %s ms over %d run(s), last said: %s" % (
            case, fmt(got["ms"]), got["ms"]["n"], got["said"]))
    answer = figures["browser"]["answer"]["load"]["median"]
    if answer is not None and plain:
        print("\ntarget: answer within 1.5 x plain: %.2f x, %s" % (
            answer / plain, "met" if answer <= 1.5 * plain else "NOT met"))


if __name__ == "__main__":
    main()
