#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The files under dist/ that a host installs:
# - cmake --install (into a DESTDIR) puts every file a host needs where
#   systemd and the FHS expect it, the unit's paths follow the prefix, and
#   the manifest names every file it installed (uninstalling removes all);
# - the man page passes mandoc -Tlint, has no "BSD" header or footer under
#   groff, and documents every option of the usage text with its default, and
#   every field of the statistics line in order;
# - the systemd unit passes systemd-analyze verify, its exposure score is
#   printed and stays "OK" (at most 3.0); as root, its command line is started
#   the way the unit starts it (root, capability bounding set and
#   no-new-privileges from the unit, the account from dist/nilbeacon.sysusers,
#   the unit's default environment) in private network, mount and PID
#   namespaces (whatever it leaves behind ends with them): it serves ports 80
#   and 443 on loopback but not on the namespace's other address, and ends up
#   as the account with no capability left;
# - the OpenWrt procd script passes sh -n (test_openwrt.sh runs it).
#
# Needs mandoc and systemd-analyze (Debian packages mandoc, systemd); exit
# status 77 without them.
set -u

# shellcheck source=tests/script_env.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_env.sh"
dist="$src/dist"
need "Debian packages mandoc, systemd, python3" mandoc systemd-analyze python3
need_binary

scratch

# --- man page ----------------------------------------------------------------

echo "=== mandoc -Tlint nilbeacon.8"
mandoc -Tlint "$dist/nilbeacon.8" >"$tmp/lint" 2>&1
status=$?
# Whether the manuals named in SEE ALSO are installed here says nothing
# about the page (such a note alone makes the status 1).
grep -Ev 'mandoc\.db lacks .* entry|referenced manual not found' "$tmp/lint" >"$tmp/lint.own"
[ $status -le 1 ] && [ ! -s "$tmp/lint.own" ] || fail "mandoc -Tlint: $(cat "$tmp/lint.own")"

# man on Debian formats with groff, whose mdoc names the system "BSD" in the
# header and footer unless the page says otherwise.
if command -v groff >/dev/null; then
  groff -mandoc -Tutf8 -P-c "$dist/nilbeacon.8" 2>/dev/null | grep -q BSD &&
    fail "groff names the system BSD: $(groff -mandoc -Tutf8 -P-c "$dist/nilbeacon.8" | head -n 1)"
fi

# The usage text names each option and its default; the page must too.
usage=$("$bin" -h 2>/dev/null)
page=$(mandoc -Tutf8 -O width=1000 "$dist/nilbeacon.8" 2>/dev/null | sed 's/.\x08//g')
letters=$(grep -oE '\[-[A-Za-z0-9]' <<<"$usage" | cut -c3 | tr -d '\n')
[ ${#letters} -ge 11 ] || fail "usage text not understood: $usage"
for ((i = 0; i < ${#letters}; i++)); do
  grep -q "^\.It Fl ${letters:i:1}\( \|$\)" "$dist/nilbeacon.8" ||
    fail "option -${letters:i:1} not documented"
done
for default in 49 '10\.' 'ports 80 and 443' /servstats. /servstats.txt. '“nobody”'; do
  grep -q "default is $default" <<<"$page" ||
    fail "default \"$default\" not in the man page"
done

# The labels of a real statistics line (from the text page), in their order.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin" -f -p "$port" 127.0.0.1 2>"$tmp/daemon.log" &
daemon=$!
for _ in $(seq 100); do grep -q "Listening on " "$tmp/daemon.log" && break; sleep 0.05; done
python3 - "$port" >"$tmp/page" <<'PY'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10) as s:
    s.sendall(b"GET /servstats.txt HTTP/1.1\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    while chunk := s.recv(4096):
        sys.stdout.buffer.write(chunk)
PY
kill -TERM $daemon
wait $daemon
labels=$(grep -oE '[0-9]+ uts, .* hed' "$tmp/page" |
         sed -E 's/-?[0-9]+ ([a-z0-9]+)(, )?/\1 /g')
documented=$(sed -n '/^\.Sh STATISTICS/,/^\.Sh /p' "$dist/nilbeacon.8" |
             sed -n 's/^\.It Cm \([a-z0-9]*\)$/\1/p' | tr '\n' ' ')
[ -n "$labels" ] && [ "$labels" = "$documented" ] ||
  fail "statistics fields: line has '$labels', page documents '$documented'"

# --- cmake --install ---------------------------------------------------------

build=$(dirname "$bin")
# (cmake --install writes its manifest into the build directory.)
if [ -f "$build/CMakeCache.txt" ] && [ -w "$build" ] && command -v cmake >/dev/null; then
  echo "=== cmake --install"
  had_manifest=0
  [ -e "$build/install_manifest.txt" ] && cp "$build/install_manifest.txt" "$tmp/manifest.kept" &&
    had_manifest=1
  dest=$tmp/dest
  DESTDIR=$dest cmake --install "$build" >/dev/null || fail "cmake --install failed"
  cp "$build/install_manifest.txt" "$tmp/manifest"
  if [ $had_manifest -eq 1 ]; then
    cp "$tmp/manifest.kept" "$build/install_manifest.txt"
  else
    rm -f "$build/install_manifest.txt"
  fi
  prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
  etc=$prefix/etc
  [ "$prefix" = /usr ] && etc=/etc
  # installed file, source (or - when generated), mode
  while read -r file source mode; do
    [ -f "$dest$file" ] || { fail "cmake --install: no $file"; continue; }
    [ "$source" = - ] || cmp -s "$dest$file" "$src/$source" ||
      fail "cmake --install: $file differs from $source"
    [ "$(stat -c %a "$dest$file")" = "$mode" ] || fail "cmake --install: $file not mode $mode"
  done <<EOF
$prefix/sbin/nilbeacon - 755
$prefix/share/man/man8/nilbeacon.8 dist/nilbeacon.8 644
$prefix/bin/blocklist-to-dnsmasq dist/blocklist-to-dnsmasq 755
$prefix/bin/nilbeacon-metrics dist/nilbeacon-metrics 755
$prefix/bin/nilbeacon-update-lists dist/nilbeacon-update-lists 755
$prefix/lib/systemd/system/nilbeacon-update-lists.service - 644
$prefix/lib/systemd/system/nilbeacon-update-lists.timer dist/nilbeacon-update-lists.timer 644
$prefix/lib/sysusers.d/nilbeacon.conf dist/nilbeacon.sysusers 644
$prefix/lib/systemd/system/nilbeacon.service - 644
$etc/default/nilbeacon dist/nilbeacon.default 644
$prefix/share/nilbeacon/openwrt/nilbeacon.init dist/openwrt/nilbeacon.init 755
$prefix/share/nilbeacon/openwrt/nilbeacon.config dist/openwrt/nilbeacon.config 644
EOF
  # The unit as installed differs from dist/ in its two paths alone.
  sed -e "s#$prefix/sbin/nilbeacon#/usr/sbin/nilbeacon#" \
      -e "s#$etc/default/nilbeacon#/etc/default/nilbeacon#" \
      "$dest$prefix/lib/systemd/system/nilbeacon.service" |
    cmp -s - "$dist/nilbeacon.service" || fail "the installed unit's paths do not follow the prefix"
  (cd "$dest" && find . ! -type d | sed 's/^\.//' | sort) >"$tmp/installed"
  sort "$tmp/manifest" | diff - "$tmp/installed" >"$tmp/manifest.diff" ||
    fail "install_manifest.txt is not what was installed: $(cat "$tmp/manifest.diff")"
fi

# --- systemd unit ------------------------------------------------------------

echo "=== systemd-analyze verify nilbeacon.service"
# The unit as installed, but with the binary built here; man:nilbeacon(8)
# from this tree.
mkdir -p "$tmp/unit" "$tmp/man/man8"
cp "$dist/nilbeacon.8" "$tmp/man/man8/"
sed "s#/usr/sbin/nilbeacon#$bin#g" "$dist/nilbeacon.service" >"$tmp/unit/nilbeacon.service"
man_option=()
command -v man >/dev/null || man_option=(--man=no)
if ! MANPATH="$tmp/man" SYSTEMD_LOG_LEVEL=notice \
     systemd-analyze verify "${man_option[@]}" "$tmp/unit/nilbeacon.service" >"$tmp/verify" 2>&1 ||
   [ -s "$tmp/verify" ]; then
  fail "systemd-analyze verify: $(cat "$tmp/verify")"
fi
score=$(systemd-analyze security --offline=yes "$tmp/unit/nilbeacon.service" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $score"
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 3.0) }' ||
  fail "exposure level '$score' above 3.0"

unit_value() { sed -n "s/^$1=//p" "$dist/nilbeacon.service" | tail -n 1; }

echo "=== the unit's command line, started as the unit starts it"
if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root, not started"
elif ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null ||
     ! command -v systemd-sysusers >/dev/null || ! command -v ip >/dev/null; then
  echo "note: unshare, setpriv, systemd-sysusers or ip missing, not started"
else
  # The account, as systemd-sysusers would create it, in a copy of the user
  # database that only the private mount namespace sees.
  mkdir -p "$tmp/root/etc"
  cp /etc/passwd /etc/group "$tmp/root/etc/"
  systemd-sysusers --root="$tmp/root" "$dist/nilbeacon.sysusers" >/dev/null 2>&1 ||
    fail "systemd-sysusers cannot read nilbeacon.sysusers"
  read -r -a start_pre <<<"$(unit_value ExecStartPre)"
  # ExecStart= as systemd expands it with the unit's own Environment=
  # (no environment file here): $NAME becomes the words of its value.
  declare -A unit_env=()
  while IFS='=' read -r name value; do
    unit_env[$name]=$value
  done < <(sed -n 's/^Environment=//p' "$dist/nilbeacon.service")
  read -r -a words <<<"$(unit_value ExecStart)"
  start=()
  for word in "${words[@]}"; do
    if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      read -r -a value <<<"${unit_env[${BASH_REMATCH[1]}]:-}"
      start+=("${value[@]}")
    else
      start+=("$word")
    fi
  done
  start[0]=$bin
  caps=$(unit_value CapabilityBoundingSet | tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_/+/p' | paste -sd,)
  nnp=()
  [ "$(unit_value NoNewPrivileges)" = yes ] && nnp=(--no-new-privs)
  "${start_pre[@]}" >/dev/null 2>&1 && fail "ExecStartPre= passes without the account"
  cat >"$tmp/started.sh" <<'EOF'
set -u
tmp=$1; shift
mount --bind "$tmp/root/etc/passwd" /etc/passwd
mount --bind "$tmp/root/etc/group" /etc/group
ip link set lo up
# Another address of the host, where the default must not listen.
ip addr add 192.0.2.1/32 dev lo
read -r -a start_pre <<<"$START_PRE"
"${start_pre[@]}" >/dev/null || { echo "ExecStartPre= fails with the account"; exit 1; }
setpriv --bounding-set="-all,$CAPS" --inh-caps=-all $NNP -- "$@" \
  </dev/null >"$tmp/unit.out" 2>"$tmp/unit.err" &
pid=$!
python3 - "$pid" <<'PY'
import os, socket, sys, time
pid = int(sys.argv[1])
def ask(port, data):
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                got = b""
                while chunk := s.recv(4096):
                    got += chunk
                return got
        except ConnectionRefusedError:
            time.sleep(0.05)
    return b""
problems = []
if len(ask(80, b"GET /a.gif HTTP/1.1\r\n\r\n")) != 125:
    problems.append("no GIF on port 80")
try:
    socket.create_connection(("192.0.2.1", 80), timeout=5).close()
    problems.append("listens on 192.0.2.1, not on loopback only")
except ConnectionRefusedError:
    pass
if ask(443, b"\x16\x03\x01\x00\x05hello") != b"\x15\x03\x00\x00\x02\x02\x31":
    problems.append("no TLS alert on port 443")
try:
    status = dict(l.split(":", 1) for l in open("/proc/%d/status" % pid))
except FileNotFoundError:
    sys.exit("it ended: " + "; ".join(problems))
uid = [l.split(":")[2] for l in open("/etc/passwd") if l.startswith("nilbeacon:")][0]
if status["Uid"].split() != [uid] * 4:
    problems.append("runs as %s, not nilbeacon (%s)" % (status["Uid"].strip(), uid))
for cap in ("CapPrm", "CapEff", "CapAmb"):
    if int(status[cap], 16) != 0:
        problems.append("%s %s" % (cap, status[cap].strip()))
print("; ".join(problems))
PY
kill -TERM $pid
wait $pid
echo "exit $?"
EOF
  result=$(START_PRE="${start_pre[*]}" CAPS="$caps" NNP="${nnp[*]}" \
           timeout 60 unshare --net --mount --propagation private \
             --pid --fork --mount-proc \
           bash "$tmp/started.sh" "$tmp" "${start[@]}" 2>&1)
  [ "$result" = $'\nexit 0' ] ||
    fail "started from the unit: $result; $(cat "$tmp/unit.err" 2>/dev/null)"
fi

# --- OpenWrt procd script ----------------------------------------------------

echo "=== OpenWrt init script"
init="$dist/openwrt/nilbeacon.init"
sh -n "$init" || fail "sh -n $init"
if command -v busybox >/dev/null; then
  busybox sh -n "$init" || fail "busybox sh -n $init"
fi

# What it asks procd for is checked under OpenWrt's own procd, uci and
# shell libraries by test_openwrt.sh.

[ $failed -eq 0 ] && echo "all checks passed"
exit $failed
