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
"$tmp/stress" --bin "$bin" --connections 3000 --concurrency 64 --quiet
