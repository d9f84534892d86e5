#!/usr/bin/env bash
# Seeds of fuzz_paths: every example and every end-to-end program, compiled by the kxc of a
# build, each followed by "KXINPUT:" and its input text. Written to OUT (a directory outside
# the tree: the seeds follow the compiler, so they are made afresh rather than kept).
# Usage: bash fuzz/seed_paths.sh BUILD-DIR OUT
set -eu
cd "$(dirname "$0")/.."
build=$1
out=$2
kxc=$build/compiler/kxc
mkdir -p "$out"
count=0
seed() {  # seed NAME SOURCE INPUT-FILE
  local bin="$out/$1"
  if "$kxc" -o "$bin.tmp" "$2" >/dev/null 2>&1; then
    { cat "$bin.tmp"; printf 'KXINPUT:'; [ -f "$3" ] && cat "$3"; } > "$bin"
    count=$((count + 1))
  fi
  rm -f "$bin.tmp"
}
for src in examples/*.kx; do
  name=$(basename "$src" .kx)
  seed "example_$name" "$src" "examples/$name.in"
done
for src in tests/e2e/*/*/prog.kx; do
  dir=$(dirname "$src")
  seed "e2e_$(basename "$(dirname "$dir")")_$(basename "$dir")" "$src" "$dir/input.txt"
done
echo "fuzz_paths seeds: $count programs in $out"
