#!/usr/bin/env bash
# build/bin holds every program, and each of them runs from there.
# Usage: bin_test.sh <build directory> <version>
set -u
bin="$1/bin"
status=0
for program in kxc kxrun kxdb kxscale kxgrade kxls; do
  if [ ! -x "$bin/$program" ]; then
    echo "$bin/$program is missing"
    status=1
    continue
  fi
  got=$("$bin/$program" --version 2>&1)
  if [ "$got" != "$program (kx) $2" ]; then
    echo "$bin/$program --version printed: $got"
    status=1
  fi
done
[ $status -eq 0 ] && echo "build/bin holds the six programs"
exit $status
