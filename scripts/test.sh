#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Usage: bash scripts/test.sh [build-dir] [extra cmake options...]
set -eu
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DKX_TESTS=ON "$@" >/dev/null
ninja -C "$dir"
# Tests labelled "exhaustive" check whole ranges and are left out here: run them with
#   ctest --test-dir build -L exhaustive
ctest --test-dir "$dir" --output-on-failure -j2 --timeout 120 -LE exhaustive
