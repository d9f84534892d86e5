#!/usr/bin/env bash
# Runs one fuzzing campaign: builds the libFuzzer targets with clang into build-fuzz (once),
# then fuzzes TARGET for SECONDS from its seed corpus in fuzz/corpus/TARGET. New interesting
# inputs go to build-fuzz/corpus/TARGET (not the tree); inputs that crash, leak or time out
# are saved in fuzz/findings/TARGET, where CI replays them.
# Usage: bash scripts/fuzz.sh TARGET SECONDS [extra libFuzzer options...]
# TARGET is one of: compile binary run paths input debugger lsp.
set -eu
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
dir=build-fuzz
bash scripts/setup.sh fuzz
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKX_FUZZ=ON -DKX_TESTS=OFF -DKX_BENCH=OFF >/dev/null
fi
ninja -C "$dir" -j2 "fuzz_$target"
mkdir -p "$dir/corpus/$target" "fuzz/findings/$target"
seeds=()
if [ "$target" = paths ]; then  # every example and end-to-end program, compiled by this build
  ninja -C "$dir" -j2 kxc
  bash fuzz/seed_paths.sh "$dir" "$dir/seeds/paths"
  seeds=("$dir/seeds/paths")
fi
dict=fuzz/dict/$target.dict
exec "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict="$dict" -artifact_prefix="fuzz/findings/$target/" -print_final_stats=1 "$@" \
  "$dir/corpus/$target" "fuzz/corpus/$target" "${seeds[@]}"
