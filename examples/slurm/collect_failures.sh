#!/bin/sh
# After a job array of convert_array.sh: lists every frame that failed, each
# task's chunk whose batch never finished (cancelled, timed out, node lost),
# and the whole count. Runs anywhere the log directory is seen, by hand or
# as a job that depends on the array (submit.sh submits it so).
#
#   collect_failures.sh LIST CHUNK LOG_DIR/JOB
#
# Prints the failures ("frame.raw: error: ..."), a line for each task without
# its summary, then "converted N of M" over the list; ends with 0 when
# every frame was written, 1 otherwise.
#SBATCH --job-name=cmyg2psd-collect
#SBATCH --cpus-per-task=1
#SBATCH --time=00:10:00
set -eu
if [ $# -ne 3 ]; then
  echo "usage: collect_failures.sh LIST CHUNK LOG_DIR/JOB" >&2
  exit 2
fi
list=$1
chunk=$2
logs=$3
case $chunk in '' | *[!0-9]* | 0*) echo "CHUNK must be a positive number, not '$chunk'" >&2; exit 2 ;; esac
lines=$(awk 'END { print NR }' "$list")
tasks=$(((lines + chunk - 1) / chunk))

# Frames are the non-empty lines, as the batch counts them.
frames=0
converted=0
unfinished=0
task=0
while [ "$task" -lt "$tasks" ]; do
  first=$((task * chunk + 1))
  last=$((first + chunk - 1))
  [ "$last" -le "$lines" ] || last=$lines
  summary=$(grep -E '^converted [0-9]+ of [0-9]+$' "$logs/task-$task.log" 2>/dev/null | tail -n 1) || true
  if [ -n "$summary" ]; then
    cat "$logs/task-$task.failed" 2>/dev/null || grep ': error: ' "$logs/task-$task.log" || true
    read -r _ written _ total <<SUMMARY
$summary
SUMMARY
    converted=$((converted + written))
    frames=$((frames + total))
  else
    echo "task $task: no summary, lines $first to $last of $list not accounted for (see $logs/task-$task.log and its Slurm output)"
    unfinished=$((unfinished + 1))
    frames=$((frames + $(sed -n "${first},${last}p" "$list" | grep -c . || true)))
  fi
  task=$((task + 1))
done
[ "$unfinished" -eq 0 ] || echo "$unfinished of $tasks tasks did not finish"
echo "converted $converted of $frames"
[ "$converted" -eq "$frames" ]
