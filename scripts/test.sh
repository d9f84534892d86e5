#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# Usage: bash scripts/test.sh [build-dir] [extra cmake options...]
set -eu
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir"
ctest --test-dir "$dir" --output-on-failure -j2
