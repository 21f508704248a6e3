# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2154  # $tmp and pids come from script_env.sh
# Sourced by the resolver tests (bash), after script_env.sh: free loopback
# ports, the stand-in upstream of tests/dns_upstream.py, a real dnsmasq on a
# loopback port in front of it, and dig queries to that dnsmasq. Makes the
# scratch of script_env.sh ($tmp, pids, fail).

scratch

free_ports() {  # count: that many ports free for both UDP and TCP on 127.0.0.1
  PYTHONPATH="$src/tests" PYTHONDONTWRITEBYTECODE=1 python3 - "$1" <<'PY'
import sys
from nbdaemon import free_port
found = []
for _ in range(100):
    if len(found) == int(sys.argv[1]):
        break
    port = free_port()
    if port not in found:
        found.append(port)
print(*found)
PY
}

start_upstream() {  # port: the stand-in upstream, its queries in $tmp/upstream.log
  upstream_port=$1
  python3 "$(dirname "${BASH_SOURCE[0]}")/dns_upstream.py" "$upstream_port" "$tmp/upstream.log" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q ready "$tmp/upstream.log" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the stand-in upstream did not start"
}

ask() {  # name type: the first field of each answer of that type, or the status
  local out
  out=$(dig @127.0.0.1 -p "$dns_port" +time=2 +tries=1 +noall +answer +comments "$1" "$2")
  awk -v want="$2" '$4 == want { print $5; found = 1 }
       /status:/ { sub(/.*status: /, ""); sub(/,.*/, ""); status = $0 }
       END { if (!found) print status }' <<<"$out"
}

start_dnsmasq() {  # port config-file: dnsmasq with that configuration, answering
  dns_port=$1
  dnsmasq --keep-in-foreground --port="$dns_port" --listen-address=127.0.0.1 \
    --bind-interfaces --no-resolv --no-hosts --conf-file="$2" \
    --server="127.0.0.1#$upstream_port" --pid-file="$tmp/dnsmasq.pid" \
    --user="$(id -un)" --group="$(id -gn)" --log-queries --log-facility=- \
    2>>"$tmp/dnsmasq.log" &
  dnsmasq_pid=$!
  pids+=("$dnsmasq_pid")
  for _ in $(seq 100); do
    [ -n "$(ask localhost.invalid A)" ] && return 0
    sleep 0.05
  done
  fail "dnsmasq did not answer: $(tail -n 5 "$tmp/dnsmasq.log")"
}

stop_dnsmasq() {
  [ -n "${dnsmasq_pid:-}" ] || return 0
  kill "$dnsmasq_pid" 2>/dev/null
  wait "$dnsmasq_pid" 2>/dev/null
  dnsmasq_pid=
}
