#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# dist/nilbeacon-metrics against a running daemon: after a known mix of
# requests and one QUIC Initial, the metrics it writes follow the Prometheus
# text format (HELP and TYPE before each sample, counters ending in _total),
# name every field of the statistics line and the QUIC answers once, and
# carry the daemon's values; a stopped daemon or a page that cannot be read
# leaves only nilbeacon_up 0 in the file.
#
# Needs python3 and curl (or wget); exit status 77 without them.
set -u

# shellcheck source=tests/script_env.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_env.sh"
# The Python checks share tests/nbdaemon.py; no bytecode in the source tree.
export PYTHONPATH="$src/tests" PYTHONDONTWRITEBYTECODE=1
need "Debian package python3" python3
if ! command -v curl >/dev/null && ! command -v wget >/dev/null; then
  echo "SKIP: neither curl nor wget found"
  exit 77
fi
need_binary

scratch

python3 - "$bin" "$src/dist/nilbeacon-metrics" "$tmp" <<'PY'
import os, re, shutil, socket, subprocess, sys, time

binary, script, tmp = sys.argv[1:4]
from nbdaemon import Daemon, check, failures

def talk(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        if data:
            s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        while s.recv(4096):
            pass

def get(port, path):
    talk(port, b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")

def parse_stats(line):
    return {label: int(number) for number, _, label in
            (item.partition(" ") for item in line.split(", "))}

# The published names, in the order of the statistics line.
NAMES = [
    ("uts", "nilbeacon_uptime_seconds", "gauge"),
    ("req", "nilbeacon_connections_total", "counter"),
    ("avg", "nilbeacon_request_size_mean_bytes", "gauge"),
    ("rmx", "nilbeacon_request_size_max_bytes", "gauge"),
    ("tav", "nilbeacon_handling_time_mean_seconds", "gauge"),
    ("tmx", "nilbeacon_handling_time_max_seconds", "gauge"),
    ("err", "nilbeacon_failed_total", "counter"),
    ("tmo", "nilbeacon_timeouts_total", "counter"),
    ("cls", "nilbeacon_client_closed_total", "counter"),
    ("nou", "nilbeacon_no_url_total", "counter"),
    ("pth", "nilbeacon_bad_path_total", "counter"),
    ("nfe", "nilbeacon_no_extension_total", "counter"),
    ("ufe", "nilbeacon_unknown_extension_total", "counter"),
    ("gif", "nilbeacon_gif_replies_total", "counter"),
    ("bad", "nilbeacon_bad_requests_total", "counter"),
    ("txt", "nilbeacon_script_replies_total", "counter"),
    ("jpg", "nilbeacon_jpeg_replies_total", "counter"),
    ("png", "nilbeacon_png_replies_total", "counter"),
    ("swf", "nilbeacon_swf_replies_total", "counter"),
    ("ico", "nilbeacon_icon_replies_total", "counter"),
    ("ssl", "nilbeacon_tls_alerts_total", "counter"),
    ("sta", "nilbeacon_html_stats_pages_total", "counter"),
    ("stt", "nilbeacon_text_stats_pages_total", "counter"),
    ("204", "nilbeacon_no_content_replies_total", "counter"),
    ("rdr", "nilbeacon_redirects_total", "counter"),
    ("pst", "nilbeacon_post_requests_total", "counter"),
    ("hed", "nilbeacon_head_requests_total", "counter"),
]
QUIC = "nilbeacon_quic_version_negotiations_total"

# A QUIC Initial as far as nilbeacon looks: long header, version 1, the
# connection IDs, padded to the 1200 bytes that may start a connection.
INITIAL = (b"\xc0\x00\x00\x00\x01\x08" + b"\x11" * 8 + b"\x04" + b"\x22" * 4).ljust(1200, b"\0")

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-z_]+="[^"\\]*"\})? (-?[0-9]+(\.[0-9]+)?)$')

def parse_metrics(text):
    """Metric name -> (type, value); checks the exposition format on the way."""
    metrics, helped, typed = {}, set(), {}
    check(text.endswith("\n"), "metrics do not end in a newline")
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name = line.split(" ")[2]
            check(name not in helped and len(line.split(" ", 3)) == 4,
                  "HELP line %r" % line)
            helped.add(name)
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            check(kind in ("counter", "gauge") and name not in typed,
                  "TYPE line %r" % line)
            check(kind != "counter" or name.endswith("_total"),
                  "counter %s does not end in _total" % name)
            typed[name] = kind
        else:
            m = SAMPLE.match(line)
            check(m is not None, "sample line %r" % line)
            if m is None:
                continue
            name = m.group(1)
            check(name in helped and name in typed, "%s before its HELP and TYPE" % name)
            check(name not in metrics, "%s given twice" % name)
            metrics[name] = (typed.get(name), float(m.group(3)))
    return metrics

def run_script(*args):
    return subprocess.run(["sh", script] + list(args), capture_output=True,
                          text=True, timeout=30)

daemon = Daemon(binary, ("-o", "1"))
port = daemon.port
def stats_line():
    return daemon.stats_line(10)

try:
    for path in (b"/a.gif", b"/b/c.GIF", b"/p.png", b"/generate_204",
                 b"/r?u=http%3A%2F%2Fh%2Fp"):
        get(port, path)
    talk(port, b"\x16\x03\x01\x00\x05hello")
    talk(port, b"POST /x HTTP/1.1\r\n\r\n")
    talk(port, b"HEAD /x HTTP/1.1\r\n\r\n")
    talk(port, None)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.settimeout(10)
        udp.sendto(INITIAL, ("127.0.0.1", port))
        try:
            check(udp.recv(2048)[:5] == b"\xc0\0\0\0\0", "no Version Negotiation packet")
        except socket.timeout:
            check(False, "no reply to the QUIC Initial")
    wanted = {"gif": 2, "png": 1, "204": 1, "rdr": 1, "ssl": 1, "pst": 1,
              "hed": 1, "cls": 1}
    deadline = time.monotonic() + 15
    while True:
        before = parse_stats(stats_line())
        if before.get("req") == 9 and sum(before.get(k, 0) for k in wanted) == 9:
            break
        if time.monotonic() > deadline:
            break
        time.sleep(0.1)
    check(all(before.get(k) == v for k, v in wanted.items()), "tally %r" % before)

    prom = os.path.join(tmp, "nilbeacon.prom")
    r = run_script("-u", "http://127.0.0.1:%d/servstats.txt" % port, "-o", prom)
    check(r.returncode == 0, "script failed: %r" % r.stderr)
    with open(prom) as f:
        metrics = parse_metrics(f.read())
    check(not [n for n in os.listdir(tmp) if n.endswith(".tmp")], "temporary file left")
    check(metrics.get("nilbeacon_up") == ("gauge", 1.0), "nilbeacon_up %r" % (metrics.get("nilbeacon_up"),))
    check(metrics.get("nilbeacon_info") == ("gauge", 1.0), "nilbeacon_info")
    check(set(metrics) == {n for _, n, _ in NAMES} | {QUIC, "nilbeacon_up", "nilbeacon_info"},
          "metric names %r" % sorted(metrics))
    # The page counts its own connection and itself.
    expect = dict(before, req=before["req"] + 1, stt=before["stt"] + 1)
    for label, name, kind in NAMES:
        got_kind, value = metrics.get(name, (None, None))
        check(got_kind == kind, "%s is a %s" % (name, got_kind))
        if label == "uts":
            check(expect["uts"] <= value <= expect["uts"] + 2, "%s %r" % (name, value))
        elif label in ("tav", "tmx"):
            check(value == expect[label] / 1000.0, "%s %r, line %r" % (name, value, expect[label]))
        else:
            check(value == expect[label], "%s %r, line %r" % (name, value, expect[label]))
    check(metrics.get(QUIC) == ("counter", 1.0), "%s %r" % (QUIC, metrics.get(QUIC)))

    # With wget alone (as on a router), when it is there.
    wget = shutil.which("wget")
    if wget:
        tools = os.path.join(tmp, "tools")
        os.mkdir(tools)
        for tool in ("sh", "awk", "cat", "mv", "rm"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        os.symlink(wget, os.path.join(tools, "wget"))
        r = subprocess.run(["sh", script, "-u", "http://127.0.0.1:%d/servstats.txt" % port],
                           capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, PATH=tools))
        got = parse_metrics(r.stdout)
        check(r.returncode == 0 and got.get("nilbeacon_up") == ("gauge", 1.0) and
              got.get("nilbeacon_gif_replies_total") == ("counter", 2.0),
              "with wget: %r" % (r.stdout + r.stderr))
finally:
    daemon.stop()

# The daemon is gone: the same file now says so, and nothing else.
r = run_script("-u", "http://127.0.0.1:%d/servstats.txt" % port, "-o", prom)
check(r.returncode == 1, "exit status without a daemon %r" % r.returncode)
with open(prom) as f:
    text = f.read()
check(parse_metrics(text) == {"nilbeacon_up": ("gauge", 0.0)}, "without a daemon: %r" % text)

# Pages that are not the statistics page: a short or a mislabelled line,
# the line of QUIC answers missing or out of shape.
head = "x version: 1 compiled: d options: <none>\n"
line = ", ".join("1 " + l for l, _, _ in NAMES)
for page in ["", "not a page\n", head + "1 uts, 2 req\n0 quic\r\n",
             head + line.replace("1 rdr", "1 rdx") + "\n0 quic\r\n",
             head + line + "\r\n", head + line + "\nquic\r\n", head + line + "\n1 quix\r\n"]:
    r = subprocess.run(["sh", script, "-i", "-"], input=page, capture_output=True,
                       text=True, timeout=30)
    check(r.returncode == 1 and parse_metrics(r.stdout) == {"nilbeacon_up": ("gauge", 0.0)},
          "page %r gave %r" % (page, r.stdout))
good = (head + ", ".join("%d %s" % (i, l) for i, (l, _, _) in enumerate(NAMES)) +
        "\n%d quic\r\n" % len(NAMES))
r = subprocess.run(["sh", script, "-i", "-"], input=good, capture_output=True,
                   text=True, timeout=30)
got = parse_metrics(r.stdout)
check(r.returncode == 0, "a page read from standard input: %r" % r.stderr)
for i, (label, name, _) in enumerate(NAMES):
    want = i / 1000.0 if label in ("tav", "tmx") else i
    check(got.get(name, (None, None))[1] == want,
          "%s from standard input: %r, want %r" % (name, got.get(name), want))
check(got.get(QUIC) == ("counter", float(len(NAMES))), "%s from standard input: %r" % (QUIC, got.get(QUIC)))

if failures:
    sys.exit("%d check(s) failed" % len(failures))
print("all checks passed")
PY
