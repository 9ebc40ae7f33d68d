#!/bin/sh
# Renders each manual page with groff and fails on any warning. Without
# groff the test is skipped (exit 77), except in CI, where it fails.
# Usage: check_manpages.sh PAGE...
if ! command -v groff >/dev/null 2>&1; then
  if [ -n "${CI:-}" ]; then
    echo "groff is missing (Debian package groff-base), and CI must render the manual pages"
    exit 1
  fi
  echo "groff is missing (Debian package groff-base): manual pages not checked"
  exit 77
fi
status=0
for page in "$@"; do
  # -ww: every warning; -z: no output, only the diagnostics.
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
  if [ -n "$warnings" ] || ! [ -s "$page" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  fi
done
exit $status
