#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A hostile LAN host against a router-sized daemon: nilbeacon in a memory
# cgroup of 24 MiB, 3 000 slow clients for 20 s (bench/flood.cpp). No
# process may be OOM-killed, every ordinary request meanwhile is answered or
# refused within a second, and service is whole again afterwards with the
# counters adding up. Needs root and a memory controller; skips otherwise.
set -u
bin=${NILBEACON_BIN:?NILBEACON_BIN names the daemon}
src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
cxx=${CXX:-c++}
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root for a memory cgroup"
  exit 77
fi
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "no C++ compiler ($cxx) to build the flood tool"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cxx" -std=c++20 -O2 -Wall -Wextra -o "$out/flood" "$src/bench/flood.cpp" || exit 1
exec "$out/flood" --bin "$bin" --clients 3000 --seconds 20 --memory-mib 24 --check
