#!/usr/bin/env bash
# Runs every benchmark program in DIR.
set -euo pipefail
dir=$1
shopt -s nullglob
for b in "$dir"/*_benchmark; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
