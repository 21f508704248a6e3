#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages of tests/packages.txt that are missing, then
# the npm tools of tools/package-lock.json (tools/install.sh). Needs root for
# apt-get; without it, it only says what is missing (the tests that need
# those tools then skip). Given package names, installs only those, and no
# npm tools (the strict lane of .ci/run needs four packages, not all).
#
#   bash tests/install-deps.sh [package ...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -gt 0 ]; then
  wanted=("$@")
  tools=(true)
else
  mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/packages.txt" | grep -v '^$')
  tools=(bash "$here/../tools/install.sh")
fi
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
  exec "${tools[@]}"
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: not root; missing packages: ${missing[*]}" >&2
  exec "${tools[@]}"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq || echo "install-deps: apt-get update failed" >&2
if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  # One package that cannot be had must not keep the others away.
  for pkg in "${missing[@]}"; do
    apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null ||
      echo "install-deps: could not install $pkg" >&2
  done
fi
exec "${tools[@]}"
