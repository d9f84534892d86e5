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
# On a terminal the progress stays on one line ([312/446] and the test's name); a failing
# test prints its output. The playground's tests (web/*) build its WebAssembly module first
# when emscripten is installed, which takes minutes the first time.
jobs=$(nproc 2>/dev/null || echo 2)
echo "running the tests on $jobs cores (the playground's WebAssembly build, when emscripten is installed, takes longest)"
ctest --test-dir "$dir" --output-on-failure --progress -j"$jobs" --timeout 120 -LE exhaustive
