#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package, as a user builds and installs it:
# - dpkg-buildpackage -us -uc -b builds it from a copy of the tree (the
#   checkout stays clean), and lintian reports no error and no warning; a
#   second build, later and in another directory, gives the same bytes;
# - dpkg -i installs it in private mount, network and PID namespaces, over
#   overlays of /etc, /usr and /var, so the host's own system is not touched:
#   the files are in place, the daemon is linked against the C library alone,
#   the account exists, the unit is enabled but nothing was started, and it
#   passes systemd-analyze verify; the installed binary, run once in the
#   foreground on a loopback port as the account, logs the package's version,
#   serves the GIF and exits 0 on SIGTERM; the units lie where this system's
#   systemd wants them (pkg-config's systemdsystemunitdir), and every man
#   page passes mandoc -Tlint;
# - dpkg --purge leaves no file, conffile or unit link behind; the account
#   stays, as Debian keeps system accounts (files they own may outlive the
#   package).
#
# The service manager of the host is hidden here, so the maintainer scripts'
# systemd branches do not run: tests/test_deb_boot.sh runs them in a booted
# Debian.
#
# Needs root, dpkg-buildpackage with debhelper, lintian, unshare, python3,
# systemd-analyze, pkg-config, mandoc and overlayfs; exit status 77 without
# them.
set -u

# shellcheck source=tests/script_env.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_env.sh"
src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
need_root "dpkg -i in private namespaces"
need "Debian packages dpkg-dev, debhelper, lintian, util-linux, python3, systemd, iproute2, binutils, pkgconf, mandoc" \
  dpkg-buildpackage dh lintian unshare python3 systemd-analyze ip readelf pkg-config mandoc
# With the package installed on the host, what the purge leaves could not be
# told from what the host has.
if dpkg-query -W -f='${Status}' nilbeacon 2>/dev/null | grep -q 'ok installed'; then
  echo "SKIP: a nilbeacon package is installed on this host"
  exit 77
fi

scratch

# --- build -------------------------------------------------------------------

echo "=== dpkg-buildpackage -us -uc -b"
copy_tree() {  # into directory $1
  mkdir -p "$1"
  if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    # What a checkout holds, with the changes not yet committed.
    git -C "$src" ls-files -z --cached --others --exclude-standard |
      (cd "$src" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
      tar -C "$src" --null -T - -cf - | tar -C "$1" -xf -
  else
    tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$1" -xf -
  fi
}
copy_tree "$tmp/nilbeacon"
if ! (cd "$tmp/nilbeacon" && dpkg-checkbuilddeps) >"$tmp/builddeps" 2>&1; then
  echo "SKIP: build dependencies missing: $(cat "$tmp/builddeps")"
  exit 77
fi
if ! (cd "$tmp/nilbeacon" && dpkg-buildpackage -us -uc -b) >"$tmp/build.log" 2>&1; then
  tail -n 40 "$tmp/build.log"
  echo "FAIL: dpkg-buildpackage"
  exit 1
fi
version=$(cd "$tmp/nilbeacon" && dpkg-parsechangelog -S Version)
deb=$(ls "$tmp"/nilbeacon_"$version"_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || { echo "FAIL: no nilbeacon_$version package built"; exit 1; }
echo "built $(basename "$deb"), $(stat -c %s "$deb") bytes"

# The same source gives the same bytes: built again, later, elsewhere (the
# version line's date is the changelog's, as dpkg gives SOURCE_DATE_EPOCH).
sleep 1
copy_tree "$tmp/again/nilbeacon"
if ! (cd "$tmp/again/nilbeacon" && dpkg-buildpackage -us -uc -b) >"$tmp/build-again.log" 2>&1; then
  tail -n 40 "$tmp/build-again.log"
  fail "dpkg-buildpackage, a second time"
elif ! cmp "$deb" "$tmp/again/$(basename "$deb")"; then
  fail "a second build of the same source gives other bytes"
fi

echo "=== lintian"
lintian --fail-on error,warning "$tmp"/nilbeacon_"$version"_*.changes >"$tmp/lintian" 2>&1 ||
  fail "lintian: $(cat "$tmp/lintian")"
grep -v 'running with root privileges' "$tmp/lintian"

# --- install, run, purge -----------------------------------------------------

echo "=== dpkg -i, run, dpkg --purge (private namespaces)"
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd)
cat >"$tmp/inside.sh" <<'EOF'
set -u
tmp=$1 deb=$2 version=$3 src=$4 unitdir=$5
fail() { echo "FAIL: $*"; }

# Wait until no dpkg of the host is half-way through, then lay the overlays
# over the host's system: everything dpkg does lands in $tmp/ovl.
python3 - <<'PY' || exit 1
import fcntl, sys, time
deadline = time.monotonic() + 300
for name in ("/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"):
    with open(name, "a") as f:
        while True:
            try:
                fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("FAIL: the host's dpkg stayed busy")
                time.sleep(1)
PY
mkdir -p "$tmp/ovl"
mount -t tmpfs tmpfs "$tmp/ovl" || { echo "SKIP: cannot mount a tmpfs"; exit 77; }
dirs="etc usr var"
[ -L /lib ] || dirs="$dirs lib"
for d in $dirs; do
  mkdir -p "$tmp/ovl/$d" "$tmp/ovl/$d.work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$tmp/ovl/$d,workdir=$tmp/ovl/$d.work" "/$d" ||
    { echo "SKIP: no overlayfs"; exit 77; }
done
# No word with the host's service manager, should it run one.
[ -d /run/systemd ] && mount -t tmpfs tmpfs /run/systemd
ip link set lo up

dpkg -i "$deb" >"$tmp/dpkg-i.log" 2>&1 || { cat "$tmp/dpkg-i.log"; fail "dpkg -i"; exit 1; }

man_pages="/usr/share/man/man8/nilbeacon.8.gz /usr/share/man/man8/nilbeacon-update-lists.8.gz
           /usr/share/man/man1/blocklist-to-dnsmasq.1.gz /usr/share/man/man1/nilbeacon-metrics.1.gz"
for file in /usr/sbin/nilbeacon "$unitdir"/nilbeacon.service \
            /usr/lib/sysusers.d/nilbeacon.conf /etc/default/nilbeacon \
            $man_pages /usr/bin/blocklist-to-dnsmasq \
            /usr/bin/nilbeacon-metrics /usr/bin/nilbeacon-update-lists \
            "$unitdir"/nilbeacon-update-lists.service "$unitdir"/nilbeacon-update-lists.timer \
            /usr/share/nilbeacon/openwrt/nilbeacon.init \
            /usr/share/nilbeacon/openwrt/nilbeacon.config /usr/share/doc/nilbeacon/copyright; do
  [ -f "$file" ] || fail "not installed: $file"
done
grep -qx /etc/default/nilbeacon /var/lib/dpkg/info/nilbeacon.conffiles ||
  fail "/etc/default/nilbeacon is not a conffile"
needed=$(readelf -d /usr/sbin/nilbeacon | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || fail "linked against: ${needed:-nothing (static)}"

IFS=: read -r _ _ uid _ _ home shell <<<"$(getent passwd nilbeacon)"
[ -n "$uid" ] && [ "$uid" -lt 1000 ] && [ "$home" = / ] && [ "$shell" = /usr/sbin/nologin ] ||
  fail "account: $(getent passwd nilbeacon)"
[ "$(readlink -f /etc/systemd/system/multi-user.target.wants/nilbeacon.service)" = \
  "$(readlink -f "$unitdir"/nilbeacon.service)" ] || fail "unit not enabled"
for comm in /proc/[0-9]*/comm; do
  [ "$(cat "$comm" 2>/dev/null)" = nilbeacon ] && fail "dpkg -i started nilbeacon"
done
man_option=()
command -v man >/dev/null || man_option=(--man=no)
SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "${man_option[@]}" \
  "$unitdir"/nilbeacon.service "$unitdir"/nilbeacon-update-lists.service \
  "$unitdir"/nilbeacon-update-lists.timer >"$tmp/verify" 2>&1 && [ ! -s "$tmp/verify" ] ||
  fail "systemd-analyze verify: $(cat "$tmp/verify")"
for page in $man_pages; do
  # Pages of other packages that it names are no fault of this one.
  zcat "$page" | mandoc -Tlint 2>&1 | grep -Ev 'mandoc\.db lacks .* entry|referenced manual not found' |
    sed "s#^#$page: #" >>"$tmp/mandoc"
done
[ ! -s "$tmp/mandoc" ] || fail "mandoc -Tlint: $(cat "$tmp/mandoc")"
# Each option of a script's usage text has its entry in the script's page.
for page in /usr/share/man/man8/nilbeacon-update-lists.8.gz /usr/share/man/man1/blocklist-to-dnsmasq.1.gz \
            /usr/share/man/man1/nilbeacon-metrics.1.gz; do
  script=$(basename "$page" | cut -d. -f1)
  for letter in $("/usr/bin/$script" -h 2>&1 | sed -n 's/^[[:space:]]*-\([A-Za-z]\).*/\1/p'); do
    zcat "$page" | grep -q "^\.It Fl $letter\( \|$\)" || fail "$script -$letter is not in its man page"
  done
done

PYTHONPATH="$src/tests" PYTHONDONTWRITEBYTECODE=1 python3 - "$version" <<'PY'
import socket, sys
from nbdaemon import Daemon, check
version = sys.argv[1]
daemon = Daemon("/usr/sbin/nilbeacon", ("-u", "nilbeacon"))
with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
    s.sendall(b"GET /ad.gif HTTP/1.1\r\nHost: ads.example\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    reply = b""
    while chunk := s.recv(4096):
        reply += chunk
check(len(reply) == 125 and reply.startswith(b"HTTP/1.1 200 OK"), "GIF reply: %r" % reply[:40])
uid = [l.split(":")[2] for l in open("/etc/passwd") if l.startswith("nilbeacon:")][0]
status = dict(l.split(":", 1) for l in open("/proc/%d/status" % daemon.proc.pid))
check(status["Uid"].split() == [uid] * 4, "runs as %s, not nilbeacon" % status["Uid"].strip())
check(daemon.stop() == 0, "exit status after SIGTERM")
check(("version: %s " % version).encode() in daemon.log, "version %s not in %r" % (version, daemon.log[:200]))
PY

dpkg --purge nilbeacon >"$tmp/dpkg-purge.log" 2>&1 || { cat "$tmp/dpkg-purge.log"; fail "dpkg --purge"; }
dpkg-query -W -f='${Status}\n' nilbeacon 2>/dev/null | grep -q 'not-installed' ||
  [ -z "$(dpkg-query -W nilbeacon 2>/dev/null)" ] || fail "still known to dpkg: $(dpkg -l nilbeacon | tail -n 1)"
getent passwd nilbeacon >/dev/null || fail "the purge removed the account"
# What the overlays hold is everything that changed on the "host": nothing of
# the package may be left but the account and dpkg's own records of it.
# (man, run by systemd-analyze verify for the unit's Documentation=, keeps
# the page it formatted in its cache.)
left=$(cd "$tmp/ovl" && find $dirs -name '*nilbeacon*' ! -path 'var/cache/man/*' 2>/dev/null)
[ -z "$left" ] || fail "left behind: $left"
mentions=$(cd "$tmp/ovl" && grep -rlI nilbeacon $dirs 2>/dev/null |
           grep -vxE 'etc/(passwd|group|shadow|gshadow)-?|var/log/dpkg\.log|var/lib/dpkg/status-old' |
           grep -v '^var/lib/dpkg/triggers/')
[ -z "$mentions" ] || fail "still mention nilbeacon: $mentions"
EOF
timeout 300 unshare --mount --propagation private --net --pid --fork --mount-proc \
  bash "$tmp/inside.sh" "$tmp" "$deb" "$version" "$src" "$unitdir" >"$tmp/inside.log" 2>&1
status=$?
cat "$tmp/inside.log"
[ $status -eq 77 ] && exit 77
[ $status -eq 0 ] || fail "namespace part ended with status $status"
grep -q '^FAIL' "$tmp/inside.log" && failed=1

[ $failed -eq 0 ] && echo "all checks passed"
exit $failed
