#!/usr/bin/env bash
# Grades a class as a Slurm job array: array task K of N grades the K-th of N parts of the
# sorted submissions into PARTS/partK.json. Merge the parts once every task has ended:
#
#   job=$(sbatch --parsable --array=1-16 examples/grading/shard-slurm.sh TASK SUBMISSIONS PARTS)
#   sbatch --dependency=afterok:$job --wrap "kxgrade --merge --json report.json PARTS/part*.json"
#
# TASK, SUBMISSIONS and PARTS must be on a file system every node sees. Each task grades with
# the CPUs Slurm gave it.
#SBATCH --job-name=kxgrade
#SBATCH --cpus-per-task=2
#SBATCH --output=kxgrade-%A-%a.log
set -u
if [ $# -ne 3 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
  echo "usage: sbatch --array=1-N $0 TASK SUBMISSIONS PARTS" >&2
  exit 2
fi
mkdir -p "$3"
kxgrade "$1" "$2" --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" -j "${SLURM_CPUS_PER_TASK:-1}" \
  --json "$3/part$SLURM_ARRAY_TASK_ID.json"
status=$?
# 1 means some submission failed: the part is complete. 2 and above are faults.
[ "$status" -le 1 ]
