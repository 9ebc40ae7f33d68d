#!/bin/sh
# Runs the README's GNU parallel command for batches over several machines,
# exactly as written there, with HOSTS listing this machine alone (":"), on
# a folder of simulated frames and one broken file: every good frame gets
# its picture, the broken one is logged with a non-zero exit value, and the
# same line with --resume-failed runs again that one alone.
# On this machine parallel ignores --transferfile, --return and --cleanup,
# so the test checks apart that the --return pattern names each picture.
# Without GNU parallel the test is skipped (exit 77), except in CI.
# Usage: parallel_check.sh README CMYG2PSD CMYG-SIMULATE
set -eu
readme=$1
converter=$2
simulate=$3

if ! parallel --version 2>/dev/null | grep -q '^GNU parallel'; then
  case "${CI:-}" in
    '' | 0 | false) ;;
    *)
      echo "GNU parallel is missing (Debian package parallel), and CI must run the README's batch command"
      exit 1
      ;;
  esac
  echo "GNU parallel is missing (Debian package parallel): the README's batch command not checked"
  exit 77
fi
line=$(grep -m1 '^parallel ' "$readme") || { echo "no line starting 'parallel ' in $readme"; exit 1; }
resume=$(printf '%s\n' "$line" | sed 's/^parallel /parallel --resume-failed /')
returned=$(printf '%s\n' "$line" | sed -n 's/.* --return \([^ ]*\) .*/\1/p')
[ -n "$returned" ] || { echo "no --return in: $line"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# A home of its own, where parallel finds its citation notice acknowledged.
export HOME="$work/home"
mkdir -p "$HOME/.parallel" bin frames
touch "$HOME/.parallel/will-cite"
# The hosts run cmyg2psd from their PATH, as installed.
ln -s "$converter" bin/cmyg2psd
PATH="$work/bin:$PATH"
export PATH
echo : >HOSTS
"$simulate" chart frames/a.raw >/dev/null
"$simulate" -g:1 gradient frames/b.raw >/dev/null
"$simulate" flat "frames/with space.raw" >/dev/null
printf 'short' >frames/broken.raw

status=0
out=$(sh -c "$line" 2>&1) || status=$?
fail() {
  echo "$1"
  echo "command: $2"
  echo "printed: $out"
  echo "exit status: $status"
  echo "job log:"
  cat convert.log 2>/dev/null || true
  exit 1
}
# parallel ends with the number of jobs that failed.
[ "$status" -eq 1 ] || fail "expected exit status 1, one failed job" "$line"
for picture in frames/a.PSD frames/b.PSD "frames/with space.PSD"; do
  [ "$(head -c 4 "$picture" 2>/dev/null)" = 8BPS ] || fail "no PSD $picture" "$line"
done
[ ! -e frames/broken.PSD ] || fail "a picture for the broken frame" "$line"

# What --return would fetch from a remote host: the picture of each good
# frame, under cmyg2psd's derived name.
parallel echo "$returned" ::: frames/*.raw >returned.txt
while IFS= read -r name; do
  [ "$name" = frames/broken.PSD ] || [ -s "$name" ] || fail "--return $returned names $name, which was not written" "$line"
done <returned.txt
count=$(wc -l <returned.txt)
[ $count -eq 4 ] || fail "--return $returned names $count pictures, not 4" "$line"

# The job log: a header and one line per frame; Exitval is the 7th field,
# the command the 9th.
logged() { awk -F '\t' -v from="$1" 'NR > from { print $7, ($9 ~ /broken\.raw$/ ? "broken" : "good") }' convert.log; }
exits=$(logged 1 | sort)
[ "$exits" = "$(printf '0 good\n0 good\n0 good\n1 broken')" ] ||
  fail "expected the broken frame alone logged with a non-zero exit value, got:
$exits" "$line"

# Mend the broken frame; the resumed run must convert it and leave the
# pictures of the others as they are (a new picture is a new file).
"$simulate" flat frames/broken.raw >/dev/null
before=$(ls -i frames/a.PSD frames/b.PSD "frames/with space.PSD")
status=0
out=$(sh -c "$resume" 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "expected exit status 0 after resuming" "$resume"
[ "$(head -c 4 frames/broken.PSD 2>/dev/null)" = 8BPS ] || fail "no PSD frames/broken.PSD after resuming" "$resume"
[ "$(ls -i frames/a.PSD frames/b.PSD "frames/with space.PSD")" = "$before" ] ||
  fail "pictures of frames that had succeeded were written again" "$resume"
retried=$(logged 5)
[ "$retried" = "0 broken" ] ||
  fail "expected the broken frame alone retried, and converted, got:
$retried" "$resume"
echo "batch conversion with GNU parallel as in the README: OK"
