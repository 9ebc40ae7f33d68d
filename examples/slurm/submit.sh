#!/bin/sh
# Submits the conversion of a list of frames as a Slurm job array of
# convert_array.sh, CHUNK frames a task, and after it a job of
# collect_failures.sh that writes every failure to one file.
#
#   submit.sh LIST CHUNK OUTPUT_DIR [cmyg2psd options]
#
# LIST holds one frame a line, as paths seen from the compute nodes (or
# relative to this directory, where the jobs start). Logs go under
# CMYG_LOG_DIR (default cmyg2psd-logs), one directory a job. Extra sbatch
# options (partition, account, time) come from SBATCH_* variables or the
# #SBATCH lines of convert_array.sh and collect_failures.sh. Prints the job
# ids and where to look.
set -eu
if [ $# -lt 3 ]; then
  echo "usage: submit.sh LIST CHUNK OUTPUT_DIR [cmyg2psd options]" >&2
  exit 2
fi
list=$1
chunk=$2
output_dir=$3
shift 3
here=$(dirname "$0")
log_dir=${CMYG_LOG_DIR:-cmyg2psd-logs}
case $chunk in '' | *[!0-9]* | 0*) echo "CHUNK must be a positive number, not '$chunk'" >&2; exit 2 ;; esac
frames=$(awk 'END { print NR }' "$list")
[ "$frames" -gt 0 ] || { echo "no frames in $list" >&2; exit 1; }
tasks=$(((frames + chunk - 1) / chunk))

array=$(sbatch --parsable --array=0-$((tasks - 1)) "$here/convert_array.sh" "$list" "$chunk" "$output_dir" "$log_dir" "$@")
array=${array%%;*}
echo "job array $array: $frames frames in $tasks tasks of at most $chunk"
mkdir -p "$log_dir/$array"
# afterany: the list is made whatever became of the tasks.
collect=$(sbatch --parsable --dependency="afterany:$array" --output="$log_dir/$array/failures.txt" \
  "$here/collect_failures.sh" "$list" "$chunk" "$log_dir/$array")
echo "job ${collect%%;*} writes the failures to $log_dir/$array/failures.txt"
