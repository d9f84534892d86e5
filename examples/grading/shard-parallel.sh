#!/usr/bin/env bash
# Grades a class in SHARDS parts spread over machines with GNU parallel, then merges the parts
# into the report one run would give: its text on standard output, its JSON in REPORT.
#
#   examples/grading/shard-parallel.sh TASK SUBMISSIONS REPORT SHARDS [SSHLOGIN...]
#
# Each SSHLOGIN is a host as GNU parallel's --sshlogin takes it ("4/alice@node1" runs up to 4
# shards there at once); none, or ":", is this machine. Every host must see this folder, TASK,
# SUBMISSIONS and the folder of REPORT at the same paths (a shared folder) and have kxgrade on
# its PATH; each shard runs in this folder.
# Each shard grades with as many workers as its host has cores.
#
# Exit status: kxgrade's for the merged report (0 all passed, 1 some failed), or 2 when a
# shard could not grade (a bad task file, a reference that fails its own task, a host down).
set -euo pipefail
if [ $# -lt 4 ]; then
  echo "usage: $0 TASK SUBMISSIONS REPORT SHARDS [SSHLOGIN...]" >&2
  exit 2
fi
task=$1         # as given: the report names submissions relative to this folder, on every host
submissions=$2
report=$3
shards=$4
shift 4
logins=("$@")
[ ${#logins[@]} -gt 0 ] || logins=(:)

parts=$(realpath "$(dirname "$report")")/.$(basename "$report").parts
rm -rf "$parts"
mkdir -p "$parts"
trap 'rm -rf "$parts"' EXIT
hosts=()
for login in "${logins[@]}"; do hosts+=(--sshlogin "$login"); done

# A shard that finds failing submissions exits 1: that is a result, not a fault.
if ! seq 1 "$shards" | parallel "${hosts[@]}" --workdir . --halt now,fail=1 \
    "kxgrade '$task' '$submissions' --shard {}/$shards --json '$parts/part{}.json' >/dev/null; [ \$? -le 1 ]"; then
  echo "$0: a shard could not grade its part" >&2
  exit 2
fi
kxgrade --merge --json "$report" "$parts"/part*.json
