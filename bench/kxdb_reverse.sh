#!/usr/bin/env bash
# What going back one step costs in kxdb: the user seconds of a run of 1,000 threads to its
# end, and of the same run followed by reverse-stepi (one replay of the run from its start),
# and their difference, the reverse step itself.
#
# Usage: bash bench/kxdb_reverse.sh [build-dir] [rounds]
#   rounds (default 50000, about 10^6 steps) sets the length of the run.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-50000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/compiler/kxc" -o "$work/p.bin" bench/programs/thousand_threads.kx
echo "$rounds" > "$work/p.in"

user() {
  /usr/bin/time -f %U "$@" 2>&1 >/dev/null | tail -n 1
}

kxdb=$build/debugger/kxdb
T=$("$kxdb" --batch --color=never -ex run -ex 'info wt' "$work/p.bin" "$work/p.in" | sed -n 's/^T: //p')
u0=$(user "$kxdb" --batch -ex run "$work/p.bin" "$work/p.in")
u1=$(user "$kxdb" --batch -ex run -ex reverse-stepi "$work/p.bin" "$work/p.in")
awk -v t="$T" -v u0="$u0" -v u1="$u1" 'BEGIN {
  printf "%-12s %10s %14s %14s\n", "T", "run s", "run + back s", "reverse-stepi s"
  printf "%-12s %10.2f %14.2f %14.2f\n", t, u0, u1, u1 - u0 }'
