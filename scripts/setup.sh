#!/usr/bin/env bash
# Installs the Debian packages that building and testing kx needs, when they are missing.
set -eu
# Usage: bash scripts/setup.sh [fuzz]   (fuzz: also clang and libFuzzer, for scripts/fuzz.sh)
packages="bison flex libedit-dev libgtest-dev libbenchmark-dev cmake ninja-build g++ pkg-config nlohmann-json3-dev"
if [ "${1:-}" = fuzz ]; then
  packages="$packages clang libclang-rt-dev"
fi
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "kx needs these Debian packages:$missing" >&2
  echo "install them with: sudo apt-get install -y$missing" >&2
  exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq $missing >/dev/null
