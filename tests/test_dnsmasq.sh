#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The resolver setup end to end: dist/blocklist-to-dnsmasq turns a blocklist
# into a dnsmasq configuration; a real dnsmasq on a loopback port serves it
# with a fake upstream server that records every query it is sent; a listed
# name resolves to nilbeacon's address (A) and to no address (AAAA) without
# any query going upstream; nilbeacon, listening there, answers the name's
# banner.gif with the 125-byte GIF reply. Also checks the conversion rules
# of the script on a table of input lines.
#
# Needs dnsmasq, dig (dnsutils) and python3; exit status 77 without them.
set -u

src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
bin=${NILBEACON_BIN:-}
convert="$src/dist/blocklist-to-dnsmasq"
for tool in dnsmasq dig python3 awk; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not found (Debian packages dnsmasq, dnsutils, python3)"
    exit 77
  fi
done
[ -x "$bin" ] || { echo "NILBEACON_BIN does not name the daemon"; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# --- the conversion rules ---------------------------------------------------

# input line | lines it gives in the configuration ("-" for none)
while IFS='|' read -r input want; do
  got=$(printf '%b\n' "$input" | sh "$convert" -q 10.0.0.1 2>/dev/null | grep -v '^#' | tr '\n' ' ')
  want=${want# }
  [ "$want" = "-" ] && want=""
  [ "$got" = "$want" ] || fail "convert '$input': got '$got', want '$want'"
done <<'EOF'
0.0.0.0 ads.example.com| address=/ads.example.com/10.0.0.1 local=/ads.example.com/ 
127.0.0.1 Track.Example.NET\r| address=/track.example.net/10.0.0.1 local=/track.example.net/ 
:: a.example b.example # two names| address=/a.example/10.0.0.1 local=/a.example/ address=/b.example/10.0.0.1 local=/b.example/ 
plain.example.org.| address=/plain.example.org/10.0.0.1 local=/plain.example.org/ 
  xn--bcher-kva.example	 | address=/xn--bcher-kva.example/10.0.0.1 local=/xn--bcher-kva.example/ 
# a comment line| -
127.0.0.1 localhost| -
::1 localhost ip6-localhost ip6-loopback| -
255.255.255.255 broadcasthost| -
0.0.0.0 0.0.0.0| -
0.0.0.0 ads.example.com\nADS.example.com\n0.0.0.0 ads.example.com.| address=/ads.example.com/10.0.0.1 local=/ads.example.com/ 
EOF

# Invalid entries: reported with file and line, the rest still written,
# exit status 1, and the summary accounts for every line.
cat >"$tmp/list.txt" <<'EOF'
# test list
0.0.0.0 good.example.com
0.0.0.0 bad_name!.example.com
example
0.0.0.0 good.example.com
1.2.3.4
two words here
0.0.0.0 a..example.com

127.0.0.1 localhost
EOF
sh "$convert" 10.0.0.1 "$tmp/list.txt" >"$tmp/list.conf" 2>"$tmp/list.err"
status=$?
[ $status -eq 1 ] || fail "exit status with invalid names: $status"
for n in 3 4 6 7 8; do
  grep -q "^blocklist-to-dnsmasq: $tmp/list.txt:$n: invalid " "$tmp/list.err" ||
    fail "line $n not reported: $(cat "$tmp/list.err")"
done
grep -q ": 1 names written, 1 duplicates, 1 localhost entries, 2 comment or blank lines, 5 invalid$" "$tmp/list.err" ||
  fail "summary: $(tail -n 1 "$tmp/list.err")"
[ "$(grep -vc '^#' "$tmp/list.conf")" -eq 2 ] || fail "configuration: $(cat "$tmp/list.conf")"

sh "$convert" 10.0.0.256 "$tmp/list.txt" >/dev/null 2>&1
[ $? -eq 2 ] || fail "an invalid address is not refused"
sh "$convert" 10.0.0.1 "$tmp/missing.txt" >/dev/null 2>&1
[ $? -eq 2 ] || fail "a missing list is not refused"
# -o replaces the file only when the conversion worked.
echo keep >"$tmp/out.conf"
sh "$convert" -o "$tmp/out.conf" 10.0.0.1 "$tmp/missing.txt" 2>/dev/null
[ "$(cat "$tmp/out.conf")" = keep ] || fail "-o clobbered the file on error"
printf 'x.example.com\n' | sh "$convert" -q -o "$tmp/out.conf" 10.0.0.1
grep -qx 'address=/x.example.com/10.0.0.1' "$tmp/out.conf" || fail "-o did not write"
[ -z "$(ls "$tmp" | grep '\.tmp\.')" ] || fail "-o left a temporary file"

# --- dnsmasq, its fake upstream and nilbeacon -------------------------------

ports=$(python3 - <<'PY'
import socket
found = []
while len(found) < 3:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", port))
        found.append(port)
    except OSError:
        pass
    u.close()
    t.close()
print(*found)
PY
)
read -r dns_port upstream_port http_port <<<"$ports"

# The upstream: answers REFUSED at once and writes down each name asked.
cat >"$tmp/upstream.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
log = open(sys.argv[2], "w")
print("ready", file=log, flush=True)
s.settimeout(120)
while True:
    try:
        data, peer = s.recvfrom(4096)
    except socket.timeout:
        break
    at, labels = 12, []
    while at < len(data) and data[at] != 0:
        labels.append(data[at + 1:at + 1 + data[at]].decode("ascii", "replace"))
        at += 1 + data[at]
    qtype = int.from_bytes(data[at + 1:at + 3], "big")
    print(".".join(labels).lower(), qtype, file=log, flush=True)
    question = data[12:at + 5]
    s.sendto(data[:2] + b"\x81\x85" + b"\x00\x01" + bytes(6) + question, peer)
PY
python3 "$tmp/upstream.py" "$upstream_port" "$tmp/upstream.log" &
pids+=($!)

cat >"$tmp/blocklist.txt" <<'EOF'
# ads
0.0.0.0 Banners.Ads.Example
0.0.0.0 pixel.tracker.example
EOF
sh "$convert" -o "$tmp/block.conf" 127.0.0.1 "$tmp/blocklist.txt" 2>/dev/null ||
  fail "conversion of the blocklist failed"

dnsmasq --keep-in-foreground --port="$dns_port" --listen-address=127.0.0.1 \
  --bind-interfaces --no-resolv --no-hosts --conf-file="$tmp/block.conf" \
  --server="127.0.0.1#$upstream_port" --pid-file="$tmp/dnsmasq.pid" \
  --user="$(id -un)" --group="$(id -gn)" --log-queries --log-facility=- \
  2>"$tmp/dnsmasq.log" &
pids+=($!)

"$bin" -f -p "$http_port" 127.0.0.1 2>"$tmp/nilbeacon.log" &
pids+=($!)

ask() {  # name type: the answer records, or the status when there are none
  local out
  out=$(dig @127.0.0.1 -p "$dns_port" +time=2 +tries=1 +noall +answer +comments "$1" "$2")
  awk -v want="$2" '$4 == want { print $5; found = 1 }
       /status:/ { sub(/.*status: /, ""); sub(/,.*/, ""); status = $0 }
       END { if (!found) print status }' <<<"$out"
}

for _ in $(seq 100); do
  grep -q ready "$tmp/upstream.log" 2>/dev/null &&
    grep -q "Listening on " "$tmp/nilbeacon.log" &&
    [ -n "$(ask banners.ads.example A)" ] && break
  sleep 0.1
done

a=$(ask banners.ads.example A)
[ "$a" = 127.0.0.1 ] || fail "A of a listed name: '$a'; $(cat "$tmp/dnsmasq.log")"
a=$(ask deep.sub.pixel.tracker.example A)
[ "$a" = 127.0.0.1 ] || fail "A of a name below a listed one: '$a'"
aaaa=$(ask banners.ads.example AAAA)
[ "$aaaa" = NOERROR ] || fail "AAAA of a listed name: '$aaaa' (want no address, NOERROR)"
aaaa=$(ask deep.sub.pixel.tracker.example AAAA)
[ "$aaaa" = NOERROR ] || fail "AAAA below a listed name: '$aaaa'"
# An unlisted name goes upstream: shows that the upstream's record works.
ask unlisted.example AAAA >/dev/null
for _ in $(seq 50); do
  grep -q '^unlisted.example ' "$tmp/upstream.log" && break
  sleep 0.1
done
grep -q '^unlisted.example 28$' "$tmp/upstream.log" ||
  fail "the unlisted name did not reach the upstream: $(cat "$tmp/upstream.log")"
if grep -Eq 'ads\.example|tracker\.example' "$tmp/upstream.log"; then
  fail "a listed name was forwarded upstream: $(cat "$tmp/upstream.log")"
fi

# nilbeacon at the resolved address answers the banner with the GIF reply.
reply=$(python3 - "$(ask banners.ads.example A)" "$http_port" <<'PY'
import socket, sys
with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10) as s:
    s.sendall(b"GET /728x90/banner.gif HTTP/1.1\r\nHost: banners.ads.example\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    got = b""
    while chunk := s.recv(4096):
        got += chunk
gif = bytes.fromhex("47 49 46 38 39 61 01 00 01 00 80 00 00 01 01 01"
                    "00 00 00 21 F9 04 01 00 00 00 00 2C 00 00 00 00"
                    "01 00 01 00 00 02 01 44 00 3B")
head = (b"HTTP/1.1 200 OK\r\nContent-type: image/gif\r\nContent-length: 42\r\n"
        b"Connection: close\r\n\r\n")
print("ok" if got == head + gif and len(got) == 125 else "got %d bytes: %r" % (len(got), got))
PY
)
[ "$reply" = ok ] || fail "banner.gif from nilbeacon: $reply"

[ $failed -eq 0 ] && echo "all checks passed"
exit $failed
