#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A hostile LAN host against a router-sized daemon: nilbeacon in a memory
# cgroup of 24 MiB, 3 000 slow clients for 20 s (bench/flood.cpp). No
# process may be OOM-killed, every ordinary request meanwhile is answered or
# refused within a second, and service is whole again afterwards with the
# counters adding up. Needs root and a memory controller; skips otherwise.
set -u
# shellcheck source=tests/script_env.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_env.sh"
need_binary
need_root "for a memory cgroup"
scratch
build_tool flood "$src/bench/flood.cpp" "the flood tool" -O2
"$tmp/flood" --bin "$bin" --clients 3000 --seconds 20 --memory-mib 24 --check
