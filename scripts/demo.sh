#!/usr/bin/env bash
# Installs what is missing, builds the programs, then compiles an example program with kxc
# and runs it with kxrun on its sample input, then measures its growth with kxscale.
set -eu
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# A first build here leaves the tests out (they need more packages; scripts/test.sh adds
# them); an existing build keeps its choice.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja >/dev/null
else
  cmake -S . -B build -G Ninja -DKX_TESTS=OFF >/dev/null
fi
ninja -C build
example=examples/prefix_sums_doubling
if [ -x build/bin/kxc ] && [ -x build/bin/kxrun ] && [ -f $example.kx ]; then
  echo "== $example.kx, input: $(tr '\n' ' ' < $example.in)"
  build/bin/kxc -o build/example.kxb $example.kx
  build/bin/kxrun build/example.kxb < $example.in
  if [ -x build/bin/kxscale ]; then
    echo "== how its work and time grow with n (random inputs)"
    build/bin/kxscale build/example.kxb --sizes 16..4096
  fi
else
  echo "built; the compiler and runner are not complete yet, so no example was run"
fi
