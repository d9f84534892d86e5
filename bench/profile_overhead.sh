#!/usr/bin/env bash
# What keeping the W/T profile costs: callgrind's instruction count (Ir) and the user seconds
# of whole kxrun runs, without and with --profile (written to a file), and their ratios.
# Inputs are generated here with fixed seeds.
#
# Usage: bash bench/profile_overhead.sh [build-dir] [scale]
#   scale (default 1) divides every size by that factor, for a quicker look.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
scale=${2:-1}
kxc=$build/compiler/kxc
kxrun=$build/runner/kxrun
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/inputs.sh
source bench/inputs.sh

user() {
  /usr/bin/time -f %U "$@" 2>&1 >/dev/null | tail -n 1
}

# row NAME PROGRAM INPUT-FILE
row() {
  local name=$1 prog=$2 input=$3
  "$kxc" -o "$work/p.bin" "$prog" >/dev/null
  local i0 i1 u0 u1
  i0=$(ir "$kxrun" -x "$work/p.bin" < "$input")
  i1=$(ir "$kxrun" -x --profile="$work/p.prof" "$work/p.bin" < "$input")
  u0=$(user "$kxrun" -x "$work/p.bin" < "$input")
  u1=$(user "$kxrun" -x --profile="$work/p.prof" "$work/p.bin" < "$input")
  awk -v n="$name" -v i0="$i0" -v i1="$i1" -v u0="$u0" -v u1="$u1" 'BEGIN {
    printf "%-28s %14.0f %14.0f %6.2f %8.2f %8.2f %6.2f\n", n, i0, i1, i1 / i0, u0, u1, (u0 > 0 ? u1 / u0 : 0) }'
}

s() { echo $(( $1 / scale )); }

printf "%-28s %14s %14s %6s %8s %8s %6s\n" case "Ir plain" "Ir profile" ratio "user s" "profile" ratio
n=$(s 65536);  gen ints "$n" > "$work/a.in"; row "prefix_sums_doubling n=$n" examples/prefix_sums_doubling.kx "$work/a.in"
n=$(s 262144); gen ints "$n" > "$work/a.in"; row "sum_tree n=$n" examples/sum_tree.kx "$work/a.in"
n=$(s 32768);  gen list "$n" > "$work/a.in"; row "list_ranking n=$n" examples/list_ranking.kx "$work/a.in"
n=$(s 2048);   gen ints "$n" > "$work/a.in"; row "odd_even_sort n=$n" examples/odd_even_sort.kx "$work/a.in"
n=$(s 16384);  gen ints "$n" > "$work/a.in"; row "bitonic_sort n=$n" examples/bitonic_sort.kx "$work/a.in"
n=$(s 262144); gen ints "$n" > "$work/a.in"; row "seq_sum n=$n (sequential)" bench/programs/seq_sum.kx "$work/a.in"
