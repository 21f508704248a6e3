#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The OpenWrt packages under OpenWrt's own tools: the x86_64 .ipk and .apk
# of dist/openwrt/build-packages.sh installed with the real opkg and apk
# into private roots made by ../shared/openwrt/mkroot.sh, their init
# scripts run under the real procd, ubusd, uci and jsonfilter (enter.sh:
# private mount, PID and network namespaces, loopback and a bridge br-lan
# made here). A second build, later and elsewhere, gives the same bytes, its
# version line dated by the commit. Checked, with opkg and
# with apk alike:
# - install: the files, both services enabled, the daily cron line, nothing
#   running while the shipped section is off, no error output;
# - on a fresh install, with reload_config run since boot or never, the
#   guide's "uci commit nilbeacon && reload_config" starting it (served,
#   logged), as LuCI's config.change event does, the install recording no
#   other package's pending change;
# - switched on through reload_config: 198.18.0.1 added to br-lan, a GIF
#   served there on "option port" (not a list); the limits in
#   /proc/PID/limits; respawn after SIGKILL;
# - upgrade: the changed /etc/config/nilbeacon kept (the new one beside it
#   as -opkg or .apk-new), the running instance restarted onto the new
#   binary, the owner's disable kept, no error output;
# - a refresh's list in dnsmasq's directory kept by upgrades, dnsmasq left
#   alone;
# - remove: stopped, disabled, the address gone, the list gone and dnsmasq
#   restarted, the package's cron line gone and the owner's kept, the
#   owner's settings and the kept copies of the lists kept.
# Then, once: every UCI option (as option and as list where a list makes
# sense) reaching the command line; bad values ending their instance with a
# log line while another keeps running; reload without a change keeping
# the process; and the list refresh writing where a stand-in of OpenWrt's
# dnsmasq init script (23.05 and 24.10 rules, several instances, confdir
# with a filter) has its directory, from a local list server; a change of
# that directory, with nilbeacon reloaded between, moving the list; an
# upgrade moving the refresh's record from where 1.0.0-r1 kept it; then at
# boot with the network down from the kept copies. Last, the feed Makefile
# run from an SDK's feed layout, with stand-ins of the SDK's include files:
# its version, the build of the tree it copies, the files of its package.
#
# Needs root, ../shared/openwrt (OpenWrt's userland, see its README) and the
# Zig toolchain (tools/install.sh); exit status 77 without.
set -u

src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
shared=$src/../shared/openwrt
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (private namespaces and roots)"
  exit 77
fi
if [ ! -x "$shared/mkroot.sh" ] || [ ! -x "$shared/userland/usr/bin/apk" ]; then
  echo "SKIP: no OpenWrt userland in ../shared/openwrt (see the README there)"
  exit 77
fi
for cmd in busybox flock unshare; do
  command -v "$cmd" >/dev/null || { echo "SKIP: $cmd not found (Debian packages busybox, util-linux)"; exit 77; }
done

tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Three releases of the same source, for two upgrades.
for r in 1 2 3; do
  NILBEACON_PKG_RELEASE=$r bash "$src/dist/openwrt/build-packages.sh" "$tmp/r$r" x86_64 >"$tmp/build.log" 2>&1
  rc=$?
  if [ $rc -eq 77 ]; then
    echo "SKIP: $(grep SKIP "$tmp/build.log")"
    exit 77
  fi
  [ $rc -eq 0 ] && [ -f "$tmp/r$r/x86_64/nilbeacon-1.0.0-r$r.apk" ] ||
    { cat "$tmp/build.log"; echo "FAIL: the packages do not build"; exit 1; }
done

# The same commit gives the same bytes: the binary built anew, later, in
# another directory, its version line dated by the commit.
sleep 1
NILBEACON_CROSS_BUILDS=$tmp/builds NILBEACON_PKG_RELEASE=1 \
  bash "$src/dist/openwrt/build-packages.sh" "$tmp/again" x86_64 >"$tmp/again.log" 2>&1 ||
  { cat "$tmp/again.log"; fail "the packages do not build a second time"; }
diff -r "$tmp/r1" "$tmp/again" >/dev/null || fail "a second build gives other bytes"
epoch=$(git -C "$src" log -1 --format=%ct 2>/dev/null) &&
  compiled=$(LC_ALL=C date -u -d "@$epoch" '+%b %e %Y %H:%M:%S') &&
  { grep -qaF "$compiled" "$tmp/builds/cross-musl-x86_64/nilbeacon" ||
      fail "the version line is not dated $compiled, the commit's time"; }

# A root with the packages in /pkg and the helpers below in /t.sh.
make_root() {
  local root=$tmp/root-$1
  "$shared/mkroot.sh" "$root" >/dev/null 2>&1 || { fail "mkroot.sh $root"; return 1; }
  mkdir -p "$root/pkg"
  cp -r "$tmp"/r1 "$tmp"/r2 "$tmp"/r3 "$root/pkg/"
  printf "config interface 'lan'\n\toption device 'br-lan'\n\toption proto 'static'\n" \
    >"$root/etc/config/network"
  cat >"$root/t.sh" <<'EOF'
# Sourced inside the root: starts OpenWrt's services and gives the checks.
. /lib/openwrt-start.sh
ip link add br-lan type bridge && ip link set br-lan up
failed=0
fail() { echo "FAIL: $*"; failed=1; }
service() { ubus call service list "{\"name\":\"$1\"}" 2>/dev/null; }
pid_of() { service nilbeacon | jsonfilter -e "@.nilbeacon.instances['$1'].pid" 2>/dev/null; }
command_of() {
  service nilbeacon | jsonfilter -e "@.nilbeacon.instances['$1'].command[*]" 2>/dev/null | tr '\n' ' '
}
# until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
until_ok() {
  local n=$(($1 * 10)); shift
  while [ $n -gt 0 ]; do "$@" && return 0; sleep 0.1; n=$((n - 1)); done
  return 1
}
gif_from() {  # address port
  printf 'GET /ad.gif HTTP/1.0\r\n\r\n' | nc -w 3 "$1" "$2" 2>/dev/null | head -n 1 | grep -q '^HTTP/1.1 200 OK'
}
has_address() { ip -4 addr show dev br-lan | grep -q "inet $1/32"; }
# A stand-in for OpenWrt's dnsmasq init script: each section's directory
# as 24.10's finds it (23.05's: /tmp/dnsmasq.d), made when it starts;
# restarts counted in /tmp/dnsmasq.restarts.
write_dnsmasq_init() {  # default directory, as the script's text has it
  cat >/etc/init.d/dnsmasq <<INIT
#!/bin/sh /etc/rc.common
START=19
start_one() {
	local cfg="\$1" dnsmasqconfdir
	config_get dnsmasqconfdir "\$cfg" confdir "$1"
	dnsmasqconfdir="\${dnsmasqconfdir%%,*}"
	mkdir -p "\$dnsmasqconfdir" /var/etc
	echo "conf-dir=\$dnsmasqconfdir" >/var/etc/dnsmasq.conf.\$cfg
}
start() { config_load dhcp; config_foreach start_one dnsmasq; }
restart() { echo restart >>/tmp/dnsmasq.restarts; start; }
INIT
  chmod 755 /etc/init.d/dnsmasq
}
per_section='/tmp/dnsmasq${cfg:+.$cfg}.d'
# A local list server with three names, named in the sources file.
serve_list() {
  mkdir -p /www
  printf '0.0.0.0 ads.example\n0.0.0.0 pixel.tracker.example\nbanner.example\n' >/www/list
  httpd -p 127.0.0.1:8000 -h /www
  echo http://127.0.0.1:8000/list >/etc/nilbeacon/sources
}
# Output that a router owner should not see from a package manager (opkg
# reports a kept conffile under "Collected errors", for every package).
quiet() {
  ! grep -v -e '^Collected errors:$' -e '^ \* resolve_conffiles: Existing conffile /etc/config/nilbeacon ' "$1" |
    grep -E 'Command failed|rror|Not found|not found|Usage|nilbeacon:'
}
EOF
}

in_root() {  # name script: runs script under sh in the root, prints its output
  "$shared/enter.sh" "$tmp/root-$1" /bin/sh -c ". /t.sh
    $2
    exit \$failed" 2>&1
}

check_output() {  # what output-file
  grep -q '^FAIL' "$2" && failed=1
  grep -q '^DONE$' "$2" || { fail "$1 did not finish:"; tail -n 20 "$2"; }
}

# --- install, upgrade, remove, with opkg and with apk --------------------------

for manager in opkg apk; do
  echo "=== $manager: install, switch on, upgrade, remove"
  make_root "$manager" || continue
  case $manager in
  opkg) add() { echo "opkg install /pkg/r$1/x86_64/nilbeacon_1.0.0-r$1_x86_64.ipk"; }
        remove='opkg remove nilbeacon'; new_config=/etc/config/nilbeacon-opkg ;;
  apk)  add() { echo "apk add --allow-untrusted /pkg/r$1/x86_64/nilbeacon-1.0.0-r$1.apk"; }
        remove='apk del nilbeacon'; new_config=/etc/config/nilbeacon.apk-new ;;
  esac
  [ $manager = apk ] && first="apk add --initdb --allow-untrusted /pkg/r1/x86_64/nilbeacon-1.0.0-r1.apk" ||
    first=$(add 1)
  in_root "$manager" "
    $first >/tmp/out 2>&1 || fail 'install: status \$?'
    quiet /tmp/out || fail 'install: said the above'
    for f in /usr/sbin/nilbeacon /usr/bin/nilbeacon-update-lists /usr/bin/blocklist-to-dnsmasq \
             /etc/init.d/nilbeacon-update-lists /etc/nilbeacon/sources /lib/upgrade/keep.d/nilbeacon; do
      [ -e \$f ] || fail \"install: no \$f\"
    done
    /etc/init.d/nilbeacon enabled || fail 'install: nilbeacon not enabled'
    /etc/init.d/nilbeacon-update-lists enabled || fail 'install: the refresh not enabled'
    [ \"\$(grep -c /etc/init.d/nilbeacon-update-lists /etc/crontabs/root)\" = 1 ] ||
      fail \"install: crontab \$(cat /etc/crontabs/root)\"
    [ -z \"\$(pid_of main)\" ] || fail 'install: runs while the section is off'
    has_address 198.18.0.1 && fail 'install: 198.18.0.1 added while off'

    # The owner's own cron line, and the section switched on with one port
    # (reload_config reports what changed since its last run, at boot).
    reload_config 2>/dev/null
    echo '0 1 * * * echo mine' >>/etc/crontabs/root
    uci set nilbeacon.main.enabled=1
    uci set nilbeacon.main.port=8083
    uci commit nilbeacon
    reload_config 2>/dev/null
    until_ok 10 gif_from 198.18.0.1 8083 || fail \"on: no GIF from 198.18.0.1:8083: \$(tail -n 5 /tmp/log/messages)\"
    has_address 198.18.0.1 || fail 'on: 198.18.0.1 not on br-lan'
    pid=\$(pid_of main)
    [ \"\$(command_of main)\" = '/usr/sbin/nilbeacon -f 198.18.0.1 -p 8083 -u nobody ' ] ||
      fail \"on: command \$(command_of main)\"
    grep -Eq '^Max processes +256 +256 ' /proc/\$pid/limits ||
      fail \"limits: \$(grep 'Max processes' /proc/\$pid/limits)\"
    kill -9 \$pid
    respawned() { p=\$(pid_of main); [ -n \"\$p\" ] && [ \"\$p\" != \"\$pid\" ] && gif_from 198.18.0.1 8083; }
    until_ok 10 respawned || fail 'respawn: not served again after SIGKILL'

    # A refresh puts the blocklist into dnsmasq's directory; upgrades leave
    # it and dnsmasq alone.
    serve_list
    write_dnsmasq_init \"\$per_section\"
    : >/etc/config/dhcp
    uci add dhcp dnsmasq >/dev/null && uci commit dhcp
    /etc/init.d/nilbeacon-update-lists start >/dev/null 2>&1
    list=/tmp/dnsmasq.cfg01411c.d/nilbeacon.conf
    [ -f \$list ] || fail 'refresh: no list in the directory of dnsmasq'
    : >/tmp/dnsmasq.restarts

    # Upgrade with the owner's settings changed (port, enabled).
    pid=\$(pid_of main)
    $(add 2) >/tmp/out 2>&1 || fail 'upgrade: status \$?'
    quiet /tmp/out || fail 'upgrade: said the above'
    [ \"\$(uci -q get nilbeacon.main.port)\" = 8083 ] || fail 'upgrade: the settings were replaced'
    [ -f $new_config ] || fail 'upgrade: no $new_config'
    /etc/init.d/nilbeacon enabled || fail 'upgrade: no longer enabled'
    new_binary() {
      p=\$(pid_of main)
      [ -n \"\$p\" ] && [ \"\$p\" != \"\$pid\" ] && [ \"\$(readlink /proc/\$p/exe)\" = /usr/sbin/nilbeacon ]
    }
    until_ok 5 new_binary || fail \"upgrade: not restarted onto the new binary (\$(readlink /proc/\$(pid_of main)/exe))\"
    until_ok 10 gif_from 198.18.0.1 8083 || fail 'upgrade: no GIF'

    # The owner's disable survives an upgrade.
    /etc/init.d/nilbeacon disable
    $(add 3) >/tmp/out 2>&1 || fail 'second upgrade: status \$?'
    quiet /tmp/out || fail 'second upgrade: said the above'
    /etc/init.d/nilbeacon enabled && fail 'second upgrade: enabled again'
    [ \"\$(grep -c /etc/init.d/nilbeacon-update-lists /etc/crontabs/root)\" = 1 ] ||
      fail \"upgrade: crontab \$(cat /etc/crontabs/root)\"

    [ -f \$list ] || fail 'upgrade: the list went'
    [ -s /tmp/dnsmasq.restarts ] && fail 'upgrade: dnsmasq restarted'

    $remove >/tmp/out 2>&1 || fail 'remove: status \$?'
    [ -f \$list ] && fail 'remove: the list stays in the directory of dnsmasq'
    [ \"\$(cat /tmp/dnsmasq.restarts)\" = restart ] ||
      fail \"remove: dnsmasq restarts: \$(cat /tmp/dnsmasq.restarts)\"
    # What stays: the owner's settings, the sources and the kept copies.
    for f in /etc/config/nilbeacon /etc/nilbeacon/sources /etc/nilbeacon/lists; do
      [ -e \$f ] || fail \"remove: \$f went\"
    done
    quiet /tmp/out || fail 'remove: said the above'
    sleep 0.5
    [ -z \"\$(pid_of main)\" ] || fail 'remove: still running'
    has_address 198.18.0.1 && fail 'remove: 198.18.0.1 still on br-lan'
    ls /etc/rc.d | grep nilbeacon && fail 'remove: still enabled'
    [ \"\$(cat /etc/crontabs/root)\" = '0 1 * * * echo mine' ] || fail \"remove: crontab \$(cat /etc/crontabs/root)\"
    echo DONE
  " >"$tmp/$manager.out"
  cat "$tmp/$manager.out"
  check_output "$manager" "$tmp/$manager.out"
done

# --- switched on as the guide says ---------------------------------------------

# On a fresh install, with reload_config run since boot (as OpenWrt's boot
# does) or never: "uci commit nilbeacon && reload_config" starts it, as
# does the event LuCI's save sends through rpcd; the install records no
# other package's pending change.
# manager | booted | applied by
while IFS='|' read -r manager booted apply; do
  echo "=== $manager, reload_config run since boot: $booted: switched on by $apply"
  name=on-$manager-$booted-$apply
  make_root "$name" || continue
  case $manager in
  opkg) install="opkg install /pkg/r1/x86_64/nilbeacon_1.0.0-r1_x86_64.ipk" ;;
  apk) install="apk add --initdb --allow-untrusted /pkg/r1/x86_64/nilbeacon-1.0.0-r1.apk" ;;
  esac
  in_root "$name" "
    [ $booted = yes ] && reload_config
    uci set system.@system[0].hostname=changed && uci commit system
    before=\$(grep ' system\$' /var/run/config.md5 2>/dev/null)
    $install >/tmp/out 2>&1 || { cat /tmp/out; fail 'install: status \$?'; }
    [ \"\$(grep ' system\$' /var/run/config.md5 2>/dev/null)\" = \"\$before\" ] ||
      fail 'install: recorded the pending change of system'
    uci set nilbeacon.main.enabled='1'
    case $apply in
    reload_config) uci commit nilbeacon && reload_config ;;
    luci) uci commit nilbeacon &&
      ubus call service event '{\"type\":\"config.change\",\"data\":{\"package\":\"nilbeacon\"}}' ;;
    esac
    until_ok 10 gif_from 198.18.0.1 80 || fail 'no GIF from 198.18.0.1:80'
    logged() { grep -q 'nilbeacon\[[0-9]*\]: Listening on :198\.18\.0\.1:443\$' /tmp/log/messages; }
    until_ok 2 logged || fail \"not logged: \$(grep nilbeacon /tmp/log/messages)\"
    # The guide's checks, with BusyBox's wget (bounded: it can hang).
    [ \"\$(timeout 5 wget -qO- http://198.18.0.1/banner.gif | wc -c)\" = 42 ] || fail 'wget: no GIF body'
    timeout 5 wget -qO- http://198.18.0.1/servstats.txt | grep -Eq ' [1-9][0-9]* gif,' ||
      fail \"wget: servstats.txt \$(timeout 5 wget -qO- http://198.18.0.1/servstats.txt)\"
    echo DONE
  " >"$tmp/$name.out"
  cat "$tmp/$name.out"
  check_output "$name" "$tmp/$name.out"
done <<'ROWS'
opkg|yes|reload_config
opkg|no|reload_config
apk|yes|reload_config
apk|no|reload_config
opkg|no|luci
apk|yes|luci
ROWS

# --- UCI options, bad values, reload ------------------------------------------

echo "=== every option reaching the command line; bad values"
make_root options && {
  # A second section on its own port must keep running through all of it.
  cat >"$tmp/root-options/t-options.sh" <<'EOF'
apk add --initdb --allow-untrusted /pkg/r1/x86_64/nilbeacon-1.0.0-r1.apk >/dev/null 2>&1
uci set nilbeacon.other=nilbeacon
uci set nilbeacon.other.address=127.0.0.1
uci set nilbeacon.other.port=8099
uci commit nilbeacon
# base: the section main as each row starts from it.
base() {
  uci -q delete nilbeacon.main
  uci set nilbeacon.main=nilbeacon
  uci set nilbeacon.main.address=127.0.0.1
}
/etc/init.d/nilbeacon start
until_ok 5 gif_from 127.0.0.1 8099 || fail 'the section other does not serve'
other=$(pid_of other)

# uci settings of main (";" between them) | its command line
while IFS='|' read -r settings want; do
  base
  IFS=';'
  for setting in $settings; do
    IFS=' '
    eval "uci $setting"
  done
  IFS=' '
  uci commit nilbeacon
  /etc/init.d/nilbeacon reload
  got=$(command_of main)
  [ "$got" = "$want" ] || fail "$settings: command '$got', want '$want'"
done <<'ROWS'
set nilbeacon.main.enabled=1|/usr/sbin/nilbeacon -f 127.0.0.1 -u nobody 
set nilbeacon.main.address=|/usr/sbin/nilbeacon -f -u nobody 
set nilbeacon.main.address=localhost|/usr/sbin/nilbeacon -f localhost -u nobody 
set nilbeacon.main.port=8083|/usr/sbin/nilbeacon -f 127.0.0.1 -p 8083 -u nobody 
add_list nilbeacon.main.port=8083;add_list nilbeacon.main.port=8084|/usr/sbin/nilbeacon -f 127.0.0.1 -p 8083 -p 8084 -u nobody 
set nilbeacon.main.device=lo|/usr/sbin/nilbeacon -f 127.0.0.1 -n lo -u nobody 
set nilbeacon.main.timeout=5|/usr/sbin/nilbeacon -f 127.0.0.1 -o 5 -u nobody 
set nilbeacon.main.ssl_alert=40|/usr/sbin/nilbeacon -f 127.0.0.1 -c 40 -u nobody 
set nilbeacon.main.stats_url=/s|/usr/sbin/nilbeacon -f 127.0.0.1 -s /s -u nobody 
set nilbeacon.main.stats_text_url=/s.txt|/usr/sbin/nilbeacon -f 127.0.0.1 -t /s.txt -u nobody 
set nilbeacon.main.no_204=1|/usr/sbin/nilbeacon -f 127.0.0.1 -2 -u nobody 
set nilbeacon.main.no_204=0|/usr/sbin/nilbeacon -f 127.0.0.1 -u nobody 
set nilbeacon.main.no_redirect=yes|/usr/sbin/nilbeacon -f 127.0.0.1 -R -u nobody 
set nilbeacon.main.user=daemon|/usr/sbin/nilbeacon -f 127.0.0.1 -u daemon 
set nilbeacon.main.enabled=0|
ROWS

# respawn_*: procd's respawn setting.
base
uci set nilbeacon.main.respawn_threshold=60
uci set nilbeacon.main.respawn_timeout=2
uci set nilbeacon.main.respawn_retry=9
uci commit nilbeacon
/etc/init.d/nilbeacon reload
got=$(service nilbeacon | jsonfilter -e '@.nilbeacon.instances.main.respawn.*' | tr '\n' ' ')
[ "$got" = "60 2 9 " ] || fail "respawn: '$got'"

# Reload without a change keeps the process; reload_config after a commit
# applies it.
until_ok 5 gif_from 127.0.0.1 80 || fail 'main does not serve on port 80'
pid=$(pid_of main)
/etc/init.d/nilbeacon reload
[ "$(pid_of main)" = "$pid" ] || fail 'reload without a change restarted main'
reload_config 2>/dev/null
uci set nilbeacon.main.port=8085
uci commit nilbeacon
reload_config 2>/dev/null
until_ok 5 gif_from 127.0.0.1 8085 || fail 'reload_config: main not on its new port'

# The address on the interface: added while the section runs, gone when it
# is switched off or moves; an address the router has already (a LAN
# address of the owner's) is used and left alone.
ip addr add 192.168.1.1/24 dev br-lan
# interface address | addresses on br-lan while it runs (sorted)
while IFS='|' read -r address want; do
  base
  uci set nilbeacon.main.interface=lan
  uci set nilbeacon.main.address="$address"
  uci commit nilbeacon
  /etc/init.d/nilbeacon reload
  got=$(ip -4 addr show dev br-lan | sed -n 's/^ *inet \([^ ]*\) .*/\1/p' | sort | tr '\n' ' ')
  [ "$got" = "$want" ] || fail "address $address: br-lan has '$got', want '$want'"
done <<'ROWS'
198.18.0.7|192.168.1.1/24 198.18.0.7/32 
198.18.0.8|192.168.1.1/24 198.18.0.8/32 
192.168.1.1|192.168.1.1/24 
192.168.1.2|192.168.1.1/24 192.168.1.2/32 
ROWS
uci set nilbeacon.main.enabled=0
uci commit nilbeacon
/etc/init.d/nilbeacon reload
has_address 192.168.1.2 && fail 'switched off: 192.168.1.2 still on br-lan'
ip -4 addr show dev br-lan | grep -q 'inet 192.168.1.1/24' || fail "the router's own address was taken away"

# option=value | what the log line says
while IFS='|' read -r setting why; do
  base
  uci set "nilbeacon.main.$setting"
  uci commit nilbeacon
  : >/tmp/log/messages.cut
  lines=$(wc -l </tmp/log/messages)
  /etc/init.d/nilbeacon reload 2>/tmp/reload.err
  [ -z "$(pid_of main)" ] || fail "$setting: main still runs"
  sleep 0.2
  tail -n +$((lines + 1)) /tmp/log/messages | grep -qF "nilbeacon: main: $why" ||
    fail "$setting: no log line '$why': $(tail -n +$((lines + 1)) /tmp/log/messages)"
  [ "$(pid_of other)" = "$other" ] || fail "$setting: the section other was restarted or ended"
done <<'ROWS'
address=-f|option address '-f' is not an IPv4 address or host name
port=0|option port '0' is not a port number
port=65536|option port '65536' is not a port number
port=http|option port 'http' is not a port number
port=1 2 3 4 5 6 7 8 9 10 11|11 ports, nilbeacon takes at most 10
timeout=0|option timeout '0' is not a number of seconds
timeout=5s|option timeout '5s' is not a number of seconds
ssl_alert=256|option ssl_alert '256' is not a number from 0 to 255
enabled=maybe|option enabled 'maybe' is not a boolean
no_204=2|option no_204 '2' is not a boolean
device=-x|option device '-x' is not a network device
stats_url=servstats|option stats_url 'servstats' is not a path
user=-u|option user '-u' is not an account
respawn_retry=-1|option respawn_retry '-1' is not a number
ROWS
echo DONE
EOF
  in_root options ". /t-options.sh" >"$tmp/options.out"
  cat "$tmp/options.out"
  check_output options "$tmp/options.out"
}

# --- the list refresh -----------------------------------------------------------

echo "=== the list refresh: dnsmasq's directory, at boot from the kept copies"
make_root lists && {
  cat >"$tmp/root-lists/t-lists.sh" <<'EOF'
apk add --initdb --allow-untrusted /pkg/r1/x86_64/nilbeacon-1.0.0-r1.apk >/dev/null 2>&1
serve_list

# dnsmasq's init | /etc/config/dhcp sections (";" between, - anonymous,
# NAME=CONFDIR) |
# nilbeacon.lists.dnsmasq | the directory
while IFS='|' read -r init sections instance want; do
  rm -rf /tmp/dnsmasq.* /tmp/x.d /var/etc/dnsmasq.conf.*
  : >/etc/config/dhcp
  set -f
  IFS=';'
  for section in $sections; do
    IFS=' '
    name=${section%%=*} confdir=${section#*=}
    [ "$name" = - ] && name=$(uci add dhcp dnsmasq) || uci set "dhcp.$name=dnsmasq"
    [ -n "$confdir" ] && [ "$confdir" != "$section" ] && uci set "dhcp.$name.confdir=$confdir"
  done
  IFS=' '
  set +f
  uci commit dhcp
  case $init in
  24.10) write_dnsmasq_init "$per_section" ;;
  23.05) write_dnsmasq_init /tmp/dnsmasq.d ;;
  started) write_dnsmasq_init "$per_section"; /etc/init.d/dnsmasq start ;;
  esac
  if [ -n "$instance" ]; then uci set nilbeacon.lists.dnsmasq="$instance"; else uci -q delete nilbeacon.lists.dnsmasq; fi
  uci commit nilbeacon
  : >/tmp/dnsmasq.restarts
  lines=$(wc -l </tmp/log/messages)
  /etc/init.d/nilbeacon-update-lists start >/tmp/refresh.out 2>&1
  sleep 0.2
  row="$init $sections '$instance'"
  [ "$(grep -c '^address=/.*/198\.18\.0\.1$' "$want/nilbeacon.conf" 2>/dev/null)" = 3 ] ||
    fail "$row: no 3 names in $want/nilbeacon.conf: $(cat /tmp/refresh.out)"
  grep -qx 'address=/use-application-dns.net/' "$want/nilbeacon.conf" 2>/dev/null ||
    fail "$row: no canary name"
  [ "$(cat /tmp/dnsmasq.restarts)" = restart ] || fail "$row: dnsmasq restarts: $(cat /tmp/dnsmasq.restarts)"
  tail -n +$((lines + 1)) /tmp/log/messages |
    grep -q "nilbeacon-update-lists: $want/nilbeacon.conf: installed 3 names" ||
    fail "$row: no log line naming $want: $(tail -n +$((lines + 1)) /tmp/log/messages)"
  ls /tmp/dnsmasq*/nilbeacon.conf /tmp/x.d/nilbeacon.conf 2>/dev/null | grep -vxF "$want/nilbeacon.conf" &&
    fail "$row: written elsewhere too"
done <<'ROWS'
24.10|-||/tmp/dnsmasq.cfg01411c.d
23.05|-||/tmp/dnsmasq.d
24.10|-=/tmp/x.d,*.conf||/tmp/x.d
24.10|-;guest||/tmp/dnsmasq.cfg01411c.d
24.10|-;guest|guest|/tmp/dnsmasq.guest.d
24.10|-;guest|@dnsmasq[1]|/tmp/dnsmasq.guest.d
started|-=/tmp/x.d,*.conf||/tmp/x.d
ROWS

# A change of dnsmasq's directory, with nilbeacon reloaded in between: the
# list moves, nothing of it stays behind, and nilbeacon's init script
# neither reports nor removes the refresh's record.
# confdir before | confdir after (empty: the section's own directory)
write_dnsmasq_init "$per_section"
while IFS='|' read -r before after; do
  rm -rf /tmp/dnsmasq.* /tmp/x.d /tmp/y.d /var/etc/dnsmasq.conf.*
  printf "config dnsmasq\n" >/etc/config/dhcp
  uci -q delete nilbeacon.lists.dnsmasq
  uci commit nilbeacon
  for confdir in "$before" "$after"; do
    if [ -n "$confdir" ]; then uci set "dhcp.@dnsmasq[0].confdir=$confdir"; else uci -q delete dhcp.@dnsmasq[0].confdir; fi
    uci commit dhcp
    /etc/init.d/dnsmasq start
    /etc/init.d/nilbeacon-update-lists start >/dev/null 2>&1
    [ "$confdir" = "$before" ] || break
    lines=$(wc -l </tmp/log/messages)
    /etc/init.d/nilbeacon reload
    sleep 0.2
    tail -n +$((lines + 1)) /tmp/log/messages | grep 'nilbeacon: lists-file' &&
      fail "$before -> $after: the reload took the refresh's record for a section's"
  done
  old_dir=${before%%,*} new_dir=${after%%,*}
  new_dir=${new_dir:-/tmp/dnsmasq.cfg01411c.d} old_dir=${old_dir:-/tmp/dnsmasq.cfg01411c.d}
  [ -f "$new_dir/nilbeacon.conf" ] || fail "$before -> $after: no list in $new_dir"
  [ "$old_dir" = "$new_dir" ] || [ ! -f "$old_dir/nilbeacon.conf" ] ||
    fail "$before -> $after: the list stays in $old_dir"
done <<'ROWS'
/tmp/x.d|/tmp/y.d
/tmp/x.d,*.conf|
|/tmp/x.d
/tmp/x.d,*.conf|/tmp/x.d
ROWS

# An upgrade from a package whose refresh kept its record among the address
# records moves it, before nilbeacon's restart would take it for a
# section's.
mkdir -p /var/run/nilbeacon
mv /var/run/nilbeacon-update-lists/lists-file /var/run/nilbeacon/lists-file
lines=$(wc -l </tmp/log/messages)
apk add --allow-untrusted /pkg/r2/x86_64/nilbeacon-1.0.0-r2.apk >/dev/null 2>&1 || fail 'upgrade to r2'
[ "$(cat /var/run/nilbeacon-update-lists/lists-file 2>/dev/null)" = /tmp/x.d/nilbeacon.conf ] &&
  [ ! -e /var/run/nilbeacon/lists-file ] || fail 'upgrade: the old record not moved'
sleep 0.2
tail -n +$((lines + 1)) /tmp/log/messages | grep 'nilbeacon: lists-file' &&
  fail "upgrade: the old record taken for a section's"

# doh_canary 0 leaves the canary name out.
uci set nilbeacon.lists.doh_canary=0
uci commit nilbeacon
/etc/init.d/nilbeacon-update-lists start >/dev/null 2>&1
grep -q use-application-dns.net /tmp/x.d/nilbeacon.conf && fail 'doh_canary 0: the canary name is in'

# A reboot with the network down: /tmp empty, no list server; the boot run
# (in the background) writes the kept copies' names.
kill $(pidof httpd)
rm -rf /tmp/x.d /tmp/dnsmasq.*
/etc/init.d/nilbeacon-update-lists boot
written() { [ "$(grep -c '^address=/' /tmp/x.d/nilbeacon.conf 2>/dev/null)" = 3 ]; }
until_ok 20 written || fail "boot without network: $(ls /tmp/x.d 2>&1)"
grep -q 'kept the last good copy of http://127.0.0.1:8000/list' /tmp/log/messages ||
  fail 'boot without network: no word of the kept copy'
echo DONE
EOF
  in_root lists ". /t-lists.sh" >"$tmp/lists.out"
  cat "$tmp/lists.out"
  check_output lists "$tmp/lists.out"
}

# --- the feed Makefile in an SDK's layout --------------------------------------

# The feed linked and installed as an SDK's scripts/feeds does it, the
# Makefile run from there with stand-ins of the SDK's include files: its
# version is the prebuilt packages', the copied tree configures, builds and
# installs with its options, and its package holds what the prebuilt ones
# hold but the licence texts (the SDK's build carries the firmware's C
# library), with maintainer scripts that sh reads.
echo "=== the feed Makefile in an SDK's layout"
sdk=$tmp/sdk
mkdir -p "$sdk/include" "$sdk/feeds" "$sdk/package/feeds/nilbeacon"
ln -s "$src/dist/openwrt/package" "$sdk/feeds/nilbeacon"
ln -s ../../../feeds/nilbeacon/nilbeacon "$sdk/package/feeds/nilbeacon/nilbeacon"
cat >"$sdk/rules.mk" <<'EOF_MK'
INCLUDE_DIR:=$(TOPDIR)/include
BUILD_DIR:=$(TOPDIR)/build_dir
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_CONF:=install -m0600
INSTALL_DATA:=install -m0644
CP:=cp -fpR
EOF_MK
cat >"$sdk/include/package.mk" <<'EOF_MK'
PKG_BUILD_DIR:=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR:=$(PKG_BUILD_DIR)/ipkg-install
BuildPackage=
EOF_MK
: >"$sdk/include/cmake.mk"
cat >"$sdk/check.mk" <<'EOF_MK'
check:
	@echo "version $(PKG_VERSION)-r$(PKG_RELEASE)" >$(TOPDIR)/version
	$(file >$(TOPDIR)/postinst,$(Package/nilbeacon/postinst))
	$(file >$(TOPDIR)/prerm,$(Package/nilbeacon/prerm))
	$(Build/Prepare)
	cmake -S $(PKG_BUILD_DIR) -B $(PKG_BUILD_DIR) -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_OPTIONS)
	cmake --build $(PKG_BUILD_DIR) -j 4
	DESTDIR=$(PKG_INSTALL_DIR) cmake --install $(PKG_BUILD_DIR)
	$(call Package/nilbeacon/install,$(TOPDIR)/ipkg)
EOF_MK
if ! make -C "$sdk/package/feeds/nilbeacon/nilbeacon" -f Makefile -f "$sdk/check.mk" \
     TOPDIR="$sdk" INCLUDE_DIR="$sdk/include" check >"$tmp/sdk.log" 2>&1; then
  tail -n 20 "$tmp/sdk.log"
  fail "the feed Makefile does not build in an SDK's layout"
else
  [ "$(cat "$sdk/version")" = "version 1.0.0-r$(sed -n 's/^PKG_RELEASE:=//p' "$src/dist/openwrt/package/nilbeacon/Makefile")" ] ||
    fail "feed Makefile: $(cat "$sdk/version")"
  prebuilt=$(tar -xOzf "$tmp/again/x86_64/nilbeacon_1.0.0-r1_x86_64.ipk" ./data.tar.gz | tar -tzf - |
    grep -v -e '/$' -e '^./usr/share/licenses/' | sort)
  made=$(cd "$sdk/ipkg" && find . ! -type d | sort)
  [ "$made" = "$prebuilt" ] || fail "feed Makefile: the package holds $(tr "\n" " " <<<"$made"), not $(tr "\n" " " <<<"$prebuilt")"
  for script in postinst prerm; do
    sh -n "$sdk/$script" 2>&1 | sed "s/^/FAIL: feed Makefile $script: /" | grep . && failed=1
  done
fi

exit $failed
