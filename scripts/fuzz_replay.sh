#!/usr/bin/env bash
# Replays every seed input and every saved finding through the sanitizer-built fuzz targets:
# each input runs once; any crash, leak, sanitizer report or failed check fails the script.
# Usage: bash scripts/fuzz_replay.sh [build-dir]   (default build-fuzz)
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
bash scripts/setup.sh fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKX_FUZZ=ON -DKX_TESTS=OFF -DKX_BENCH=OFF >/dev/null
ninja -C "$dir"
# fuzz_paths also replays every example and end-to-end program, compiled by this build.
bash fuzz/seed_paths.sh "$dir" "$dir/seeds/paths"
status=0
for target in compile binary run paths input debugger lsp; do
  inputs=$(find "fuzz/corpus/$target" "fuzz/findings/$target" "$dir/seeds/$target" -type f 2>/dev/null | sort)
  if [ -z "$inputs" ]; then
    echo "fuzz_$target: no inputs"
    continue
  fi
  count=$(echo "$inputs" | wc -l)
  # shellcheck disable=SC2086
  if "$dir/fuzz/fuzz_$target" -timeout=30 -rss_limit_mb=2048 $inputs >"$dir/replay_$target.log" 2>&1; then
    echo "fuzz_$target: $count inputs replayed"
  else
    echo "fuzz_$target: FAILED (see $dir/replay_$target.log)"
    tail -40 "$dir/replay_$target.log"
    status=1
  fi
done
exit $status
