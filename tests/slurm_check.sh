#!/bin/sh
# Runs the Slurm job-array recipe of examples/slurm on a real one-node
# cluster: munged, slurmctld and slurmd of the test's own on the loopback,
# with their key, socket, configuration, state, spool, PID and log files in
# the scratch directory and free ports, so nothing of the system's Slurm or
# munge is read or touched. 25 frames in chunks of 4, two of them broken
# (one truncated, one named in the list but gone): the 23 pictures are byte
# for byte those of single runs, the collecting job names the two failures
# alone, the tasks that held them end FAILED and the others COMPLETED. Then
# the same list again in chunks of 8, held, with one task cancelled before
# it ran: the collection names that task's lines as not accounted for. The
# daemons are stopped by their PIDs, on failure too, after their logs are
# shown. Without munge or Slurm the test is skipped (exit 77), except in CI.
# Usage: slurm_check.sh EXAMPLES_SLURM_DIR CMYG2PSD CMYG-SIMULATE
set -eu
recipe=$1
converter=$2
simulate=$3

missing() {
  case "${CI:-}" in
    '' | 0 | false) echo "$1 is missing: the Slurm job-array recipe not checked"; exit 77 ;;
    *) echo "$1 is missing, and CI must run the Slurm job-array recipe"; exit 1 ;;
  esac
}
[ -x /usr/sbin/munged ] || missing "munged (Debian package munge)"
command -v munge >/dev/null || missing "munge (Debian package munge)"
[ -x /usr/sbin/slurmctld ] || missing "slurmctld (Debian package slurmctld)"
[ -x /usr/sbin/slurmd ] || missing "slurmd (Debian package slurmd)"
for client in sbatch squeue scontrol scancel sinfo; do
  command -v $client >/dev/null || missing "$client (Debian package slurm-client)"
done

# Nothing of an enclosing Slurm job (or of the user's settings) steers the
# clients here.
for name in $(env | sed -n 's/^\(S\(LURM\|BATCH\|QUEUE\|INFO\)_[A-Za-z0-9_]*\)=.*/\1/p'); do
  unset "$name"
done

work=$(mktemp -d)
jobs=
munged_pid=
slurmctld_pid=
slurmd_pid=
# A daemon is given 10 s to leave after SIGTERM, then killed.
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  waited=0
  while kill -0 "$1" 2>/dev/null && [ $waited -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
stop() {
  # Jobs still there (a failed run) go first, so no step outlives slurmd.
  if [ -n "$slurmctld_pid" ] && [ -n "$jobs" ]; then
    # shellcheck disable=SC2086 # a list of job ids
    timeout 20 scancel $jobs 2>/dev/null || true
  fi
  stop_pid "$slurmd_pid"
  stop_pid "$slurmctld_pid"
  stop_pid "$munged_pid"
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 1' HUP INT TERM
converter=$(cd "$(dirname "$converter")" && pwd)/$(basename "$converter")
simulate=$(cd "$(dirname "$simulate")" && pwd)/$(basename "$simulate")
recipe=$(cd "$recipe" && pwd)
mkdir -p "$work/munge" "$work/state" "$work/spool" "$work/run/frames" "$work/single"

show_logs() {
  for log in munged.log slurmctld.log slurmd.log; do
    echo "--- $log:"
    cat "$work/$log" 2>/dev/null || true
  done
}

# munged: a key of the test's own, readable by its owner alone, and its
# socket in the scratch directory, whose directories munged wants open to
# all for search; Slurm's clients and daemons reach it through AuthInfo
# below.
socket=$work/munge/socket
chmod 711 "$work" "$work/munge"
dd if=/dev/urandom of="$work/munge/key" bs=1024 count=1 2>/dev/null
chmod 600 "$work/munge/key"
/usr/sbin/munged --foreground --socket="$socket" --key-file="$work/munge/key" --pid-file="$work/munge/pid" \
  --seed-file="$work/munge/seed" --log-file="$work/munge/log" >"$work/munged.log" 2>&1 &
munged_pid=$!
tries=0
until munge -n --socket="$socket" >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ $tries -ge 100 ] || ! kill -0 "$munged_pid" 2>/dev/null; then
    echo "munged did not start:"; show_logs; exit 1
  fi
  sleep 0.1
done

# The daemons run as the current user (root in CI); the jobs too.
user=$(id -un)
host=$(uname -n | cut -d. -f1)
cpus=$(nproc)
[ "$cpus" -le 2 ] || cpus=2
export SLURM_CONF="$work/slurm.conf"
: >"$work/plugstack.conf"
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
start_slurm() {
  ctld_port=$(free_port)
  slurmd_port=$(free_port)
  [ "$ctld_port" != "$slurmd_port" ] || return 1
  cat >"$SLURM_CONF" <<CONFIG
ClusterName=cmygtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
PlugStackConfig=$work/plugstack.conf
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
MpiDefault=none
ReturnToService=2
MinJobAge=3600
NodeName=cmyg1 NodeAddr=127.0.0.1 NodeHostname=$host CPUs=$cpus State=UNKNOWN
PartitionName=frames Nodes=cmyg1 Default=YES MaxTime=30 State=UP
CONFIG
  /usr/sbin/slurmctld -D -c -f "$SLURM_CONF" >/dev/null 2>&1 &
  slurmctld_pid=$!
  /usr/sbin/slurmd -D -N cmyg1 -f "$SLURM_CONF" >/dev/null 2>&1 &
  slurmd_pid=$!
  # Up when the node is idle; a port taken meanwhile means another try.
  tries=0
  while [ $tries -lt 300 ]; do
    state=$(timeout 10 sinfo -h -n cmyg1 -o %T 2>/dev/null) || state=
    [ "$state" != idle ] || return 0
    if ! kill -0 "$slurmctld_pid" 2>/dev/null || ! kill -0 "$slurmd_pid" 2>/dev/null; then break; fi
    tries=$((tries + 1))
    sleep 0.1
  done
  stop_pid "$slurmd_pid"
  slurmd_pid=
  stop_pid "$slurmctld_pid"
  slurmctld_pid=
  return 1
}
started=false
for _ in 1 2 3; do
  if start_slurm; then started=true; break; fi
done
$started || { echo "slurmctld and slurmd did not bring the node up:"; show_logs; exit 1; }

# 25 frames of both built-in sizes and several scenes, one name with a
# space; a truncated frame in the second chunk and a frame gone from the
# archive in the fifth.
cd "$work/run"
i=1
while [ $i -le 25 ]; do
  name=$(printf 'frames/f%02d.raw' $i)
  case $i in
    6) name=frames/truncated.raw ;;
    9) name="frames/with space.raw" ;;
    19) name=frames/missing.raw ;;
  esac
  case $i in
    6 | 19) ;;
    *)
      case $((i % 4)) in
        0) "$simulate" chart "$name" ;;
        1) "$simulate" -g:1 gradient "$name" ;;
        2) "$simulate" -l:$((i * 80)),900,$((2000 - i * 60)) flat "$name" ;;
        3) "$simulate" -g:1 -l:1500,$((i * 70)),300 flat "$name" ;;
      esac >/dev/null
      cp "$name" "$work/single/"
      ;;
  esac
  echo "$name" >>frames.txt
  i=$((i + 1))
done
"$simulate" chart frames/whole.raw >/dev/null
head -c 1000000 frames/whole.raw >frames/truncated.raw
rm frames/whole.raw

export CMYG2PSD="$converter"
# The recipe's own time limit is an hour; as the docs say, sbatch's
# variables override its #SBATCH lines.
export SBATCH_TIMELIMIT=00:10:00
fail() {
  echo "$1"
  echo "submitted: $submitted"
  for file in cmyg2psd-logs/*/* slurm-*.out; do
    [ -f "$file" ] && { echo "--- $file:"; cat "$file"; }
  done
  echo "--- jobs:"
  timeout 10 scontrol -o show job 2>&1 || true
  echo "--- node:"
  timeout 10 scontrol show node cmyg1 2>&1 || true
  show_logs
  exit 1
}
# Done when the queue no longer holds the job (pending, running or
# completing), within 120 s.
wait_for() {
  tries=0
  while [ $tries -lt 1200 ]; do
    left=$(timeout 10 squeue -h -j "$1" -o %i 2>/dev/null) || left=unknown
    [ -n "$left" ] || return 0
    tries=$((tries + 1))
    sleep 0.1
  done
  fail "job $1 still in the queue after 120 s: $left"
}

# Runs submit.sh with these arguments; sets array and collect to its jobs.
submitted=
submit() {
  submitted=$(timeout 60 "$recipe/submit.sh" "$@" 2>&1) || fail "submit.sh $* failed"
  array=$(printf '%s\n' "$submitted" | sed -n 's/^job array \([0-9]*\): .*/\1/p')
  collect=$(printf '%s\n' "$submitted" | sed -n 's/^job \([0-9]*\) writes the failures to .*/\1/p')
  if [ -z "$array" ] || [ -z "$collect" ]; then fail "submit.sh did not name its jobs"; fi
  jobs="$jobs $array $collect"
}
# What each task of the array became: "TASK STATE EXIT", in task order.
task_states() {
  timeout 10 scontrol -o show job "$1" |
    sed -n 's/.* ArrayTaskId=\([0-9]*\) .* JobState=\([A-Z]*\) .* ExitCode=\([0-9:]*\) .*/\1 \2 \3/p' | sort -n
}

start=$(date +%s.%N)
submit frames.txt 4 pictures -i:1
[ "$(printf '%s\n' "$submitted" | head -n 1)" = "job array $array: 25 frames in 7 tasks of at most 4" ] ||
  fail "submit.sh did not split 25 frames into 7 tasks of 4"
wait_for "$array"
finish=$(date +%s.%N)
wait_for "$collect"

# The end states: the tasks that held a broken frame failed, the others and
# the collecting job (which ends 1 when a frame failed) as expected.
states=$(task_states "$array")
[ "$states" = "$(printf '0 COMPLETED 0:0\n1 FAILED 1:0\n2 COMPLETED 0:0\n3 COMPLETED 0:0\n4 FAILED 1:0\n5 COMPLETED 0:0\n6 COMPLETED 0:0')" ] ||
  fail "expected tasks 1 and 4 FAILED with status 1 and the others COMPLETED, got:
$states"
collected=$(timeout 10 scontrol -o show job "$collect" | sed -n 's/.* JobState=\([A-Z]*\) .* ExitCode=\([0-9:]*\) .*/\1 \2/p')
[ "$collected" = "FAILED 1:0" ] || fail "expected the collecting job FAILED with status 1, got: $collected"

logs=cmyg2psd-logs/$array
expected=$(printf '%s\n' 'frames/truncated.raw: error: unknown raw width' \
  'frames/missing.raw: error: "frames/missing.raw" - can not open' 'converted 23 of 25')
[ "$(cat "$logs/failures.txt")" = "$expected" ] || fail "the collected failures are not the two broken frames"
[ "$(cat "$logs/task-1.failed")" = 'frames/truncated.raw: error: unknown raw width' ] ||
  fail "task 1 did not record its failure"
[ "$(cat "$logs/task-4.failed")" = 'frames/missing.raw: error: "frames/missing.raw" - can not open' ] ||
  fail "task 4 did not record its failure"
[ "$(tail -n 1 "$logs/task-6.log")" = "converted 1 of 1" ] || fail "the last task did not convert its one frame"

# Every good frame's picture is byte for byte a single run's, and only those
# are there.
count=0
for frame in "$work"/single/*.raw; do
  base=$(basename "$frame" .raw)
  "$converter" --common-status --threads=1 -i:1 "$frame" >/dev/null || fail "the single run of $base.raw failed"
  cmp -s "pictures/$base.PSD" "$work/single/$base.PSD" || fail "pictures/$base.PSD differs from a single run's"
  count=$((count + 1))
done
[ $count -eq 23 ] || fail "expected 23 good frames, made $count"
[ "$(find pictures -type f | wc -l)" -eq 23 ] || fail "expected 23 pictures, got: $(ls pictures)"

# A task that never ran: the same list in chunks of 8, submitted held, its
# third task cancelled before the rest is let go. The collection names the
# lines that task had (the missing frame among them) and counts them as not
# converted.
SBATCH_HOLD=1 submit frames.txt 8 pictures-again -i:1
timeout 10 scancel "${array}_2" || fail "scancel ${array}_2 failed"
timeout 10 scontrol release "$array" "$collect" || fail "scontrol release failed"
wait_for "$array"
wait_for "$collect"
states=$(task_states "$array")
# A task cancelled while pending leaves no record behind.
[ "$states" = "$(printf '0 FAILED 1:0\n1 COMPLETED 0:0\n3 COMPLETED 0:0')" ] ||
  fail "expected task 0 FAILED, tasks 1 and 3 COMPLETED and task 2 gone, got:
$states"
[ ! -e "slurm-${array}_2.out" ] || fail "the cancelled task ran"
logs=cmyg2psd-logs/$array
expected=$(printf '%s\n' 'frames/truncated.raw: error: unknown raw width' \
  "task 2: no summary, lines 17 to 24 of frames.txt not accounted for (see $logs/task-2.log and its Slurm output)" \
  '1 of 4 tasks did not finish' 'converted 16 of 25')
[ "$(cat "$logs/failures.txt")" = "$expected" ] || fail "the collection does not name the cancelled task's lines"
[ "$(find pictures-again -type f | wc -l)" -eq 16 ] || fail "expected 16 pictures of the held run"

seconds=$(echo "$start $finish" | awk '{ printf "%.1f", $2 - $1 }')
echo "Slurm job array of examples/slurm: 25 frames, 2 failures named, 7 tasks on $cpus CPUs in $seconds s from submission to the last task's end: OK"
