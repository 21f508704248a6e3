#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# When a hostile LAN host drives nilbeacon out of memory, the kernel must
# end children, never the server: in memory cgroups of 8, 10, 12, 16 and
# 24 MiB under a slow-client flood (bench/flood.cpp --oom-ok), with /proc as
# usual, as the shipped unit mounts it (hidepid=invisible) and with
# hidepid=2, the server survives and serves afterwards with req equal to
# the sum of the outcomes. Without /proc no process can set its score nor
# learn its memory group: the children keep the server's, the kernel takes
# the largest, and that is the server; so there only the 24 MiB group,
# where 96 children fit, is asked to hold. Needs root, a memory
# controller and unshare; skips otherwise.
set -u
bin=${NILBEACON_BIN:?NILBEACON_BIN names the daemon}
src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
cxx=${CXX:-c++}
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root for memory cgroups and private mounts"
  exit 77
fi
for tool in "$cxx" unshare mount; do
  command -v "$tool" >/dev/null 2>&1 || { echo "no $tool"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cxx" -std=c++20 -O2 -Wall -Wextra -o "$out/flood" "$src/bench/flood.cpp" || exit 1

# Started in a mount namespace of its own with /proc mounted as MODE; exec
# keeps the process id, so the flood tool still knows the server.
cat >"$out/proc-as.sh" <<'SH'
mode=$1
shift
case $mode in
  usual) ;;
  invisible) mount -t proc -o hidepid=invisible proc /proc || exit 1 ;;
  hidepid2) mount -t proc -o hidepid=2 proc /proc || exit 1 ;;
  none) mount -t tmpfs -o size=4k none /proc || exit 1 ;;
esac
exec "$@"
SH

failed=0
runs=0
for mib in 8 10 12 16 24; do
  modes="usual invisible hidepid2"
  [ "$mib" -eq 24 ] && modes="$modes none"
  for mode in $modes; do
    runs=$((runs + 1))
    echo "=== $mib MiB, /proc $mode"
    NILBEACON_WRAPPER="unshare -m --propagation private sh $out/proc-as.sh $mode" \
      "$out/flood" --bin "$bin" --clients 1500 --seconds 8 --timeout 5 \
      --memory-mib "$mib" --oom-ok --check
    rc=$?
    if [ "$rc" -eq 77 ]; then
      exit 77
    fi
    [ "$rc" -eq 0 ] || failed=$((failed + 1))
  done
done
echo "test_oom: $failed of $runs runs failed"
[ "$failed" -eq 0 ]
