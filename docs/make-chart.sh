#!/bin/sh
# Renders the simulated test chart as docs/chart.png, straight from
# cmyg2psd's display rendering (-i:1, an 8-bit PNG), halved in size for the
# page with ImageMagick.
# Usage: docs/make-chart.sh [build directory, default build]
set -eu
build=${1:-build}
docs=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/cmyg-simulate" chart "$work/chart.raw" >/dev/null
"$build/cmyg2psd" --common-status -i:1 --render=display --depth=8 "$work/chart.raw" "$work/chart.png"
convert "$work/chart.png" -resize 50% "$docs/chart.png"
echo "wrote $docs/chart.png"
