#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The daemon links against the C library alone: a dynamic form needs
# nothing but libc (with the loader and the vDSO), a static form nothing.
set -u
bin=${NILBEACON_BIN:?NILBEACON_BIN names the daemon}
out=$(ldd "$bin" 2>&1)
if grep -q 'not a dynamic executable' <<<"$out"; then
  echo "static: $bin"
  exit 0
fi
if grep -qE 'libasan|libubsan' <<<"$out"; then
  echo "sanitizer build: its runtime libraries are expected"
  exit 77
fi
extra=$(grep -vE 'linux-vdso\.so|libc\.so\.6|ld-linux[^ ]*\.so' <<<"$out" | grep -v '^[[:space:]]*$')
if [ -n "$extra" ]; then
  echo "links against more than the C library:"
  echo "$extra"
  exit 1
fi
echo "dynamic, C library only"
