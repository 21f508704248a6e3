#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# dist/nilbeacon-update-lists end to end, under dash (fetching with curl and
# with GNU wget) and under busybox sh with nothing but busybox's applets
# (its wget), as on OpenWrt. Lists come from a local HTTP server on
# loopback and from a file; a real dnsmasq on a loopback port, restarted
# whenever the tool asks for it, serves what the tool installed, with the
# stand-in upstream of the resolver test behind it. Checked:
# - listed names resolve to nilbeacon's address; allowlisted names, the
#   names below them and an allowlisted name below a listed one resolve
#   upstream; a second run changes nothing and restarts nothing;
# - an HTML page (with 404 and with 200), an empty file, a cut connection,
#   a list shrunk to a tenth, a list over the size limit and a server that
#   never finishes each leave the last good copy of that list in use: its
#   names stay blocked while the other lists' new names are installed;
# - a configuration with less than half the names is not installed unless
#   forced with -f;
# - Firefox's canary name gets NXDOMAIN, and with -C its upstream answer;
# - the summary line, naming the file written, goes to logger.
# The systemd service and timer pass systemd-analyze verify where it is
# here; the OpenWrt init script passes sh -n
# (test_openwrt.sh runs it under OpenWrt's own tools).
#
# Needs dnsmasq, dig, python3, and dash or busybox; exit status 77 without.
set -u

# shellcheck source=tests/script_env.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_env.sh"
tool="$src/dist/nilbeacon-update-lists"
need "Debian packages dnsmasq-base, dnsutils, python3" dnsmasq dig python3
runners=()
if command -v dash >/dev/null; then
  command -v curl >/dev/null && runners+=(dash-curl)
  command -v wget >/dev/null && runners+=(dash-wget)
fi
command -v busybox >/dev/null && runners+=(busybox)
if [ ${#runners[@]} -eq 0 ]; then
  echo "SKIP: neither dash (with curl or wget) nor busybox found"
  exit 77
fi
[ ${#runners[@]} -eq 3 ] || echo "only under: ${runners[*]} (Debian packages dash, curl, wget, busybox)"

# shellcheck source=tests/dnsmasq_env.sh
. "$src/tests/dnsmasq_env.sh"

# --- the unit files ---------------------------------------------------------

if command -v systemd-analyze >/dev/null; then
  mkdir "$tmp/unit"
  sed "s#/usr/bin/nilbeacon-update-lists#$tool#" "$src/dist/nilbeacon-update-lists.service" \
    >"$tmp/unit/nilbeacon-update-lists.service"
  cp "$src/dist/nilbeacon-update-lists.timer" "$tmp/unit/"
  SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$tmp/unit/"*.timer \
    "$tmp/unit/"*.service >"$tmp/verify" 2>&1 && [ ! -s "$tmp/verify" ] ||
    fail "systemd-analyze verify: $(cat "$tmp/verify")"
fi
for f in "$tool" "$src/dist/openwrt/nilbeacon-update-lists.init"; do
  for shell in dash "busybox sh"; do
    command -v "${shell% *}" >/dev/null || continue
    $shell -n "$f" || fail "$shell -n $f"
  done
done

# --- the lists, their server, dnsmasq ---------------------------------------

www=$tmp/www
mkdir "$www" "$tmp/bin"
python3 "$src/tests/list_server.py" "$www" "$tmp/www.port" 2>/dev/null &
pids+=($!)
read -r dns_port upstream_port <<<"$(free_ports 2)"
start_upstream "$upstream_port"
for _ in $(seq 100); do [ -s "$tmp/www.port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$tmp/www.port")"

{
  echo "# ad servers"
  for i in $(seq 200); do echo "0.0.0.0 name$i.ads.example"; done
  echo "0.0.0.0 allowed.example"
  echo "0.0.0.0 sub.allowed.example"
  echo "0.0.0.0 tracker.example"
} >"$tmp/good-a"
printf '# sources\n%s/a\n%s/b  # a second list\n%s\n' "$base" "$base" "$tmp/local.txt" >"$tmp/sources"
echo "local.example" >"$tmp/local.txt"
printf 'allowed.example\ngood.tracker.example\n' >"$tmp/allow"
# The system log, as the tool sees it.
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' "$tmp/logger.log" >"$tmp/bin/logger"
chmod 755 "$tmp/bin/logger"
if command -v busybox >/dev/null; then
  mkdir "$tmp/bb"
  busybox --install -s "$tmp/bb"
  cp "$tmp/bin/logger" "$tmp/bb/logger.fake" && mv -f "$tmp/bb/logger.fake" "$tmp/bb/logger"
fi

run() {  # runner extra-options...: runs the tool; sets status and log
  local runner=$1
  shift
  : >"$tmp/logger.log"
  : >"$tmp/restarts"
  local args=(-s "$tmp/sources" -w "$tmp/allow" -d "$tmp/$runner/state" -o "$tmp/$runner/nilbeacon.conf"
              -m 100000 -t 2 -r "echo restart >>$tmp/restarts" "$@" 127.0.0.1)
  case $runner in
  dash-curl) PATH="$tmp/bin:$PATH" dash "$tool" -g curl "${args[@]}" ;;
  dash-wget) PATH="$tmp/bin:$PATH" dash "$tool" -g wget "${args[@]}" ;;
  busybox) PATH="$tmp/bb" "$tmp/bb/sh" "$tool" "${args[@]}" ;;
  esac 2>"$tmp/stderr"
  status=$?
  log=$(cat "$tmp/logger.log")
  [ "$(wc -l <"$tmp/logger.log")" -eq 1 ] && [ "${log#-t nilbeacon-update-lists }" != "$log" ] ||
    fail "$runner: not one summary line, tagged: $log"
  # dnsmasq reads its configuration only when it starts.
  if [ -s "$tmp/restarts" ]; then
    stop_dnsmasq
    start_dnsmasq "$dns_port" "$tmp/$runner/nilbeacon.conf"
  fi
}

expect() {  # what status restarts log-text: checks the run
  [ "$status" -eq "$2" ] || fail "$1: exit status $status, want $2; $(cat "$tmp/stderr")"
  [ "$(wc -l <"$tmp/restarts")" -eq "$3" ] || fail "$1: $(wc -l <"$tmp/restarts") restarts, want $3"
  grep -qF -- "$4" <<<"$log" || fail "$1: summary '$log' lacks '$4'"
}

resolves() {  # what name... : each name's A record, nilbeacon's or upstream's
  local what=$1 want=$2 name got
  shift 2
  for name; do
    got=$(ask "$name" A)
    [ "$got" = "$want" ] || fail "$what: A of $name is '$got', want '$want'"
  done
}

blocked=(name1.ads.example name150.ads.example x.name200.ads.example tracker.example
         x.tracker.example local.example)
allowed=(allowed.example sub.allowed.example good.tracker.example x.good.tracker.example)

for runner in "${runners[@]}"; do
  echo "=== $runner"
  mkdir "$tmp/$runner"
  cp "$tmp/good-a" "$www/a"
  rm -f "$www/a.how"
  echo "b0.example" >"$www/b"

  run "$runner"
  expect "$runner: first run" 0 1 "$tmp/$runner/nilbeacon.conf: installed 203 names (were 0) from 3 fresh and 0 kept lists of 3 sources"
  resolves "$runner: first run" 127.0.0.1 "${blocked[@]}" b0.example
  resolves "$runner: first run" 192.0.2.1 "${allowed[@]}"
  for type in A AAAA; do
    got=$(ask use-application-dns.net "$type")
    [ "$got" = NXDOMAIN ] || fail "$runner: $type of the canary name: '$got'"
  done
  run "$runner"
  expect "$runner: second run" 0 0 "configuration unchanged: 203 names"

  # Each bad download of list a keeps its last good copy; list b changes
  # each time, so each run installs and restarts.
  # case | a.how | how list a is made
  while IFS='|' read -r case how make; do
    case=${case%"${case##*[! ]}"}
    printf '%s\n' "$how" >"$www/a.how"
    eval "$make" >"$www/a"
    echo "b-$case.example" | tr ' ' - >"$www/b"
    run "$runner"
    expect "$runner: $case" 1 1 "kept the last good copy of $base/a ("
    echo "$runner: $case: ${log##*kept the last good copy of }"
    resolves "$runner: $case" 127.0.0.1 "${blocked[@]}" "$(tr ' ' - <<<"b-$case.example")"
    resolves "$runner: $case" 192.0.2.1 "${allowed[@]}"
    cmp -s "$tmp/good-a" "$tmp/$runner/state/$(printf %s "$base/a" | md5sum | cut -c1-16).list" ||
      fail "$runner: $case: the last good copy of list a changed"
  done <<'EOF'
html page 404 | 404  | echo '<!DOCTYPE html><html><body>Not Found</body></html>'
html page 200 |      | printf '<html>\n<head><title>Log in</title></head>\n</html>\n'
empty         |      | :
cut           | cut  | cat "$tmp/good-a"
shrunk        |      | head -n 20 "$tmp/good-a"
oversized     |      | for i in $(seq 5000); do echo "0.0.0.0 big$i.ads.example"; done
never ends    | slow | cat "$tmp/good-a"
EOF

  # A sources file that lost its main list: refused unless forced.
  rm -f "$www/a.how"
  cp "$tmp/good-a" "$www/a"
  grep -v '/a$' "$tmp/sources" >"$tmp/sources.short"
  mv "$tmp/sources" "$tmp/sources.full"
  mv "$tmp/sources.short" "$tmp/sources"
  run "$runner"
  expect "$runner: half" 1 0 "kept the configuration of 203 names: the new one has only 2 (-f installs it)"
  resolves "$runner: half" 127.0.0.1 name7.ads.example
  run "$runner" -f
  expect "$runner: forced" 0 1 "installed 2 names (were 203)"
  resolves "$runner: forced" 192.0.2.1 name7.ads.example
  mv "$tmp/sources.full" "$tmp/sources"

  run "$runner" -C
  expect "$runner: no canary" 0 1 "installed 203 names (were 2)"
  resolves "$runner: no canary" 192.0.2.1 use-application-dns.net
  resolves "$runner: no canary" 127.0.0.1 name7.ads.example
  stop_dnsmasq
done

[ $failed -eq 0 ] && echo "all checks passed"
exit $failed
