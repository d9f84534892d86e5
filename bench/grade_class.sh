#!/usr/bin/env bash
# kxgrade on a generated class of 200 submissions, against the same work done by kxc and kxrun
# directly: submissions per minute, and the grader's overhead as the ratio of CPU seconds
# (user + system, the children included) and of wall-clock seconds.
#
# Usage: bash bench/grade_class.sh [build-dir] [submissions] [workers]
#   (defaults: build, 200, 2). The class mixes, out of every 20 submissions: 10 correct (a
#   balanced tree, W = O(n)), 4 wrong, 3 slow (O(n^2) work), 2 endless (ended by the default
#   limit of T = 10^8) and 1 that stops with a run-time error. Each is graded on 4 tests of up
#   to 4096 numbers. The direct runs compile each submission with kxc and run every test with
#   kxrun under the same step and work limits, comparing the output with cmp, with the same
#   number of workers (xargs -P). Inputs come from fixed seeds.
set -eu
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
count=${2:-200}
workers=${3:-2}
kxgrade=$build/grade/kxgrade
kxc=$build/compiler/kxc
kxrun=$build/runner/kxrun
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. bench/inputs.sh

cd "$work"
mkdir class
cat > correct.kx <<'KX'
#mode EREW
void reduce(int X[_], int n) {
  if (n > 1) {
    int pairs = n / 2;
    int Y[n - pairs];
    pardo (i : pairs) {
      if (X[2 * i] > X[2 * i + 1])
        Y[i] = X[2 * i];
      else
        Y[i] = X[2 * i + 1];
    }
    if (n % 2 == 1)
      Y[pairs] = X[n - 1];
    reduce(Y, n - pairs);
    X[0] = Y[0];
  }
}
input int A[_];
int n = A.size;
output int M;
int B[n];
pardo (i : n)
  B[i] = A[i];
reduce(B, n);
M = B[0];
KX
cat > wrong.kx <<'KX'
#mode EREW
input int A[_];
output int M;
M = A[0];
KX
cat > slow.kx <<'KX'
#mode EREW
input int A[_];
int n = A.size;
output int M;
M = A[0];
int i = 0;
while (i < n) {
  int j = 0;
  int top = 1;
  while (j < n) {
    if (A[j] > A[i])
      top = 0;
    j = j + 1;
  }
  if (top == 1)
    M = A[i];
  i = i + 1;
}
KX
cat > endless.kx <<'KX'
#mode EREW
input int A[_];
output int M;
int k = 0;
while (k >= 0)
  k = k + 1 - 1;
KX
cat > crashing.kx <<'KX'
#mode EREW
input int A[_];
output int M;
M = A[A.size];
KX
kinds=(correct correct correct correct correct correct correct correct correct correct
       wrong wrong wrong wrong slow slow slow endless endless crashing)
for i in $(seq -w 1 "$count"); do
  kind=${kinds[$((10#$i % 20))]}
  mkdir "class/s$i"
  { echo "// submission $i ($kind)"; cat "$kind.kx"; } > "class/s$i/max.kx"
done

{
  echo 'name = "tree maximum"'
  echo 'source = "max.kx"'
  echo 'mode = "EREW"'
} > task.toml
t=0
for n in 8 512 2048 4096; do
  t=$((t + 1))
  gen ints "$n" > "test$t.in"
  python3 -c "import sys; print(max(map(int, open('test$t.in').read().strip('[]\n').split())))" > "test$t.out"
  printf '[[test]]\ninput_file = "test%d.in"\noutput_file = "test%d.out"\n' "$t" "$t" >> task.toml
done

# One submission directly: compile, then every test under the grader's default limits.
cat > direct.sh <<SH
#!/usr/bin/env bash
dir=\$1
"$kxc" "\$dir/max.kx" -o "\$dir/max.kxb" >/dev/null 2>&1 || exit 0
for t in 1 2 3 4; do
  "$kxrun" --max-steps 100000000 --max-work 10000000000 --max-memory 512M "\$dir/max.kxb" < test\$t.in > "\$dir/out\$t" 2>/dev/null
  head -n 1 "\$dir/out\$t" | cmp -s - test\$t.out
done
exit 0
SH
chmod +x direct.sh

measure() {  # measure LABEL COMMAND...: prints "LABEL wall cpu"
  local label=$1
  shift
  /usr/bin/time -f "$label %e %U %S" "$@" > /dev/null 2> time.txt || true
  tail -n 1 time.txt | awk '{ printf "%s %.2f %.2f\n", $1, $2, $3 + $4 }'
}
graded=$(measure kxgrade "$kxgrade" task.toml class -j "$workers" --json report.json)
direct=$(measure direct sh -c "ls -d class/s* | xargs -P $workers -n 1 ./direct.sh")
passed=$(python3 -c "import json; r = json.load(open('report.json')); print(r['passed'], 'of', r['total'])")

echo "$count submissions, -j $workers: $passed passed"
echo "$graded" | awk -v c="$count" '{ printf "kxgrade        %7.2f s wall %7.2f s CPU   %7.1f submissions per minute\n", $2, $3, 60 * c / $2 }'
echo "$direct" | awk -v c="$count" '{ printf "kxc + kxrun    %7.2f s wall %7.2f s CPU   %7.1f submissions per minute\n", $2, $3, 60 * c / $2 }'
printf '%s\n%s\n' "$graded" "$direct" | awk 'NR == 1 { w = $2; c = $3 } NR == 2 { printf "overhead       %7.2fx wall %7.2fx CPU (goal <= 1.3x)\n", w / $2, c / $3 }'
