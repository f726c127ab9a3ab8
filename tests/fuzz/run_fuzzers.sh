#!/usr/bin/env bash
# Runs every fuzzer in DIR for SECONDS seconds, each from its seed corpus when it has one.
set -euo pipefail
dir=$1; secs=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
status=0
shopt -s nullglob
for f in "$dir"/*_fuzzer; do
  name=$(basename "$f")
  work=$(mktemp -d)
  seeds=()
  [ -d "$here/corpus/$name" ] && seeds=("$here/corpus/$name")
  echo "== $name (${secs}s)"
  if ! "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "FAILED: $name"; tail -n 60 "$work/log"; status=1
  else
    grep -E 'stat::number_of_executed_units' "$work/log" || true
  fi
  rm -rf "$work"
done
exit $status
