#!/bin/sh
# One task of a Slurm job array: converts its chunk of a list of frames with
# one cmyg2psd --batch, and keeps the batch's messages and its failures in
# files of its own. Task K takes lines K*CHUNK+1 to (K+1)*CHUNK of LIST.
#
#   sbatch --array=0-$((TASKS - 1)) convert_array.sh LIST CHUNK OUTPUT_DIR LOG_DIR [cmyg2psd options]
#
# (submit.sh works out TASKS and submits the collecting job after it.)
# Writes LOG_DIR/JOB/task-K.log, all the batch printed, its last line
# "converted N of M", and LOG_DIR/JOB/task-K.failed, the lines of the frames
# that failed ("frame.raw: error: ..."). The task ends with status 1 when a
# frame of its chunk failed, so Slurm shows it FAILED.
# Environment: CMYG2PSD, the program (default: cmyg2psd on the PATH).
#
# Change the lines below for your cluster, or override them on the sbatch
# command line or with SBATCH_PARTITION, SBATCH_TIMELIMIT, SBATCH_ACCOUNT.
#SBATCH --job-name=cmyg2psd
#SBATCH --cpus-per-task=1
#SBATCH --time=01:00:00
#SBATCH --output=slurm-%A_%a.out
set -eu
if [ $# -lt 4 ]; then
  echo "usage: sbatch --array=0-N convert_array.sh LIST CHUNK OUTPUT_DIR LOG_DIR [cmyg2psd options]" >&2
  exit 2
fi
list=$1
chunk=$2
output_dir=$3
log_dir=$4
shift 4
task=${SLURM_ARRAY_TASK_ID:?not a task of a job array: submit with sbatch --array}
logs=$log_dir/${SLURM_ARRAY_JOB_ID:?not a task of a job array}
case $chunk in '' | *[!0-9]* | 0*) echo "CHUNK must be a positive number, not '$chunk'" >&2; exit 2 ;; esac
mkdir -p "$logs" "$output_dir"

first=$((task * chunk + 1))
last=$((first + chunk - 1))
if ! sed -n "${first},${last}p;${last}q" "$list" | grep -q .; then
  # Past the end of the list (an array larger than it): nothing to do, said
  # as the batch says it.
  echo "converted 0 of 0" >"$logs/task-$task.log"
  : >"$logs/task-$task.failed"
  exit 0
fi
# --common-status: the task's status says whether every frame was written.
# The threads are the CPUs Slurm gave the task.
status=0
sed -n "${first},${last}p;${last}q" "$list" |
  "${CMYG2PSD:-cmyg2psd}" --batch=- --common-status --quiet --threads="${SLURM_CPUS_PER_TASK:-1}" \
    --output-dir="$output_dir" "$@" >"$logs/task-$task.log" 2>&1 || status=$?
grep ': error: ' "$logs/task-$task.log" >"$logs/task-$task.failed" || true
exit "$status"
