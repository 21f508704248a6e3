#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds nilbeacon in every form (optimised and debug, each dynamic and
# static, plus a debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs all tests against each form.
# Tests labelled "once" (cross-builds, packaging, browser) run in the first
# form only. Ends with a "total: N passed, N failed" line.
set -u
cd "$(dirname "$0")/.."
bash tests/install-deps.sh

jobs=$(nproc)
forms=(release release-static debug debug-static sanitize)
passed=0
failed=0
broken=()
for form in "${forms[@]}"; do
  echo "=== $form"
  if ! cmake --preset "$form" -DNILBEACON_TESTS=ON >/dev/null ||
     ! cmake --build --preset "$form" -j "$jobs" >"build/$form.build.log" 2>&1; then
    cat "build/$form.build.log" 2>/dev/null | tail -n 40
    broken+=("$form (build)")
    failed=$((failed + 1))
    continue
  fi
  select=()
  [ "$form" = "${forms[0]}" ] || select=(-LE once)
  log="build/$form.ctest.log"
  ctest --preset "$form" -j "$jobs" "${select[@]}" 2>&1 | tee "$log"
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    broken+=("$form (no summary)")
    failed=$((failed + 1))
    continue
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [ "$bad" -eq 0 ] || broken+=("$form")
done

[ ${#broken[@]} -eq 0 ] || echo "failing forms: ${broken[*]}"
echo "total: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
