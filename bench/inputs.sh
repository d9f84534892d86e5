# Shared by the benchmark scripts (sourced): generated program inputs with fixed seeds, and
# callgrind's count of host instructions.

# ir COMMAND...: the instructions (Ir) the command executes, by callgrind; its standard input
# is the caller's.
ir() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected :/ {print $4}'
}

# gen KIND N: writes an input text for the program kind with n elements to standard output.
gen() {
  python3 - "$1" "$2" <<'PY'
import random, sys
kind, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(12345 + n)
ints = lambda k, lo, hi: [rng.randint(lo, hi) for _ in range(k)]
lst = lambda a: "[" + " ".join(map(str, a)) + "]"
if kind == "ints":
    print(lst(ints(n, -1000, 1000)))
elif kind == "list":
    order = list(range(n)); rng.shuffle(order)
    nxt = [0] * n
    for j in range(n):
        nxt[order[j]] = order[j + 1] if j + 1 < n else order[j]
    print(lst(nxt))
elif kind == "matrix":
    for _ in range(2):
        print("[" + "\n ".join(lst(ints(n, -9, 9)) for _ in range(n)) + "]")
PY
}
