#!/bin/sh
# Runs the README's command for converting a whole folder on all cores,
# exactly as written there, on a folder of simulated frames and one broken
# file: every good frame gets its picture, and only the broken one is named.
# The command reads the status the usual way (--common-status) and gives
# each conversion one thread, as xargs already fills the cores.
# Usage: folder_check.sh README CMYG2PSD CMYG-SIMULATE
set -eu
readme=$1
converter=$2
simulate=$3
line=$(grep -m1 '^find frames ' "$readme") || { echo "no line starting 'find frames' in $readme"; exit 1; }
for switch in --common-status --threads=1; do
  case "$line" in
    *"cmyg2psd $switch "* | *"cmyg2psd "*" $switch "*) ;;
    *) echo "the command does not run cmyg2psd with $switch: $line"; exit 1 ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The README's command runs ./build/cmyg2psd from the source tree.
mkdir -p build frames/night
ln -s "$converter" build/cmyg2psd
"$simulate" chart frames/a.raw >/dev/null
"$simulate" -g:1 gradient frames/b.raw >/dev/null
"$simulate" flat "frames/night/with space.raw" >/dev/null
printf 'short' >frames/broken.raw

status=0
out=$(sh -c "$line") || status=$?
fail() {
  echo "$1"
  echo "command: $line"
  echo "printed: $out"
  echo "exit status: $status"
  exit 1
}
[ "$out" = "failed: frames/broken.raw" ] || fail "expected exactly one line, failed: frames/broken.raw"
# xargs exits with 123 when any command failed.
[ "$status" -eq 123 ] || fail "expected exit status 123"
for picture in frames/a.PSD frames/b.PSD "frames/night/with space.PSD"; do
  [ -s "$picture" ] || fail "no picture $picture"
done
[ ! -e frames/broken.PSD ] || fail "a picture for the broken frame"
echo "folder conversion as in the README: OK"
