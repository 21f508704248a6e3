#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The smaller load test: 3 000 connections at a concurrency of 64 with every
# request kind, each reply checked byte for byte; afterwards req must equal
# the connections and the sum of the outcome counters, no child may be left
# and the parent's memory must not have grown (tests/stress.cpp does it all).
set -u
# shellcheck source=tests/script_env.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_env.sh"
need_binary
scratch
build_tool stress "$src/tests/stress.cpp" "the load generator" -O1
# A place is free when its child is reaped. Under the sanitizers each child
# runs a leak check after its report and lives milliseconds longer, so 64
# clients at once could hold every one of the 96 places; half as many keep
# the same margin below the limit.
concurrency=64
[ -n "${ASAN_OPTIONS:-}" ] && concurrency=32
"$tmp/stress" --bin "$bin" --connections 3000 --concurrency "$concurrency" --quiet
