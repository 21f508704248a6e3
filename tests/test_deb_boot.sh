#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package in a booted Debian 12, where the maintainer scripts'
# systemd branches run as on a user's host (tests/test_deb.sh hides the
# service manager):
# - an mmdebstrap root of Debian 12 (kept under build/deb-boot between runs,
#   copied for each run) is booted with systemd-nspawn; every command runs
#   inside through nsenter, the probes run in its network namespace;
# - apt installs the package: enabled, nothing started, nothing failed;
#   started, it serves 127.0.0.1 ports 80 and 443 as the account, and the
#   journal holds no passwd line;
# - an address not yet on the host, then manual restarts during the retries:
#   the unit never gives up, and serves the address once it is there;
# - the refresh says that dnsmasq is missing; with dnsmasq installed (apt,
#   from the root's cache) it writes the configuration dnsmasq answers from;
# - an upgrade to a rebuilt later version, with the timer enabled and the
#   address changed in /etc/default/nilbeacon: the address stays, the daemon
#   runs the new binary, the timer still runs and fires;
# - apt remove stops everything and leaves no unit failed or running;
#   apt purge removes what the package's services made (the lists, the
#   timer's stamp, the dnsmasq configuration, which dnsmasq then forgets)
#   and keeps the account and the user's own files (a dnsmasq file of the
#   same name among them).
# If a Debian 13 root can be made the same way, the package is built and
# linted there too (no error, no warning).
#
# Needs root, mmdebstrap, systemd-nspawn (systemd-container), nsenter,
# dpkg-buildpackage with the build dependencies, python3, and the Debian
# archive for the first run; exit status 77, saying which, without them.
set -u

src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (mmdebstrap, systemd-nspawn)"
  exit 77
fi
for tool in mmdebstrap systemd-nspawn nsenter dpkg-buildpackage dpkg-checkbuilddeps python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not found (Debian packages mmdebstrap, systemd-container, util-linux, dpkg-dev, python3)"
    exit 77
  fi
done

cache=$src/build/deb-boot
mkdir -p "$cache"
tmp=$(mktemp -d "$cache/run.XXXXXX")
nspawn=
leader=
failed=0
fail() { echo "FAIL: $*"; failed=1; }
note() { echo "--- $*"; }

# Powers the container off (its systemd halts on SIGRTMIN+4), or ends
# systemd-nspawn, which this script started, when it does not go.
stop_container() {
  [ -n "$nspawn" ] || return 0
  [ -n "$leader" ] && kill -s RTMIN+4 "$leader" 2>/dev/null
  for _ in $(seq 60); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.5
  done
  kill -0 "$nspawn" 2>/dev/null && kill -KILL "$nspawn" 2>/dev/null
  wait "$nspawn" 2>/dev/null
  nspawn='' leader=''
}
trap 'stop_container; rm -rf "$tmp"' EXIT

# --- the roots -----------------------------------------------------------

# make_root suite dir packages [extra mmdebstrap options]: made once, kept
# while the packages asked for stay the same.
make_root() {
  local suite=$1 dir=$2 packages=$3
  shift 3
  local want="$suite $packages $*"
  [ -f "$dir.made" ] && [ "$(cat "$dir.made")" = "$want" ] && [ -d "$dir" ] && return 0
  rm -rf "$dir" "$dir.new" "$dir.made"
  if ! mmdebstrap --variant=apt --include="$packages" "$@" "$suite" "$dir.new" \
       >"$dir.log" 2>&1; then
    rm -rf "$dir.new"
    return 1
  fi
  mv "$dir.new" "$dir" && echo "$want" >"$dir.made"
}

# The packages a Debian 12 host has that boots with systemd, and dnsmasq in
# apt's cache only (with the package lists), so that apt installs it later
# without the network the container does not have.
note "Debian 12 root"
started=$SECONDS
if ! make_root bookworm "$cache/bookworm" systemd,systemd-sysv,dbus,iproute2,curl \
     --skip=cleanup/apt \
     --customize-hook='chroot "$1" apt-get install -y -qq --download-only --no-install-recommends dnsmasq'; then
  echo "SKIP: mmdebstrap could not make a Debian 12 root (no archive?): $(tail -n 3 "$cache/bookworm.log")"
  exit 77
fi
echo "root ready in $((SECONDS - started)) s"

# --- two versions of the package -----------------------------------------

# copy_tree dir: what a checkout holds, with the changes not yet committed,
# into dir.
copy_tree() {
  mkdir -p "$1"
  if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard |
      (cd "$src" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
      tar -C "$src" --null -T - -cf - | tar -C "$1" -xf -
  else
    tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$1" -xf -
  fi
}
# build dir version-suffix: builds the package from a copy of the tree, with
# a later changelog entry when a suffix is given.
build() {
  local dir=$1 suffix=$2
  copy_tree "$dir/nilbeacon"
  if [ -n "$suffix" ]; then
    local version
    version=$(cd "$dir/nilbeacon" && dpkg-parsechangelog -S Version)
    { printf 'nilbeacon (%s%s) unstable; urgency=medium\n\n  * Rebuilt to test the upgrade.\n\n' \
        "$version" "$suffix"
      printf ' -- The nilbeacon developers <nilbeacon@example.org>  %s\n\n' "$(date -R)"
      cat "$dir/nilbeacon/debian/changelog"; } >"$dir/changelog"
    mv "$dir/changelog" "$dir/nilbeacon/debian/changelog"
  fi
  (cd "$dir/nilbeacon" && dpkg-buildpackage -us -uc -b) >"$dir/build.log" 2>&1
}
note "dpkg-buildpackage, twice"
mkdir -p "$tmp/v1" "$tmp/v2" "$tmp/debs"
if ! (cd "$src" && dpkg-checkbuilddeps) >"$tmp/builddeps" 2>&1; then
  echo "SKIP: build dependencies missing: $(cat "$tmp/builddeps")"
  exit 77
fi
build "$tmp/v1" "" || { tail -n 30 "$tmp/v1/build.log"; echo "FAIL: dpkg-buildpackage"; exit 1; }
build "$tmp/v2" +boot1 || { tail -n 30 "$tmp/v2/build.log"; echo "FAIL: dpkg-buildpackage (later version)"; exit 1; }
v1=$(cd "$tmp/v1/nilbeacon" && dpkg-parsechangelog -S Version)
v2=$(cd "$tmp/v2/nilbeacon" && dpkg-parsechangelog -S Version)
cp "$tmp"/v1/nilbeacon_"$v1"_*.deb "$tmp"/v2/nilbeacon_"$v2"_*.deb "$tmp/debs/"
deb1=/srv/nilbeacon/$(basename "$tmp"/debs/nilbeacon_"$v1"_*.deb)
deb2=/srv/nilbeacon/$(basename "$tmp"/debs/nilbeacon_"$v2"_*.deb)
echo "built $(basename "$deb1") and $(basename "$deb2")"

# --- boot ----------------------------------------------------------------

note "boot (systemd-nspawn -b)"
cp -a --reflink=auto "$cache/bookworm" "$tmp/root"
# A blocklist for the refresh, in the root where it reads it.
printf '0.0.0.0 ads.example\n0.0.0.0 tracker.example\n' >"$tmp/root/srv/blocklist"
# --register=no --keep-unit: no machined, and no new scope from the host's
# service manager, which need not be systemd.
systemd-nspawn -q -b -D "$tmp/root" --private-network --register=no --keep-unit \
  --bind-ro="$tmp/debs:/srv/nilbeacon" </dev/null >"$tmp/console.log" 2>&1 &
nspawn=$!
# The container's PID 1 is the child of systemd-nspawn that runs systemd
# (before it, a child of its own that sets the container up).
for _ in $(seq 300); do
  leader=$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null | cut -d' ' -f1)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  leader=
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$leader" ]; then
  echo "SKIP: systemd-nspawn did not boot the root here: $(tail -n 5 "$tmp/console.log")"
  exit 77
fi

# Runs a command inside, as the container's root would.
inside() {
  nsenter -t "$leader" -m -u -i -n -p -C -r -w -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# Runs a program of this host in the container's network namespace.
inside_net() { nsenter -t "$leader" -n -- "$@"; }

# systemctl needs the manager's socket, which comes a moment after PID 1.
for _ in $(seq 300); do
  [ -S "/proc/$leader/root/run/systemd/private" ] && break
  sleep 0.1
done
state=$(inside timeout 120 systemctl is-system-running --wait 2>&1)
if [ "$state" != running ]; then
  inside systemctl --failed --no-legend 2>&1
  echo "SKIP: the container did not come up ($state): $(tail -n 5 "$tmp/console.log")"
  exit 77
fi
echo "booted"

# probe address port: what nilbeacon answers to a GIF request on port 80 and
# to a TLS ClientHello on 443 ("gif", "alert", or what went wrong).
probe() {
  inside_net python3 - "$1" "$2" <<'PY'
import socket, sys
address, port = sys.argv[1], int(sys.argv[2])
try:
    with socket.create_connection((address, port), timeout=5) as s:
        if port == 443:
            # A TLS 1.2 ClientHello: record, handshake header, version,
            # random, no session id, one cipher suite, null compression.
            s.sendall(bytes.fromhex("16 0301 002d 01 000029 0303") + b"\x5a" * 32 +
                      bytes.fromhex("00 0002 002f 01 00"))
        else:
            s.sendall(b"GET /ad.gif HTTP/1.1\r\nHost: ads.example\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
except OSError as e:
    print("no answer: %s" % (e.strerror or e))
    sys.exit()
if len(reply) == 125 and reply.startswith(b"HTTP/1.1 200 OK"):
    print("gif")
elif len(reply) == 7 and reply.startswith(b"\x15\x03"):
    print("alert")
else:
    print("reply %r" % reply[:40])
PY
}
# until_ok seconds condition: true once the shell condition holds, within
# seconds (evaluated anew each time).
until_ok() {
  local end=$((SECONDS + $1))
  while ! eval "$2" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}
unit() { inside systemctl show -P "$2" "$1"; }
# No unit may be left failed.
no_failed() {
  local failed_units
  failed_units=$(inside systemctl list-units --failed --no-legend --plain)
  [ -z "$failed_units" ] || fail "$1: failed units: $failed_units"
}
# What the container's processes are called.
daemons() { inside sh -c 'cat /proc/[0-9]*/comm 2>/dev/null' | grep -cx nilbeacon; }
passwd_line='^nilbeacon:[^:]*:[0-9]+:[0-9]+:'

# --- install -------------------------------------------------------------

note "apt install $deb1"
inside apt-get install -y -q "$deb1" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "apt install"; exit 1; }
[ "$(inside systemctl is-enabled nilbeacon)" = enabled ] || fail "install: unit not enabled"
[ "$(inside systemctl is-active nilbeacon)" = inactive ] || fail "install: the unit was started"
[ "$(inside systemctl is-enabled nilbeacon-update-lists.timer)" = disabled ] ||
  fail "install: timer is $(inside systemctl is-enabled nilbeacon-update-lists.timer), not disabled"
no_failed "install"

note "start: 127.0.0.1, ports 80 and 443"
inside systemctl start nilbeacon || fail "systemctl start nilbeacon"
until_ok 10 '[ "$(probe 127.0.0.1 80)" = gif ]'
[ "$(probe 127.0.0.1 80)" = gif ] || fail "127.0.0.1:80: $(probe 127.0.0.1 80)"
[ "$(probe 127.0.0.1 443)" = alert ] || fail "127.0.0.1:443: $(probe 127.0.0.1 443)"
pid=$(unit nilbeacon MainPID)
uid=$(inside id -u nilbeacon)
[ "$(inside sh -c "awk '/^Uid:/ { print \$2 }' /proc/$pid/status")" = "$uid" ] ||
  fail "the daemon does not run as nilbeacon"
inside journalctl -q -b -u nilbeacon -o cat >"$tmp/journal"
grep -Eq "$passwd_line" "$tmp/journal" && fail "the journal holds the passwd line: $(grep -E "$passwd_line" "$tmp/journal")"
grep -q 'Listening on :127.0.0.1:80' "$tmp/journal" || fail "no 'Listening on' in the journal: $(cat "$tmp/journal")"

# --- an address that comes late ------------------------------------------

note "an address not yet there, restarted by hand during the retries"
inside sh -c 'echo NILBEACON_ADDRESS=10.77.0.1 >>/etc/default/nilbeacon'
inside systemctl restart nilbeacon
until_ok 10 '[ "$(unit nilbeacon SubState)" = auto-restart ]' ||
  fail "no retries: $(unit nilbeacon ActiveState)/$(unit nilbeacon SubState)"
# Enough starts within the default start limit (5 in 10 s) to pass it.
for _ in 1 2 3; do
  inside systemctl restart nilbeacon
  sleep 0.5
done
sleep 11
[ "$(unit nilbeacon ActiveState)" != failed ] ||
  fail "the retries ended: $(inside journalctl -q -b -u nilbeacon -o cat | tail -n 3)"
inside ip addr add 10.77.0.1/32 dev lo
until_ok 15 '[ "$(probe 10.77.0.1 80)" = gif ]' ||
  fail "10.77.0.1:80 once the address is there: $(probe 10.77.0.1 80)"
[ "$(unit nilbeacon ActiveState)" = active ] || fail "not active: $(unit nilbeacon ActiveState)"
[ "$(probe 127.0.0.1 80)" = gif ] && fail "still listens on 127.0.0.1"

# --- the refresh ---------------------------------------------------------

note "the refresh without dnsmasq"
inside sh -c 'mkdir -p /etc/nilbeacon && echo /srv/blocklist >/etc/nilbeacon/sources &&
          echo ADDRESS=10.77.0.1 >/etc/default/nilbeacon-update-lists'
inside systemctl start nilbeacon-update-lists.service 2>/dev/null &&
  fail "the refresh succeeded without dnsmasq"
inside journalctl -q -b -u nilbeacon-update-lists -o cat >"$tmp/journal"
grep -q 'dnsmasq is not installed' "$tmp/journal" ||
  fail "the refresh does not say that dnsmasq is missing: $(cat "$tmp/journal")"
inside systemctl reset-failed nilbeacon-update-lists.service

note "apt install dnsmasq, the refresh"
inside apt-get install -y -q --no-download --no-install-recommends dnsmasq >"$tmp/dnsmasq.log" 2>&1 ||
  { cat "$tmp/dnsmasq.log"; fail "apt install dnsmasq"; }
inside systemctl start nilbeacon-update-lists.service ||
  fail "the refresh: $(inside journalctl -q -b -u nilbeacon-update-lists -o cat | tail -n 3)"
inside test -f /etc/dnsmasq.d/nilbeacon.conf || fail "the refresh wrote no /etc/dnsmasq.d/nilbeacon.conf"
# The addresses dnsmasq answers for a name (dig, from the host, when present).
resolve() { inside_net dig +short +time=2 +tries=2 @127.0.0.1 "$1" A 2>/dev/null | grep -E '^[0-9.]+$'; }
have_dig=0
command -v dig >/dev/null && have_dig=1
[ $have_dig = 0 ] || until_ok 10 '[ "$(resolve ads.example)" = 10.77.0.1 ]' ||
  fail "dnsmasq answers ads.example with '$(resolve ads.example)'"

# --- upgrade -------------------------------------------------------------

note "upgrade to $v2, the timer enabled"
# The timer fires every few seconds here, so that its stamp appears and
# its runs after the upgrade show. (The user's file: the purge keeps it.)
inside sh -c 'mkdir -p /etc/systemd/system/nilbeacon-update-lists.timer.d &&
          printf "[Timer]\nOnCalendar=\nOnCalendar=*:*:0/5\nRandomizedDelaySec=0\nAccuracySec=1s\n" \
            >/etc/systemd/system/nilbeacon-update-lists.timer.d/often.conf'
inside systemctl daemon-reload
inside systemctl enable --now nilbeacon-update-lists.timer >/dev/null 2>&1 || fail "enable --now the timer"
stamp=/var/lib/systemd/timers/stamp-nilbeacon-update-lists.timer
until_ok 20 'inside test -e "$stamp"' || fail "the timer left no stamp: $(inside systemctl status nilbeacon-update-lists.timer)"
old_pid=$(unit nilbeacon MainPID)
inside apt-get install -y -q -o Dpkg::Options::=--force-confold "$deb2" >"$tmp/upgrade.log" 2>&1 ||
  { cat "$tmp/upgrade.log"; fail "apt install (upgrade)"; }
[ "$(inside dpkg-query -W -f='${Version}' nilbeacon)" = "$v2" ] || fail "not upgraded"
inside grep -qx NILBEACON_ADDRESS=10.77.0.1 /etc/default/nilbeacon || fail "the upgrade lost the address"
pid=$(unit nilbeacon MainPID)
[ "$pid" != "$old_pid" ] && [ "$pid" != 0 ] || fail "the upgrade did not restart the daemon"
inside readlink "/proc/$pid/exe" | grep -q deleted && fail "the daemon runs a deleted binary"
[ "$(probe 10.77.0.1 80)" = gif ] || fail "after the upgrade, 10.77.0.1:80: $(probe 10.77.0.1 80)"
[ "$(inside systemctl is-active nilbeacon-update-lists.timer)" = active ] ||
  fail "the upgrade stopped the timer"
[ "$(inside systemctl is-enabled nilbeacon-update-lists.timer)" = enabled ] ||
  fail "the upgrade disabled the timer"
runs() { inside journalctl -q -b -u nilbeacon-update-lists.service -o cat | grep -c '^nilbeacon-update-lists: '; }
# shellcheck disable=SC2034  # read by the condition until_ok evaluates
before=$(runs)
until_ok 20 '[ "$(runs)" -gt "$before" ]' || fail "the timer fires no more after the upgrade"
no_failed "upgrade"

# --- remove and purge ----------------------------------------------------

note "apt remove"
inside apt-get remove -y -q nilbeacon >"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log"; fail "apt remove"; }
sleep 1
[ "$(daemons)" = 0 ] || fail "apt remove left nilbeacon running"
[ "$(probe 10.77.0.1 80)" = gif ] && fail "apt remove left port 80 answering"
left=$(inside systemctl list-units --all --no-legend --plain --state=active,activating,failed 'nilbeacon*')
[ -z "$left" ] || fail "units after apt remove: $left"
no_failed "remove"
inside journalctl -q -b -o cat | grep -i 'vanished' && fail "a unit's trigger vanished"

note "apt purge"
inside apt-get purge -y -q nilbeacon >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; fail "apt purge"; }
for gone in /var/lib/nilbeacon "$stamp" /etc/dnsmasq.d/nilbeacon.conf /etc/default/nilbeacon \
            /etc/systemd/system/multi-user.target.wants/nilbeacon.service \
            /etc/systemd/system/timers.target.wants/nilbeacon-update-lists.timer; do
  inside test -e "$gone" -o -L "$gone" && fail "apt purge left $gone"
done
for kept in /etc/nilbeacon/sources /etc/default/nilbeacon-update-lists \
            /etc/systemd/system/nilbeacon-update-lists.timer.d/often.conf; do
  inside test -e "$kept" || fail "apt purge removed the user's $kept"
done
inside getent passwd nilbeacon >/dev/null || fail "apt purge removed the account"
[ -z "$(inside dpkg-query -W -f='${Status}' nilbeacon 2>/dev/null | grep -v not-installed)" ] ||
  fail "dpkg still knows nilbeacon"
[ $have_dig = 0 ] || until_ok 10 '[ -z "$(resolve ads.example)" ]' ||
  fail "after the purge dnsmasq still answers ads.example with $(resolve ads.example)"
[ "$(inside systemctl is-active dnsmasq)" = active ] || fail "dnsmasq does not run after the purge"
no_failed "purge"

note "apt purge keeps a dnsmasq file of the same name that the user wrote"
inside sh -c 'echo address=/mine.example/10.77.0.9 >/etc/dnsmasq.d/nilbeacon.conf'
inside apt-get install -y -q "$deb2" >"$tmp/install2.log" 2>&1 || { cat "$tmp/install2.log"; fail "apt install again"; }
inside apt-get purge -y -q nilbeacon >"$tmp/purge2.log" 2>&1 || { cat "$tmp/purge2.log"; fail "apt purge again"; }
inside grep -qx address=/mine.example/10.77.0.9 /etc/dnsmasq.d/nilbeacon.conf ||
  fail "apt purge removed the user's /etc/dnsmasq.d/nilbeacon.conf"

stop_container
rm -rf "$tmp/root"

# --- Debian 13 -----------------------------------------------------------

note "Debian 13: build and lintian"
started=$SECONDS
if ! make_root trixie "$cache/trixie" \
     build-essential,debhelper,cmake,pkgconf,systemd-dev,lintian; then
  echo "note: no Debian 13 root could be made, not built there: $(tail -n 2 "$cache/trixie.log")"
else
  echo "root ready in $((SECONDS - started)) s"
  rm -rf "$tmp/root13"
  cp -a --reflink=auto "$cache/trixie" "$tmp/root13"
  copy_tree "$tmp/root13/build/nilbeacon"
  # Not booted: a container for the one command, with /proc and /dev.
  in13() {
    systemd-nspawn -q -D "$tmp/root13" --private-network --register=no --keep-unit \
      --chdir=/build/nilbeacon -E LANG=C.UTF-8 "$@" </dev/null
  }
  if ! in13 sh -c 'dpkg-checkbuilddeps && dpkg-buildpackage -us -uc -b' >"$tmp/build13.log" 2>&1; then
    tail -n 30 "$tmp/build13.log"
    fail "dpkg-buildpackage on Debian 13"
  elif ! in13 sh -c 'lintian --color never --fail-on error,warning ../nilbeacon_*.changes' >"$tmp/lintian13" 2>&1; then
    fail "lintian on Debian 13: $(cat "$tmp/lintian13")"
  else
    grep -v -e 'running with root privileges' -e 'Attempted to remove disk file system' "$tmp/lintian13"
    echo "built and lint-clean: $(cd "$tmp/root13/build" && ls nilbeacon_*.deb)," \
      "units in $(dpkg-deb -c "$tmp"/root13/build/nilbeacon_*.deb | sed -n 's#.* \./\(.*\)/nilbeacon\.service$#/\1#p')"
  fi
  rm -rf "$tmp/root13"
fi

[ $failed -eq 0 ] && echo "all checks passed"
exit $failed
