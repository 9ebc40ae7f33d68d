#!/usr/bin/env bash
# Runs both fuzz targets of a CMYG_FUZZ build side by side for a bounded
# time, each on a scratch copy of its committed corpus (so the corpus in the
# tree never grows), with the kept regression inputs and its dictionary.
# Any crash, leak, sanitizer finding, broken check or hang fails the run; the
# offending input is printed and kept in the scratch directory.
#
#   fuzz/run.sh BUILD_DIR [SECONDS]        (SECONDS defaults to 60)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
targets=(convert cli)

for target in "${targets[@]}"; do
  if [[ ! -x $build/fuzz/fuzz_$target ]]; then
    echo "fuzz/run.sh: $build/fuzz/fuzz_$target is missing (configure with CXX=clang++ -DCMYG_FUZZ=ON)" >&2
    exit 1
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/cmyg-fuzz-XXXXXX")
declare -A pids
for target in "${targets[@]}"; do
  bin=$build/fuzz/fuzz_$target
  work=$scratch/$target
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -R "$here/corpus/$target/." "$work/corpus/"
  args=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  [[ -f $here/$target.dict ]] && args+=(-dict="$here/$target.dict")
  # A PSD row of the widest 30000 samples needs 45 KiB of raw bytes.
  [[ $target == convert ]] && args+=(-max_len=65536)
  # New inputs go to the first directory only: the scratch copy.
  dirs=("$work/corpus")
  [[ -d $here/regressions/$target ]] && dirs+=("$here/regressions/$target")
  "$bin" "${args[@]}" "${dirs[@]}" > "$work/log" 2>&1 &
  pids[$target]=$!
done

failed=0
total=0
for target in "${targets[@]}"; do
  work=$scratch/$target
  if wait "${pids[$target]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    total=$((total + ${runs:-0}))
    echo "fuzz_$target: ${runs:-?} executions in ${seconds} s, no finding"
  else
    failed=1
    echo "fuzz_$target: FAILED, last lines of its log:"
    tail -n 60 "$work/log"
    for input in "$work/artifacts"/*; do
      [[ -e $input ]] || continue
      echo "offending input $input:"
      od -A d -t x1 "$input" | head -n 40
    done
  fi
done
if ((failed)); then
  echo "fuzz/run.sh: a fuzz target failed; scratch directory kept: $scratch"
  exit 1
fi
echo "fuzz/run.sh: ${total} executions in total"
rm -rf "$scratch"
