#!/bin/sh
# Renders the simulated test chart, converted by cmyg2psd -i:1, as
# docs/chart.png (needs ImageMagick). The picture is linear light filling a
# quarter of the 16-bit range, so it is stretched by 4 and gamma-encoded for
# the screen, and halved in size.
# Usage: docs/make-chart.sh [build directory, default build]
set -eu
build=${1:-build}
docs=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/cmyg-simulate" chart "$work/chart.raw" >/dev/null
status=0
"$build/cmyg2psd" -i:1 "$work/chart.raw" "$work/chart.PSD" >/dev/null || status=$?
# cmyg2psd exits with 1 when it has written the picture.
if [ "$status" -ne 1 ]; then
  echo "make-chart.sh: cmyg2psd wrote no picture" >&2
  exit 1
fi
convert "$work/chart.PSD" -level 0,25% -gamma 2.2 -resize 50% -depth 8 -strip "$docs/chart.png"
echo "wrote $docs/chart.png"
