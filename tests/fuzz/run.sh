#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a libFuzzer target (clang++ with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, straight from the daemon's sources) and runs
# it for a time budget, starting from its seed corpus (which it never
# changes): fuzz_reply, the reply to received bytes, from tests/fuzz/corpus;
# fuzz_quic, the answer to a datagram, from tests/fuzz/corpus_quic.
#
#   bash tests/fuzz/run.sh [seconds [reply|quic]]   # default 60 reply
#
# Exits 0 when nothing was found, 1 on a crash, a failed check, a leak or a
# hang (the input is printed in hex and kept), 77 when no clang with
# libFuzzer can be had.
#
# Long runs: FUZZ_JOBS=N runs N fuzzing processes (libFuzzer's fork mode),
# FUZZ_WORK=DIR keeps the build, the grown corpus and any finding in DIR so
# that the next run goes on from there, e.g. for eight hours on eight cores:
#
#   FUZZ_JOBS=8 FUZZ_WORK=$HOME/nilbeacon-fuzz bash tests/fuzz/run.sh 28800
set -u
budget=${1:-60}
target=${2:-reply}
jobs=${FUZZ_JOBS:-1}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
case $target in
  reply) seeds=$here/corpus max_len=4200 dict=(-dict="$here/reply.dict") ;;
  # Two bytes of size, then the most of a datagram the server reads.
  quic) seeds=$here/corpus_quic max_len=600 dict=() ;;
  *) echo "usage: run.sh [seconds [reply|quic]]" >&2; exit 2 ;;
esac
name=fuzz_$target

find_clang() {
  local c
  for c in clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do
    command -v "$c" >/dev/null 2>&1 || continue
    # The fuzzer runtime comes in a package of its own: try a link.
    if echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
         "$c" -x c++ -fsanitize=fuzzer,address,undefined -o "$work/probe" - >/dev/null 2>&1; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

if [ -n "${FUZZ_WORK:-}" ]; then
  work=$FUZZ_WORK/$name
  mkdir -p "$work"
  keep=1
else
  work=$(mktemp -d)
  keep=0
fi
cleanup() { [ "$keep" -eq 1 ] || rm -rf "$work"; }
trap cleanup EXIT

cxx=$(find_clang)
if [ -z "$cxx" ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "fuzz: no clang with libFuzzer; installing it"
  bash "$root/tests/install-deps.sh"
  cxx=$(find_clang)
fi
if [ -z "$cxx" ]; then
  echo "fuzz: skipped: no clang++ with libFuzzer (Debian: clang, libclang-rt-dev)"
  exit 77
fi

bin=$work/$name
if ! "$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
     -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
     -Wall -Wextra -Wpedantic -Wshadow -DNILBEACON_VERSION='"fuzz"' \
     -I "$root/src" -I "$root/tests" \
     "$here/$name.cpp" "$root/src/log.cpp" "$root/src/socket_handler.cpp" "$root/src/util.cpp" "$root/src/quic.cpp" \
     -o "$bin"; then
  echo "fuzz: build failed"
  exit 1
fi

mkdir -p "$work/corpus" "$work/findings"
fork=()
[ "$jobs" -gt 1 ] && fork=(-fork="$jobs")
log=$work/fuzz.log
echo "fuzz: $name, $cxx, ${budget}s, $jobs job(s), work in $work"
start=$(date +%s)
# libFuzzer's own failure code is 77, which means "skipped" to ctest: use 1.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$bin" "${fork[@]}" -max_total_time="$budget" -max_len="$max_len" -timeout=10 \
  -rss_limit_mb=2048 -error_exitcode=1 -timeout_exitcode=1 \
  "${dict[@]}" -print_final_stats=1 \
  -artifact_prefix="$work/findings/" \
  "$work/corpus" "$seeds" >"$log" 2>&1
rc=$?
elapsed=$(( $(date +%s) - start ))

execs=$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$log" |
        awk '{ s += $2 } END { print s + 0 }')
if [ "$execs" -eq 0 ]; then
  # Fork mode reports its progress lines only.
  execs=$(grep -Eo '#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  execs=${execs:-0}
fi
cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1 | awk '{ print $2 }')
units=$(find "$work/corpus" -type f | wc -l)

findings=$(find "$work/findings" -type f | sort)
if [ "$rc" -ne 0 ] || [ -n "$findings" ]; then
  keep=1
  grep -E "ERROR|$name:|runtime error|SUMMARY|Test unit written" "$log" | head -n 40
  for f in $findings; do
    echo "fuzz: finding $f ($(wc -c <"$f") bytes):"
    od -An -tx1 -v "$f" | head -n 40
  done
  echo "fuzz: FAILED after ${elapsed}s, $execs executions; full log: $log"
  exit 1
fi
echo "fuzz: $execs executions in ${elapsed}s, coverage ${cov:-?} edges, corpus $units units, nothing found"
exit 0
