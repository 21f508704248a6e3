#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The smaller load test: 3 000 connections at a concurrency of 64 with every
# request kind, each reply checked byte for byte; afterwards req must equal
# the connections and the sum of the outcome counters, no child may be left
# and the parent's memory must not have grown (tests/stress.cpp does it all).
set -u
bin=${NILBEACON_BIN:?NILBEACON_BIN names the daemon}
src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
cxx=${CXX:-c++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "no C++ compiler ($cxx) to build the load generator"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cxx" -std=c++20 -O1 -Wall -Wextra -o "$out/stress" "$src/tests/stress.cpp" || exit 1
exec "$out/stress" --bin "$bin" --connections 3000 --concurrency 64 --quiet
