#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the load generator tests/stress.cpp and runs it against nilbeacon:
# by default 20 000 connections at a concurrency of 64, every request kind,
# every reply checked byte for byte, then the no-loss, no-zombie and memory
# checks (see the head of stress.cpp). Further arguments go to stress, e.g.
#
#   bash bench/stress.sh build/release/nilbeacon --connections 100000 --concurrency 80
#
# The daemon is the first argument, or NILBEACON_BIN, or build/release/nilbeacon.
set -u
here=$(cd "$(dirname "$0")" && pwd)
bin=${NILBEACON_BIN:-$here/../build/release/nilbeacon}
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  bin=$1
  shift
fi
if [ ! -x "$bin" ]; then
  echo "stress: no daemon at $bin (build it, or name it)" >&2
  exit 2
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
c++ -std=c++20 -O2 -Wall -Wextra -o "$out/stress" "$here/../tests/stress.cpp" || exit 2
"$out/stress" --bin "$bin" --connections 20000 --concurrency 64 "$@"
