#!/usr/bin/env bash
# Every man page renders without a single warning from groff (all warnings enabled).
# Usage: man_pages_test.sh <man page>...
set -eu
if ! command -v groff >/dev/null; then
  echo "skipped: groff is needed (install the Debian package groff-base)"
  exit 77
fi
status=0
for page in "$@"; do
  warnings=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null) || { echo "$page: groff failed"; status=1; }
  if [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  fi
  # The page is not empty: its NAME section names the program.
  name=$(basename "${page%.*}")
  if ! groff -man -Tutf8 "$page" 2>/dev/null | grep -Eq "^ *$name +- "; then
    echo "$page: no NAME line for $name"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$# man pages render without warnings"
exit $status
