# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2034  # what it sets is read by the test
# Sourced by the script tests (bash), first: where the sources and the
# binary under test are ($src, $bin), the skips for what is missing, a
# scratch directory with fail(), and the build of a test tool.
#
#   . "$(dirname "${BASH_SOURCE[0]}")/script_env.sh"

src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
bin=${NILBEACON_BIN:-}

# need "what provides them" command...: skips the test (exit status 77)
# naming the first command that is not found.
need() {
  local hint=$1 cmd
  shift
  for cmd in "$@"; do
    command -v "$cmd" >/dev/null || { echo "SKIP: $cmd not found ($hint)"; exit 77; }
  done
}

# need_root why: skips the test unless it runs as root.
need_root() {
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root ($1)"; exit 77; }
}

# need_binary: ends the test (status 1) unless $bin names the daemon.
need_binary() {
  [ -x "$bin" ] || { echo "NILBEACON_BIN does not name the daemon"; exit 1; }
}

# scratch: $tmp, a directory removed at exit; the array pids, processes
# ended at exit; fail, which marks the test failed ($failed).
scratch() {
  tmp=$(mktemp -d)
  pids=()
  failed=0
  trap scratch_cleanup EXIT
}
scratch_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
fail() { echo "FAIL: $*"; failed=1; }

# build_tool name source what [compiler flags...]: compiles one source of
# the tree into $tmp/name with $CXX (c++ by default); skips the test
# without a compiler, ends it when the build fails.
build_tool() {
  local name=$1 source=$2 what=$3 cxx=${CXX:-c++}
  shift 3
  if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "no C++ compiler ($cxx) to build $what"
    exit 77
  fi
  "$cxx" -std=c++20 -Wall -Wextra "$@" -o "$tmp/$name" "$source" || exit 1
}
