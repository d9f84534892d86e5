#!/usr/bin/env bash
# Every long option a program's --help lists is in its man page, and every long option the
# man page describes is in --help.
# Usage: man_help_test.sh <man directory> <program path>...
set -u
man_dir="$1"
shift
options() { grep -o -- '--[a-z][a-z-]*' | sort -u; }
status=0
for program in "$@"; do
  name=$(basename "$program")
  help=$("$program" --help 2>&1 | options)
  # roff writes a minus sign as \-.
  page=$(sed 's/\\-/-/g' "$man_dir/$name.1" | options)
  only_help=$(comm -23 <(echo "$help") <(echo "$page") | tr '\n' ' ')
  only_page=$(comm -13 <(echo "$help") <(echo "$page") | tr '\n' ' ')
  if [ -n "$only_help" ]; then
    echo "$name: in --help but not in $name(1): $only_help"
    status=1
  fi
  if [ -n "$only_page" ]; then
    echo "$name: in $name(1) but not in --help: $only_page"
    status=1
  fi
done
[ $status -eq 0 ] && echo "the man pages and --help list the same long options"
exit $status
