#!/usr/bin/env bash
# Host instructions per unit of work of whole kxrun runs: callgrind's instruction count (Ir)
# of `kxrun -x prog < input` divided by the W that a plain run of the same input prints.
# Inputs are generated here (fixed seeds), so every run sees the same programs and inputs.
#
# Usage: bash bench/ir_per_work.sh [build-dir] [scale]
#   scale (default 1) divides every size by that factor, for a quicker look; the table of
#   record uses scale 1. Also measured: the pardo fill over 10^7 threads (peak memory and
#   CPU seconds from /usr/bin/time -v, without callgrind) and native prefix sums.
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

compile() { "$kxc" -o "$work/$2.bin" "$1" >/dev/null; }

# Host instructions of a run that does nothing: starting the process, loading and ending.
# The last column leaves them out, so that small runs show what their W and T cost.
printf 'output int s;\ns = 0;\n' > "$work/empty.kx"
compile "$work/empty.kx" empty
start_ir=$(ir "$kxrun" -x "$work/empty.bin" < /dev/null)

# row NAME PROGRAM INPUT-FILE: prints name, W, T, Ir, Ir/W, Ir/(W+T) and (Ir - start)/(W+T).
row() {
  local name=$1 prog=$2 input=$3
  compile "$prog" "$name"
  local wt w t count
  wt=$("$kxrun" "$work/$name.bin" < "$input" | tail -n 1)
  w=$(echo "$wt" | awk '{print $2}')
  t=$(echo "$wt" | awk '{print $3}')
  count=$(ir "$kxrun" -x "$work/$name.bin" < "$input")
  awk -v n="$name" -v w="$w" -v t="$t" -v ir="$count" -v s="$start_ir" \
    'BEGIN { printf "%-28s %12d %8d %14.0f %8.1f %8.1f %8.1f\n", n, w, t, ir, ir / w, ir / (w + t), (ir - s) / (w + t) }'
}

s() { echo $(( $1 / scale )); }

echo "start (an empty program): $start_ir Ir"
printf "%-28s %12s %8s %14s %8s %8s %8s\n" case W T Ir Ir/W "Ir/(W+T)" "-start"
n=$(s 65536);  gen ints "$n" > "$work/psd.in";  row "prefix_sums_doubling n=$n" examples/prefix_sums_doubling.kx "$work/psd.in"
n=$(s 262144); gen ints "$n" > "$work/st.in";   row "sum_tree n=$n" examples/sum_tree.kx "$work/st.in"
n=$(( 64 / (scale > 4 ? 4 : scale) )); gen matrix "$n" > "$work/mm.in"; row "matrix_multiply n=$n" examples/matrix_multiply.kx "$work/mm.in"
n=$(s 32768);  gen list "$n" > "$work/lr.in";   row "list_ranking n=$n" examples/list_ranking.kx "$work/lr.in"
n=$(s 2048);   gen ints "$n" > "$work/oe.in";   row "odd_even_sort n=$n" examples/odd_even_sort.kx "$work/oe.in"
n=$(s 16384);  gen ints "$n" > "$work/bs.in";   row "bitonic_sort n=$n" examples/bitonic_sort.kx "$work/bs.in"
n=$(s 262144); gen ints "$n" > "$work/seq.in";  row "seq_sum n=$n" bench/programs/seq_sum.kx "$work/seq.in"
for n in 1000 10000 100000; do
  n=$(s $n); m=300
  echo "$m $n" > "$work/er.in"
  row "early_return n=$n m=$m" bench/programs/early_return.kx "$work/er.in"
  row "early_return_control n=$n" bench/programs/early_return_control.kx "$work/er.in"
done
for n in 1000 10000 100000; do
  n=$(s $n); gen ints "$n" > "$work/br.in"
  row "branch_untaken n=$n" bench/programs/branch_untaken.kx "$work/br.in"
  row "branch_taken n=$n" bench/programs/branch_taken.kx "$work/br.in"
done

echo
# Forking and joining: the difference of two runs of ten pardo statements with empty bodies,
# per thread started.
fj_ir() {
  echo "$1" > "$work/fj.in"
  ir "$kxrun" -x "$work/fj.bin" < "$work/fj.in"
}
compile bench/programs/fork_join.kx fj
n1=$(s 10000); n2=$(s 100000)
a=$(fj_ir "$n1"); b=$(fj_ir "$n2")
awk -v a="$a" -v b="$b" -v n1="$n1" -v n2="$n2" \
  'BEGIN { printf "fork + join: %.1f Ir per thread (ten pardo over n = %d and %d)\n", (b - a) / (10 * (n2 - n1)), n1, n2 }'

echo
echo "native prefix sums (bench/native/prefix_sums.cpp), n=65536, same algorithm:"
g++ -O2 -o "$work/native" bench/native/prefix_sums.cpp
gen ints 65536 > "$work/psn.in"
total=$(ir "$work/native" < "$work/psn.in")
io=$(ir "$work/native" --read-only < "$work/psn.in")
echo "native Ir whole run $total, input and output only $io, computation $((total - io))"

echo
n=10000000
echo "$n" > "$work/fill.in"
compile bench/programs/pardo_fill.kx fill
echo "pardo fill n=$n (kxrun -x, /usr/bin/time -v):"
/usr/bin/time -v "$kxrun" -x "$work/fill.bin" < "$work/fill.in" 2> "$work/time.txt" >/dev/null || true
grep -E "Maximum resident|User time|System time|Exit status" "$work/time.txt"
