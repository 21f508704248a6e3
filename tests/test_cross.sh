#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the static optimised daemon for big-endian MIPS and 32-bit
# ARM with the toolchain files in cmake/toolchains, strips it, reports its
# size, and drives the stripped binary under qemu-user: every content reply
# byte for byte, the TLS alert, the statistics page, the statistics line on
# SIGUSR1 with each outcome counted (so the 16-byte result record and the
# counters are right on a big-endian CPU), the exit on SIGTERM, and, as
# root, the switch to another account found in a bare /etc/passwd.
#
# Environment: NILBEACON_SOURCE_DIR (the checkout; default: this script's
# parent), NILBEACON_CROSS_ARCHS (default "mips-linux-gnu arm-linux-gnueabihf"),
# NILBEACON_CROSS_JOBS (build jobs, default 4), NILBEACON_CROSS_GTEST (a
# --gtest_filter pattern: also runs the host's black-box programs, found next
# to NILBEACON_BIN, against each cross binary under the emulator).
# Exit status 77 when a cross compiler or the emulator is missing.
set -u

src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
# The Python checks share tests/nbdaemon.py; no bytecode in the source tree.
export PYTHONPATH="$src/tests" PYTHONDONTWRITEBYTECODE=1
archs=${NILBEACON_CROSS_ARCHS:-"mips-linux-gnu arm-linux-gnueabihf"}
jobs=${NILBEACON_CROSS_JOBS:-4}

qemu_for() {
  case $1 in
    mips-linux-gnu) echo qemu-mips-static ;;
    mipsel-linux-gnu) echo qemu-mipsel-static ;;
    arm-linux-gnueabihf) echo qemu-arm-static ;;
    *) return 1 ;;
  esac
}

for arch in $archs; do
  qemu=$(qemu_for "$arch") || { echo "unknown architecture $arch" >&2; exit 1; }
  for tool in "$arch-g++" "$arch-strip" "$qemu"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool not found (Debian packages g++-$arch, qemu-user-static)"
      exit 77
    fi
  done
done
for tool in cmake python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The checks against one running binary; arguments: wrapper, binary.
cat >"$tmp/check.py" <<'PY'
import os, select, signal, socket, subprocess, sys, time

wrapper, binary = sys.argv[1], sys.argv[2]
from nbdaemon import check, failures, free_port

class Daemon:
    def __init__(self, args, command=None):
        self.port = free_port()
        self.proc = subprocess.Popen(
            (command or [wrapper, binary]) +
            ["-f", "-p", str(self.port), "127.0.0.1"] + args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.log = ""
        if not self.wait_for("Listening on ", 30):
            self.proc.kill()
            self.proc.wait()
            sys.exit("daemon did not start: " + self.log)

    def pump(self, wait):
        r, _, _ = select.select([self.proc.stderr], [], [], wait)
        if not r:
            return False
        chunk = os.read(self.proc.stderr.fileno(), 65536)
        self.log += chunk.decode("utf-8", "replace")
        return bool(chunk)

    def wait_for(self, needle, limit=10, start=0):
        deadline = time.monotonic() + limit
        while needle not in self.log[start:]:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if not self.pump(min(left, 0.2)) and self.proc.poll() is not None:
                return needle in self.log[start:]
        return True

    def stats_line(self):
        start = len(self.log)
        self.proc.send_signal(signal.SIGUSR1)
        if not self.wait_for(" hed\n", 10, start):
            return {}
        line = self.log[start:].split(" hed\n")[0].rsplit(": ", 1)[1] + " hed"
        return parse_stats(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        while self.pump(0.1):
            pass
        return self.proc.returncode

def parse_stats(line):
    values = {}
    for item in line.split(", "):
        number, _, label = item.partition(" ")
        values[label] = int(number)
    return values

def talk(port, data, limit=20):
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        if data:
            s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk

def get(port, path):
    return talk(port, b"GET " + path + b" HTTP/1.1\r\nHost: ad.example\r\n\r\n")

def ok_header(kind, length, extra=b""):
    return (b"HTTP/1.1 200 OK\r\nContent-type: " + kind + b"\r\n" + extra +
            b"Content-length: " + str(length).encode() +
            b"\r\nConnection: close\r\n\r\n")

GIF = bytes.fromhex(
    "47 49 46 38 39 61 01 00 01 00 80 00 00 01 01 01"
    "00 00 00 21 F9 04 01 00 00 00 00 2C 00 00 00 00"
    "01 00 01 00 00 02 01 44 00 3B")
PNG = bytes.fromhex(
    "89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52"
    "00 00 00 01 00 00 00 01 08 06 00 00 00 1F 15 C4"
    "89 00 00 00 0A 49 44 41 54 78 9C 63 00 01 00 00"
    "05 00 01 0D 0A 2D B4 00 00 00 00 49 45 4E 44 AE"
    "42 60 82")
JPG = bytes.fromhex(
    "FF D8 FF E0 00 10 4A 46 49 46 00 01 01 01 00 48"
    "00 48 00 00 FF DB 00 43 00" + " FF" * 65 +  # 64 values, then a marker
    "C0 00 0B 08 00 01 00 01 01 01 11 00 FF C4 00 14"
    "00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    "00 03 FF C4 00 14 10 01 00 00 00 00 00 00 00 00"
    "00 00 00 00 00 00 00 00 FF DA 00 08 01 01 00 00"
    "3F 00 37 FF D9")
SWF = bytes.fromhex(
    "46 57 53 05 19 00 00 00 30 0A 00 A0 00 01 01 00"
    "43 02 00 00 00 40 00 00 00")
ICO = bytes.fromhex(
    "00 00 01 00 01 00 01 01 00 00 01 00 20 00 30 00"
    "00 00 16 00 00 00 28 00 00 00 01 00 00 00 02 00"
    "00 00 01 00 20 00" + " 00" * 26 +
    "00 00 80 F8 9C 41")
assert (len(GIF), len(PNG), len(JPG), len(SWF), len(ICO)) == (42, 67, 159, 25, 70)
EMPTY = (b"HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-length: 0\r\n"
         b"Connection: close\r\n\r\n")
R501 = b"HTTP/1.1 501 Method Not Implemented\r\nConnection: close\r\n\r\n"
R204 = (b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n"
        b"Content-Type: text/html; charset=UTF-8\r\n\r\n")
REDIRECT = (b"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://h/p\r\n"
            b"Content-type: text/plain\r\nContent-length: 0\r\n"
            b"Connection: close\r\n\r\n")
HELLO = bytes.fromhex("16030100310100002d0303") + bytes(32) + b"\x00\x02\x00\x2f\x01\x00"

# request, exact reply, the counter it adds to
CASES = [
    ("gif", get, b"/ads/banner.gif", ok_header(b"image/gif", 42) + GIF),
    ("png", get, b"/p.PNG?x=1", ok_header(b"image/png", 67) + PNG),
    ("jpg", get, b"/a/b.jpeg", ok_header(b"image/jpeg", 159) + JPG),
    ("swf", get, b"/m.swf", ok_header(b"application/x-shockwave-flash", 25) + SWF),
    ("ico", get, b"/favicon.ico",
     ok_header(b"image/x-icon", 70, b"Cache-Control: max-age=2592000\r\n") + ICO),
    ("txt", get, b"/t.js", EMPTY),
    ("ufe", get, b"/s.css", EMPTY),
    ("nfe", get, b"/pixel", EMPTY),
    ("pth", get, b"x.gif", EMPTY),
    ("204", get, b"/generate_204", R204),
    ("rdr", get, b"/r?u=http%3A%2F%2Fh%2Fp", REDIRECT),
    ("ssl", talk, HELLO, b"\x15\x03\x00\x00\x02\x02\x31"),
    ("pst", talk, b"POST /c HTTP/1.1\r\nContent-length: 0\r\n\r\n", R501),
    ("hed", talk, b"HEAD /c.gif HTTP/1.1\r\n\r\n", R501),
    ("bad", talk, b"get /c.gif HTTP/1.1\r\n\r\n", R501),
]

d = Daemon(["-o", "1"])
expected = {}
sent_sizes = []
for label, how, request, reply in CASES:
    got = how(d.port, request)
    check(got == reply, "%s: reply %r" % (label, got[:120]))
    expected[label] = expected.get(label, 0) + 1
    sent_sizes.append(len(request) if how is talk else
                      len(b"GET  HTTP/1.1\r\nHost: ad.example\r\n\r\n") + len(request))

# A client that closes at once, and one that stays silent until the
# one-second receive time-out: neither gets a reply.
check(talk(d.port, None, 30) == b"", "closing client got a reply")
expected["cls"] = 1
with socket.create_connection(("127.0.0.1", d.port), timeout=30) as s:
    check(s.recv(100) == b"", "silent client got a reply")
expected["tmo"] = 1

page = get(d.port, b"/servstats.txt")
head, _, body = page.partition(b"\r\n\r\n")
check(head.startswith(b"HTTP/1.1 200 OK\r\nContent-type: text/plain\r\n"),
      "text statistics page header %r" % head)
check(b"Content-length: %d\r\n" % len(body) in head + b"\r\n",
      "text statistics page length %r" % head)
lines = body.split(b"\n", 1)
check(len(lines) == 2 and b" version: " in lines[0] and
      lines[1].endswith(b" hed\r\n") and lines[1].count(b"\n") == 1,
      "text statistics page body %r" % body)
if len(lines) == 2:
    shown = parse_stats(lines[1].rstrip(b"\r\n").decode())
    check(shown.get("stt") == 1 and shown.get("req") == len(CASES) + 3,
          "text statistics page counts %r" % shown)
expected["stt"] = 1

# The records arrive asynchronously; wait until every one is tallied.
labels = ["err", "tmo", "cls", "nou", "pth", "nfe", "ufe", "gif", "bad", "txt",
          "jpg", "png", "swf", "ico", "ssl", "sta", "stt", "204", "rdr", "pst",
          "hed"]
deadline = time.monotonic() + 30
while True:
    stats = d.stats_line()
    if sum(stats.get(k, 0) for k in labels) >= len(CASES) + 3:
        break
    if time.monotonic() > deadline:
        break
    time.sleep(0.2)
check(stats.get("req") == len(CASES) + 3, "req %r" % stats)
for k in labels:
    check(stats.get(k) == expected.get(k, 0),
          "counter %s is %r, expected %r" % (k, stats.get(k), expected.get(k, 0)))
check(stats.get("rmx") == max(sent_sizes + [len(b"GET /servstats.txt HTTP/1.1\r\nHost: ad.example\r\n\r\n")]),
      "rmx %r" % stats.get("rmx"))
check(0 < stats.get("avg", 0) <= stats.get("rmx", 0), "avg %r" % stats)
check(0 <= stats.get("tav", -1) <= stats.get("tmx", -1), "tav/tmx %r" % stats)
check(d.log.count(" hed\n") >= 1, "no statistics line on SIGUSR1")

start = len(d.log)
status = d.stop()
check(status == 0, "exit status on SIGTERM %r" % status)
check(d.log.find(" hed\n", start) >= 0 and
      d.log.find("exit on SIGTERM", start) > d.log.find(" hed\n", start),
      "SIGTERM log %r" % d.log[start:])

# As root, in a root directory that holds nothing but the emulator, the
# binary and a two-line user database (no NSS modules, no nsswitch.conf, as
# on a musl-based router): the static binary finds the account itself and
# switches to it after binding; an account that is not there is reported and
# ends start-up, rather than serve as root.
if os.geteuid() == 0:
    import shutil, tempfile
    root = tempfile.mkdtemp()
    try:
        os.makedirs(root + "/bin")
        os.makedirs(root + "/etc")
        shutil.copy(shutil.which(wrapper), root + "/bin/emulator")
        shutil.copy(binary, root + "/bin/nilbeacon")
        with open(root + "/etc/passwd", "w") as f:
            f.write("root:x:0:0::/:/bin/false\nbeacon:x:4321:4322::/:/bin/false\n")
        with open(root + "/etc/group", "w") as f:
            f.write("root:x:0:\nbeacon:x:4322:\n")
        command = ["chroot", root, "/bin/emulator", "/bin/nilbeacon"]
        d = Daemon(["-u", "beacon"], command)
        # A served request means the loop runs, so the switch is behind it.
        check(get(d.port, b"/x.gif").endswith(GIF), "GIF as beacon")
        with open("/proc/%d/status" % d.proc.pid) as f:
            status = dict(l.split(":", 1) for l in f)
        check(status["Uid"].split() == ["4321"] * 4 and status["Gid"].split() == ["4322"] * 4,
              "-u beacon: Uid %s Gid %s" % (status["Uid"].strip(), status["Gid"].strip()))
        check(d.stop() == 0, "exit status as beacon")
        check("Unknown user" not in d.log, "-u beacon: log %r" % d.log)
        d = Daemon(["-u", "missing"], command)
        d.wait_for('Unknown user "missing"', 10)
        check(d.proc.wait(10) == 1, "-u missing: exit status %r" % d.proc.returncode)
        check('Unknown user "missing"' in d.log, "-u missing: log %r" % d.log)
    finally:
        shutil.rmtree(root)
else:
    print("note: not root, account switch not checked", flush=True)

if failures:
    sys.exit("%d check(s) failed" % len(failures))
print("all checks passed", flush=True)
PY

status=0
for arch in $archs; do
  qemu=$(qemu_for "$arch")
  build="$src/build/cross-$arch"
  echo "=== $arch: building in build/cross-$arch"
  if ! cmake -S "$src" -B "$build" \
        -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/$arch.cmake" \
        >"$tmp/configure.log" 2>&1 ||
     ! cmake --build "$build" -j "$jobs" >"$tmp/build.log" 2>&1; then
    cat "$tmp/configure.log" "$tmp/build.log" 2>/dev/null | tail -n 30
    echo "FAIL: $arch does not build"
    status=1
    continue
  fi
  "$arch-strip" -o "$build/nilbeacon.stripped" "$build/nilbeacon"
  size=$(stat -c %s "$build/nilbeacon.stripped")
  echo "$arch: stripped static binary $size bytes ($(( (size + 1023) / 1024 )) KiB)"
  command -v file >/dev/null && echo "  $(file -b "$build/nilbeacon.stripped")"

  echo "=== $arch: checks under $qemu"
  timeout 300 python3 "$tmp/check.py" "$qemu" "$build/nilbeacon.stripped" || status=1

  if [ -n "${NILBEACON_CROSS_GTEST:-}" ] && [ -n "${NILBEACON_BIN:-}" ]; then
    for prog in "$(dirname "$NILBEACON_BIN")"/tests/blackbox_*; do
      [ -x "$prog" ] || continue
      echo "=== $arch: $(basename "$prog") under $qemu"
      NILBEACON_BIN="$build/nilbeacon.stripped" NILBEACON_WRAPPER="$qemu" \
        timeout 600 "$prog" --gtest_filter="$NILBEACON_CROSS_GTEST" --gtest_brief=1 ||
        status=1
    done
  fi
done
exit $status
