#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The resolver setup end to end: dist/blocklist-to-dnsmasq turns a blocklist
# into a dnsmasq configuration; a real dnsmasq on a loopback port serves it
# with a stand-in upstream server that answers every query with a record and
# writes it down; a listed name and a name below it resolve to nilbeacon's
# address (A) and to no data for AAAA, HTTPS, SVCB, MX and TXT, without any
# query going upstream; nilbeacon, listening there, answers the name's
# banner.gif with the 125-byte GIF reply. Also checks the conversion rules
# of the script on a table of input lines, its allowlist and canary options.
#
# Needs dnsmasq, dig (dnsutils) and python3; exit status 77 without them.
set -u

# shellcheck source=tests/script_env.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_env.sh"
convert="$src/dist/blocklist-to-dnsmasq"
need "Debian packages dnsmasq, dnsutils, python3" dnsmasq dig python3 awk
need_binary

# shellcheck source=tests/dnsmasq_env.sh
. "$src/tests/dnsmasq_env.sh"

# --- the conversion rules ---------------------------------------------------

# input line | lines it gives in the configuration ("-" for none), without
# the canary name's line (-C)
while IFS='|' read -r input want; do
  got=$(printf '%b\n' "$input" | sh "$convert" -C -q 10.0.0.1 2>/dev/null | grep -v '^#' | tr '\n' ' ')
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
sh "$convert" -C 10.0.0.1 "$tmp/list.txt" >"$tmp/list.conf" 2>"$tmp/list.err"
status=$?
[ $status -eq 1 ] || fail "exit status with invalid names: $status"
for n in 3 4 6 7 8; do
  grep -q "^blocklist-to-dnsmasq: $tmp/list.txt:$n: invalid " "$tmp/list.err" ||
    fail "line $n not reported: $(cat "$tmp/list.err")"
done
grep -q ": 1 names written, 1 duplicates, 1 localhost entries, 2 comment or blank lines, 5 invalid, 0 allowlisted$" "$tmp/list.err" ||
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
printf 'x.example.com\n' | sh "$convert" -q -o "$tmp/out.conf" 10.0.0.1 2>/dev/null
grep -qx 'address=/x.example.com/10.0.0.1' "$tmp/out.conf" || fail "-o did not write"
compgen -G "$tmp/*.tmp.*" >/dev/null && fail "-o left a temporary file"
# Lists without a name to block are no success, and -o keeps the old file.
printf '# nothing\n127.0.0.1 localhost\n' | sh "$convert" -q -o "$tmp/out.conf" 10.0.0.1 2>/dev/null
[ $? -eq 3 ] || fail "exit status for lists without a name is not 3"
grep -qx 'address=/x.example.com/10.0.0.1' "$tmp/out.conf" || fail "-o replaced the file with an empty configuration"

# The allowlist drops its names and those below them; an allowlisted name
# below a listed one is sent upstream; the canary name gets NXDOMAIN unless
# -C (above: the configuration holds only the listed name's two lines).
printf 'Allowed.example\n0.0.0.0 keep.blocked.example\n' >"$tmp/allow.txt"
got=$(printf 'allowed.example\nsub.allowed.example\nblocked.example\nuse-application-dns.net\n' |
      sh "$convert" -w "$tmp/allow.txt" 10.0.0.1 2>"$tmp/allow.err" | grep -v '^#' | tr '\n' ' ')
want="address=/use-application-dns.net/ address=/blocked.example/10.0.0.1 local=/blocked.example/ server=/keep.blocked.example/# "
[ "$got" = "$want" ] || fail "allowlist and canary: got '$got', want '$want'"
grep -q ": 1 names written, 1 duplicates, 0 localhost entries, 0 comment or blank lines, 0 invalid, 2 allowlisted$" "$tmp/allow.err" ||
  fail "summary with an allowlist: $(cat "$tmp/allow.err")"

# --- dnsmasq, its stand-in upstream and nilbeacon ---------------------------

read -r dns_port upstream_port http_port <<<"$(free_ports 3)"
start_upstream "$upstream_port"

cat >"$tmp/blocklist.txt" <<'EOF'
# ads
0.0.0.0 Banners.Ads.Example
0.0.0.0 pixel.tracker.example
EOF
sh "$convert" -o "$tmp/block.conf" 127.0.0.1 "$tmp/blocklist.txt" 2>/dev/null ||
  fail "conversion of the blocklist failed"
start_dnsmasq "$dns_port" "$tmp/block.conf"

"$bin" -f -p "$http_port" 127.0.0.1 2>"$tmp/nilbeacon.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "Listening on " "$tmp/nilbeacon.log" && break
  sleep 0.05
done

# A listed name and a name below it get nilbeacon's address for A and no
# data for every other type; the upstream would answer each of those (an
# unlisted name shows it), so a query that leaks gets an answer here. An
# HTTPS or SVCB record would make browsers try https and QUIC; AAAA would
# send IPv6 clients to the real server.
# type | answer for a listed name | answer of the upstream
while read -r type blocked upstream; do
  for name in banners.ads.example deep.sub.pixel.tracker.example; do
    got=$(ask "$name" "$type")
    [ "$got" = "$blocked" ] || fail "$type of $name: '$got', want '$blocked'"
  done
  got=$(ask unlisted.example "$type")
  [ "$got" = "$upstream" ] || fail "$type of an unlisted name: '$got', want '$upstream'"
done <<'EOF'
A      127.0.0.1  192.0.2.1
AAAA   NOERROR    2001:db8::1
HTTPS  NOERROR    1
SVCB   NOERROR    1
MX     NOERROR    10
TXT    NOERROR    "upstream"
EOF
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
