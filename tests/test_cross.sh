#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The router builds, proven on the CPUs they are for. Builds every target
# with dist/build-cross.sh and reports its stripped size; checks that the
# binary of a CPU without FPU holds no FPU instruction (and that the check
# finds them in code built for an FPU); runs the whole black-box suite (the
# tests/blackbox_* programs) against each stripped binary under qemu-user
# with the CPU model of its target, so that the 16-byte result record,
# every reply, the counters (doubles included) and the signals are proven
# on big-endian soft-float MIPS 24Kc and the others; then builds the
# OpenWrt packages (ipk and apk) from those binaries and checks each one
# (tests/check_ipk.py).
#
# Environment: NILBEACON_SOURCE_DIR (the checkout; default: this script's
# parent), NILBEACON_TEST_PROGRAMS (the directory of the black-box
# programs; default: tests/ beside NILBEACON_BIN), NILBEACON_CROSS_TARGETS
# (default: the musl router targets, and the Debian glibc ones mips-linux-gnu
# and arm-linux-gnueabihf where their compilers are installed; these are
# hard-float and run on a CPU model with FPU), NILBEACON_CROSS_GTEST (a
# --gtest_filter pattern; default: every test).
# Exit status 77 when the Zig toolchain, qemu-user or objdump for the
# targets is missing.
set -u

src=${NILBEACON_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
programs=${NILBEACON_TEST_PROGRAMS:-$(dirname "${NILBEACON_BIN:-.}")/tests}
targets=${NILBEACON_CROSS_TARGETS:-}
if [ -z "$targets" ]; then
  targets="musl-mips_24kc musl-mipsel_24kc musl-arm_cortex-a7 musl-arm_cortex-a9 musl-aarch64"
  for target in mips-linux-gnu arm-linux-gnueabihf; do
    if command -v "$target-g++" >/dev/null; then
      targets+=" $target"
    else
      echo "note: $target-g++ not found (Debian package g++-$target): that glibc build is not checked"
    fi
  done
fi
filter=${NILBEACON_CROSS_GTEST:-*}
zig=$src/cmake/zig/c++

# target: emulator, its CPU model, and the FPU check: "mips" or "arm" where
# the CPU has no FPU, "-" where it has one. The models without FPU are
# those of the routers: MIPS 24Kc, and an ARMv7 core without VFP
# (Cortex-R5; qemu has no Cortex-A without VFP).
row_of() {
  case $1 in
    musl-mips_24kc)      echo "mips 24Kc mips" ;;
    musl-mipsel_24kc)    echo "mipsel 24Kc mips" ;;
    musl-arm_cortex-a7)  echo "arm cortex-a7 -" ;;
    musl-arm_cortex-a9)  echo "arm cortex-r5 arm" ;;
    musl-aarch64)        echo "aarch64 cortex-a53 -" ;;
    # glibc, hard-float: these need a CPU with FPU ("Illegal instruction"
    # on a 24Kc).
    mips-linux-gnu)      echo "mips 24Kf -" ;;
    mipsel-linux-gnu)    echo "mipsel 24Kf -" ;;
    arm-linux-gnueabihf) echo "arm cortex-a7 -" ;;
    *) return 1 ;;
  esac
}

for target in $targets; do
  row=$(row_of "$target") || { echo "unknown target $target" >&2; exit 1; }
  read -r arch _ _ <<<"$row"
  command -v "qemu-$arch-static" >/dev/null ||
    { echo "SKIP: qemu-$arch-static not found (Debian package qemu-user-static)"; exit 77; }
done
if ! objdump -i 2>/dev/null | grep -q elf32-tradbigmips ||
   ! objdump -i 2>/dev/null | grep -q elf32-littlearm; then
  echo "SKIP: objdump does not know MIPS and ARM (Debian package binutils-multiarch)"
  exit 77
fi
for tool in cmake python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not found"; exit 77; }
done
ls "$programs"/blackbox_* >/dev/null 2>&1 ||
  { echo "no black-box programs in $programs (set NILBEACON_TEST_PROGRAMS)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The musl targets all, so that the packages below have their binaries.
echo "=== building"
# shellcheck disable=SC2046,SC2086  # the target list is words
bash "$src/dist/build-cross.sh" $(printf '%s\n' $targets musl-mips_24kc musl-mipsel_24kc \
  musl-arm_cortex-a7 musl-arm_cortex-a9 musl-aarch64 musl-x86_64 | sort -u)
rc=$?
[ $rc -eq 0 ] || exit $rc

# The FPU instructions in a binary, one a line: MIPS coprocessor 1 (loads,
# stores, moves, branches on its condition, operations on .s/.d/.ps, and
# the moves on its condition codes); ARM VFP and NEON (every "v" mnemonic,
# and the coprocessor 10 and 11 forms).
fpu_instructions() {
  objdump -d --no-show-raw-insn "$2" | awk -F'\t' 'NF >= 2 { print $2 " " $3 }' |
    case $1 in
      mips) grep -E '^([ls][wdu]x?c1|m[ft]h?c1|[ct]fc1|bc1[a-z0-9]*|mov[ft]|cvt\.[a-z.]+|[a-z0-9.]+\.(s|d|ps)) ' ;;
      arm) grep -E '^v[a-z]|^(mcrr?|mrrc?|ldcl?|stcl?|cdp)2?[a-z]* +p?1[01],' ;;
    esac
}

# Code built for an FPU, in which the check must find FPU instructions.
printf 'double f(double a, double b) { return a * b + b / a; }\n' >"$tmp/fpu.cpp"
check_finds_fpu() {
  case $1 in
    mips) set -- mips mips-linux-musl mips32r2 ;;
    arm) set -- arm arm-linux-musleabihf generic+v7a+vfp3d16 ;;
  esac
  "$zig" -target "$2" -mcpu="$3" -O2 -c "$tmp/fpu.cpp" -o "$tmp/fpu-$1.o" &&
    [ "$(fpu_instructions "$1" "$tmp/fpu-$1.o" | wc -l)" -gt 0 ]
}

# A count from the summary of a GoogleTest log: count PASSED LOG.
count() { sed -nE "s/^\[  $1 *\] ([0-9]+) tests?.*/\1/p" "$2" | head -n 1; }

status=0
summary=()
for target in $targets; do
  read -r arch cpu fpu <<<"$(row_of "$target")"
  dir=$src/build/cross-$target
  binary=$dir/nilbeacon.stripped
  echo "=== $target: $(stat -c %s "$binary") bytes stripped; $(file -b "$binary" 2>/dev/null | cut -d, -f1-2)"
  if [ "$fpu" != - ]; then
    if ! check_finds_fpu "$fpu"; then
      echo "FAIL: the FPU check finds nothing in code built for an FPU"
      status=1
    fi
    # The unstripped binary: its mapping symbols keep ARM's literal pools
    # from being read as instructions.
    found=$(fpu_instructions "$fpu" "$dir/nilbeacon" | sort | uniq -c | sort -rn)
    if [ -n "$found" ]; then
      echo "FAIL: $target holds FPU instructions:"
      head -n 20 <<<"$found"
      status=1
    else
      echo "$target: no FPU instruction"
    fi
  fi

  passed=0 failed=0 skipped=0
  for prog in "$programs"/blackbox_*; do
    [ -x "$prog" ] || continue
    name=$(basename "$prog")
    echo "--- $target: $name under qemu-$arch-static, QEMU_CPU=$cpu"
    QEMU_CPU=$cpu NILBEACON_BIN=$binary NILBEACON_WRAPPER=qemu-$arch-static \
      timeout 900 "$prog" --gtest_filter="$filter" --gtest_brief=1 >"$tmp/$name.log" 2>&1
    rc=$?
    grep -vE '^Running main\(\)' "$tmp/$name.log"
    p=$(count PASSED "$tmp/$name.log") f=$(count FAILED "$tmp/$name.log")
    s=$(count SKIPPED "$tmp/$name.log")
    passed=$((passed + ${p:-0})) failed=$((failed + ${f:-0})) skipped=$((skipped + ${s:-0}))
    if [ $rc -ne 0 ]; then
      [ -n "$f" ] || failed=$((failed + 1))  # ended without its summary
      status=1
    fi
  done
  summary+=("$target (QEMU_CPU=$cpu): $passed passed, $failed failed, $skipped skipped")
done

echo "=== OpenWrt packages"
if bash "$src/dist/openwrt/build-packages.sh" "$tmp/packages"; then
  python3 "$src/tests/check_ipk.py" "$src" "$tmp/packages"/*/*.ipk "$tmp/packages"/*/*.apk || status=1
else
  echo "FAIL: the packages do not build"
  status=1
fi

echo "=== black-box suite per target"
printf '%s\n' "${summary[@]}"
exit $status
