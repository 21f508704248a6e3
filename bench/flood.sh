#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds bench/flood.cpp and runs it against each optimised form that is
# built (build/release, build/release-static, build/release-musl): 3000
# slow clients for 20 s against nilbeacon in a 24 MiB memory cgroup. Prints
# the peak memory of the daemon with its children, the OOM kills, and the
# answered and refused counts. Needs root. Further arguments go to flood,
# e.g. --clients 5000 --memory-mib 16.
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
c++ -std=c++20 -O2 -Wall -Wextra -o "$out/flood" "$here/flood.cpp" || exit 2
status=0
for form in release release-static release-musl; do
  bin=$here/../build/$form/nilbeacon
  [ -x "$bin" ] || continue
  echo "=== $form"
  "$out/flood" --bin "$bin" --clients 3000 --seconds 20 --memory-mib 24 --check "$@" || status=1
done
exit $status
